/*
 * Exercises Client over real loopback connections. ScriptedPeer plays raw servers that stall,
 * trickle, break off or send nonsense, while ClientWithServer runs the project's own Server to
 * check well-formed exchanges from end to end. Failures are mostly compared by their whole text,
 * since the method and URL prefix is part of what callers see. Apart from the cancellation tests,
 * calls carry a deadline, so a hang becomes a failure.
 */
#include "http/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/testing.h"
#include "http/peers_test.h"
#include "http/server.h"

namespace morlisk::http {
namespace {

using namespace std::chrono_literals;

// Keeps just the context of the returned pair, so it ends by its deadline.
base::Context Limit(base::Duration d) { return base::Context::Background().WithTimeout(d).first; }

// A peer that answers every connection with `answer` (after reading the request head) and
// then does what `after` says.
class ScriptedPeer {
 public:
  // Serves a single connection on its own thread; a test needing several answers makes several
  // peers.
  explicit ScriptedPeer(std::function<void(int fd)> script) : script_(std::move(script)) {
    thread_ = std::thread([this] {
      int fd = listener_.Accept();
      if (fd < 0) return;
      ReadUntil(fd, "\r\n\r\n");
      // Set after the request head was read, so true means that the client has sent it and is
      // waiting for the answer.
      accepted_ = true;
      script_(fd);
      ::close(fd);
    });
  }
  ~ScriptedPeer() {
    // The order matters: `done_` releases a script that is waiting for it, the dialled connection
    // releases Accept, and only then can the join return.
    done_ = true;
    int fd = Dial(listener_.port());  // frees an Accept still waiting
    if (fd >= 0) ::close(fd);
    thread_.join();
  }
  std::string Url(std::string_view path = "/") const { return listener_.Url(path); }
  bool accepted() const { return accepted_; }
  bool done() const { return done_; }

 private:
  RawListener listener_;
  std::function<void(int)> script_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(Client, DeadlineEndsAPeerThatNeverAnswers) {
  // The script holds the connection open in silence until the peer is destroyed; the 20 seconds
  // are just an upper bound.
  ScriptedPeer peer([&](int) { base::Eventually([&] { return peer.done(); }, 20000ms); });
  Client client;
  auto r = client.Do(Limit(200ms), {.method = "GET", .url = peer.Url("/slow")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrDeadline())) << r.error().Text();
  // The text names the deadline and not the socket error caused by closing the connection, because
  // Stream puts the context's error first.
  EXPECT_EQ(r.error().Text(), "GET " + peer.Url("/slow") + ": deadline exceeded");
}

TEST(Client, DeadlineCoversTheWholeBody) {
  // The body trickles in, a byte every 20 ms: each byte is on time, the whole is not.
  ScriptedPeer peer([&](int fd) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // The whole body would take about 1000 x 20 ms = 20 s, far over the 300 ms allowed. The loop
    // stops early once a write fails or the peer is being destroyed.
    for (int i = 0; i < 1000 && !peer.done(); ++i) {
      if (!WriteAll(fd, "x")) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  Client client;
  auto r = client.Do(Limit(300ms), {.url = peer.Url()});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrDeadline())) << r.error().Text();
}

TEST(Client, CancelFromAnotherThreadEndsTheExchangeAtOnce) {
  ScriptedPeer peer([&](int) { base::Eventually([&] { return peer.done(); }, 20000ms); });
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::atomic<int64_t> cancelled_at{0};
  // The init capture makes a copy under the same name; C++17 lambdas cannot capture a structured
  // binding directly.
  std::thread canceller([&, cancel = cancel] {
    // Waiting for `accepted` makes the cancellation hit an exchange already under way, not one
    // still connecting.
    ASSERT_TRUE(base::Eventually([&] { return peer.accepted(); }));
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel();
  });
  Client client;
  auto r = client.Do(ctx, {.url = peer.Url()});
  // Taken before the join, so that waiting for the thread does not count. The join must still come
  // before `cancelled_at` is compared.
  auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrCancelled()));
  EXPECT_EQ(r.error().Text(), "GET " + peer.Url() + ": cancelled");
  EXPECT_LT(std::chrono::nanoseconds(returned - cancelled_at.load()), 100ms);
}

TEST(Client, AnAlreadyCancelledContextSendsNothing) {
  // Nothing here accepts connections; Stream notices the ended context before it would dial.
  RawListener listener;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto r = Client().Do(ctx, {.url = listener.Url()});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrCancelled()));
}

TEST(Client, FailuresNameTheMethodAndAddress) {
  // No one listens on this port, so connecting is refused at once.
  int port = base::FreeLoopbackPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/reset";
  auto r = Client().Do(Limit(5s), {.method = "POST", .url = url});
  ASSERT_FALSE(r.ok());
  // The system's "Connection refused" appears in lower case because Describe changes the first
  // letter.
  EXPECT_EQ(r.error().Text(), "POST " + url + ": cannot connect to 127.0.0.1:" +
                                  std::to_string(port) + ": connection refused");
}

// One row of the table below: `small` selects the options with low limits, and `error` is the text
// expected after the method and URL.
struct BadAnswer {
  std::string name;
  std::string answer;
  bool small;
  std::string error;
};

