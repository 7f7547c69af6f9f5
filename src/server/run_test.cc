// The team server as `morlisk server` runs it: its listeners over HTTPS with a certificate that
// the test makes, two teams, the cluster lock held for its whole life, and the stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "execx/testing.h"
#include "http/client.h"
#include "server/server.h"

namespace morlisk::server {
namespace {

using namespace std::chrono_literals;

// A port of 127.0.0.1 that nothing holds at the moment.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel choose a free one, and getsockname then writes
  // the chosen number back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Echoes what the server handed over, so that one string comparison shows which team's site
// answered, the path left after the team prefix was cut, and the user that the login gave. For
// /t/alpha/api/flows with ann's token the body is "site alpha /api/flows ann".
class teamSite : public Site {
 public:
  explicit teamSite(std::string team) : team_(std::move(team)) {}
  void Serve(http::Request& req, http::ResponseWriter& w, const std::string& user) override {
    w.Send(200, {{"Content-Type", "text/plain"}}, "site " + team_ + " " + req.path + " " + user);
  }
  void Close() override {}

 private:
  std::string team_;
};

// SetUp fills cfg_, a test may then change it, and Start copies it into a new server, so later
// changes have no effect on that server. The thread runner_ writes result_ and out_; a test may
// read them only after Stop has joined it.
class ServerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.Rules({execx::faketest::Rule("kind", {"get", "clusters"}, R"({"stdout":""})")});
    dir_ = world_.root() + "/server";
    // The folder name matters: the factory in Start takes the team's name from it.
    for (const char* t : {"alpha", "beta"}) {
      ASSERT_TRUE(base::MakeDirs(dir_ + "/" + t).ok());
      ASSERT_TRUE(base::WriteFile(dir_ + "/" + t + "/morlisk-workspace.yaml",
                                  base::Format("apiVersion: morlisk.dev/v1alpha1\nkind: "
                                               "Workspace\nname: %s\n",
                                               t))
                      .ok());
    }
    cfg_.dir = dir_;
    cfg_.Teams = {
        {"alpha", Team{.Workspace = "alpha/morlisk-workspace.yaml", .EntryPort = freePort()}},
        {"beta", Team{.Workspace = "beta/morlisk-workspace.yaml"}}};
    // Each user is in one team only, so either one serves as the outsider of the other team. The
    // configuration holds the hash, while the requests send the token itself.
    cfg_.Users = {{"ann", User{hashOf("tok-ann"), {"alpha"}}},
                  {"cid", User{hashOf("tok-cid"), {"beta"}}}};
  }

  // A certificate for 127.0.0.1, made with Debian's openssl (the fake tools' PATH has none).
  void WithTLS() {
    std::string cmd = base::Format(
        "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 -keyout '%s/key.pem' -out '%s/cert.pem' >/dev/null 2>&1",
        dir_, dir_);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Run resolves these names through cfg_.path, while client() puts dir_ in front itself. They
    // must be set before Start copies cfg_.
    cfg_.TLS = {.Cert = "cert.pem", .Key = "key.pem"};
  }

