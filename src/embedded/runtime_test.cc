/*
 * Tests the carried agent from end to end by unpacking it, starting it as a process and asking for
 * its health, then checks Gunzip on whole, cut, padded and oversized input.
 */
#include "embedded/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "http/client.h"

namespace morlisk::embedded {
namespace {

TEST(RuntimeTest, TheCarriedAgentRunsAndAnswersHealth) {
  auto program = Runtime();
  ASSERT_TRUE(program.ok()) << program.error().Text();
  ASSERT_TRUE(program->has_value()) << "the tool carries no agent";
  ASSERT_GT((*program)->size(), 1000000u);
  // The literal is split because the E of ELF is a hex digit and would be read as part of the
  // escape.
  EXPECT_EQ((*program)->substr(0, 4), "\x7f" "ELF");

  auto dir = base::MakeTempDir("runtime");
  ASSERT_TRUE(dir.ok());
  std::string path = *dir + "/morlisk-runtime";
  ASSERT_TRUE(base::WriteFile(path, **program).ok());
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  std::mutex mu;
  std::string out;
  base::Command cmd;
  cmd.program = path;
  cmd.args = {"agent"};
  // Port 0 lets the system pick a free port, so the address has to be read from the agent's first
  // output line.
  cmd.env = {{"MORLISK_AGENT_TOKEN", "t"}, {"MORLISK_AGENT_PORT", "0"}};
  cmd.on_stdout = [&](std::string_view chunk) {
    std::lock_guard<std::mutex> lock(mu);
    out.append(chunk);
  };
  auto process = base::Process::Start(base::Context::Background(), cmd);
  ASSERT_TRUE(process.ok()) << process.error().Text();
  std::string address;
  ASSERT_TRUE(base::Eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        size_t nl = out.find('\n');
        // Output arrives in chunks; without the newline the address could still be incomplete.
        if (nl == std::string::npos) return false;
        address = std::string(base::TrimPrefix(out.substr(0, nl), "morlisk-agent: serving on "));
        return true;
      },
      std::chrono::seconds(20)));
  http::ClientRequest req;
  req.url = "http://" + address + "/health";
  // The result is checked only after the process is stopped and the folder removed, so a failed
  // request leaves neither behind.
  auto r = http::Client().Do(base::Context::Background(), req);
  (*process)->Kill();
  (void)(*process)->Wait();
  (void)base::RemoveAll(*dir);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
}

TEST(RuntimeTest, TheToolBinaryHoldsTheProgram) {
  auto tool = base::ReadFile(MORLISK_BINARY);
  ASSERT_TRUE(tool.ok());
  auto gz = base::ReadFile(MORLISK_AGENT_GZ_FILE);
  ASSERT_TRUE(gz.ok()) << gz.error().Text();
  // The first 4096 compressed bytes are enough to recognise the program inside the binary.
  EXPECT_NE(tool->find(gz->substr(0, 4096)), std::string::npos);
}

TEST(GunzipTest, DamagedCutAndOversizedStreams) {
  auto program = Runtime();
  ASSERT_TRUE(program.ok() && program->has_value());
  EXPECT_EQ(Gunzip("not gzip at all", 1000).error().Text(), "gunzip: incorrect header check");
  // A valid stream of "hello\n" (gzip -n), then cut and padded.
  const std::string hello("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x20\x30\x3a\x36\x06\x00\x00\x00", 26);
  auto whole = Gunzip(hello, 1000);
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  EXPECT_EQ(*whole, "hello\n");
  // The first 15 of 26 bytes hold the full header but not all the data, so the error is about
  // missing input and not about the format.
  EXPECT_EQ(Gunzip(hello.substr(0, 15), 1000).error().Text(), "gunzip: the stream is cut short");
  EXPECT_EQ(Gunzip(hello + "x", 1000).error().Text(), "gunzip: bytes follow the stream");
  // The text has six bytes, which is over the limit of 3.
  EXPECT_EQ(Gunzip(hello, 3).error().Text(), "gunzip: more than 3 bytes");
}

}  // namespace
}  // namespace morlisk::embedded
