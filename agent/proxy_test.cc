// The recording proxy program between real clients and a real server on loopback.
#include "agent/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "agent/running_test.h"
#include "base/files.h"
#include "base/text.h"
#include "http/server.h"

namespace morlisk::agent {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::kToken;

// The proxy program, started with the settings given and LISTEN on a free loopback port, with
// calls to its admin port.
class ProxyProgram : public testing::Proxy {
 public:
  using testing::Proxy::Proxy;

  // An empty `token` leaves the Authorization header out altogether, which is how a test calls
  // without one; the default sends the right token. When the call itself fails, the test is marked
  // failed and a default response comes back, so the caller goes on to its own checks instead of
  // reading a result that is not there.
  http::ClientResponse Admin(const std::string& method, const std::string& path,
                             const std::string& body = "", const std::string& token = kToken) const {
    http::ClientRequest req;
    req.method = method;
    req.url = admin_ + path;
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    auto r = http::Client().Do(base::Context::Background(), req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : http::ClientResponse{};
  }
  // Gives an empty list when the answer does not decode, so the tests assert the size before they
  // index into it.
  std::vector<agentapi::Record> Records() const {
    auto r = Admin("GET", "/records");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = agentapi::Decode<std::vector<agentapi::Record>>(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : std::vector<agentapi::Record>{};
  }
  // The proxy's peak resident memory in KiB.
  long PeakKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // The six characters of "VmHWM:" are cut off; stol skips the blanks that follow and stops
      // before the unit, so a line "VmHWM:   20480 kB" gives 20480.
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

};

// A call that gets no whole answer comes back with status 0 and the error's text as its body, so a
// test can expect a cut connection like any other outcome. `source` is borrowed for the length of
// the call, and the 60 second limit keeps a hung exchange from hanging the test run.
http::ClientResponse Call(const std::string& method, const std::string& url, std::string body = "",
                          http::Headers headers = {}, http::BodySource* source = nullptr) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.source = source;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(60s);
  auto r = http::Client().Do(ctx, req);
  if (!r.ok()) return http::ClientResponse{0, {}, r.error().Text()};
  return *r;
}

// The service behind the proxy.
class Upstream {
 public:
  Upstream() {
    // Answers 201 whatever the method, a status that no stub or fault in these tests uses, so a
    // 201 shows that the request reached the service. The X- headers hand back what the service
    // itself saw of the request.
    server_.Handle("/echo/{rest...}", [](http::Request& req, http::ResponseWriter& w) {
      w.Send(201,
             {{"Content-Type", req.headers.Value("Content-Type")},
              {"X-Host", req.headers.Value("Host")},
              {"X-Custom", req.headers.Value("X-Custom")}},
             req.body);
    });
    server_.Handle("GET /bytes", [](http::Request&, http::ResponseWriter& w) {
      // The length is given because the first byte is NUL: built from the literal alone, the
      // string would be empty. The two bytes are not valid UTF-8, which makes this the body that a
      // record cannot hold as plain text.
      w.Send(200, {{"Content-Type", "application/octet-stream"}}, std::string("\x00\xff", 2));
    });
    // Counts what it is sent, never holding it.
    server_.Handle("POST /count",
                   [](http::Request& req, http::ResponseWriter& w) {
                     // One 64 KiB buffer is used again for every read. The loop ends at the end of
                     // the body or at an error, so a body that breaks off gives a smaller count
                     // and the comparison in the test fails.
                     std::string buf(64 * 1024, '\0');
                     uint64_t n = 0;
                     for (;;) {
                       auto got = req.Body().Read(buf.data(), buf.size());
                       if (!got.ok() || *got == 0) break;
                       n += *got;
                     }
                     w.Send(200, {{"Content-Type", "text/plain"}}, std::to_string(n));
                   },
                   {.stream_body = true});
    // `n` bytes, written as they are made.
    server_.Handle("GET /big/{n}", [](http::Request& req, http::ResponseWriter& w) {
      uint64_t n = std::stoull(req.Param("n"));
      if (!w.Start(200, {{"Content-Length", std::to_string(n)}}).ok()) return;
      std::string piece(64 * 1024, 'x');
      // `sent` may run past `n` in the last round, which only ends the loop, because the piece
      // written is cut to what is left. For n = 100000 the writes are 65536 and 34464 bytes, and
      // `sent` ends at 131072.
      for (uint64_t sent = 0; sent < n; sent += piece.size()) {
        if (!w.Write(std::string_view(piece).substr(0, std::min<uint64_t>(piece.size(), n - sent))).ok()) return;
      }
    });
    // The first half at once, the rest when the test lets it go on.
    server_.Handle("GET /slow", [this](http::Request& req, http::ResponseWriter& w) {
      if (!w.Start(200, {{"Content-Type", "text/plain"}}).ok()) return;
      if (!w.Write("first;").ok()) return;
      std::unique_lock<std::mutex> lock(mu_);
      // `go_on_` stays true once set, so a request that comes after GoOn does not wait, and a test
      // that never calls it is held for 20 seconds at most. The lock is given up before the second
      // write, so that GoOn does not have to wait for the network.
      req.stopping.WaitFor(lock, cv_, 20s, [&] { return go_on_; });
      lock.unlock();
      w.Write("second").ok();
    });
    EXPECT_TRUE(server_.Start().ok());
  }
  ~Upstream() {
    // Lets a handler still waiting in /slow finish first; otherwise Stop would meet a request that
    // is asleep on the condition variable.
    GoOn();
    server_.Stop(1s);
  }
  std::string url() const { return "http://" + server_.Address(); }
  void GoOn() {
    std::lock_guard<std::mutex> lock(mu_);
    go_on_ = true;
    cv_.notify_all();
  }