  // Starts the server on its own thread and waits until its main listener answers.
  void Start(const std::string& host = "127.0.0.1") {
    port_ = freePort();
    cfg_.Listen = base::Format("%s:%d", host, port_);
    // The hooks are ignored here. A workspace of <dir>/alpha/morlisk-workspace.yaml gives DirName
    // <dir>/alpha and BaseName "alpha".
    auto made = Server::New(cfg_, "0.4.0", [](const std::string& ws, const std::string&, Hooks) {
      return base::Result<std::unique_ptr<Site>>(
          std::make_unique<teamSite>(base::BaseName(base::DirName(ws))));
    });
    ASSERT_TRUE(made.ok()) << made.error().Text();
    srv_ = std::move(*made);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    // The thread gets its own copy of the context, because the local one ends when Start returns.
    runner_ = std::thread([this, ctx = ctx] { result_ = srv_->Run(ctx, out_); });
    // Tries for up to 20 seconds, each request limited to 2. A response of whatever status counts
    // as up. If Run fails early, this shows only as the timeout, with the cause left in result_.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto [limited, done] = base::Context::Background().WithTimeout(2s);
      bool up = client().Do(limited, {.method = "GET", .url = url("/healthz")}).ok();
      done();
      if (up) return;
    }
    FAIL() << "the server did not start";
  }

  // Does nothing when the thread was never started or is already joined, so a test may call it
  // before TearDown does. Without the join, destroying a running std::thread would end the whole
  // process.
  void Stop() {
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
  }

  void TearDown() override { Stop(); }

  std::string url(const std::string& path, int port = 0) const {
    return base::Format("%s://127.0.0.1:%d%s",
                        port == 0 && !cfg_.TLS.Cert.empty() ? "https" : "http",
                        port == 0 ? port_ : port, path);
  }
  // The certificate is self-signed, so it is its own authority and is passed as the CA file.
  http::Client client() const {
    return http::Client({.ca_file = cfg_.TLS.Cert.empty() ? "" : dir_ + "/cert.pem"});
  }
  // A failed request is recorded as a test failure and yields an empty response, so the caller's
  // comparisons still run instead of reading a missing value.
  http::ClientResponse call(const std::string& method, const std::string& u,
                            http::Headers headers = {}, std::string body = "") {
    auto [ctx, done] = base::Context::Background().WithTimeout(10s);
    auto res = client().Do(ctx, {.method = method, .url = u, .headers = headers, .body = body});
    done();
    EXPECT_TRUE(res.ok()) << u << ": " << (res.ok() ? "" : res.error().Text());
    return res.ok() ? *res : http::ClientResponse{};
  }

  // Declared first and so destroyed last: the fake tools are still there when the destructor of
  // srv_ closes the sites.
  execx::faketest::FakeTools world_;
  std::string dir_;
  Config cfg_;
  int port_ = 0;
  std::unique_ptr<Server> srv_;
  std::ostringstream out_;
  base::Result<void> result_;
  base::CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(ServerRunTest, ServesTwoTeamsOverHTTPSAndStops) {
  // An ASSERT inside a helper returns only from the helper; this macro ends the test as well.
  ASSERT_NO_FATAL_FAILURE(WithTLS());
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(call("GET", url("/healthz")).status, 200);

  // Plain HTTP to the TLS listener gets no answer.
  {
    auto [ctx, done] = base::Context::Background().WithTimeout(5s);
    auto plain = http::Client().Do(
        ctx, {.method = "GET", .url = base::Format("http://127.0.0.1:%d/healthz", port_)});
    done();
    // The refusal may show up as a transport error or as an error status; both count.
    EXPECT_TRUE(!plain.ok() || plain->status >= 400);
  }

  http::Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  EXPECT_EQ(call("POST", url("/login"), form, "token=nope").status, 401);
  auto login = call("POST", url("/login"), form, "token=tok-ann");
  EXPECT_EQ(login.status, 303);
  std::string cookie = login.headers.Value("Set-Cookie");
  // Under TLS the login cookie is never sent over plain HTTP.
  EXPECT_TRUE(cookie.ends_with("; HttpOnly; Secure; SameSite=Strict")) << cookie;
  // Keeps only name=value, the part before the first semicolon, which is what a browser sends
  // back.
  std::string session = cookie.substr(0, cookie.find(';'));

  auto none = call("GET", url("/t/alpha/api/flows"));
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.headers.Value("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(call("GET", url("/t/alpha/api/flows"), {{"Authorization", "Bearer nope"}}).status, 401);
  auto bearer = call("GET", url("/t/alpha/api/flows"), {{"Authorization", "Bearer tok-ann"}});
  EXPECT_EQ(bearer.status, 200);
  EXPECT_EQ(bearer.body, "site alpha /api/flows ann");
  EXPECT_EQ(call("GET", url("/t/alpha/api/flows"), {{"Cookie", session}}).body,
            "site alpha /api/flows ann");
  EXPECT_EQ(call("GET", url("/t/beta/api/flows"), {{"Authorization", "Bearer tok-cid"}}).body,
            "site beta /api/flows cid");
  // One team never reaches another's.
  EXPECT_EQ(call("GET", url("/t/beta/api/flows"), {{"Authorization", "Bearer tok-ann"}}).status,
            403);

  // The team's entry listener wants a login too; with one, nothing is up yet.
  int entry = cfg_.Teams.at("alpha").EntryPort;
  EXPECT_EQ(call("GET", url("/", entry)).status, 401);
  // The token of cid is valid, so the login passes and the membership check refuses: 403, not 401.
  EXPECT_EQ(call("GET", url("/", entry), {{"Authorization", "Bearer tok-cid"}}).status, 403);
  EXPECT_EQ(call("GET", url("/", entry), {{"Authorization", "Bearer tok-ann"}}).status, 503);

  // The cluster lock is the server's while it runs, and free once it has stopped.
  execx::Cluster all;
  // A second handle with the same cluster name competes for the lock that Run took.
  all.Name = cfg_.Cluster;
  EXPECT_FALSE(all.Lock(base::Context::Background(), "test", nullptr).ok());
  Stop();
  ASSERT_TRUE(result_.ok()) << result_.error().Text();
  EXPECT_EQ(out_.str(), base::Format("Morlisk server on https://127.0.0.1:%d  (cluster "
                                     "morlisk-server, teams: alpha, beta)\nCtrl+C to stop\n"
                                     "\nstopping...\n",
                                     port_));
  // The value of a successful Lock is the function that releases it, called below.
  auto taken = all.Lock(base::Context::Background(), "test", nullptr);
  ASSERT_TRUE(taken.ok()) << taken.error().Text();
  (*taken)();
  auto [ctx, done] = base::Context::Background().WithTimeout(5s);
  EXPECT_FALSE(client().Do(ctx, {.method = "GET", .url = url("/healthz")}).ok());
  done();
}

TEST_F(ServerRunTest, PlainHTTPOnAnAddressOfTheNetworkIsWarnedAbout) {
  cfg_.Plaintext = true;
  cfg_.URL = "http://morlisk.example.com";
  // Run warns only when the address is reachable from outside. The banner is the same for both
  // hosts because a configured URL takes the place of the listening address.
  for (const std::string host : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    // The stream outlives each server, so the first round's banner would otherwise precede the
    // second's.
    out_.str("");
    // Capturing starts before Run can write its warning and ends after Stop, when the thread
    // writes no more.
    testing::internal::CaptureStderr();
    Start(host);
    Stop();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result_.ok()) << result_.error().Text();
    std::string warning = base::Format(
        "warning: tokens reach %s in the clear; only what stands in front of the server "
        "(plaintext: true) keeps them from the network\n",
        cfg_.Listen);
    EXPECT_EQ(err.find(warning) != std::string::npos, host == "0.0.0.0") << err;
    EXPECT_EQ(out_.str(),
              "Morlisk server on http://morlisk.example.com  (cluster "
              "morlisk-server, teams: alpha, beta)\nCtrl+C to stop\n\nstopping...\n");
  }
}

}  // namespace
}  // namespace morlisk::server
