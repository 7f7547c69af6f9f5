/*
 * Finds free loopback ports and runs kubectl port-forward as a background process. FreePort relies
 * on `free`, which first tries to connect and then to bind. Cluster::Forward starts kubectl and
 * waits until the output callback has found the local port, the process has ended, or the time or
 * the caller's context runs out. The callbacks, the reader thread, the stop function and Forward
 * share one Forwarder, whose `mu` guards the port, the done flag and the collected text.
 */
#include "execx/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "execx/cluster.h"
#include "execx/timing.h"
#include "model/errors.h"

namespace morlisk::execx {
namespace {

constexpr size_t kStderrKept = 64 * 1024;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Whether a program accepts connections on the port, waiting at most `limit`.
bool answers(int port, base::Duration limit) {
  // Non-blocking, so that connect returns at once and the wait can be bounded by poll.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    if (::poll(&p, 1, ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A writable socket only means that the attempt is over; SO_ERROR tells whether it succeeded
      // or was refused.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

// What one port-forward shares between its reader, its stop function and Forward.
struct Forwarder {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> port;  // the one slot: later reports are dropped while it is full
  bool done = false;
  std::string line;  // the part of standard output after the last line end
  std::string stderr_text;
  std::unique_ptr<base::Process> process;
  std::thread reader;
  base::CancelFunc cancel;
  // Guards the join in Stop. It is separate from `mu`, which the reader needs before it can
  // finish.
  std::mutex stop_mu;

  // Chunks may end in the middle of a line, so text is collected and matched by whole lines.
  // "Forwarding fr" followed by the rest and a line end is matched once, as one line.
  void Output(std::string_view chunk) {
    std::lock_guard<std::mutex> lock(mu);
    line.append(chunk);
    size_t nl;
    while ((nl = line.find('\n')) != std::string::npos) {
      std::string one = line.substr(0, nl);
      line.erase(0, nl + 1);
      int found = 0;
      if (!port && re2::RE2::PartialMatch(one, forwardingPattern(), &found)) {
        port = found;
        cv.notify_all();
      }
    }
  }

  ~Forwarder() {
    // Nothing to end when the process never started or Stop has already joined the reader.
    if (!reader.joinable()) return;
    // The reader may drop the last reference itself, on its own thread.
    if (reader.get_id() == std::this_thread::get_id()) {
      reader.detach();
    } else {
      cancel();
      reader.join();
    }
  }

  void Stop() {
    // Cancelling comes before the join, because the reader waits for the process to end. A second
    // call finds the reader no longer joinable and returns.
    cancel();
    std::lock_guard<std::mutex> lock(stop_mu);
    if (reader.joinable()) reader.join();
  }
};

}  // namespace

bool free(int port) {
  // Connecting finds a listening program; the bind below also finds a port that is held without
  // listening. The probe socket is closed again, so the port is not reserved for the caller.
  if (answers(port, CurrentTiming().dial_limit)) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

base::Result<int> FreePort(int wanted, int first, const std::string& setting) {
  if (wanted != 0) {
    if (free(wanted)) return wanted;
    return model::Errorf(
        "the port %d (%s) is in use by another program: stop it or choose another port", wanted,
        setting);
  }
  // With `first` at 65500 the search ends at 65535, although the message below still names 65599.
  for (int port = first; port < first + 100 && port <= 65535; ++port)
    if (port > 0 && free(port)) return port;
  return model::Errorf("no free port from %d to %d: choose one with %s", first, first + 99,
                       setting);
}

base::Result<Forwarding> Cluster::Forward(const base::Context& ctx, const std::string& service,
                                          int port) const {
  // The forward outlives a cancellation of the caller; only its stop function ends it.
  auto [own, cancel] = ctx.WithoutCancel().WithCancel();
  auto f = std::make_shared<Forwarder>();
  f->cancel = cancel;
  // The empty local part in ":8080" lets kubectl choose the local port, which is then read from
  // its output.
  Prepared p = Kubectl(own, {"port-forward", "svc/" + service, base::Format(":%d", port)});
  if (p.error) return model::Errorf("cannot start kubectl port-forward: %v", *p.error);
  p.cmd.stdout_mode = base::Command::Output::kDiscard;
  p.cmd.stderr_mode = base::Command::Output::kDiscard;
  // The Forwarder owns the process, so the callbacks hold it weakly and do not keep it alive
  // themselves.
  std::weak_ptr<Forwarder> weak = f;
  p.cmd.on_stdout = [weak](std::string_view chunk) {
    if (auto f = weak.lock()) f->Output(chunk);
  };
  p.cmd.on_stderr = [weak](std::string_view chunk) {
    auto f = weak.lock();
    if (!f) return;
    std::lock_guard<std::mutex> lock(f->mu);
    // Text beyond the limit is dropped, but the callback goes on accepting output.
    if (f->stderr_text.size() < kStderrKept)
      f->stderr_text.append(chunk.substr(0, kStderrKept - f->stderr_text.size()));
  };
  auto started = base::Process::Start(own, p.cmd);
  if (!started.ok()) {
    cancel();
    return model::Errorf("cannot start kubectl port-forward: %v", started.error());
  }
  f->process = std::move(*started);
  // The thread holds its own reference, so the Forwarder lasts at least until the process has
  // ended.
  f->reader = std::thread([f] {
    (void)f->process->Wait();
    std::lock_guard<std::mutex> lock(f->mu);
    f->done = true;
    f->cv.notify_all();
  });
  Forwarding out;
  out.stop = [f] { f->Stop(); };

  std::unique_lock<std::mutex> lock(f->mu);
  bool ready = ctx.WaitFor(lock, f->cv, CurrentTiming().forward_start,
                           [&] { return f->port.has_value() || f->done; });
  if (ready && f->port) {
    out.address = base::Format("http://127.0.0.1:%d", *f->port);
    return out;
  }
  // The reader needs `mu` to set `done`, so joining it with the lock held would deadlock.
  lock.unlock();
  out.stop();
  // A cancelled caller gets its own error rather than a message about kubectl.
  if (auto err = ctx.Err()) return *err;
  std::lock_guard<std::mutex> after(f->mu);
  return model::Errorf("kubectl port-forward to %s did not start: %s", service,
                       base::TrimSpace(f->stderr_text));
}

}  // namespace morlisk::execx
