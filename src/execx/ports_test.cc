/*
 * Tests the port search with real loopback sockets and Cluster::Forward with a fake kubectl that
 * can serve HTTP. Bind occupies ports for the search tests, and Get shows whether a forward still
 * answers. The forward tests cover a successful start, a process that exits early, one that never
 * reports a usable port, and a caller that cancels. Timing is shared state, so the test that
 * changes it puts the defaults back.
 */
#include "execx/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/testing.h"
#include "base/text.h"
#include "execx/cluster.h"
#include "execx/testing.h"
#include "execx/timing.h"

namespace morlisk::execx {
namespace {

using namespace std::literals;
using faketest::FakeTools;
using faketest::Rule;

// A socket bound to the loopback port; listening unless told otherwise. -1 when it failed.
int Bind(int port, bool listen = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The body of a plain GET to "http://127.0.0.1:<port>", or empty text when nothing answers.
std::string Get(const std::string& address, const std::string& path) {
  // The port follows the last colon, since the one after "http" comes earlier.
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // HTTP/1.0 without keep-alive lets the server close the connection after its answer, which
    // ends the read loop below.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

Cluster Handle(std::ostream* out = nullptr) { return faketest::ShopCluster(out); }

const std::vector<std::string> kForward = {"--context",    "kind-morlisk",      "-n",   "shop",
                                           "port-forward", "svc/morlisk-agent", ":8080"};

TEST(Forward, ReportsTheLoopbackPortAndOutlivesTheCallersCancellation) {
  FakeTools world;
  // The IPv6 line with port 1 is printed first and must be skipped, since the address handed out
  // is on 127.0.0.1.
  world.Rules({Rule(
      "kubectl", kForward,
      R"({"forward":{"body":"healthy","lines_before":["Forwarding from [::1]:1 -> 8080"]}})")});
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto f = Handle().Forward(ctx, "morlisk-agent", 8080);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->address.rfind("http://127.0.0.1:", 0), 0) << f->address;
  EXPECT_NE(f->address, "http://127.0.0.1:1");
  // Cancelling the caller's context after the start must leave the forward running, as the request
  // below shows.
  cancel();
  EXPECT_EQ(Get(f->address, "/health"), "healthy");
  EXPECT_EQ(world.Lines(),
            (std::vector<std::string>{
                "kubectl --context kind-morlisk -n shop port-forward svc/morlisk-agent :8080"}));
  EXPECT_EQ(world.Requests(), (std::vector<std::string>{"GET /health"}));
  f->stop();
  EXPECT_EQ(Get(f->address, "/health"), "") << "kubectl has ended when stop returns";
  // Stopping twice is allowed; the second call has nothing left to join.
  f->stop();
}

TEST(Forward, FailuresToStart) {
  FakeTools world;
  Timing t;
  // Long enough for the fake to have written its complaint even on a busy machine.
  t.forward_start = 2s;
  SetTiming(t);
  // "ghost" exits at once, so Forward returns as soon as the process is done. "mute" stays alive
  // and reports just an IPv6 line, so Forward waits for the full limit.
  world.Rules({
      Rule("kubectl",
           {"--context", "kind-morlisk", "-n", "shop", "port-forward", "svc/ghost", ":80"},
           R"({"stderr":"Error from server (NotFound): services \"ghost\" not found\n","exit":1})"),
      Rule(
          "kubectl", {"--context", "kind-morlisk", "-n", "shop", "port-forward", "svc/mute", ":80"},
          R"({"stderr":"  still thinking \n","stdout":"Forwarding from [::1]:5 -> 80\n","sleep":100})"),
  });
  auto ghost = Handle().Forward(base::Context::Background(), "ghost", 80);
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().Text(),
            "kubectl port-forward to ghost did not start: Error from server (NotFound): services "
            "\"ghost\" not found");
  auto mute = Handle().Forward(base::Context::Background(), "mute", 80);
  ASSERT_FALSE(mute.ok());
  // The blanks around the complaint are trimmed before it goes into the message.
  EXPECT_EQ(mute.error().Text(), "kubectl port-forward to mute did not start: still thinking");

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Far longer than the test should run, so that the cancellation ends the wait and not the limit.
  t.forward_start = 100s;
  SetTiming(t);
  std::thread later([&, cancel = cancel] {
    // The third journal entry is the kubectl of this last call, after one for "ghost" and one for
    // "mute". Waiting for it makes the cancellation arrive once the process is running.
    base::Eventually([&] { return world.Journal().size() == 3; });
    cancel();
  });
  auto cancelled = Handle().Forward(ctx, "mute", 80);
  later.join();
  SetTiming(Timing{});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::ErrCancelled()));
}

TEST(FreePort, WantedPortAndSearches) {
  int taken_port = base::FreeLoopbackPort();
  int taken = Bind(taken_port);
  ASSERT_GE(taken, 0);
  EXPECT_FALSE(free(taken_port));
  auto wanted = FreePort(taken_port, 30080, "cluster.hostPort");
  ASSERT_FALSE(wanted.ok());
  EXPECT_EQ(wanted.error().Text(),
            base::Format("the port %d (cluster.hostPort) is in use by another program: stop it or "
                         "choose another port",
                         taken_port));
  // The search starts on the occupied port itself, so a correct result lies above it.
  auto searched = FreePort(0, taken_port, "registry.port");
  ASSERT_TRUE(searched.ok());
  EXPECT_GT(*searched, taken_port);
  ::close(taken);

  int free_port = base::FreeLoopbackPort();
  auto kept = FreePort(free_port, 7070, "--port");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, free_port);
}

// Connecting to such a port is refused, so only the bind attempt in `free` can tell that it is
// taken.
TEST(FreePort, BoundButNotListeningIsNotFree) {
  int port = base::FreeLoopbackPort();
  int fd = Bind(port, false);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(free(port));
  ::close(fd);
}

TEST(FreePort, TheRangeStopsAt65535AndTheMessageNamesItsFullEnd) {
  std::vector<int> held;
  for (int p = 65500; p <= 65535; ++p) {
    int fd = Bind(p);
    // A port that cannot be bound is already held by something else, which serves the test just as
    // well.
    if (fd >= 0) held.push_back(fd);
  }
  auto got = FreePort(0, 65500, "--port");
  // Released before the assertions, so a failing one does not leave the ports occupied.
  for (int fd : held) ::close(fd);
  ASSERT_FALSE(got.ok()) << *got;
  EXPECT_EQ(got.error().Text(), "no free port from 65500 to 65599: choose one with --port");
}

}  // namespace
}  // namespace morlisk::execx
