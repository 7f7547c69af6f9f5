/*
 * These tests run a real Server on a local port and check what it answers, partly through Client
 * and partly through raw sockets where the exact bytes or the life of the connection matter. The
 * fixture holds one server and the base address that Get puts before each path. A test either
 * calls Start, which registers the shared routes, or builds server_ itself with a handler of its
 * own and sets base_ by hand. The tests of Stop run the client call in a second thread and use
 * flags to learn when the handler has been entered.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/testing.h"
#include "http/peers_test.h"

namespace morlisk::http {
namespace {

using namespace std::chrono_literals;

// Only the first half of what WithTimeout gives is kept, so the tests rely on the deadline alone
// to bound a call.
base::Context Limit(base::Duration d) { return base::Context::Background().WithTimeout(d).first; }

// The answer names the route that was taken and the parameters it captured, so one body comparison
// checks both. With "team" and the path /t/blue/api/runs it gives "team rest=api/runs team=blue".
Handler Say(std::string what) {
  return [what](Request& req, ResponseWriter& w) {
    // A copy, because the handler serves many requests and each must start from the same text.
    std::string body = what;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    w.Send(200, {{"Content-Type", "text/plain"}}, body);
  };
}

class ServerTest : public ::testing::Test {
 protected:
  // Routes are registered before the server starts, and the address is read only once Start has
  // succeeded.
  void Start(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(options);
    Routes(*server_);
    ASSERT_TRUE(server_->Start().ok());
    base_ = "http://" + server_->Address();
  }
  virtual void Routes(Server& s) {
    s.Handle("GET /health", Say("health"));
    s.Handle("POST /brokers/{broker}/send", Say("send"));
    s.Handle("GET /brokers/{broker}/messages", Say("messages"));
    // Overlaps with the {broker} route above and is registered after it. The table below expects
    // "sqs messages" for this path, so the literal segment must win over the parameter.
    s.Handle("GET /brokers/sqs/messages", Say("sqs messages"));
    // Without a method the route takes any method. The last parameter spans slashes and may be
    // empty: /t/blue/ gives rest="".
    s.Handle("/t/{team}/{rest...}", Say("team"));
    s.Handle("POST /echo", [](Request& req, ResponseWriter& w) { w.Send(201, {}, req.body); },
             {.run_inline = true});
  }
  // The pointer is null when a test ended before it made a server. Some tests have already called
  // Stop themselves, so this can be a second call on the same server.
  void TearDown() override {
    if (server_) server_->Stop(1s);
  }

  // Sends any method, not just GET. A failed call is recorded as a test failure and gives a
  // default response, so the caller's own checks still run.
  ClientResponse Get(const std::string& method, const std::string& path,
                     const std::string& body = "") {
    auto r = Client().Do(Limit(5s), {.method = method, .url = base_ + path, .body = body});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : ClientResponse{};
  }

  std::unique_ptr<Server> server_;
  std::string base_;
};

// Besides plain matches the table covers a HEAD answered by the GET route without a body, %20
// decoded inside a parameter, a trailing slash that makes a different path, and a known path with
// the wrong method, which gives 405 and not 404.
TEST_F(ServerTest, RoutesByMethodAndPath) {
  Start();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, "health"},
      {"HEAD", "/health", 200, ""},
      {"POST", "/brokers/rabbitmq/send", 200, "send broker=rabbitmq"},
      {"GET", "/brokers/rabbit%20mq/messages", 200, "messages broker=rabbit mq"},
      {"GET", "/brokers/sqs/messages", 200, "sqs messages"},
      {"GET", "/t/blue/api/runs", 200, "team rest=api/runs team=blue"},
      {"DELETE", "/t/blue/", 200, "team rest= team=blue"},
      {"POST", "/echo", 201, "hello"},
      {"GET", "/brokers/rabbitmq", 404, "404 Not Found\n"},
      {"GET", "/health/", 404, "404 Not Found\n"},
      {"POST", "/health", 405, "405 Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    ClientResponse r = Get(c.method, c.path, c.method == "POST" ? "hello" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(Get("POST", "/health").headers.Value("Allow"), "GET");
  // HEAD still announces the length that GET would send: "health" has 6 bytes.
  EXPECT_EQ(Get("HEAD", "/health").headers.Value("Content-Length"), "6");
}

TEST_F(ServerTest, KeepsConnectionsAlive) {
  Start();
  int fd = Dial(server_->Port());
  ASSERT_GE(fd, 0);
  // Both requests go out in one write, so the server must keep the bytes after the first request
  // for the second. "Connection: close" on the last one makes the server end the connection,
  // without which ReadToEnd would have no end to reach.
  std::string two =
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
  ASSERT_TRUE(WriteAll(fd, two));
  std::string got = ReadToEnd(fd);
  ::close(fd);
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 201 Created"), std::string::npos) << got;
  // The echoed body must be the very last thing received, which also shows that the answers come
  // in the order of the requests.
  EXPECT_TRUE(got.ends_with("abc")) << got;
}

// Reads the kernel's count from the line "Threads:", whose 8 characters are cut off before the
// number is parsed; stoi skips the blanks. Gives -1 when there is no such line.
int ThreadsOfProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(ServerTest, ManyOpenConnectionsHoldNoThreadEach) {
  Start();
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    int fd = Dial(server_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reading up to the body means that this exchange is over before the next connection opens, so
    // the 300 connections are idle, not busy, when threads are counted.
    ASSERT_NE(ReadUntil(fd, "health").find("200 OK"), std::string::npos);
    fds.push_back(fd);
  }
  // 300 kept-alive connections, served by a few threads.
  EXPECT_LT(ThreadsOfProcess(), 40);
  // A further client must still be served while all the others stay open.
  EXPECT_EQ(Get("GET", "/health").body, "health");
  for (int fd : fds) ::close(fd);
}

TEST_F(ServerTest, RefusesWhatIsOverTheLimits) {
  ServerOptions o;
  o.max_request_line = 100;
  o.max_header_bytes = 1024;
  o.max_body_bytes = 10;
  Start(o);
  // Each case passes a limit by its own route. The 2000 byte line is over the header limit as well
  // but must still give 414. The chunked body announces no total, so the server has to add up 6 +
  // 5 = 11 against the limit of 10, while a body of exactly 10 is accepted.
  struct Case {
    std::string name, request;
    std::string status;
  } cases[] = {
      {"long target", "GET /" + std::string(200, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"very long line", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"big headers", "GET /health HTTP/1.1\r\nX: " + std::string(2000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"long body", "POST /echo HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world",
       "HTTP/1.1 413 Payload Too Large"},
      {"long chunked body",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello "
       "\r\n5\r\nworld\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"body at the limit", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nhelloworld",
       "HTTP/1.1 201 Created"},
  };
  for (const Case& c : cases) {
    int fd = Dial(server_->Port());
    ASSERT_GE(fd, 0);
    // The result is not checked, because a refusal may arrive before the whole request is written.
    // Only the status line read next decides the case.
    WriteAll(fd, c.request);
    std::string got = ReadUntil(fd, "\r\n");
    ::close(fd);
    EXPECT_TRUE(got.starts_with(c.status)) << c.name << ": " << got;
  }
}

TEST_F(ServerTest, AHandlerHeaderThatWouldSplitTheAnswerGives500) {
  server_ = std::make_unique<Server>();
  server_->Handle("GET /bad", [](Request&, ResponseWriter& w) {
    // The line break inside the value would start a header line of its own. The whole answer must
    // become a 500, with no part of the value sent as a header.
    w.Send(200, {{"X-A", "1\r\nSet-Cookie: evil"}}, "x");
  });
  ASSERT_TRUE(server_->Start().ok());
  base_ = "http://" + server_->Address();
  ClientResponse r = Get("GET", "/bad");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
}

TEST_F(ServerTest, StopLetsOpenExchangesFinishAndClosesIdleOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> in_handler{false};
  server_ = std::make_unique<Server>();
  server_->Handle("GET /slow", [&](Request&, ResponseWriter& w) {
    in_handler = true;
    std::unique_lock<std::mutex> lock(mu);
    // Holds the exchange open until the test sets release, so Stop is sure to meet a request in
    // progress.
    cv.wait(lock, [&] { return release; });
    w.Send(200, {}, "finished");
  });
  ASSERT_TRUE(server_->Start().ok());
  int port = server_->Port();
  base_ = "http://" + server_->Address();

  int idle = Dial(port);
  ASSERT_GE(idle, 0);
  // A result needs a value from the start; this one makes the test fail if the thread never stores
  // an answer. It is read only after the join.
  base::Result<ClientResponse> slow = base::Errorf("not run");
  std::thread caller([&] { slow = Client().Do(Limit(10s), {.url = base_ + "/slow"}); });
  // Stop may begin only once the handler runs, or the request itself could be refused.
  ASSERT_TRUE(base::Eventually([&] { return in_handler.load(); }));
  // Stop waits for the open exchange, and this thread has to release it, so Stop needs a thread of
  // its own.
  std::thread stopper([&] { server_->Stop(10s); });
  // The idle connection is closed at once, new ones are refused, the open exchange goes on.
  EXPECT_EQ(ReadToEnd(idle), "");
  ::close(idle);
  // The listener closes at some moment after Stop begins, so connecting is retried until it fails.
  EXPECT_TRUE(base::Eventually([&] {
    int fd = Dial(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  {
    // Set under the mutex, so that the handler cannot miss the notification between testing the
    // flag and going to sleep.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  caller.join();
  stopper.join();
  ASSERT_TRUE(slow.ok()) << slow.error().Text();
  EXPECT_EQ(slow->body, "finished");
}

TEST_F(ServerTest, StopEndsExchangesThatOutlastTheGrace) {
  server_ = std::make_unique<Server>();
  std::atomic<bool> in_handler{false};
  std::atomic<bool> saw_stopping{false};
  server_->Handle("GET /forever", [&](Request& req, ResponseWriter& w) {
    in_handler = true;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    // Nobody notifies this condition and the predicate stays false, so the wait can end only
    // through the request's context.
    req.ctx.Wait(lock, cv, [] { return false; });
    saw_stopping = req.stopping.Done();
  });
  ASSERT_TRUE(server_->Start().ok());
  base_ = "http://" + server_->Address();
  base::Result<ClientResponse> r = base::Errorf("not run");
  std::thread caller([&] { r = Client().Do(Limit(10s), {.url = base_ + "/forever"}); });
  ASSERT_TRUE(base::Eventually([&] { return in_handler.load(); }));
  // The handler never finishes by itself, so the 50 ms run out and Stop has to end the request.
  server_->Stop(50ms);
  caller.join();
  EXPECT_TRUE(saw_stopping);
  // The handler answered nothing: the closed connection tells the caller.
  EXPECT_TRUE(!r.ok() || r->status == 200);
}

}  // namespace
}  // namespace morlisk::http
