#include "execx/tool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/testing.h"
#include "base/text.h"
#include "execx/testing.h"
#include "execx/timing.h"

namespace morlisk::execx {
namespace {

using namespace std::literals;
using faketest::FakeTools;

TEST(Tool, CaptureCases) {
  FakeTools world;
  struct Case {
    std::string name;
    std::string script;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"success keeps stdout trimmed", "printf '  out\\n'; printf err >&2", "out", true},
      {"stderr with exit 0 is dropped", "printf err >&2", "", true},
      {"failure joins stdout and stderr", "printf a; printf 'b\\n' >&2; exit 3", "ab", false},
  };
  for (const auto& c : cases) {
    Captured got = Capture(base::Context::Background(), "sh", {"-c", c.script});
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.ok, c.ok) << c.name;
  }
  Captured missing = Capture(base::Context::Background(), "no-such-tool", {"x"});
  EXPECT_EQ(missing.text, "");
  EXPECT_FALSE(missing.ok);
}

// A program that writes without end is read to its end, and only the first part is kept.
TEST(Tool, CaptureKeepsABoundedPart) {
  Captured got = Capture(base::Context::Background(), "sh",
                         {"-c", "head -c 70000000 /dev/zero | tr '\\0' x; echo end >&2; exit 1"});
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text.size(), kMaxCaptured + 3);
  EXPECT_TRUE(got.text.ends_with("xxend"));
}

