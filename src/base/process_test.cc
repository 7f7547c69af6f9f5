/*
 * Starts real shell commands and small programs through Run and Process::Start and compares exit
 * code, signal, captured output and error text with what each script must give. A table covers the
 * plain cases, while separate tests cover large data, callbacks, inherited signal state and
 * descriptors, cancellation and kills. Tests that must see a process die learn its pid from the
 * script's own output or from pid(), then look it up in /proc. Scripts sleep for 100 seconds, far
 * beyond the waits set here, so a missed kill shows up as a hang or a live process and not as a
 * normal end.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/testing.h"

namespace morlisk::base {
namespace {

using namespace std::literals;
using SteadyClock = std::chrono::steady_clock;

// The script is a single argument after -c, so the shell parses it and $$ inside it is the pid of
// the started program.
Command Sh(const std::string& script) {
  Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", script};
  return cmd;
}

// Whether `pid` runs (a zombie, waiting to be reaped by whoever adopted it, is dead).
bool Alive(pid_t pid) {
  // Signal 0 delivers nothing and only tests that the pid exists. A zombie passes this test too,
  // which is why the state is read from /proc below.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" ends
  // it. In "42 (a) b) S 1 42" the state S is two characters after that.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// Whether any live process is in process group `pgid`.
bool GroupAlive(pid_t pgid) {
  DIR* d = ::opendir("/proc");
  // Without /proc the group can only be probed as a whole, and zombies then count as alive.
  if (d == nullptr) return ::kill(-pgid, 0) == 0;
  bool alive = false;
  while (dirent* e = ::readdir(d)) {
    // Only folders named by a number are processes; /proc holds other entries as well.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process can end between the listing and this read, so an unreadable entry is skipped and
    // does not count as alive.
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Past the name and one space come state, parent pid and process group, in that order.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') alive = true;
  }
  ::closedir(d);
  return alive;
}

// A Run on another thread of a script whose first line of output is the pid of a process it
// started, so that a test can watch that process while Run is still going.
struct PidReportingRun {
  // Comes from std::async, so its destructor blocks until Run has returned. A test that leaves
  // early still waits for the run there.
  std::future<Result<ProcessResult>> run;
  pid_t pid = 0;  // 0 when no line came within kPrompt
};

// Starts Run on its own thread and waits at most kPrompt for the first full line of output. The
// script must print a bare pid first; callers check that pid is above 0 before they signal or
// watch it.
PidReportingRun RunReportingPid(const Context& ctx, const std::string& script) {
  // Shared with the callback, which runs on Run's thread and may outlive this call.
  struct Reported {
    std::promise<pid_t> pid;
    // Keeps set_value to a single call, since a second one on the same promise would throw inside
    // the callback.
    std::atomic<bool> told{false};
    std::string seen;
  };
  auto reported = std::make_shared<Reported>();
  Command c = Sh(script);
  c.on_stdout = [reported](std::string_view s) {
    // A chunk may end in the middle of the number, so the text is collected until a newline is
    // there: "12" followed by "34\n" gives 1234, not 12. stol stops at the newline and ignores
    // what follows.
    reported->seen.append(s);
    if (!reported->told && reported->seen.find('\n') != std::string::npos) {
      reported->told = true;
      reported->pid.set_value(static_cast<pid_t>(std::stol(reported->seen)));
    }
  };
  std::future<pid_t> pid = reported->pid.get_future();
  PidReportingRun out;
  // The context and the command are held by the lambda itself, as the task goes on after this
  // function has returned.
  out.run = std::async(std::launch::async, [ctx, c = std::move(c)] { return base::Run(ctx, c); });
  if (pid.wait_for(kPrompt) == std::future_status::ready) out.pid = pid.get();
  return out;
}

// One row of the table in Cases: the command and the exact exit code and output expected from it.
// No row expects an end by a signal.
struct Case {
  std::string name;
  Command cmd;
  int exit_code;
  std::string out;
  std::string err;
};

// Creates a new folder and returns its path with symbolic links resolved, because the "dir" case
// compares it with what pwd prints. mkdtemp writes the final name into the template, which must
// therefore be a writable array.
std::string TempDir() {
  char tmpl[] = "/tmp/morlisk_process_test_XXXXXX";
  char* d = ::mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  char real[PATH_MAX];
  EXPECT_NE(::realpath(d, real), nullptr);
  return real;
}

TEST(Process, Cases) {
  std::string dir = TempDir();
  ::setenv("MORLISK_TEST_INHERITED", "from-parent", 1);
  ::setenv("MORLISK_TEST_OVERRIDDEN", "old", 1);

  std::vector<Case> cases;
  cases.push_back({"true",
                   [] {
                     Command c;
                     c.program = "true";
                     return c;
                   }(),
                   0, "", ""});
  cases.push_back({"false",
                   [] {
                     Command c;
                     c.program = "false";
                     return c;
                   }(),
                   1, "", ""});
  cases.push_back({"exit code", Sh("exit 3"), 3, "", ""});
  cases.push_back({"exit code 255", Sh("exit 255"), 255, "", ""});
  cases.push_back({"args",
                   [] {
                     Command c;
                     c.program = "printf";
                     // printf repeats its format for each argument, so the output "a b||c|" shows
                     // that the space did not split the first argument and that the empty one was
                     // passed on.
                     c.args = {"%s|", "a b", "", "c"};
                     return c;
                   }(),
                   0, "a b||c|", ""});
  cases.push_back({"absolute program",
                   [] {
                     Command c;
                     c.program = "/bin/sh";
                     c.args = {"-c", "echo hi"};
                     return c;
                   }(),
                   0, "hi\n", ""});
  {
    Command c =
        Sh("printf '%s %s %s' \"$MORLISK_TEST_INHERITED\" \"$MORLISK_TEST_OVERRIDDEN\" \"$ADDED\"");
    // One entry replaces an inherited variable and one is new. The value "x=y" holds a "=" itself,
    // so the name must end at the first one.
    c.env = {{"MORLISK_TEST_OVERRIDDEN", "new"}, {"ADDED", "x=y"}};
    cases.push_back({"env additions over inherited", c, 0, "from-parent new x=y", ""});
  }
  {
    Command c;
    c.program = "env";
    // env prints its whole environment, so the single expected line proves that nothing was
    // inherited. The bare name "env" must still be found although the child gets no PATH.
    c.clear_env = true;
    c.env = {{"ONLY", "1"}};
    cases.push_back({"clear env", c, 0, "ONLY=1\n", ""});
  }
  {
    Command c;
    c.program = "pwd";
    c.dir = dir;
    cases.push_back({"dir", c, 0, dir + "\n", ""});
  }
  {
    Command c;
    c.program = "cat";
    // The s suffix makes a std::string with its full length; a plain literal would be cut at the
    // zero byte and the binary part would not be tested.
    c.stdin_data = "line one\nline two\n\0binary"s;
    cases.push_back({"stdin round trip", c, 0, "line one\nline two\n\0binary"s, ""});
  }
  {
    Command c;
    c.program = "cat";
    // Set but empty: cat must get end of input at once, the same result as with no stdin_data
    // below.
    c.stdin_data = "";
    cases.push_back({"empty stdin", c, 0, "", ""});
  }
  {
    Command c;
    c.program = "cat";  // no stdin_data: /dev/null
    cases.push_back({"no stdin", c, 0, "", ""});
  }
  cases.push_back({"stderr capture", Sh("echo out; echo oops >&2; exit 1"), 1, "out\n", "oops\n"});
  {
    Command c = Sh("echo out; echo oops >&2");
    c.stdout_mode = Command::Output::kDiscard;
    cases.push_back({"discard stdout", c, 0, "", "oops\n"});
  }
  {
    // The program does not read its input: no SIGPIPE for us, no hang.
    Command c = Sh("exit 0");
    // 4 MiB is far more than a pipe buffers, so data is still unsent when the program exits.
    c.stdin_data = std::string(4 << 20, 'x');
    cases.push_back({"unread stdin", c, 0, "", ""});
  }

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Qualified because a plain Run inside a TEST body would find the member function of
    // testing::Test.
    auto r = base::Run(Context::Background(), tc.cmd);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->exit_code, tc.exit_code);
    EXPECT_EQ(r->signal, 0);
    // r.ok() above says that the program was run to its end; r->ok() says that it exited with 0.
    // "exit 3" gives true for the first and false for the second.
    EXPECT_EQ(r->ok(), tc.exit_code == 0);
    EXPECT_EQ(r->out, tc.out);
    EXPECT_EQ(r->err, tc.err);
  }
  ::rmdir(dir.c_str());
}

// Each way of failing to start has its own text, and the full text is compared, so a change of
// wording in Run must be made here too.
TEST(Process, StartFailures) {
  struct Fail {
    std::string name;
    Command cmd;
    std::string text;
  };
  std::vector<Fail> fails;
  {
    Command c;
    c.program = "morlisk-no-such-program";
    fails.push_back({"missing", c, "'morlisk-no-such-program' not found on PATH"});
  }
  {
    Command c;
    c.program = "/nonexistent/morlisk-prog";
    // A name with a "/" is not searched on PATH, so the message carries the system's reason
    // instead of "not found on PATH".
    fails.push_back(
        {"missing path", c, "cannot start /nonexistent/morlisk-prog: No such file or directory"});
  }
  {
    Command c;
    c.program = "true";
    c.dir = "/nonexistent/morlisk-dir";
    fails.push_back(
        {"missing dir", c,
         "cannot start true: folder /nonexistent/morlisk-dir: No such file or directory"});
  }
  {
    Command c;
    c.program = "/etc/passwd";  // not executable
    fails.push_back({"not executable", c, "cannot start /etc/passwd: Permission denied"});
  }
  for (const auto& f : fails) {
    SCOPED_TRACE(f.name);
    auto r = base::Run(Context::Background(), f.cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), f.text);
    // Callers tell a cancelled run from a failed start by this check, so a start failure must not
    // match it.
    EXPECT_FALSE(r.error().Is(ErrCancelled()));
  }
}

// cat stops reading once its output pipe is full, so input must be written and output read in
// turn. Sending all of the 1 MiB first would leave both sides blocked.
TEST(Process, LargeStdinRoundTrip) {
  std::string input;
  input.reserve(1 << 20);
  // Counting lines make lost or reordered chunks visible, which one repeated byte would not. The
  // last number may overshoot the size, hence the resize.
  for (int i = 0; input.size() < (1 << 20); ++i) input += std::to_string(i) + "\n";
  input.resize(1 << 20);
  Command c;
  c.program = "cat";
  c.stdin_data = input;
  auto r = base::Run(Context::Background(), c);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), input.size());
  // Compared as a bool so that a failure does not print two strings of 1 MiB.
  EXPECT_TRUE(r->out == input);
}

TEST(Process, LargeOutputOnBothStreams) {
  // Both pipes fill up beyond their capacity at the same time.
  auto r = base::Run(
      Context::Background(),
      Sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // 3000000 bytes before and 1000000 after the 2000000 on standard error. The shell runs the three
  // commands in turn, so reading one stream to its end before the other would hang.
  EXPECT_EQ(r->out.size(), 4000000u);
  EXPECT_EQ(r->err.size(), 2000000u);
}

TEST(Process, OutputCallbacksSeeEveryChunk) {
  std::string via_out, via_err;
  int chunks = 0;
  Command c = Sh("for i in 1 2 3; do echo o$i; echo e$i >&2; done");
  // Capturing locals by reference is fine here because Run calls back on the thread that waits for
  // the program, which is this one.
  c.on_stdout = [&](std::string_view s) {
    via_out.append(s);
    ++chunks;
  };
  c.on_stderr = [&](std::string_view s) { via_err.append(s); };
  auto r = base::Run(Context::Background(), c);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->out, "o1\no2\no3\n");
  EXPECT_EQ(via_out, r->out);
  EXPECT_EQ(via_err, "e1\ne2\ne3\n");
  // How the three lines are split into chunks depends on timing, so only the joined text is exact.
  EXPECT_GE(chunks, 1);

  // kDiscard with a callback: handed over, not kept.
  std::string streamed;
  Command d = Sh("echo streamed");
  d.stdout_mode = Command::Output::kDiscard;
  d.on_stdout = [&](std::string_view s) { streamed.append(s); };
  auto rd = base::Run(Context::Background(), d);
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(rd->out, "");
  EXPECT_EQ(streamed, "streamed\n");
}

TEST(Process, ThrowingCallbackLeavesNoProgramBehind) {
  pid_t pid = -1;
  // exec replaces the shell, so the pid printed by echo is later that of sleep.
  Command c = Sh("echo $$; exec sleep 100");
  c.on_stdout = [&](std::string_view s) {
    pid = static_cast<pid_t>(std::stol(std::string(s)));
    throw std::runtime_error("sink failed");
  };
  // The cast drops the result, which is marked [[nodiscard]].
  EXPECT_THROW((void)base::Run(Context::Background(), c), std::runtime_error);
  ASSERT_GT(pid, 0);
  // Checked once, without Eventually: the program must be dead before the exception leaves Run.
  EXPECT_FALSE(Alive(pid));
}

TEST(Process, SharedOutputIsNotCaptured) {
  Command c = Sh("echo '(shared output of a test)'; echo '(shared error of a test)' >&2");
  c.stdout_mode = Command::Output::kShare;
  c.stderr_mode = Command::Output::kShare;
  bool called = false;
  // Shared output goes straight to this process' own streams, so there are no chunks to hand over
  // even with a callback set.
  c.on_stdout = [&](std::string_view) { called = true; };
  auto r = base::Run(Context::Background(), c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_FALSE(called);
}

TEST(Process, SignalIsReported) {
  // The shell signals itself and does not get to the sleep. Being ended by a signal is still a
  // successful Result, with exit_code -1.
  auto r = base::Run(Context::Background(), Sh("kill -TERM $$; sleep 10"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_FALSE(r->ok());
}

TEST(Process, ChildHasDefaultSigpipeAndEmptyMask) {
  // Even when we ignore SIGPIPE and block signals, the child starts with the defaults.
  struct sigaction old {
  }, ign{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A blocked mask and ignored signals both pass through fork and exec, so without a reset in the
  // child grep would show them in its own status.
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  Command c;
  c.program = "grep";
  c.args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  auto r = base::Run(Context::Background(), c);
  // Restored before the first ASSERT, which could leave the test and hand the changed state to
  // later ones.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::istringstream in(r->out);
  std::string name, hex;
  int seen = 0;
  while (in >> name >> hex) {
    unsigned long long mask = std::stoull(hex, nullptr, 16);
    if (name == "SigBlk:") {
      EXPECT_EQ(mask, 0u) << r->out;
      ++seen;
    } else if (name == "SigIgn:") {
      // Signal n is bit n-1 of the mask: SIGPIPE is 13 on Linux, so bit 12, or 0x1000. Other
      // ignored signals are not checked.
      EXPECT_EQ((mask >> (SIGPIPE - 1)) & 1, 0u) << r->out;
      ++seen;
    }
  }
  // Without this count, output lacking either line would pass unnoticed.
  EXPECT_EQ(seen, 2) << r->out;
}

TEST(Process, OwnProcessGroup) {
  // Field 5 of stat is the process group. Equal to the pid, it makes the program the leader of its
  // group, which lets a kill of -pid reach its children too.
  auto r = base::Run(Context::Background(), Sh("echo $$; cut -d' ' -f5 /proc/$$/stat"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::istringstream in(r->out);
  long pid = 0, pgrp = 0;
  in >> pid >> pgrp;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, pgrp);
  EXPECT_NE(pgrp, static_cast<long>(::getpgrp()));
}

TEST(Process, NoDescriptorLeaksToChild) {
  // Without O_CLOEXEC on purpose, and high enough not to be one the shell opens itself.
  int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec unset, so the child
  // would get the descriptor unless it is closed on the way.
  int fd = ::fcntl(low, F_DUPFD, 100);
  ::close(low);
  ASSERT_GE(fd, 100);
  ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Prints the numbers of the shell's open descriptors above 2. 255 is left out because bash uses
  // it for itself, and the closing "true" keeps the exit code at 0.
  auto r = base::Run(Context::Background(), Sh("for f in /proc/$$/fd/*; do n=${f##*/}; [ $n -gt 2 "
                                               "] && [ $n -ne 255 ] && echo $n; done; true"));
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Only what the shell itself opened for the glob may show; never our descriptor.
  std::istringstream in(r->out);
  std::string n;
  while (in >> n) EXPECT_NE(n, std::to_string(fd)) << r->out;
}

