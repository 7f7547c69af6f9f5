/*
 * Runs the ui command as a real child process and checks its port choice, its output, its browser
 * opening and its exit. UiCommand starts the process and gathers its standard output under a
 * mutex. A test waits for the closing "Ctrl+C to stop" line, reads the port out of the text with
 * PortIn, and may then send requests to the running server. Interrupt ends the process and hands
 * back its result, so it comes last. Commands that are expected to fail at once go through
 * clitest::RunMorlisk instead.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "cli/testing.h"
#include "http/client.h"
#include "http/server.h"

namespace morlisk::cli {
namespace {

using namespace std::chrono_literals;

// morlisk ui started in the background, its standard output watched.
class UiCommand {
 public:
  // Entries of `env` replace those of the test environment that have the same name. The output
  // callback is set before the start so that the first chunk is caught too.
  explicit UiCommand(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> all = clitest::Environment(home_.path());
    for (const auto& [k, v] : env) all[k] = v;
    cmd_ = clitest::MorliskCommand(std::string(MORLISK_SOURCE_ROOT) + "/examples/shop", args, all);
    cmd_.on_stdout = [this](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(mu_);
      out_ += chunk;
      cv_.notify_all();
    };
    auto p = base::Process::Start(base::Context::Background(), cmd_);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    if (p.ok()) process_ = std::move(*p);
  }
  // The output once it holds `text`.
  std::string WaitFor(const std::string& text) {
    // The condition is tested before the first wait, so text that came earlier returns at once.
    // After 60 seconds the output so far is returned without an error, and the caller's own checks
    // then fail on it.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return out_.find(text) != std::string::npos; });
    return out_;
  }
  // Needs a process that did start. Returns once the process has ended, with its exit code and
  // output.
  base::ProcessResult Interrupt() {
    ::kill(process_->pid(), SIGINT);
    auto r = process_->Wait();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : base::ProcessResult{};
  }

 private:
  // Declared first and so destroyed last: the home folder outlives the process that was given it.
  clitest::TempDir home_;
  base::Command cmd_;
  std::unique_ptr<base::Process> process_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

int PortIn(const std::string& out) {
  size_t at = out.find("http://localhost:");
  if (at == std::string::npos) return 0;
  return std::atoi(out.c_str() + at + 17);
}

TEST(UiCommandTest, TakesTheNextFreePortAndStopsOnInterrupt) {
  // 7070 is held here (or by someone else already): the command goes on to the next one.
  http::Server holder(http::ServerOptions{.address = "127.0.0.1", .port = 7070});
  (void)holder.Start();
  UiCommand ui({"ui", "--no-open"});
  std::string out = ui.WaitFor("Ctrl+C to stop\n");
  int port = PortIn(out);
  // With 7070 taken, a port from 7071 to 7169 is accepted, since other programs may hold some of
  // the next ones as well.
  EXPECT_GT(port, 7070) << out;
  EXPECT_LE(port, 7169) << out;
  EXPECT_NE(out.find(" (workspace morlisk-workspace.yaml)\nCtrl+C to stop\n"), std::string::npos)
      << out;
  auto ctx = base::Context::Background().WithTimeout(30s).first;
  auto info = http::Client().Do(
      ctx, {.url = base::Format("http://127.0.0.1:%d/api/info", port)});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->status, 200);
  base::ProcessResult r = ui.Interrupt();
  EXPECT_EQ(r.exit_code, 0);
  // An interrupt is a normal end: exit code 0, a closing line, and no word of a cancelled context
  // on standard error.
  EXPECT_TRUE(r.out.ends_with("\nstopping...\n")) << r.out;
  EXPECT_EQ(r.err.find("cancelled"), std::string::npos) << r.err;
  holder.Stop(0s);
}

TEST(UiCommandTest, PortZeroShowsTheChosenPort) {
  UiCommand ui({"ui", "--port", "0", "--no-open"});
  std::string out = ui.WaitFor("Ctrl+C to stop\n");
  // Zero would mean either that no address was printed or that the requested 0 was shown in place
  // of the real port.
  EXPECT_GT(PortIn(out), 0) << out;
  EXPECT_EQ(ui.Interrupt().exit_code, 0);
}

TEST(UiCommandTest, OpensTheBrowserUnlessNoOpen) {
  // A desktop opener of our own that notes the address it was given.
  clitest::TempDir bin;
  std::string opened = bin.path() + "/opened";
  ASSERT_TRUE(base::WriteFile(bin.path() + "/xdg-open",
                              "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$OPENED\"\n")
                  .ok());
  // The script can be run as a command only with the execute bit set.
  std::filesystem::permissions(bin.path() + "/xdg-open", std::filesystem::perms::owner_all);
  // The folder comes first in PATH, so this xdg-open is found before one of the system. OPENED
  // tells the script which file to append to.
  std::map<std::string, std::string> env = {{"PATH", bin.path() + ":/usr/bin:/bin"},
                                            {"OPENED", opened}};
  {
    UiCommand ui({"ui", "--port", "0"}, env);
    int port = PortIn(ui.WaitFor("Ctrl+C to stop\n"));
    std::string want = base::Format("http://localhost:%d\n", port);
    std::string got;
    // The opener may write its file after the waited-for line is printed, so the file is polled,
    // for about 10 seconds at most (1000 times 10 ms).
    for (int i = 0; i < 1000 && got != want; ++i) {
      std::this_thread::sleep_for(10ms);
      auto text = base::ReadFile(opened);
      got = text.ok() ? *text : "";
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(ui.Interrupt().exit_code, 0);
  }
  // The note of the first run has to go, or the check at the end would find it.
  ASSERT_TRUE(base::RemoveAll(opened).ok());
  {
    UiCommand ui({"ui", "--port", "0", "--no-open"}, env);
    int port = PortIn(ui.WaitFor("Ctrl+C to stop\n"));
    auto ctx = base::Context::Background().WithTimeout(30s).first;
    auto info = http::Client().Do(ctx, {.url = base::Format("http://127.0.0.1:%d/", port)});
    ASSERT_TRUE(info.ok());
    // A served page shows that the command was really up, so a missing note cannot be explained by
    // a failed start.
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(ui.Interrupt().exit_code, 0);
  }
  EXPECT_FALSE(base::Exists(opened));
}

TEST(UiCommandTest, MissingWorkspaceAndBusyPort) {
  clitest::TempDir dir;
  clitest::Outcome missing = clitest::RunMorlisk(dir.path(), {"ui", "--no-open", "-w", "nope.yaml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: workspace file nope.yaml not found (use -w)\n");
  http::Server holder(http::ServerOptions{.address = "127.0.0.1", .port = 0});
  // Here the start must succeed, unlike in the 7070 test: port 0 lets the system pick a free port,
  // and the command is then pointed at that very port.
  ASSERT_TRUE(holder.Start().ok());
  clitest::Outcome busy = clitest::RunMorlisk(
      std::string(MORLISK_SOURCE_ROOT) + "/examples/shop",
      {"ui", "--no-open", "--port", std::to_string(holder.Port())});
  EXPECT_EQ(busy.status, 1);
  EXPECT_TRUE(busy.err.starts_with(base::Format(
      "error: cannot listen on port %d (in use? try --port): ", holder.Port())))
      << busy.err;
  holder.Stop(0s);
}

}  // namespace
}  // namespace morlisk::cli
