/*
 * Runs the reverse proxy between two real servers on loopback and checks what reaches each end.
 * The fixture's upstream server echoes what it saw, holds back half an answer or breaks off, and
 * the proxy server forwards every path to it while its observers record the traffic. Handlers,
 * observers and test bodies run on different threads, so they share the strings and the go-ahead
 * flag under mu_. The proxy's result is stored only after ReverseProxy returns, which can be later
 * than the client's answer, so the tests poll for it.
 */
#include "http/proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/testing.h"
#include "http/peers_test.h"

namespace morlisk::http {
namespace {

using namespace std::chrono_literals;

base::Context Limit(base::Duration d) { return base::Context::Background().WithTimeout(d).first; }

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reports the headers and target it received as X-Seen fields and the body's length as text,
    // so that a test can check the forwarded request from the answer alone.
    upstream_.Handle("/count/{rest...}",
                     [](Request& req, ResponseWriter& w) {
                       uint64_t n = CountBody(req.Body());
                       w.Send(201,
                              {{"X-Seen-Target", req.target},
                               {"X-Seen-Forwarded", req.headers.Value("X-Forwarded-For")},
                               {"X-Seen-Hop", req.headers.Value("X-Hop")},
                               {"X-Seen-Custom", req.headers.Value("X-Custom")}},
                              std::to_string(n));
                     },
                     {.stream_body = true});
    upstream_.Handle("GET /slow", [this](Request& req, ResponseWriter& w) {
      if (!w.Start(200, {{"Content-Type", "text/plain"}}).ok()) return;
      if (!w.Write("first;").ok()) return;
      // The wait gives up mu_ while it sleeps, and the lock is dropped before the second write
      // because the proxy's response observer takes the same mutex.
      std::unique_lock<std::mutex> lock(mu_);
      req.stopping.WaitFor(lock, cv_, 10s, [&] { return go_on_; });
      lock.unlock();
      w.Write("second").ok();
    });
    upstream_.Handle("GET /cut", [](Request&, ResponseWriter& w) {
      // Promises 100 bytes, sends 9 and cuts the connection, so the proxy sees the failure after
      // it has passed the head on.
      if (!w.Start(200, {{"Content-Length", "100"}}).ok()) return;
      w.Write("only part").ok();
      w.Abort();
    });
    ASSERT_TRUE(upstream_.Start().ok());
    proxy_.Handle("/{path...}",
                  [this](Request& req, ResponseWriter& w) {
                    ProxyOptions o{.target = "http://" + upstream_.Address()};
                    o.on_request_body = [this](std::string_view c) { request_bytes_ += c.size(); };
                    o.on_response_body = [this](std::string_view c) {
                      std::lock_guard<std::mutex> lock(mu_);
                      response_seen_ += c;
                    };
                    auto r = ReverseProxy(req, w, o);
                    std::lock_guard<std::mutex> lock(mu_);
                    result_ = r.ok() ? std::to_string(*r) : r.error().Text();
                  },
                  {.stream_body = true});
    ASSERT_TRUE(proxy_.Start().ok());
    base_ = "http://" + proxy_.Address();
  }
  void TearDown() override {
    // The proxy stops first, since its handlers may still be talking to upstream_.
    proxy_.Stop(1s);
    upstream_.Stop(1s);
  }
  std::string result() {
    std::lock_guard<std::mutex> lock(mu_);
    return result_;
  }

  Server upstream_;
  Server proxy_;
  std::string base_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Lets /slow send its second piece; guarded by mu_ and signalled through cv_.
  bool go_on_ = false;
  // Atomic because the request observer adds to it without taking mu_.
  std::atomic<uint64_t> request_bytes_{0};
  std::string response_seen_;
  std::string result_;
};

TEST_F(ProxyTest, PassesAStreamedBodyAndTheHeadersThatBelongToTheEnds) {
  // 10 MiB, far more than one read of 64 KiB, so the body has to cross the proxy in many pieces. A
  // route with stream_body and no limit of its own accepts any length.
  std::string body(10 << 20, 'b');
  ClientRequest req{.method = "POST", .url = base_ + "/count/a%2Fb?x=1", .body = body};
  req.headers.Add("X-Custom", "kept");
  auto r = Client().Do(Limit(30s), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, std::to_string(body.size()));
  EXPECT_EQ(r->headers.Value("X-Seen-Target"), "/count/a%2Fb?x=1");
  EXPECT_EQ(r->headers.Value("X-Seen-Forwarded"), "127.0.0.1");
  EXPECT_EQ(r->headers.Value("X-Seen-Custom"), "kept");
  EXPECT_EQ(request_bytes_.load(), body.size());
  EXPECT_TRUE(base::Eventually([&] { return result() == "201"; })) << result();

  // Headers that the caller names in Connection are for the proxy alone.
  int fd = Dial(proxy_.Port());
  ASSERT_GE(fd, 0);
  // A raw socket lets the test write the Connection field itself. Its "close" also makes the
  // server end the connection, which is what lets ReadToEnd return.
  WriteAll(fd,
           "GET /count/x HTTP/1.1\r\nHost: p\r\nConnection: close, X-Hop\r\nX-Hop: dropped\r\n"
           "X-Forwarded-For: 10.0.0.9\r\n\r\n");
  std::string raw = ReadToEnd(fd);
  ::close(fd);
  EXPECT_NE(raw.find("X-Seen-Forwarded: 10.0.0.9, 127.0.0.1\r\n"), std::string::npos) << raw;
  // The upstream server found no X-Hop, so Value gave "" and the echoed field is empty.
  EXPECT_NE(raw.find("X-Seen-Hop: \r\n"), std::string::npos) << raw;
}

TEST_F(ProxyTest, StreamsTheAnswerOfASlowPeerAsItComes) {
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  // Stream blocks until the answer ends, so it needs a thread of its own while the test checks the
  // first piece and then releases the second.
  std::thread reader([&] {
    auto r =
        Client().Stream(Limit(30s), {.url = base_ + "/slow"}, nullptr, [&](std::string_view chunk) {
          std::lock_guard<std::mutex> lock(mu);
          got += chunk;
          cv.notify_all();
          return base::Ok();
        });
    EXPECT_TRUE(r.ok()) << r.error().Text();
  });
  {
    // The first piece passes the proxy while the peer still holds back the second.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got == "first;"; })) << got;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, so the change cannot fall between the handler's check of the flag and its
    // sleep and have its wake-up lost.
    go_on_ = true;
  }
  cv_.notify_all();
  reader.join();
  EXPECT_EQ(got, "first;second");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(response_seen_, "first;second");
}

TEST_F(ProxyTest, AFailedPeerGives502OrACutConnection) {
  // The upstream length of 100 was passed on, so the client can tell that the 9 bytes it got are
  // not the whole body.
  auto cut = Client().Do(Limit(10s), {.url = base_ + "/cut"});
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().Text().find("the connection closed before the answer's body was complete"),
            std::string::npos)
      << cut.error().Text();

  // With the upstream server stopped, connecting fails before any head arrives. The caller gets a
  // complete 502, while the handler's error names the method and the target's URL.
  std::string gone = "http://" + upstream_.Address();
  upstream_.Stop(1s);
  auto r = Client().Do(Limit(10s), {.url = base_ + "/count/x"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 502);
  EXPECT_TRUE(base::Eventually([&] {
    return result().find("GET " + gone + "/count/x: cannot connect to") == 0;
  })) << result();
}

}  // namespace
}  // namespace morlisk::http