TEST(Process, CancelKillsGroupAndReturnsAtOnceDespiteGrandchild) {
  // The grandchild keeps stdout open; Run must not wait for it.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // $! is the pid of the background sleep, the grandchild, and not of the shell that Run waits
  // for.
  auto [run, pid] = RunReportingPid(ctx, "sleep 100 & echo $!; sleep 100");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Alive(pid));

  auto start = SteadyClock::now();
  cancel();
  ASSERT_EQ(run.wait_for(kPrompt), std::future_status::ready) << "Run hung after cancel";
  auto r = run.get();
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCancelled()));
  // The grandchild is not a child of this process and cannot be waited for here, so its end may
  // show a little after Run has returned.
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << "grandchild " << pid << " still runs";
}

TEST(Process, CancelDoesNotWaitForEscapedGrandchild) {
  // A grandchild in a session of its own survives the group's kill and keeps the pipe open;
  // Run still returns at once.
  if (LookPath("setsid").empty()) GTEST_SKIP() << "no setsid";
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The single quotes leave $$ to the inner shell, and exec keeps that pid for sleep, so the test
  // can kill the escaped process itself.
  auto [run, pid] = RunReportingPid(ctx, "setsid sh -c 'echo $$; exec sleep 100' & sleep 100");
  ASSERT_GT(pid, 0);
  auto start = SteadyClock::now();
  // An error given to cancel becomes the context's cause, and Run must return that text.
  cancel(Error("stopped by the test"));
  bool ready = run.wait_for(kPrompt) == std::future_status::ready;
  ::kill(pid, SIGKILL);  // clean up before any assertion can end the test
  ASSERT_TRUE(ready) << "Run waited for the escaped grandchild's pipe";
  auto r = run.get();
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "stopped by the test");
}

