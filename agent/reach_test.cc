#include "agent/reach.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing.h"

namespace morlisk::agent {
namespace {

// A listening socket on a free loopback port.
int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 8);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(ReachTest, OpenPortsPassAndTheFirstClosedOneIsNamed) {
  int a = 0, b = 0;
  int fa = Listen(a), fb = Listen(b);
  int closed = base::FreeLoopbackPort();
  auto bg = base::Context::Background();
  std::string open_a = "127.0.0.1:" + std::to_string(a), open_b = "localhost:" + std::to_string(b);
  EXPECT_TRUE(Reach(bg, {open_a, open_b}).ok());
  EXPECT_TRUE(Reach(bg, {}).ok());

  auto [ctx, cancel] = bg.WithTimeout(std::chrono::milliseconds(300));
  std::string shut = "127.0.0.1:" + std::to_string(closed);
  auto r = Reach(ctx, {open_a, shut});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "cannot reach " + shut + ": Connection refused");
  auto bad = Reach(ctx, {"noport"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "cannot reach noport: \"noport\" is not host:port");
  ::close(fa);
  ::close(fb);
}

}  // namespace
}  // namespace morlisk::agent