TEST(Tool, RunEchoesAndSharesOutput) {
  FakeTools world;
  std::ostringstream out;
  EXPECT_TRUE(
      run(base::Context::Background(), &out, "", "sh", {"-c", "echo hi; echo there >&2"}).ok());
  EXPECT_EQ(out.str(), "  $ sh -c echo hi; echo there >&2\nhi\nthere\n");

  std::ostringstream failed;
  auto r = run(base::Context::Background(), &failed, "", "sh", {"-c", "exit 2"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "command failed (exit status 2): sh -c exit 2");
}

TEST(Tool, MissingProgramIsEchoedThenRefused) {
  FakeTools world;
  std::ostringstream out;
  auto r = run(base::Context::Background(), &out, "", "kindx", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(out.str(), "  $ kindx \n");
  EXPECT_EQ(r.error().Text(), "'kindx' not found on PATH. Run 'morlisk doctor'.");
}

TEST(Tool, WithoutWriterNothingIsShownAndTheResultIsTheSame) {
  FakeTools world;
  EXPECT_TRUE(run(base::Context::Background(), nullptr, "", "sh", {"-c", "echo hi"}).ok());
  auto r = run(base::Context::Background(), nullptr, "", "sh", {"-c", "exit 1"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "command failed (exit status 1): sh -c exit 1");
}

TEST(Tool, RunInFolder) {
  FakeTools world;
  std::ostringstream out;
  EXPECT_TRUE(run(base::Context::Background(), &out, world.home(), "sh", {"-c", "pwd"}).ok());
  EXPECT_EQ(out.str(), "  $ sh -c pwd\n" + world.home() + "\n");
}

TEST(Tool, AttestationEntryOverridesTheUsers) {
  FakeTools world;
  ::setenv("BUILDX_NO_DEFAULT_ATTESTATIONS", "0", 1);
  Captured got = Capture(base::Context::Background(), "env", {});
  ::unsetenv("BUILDX_NO_DEFAULT_ATTESTATIONS");
  EXPECT_TRUE(got.ok);
  int entries = 0;
  for (const auto& line : base::Lines(got.text)) {
    if (line.rfind("BUILDX_NO_DEFAULT_ATTESTATIONS=", 0) != 0) continue;
    ++entries;
    EXPECT_EQ(line, "BUILDX_NO_DEFAULT_ATTESTATIONS=1");
  }
  EXPECT_EQ(entries, 1);
  std::vector<std::string> env = environment();
  EXPECT_EQ(env.back(), "BUILDX_NO_DEFAULT_ATTESTATIONS=1");
}

TEST(Tool, PreparationErrorFailsAtOnce) {
  FakeTools world;
  Prepared p = command(base::Context::Background(), "sh", {"-c", "echo ran"});
  p.error = base::Error("no cache folder");
  std::ostringstream out;
  auto r = show(&out, p, "sh", {"-c", "echo ran"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "command failed (no cache folder): sh -c echo ran");
  EXPECT_EQ(out.str(), "  $ sh -c echo ran\n");
  Captured got = capture(p);
  EXPECT_EQ(got.text, "");
  EXPECT_FALSE(got.ok);
}

bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<pid_t> PidsIn(const std::string& path) {
  std::vector<pid_t> pids;
  auto text = base::ReadFile(path);
  if (!text.ok()) return pids;
  std::istringstream in(*text);
  pid_t p;
  while (in >> p) pids.push_back(p);
  return pids;
}

TEST(Tool, CancelEndsTheWholeTree) {
  FakeTools world;
  std::string pids = world.root() + "/pids";
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    base::Eventually([&] { return PidsIn(pids).size() == 2; });
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = run(ctx, nullptr, "", "sh",
               {"-c", "sleep 100 & echo $! >> " + pids + "; echo $$ >> " + pids + "; sleep 100"});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, base::kPrompt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("command failed (cancelled): sh -c", 0), 0) << r.error().Text();
  ASSERT_EQ(PidsIn(pids).size(), 2u);
  for (pid_t p : PidsIn(pids)) EXPECT_TRUE(base::Eventually([&] { return !Alive(p); })) << p;
}

TEST(Tool, ProgramRunsInItsOwnProcessGroup) {
  FakeTools world;
  Captured got = Capture(base::Context::Background(), "sh", {"-c", "cat /proc/$$/stat"});
  ASSERT_TRUE(got.ok);
  std::istringstream rest(got.text.substr(got.text.rfind(')') + 2));
  char state = 0;
  long ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  EXPECT_NE(pgrp, 0);
  EXPECT_NE(pgrp, ::getpgrp());
}

TEST(Tool, GrandchildHoldingTheOutputIsBounded) {
  FakeTools world;
  Timing t;
  t.wait_delay = 300ms;
  SetTiming(t);
  auto start = std::chrono::steady_clock::now();
  Captured got = Capture(base::Context::Background(), "sh", {"-c", "sleep 100 & echo started"});
  auto took = std::chrono::steady_clock::now() - start;
  SetTiming(Timing{});
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.text, "started");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, base::kPrompt);
}

TEST(Tool, Cuts) {
  std::string two_byte = "\xc3\xa9";                    // é
  std::string text = std::string(299, 'a') + two_byte;  // 301 bytes; byte 300 begins é
  EXPECT_EQ(cut(text, 300), std::string(299, 'a') + "...");
  EXPECT_EQ(cut("short", 300), "short");
  EXPECT_EQ(cutStart("short", 10), "short");
  std::string tail = two_byte + std::string(9, 'b');  // the last 10 bytes begin inside é
  EXPECT_EQ(cutStart("xx" + tail, 10), "..." + std::string(9, 'b'));
  EXPECT_EQ(cutStart("abcdef", 3), "...def");
}

TEST(Tool, Patterns) {
  std::string digest = "sha256:" + std::string(64, 'a');
  std::string got;
  EXPECT_TRUE(
      re2::RE2::PartialMatch("Name: x\nDigest:  " + digest + " \nMore", digestPattern(), &got));
  EXPECT_EQ(got, digest);
  int port = 0;
  EXPECT_TRUE(re2::RE2::PartialMatch("Forwarding from 127.0.0.1:41234 -> 8080", forwardingPattern(),
                                     &port));
  EXPECT_EQ(port, 41234);
  EXPECT_FALSE(re2::RE2::PartialMatch("Forwarding from [::1]:41234 -> 8080", forwardingPattern()));
  EXPECT_TRUE(re2::RE2::PartialMatch("\tat com.x.Y.run(Y.java:10)", stackFramePattern()));
  EXPECT_TRUE(re2::RE2::PartialMatch("    ... 12 more", stackFramePattern()));
  EXPECT_TRUE(re2::RE2::PartialMatch("  ... 3 common frames omitted", stackFramePattern()));
  EXPECT_FALSE(re2::RE2::PartialMatch("at startup", stackFramePattern()));
}

}  // namespace
}  // namespace morlisk::execx