TEST(Process, CancelAfterLeaderExitedStillKillsGroup) {
  // The leader is gone; a grandchild of its group holds stdout. Cancelling kills it too.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The shell ends right after the echo, so from then on Run waits only for the pipe held by the
  // sleep.
  auto [run, pid] = RunReportingPid(ctx, "sleep 100 & echo $!");
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(100ms);  // the shell has exited by now
  cancel();
  ASSERT_EQ(run.wait_for(kPrompt), std::future_status::ready);
  auto r = run.get();
  // The shell itself exited normally, yet a cancel that comes before the output has ended still
  // makes the run fail.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCancelled()));
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << "grandchild " << pid << " still runs";
}

TEST(Process, WaitDelayBoundsAGrandchildHoldingTheOutput) {
  // The leader exits at once; its grandchild keeps stdout open. With a wait delay the run
  // ends after the delay with the leader's status and the output written so far.
  Command c = Sh("sleep 100 & echo $!; echo done");
  // No context ends here, so the delay alone must end the wait, and the result stays a success
  // with the shell's exit code.
  c.wait_delay = 200ms;
  auto start = SteadyClock::now();
  auto r = base::Run(Context::Background(), c);
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0);
  // The first line is the grandchild's pid and varies, so only the text after it is compared.
  size_t nl = r->out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r->out;
  EXPECT_EQ(r->out.substr(nl + 1), "done\n");
  pid_t pid = static_cast<pid_t>(std::stol(r->out));
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << "grandchild " << pid << " still runs";
}