 private:
  http::ServerOptions Options() {
    http::ServerOptions o;
    // 1 GiB, well above the 100 MiB that the memory test sends, so that the service's own limit
    // does not end that exchange.
    o.max_body_bytes = 1ull << 30;
    return o;
  }
  // Declared before the mutex, the condition variable and the flag that its handlers use, and so
  // destroyed after them. That is why the destructor stops the server in its body, while those
  // members still exist, and why the constructor starts it in its body, when they already do.
  http::Server server_{Options()};
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_on_ = false;
};

// A body of `n` bytes made as it is sent, of unknown length (sent chunked) unless told.
class Generated : public http::BodySource {
 public:
  Generated(uint64_t n, bool known) : n_(n), known_(known) {}
  std::optional<uint64_t> Length() const override {
    return known_ ? std::optional<uint64_t>(n_) : std::nullopt;
  }
  // Returns 0 once all `n_` bytes are handed out, which marks the end of the body. `at_` grows by
  // what was taken and so never passes `n_`, and the subtraction cannot wrap.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, n_ - at_));
    // One Read is filled with one letter, chosen by where it starts: at 0 it is 'a', at 65536 it
    // is 'q', since 65536 % 26 is 16. Nothing of the body has to be kept to make it.
    std::memset(buf, 'a' + static_cast<int>(at_ % 26), take);
    at_ += take;
    return take;
  }

 private:
  uint64_t n_, at_ = 0;
  bool known_;
};

TEST(ProxyTest, PassesExchangesThroughAndRecordsThemExactly) {
  Upstream up;
  ProxyProgram proxy({{"TARGET", up.url()}});
  auto r = Call("POST", proxy.base() + "/echo/orders?id=1", R"({"n":1})",
                {{"Content-Type", "application/json"}, {"X-Custom", "yes"}, {"Host", "orders:8080"}});
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, R"({"n":1})");
  EXPECT_EQ(r.headers.Value("X-Custom"), "yes");
  // The service sees the name that its caller used.
  EXPECT_EQ(r.headers.Value("X-Host"), "orders:8080");
  auto bytes = Call("GET", proxy.base() + "/bytes");
  EXPECT_EQ(bytes.body, std::string("\x00\xff", 2));
  // A body of unknown length goes on chunked and arrives whole.
  Generated chunked(300 * 1024, false);
  // 300 KiB is under kRecordedBody, so the record further down holds this body whole, 307200
  // bytes, and not a cut one.
  auto counted = Call("POST", proxy.base() + "/count", "", {}, &chunked);
  EXPECT_EQ(counted.body, std::to_string(300 * 1024));

  auto records = proxy.Records();
  ASSERT_EQ(records.size(), 3u);
  const agentapi::Record& first = records[0];
  EXPECT_EQ(first.Seq, 1);
  EXPECT_EQ(first.Method, "POST");
  EXPECT_EQ(first.Path, "/echo/orders?id=1");
  EXPECT_EQ(first.RemoteIP, "127.0.0.1");
  EXPECT_EQ(first.Caller, "");
  EXPECT_EQ(first.Status, 201);
  EXPECT_EQ(first.RequestBody, R"({"n":1})");
  EXPECT_FALSE(first.RequestCut);
  EXPECT_EQ(first.RequestHeaders.at("X-Custom"), "yes");
  EXPECT_EQ(first.ResponseBody, R"({"n":1})");
  EXPECT_EQ(first.Error, "");
  EXPECT_FALSE(first.Stubbed);
  EXPECT_GT(first.Time.unix_nanos, 0);
  // The bytes 00 and FF cannot stand in a JSON string as they are, so the record carries them in
  // base64 behind the "base64:" prefix. A text body is recorded without a prefix, as in the first
  // record.
  EXPECT_EQ(records[1].ResponseBody, "base64:AP8=");
  EXPECT_EQ(records[2].Seq, 3);
  EXPECT_EQ(records[2].RequestBody.size(), 300u * 1024);

