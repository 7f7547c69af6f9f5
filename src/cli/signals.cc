#include "cli/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"

namespace morlisk::cli {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_signals{0};

void RestoreDefaults() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Only async-signal-safe calls here: the watcher thread does the cancelling. A signal that
// arrives before the defaults are back already counts as the second one.
void OnSignal(int sig) {
  if (g_signals.fetch_add(1) > 0) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = write(g_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

base::Result<std::unique_ptr<SignalCancel>> SignalCancel::Bind(const base::Context& ctx,
                                                               base::CancelFunc cancel) {
  if (pipe2(g_pipe, O_CLOEXEC) != 0) {
    return base::Errorf("cannot watch for signals: %s", base::ErrnoText(errno));
  }
  std::unique_ptr<SignalCancel> s(new SignalCancel());
  s->watcher_ = std::thread([cancel] {
    unsigned char b = 0;
    ssize_t n;
    do {
      n = read(g_pipe[0], &b, 1);
    } while (n < 0 && errno == EINTR);
    // A zero byte is the binding's own wake-up at its end.
    if (n == 1 && b != 0) cancel();
  });
  s->restore_ = ctx.OnCancel([](const base::Error&) { RestoreDefaults(); });

  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return s;
}

SignalCancel::~SignalCancel() {
  restore_.Reset();
  RestoreDefaults();
  unsigned char stop = 0;
  ssize_t ignored = write(g_pipe[1], &stop, 1);
  (void)ignored;
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace morlisk::cli
