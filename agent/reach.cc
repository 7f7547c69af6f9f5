#include "agent/reach.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::agent {

base::Result<void> Connect(const std::string& address, base::Duration timeout) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return base::Errorf("%q is not host:port", address);
  }
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return base::Errorf("%s: %s", host, ::gai_strerror(rc));
  std::string last = "no address";
  auto end = std::chrono::steady_clock::now() + timeout;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
      if (r == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
        errno = err;
      } else {
        r = -1;
        errno = ETIMEDOUT;
      }
    }
    int saved = errno;
    ::close(fd);
    if (r == 0) {
      ::freeaddrinfo(found);
      return base::Ok();
    }
    last = std::strerror(saved);
  }
  ::freeaddrinfo(found);
  return base::Errorf("%s", last);
}

base::Result<void> Reach(const base::Context& ctx, const agentapi::Texts& addresses) {
  for (const std::string& address : addresses) {
    for (;;) {
      auto r = Connect(address, std::chrono::seconds(2));
      if (r.ok()) break;
      if (!ctx.Sleep(std::chrono::milliseconds(200))) {
        return base::Errorf("cannot reach %s: %v", address, r.error());
      }
    }
  }
  return base::Ok();
}

}  // namespace morlisk::agent