  // Still three after the call for the records above: calls to the admin port are neither counted
  // nor recorded.
  EXPECT_EQ(proxy.Admin("GET", "/seen").body, "3");
  EXPECT_EQ(proxy.Admin("POST", "/records/clear").status, 200);
  EXPECT_TRUE(proxy.Records().empty());
}

TEST(ProxyTest, KeepsConnectionsAlive) {
  Upstream up;
  ProxyProgram proxy({{"TARGET", up.url()}});
  // curl reuses one connection for both URLs and says so.
  base::Command cmd;
  cmd.program = "curl";
  // Both URLs go to one curl process, since a connection can only be used again within it. With -v
  // curl reports this on its error output, and the check below looks for its exact words there.
  cmd.args = {"-sv", proxy.base() + "/echo/a", proxy.base() + "/echo/b"};
  auto out = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_NE(out->err.find("Re-using existing connection"), std::string::npos)
      << out->err;
  EXPECT_EQ(proxy.Records().size(), 2u);
}

TEST(ProxyTest, AdminPortRequiresTheToken) {
  Upstream up;
  ProxyProgram proxy({{"TARGET", up.url()}});
  EXPECT_EQ(proxy.Admin("GET", "/health", "", "").status, 200);
  struct Case {
    std::string method, path, body, token;
    int status;
    std::string error;
  };
  // The first two cases show that a missing token and a wrong one get the same answer. The bad
  // stubs and faults carry the right token, so it is their content that is refused; in the header
  // case the JSON escapes decode to a real line break, which would start a second header in the
  // stub's answer.
  for (const Case& c : std::vector<Case>{
           {"GET", "/records", "", "", 401, "the request does not carry the agent's token"},
           {"GET", "/records", "", "other", 401, "the request does not carry the agent's token"},
           {"POST", "/stubs", R"({"service":"s","stubs":[{"method":"GET","path":"orders","status":200}]})",
            kToken, 400, "the stub's path \"orders\" does not begin with \"/\""},
           {"POST", "/stubs", R"({"service":"s","stubs":[{"method":"G T","path":"/","status":200}]})",
            kToken, 400, "the stub's method \"G T\" is not an HTTP method"},
           {"POST", "/stubs",
            R"({"service":"s","stubs":[{"method":"GET","path":"/","status":200,"headers":{"X":"a\r\nB: c"}}]})",
            kToken, 400, ""},
           {"POST", "/fault", R"({"service":"s","fault":{"status":1000}})", kToken, 400,
            "the status 1000 is not an HTTP status"},
           {"POST", "/fault", R"({"service":"s","fault":{"delayMs":-1}})", kToken, 400,
            "the fault's delay -1 ms is negative"},
           {"POST", "/fault", "[", kToken, 400, ""},
       }) {
    auto r = proxy.Admin(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    auto e = agentapi::Decode<agentapi::ErrorBody>(r.body);
    ASSERT_TRUE(e.ok()) << r.body;
    // An empty `error` in a case means that the wording is left open, and that some text must be
    // there all the same.
    if (!c.error.empty()) {
      EXPECT_EQ(e->Error, c.error);
    } else {
      EXPECT_FALSE(e->Error.empty());
    }
  }
}

TEST(ProxyTest, StubsAnswerInsteadOfTheService) {
  Upstream up;
  ProxyProgram proxy({{"TARGET", up.url()}});
  // The two stubs show the two ways to give a body: `body` is JSON and is sent as application/json
  // without the stub naming a type, while `raw` is base64 for bytes of any kind, here 00 and FF.
  ASSERT_EQ(proxy.Admin("POST", "/stubs",
                        R"({"service":"s","stubs":[)"
                        R"({"method":"GET","path":"/echo/orders","status":202,"headers":{"X-Stub":"1"},"body":{"ok":true}},)"
                        R"({"method":"POST","path":"/echo/file","status":200,"raw":"AP8="}]})")
                .status,
            200);
  // The stub's path matches whatever the query.
  auto r = Call("GET", proxy.base() + "/echo/orders?id=7");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(r.headers.Value("X-Stub"), "1");
  EXPECT_EQ(r.headers.Value("Content-Type"), "application/json");
  auto raw = Call("POST", proxy.base() + "/echo/file", "up");
  EXPECT_EQ(raw.body, std::string("\x00\xff", 2));
  // Another method or path goes on to the service.
  auto real = Call("POST", proxy.base() + "/echo/orders", "real");
  EXPECT_EQ(real.status, 201);
  EXPECT_EQ(real.body, "real");
  auto records = proxy.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].Stubbed);
  EXPECT_EQ(records[0].Status, 202);
  EXPECT_EQ(records[0].ResponseBody, R"({"ok":true})");
  // The request's body is recorded for a stubbed exchange too, although it went to no service.
  EXPECT_EQ(records[1].RequestBody, "up");
  EXPECT_EQ(records[1].ResponseBody, "base64:AP8=");
  EXPECT_FALSE(records[2].Stubbed);
  // An empty list removes them.
  ASSERT_EQ(proxy.Admin("POST", "/stubs", R"({"service":"s","stubs":null})").status, 200);
  EXPECT_EQ(Call("GET", proxy.base() + "/echo/orders").status, 201);
}

