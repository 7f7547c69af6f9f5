#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/process.h"
#include "execx/testing.h"
#include "http/client.h"
#include "base/text.h"
#include "cli/testing.h"
#include "http/server.h"
#include "json/value.h"

namespace morlisk::cli {
namespace {

using clitest::RunMorlisk;
using clitest::TempDir;

TEST(ServerTokenTest, PrintsTheTokenOnceAndItsHash) {
  TempDir dir;
  auto r = RunMorlisk(dir.path(), {"server", "token", "zuvo"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = base::Lines(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[0], "The token of zuvo, which is only shown now:");
  std::string token(base::TrimPrefix(lines[2], "  "));
  EXPECT_EQ(token.size(), 51u);
  EXPECT_TRUE(token.starts_with("morlisk_"));
  EXPECT_EQ(lines[4], "In the configuration of the server:");
  EXPECT_EQ(lines[6], "users:");
  EXPECT_EQ(lines[7], "  zuvo:");
  EXPECT_EQ(lines[8], "    token: sha256:" + base::Sha256Hex(token));
  EXPECT_EQ(lines[9], "    teams: []");
  EXPECT_NE(RunMorlisk(dir.path(), {"server", "token"}).status, 0);
  EXPECT_NE(RunMorlisk(dir.path(), {"server", "token", "a", "b"}).status, 0);
}

TEST(ServerCommandTest, RefusesABadConfiguration) {
  TempDir dir;
  auto r = RunMorlisk(dir.path(), {"server", "-c", "none.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: cannot read the configuration of the server: ")) << r.err;
}

// The team server over the real web interface and engine, with stand-ins for the cluster
// tools: a team member reads the team's interface and takes its environment down.
TEST(ServerCommandTest, ServesTheTeamsWebInterface) {
  using namespace std::chrono_literals;
  execx::faketest::FakeTools tools;
  tools.Rules({execx::faketest::Rule(
                   "docker", {"version", "--format", "{{.Server.Version}} {{.Server.Arch}}"},
                   R"({"stdout": "27.1.0 amd64\n"})"),
               execx::faketest::PrefixRule("kind", {"get", "clusters"}, R"({"stdout": ""})")});
  TempDir dir;
  clitest::CopyTree(std::string(MORLISK_SOURCE_ROOT) + "/examples/shop", dir.path() + "/alpha");
  http::Server probe(http::ServerOptions{.address = "127.0.0.1", .port = 0});
  ASSERT_TRUE(probe.Start().ok());
  int port = probe.Port();
  probe.Stop(0s);
  ASSERT_TRUE(base::WriteFile(dir.path() + "/morlisk-server.yaml",
                              base::Format("listen: 127.0.0.1:%d\n"
                                           "teams:\n  alpha: {workspace: alpha/morlisk-workspace.yaml}\n"
                                           "users:\n  ann: {token: 'sha256:%s', teams: [alpha]}\n",
                                           port, base::Sha256Hex("tok-ann")))
                  .ok());
  std::map<std::string, std::string> env = clitest::Environment(dir.path());
  for (const auto& [k, v] : tools.Env()) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  base::Command cmd = clitest::MorliskCommand(dir.path(), {"server"}, env);
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  cmd.on_stdout = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    out += chunk;
    cv.notify_all();
  };
  auto process = base::Process::Start(base::Context::Background(), cmd);
  ASSERT_TRUE(process.ok()) << process.error().Text();
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return out.find("Ctrl+C to stop") != std::string::npos; });
  }
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    auto ctx = base::Context::Background().WithTimeout(30s).first;
    http::Headers h = {{"Authorization", "Bearer tok-ann"}};
    if (method == "POST") h.Set("Content-Type", "application/json");
    auto r = http::Client().Do(ctx, {.method = method,
                                     .url = base::Format("http://127.0.0.1:%d%s", port, path),
                                     .headers = h,
                                     .body = body});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : http::ClientResponse{};
  };
  EXPECT_NE(out.find(base::Format("Morlisk server on http://127.0.0.1:%d", port)),
            std::string::npos)
      << out;
  http::ClientResponse info = call("GET", "/t/alpha/api/info", "");
  ASSERT_EQ(info.status, 200) << info.body << out;
  auto v = json::Parse(info.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["user"], json::Value("ann"));
  EXPECT_EQ((*v)["builds"], json::Value(false));
  http::ClientResponse started = call("POST", "/t/alpha/api/runs", R"({"kind":"down"})");
  ASSERT_EQ(started.status, 200) << started.body;
  std::string id = json::Parse(started.body)->Find("id")->as_string();
  std::string status;
  for (int i = 0; i < 3000; ++i) {
    auto run = json::Parse(call("GET", "/t/alpha/api/runs/" + id, "").body);
    status = run.ok() ? (*run)["status"].as_string() : "";
    if (status != "queued" && status != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, "passed");
  auto run = json::Parse(call("GET", "/t/alpha/api/runs/" + id, "").body);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ((*run)["by"], json::Value("ann"));
  std::string stream = call("GET", "/t/alpha/api/runs/" + id + "/stream", "").body;
  EXPECT_NE(stream.find("nothing is up; nothing to do"), std::string::npos) << stream;
  ::kill((*process)->pid(), SIGINT);
  auto ended = (*process)->Wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
}