TEST(Process, DeadlineEndsRun) {
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  auto start = SteadyClock::now();
  auto r = base::Run(ctx, Sh("sleep 100"));
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDeadline()));
  // An expired deadline matches both errors, so code that checks only for ErrCancelled covers
  // timeouts as well.
  EXPECT_TRUE(r.error().Is(ErrCancelled()));
  EXPECT_EQ(r.error().Text(), "deadline exceeded");
}

TEST(Process, CancelledContextDoesNotStart) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = base::Run(ctx, Sh("echo should not run"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCancelled()));
  auto p = Process::Start(ctx, Sh("true"));
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(ErrCancelled()));
}

TEST(Process, CancelWhileChildClosedItsOutput) {
  // No pipes left open: the wait is for the program alone, and it is still interruptible.
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  auto start = SteadyClock::now();
  // Closes the shell's own output and error, which sleep then inherits closed. Both pipes end
  // early while the program goes on.
  auto r = base::Run(ctx, Sh("exec >&- 2>&-; sleep 100"));
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCancelled()));
}

TEST(Process, StartAndKill) {
  auto p = Process::Start(Context::Background(), Sh("echo started; exec sleep 100"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // Calling value() on an rvalue picks the overload that moves, which a unique_ptr needs.
  std::unique_ptr<Process> proc = std::move(p).value();
  EXPECT_GT(proc->pid(), 0);
  // Gives the shell time to print "started"; a kill before that would leave the output empty.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Alive(proc->pid()));
  auto start = SteadyClock::now();
  proc->Kill();
  auto r = proc->Wait();
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
  // Unlike the end of a context, Kill is not an error for Wait: the result holds SIGKILL and the
  // output read so far.
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->out, "started\n");
  // Waiting again gives the same; killing again does nothing.
  proc->Kill();
  auto again = proc->Wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->signal, SIGKILL);
}

