#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace morlisk::base {
namespace {

constexpr size_t kChunk = 64 * 1024;

std::string ErrnoText(int err) { return std::strerror(err); }

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The process group of a started program, shared by the thread that waits for it and the
// callbacks that kill it (a context's cancellation, Process::Kill).
struct Group {
  ~Group() { CloseFd(wake_fd); }

  // Kills the group. The leader is reaped only at the very end, so until then its id stays
  // reserved (a zombie keeps it) and names this group, even after the leader exited.
  void Kill() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!reaped) ::kill(-pid, SIGKILL);
    }
    killed.store(true);
    Wake();
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;  // EAGAIN: a wake-up is pending anyway
  }

  // Whether the leader has ended, without reaping it.
  bool Exited() {
    std::lock_guard<std::mutex> lock(mu);
    if (reaped) return true;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
      if (errno == EINTR) continue;
      status = -1;  // ECHILD: reaped by the system (SIGCHLD ignored); the status is unknown
      reaped = true;
      return true;
    }
  }

  // Waits for the leader's end and reaps it.
  void Reap() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (reaped) return;
      }
      siginfo_t info{};
      int r = ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);  // without the lock: may block
      if (r != 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu);
      if (r == 0) {
        pid_t w;
        do {
          w = ::waitpid(pid, &status, 0);
        } while (w < 0 && errno == EINTR);
        if (w != pid) status = -1;
      } else {
        status = -1;
      }
      reaped = true;
      return;
    }
  }

  pid_t pid = -1;
  int wake_fd = -1;
  std::atomic<bool> killed{false};
  std::mutex mu;
  bool reaped = false;
  int status = 0;
};

// A started program and our ends of its pipes.
struct Child {
  ~Child() {
    CloseFd(stdin_fd);
    CloseFd(stdout_fd);
    CloseFd(stderr_fd);
    CloseFd(pidfd);
  }
  std::shared_ptr<Group> group;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int pidfd = -1;  // readable once the leader ended; -1 where the kernel has none
};