// A team server stand-in for one team: runs end with the status that the test chooses.
class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Handle("POST /t/{team}/api/runs", [this](http::Request& req, http::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.method + " " + req.path);
      body_ = req.body;
      auth_ = req.headers.Value("Authorization");
      w.Send(200, {}, "{\"id\":\"20260101-120000.000\",\"status\":\"queued\"}");
    });
    srv_.Handle("GET /t/{team}/api/runs/{id}/stream", [this](http::Request& req, http::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.method + " " + req.path);
      (void)w.Start(200, {{"Content-Type", "text/event-stream"}});
      (void)w.Write("event: log\ndata: " + log_ + "\n\nevent: end\ndata: {\"id\":\"20260101-120000.000\",\"status\":\"" + status_ + "\"}\n\n");
    });
    srv_.Handle("GET /t/{team}/api/runs/{id}/junit.xml", [this](http::Request& req, http::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.method + " " + req.path);
      w.Send(200, {}, "<testsuites/>\n");
    });
    ASSERT_TRUE(srv_.Start().ok());
  }

  std::string url() const { return "http://" + srv_.Address(); }

  http::Server srv_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::string body_, auth_;
  std::string status_ = "passed";
  // The log that the run streams, as JSON.
  std::string log_ = "\"running the flow\\n\"";
};

TEST_F(SubmitTest, PassingRun) {
  TempDir dir;
  auto r = RunMorlisk(dir.path(),
                      {"submit", "--server", url() + "/", "--tag", "pr-42", "--tag", "payments=pr-7",
                       "--ref", "payments=feature-x", "-s", "pays, then ships"},
                      {{"MORLISK_TOKEN", "tok-ann"}, {"MORLISK_TEAM", "alpha"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "running the flow\n\npassed: " + url() + "/t/alpha/#/history?run=20260101-120000.000\n");
  EXPECT_EQ(paths_, (std::vector<std::string>{"POST /t/alpha/api/runs",
                                              "GET /t/alpha/api/runs/20260101-120000.000/stream"}));
  EXPECT_EQ(auth_, "Bearer tok-ann");
  auto req = json::Parse(body_);
  ASSERT_TRUE(req.ok()) << body_;
  EXPECT_EQ(req->Find("kind")->as_string(), "test");
  EXPECT_EQ(json::Write(*req->Find("tags")), "{\"\":\"pr-42\",\"payments\":\"pr-7\"}");
  EXPECT_EQ(json::Write(*req->Find("refs")), "{\"payments\":\"feature-x\"}");
  EXPECT_EQ(json::Write(*req->Find("scenarios")), "[\"pays, then ships\"]");
}

// The server's log is a peer's text: its control characters reach the terminal as escapes.
TEST_F(SubmitTest, TheLogReachesTheTerminalPrintably) {
  log_ = "\"\\u001b]0;owned\\u0007caf\\u00e9 \\u001b[2J\\n\"\n\nevent: log\ndata: \"\\u00e9t\\u00e9\\n\"";
  TempDir dir;
  auto r = RunMorlisk(dir.path(), {"submit", "--server", url()},
                      {{"MORLISK_TOKEN", "tok-ann"}, {"MORLISK_TEAM", "alpha"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\\x1b]0;owned\\x07caf\xc3\xa9 \\x1b[2J\n\xc3\xa9t\xc3\xa9\n\npassed: " + url() +
                       "/t/alpha/#/history?run=20260101-120000.000\n");
}

TEST_F(SubmitTest, FailingRunStillWritesItsJUnitFile) {
  status_ = "failed";
  TempDir dir;
  auto r = RunMorlisk(dir.path(),
                      {"submit", "--team", "beta", "--junit", "out/junit.xml"},
                      {{"MORLISK_TOKEN", "tok-ann"}, {"MORLISK_TEAM", "alpha"}, {"MORLISK_SERVER", url()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "running the flow\n\nfailed: " + url() +
                       "/t/beta/#/history?run=20260101-120000.000\nJUnit report: out/junit.xml\n");
  EXPECT_EQ(*base::ReadFile(dir.path() + "/out/junit.xml"), "<testsuites/>\n");
  EXPECT_EQ(paths_.back(), "GET /t/beta/api/runs/20260101-120000.000/junit.xml");
}

TEST_F(SubmitTest, RefusalsBeforeAnythingIsSent) {
  TempDir dir;
  auto r = RunMorlisk(dir.path(), {"submit", "--server", url(), "--team", "alpha"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: set MORLISK_TOKEN: the token that 'morlisk server token' made\n");
  r = RunMorlisk(dir.path(), {"submit", "--team", "alpha"}, {{"MORLISK_TOKEN", "t"}});
  EXPECT_EQ(r.err, "error: --server and --team are required\n");
  r = RunMorlisk(dir.path(), {"submit", "--server", url(), "--team", "alpha", "-f", "x", "--together"},
                 {{"MORLISK_TOKEN", "t"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[flow together]"), std::string::npos);
  EXPECT_TRUE(paths_.empty());
}

}  // namespace
}  // namespace morlisk::cli