TEST(Process, StartAndWait) {
  Command c;
  c.program = "cat";
  c.stdin_data = "through a started process";
  auto p = Process::Start(Context::Background(), c);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto r = (*p)->Wait();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "through a started process");
}

TEST(Process, StartedProcessEndsWithContext) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto p = Process::Start(ctx, Sh("sleep 100 & sleep 100"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // The program leads its own group, so its pid is also the group id that GroupAlive takes.
  pid_t pid = (*p)->pid();
  cancel();
  auto start = SteadyClock::now();
  auto r = (*p)->Wait();
  EXPECT_LT(SteadyClock::now() - start, kPrompt);
  // The group was killed here too, but Wait reports the context's cause and not the signal.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCancelled()));
  EXPECT_TRUE(Eventually([&] { return !GroupAlive(pid); })) << "group " << pid << " left";
}

TEST(Process, DestructorKillsGroup) {
  // Declared outside the block because the group is looked up after the Process is gone.
  pid_t pid;
  {
    auto p = Process::Start(Context::Background(), Sh("sleep 100 & sleep 100"));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pid = (*p)->pid();
    std::this_thread::sleep_for(50ms);
    // Proves that the group was running, as otherwise the check after the block would pass for a
    // program that had already ended.
    EXPECT_TRUE(GroupAlive(pid));
  }
  EXPECT_TRUE(Eventually([&] { return !GroupAlive(pid); })) << "group " << pid << " left";
}

TEST(Process, StartFailsForMissingProgram) {
  Command c;
  c.program = "morlisk-no-such-program";
  auto p = Process::Start(Context::Background(), c);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "'morlisk-no-such-program' not found on PATH");
}