TEST(ProxyTest, FaultsDelayCutOrAnswer) {
  Upstream up;
  ProxyProgram proxy({{"TARGET", up.url()}});
  // Each fault posted here takes the place of the one before. The delay further down therefore
  // ends in the service's 201, with neither the 503 nor the cut left over.
  ASSERT_EQ(proxy.Admin("POST", "/fault", R"({"service":"s","fault":{"status":503,"body":{"down":1}}})").status, 200);
  auto r = Call("GET", proxy.base() + "/echo/x");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"down":1})");

  ASSERT_EQ(proxy.Admin("POST", "/fault", R"({"service":"s","fault":{"unreachable":true}})").status, 200);
  auto cut = Call("GET", proxy.base() + "/echo/x");
  // An unreachable service is played by closing the connection without an answer, which Call
  // reports as status 0. The record below has status 0 as well, with the reason in its Error.
  EXPECT_EQ(cut.status, 0) << cut.body;

  ASSERT_EQ(proxy.Admin("POST", "/fault", R"({"service":"s","fault":{"delayMs":300}})").status, 200);
  auto start = std::chrono::steady_clock::now();
  auto slow = Call("GET", proxy.base() + "/echo/x");
  // Only the lower bound is checked, because a loaded machine may add any amount to the delay. The
  // clock is read after the fault is set, so the time of the admin call does not count towards the
  // 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(slow.status, 201);

  // A fault with nothing set removes the fault.
  ASSERT_EQ(proxy.Admin("POST", "/fault", R"({"service":"s","fault":{}})").status, 200);
  EXPECT_EQ(Call("GET", proxy.base() + "/echo/x").status, 201);

  auto records = proxy.Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].Status, 503);
  EXPECT_EQ(records[1].Status, 0);
  EXPECT_EQ(records[1].Error, "the service is unreachable (a fault of the agent)");
  EXPECT_EQ(records[2].Status, 201);
}

TEST(ProxyTest, ATargetThatRefusesConnectionsIsRecordedAs502) {
  // Nothing listens on this port, so the proxy's connection is refused at once and the test does
  // not run into a time limit.
  int port = base::FreeLoopbackPort();
  ProxyProgram proxy({{"TARGET", "http://127.0.0.1:" + std::to_string(port)}});
  auto r = Call("POST", proxy.base() + "/orders", "x");
  EXPECT_EQ(r.status, 502);
  auto records = proxy.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Status, 502);
  // Only one word is looked for, because the rest of the text comes from the system's own error
  // message.
  EXPECT_NE(records[0].Error.find("refused"), std::string::npos) << records[0].Error;
}

TEST(ProxyTest, WebSocketUpgradesAreRefusedCleanly) {
  Upstream up;
  ProxyProgram proxy({{"TARGET", up.url()}});
  auto r = Call("GET", proxy.base() + "/echo/ws", "",
                {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  // The path is one that the echo would answer with 201, so the 501 shows that the proxy answered
  // by itself. The refusal is recorded like any other exchange.
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "the recording proxy does not pass WebSocket connections\n");
  auto records = proxy.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Status, 501);
}

TEST(ProxyTest, A100MBBodyGoesThroughInBoundedMemory) {
  Upstream up;
  ProxyProgram proxy({{"TARGET", up.url()}});
  // 100 MiB, 104857600 bytes. The body tells its length, so this upload takes the Content-Length
  // way, where the chunked one is covered by the first test.
  constexpr uint64_t kSize = 100ull << 20;
  Generated body(kSize, true);
  auto r = Call("POST", proxy.base() + "/count", "", {}, &body);
  EXPECT_EQ(r.body, std::to_string(kSize));
  // And the other way, read as it comes.
  http::ClientRequest req;
  req.url = proxy.base() + "/big/" + std::to_string(kSize);
  uint64_t got = 0;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(60s);
  // Stream hands the answer over piece by piece and the pieces are only counted, so the test does
  // not hold 100 MiB either.
  auto down = http::Client().Stream(
      ctx, req, [](const http::ClientResponse&) -> base::Result<void> { return base::Ok(); },
      [&](std::string_view c) -> base::Result<void> {
        got += c.size();
        return base::Ok();
      });
  ASSERT_TRUE(down.ok()) << down.error().Text();
  EXPECT_EQ(got, kSize);

  auto records = proxy.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].RequestCut);
  // The record keeps the first 1 MiB, 1048576 bytes, and RequestCut tells that there was more. The
  // service still counted the full size, so the cut concerns the record and not what is passed on.
  EXPECT_EQ(records[0].RequestBody.size(), kRecordedBody);
  EXPECT_EQ(records[1].ResponseBody.size(), kRecordedBody);
  // The address sanitizer's quarantine keeps freed memory; the bound holds for the real program.
  if (MORLISK_AGENT_STATIC) {
    // 40 MiB is less than half of one body, so a proxy that held either of them whole would go
    // over it.
    EXPECT_LT(proxy.PeakKiB(), 40 * 1024) << "KiB at the peak";
  }
}

