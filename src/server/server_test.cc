/*
 * Runs a whole team server inside the test process and checks its answers over HTTP. SetUp writes
 * three workspaces, builds the server with a fake web interface for each team, and puts the main
 * handler and alpha's entry handler behind two listeners. A request made with call() has to pass
 * the server's login and team checks before it reaches a fakeSite, whose body echoes what arrived,
 * so a refusal can be told from a request passed on. The hooks handed to each site are kept by
 * team name, and tests call them directly in place of a run. The pull test stands apart and uses
 * real git repositories.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "execx/testing.h"
#include "http/client.h"

namespace morlisk::server {
namespace {

// A web interface that says what it was asked.
class fakeSite : public Site {
 public:
  explicit fakeSite(std::string team) : team_(std::move(team)) {}
  void Serve(http::Request& req, http::ResponseWriter& w, const std::string& user) override {
    // Echoes both the path and the target, because only the target keeps the query:
    // /t/alpha/api/runs?x=1 arrives with path /api/runs and target /api/runs?x=1.
    w.Send(200, {{"Content-Type", "text/plain"}},
           "site " + team_ + " " + req.method + " " + req.path + " " + req.target + " user=" + user);
  }
  void Close() override {}

 private:
  std::string team_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("server-handler");
    ASSERT_TRUE(d.ok());
    // A temporary directory may be reached through a symbolic link, as on macOS, so the
    // configuration gets the resolved path.
    dir_ = *base::RealPath(*d);
    for (const char* t : {"alpha", "beta", "gamma"}) {
      ASSERT_TRUE(base::MakeDirs(dir_ + "/" + t).ok());
      ASSERT_TRUE(base::WriteFile(dir_ + "/" + t + "/morlisk-workspace.yaml",
                                  "apiVersion: morlisk.dev/v1alpha1\nkind: Workspace\nname: " +
                                      std::string(t) + "\n")
                      .ok());
    }
    ASSERT_TRUE(base::WriteFile(dir_ + "/gamma/morlisk-workspace.yaml",
                                "apiVersion: morlisk.dev/v1alpha1\nkind: Workspace\nname: gamma\n"
                                "services:\n  orders: {repo: 'file:///srv/alpha/orders'}\n")
                    .ok());
    cfg_.dir = dir_;
    // Workspace paths are relative to cfg_.dir. The tests do not call Run, and alpha's entry
    // handler is served by entry_ at its own address, so the entry port 1 matters only as a value
    // to recognise again in Hooks::HostPort.
    cfg_.Teams = {{"alpha", Team{.Workspace = "alpha/morlisk-workspace.yaml", .EntryPort = 1}},
                  {"beta", Team{.Workspace = "beta/morlisk-workspace.yaml"}},
                  {"gamma", Team{.Workspace = "gamma/morlisk-workspace.yaml"}}};
    // The configuration holds hashes, while the tests send the plain tokens. The users cover three
    // cases: ann is in alpha alone, bob is in every team through "*", and cid has a valid login
    // but is not in alpha.
    cfg_.Users = {{"ann", User{hashOf("tok-ann"), {"alpha"}}},
                  {"bob", User{hashOf("tok-bob"), {"*"}}},
                  {"cid", User{hashOf("tok-cid"), {"beta"}}}};
    // The https scheme decides the cookie's Secure attribute. The address ends in a slash although
    // a browser's Origin header has none, and the cross-origin test expects the two to match all
    // the same.
    cfg_.URL = "https://morlisk.example.com/";
    auto s = Server::New(cfg_, "0.4.0",
                         [this](const std::string& ws, const std::string& version,
                                Hooks h) -> base::Result<std::unique_ptr<Site>> {
                           // The factory is given only the workspace path, so the team's name is
                           // taken from the folder that holds the file:
                           // ".../alpha/morlisk-workspace.yaml" gives "alpha".
                           std::string team = base::BaseName(base::DirName(ws));
                           hooks_[team] = std::move(h);
                           return std::unique_ptr<Site>(new fakeSite(team));
                         });
    ASSERT_TRUE(s.ok()) << s.error().Text();
    srv_ = std::move(*s);
    // The pattern takes every path, so the routing under test is the server's own and not that of
    // the listener.
    front_.Handle("/{rest...}", srv_->Handler());
    entry_.Handle("/{rest...}", srv_->entryHandler("alpha"));
    ASSERT_TRUE(front_.Start().ok());
    ASSERT_TRUE(entry_.Start().ok());
  }
  void TearDown() override {
    // The handlers in both listeners came from srv_, so the listeners stop before it is destroyed.
    // The folder goes last, as the server was configured to work in it.
    front_.Stop(std::chrono::seconds(1));
    entry_.Stop(std::chrono::seconds(1));
    srv_.reset();
    (void)base::RemoveAll(dir_);
  }

  // Sends one request with a limit of 30 seconds, to front_ unless `to` names another listener.
  // When the exchange itself fails, the test is marked as failed and gets an empty response, so
  // its later checks still run.
  http::ClientResponse call(const std::string& method, const std::string& path,
                            http::Headers headers = {}, std::string body = "",
                            const http::Server* to = nullptr) {
    http::Client c;
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(30));
    auto res = c.Do(ctx, {.method = method,
                          .url = "http://" + (to ? to : &front_)->Address() + path,
                          .headers = headers,
                          .body = body});
    cancel();
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().Text());
    return res.ok() ? *res : http::ClientResponse{};
  }
  // Keeps only the "name=value" part before the first semicolon, which is what a browser sends
  // back in its Cookie header.
  std::string cookieOf(const http::ClientResponse& res) {
    std::string set = res.headers.Value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  std::string dir_;
  Config cfg_;
  // Filled while Server::New makes the sites, one entry for each team.
  std::map<std::string, Hooks> hooks_;
  std::unique_ptr<Server> srv_;
  http::Server front_;
  http::Server entry_;
};

TEST_F(ServerTest, HealthAndHeaders) {
  // No login is sent, so the health check has to answer without one.
  auto res = call("GET", "/healthz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok\n");
  EXPECT_EQ(res.headers.Value("Content-Security-Policy"), "frame-ancestors 'self'");
  EXPECT_EQ(res.headers.Value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers.Value("Referrer-Policy"), "same-origin");
  // fakeSite sets nothing but a content type, so this header must have been added by the server
  // around the team's site.
  auto team = call("GET", "/t/alpha/api/info", {{"Authorization", "Bearer tok-ann"}});
  EXPECT_EQ(team.headers.Value("Referrer-Policy"), "same-origin");
  EXPECT_EQ(call("GET", "/nowhere").status, 404);
}

TEST_F(ServerTest, LoginPageAndCookie) {
  auto form = call("GET", "/");
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.headers.Value("Cache-Control"), "no-store");
  EXPECT_NE(form.body.find("<title>Morlisk</title>"), std::string::npos);
  EXPECT_NE(form.body.find("action=\"/login\""), std::string::npos);
  EXPECT_NE(form.body.find("name=\"token\" type=\"password\" placeholder=\"Your token\""), std::string::npos);
  EXPECT_EQ(form.body.find("This token is not valid."), std::string::npos);

  http::Headers formType{{"Content-Type", "application/x-www-form-urlencoded"}};
  auto wrong = call("POST", "/login", formType, "token=nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.headers.Value("Cache-Control"), "no-store");
  EXPECT_NE(wrong.body.find("This token is not valid."), std::string::npos);
  EXPECT_FALSE(wrong.headers.Has("Set-Cookie"));

  // The token is valid, so the refusal comes from the size of the body alone, 5018 bytes.
  auto big = call("POST", "/login", formType, "token=tok-ann&pad=" + std::string(5000, 'x'));
  EXPECT_EQ(big.status, 401);
  EXPECT_FALSE(big.headers.Has("Set-Cookie"));

  // The form value decodes to a space, the token and a line end. It is accepted, so a token pasted
  // with white space around it still logs in.
  auto right = call("POST", "/login", formType, "token=+tok-ann%0A");
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.headers.Value("Location"), "/");
  // A Max-Age of 43200 seconds keeps the session cookie for twelve hours.
  std::string set = right.headers.Value("Set-Cookie");
  EXPECT_TRUE(set.starts_with("morlisk_session=")) << set;
  // The configured address is https, so the cookie is secure.
  EXPECT_TRUE(set.ends_with("; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict")) << set;

  http::Headers cookie{{"Cookie", cookieOf(right)}};
  auto listed = call("GET", "/", cookie);
  EXPECT_NE(listed.body.find("ann, choose a team:"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("<a href=\"/t/alpha/\">alpha</a>"), std::string::npos);
  EXPECT_EQ(listed.body.find("/t/beta/"), std::string::npos);
  EXPECT_NE(listed.body.find("action=\"/logout\""), std::string::npos);
  EXPECT_EQ(call("GET", "/t/alpha/", cookie).body, "site alpha GET / / user=ann");

  auto out = call("POST", "/logout", cookie);
  EXPECT_EQ(out.status, 303);
  EXPECT_TRUE(out.headers.Value("Set-Cookie").starts_with("morlisk_session=;"));
  // The old cookie is sent again after the logout. The redirect shows that the session has ended
  // on the server and was not merely cleared in the browser.
  EXPECT_EQ(call("GET", "/t/alpha/", cookie).status, 303);
}

TEST_F(ServerTest, TeamRoutes) {
  // Without a login, an API path gets a 401 that a program can read, while the team's page below
  // is redirected to the login form at "/".
  auto none = call("GET", "/t/alpha/api/runs");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.headers.Value("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(none.body, "{\"error\":\"log in, or send the token: Authorization: Bearer \\u003ctoken\\u003e\"}\n");
  auto app = call("GET", "/t/alpha/");
  EXPECT_EQ(app.status, 303);
  EXPECT_EQ(app.headers.Value("Location"), "/");

  auto ok = call("GET", "/t/alpha/api/runs?x=1", {{"Authorization", "Bearer tok-ann"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "site alpha GET /api/runs /api/runs?x=1 user=ann");
  // A team that does not exist gets the same answer as one the user is not in, so the reply does
  // not tell which team names are in use.
  for (const char* path : {"/t/beta/api/runs", "/t/nosuch/api/runs", "/t/beta/"}) {
    auto refused = call("GET", path, {{"Authorization", "Bearer tok-ann"}});
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, "{\"error\":\"you are not in this team\"}\n");
  }
  EXPECT_EQ(call("GET", "/t/beta/api/runs", {{"Authorization", "Bearer tok-bob"}}).status, 200);
  EXPECT_EQ(call("GET", "/t/alpha/api/runs", {{"Authorization", "Bearer nope"}}).status, 401);
  EXPECT_EQ(call("GET", "/t/alpha", {{"Authorization", "Bearer tok-ann"}}).status, 301);
}

TEST_F(ServerTest, CrossOriginRequestsAreRefused) {
  // The token is valid here, so a 403 can only come from the browser headers. Origin alone is
  // enough to refuse a POST, while a GET with the same headers goes through.
  http::Headers evil{{"Authorization", "Bearer tok-ann"}, {"Origin", "https://evil.example"},
                     {"Sec-Fetch-Site", "cross-site"}};
  EXPECT_EQ(call("POST", "/t/alpha/api/runs", evil, "{}").status, 403);
  EXPECT_EQ(call("POST", "/t/alpha/api/runs", {{"Authorization", "Bearer tok-ann"}, {"Origin", "https://evil.example"}}, "{}").status, 403);
  EXPECT_EQ(call("GET", "/t/alpha/api/runs", evil).status, 200);
  // The configured address is trusted; a client without browser headers passes.
  EXPECT_EQ(call("POST", "/t/alpha/api/runs", {{"Authorization", "Bearer tok-ann"}, {"Origin", "https://morlisk.example.com"}, {"Sec-Fetch-Site", "cross-site"}}, "{}").status, 200);
  EXPECT_EQ(call("POST", "/t/alpha/api/runs", {{"Authorization", "Bearer tok-ann"}}, "{}").status, 200);
}

TEST_F(ServerTest, RepositoriesOnlyByAllowedTransports) {
  // Bob is the one user who may enter gamma, so this 403 is about the workspace and not about
  // membership.
  auto res = call("GET", "/t/gamma/api/workspace", {{"Authorization", "Bearer tok-bob"}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body,
            "{\"error\":\"services.orders: this server reaches repositories only by https, ssh, "
            "not as file:///srv/alpha/orders\"}\n");
  // The hook applies the same rule when a run begins, and its error fails the run.
  auto before = hooks_["gamma"].Before(base::Context::Background(), [](std::string_view) {});
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().Text().starts_with("services.orders: "));
}

TEST_F(ServerTest, HooksOfATeam) {
  Hooks& h = hooks_["alpha"];
  EXPECT_EQ(h.LocalTag, "morlisk-dev-alpha");
  EXPECT_EQ(h.HostPort, 1);
  EXPECT_EQ(h.Timeout, std::chrono::hours(1));
  // Prepare writes into the workspace, so the pointer needs an object behind it before the call.
  model::LoadedWorkspace ws;
  ws.Workspace = std::make_shared<model::Workspace>();
  h.Prepare(ws);
  EXPECT_EQ(ws.Workspace->Cluster.Name, "morlisk-server");
  EXPECT_EQ(ws.Workspace->Cluster.Namespace, "morlisk-alpha");
  // The team's port is handed over in Hooks::HostPort, checked above as 1, while the workspace's
  // cluster settings keep 0.
  EXPECT_EQ(ws.Workspace->Cluster.HostPort, 0);

  // Before takes the team's room and marks it busy. After a successful "up" the room is no longer
  // busy but stays held, because the deployed services remain.
  ASSERT_TRUE(h.Before(base::Context::Background(), [](std::string_view) {}).ok());
  EXPECT_TRUE(srv_->rooms().get("alpha").busy);
  h.After("up", true);
  EXPECT_FALSE(srv_->rooms().get("alpha").busy);
  EXPECT_TRUE(srv_->rooms().get("alpha").held);
  // An After without a Before that took the room leaves it alone.
  h.After("test", true);
  EXPECT_TRUE(srv_->rooms().get("alpha").held);
}

TEST_F(ServerTest, EntryListenerNeedsALogin) {
  // Puts fake tools on PATH, so that looking for the team's entrypoint does not reach a real
  // cluster.
  execx::faketest::FakeTools tools;
  auto none = call("GET", "/orders", {}, "", &entry_);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.headers.Value("WWW-Authenticate"), "Bearer");
  // Cid's token is valid but belongs to beta, hence 403 and not 401.
  EXPECT_EQ(call("GET", "/orders", {{"Authorization", "Bearer tok-cid"}}, "", &entry_).status, 403);
  // With a login the request goes on; nothing is deployed for the team.
  auto res = call("GET", "/orders", {{"Authorization", "Bearer tok-ann"}}, "", &entry_);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "morlisk: nothing is up, or it has no entrypoint\n");
}

// A working copy of a repository with one more commit in its origin.
TEST(PullTest, FastForwardAndRefusal) {
  auto d = base::MakeTempDir("server-pull");
  ASSERT_TRUE(d.ok());
  std::string dir = *d;
  // Runs git in the given folder with an identity of its own, so commits work on a machine without
  // a git configuration. The assertion returns from the lambda only: a failed command marks the
  // test as failed, but the test goes on.
  auto git = [&](const std::string& in, std::vector<std::string> args) {
    std::vector<std::string> all = {"-C", in, "-c", "user.name=t", "-c", "user.email=t@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = base::Run(base::Context::Background(), {.program = "git", .args = all});
    ASSERT_TRUE(r.ok() && r->ok()) << base::Join(args, " ") << ": " << (r.ok() ? r->err : "");
  };
  ASSERT_TRUE(base::MakeDirs(dir + "/origin").ok());
  git(dir + "/origin", {"init", "--quiet", "-b", "main"});
  ASSERT_TRUE(base::WriteFile(dir + "/origin/a", "1\n").ok());
  git(dir + "/origin", {"add", "a"});
  git(dir + "/origin", {"commit", "--quiet", "-m", "one"});
  // The clone is made after the first commit and before the second, so the copy is exactly one
  // commit behind and can fast-forward.
  git(dir, {"clone", "--quiet", dir + "/origin", dir + "/copy"});
  ASSERT_TRUE(base::WriteFile(dir + "/origin/a", "2\n").ok());
  git(dir + "/origin", {"commit", "--quiet", "-am", "two"});

  std::string log;
  auto append = [&](std::string_view s) { log += s; };
  ASSERT_TRUE(pull(base::Context::Background(), dir + "/copy", append).ok());
  EXPECT_EQ(log, "git pull\n");
  EXPECT_EQ(*base::ReadFile(dir + "/copy/a"), "2\n");

  // Both sides changed: no fast-forward.
  ASSERT_TRUE(base::WriteFile(dir + "/origin/a", "3\n").ok());
  git(dir + "/origin", {"commit", "--quiet", "-am", "three"});
  ASSERT_TRUE(base::WriteFile(dir + "/copy/b", "x\n").ok());
  git(dir + "/copy", {"add", "b"});
  git(dir + "/copy", {"commit", "--quiet", "-m", "local"});
  // Each side now has a commit that the other lacks, and with --ff-only git refuses where a plain
  // pull could merge.
  auto r = pull(base::Context::Background(), dir + "/copy", append);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("cannot update the workspace: git pull: ")) << r.error().Text();
  // The text has to be longer than its prefix, so that some cause follows it.
  EXPECT_GT(r.error().Text().size(), std::string("cannot update the workspace: git pull: ").size());
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace morlisk::server