TEST(Process, ConcurrentRuns) {
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(std::async(std::launch::async, [i] {
      Command c;
      c.program = "cat";
      // Each run has its own length and letter, from 100000 times 'a' to 100015 times 'p', so
      // mixed-up pipes show. cat ends only at end of input, so a write end leaked into a child
      // started at the same time could keep it waiting.
      c.stdin_data = std::string(100000 + i, static_cast<char>('a' + i));
      auto r = base::Run(Context::Background(), c);
      return r.ok() && r->exit_code == 0 && r->out == *c.stdin_data;
    }));
  }
  for (auto& f : runs) EXPECT_TRUE(f.get());
}

TEST(Process, LookPath) {
  std::string sh = LookPath("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh[0], '/');
  EXPECT_EQ(LookPath("morlisk-no-such-program"), "");
  EXPECT_EQ(LookPath(""), "");
  // A name with a "/" is not searched for: it comes back unchanged if it can be run, and as an
  // empty string if not.
  EXPECT_EQ(LookPath(sh), sh);
  EXPECT_EQ(LookPath("/nonexistent/sh"), "");
  EXPECT_EQ(LookPath("/etc/passwd"), "");  // not executable
  EXPECT_EQ(LookPath("/tmp"), "");         // a folder
}

}  // namespace
}  // namespace morlisk::base