// A raw connection of the test's own, for peers that misbehave.
int Connect(const std::string& hostport) {
  size_t colon = hostport.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The descriptor is closed here on failure, so -1 leaves the caller nothing to clean up.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ProxyTest, SlowPeersHoldOnlyTheirOwnExchange) {
  Upstream up;
  ProxyProgram proxy({{"TARGET", up.url()}});
  std::string hostport(base::TrimPrefix(proxy.base(), "http://"));
  // A client that asks for a large answer and never reads it.
  int lazy = Connect(hostport);
  ASSERT_GE(lazy, 0);
  // 64 << 20 is 67108864 bytes, far more than socket buffers usually take, so the proxy's writes
  // to this client come to a stop and stay stopped for the rest of the test.
  std::string ask = "GET /big/" + std::to_string(64 << 20) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(lazy, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  // A server that sends half of its answer and then waits.
  std::atomic<bool> slow_done{false};
  std::string slow_body;
  std::thread slow([&] {
    auto r = Call("GET", proxy.base() + "/slow");
    slow_body = r.body;
    slow_done = true;
  });
  // Two exchanges seen means that the lazy client and the slow one have both reached the proxy.
  // Without this wait the calls below might be served before there is anything to hold them up.
  ASSERT_TRUE(base::Eventually([&] { return proxy.Admin("GET", "/seen").body == "2"; }));
  // Meanwhile other callers are served at once.
  for (int i = 0; i < 5; ++i) {
    auto r = Call("POST", proxy.base() + "/echo/x", "ok");
    EXPECT_EQ(r.body, "ok");
  }
  // Shows that the five calls were answered while the slow one was still held, not after it. For
  // this they must be done within the 20 seconds that /slow waits.
  EXPECT_FALSE(slow_done.load());
  up.GoOn();
  slow.join();
  EXPECT_EQ(slow_body, "first;second");
  close(lazy);
}

// A service of the test's own that answers each request head it reads with the next of the
// answers given, bytes as they are ("" for none: it goes on waiting), and keeps the heads it read.
class Scripted {
 public:
  explicit Scripted(std::vector<std::string> answers) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // A constructor cannot use the ASSERT macros, which return from a void function. The early
      // return leaves the thread unstarted, which the destructor allows for with joinable().
      ADD_FAILURE() << "the scripted service cannot listen";
      return;
    }
    // The port asked for was 0, so the system chose one, and getsockname has written it into `a`.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answers = std::move(answers)] {
      size_t next = 0;
      // `next` counts over all connections: when the proxy connects again, the script goes on
      // where it was. After the last answer both loops end, and the connection is closed behind
      // it.
      while (next < answers.size()) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string in;
        char buf[4096];
        while (next < answers.size()) {
          size_t end;
          ssize_t n = 1;
          // Reads until a blank line ends the head; what came after it stays in `in` for the next
          // round. Bodies are not understood and would be taken for the start of the next head, so
          // the requests sent here carry none.
          while ((end = in.find("\r\n\r\n")) == std::string::npos &&
                 (n = read(c, buf, sizeof buf)) > 0) {
            in.append(buf, static_cast<size_t>(n));
          }
          // The peer closed before a whole head came. No answer is used up, and the next
          // connection is accepted.
          if (end == std::string::npos) break;
          {
            // The lock covers the list alone, not the write below, so heads() does not wait for a
            // slow peer.
            std::lock_guard<std::mutex> lock(mu_);
            heads_.push_back(in.substr(0, end + 4));
          }
          in.erase(0, end + 4);
          const std::string& answer = answers[next++];
          // For an empty answer nothing is written and the loop goes back to reading. The
          // connection stays open and silent until the proxy gives it up, which is how the time
          // limit is brought about.
          if (!answer.empty() && write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
        }
        close(c);
      }
    });
  }
  ~Scripted() {
    // Wakes the thread out of accept, which then fails and ends it. The descriptor is closed after
    // the join, so its number cannot be given to something else while the thread still uses it. A
    // thread that waits in read is not woken by this; it goes on when the peer closes.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Reads exactly `n` bytes, or what came before the peer closed or ten seconds passed.
std::string ReadBytes(int fd, size_t n) {
  timeval tv{10, 0};
  // The limit holds for each read, so an answer that keeps coming in pieces is not cut off by it.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    // Asks for no more than is missing, so that bytes of a following answer stay in the socket for
    // the next call.
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TEST(ProxyTest, HeadsAndFramingPassUnchanged) {
  struct Case {
    std::string what, request, answer;
    std::string passed = "";  // what the caller gets when it is not the answer itself
  };
  // Each request is compared byte for byte on its way to the service, and each answer on its way
  // back. In the last case the caller speaks HTTP/1.0 without keep-alive: the service's own
  // Connection field is dropped, and "Connection: close" stands at the end of the head instead.
  const std::vector<Case> cases = {
      {"names as written, repeated fields, a reason of its own",
       "GET /a?b=1 HTTP/1.1\r\nHost: orders:8080\r\nx-lower: 1\r\nX-Two: a\r\nX-Two: b\r\n\r\n",
       "HTTP/1.1 404 Gone Fishing\r\nContent-Length: 3\r\nx-set: 1\r\nX-Set: 2\r\n\r\nno\n"},
      {"an answer to HEAD has no body",
       "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
      // Not even the last chunk: it would be taken for the start of the next answer.
      {"a chunked answer to HEAD has no body",
       "HEAD /c HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a chunked answer",
       "GET /c HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"an interim answer before the answer",
       "GET /early HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n"},
      {"an answer after them", "GET /last HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      // Last: the connection ends with it.
      {"a caller that does not keep its connection is told that it closes",
       "GET /old HTTP/1.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
  };
  // In the order of the cases, because the scripted service gives its answers by position and not
  // by path.
  std::vector<std::string> answers;
  for (const Case& c : cases) answers.push_back(c.answer);
  Scripted service(answers);
  ProxyProgram proxy({{"TARGET", service.url()}});
  // One connection for all, so that a byte too many shows in the answer after it.
  int fd = Connect(std::string(base::TrimPrefix(proxy.base(), "http://")));
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    ASSERT_EQ(write(fd, c.request.data(), c.request.size()), static_cast<ssize_t>(c.request.size()));
    const std::string& passed = c.passed.empty() ? c.answer : c.passed;
    EXPECT_EQ(ReadBytes(fd, passed.size()), passed) << c.what;
  }
  EXPECT_EQ(ReadBytes(fd, 1), "") << "the connection stays open";
  close(fd);
  auto heads = service.heads();
  ASSERT_EQ(heads.size(), cases.size());
  // Equal as a whole: the proxy adds no field of its own, and keeps the order, the spelling and
  // even the HTTP/1.0 of the last request.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(heads[i], cases[i].request) << cases[i].what;
  auto records = proxy.Records();
  ASSERT_EQ(records.size(), cases.size());
  EXPECT_EQ(records[0].Status, 404);
  // The record joins repeated fields into one value, although they were passed on as two lines.
  EXPECT_EQ(records[0].RequestHeaders.at("X-Two"), "a, b");
  // The chunk sizes are left out of the record: the service sent "5", "hello" and "0", and the
  // body alone is kept.
  EXPECT_EQ(records[3].ResponseBody, "hello");
  // The status of the final answer, not the 103 that came before it.
  EXPECT_EQ(records[4].Status, 204);
}

TEST(ProxyTest, AnExchangeEndsInItsTimeLimit) {
  // One answer for each exchange: silence, 5 bytes of the 10 announced, and a whole answer. The
  // second stays open after its 5 bytes, so it too ends by the time limit of 300 ms.
  Scripted service({"", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst",
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  ProxyProgram proxy({{"TARGET", service.url()}, {"MORLISK_PROXY_TIMEOUT_MS", "300"}});
  // No answer at all: the caller is told.
  EXPECT_EQ(Call("GET", proxy.base() + "/none").status, 502);
  // Half an answer: the half goes on as it comes, then the caller's connection is cut, so that
  // it never takes a part for the whole.
  int fd = Connect(std::string(base::TrimPrefix(proxy.base(), "http://")));
  ASSERT_GE(fd, 0);
  std::string ask = "GET /half HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  // Asks for more bytes than will come, so the read goes on until the proxy closes and would also
  // show anything sent after "first".
  EXPECT_EQ(ReadBytes(fd, 1000), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
  close(fd);
  // The next exchange goes on over a new connection to the service.
  EXPECT_EQ(Call("GET", proxy.base() + "/whole").body, "ok");
  auto records = proxy.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Status, 502);
  EXPECT_EQ(records[0].Error, "the service gave no answer: the socket was closed due to a timeout");
  // The record keeps the status that the caller was given, 200, so it is Error that tells a broken
  // answer from a whole one. The words after the colon are Boost.Beast's text for a timeout.
  EXPECT_EQ(records[1].Status, 200);
  EXPECT_EQ(records[1].ResponseBody, "first");
  EXPECT_EQ(records[1].Error, "the answer could not be passed on: the socket was closed due to a timeout");
  EXPECT_EQ(records[2].Error, "");
}

TEST(ProxyTest, TCPPortsPassThrough) {
  // An echo server on 127.0.0.1; the proxy listens on 127.0.0.2 so that both can take the port.
  Child echo;
  // The child prints the port it was given as its first line, flushed at once, since the proxy's
  // settings below need it. It answers in upper case, so that bytes which went through it differ
  // from those sent.
  auto port = echo.Start("python3", {"-c", R"(
import socket, sys, threading
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True)
def serve(c):
    while True:
        b = c.recv(65536)
        if not b:
            c.shutdown(socket.SHUT_WR); return
        c.sendall(b.upper())
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
)"});
  ASSERT_TRUE(port.ok()) << port.error().Text();
  Upstream up;
  std::string up_port = up.url().substr(up.url().rfind(':') + 1);
  ProxyProgram proxy({{"TARGET", "http://127.0.0.1:" + up_port}, {"LISTEN", "127.0.0.2:0"}, {"TCP", *port}});
  int fd = Connect("127.0.0.2:" + *port);
  ASSERT_GE(fd, 0);
  std::string sent(200000, 'q');
  ASSERT_EQ(write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  // Ends the sending side alone. The proxy has to pass this on for the child to see the end of its
  // input, and then pass the child's own end back; the loop below finishes only when that arrives.
  shutdown(fd, SHUT_WR);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(got, std::string(200000, 'Q'));
  // HTTP on the main port still goes on as before.
  EXPECT_EQ(Call("POST", proxy.base() + "/echo/x", "y").body, "y");
}

TEST(ProxyTest, TheRingKeepsTheNewestRecords) {
  Upstream up;
  ProxyProgram proxy({{"TARGET", up.url()}, {"MORLISK_PROXY_RECORDS", "3"}});
  // Five exchanges with the bodies "0" to "4" for three places: numbers 1 and 2 are dropped, and
  // 3, 4 and 5 stay with the bodies "2", "3" and "4". The numbers are not given anew, so a reader
  // can see the gap.
  for (int i = 0; i < 5; ++i) Call("POST", proxy.base() + "/echo/x", std::to_string(i));
  auto r = proxy.Admin("GET", "/records");
  EXPECT_EQ(r.headers.Value("X-Morlisk-Records-Dropped"), "2");
  auto records = proxy.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Seq, 3);
  EXPECT_EQ(records[2].RequestBody, "4");
}

TEST(ProxyTest, RecordsGoByTheirNameAndNoOther) {
  Upstream up;
  ProxyProgram proxy({{"TARGET", up.url()}, {"RECORD", "sqs"}});
  EXPECT_EQ(Call("POST", proxy.base() + "/echo/q", "Action=SendMessage").status, 201);
  // The name in the query must be the proxy's own. Leaving it out is accepted too, as the other
  // tests do.
  auto mine = proxy.Admin("GET", "/records?service=sqs");
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(agentapi::Decode<std::vector<agentapi::Record>>(mine.body)->size(), 1u);
  EXPECT_EQ(proxy.Admin("GET", "/seen?service=sqs").body, "1");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/records?service=orders"}, {"GET", "/seen?service=orders"},
           {"POST", "/records/clear?service=orders"}}) {
    auto r = proxy.Admin(method, path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(agentapi::Decode<agentapi::ErrorBody>(r.body)->Error, "this proxy records \"sqs\", not \"orders\"")
        << path;
  }
  // The refused clear left the records as they were.
  EXPECT_EQ(proxy.Records().size(), 1u);
  ASSERT_EQ(proxy.Admin("POST", "/records/clear?service=sqs").status, 200);
  EXPECT_TRUE(proxy.Records().empty());
}

TEST(ProxyTest, TheAgentSetsStubsAndGathersRecordsThroughTheAdminPort) {
  Upstream up;
  ProxyProgram proxy({{"TARGET", up.url()}, {"RECORD", "orders"}});
  // The address goes to the agent only if the proxy answers its health check. With an empty one
  // the first call through the agent below would not get its 200.
  std::string admin = proxy.Admin("GET", "/health").status == 200 ? proxy.admin() : "";
  testing::Agent agent({{"MORLISK_PROXY_ADMIN", admin}, {"MORLISK_KUBE_API", "http://127.0.0.1:1"}});
  ASSERT_EQ(agent.Post("/stubs", R"({"service":"orders","stubs":[{"method":"GET","path":"/echo/s","status":204}]})").status, 200);
  EXPECT_EQ(Call("GET", proxy.base() + "/echo/s").status, 204);
  EXPECT_EQ(Call("POST", proxy.base() + "/echo/r", "x").status, 201);
  auto records = agent.Ok<std::vector<agentapi::Record>>(agent.Get("/records?service=orders"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].Stubbed);
  EXPECT_EQ(records[1].RequestBody, "x");
  auto activity = agent.Ok<agentapi::Activity>(agent.Post("/activity", R"({"services":["orders"]})"));
  // Both exchanges count, the stubbed one as well as the one that reached the service.
  EXPECT_EQ(activity.Seen, 2);
  EXPECT_FALSE(activity.Busy);
  // An answer still on its way keeps the system busy.
  std::thread slow([&] { Call("GET", proxy.base() + "/slow"); });
  // Waits for the exchange to be open at the proxy before the agent is asked; otherwise the thread
  // might not have got that far, and the system would still look idle.
  ASSERT_TRUE(base::Eventually([&] { return proxy.Admin("GET", "/open").body == "1"; }));
  activity = agent.Ok<agentapi::Activity>(agent.Post("/activity", R"({"services":["orders"]})"));
  EXPECT_TRUE(activity.Busy);
  EXPECT_EQ(activity.Why, "orders: 1 requests in flight");
  up.GoOn();
  slow.join();
  ASSERT_EQ(agent.Post("/fault", R"({"service":"orders","fault":{"status":500}})").status, 200);
  EXPECT_EQ(Call("GET", proxy.base() + "/echo/r").status, 500);
  ASSERT_EQ(agent.Post("/records/clear", R"({"services":["orders"]})").status, 200);
  EXPECT_TRUE(agent.Ok<std::vector<agentapi::Record>>(agent.Get("/records?service=orders")).empty());
}

TEST(ProxyConfigTest, SettingsAndTheirErrors) {
  // A complete set of settings that every case below starts from. RECORD is present but empty,
  // which counts as not set.
  std::map<std::string, std::string> good = {
      {"MORLISK_AGENT_TOKEN", "t"}, {"LISTEN", ":8080"}, {"ADMIN", ":9901"},
      {"TARGET", "http://orders-real:8080"}, {"RECORD", ""}, {"TCP", "9090 9091"}};
  auto c = ProxyConfig::FromEnv(good);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->listen_host, "0.0.0.0");
  EXPECT_EQ(c->listen_port, 8080);
  EXPECT_EQ(c->admin_port, 9901);
  EXPECT_EQ(c->target_host, "orders-real");
  EXPECT_EQ(c->tcp_ports, (std::vector<int>{9090, 9091}));
  // Without RECORD the records go by the service's own name.
  EXPECT_EQ(c->record, "orders");
  auto named = good;
  named["RECORD"] = "sqs";
  EXPECT_EQ(ProxyConfig::FromEnv(named)->record, "sqs");
  struct Case {
    std::string key, value, error;
  };
  // Each case changes one setting of a good copy, so the error can come from that setting alone.
  // An empty value is reported as not set, and a bad port is quoted without its colon; 99999 is
  // above 65535, the highest port. The texts are compared whole, so a change of wording has to be
  // made here too.
  for (const Case& bad : std::vector<Case>{
           {"MORLISK_AGENT_TOKEN", "", "MORLISK_AGENT_TOKEN is not set: the proxy's admin port serves only with the token"},
           {"LISTEN", "", "LISTEN is not set: the proxy needs the service's port"},
           {"LISTEN", "8080", "LISTEN: \"8080\" is not \":port\" or \"host:port\""},
           {"ADMIN", ":99999", "ADMIN: \"99999\" is not a port number"},
           {"TARGET", "https://x:1", "TARGET: \"https://x:1\" is not \"http://host:port\""},
           {"TARGET", "http://x:1/path", "TARGET: \"http://x:1/path\" is not \"http://host:port\""},
           {"TCP", "90 x", "TCP: \"x\" is not a port number"},
           {"MORLISK_PROXY_RECORDS", "-1", "MORLISK_PROXY_RECORDS: \"-1\" is not a whole number"},
       }) {
    auto env = good;
    env[bad.key] = bad.value;
    auto r = ProxyConfig::FromEnv(env);
    ASSERT_FALSE(r.ok()) << bad.key << "=" << bad.value;
    EXPECT_EQ(r.error().Text(), bad.error);
  }
}

}  // namespace
}  // namespace morlisk::agent