// Writes to a pipe whose reader may be gone without being killed by SIGPIPE: the signal is
// blocked for the write and, when the write raised it, taken back.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t r;
  do {
    r = ::write(fd, data, n);
  } while (r < 0 && errno == EINTR);
  int saved = errno;
  if (r < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

std::vector<std::string> BuildEnv(const Command& cmd) {
  std::vector<std::string> env;
  std::map<std::string, std::string> extra = cmd.env;
  if (!cmd.clear_env && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      std::string key(entry.substr(0, eq));
      auto it = extra.find(key);
      if (it != extra.end()) {
        env.push_back(key + "=" + it->second);
        extra.erase(it);
      } else {
        env.emplace_back(entry);
      }
    }
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

bool WantsPipe(Command::Output mode, const std::function<void(std::string_view)>& sink) {
  return mode == Command::Output::kCapture || (mode == Command::Output::kDiscard && sink);
}

// Starts the program in its own process group with the given standard streams.
Result<std::unique_ptr<Child>> Spawn(const Command& cmd) {
  auto cannot = [&](const std::string& why) {
    return Error("cannot start " + cmd.program + ": " + why);
  };
  std::string path;
  if (cmd.program.find('/') != std::string::npos) {
    path = cmd.program;
  } else {
    path = LookPath(cmd.program);
    if (path.empty()) return Error("'" + cmd.program + "' not found on PATH");
  }
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0)
      return cannot("folder " + cmd.dir + ": " + ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return cannot("folder " + cmd.dir + ": " + ErrnoText(ENOTDIR));
  }

  auto child = std::make_unique<Child>();
  auto group = std::make_shared<Group>();
  group->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (group->wake_fd < 0) return cannot(ErrnoText(errno));

  // The child's ends, closed here once it started.
  struct Ends {
    int fds[3] = {-1, -1, -1};
    ~Ends() {
      for (int& fd : fds) CloseFd(fd);
    }
  } ends;
  auto make_pipe = [&](int child_fd, int& ours) -> bool {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    bool child_reads = child_fd == 0;
    ends.fds[child_fd] = child_reads ? p[0] : p[1];
    ours = child_reads ? p[1] : p[0];
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
    return true;
  };
  if (cmd.stdin_data && !make_pipe(0, child->stdin_fd)) return cannot(ErrnoText(errno));
  if (WantsPipe(cmd.stdout_mode, cmd.on_stdout) && !make_pipe(1, child->stdout_fd))
    return cannot(ErrnoText(errno));
  if (WantsPipe(cmd.stderr_mode, cmd.on_stderr) && !make_pipe(2, child->stderr_fd))
    return cannot(ErrnoText(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  if (ends.fds[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, ends.fds[0], 0);
  } else if (!cmd.share_stdin) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  const Command::Output modes[3] = {Command::Output::kCapture, cmd.stdout_mode, cmd.stderr_mode};
  for (int fd = 1; fd <= 2; ++fd) {
    if (ends.fds[fd] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, ends.fds[fd], fd);
    } else if (modes[fd] != Command::Output::kShare) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    }
  }
  // Nothing else of ours reaches the program, even descriptors opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // often ignored by programs; never wanted in the child
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv_s;
  argv_s.reserve(cmd.args.size() + 1);
  argv_s.push_back(cmd.program);
  for (const auto& a : cmd.args) argv_s.push_back(a);
  std::vector<std::string> env_s = BuildEnv(cmd);
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return cannot(ErrnoText(rc));
  group->pid = pid;
  child->group = std::move(group);
  // Readable once the program ended, so that the wait for it can be a poll with the pipes.
  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  child->pidfd = pidfd >= 0 ? static_cast<int>(pidfd) : -1;
  return child;
}

// Feeds standard input, collects output and waits for the program's end or the context's.
Result<ProcessResult> Supervise(const Context& ctx, const Command& cmd, Child& child) {
  Group& group = *child.group;
  std::shared_ptr<Group> shared = child.group;
  // Should anything below throw (an output callback, say), the program does not stay behind.
  struct Abandon {
    Group& group;
    bool armed = true;
    ~Abandon() {
      if (!armed) return;
      group.Kill();
      group.Reap();
    }
  } abandon{group};
  CallbackHandle on_cancel = ctx.OnCancel([shared](const Error&) { shared->Kill(); });

  ProcessResult result;
  const std::string empty;
  const std::string& input = cmd.stdin_data ? *cmd.stdin_data : empty;
  size_t written = 0;
  if (child.stdin_fd >= 0 && input.empty()) CloseFd(child.stdin_fd);
  bool keep_out = cmd.stdout_mode == Command::Output::kCapture;
  bool keep_err = cmd.stderr_mode == Command::Output::kCapture;
  std::string buf(kChunk, '\0');

  // Reads what is there; false at the end of the stream.
  auto drain = [&](int& fd, std::string& into, bool keep,
                   const std::function<void(std::string_view)>& sink) {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        if (keep) into.append(chunk);
        if (sink) sink(chunk);
        if (static_cast<size_t>(n) < buf.size()) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      CloseFd(fd);
      return;
    }
  };

  bool exited = false;
  bool by_context = false;
  int poll_errno = 0;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  for (;;) {
    if (ctx.Done()) {
      by_context = true;
      break;
    }
    if (!exited) exited = group.Exited();
    if (exited && cmd.wait_delay && !drain_until)
      drain_until = std::chrono::steady_clock::now() + *cmd.wait_delay;
    if (drain_until && !group.killed.load() && std::chrono::steady_clock::now() >= *drain_until)
      group.Kill();
    if (exited && group.killed.load()) {
      // Killed: what is left in the pipes is taken, but no one holding them is waited for.
      if (child.stdout_fd >= 0) drain(child.stdout_fd, result.out, keep_out, cmd.on_stdout);
      if (child.stderr_fd >= 0) drain(child.stderr_fd, result.err, keep_err, cmd.on_stderr);
      break;
    }
    if (exited && child.stdout_fd < 0 && child.stderr_fd < 0) break;

    pollfd fds[5];
    int n = 0;
    int at_in = -1, at_out = -1, at_err = -1;
    fds[n] = {group.wake_fd, POLLIN, 0};
    int at_wake = n++;
    if (child.stdin_fd >= 0) {
      fds[n] = {child.stdin_fd, POLLOUT, 0};
      at_in = n++;
    }
    if (child.stdout_fd >= 0) {
      fds[n] = {child.stdout_fd, POLLIN, 0};
      at_out = n++;
    }
    if (child.stderr_fd >= 0) {
      fds[n] = {child.stderr_fd, POLLIN, 0};
      at_err = n++;
    }
    // Its readiness is handled at the top of the loop.
    if (!exited && child.pidfd >= 0) fds[n++] = {child.pidfd, POLLIN, 0};
    // Without a pidfd the end of the program is looked for every few milliseconds.
    int timeout = (!exited && child.pidfd < 0) ? 10 : -1;
    if (drain_until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until -
                                                               std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      poll_errno = errno;  // not with valid descriptors; the program is killed below
      break;
    }
    if (fds[at_wake].revents != 0) {
      uint64_t v;
      ssize_t ignored = ::read(group.wake_fd, &v, sizeof v);
      (void)ignored;
    }
    if (at_in >= 0 && fds[at_in].revents != 0) {
      size_t len = std::min(input.size() - written, kChunk);
      ssize_t w = WriteNoSigpipe(child.stdin_fd, input.data() + written, len);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == input.size()) CloseFd(child.stdin_fd);
      } else if (w < 0 && errno != EAGAIN) {
        CloseFd(child.stdin_fd);  // EPIPE: the program does not read (all of) it
      }
    }
    if (at_out >= 0 && fds[at_out].revents != 0)
      drain(child.stdout_fd, result.out, keep_out, cmd.on_stdout);
    if (at_err >= 0 && fds[at_err].revents != 0)
      drain(child.stderr_fd, result.err, keep_err, cmd.on_stderr);
  }

  // The callback may not have run yet when the loop saw the cancellation; the whole group goes,
  // also what is left of it after the leader exited.
  if (by_context || poll_errno != 0) group.Kill();
  on_cancel.Reset();
  CloseFd(child.stdin_fd);
  CloseFd(child.stdout_fd);
  CloseFd(child.stderr_fd);
  group.Reap();
  abandon.armed = false;
  if (by_context) return *ctx.Err();
  if (poll_errno != 0) return Error("waiting for " + cmd.program + ": " + ErrnoText(poll_errno));

  int status = group.status;
  if (status == -1) {
    result.exit_code = -1;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

std::string LookPath(const std::string& program) {
  if (program.empty()) return "";
  if (program.find('/') != std::string::npos) return IsExecutableFile(program) ? program : "";
  const char* env_path = std::getenv("PATH");
  std::string path_list;
  if (env_path != nullptr) {
    path_list = env_path;
  } else {
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      path_list.resize(n);
      ::confstr(_CS_PATH, path_list.data(), n);
      path_list.resize(n - 1);
    }
  }
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // not the current folder: a program there is not on PATH
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + program;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

Result<ProcessResult> Run(const Context& ctx, const Command& cmd) {
  if (auto err = ctx.Err()) return *err;
  ASSIGN_OR_RETURN(std::unique_ptr<Child> child, Spawn(cmd));
  return Supervise(ctx, cmd, *child);
}

struct Process::Impl {
  std::shared_ptr<Group> group;
  std::thread thread;
  std::mutex wait_mu;
  std::optional<Result<ProcessResult>> result;
};

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, const Command& cmd) {
  if (auto err = ctx.Err()) return *err;
  ASSIGN_OR_RETURN(std::unique_ptr<Child> child, Spawn(cmd));
  std::unique_ptr<Process> p(new Process());
  p->impl_ = std::make_unique<Impl>();
  p->impl_->group = child->group;
  p->pid_ = child->group->pid;
  Impl* impl = p->impl_.get();
  std::shared_ptr<Group> group = child->group;
  try {
    p->impl_->thread =
        std::thread([impl, ctx, cmd, child = std::shared_ptr<Child>(std::move(child))]() mutable {
          Result<ProcessResult> r = Supervise(ctx, cmd, *child);
          child.reset();
          impl->result.emplace(std::move(r));
        });
  } catch (const std::system_error& e) {
    group->Kill();
    group->Reap();
    return Error("cannot start " + cmd.program + ": " + e.what());
  }
  return p;
}

Result<ProcessResult> Process::Wait() {
  std::lock_guard<std::mutex> lock(impl_->wait_mu);
  if (impl_->thread.joinable()) impl_->thread.join();
  return *impl_->result;
}

void Process::Kill() { impl_->group->Kill(); }

Process::~Process() {
  if (!impl_) return;
  std::lock_guard<std::mutex> lock(impl_->wait_mu);
  if (impl_->thread.joinable()) {
    impl_->group->Kill();
    impl_->thread.join();
  }
}

}  // namespace morlisk::base