TEST(Client, BadAnswersGiveOneClearError) {
  ClientOptions small;
  // Low enough for short answers to cross: a header value of 300 letters is over 256 bytes, and
  // "hello world" is 11 bytes against 10.
  small.max_header_bytes = 256;
  small.max_body_bytes = 10;
  const bool kSmall = true, kPlain = false;
  std::vector<BadAnswer> cases = {
      {"closed before an answer", "", kPlain, "the connection closed before an answer came"},
      {"closed half-way", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", kPlain,
       "the connection closed before the answer's body was complete"},
      {"chunked cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", kPlain,
       "the connection closed before the answer's body was complete"},
      {"headers over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n",
       kSmall, "the answer's headers are over 256 bytes"},
      {"body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", kSmall,
       "the answer's body is over 10 bytes"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", kPlain, "cannot read the answer: bad version"},
  };
  for (const BadAnswer& c : cases) {
    // An empty `answer` writes nothing, so the client sees the connection close right after its
    // request.
    ScriptedPeer peer([&](int fd) { WriteAll(fd, c.answer); });
    auto r = Client(c.small ? small : ClientOptions{}).Do(Limit(5s), {.url = peer.Url("/x")});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), "GET " + peer.Url("/x") + ": " + c.error) << c.name;
  }
}

TEST(Client, RefusesHeadersThatWouldSplitTheRequest) {
  RawListener listener;
  ClientRequest req{.url = listener.Url()};
  // Sent as it stands, this value would add a second header line. CheckHeaders refuses it before a
  // connection is made.
  req.headers.Add("X-Token", "a\r\nX-Evil: 1");
  auto r = Client().Do(Limit(5s), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "GET " + listener.Url() +
                                  ": the value of header \"X-Token\" holds a line break or NUL");
}

class ClientWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reports back what arrived: the method, two headers and the raw target as X- headers, and the
    // body as the body.
    server_.Handle("/echo", [](Request& req, ResponseWriter& w) {
      Headers h{{"X-Method", req.method},
                {"X-Length", req.headers.Value("Content-Length")},
                {"X-Type", req.headers.Value("Content-Type")},
                {"X-Target", req.target}};
      w.Send(200, h, req.body);
    });
    server_.Handle("GET /moved", [](Request&, ResponseWriter& w) {
      w.Send(302, {{"Location", "/echo?from=moved"}}, "");
    });
    ASSERT_TRUE(server_.Start().ok());
    // The address is asked for after Start has succeeded.
    base_ = "http://" + server_.Address();
  }
  void TearDown() override { server_.Stop(1s); }

  Server server_;
  std::string base_;
};

TEST_F(ClientWithServer, SendsMethodTargetHeadersAndBody) {
  // "+" and "%2F" must reach the server unchanged; decoding and encoding the URL again on the way
  // could alter them.
  ClientRequest req{.method = "POST", .url = base_ + "/echo?topic=a+b&x=%2F", .body = "{}"};
  req.headers.Add("Content-Type", "application/json");
  auto r = Client().Do(Limit(5s), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(r->headers.Value("x-method"), "POST");
  EXPECT_EQ(r->headers.Value("X-Length"), "2");
  EXPECT_EQ(r->headers.Value("X-Type"), "application/json");
  EXPECT_EQ(r->headers.Value("X-Target"), "/echo?topic=a+b&x=%2F");
}

TEST_F(ClientWithServer, BodiesUpToTheServersLimitPass) {
  // 3 MiB is many times the 64 KiB chunk, so the echoed body reaches the sink in many pieces, yet
  // stays below Do's default limit of 64 MiB.
  std::string body(3 << 20, 'q');
  auto r = Client().Do(Limit(10s), {.method = "POST", .url = base_ + "/echo", .body = body});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), body.size());
}

TEST_F(ClientWithServer, PostWithoutBodyAndGetWithout) {
  auto post = Client().Do(Limit(5s), {.method = "POST", .url = base_ + "/echo"});
  ASSERT_TRUE(post.ok()) << post.error().Text();
  // "0" shows that a length was sent for the empty POST; the empty string for the GET below shows
  // that none was.
  EXPECT_EQ(post->headers.Value("X-Length"), "0");
  EXPECT_EQ(post->body, "");
  auto get = Client().Do(Limit(5s), {.url = base_ + "/echo"});
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->headers.Value("X-Length"), "");
}

TEST_F(ClientWithServer, FollowsRedirectsOnlyWhenAsked) {
  // max_redirects is 0 by default, so the 302 itself is the result.
  auto plain = Client().Do(Limit(5s), {.url = base_ + "/moved"});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 302);
  ClientOptions follow;
  follow.max_redirects = 3;
  auto followed = Client(follow).Do(Limit(5s), {.url = base_ + "/moved"});
  ASSERT_TRUE(followed.ok()) << followed.error().Text();
  EXPECT_EQ(followed->status, 200);
  // The relative location was joined to the server's origin, with its query kept.
  EXPECT_EQ(followed->headers.Value("X-Target"), "/echo?from=moved");
}

TEST_F(ClientWithServer, StreamsAFileBodyWithItsLength) {
  auto dir = base::MakeTempDir("http-client");
  ASSERT_TRUE(dir.ok());
  std::string path = *dir + "/data.bin";
  std::string data;
  // As 7 is odd, i * 7 runs through all 256 byte values, NUL and line breaks included. The 200000
  // bytes need four reads of the source: three of 65536 and one of 3392.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(base::WriteFile(path, data).ok());
  auto source = FileBody(path);
  ASSERT_TRUE(source.ok());
  auto r =
      Client().Do(Limit(5s), {.method = "PUT", .url = base_ + "/echo", .source = source->get()});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->headers.Value("X-Length"), "200000");
  EXPECT_TRUE(r->body == data);
  EXPECT_TRUE(base::RemoveAll(*dir).ok());

  // The directory is already gone, and opening a file in it gives the same error as a missing
  // file.
  auto missing = FileBody(*dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + *dir + "/none: no such file or directory");
}

}  // namespace
}  // namespace morlisk::http
