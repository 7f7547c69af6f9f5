/*
 * Tests the commands from the outside, through their arguments, environment, output and exit
 * status. The larger server test starts the program as a process with fake cluster tools and a
 * fake agent, talks to it over HTTPS, then lets a second process submit a run to it. The
 * SubmitTest fixture reverses the roles: a small HTTP server in the test records what submit sends
 * and answers with fixed text. Output callbacks and HTTP handlers can run while a test goes on, so
 * what they write is guarded by a mutex.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agentapi/fake_agent_test.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/testing.h"
#include "execx/testing.h"
#include "http/client.h"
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
  // The ten lines are the title, the token, the sentence about the configuration and the four
  // lines of YAML, with a blank line after each of the first three.
  std::vector<std::string> lines = base::Lines(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[0], "The token of zuvo, which is only shown now:");
  std::string token(base::TrimPrefix(lines[2], "  "));
  // The prefix takes 8 of the 51 characters, which leaves 43 for the rest.
  EXPECT_EQ(token.size(), 51u);
  EXPECT_TRUE(token.starts_with("morlisk_"));
  EXPECT_EQ(lines[4], "In the configuration of the server:");
  EXPECT_EQ(lines[6], "users:");
  EXPECT_EQ(lines[7], "  zuvo:");
  // The hash covers the whole token, prefix included, and is what the configuration gets in place
  // of the token itself.
  EXPECT_EQ(lines[8], "    token: sha256:" + base::Sha256Hex(token));
  EXPECT_EQ(lines[9], "    teams: []");
  // Exactly one name is accepted: none and two are both refused.
  EXPECT_NE(RunMorlisk(dir.path(), {"server", "token"}).status, 0);
  EXPECT_NE(RunMorlisk(dir.path(), {"server", "token", "a", "b"}).status, 0);
}

TEST(ServerCommandTest, RefusesABadConfiguration) {
  TempDir dir;
  // The file is missing from the fresh directory, so loading fails and no server starts.
  auto r = RunMorlisk(dir.path(), {"server", "-c", "none.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: cannot read the configuration of the server: ")) << r.err;
}

// The team server as the built program, over the real web interface and engine: two teams over
// HTTPS with a certificate that the test makes, the fake tool kit in place of docker, kind and
// kubectl and a fake agent behind the port-forward of team alpha's namespace. People log in on
// the login page, programs send a bearer token, and the CI submits a test run and gets its JUnit
// file.
TEST(ServerCommandTest, ServesTwoTeamsAndRunsWhatTheCISubmits) {
  using namespace std::chrono_literals;
  using execx::faketest::PrefixRule;
  using execx::faketest::Rule;
  execx::faketest::FakeTools tools;
  agentapi::testing::FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  // Answers for the two calls a scenario run makes to the agent: the HTTP request of a step, whose
  // own result is wrapped in the JSON, and the reset of state.
  agent.Script("POST /http", {{200, R"({"status":200,"body":""})"}});
  agent.Script("POST /reset", {{200, "{}"}});
  // Searches from the end, because the scheme of the URL has a colon too.
  std::string agent_port = agent.Base().substr(agent.Base().rfind(':') + 1);
  const std::vector<std::string> alpha = {"--context", "kind-morlisk-server", "-n",
                                          "morlisk-alpha"};
  // Takes the leading arguments by value, so each call extends its own copy and alpha can be used
  // again.
  auto in = [](std::vector<std::string> ns, const std::vector<std::string>& args) {
    ns.insert(ns.end(), args.begin(), args.end());
    return ns;
  };
  // Every deployment of the flow's namespace has rolled out.
  json::Value items = json::Value::EmptyArray();
  // The observed generation equals the wanted one and all replica counts are 1, so a wait for the
  // rollout can end at the first look.
  for (const char* name : {"morlisk-agent", "stock", "stock-proxy"}) {
    items.as_array().push_back(*json::Parse(base::Format(
        R"({"kind":"Deployment","metadata":{"name":"%s","generation":1},"status":{)"
        R"("observedGeneration":1,"replicas":1,"updatedReplicas":1,"availableReplicas":1}})",
        name)));
  }
  json::Value rolled = json::Value::EmptyObject();
  // Encoded twice: a rule is JSON whose stdout is a string, and that string is itself the JSON
  // that kubectl would print.
  rolled["stdout"] = json::Value(json::Write(json::Object{{"items", items}}));
  // The cluster already exists but alpha's namespace does not, so the run has to set it up. The
  // port-forward prints the line that kubectl prints, with the fake agent's port in it, and then
  // sleeps, since a real one stays in the foreground; exec puts sleep in the place of the shell,
  // so ending the process leaves no child behind. The rules with an empty prefix give empty output
  // for the other calls.
  tools.Rules({
      Rule("docker", {"version", "--format", "{{.Server.Version}} {{.Server.Arch}}"},
           R"({"stdout": "27.1.0 amd64\n"})"),
      Rule("kind", {"get", "clusters"}, R"({"stdout": "morlisk-server\n"})"),
      PrefixRule("kubectl", in(alpha, {"get", "namespace"}),
                 R"({"stderr": "not found", "exit": 1})"),
      PrefixRule("kubectl", in(alpha, {"port-forward", "svc/morlisk-agent"}),
                 R"({"run":["sh","-c","echo 'Forwarding from 127.0.0.1:)" + agent_port +
                     R"( -> 8080'; exec sleep 600"]})"),
      PrefixRule("kubectl", in(alpha, {"get", "deployments,pods", "-o", "json"}),
                 json::Write(rolled)),
      PrefixRule("kubectl", {}, R"({"stdout": ""})"),
      PrefixRule("docker", {}, R"({"stdout": ""})"),
      PrefixRule("kind", {}, R"({"stdout": ""})"),
  });
  // The fake kind lists the cluster but writes no kubeconfig, so the file is put into the cache
  // beforehand.
  ASSERT_TRUE(base::MakeDirs(tools.cache() + "/morlisk/kube").ok());
  ASSERT_TRUE(
      base::WriteFile(tools.cache() + "/morlisk/kube/morlisk-server.yaml", "apiVersion: v1\n")
          .ok());

  TempDir dir;
  // Each team works on its own copy of the same workspace, which also keeps the source tree
  // unchanged.
  for (const char* team : {"alpha", "beta"}) {
    ASSERT_TRUE(base::MakeDirs(dir.path() + "/" + team).ok());
    clitest::CopyTree(std::string(MORLISK_SOURCE_ROOT) + "/src/engine/testdata/depot",
                      dir.path() + "/" + team);
  }
  // The certificate is self-signed, so the same file serves as the CA of the clients. It needs the
  // subjectAltName with the IP because they connect by IP address, and -nodes leaves the key
  // without a passphrase that the server would have to ask for.
  std::string openssl = base::Format(
      "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1 -keyout '%s/key.pem' -out '%s/cert.pem' >/dev/null 2>&1",
      dir.path(), dir.path());
  ASSERT_EQ(std::system(openssl.c_str()), 0);
  // The configuration needs a fixed port number. Port 0 lets the system pick a free one, which is
  // read here and given up again before the team server starts.
  http::Server probe(http::ServerOptions{.address = "127.0.0.1", .port = 0});
  ASSERT_TRUE(probe.Start().ok());
  int port = probe.Port();
  probe.Stop(0s);
  // Ann belongs only to alpha and bob only to beta, which the checks for 403 below rely on. The
  // configuration holds the hashes, while the requests send tok-ann and tok-bob themselves.
  ASSERT_TRUE(
      base::WriteFile(dir.path() + "/morlisk-server.yaml",
                      base::Format("listen: 127.0.0.1:%d\n"
                                   "tls: {cert: cert.pem, key: key.pem}\n"
                                   "memory: 8Gi\n"
                                   "teams:\n"
                                   "  alpha: {workspace: alpha/morlisk-workspace.yaml}\n"
                                   "  beta: {workspace: beta/morlisk-workspace.yaml}\n"
                                   "users:\n"
                                   "  ann: {token: 'sha256:%s', teams: [alpha]}\n"
                                   "  bob: {token: 'sha256:%s', teams: [beta]}\n",
                                   port, base::Sha256Hex("tok-ann"), base::Sha256Hex("tok-bob")))
          .ok());
  std::map<std::string, std::string> env = clitest::Environment(dir.path());
  // An empty value in the tool kit's environment means that the variable is removed, not that it
  // is set to nothing.
  for (const auto& [k, v] : tools.Env()) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  // No -c is given, so this also covers the default name, morlisk-server.yaml.
  base::Command cmd = clitest::MorliskCommand(dir.path(), {"server"}, env);
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  // Wakes the wait below at each chunk, since the awaited text may arrive in pieces.
  cmd.on_stdout = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    out += chunk;
    cv.notify_all();
  };
  // Does not notify, because the wait looks only at the standard output.
  cmd.on_stderr = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    err += chunk;
  };
  auto process = base::Process::Start(base::Context::Background(), cmd);
  ASSERT_TRUE(process.ok()) << process.error().Text();
  // Sends the signal that Ctrl+C sends, then waits for the process, so the caller gets its exit
  // status.
  auto stop = [&] {
    ::kill((*process)->pid(), SIGINT);
    return (*process)->Wait();
  };
  {
    std::unique_lock lock(mu);
    // The predicate is also checked before sleeping, so output that came early is not missed. The
    // result is not looked at: after a timeout, the comparison below fails and shows what was
    // printed so far.
    cv.wait_for(lock, 60s, [&] { return out.find("Ctrl+C to stop") != std::string::npos; });
  }
  std::string base = base::Format("https://127.0.0.1:%d", port);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(out, base::Format("Morlisk server on %s  (cluster morlisk-server, teams: alpha, "
                                "beta)\nCtrl+C to stop\n",
                                base));
  }
  http::Client client({.ca_file = dir.path() + "/cert.pem"});
  // Each request gets its own limit of 30 seconds. A transport error is recorded as a failure and
  // an empty response is returned, so the checks after it still have something to read.
  auto call = [&](const std::string& method, const std::string& path, http::Headers h,
                  const std::string& body = "") {
    auto ctx = base::Context::Background().WithTimeout(30s).first;
    auto r = client.Do(ctx, {.method = method, .url = base + path, .headers = h, .body = body});
    EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : http::ClientResponse{};
  };

  // Neither the health check nor the login page asks for a login.
  http::ClientResponse health = call("GET", "/healthz", {});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  http::ClientResponse page = call("GET", "/", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"(<form method="post" action="/login">)"), std::string::npos)
      << page.body;
  http::Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  http::ClientResponse wrong = call("POST", "/login", form, "token=tok-nobody");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("This token is not valid."), std::string::npos);
  // A refused login must not open a session, so there is no cookie to read.
  EXPECT_EQ(wrong.headers.Value("Set-Cookie"), "");
  http::ClientResponse login = call("POST", "/login", form, "token=tok-ann");
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.headers.Value("Location"), "/");
  std::string cookie = login.headers.Value("Set-Cookie");
  // The session lasts 12 hours: 12 * 3600 = 43200 seconds.
  EXPECT_TRUE(cookie.ends_with("; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict"))
      << cookie;
  // A client sends back only the name and value, so everything from the first semicolon on is cut
  // off.
  http::Headers session{{"Cookie", cookie.substr(0, cookie.find(';'))}};
  http::ClientResponse chooser = call("GET", "/", session);
  EXPECT_NE(chooser.body.find(R"(<a href="/t/alpha/">alpha</a>)"), std::string::npos)
      << chooser.body;
  // The chooser must not even name the teams that ann is not in.
  EXPECT_EQ(chooser.body.find("/t/beta/"), std::string::npos);

  // A team's API: a login or a bearer of the team's people, and no other team's.
  http::ClientResponse none = call("GET", "/t/alpha/api/info", {});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.headers.Value("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(call("GET", "/t/alpha/api/info", {{"Authorization", "Bearer tok-nobody"}}).status, 401);
  http::ClientResponse info = call("GET", "/t/alpha/api/info", session);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ((*json::Parse(info.body))["user"], json::Value("ann"));
  info = call("GET", "/t/beta/api/info", {{"Authorization", "Bearer tok-bob"}});
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ((*json::Parse(info.body))["user"], json::Value("bob"));
  // These two users are known but belong to the other team, hence 403, where a missing or unknown
  // token got 401. The rule is the same for a session and for a bearer token.
  EXPECT_EQ(call("GET", "/t/beta/api/info", session).status, 403);
  EXPECT_EQ(call("GET", "/t/alpha/api/info", {{"Authorization", "Bearer tok-bob"}}).status, 403);

  // The CI hands a test run to team alpha, which deploys the flow and runs it.
  std::map<std::string, std::string> ci = clitest::Environment(dir.path());
  ci["MORLISK_TOKEN"] = "tok-ann";
  ci["MORLISK_SERVER"] = base;
  ci["MORLISK_TEAM"] = "alpha";
  // submit has no option for a CA file, so it is made to accept the test's certificate through
  // OpenSSL's environment variable.
  ci["SSL_CERT_FILE"] = dir.path() + "/cert.pem";
  // The word 'twice' is only a part of the name 'stock is counted twice', so this covers the
  // search by part. The server and the team come from the environment.
  base::Command submit = clitest::MorliskCommand(
      dir.path(), {"submit", "--flow", "audit", "-s", "twice", "--junit", "out/junit.xml"}, ci);
  std::string shown;
  // Collects the output as it comes, because there is no result to read it from when base::Run
  // fails, for instance at the time limit.
  submit.on_stdout = [&](std::string_view chunk) { shown += chunk; };
  auto submitted = base::Run(base::Context::Background().WithTimeout(90s).first, submit);
  ASSERT_TRUE(submitted.ok()) << submitted.error().Text() << shown << "\n"
                              << err << "\n"
                              << base::Join(tools.Lines(), "\n");
  EXPECT_EQ(submitted->exit_code, 0) << submitted->out << submitted->err << "\n" << err;
  EXPECT_NE(submitted->out.find("==> running flow 'audit'\n"), std::string::npos) << submitted->out;
  EXPECT_NE(submitted->out.find("\n1 scenario(s): 1 passed, 0 failed\n"), std::string::npos)
      << submitted->out;
  std::string said = "\npassed: " + base + "/t/alpha/#/history?run=";
  size_t at = submitted->out.rfind(said);
  // Has to stop the test here: adding to npos would wrap around, and the id would be cut from the
  // wrong place.
  ASSERT_NE(at, std::string::npos) << submitted->out;
  std::string id = submitted->out.substr(at + said.size());
  id = id.substr(0, id.find('\n'));
  // The line about the report comes right after the one with the id and ends the output.
  EXPECT_TRUE(submitted->out.ends_with(id + "\nJUnit report: out/junit.xml\n")) << submitted->out;
  auto junit = base::ReadFile(dir.path() + "/out/junit.xml");
  ASSERT_TRUE(junit.ok());
  EXPECT_NE(junit->find("<testsuites tests=\"1\" failures=\"0\">"), std::string::npos) << *junit;
  EXPECT_NE(junit->find("name=\"stock is counted twice\""), std::string::npos) << *junit;
  // The scenario reached the agent through the port-forward of team alpha's namespace.
  bool asked = false;
  // Looks for one matching call among all that the agent saw, since the reset is recorded there
  // too.
  for (const auto& s : agent.seen()) asked = asked || (s.method == "POST" && s.target == "/http");
  EXPECT_TRUE(asked);
  // Team alpha's run deployed into its own namespace; team beta's was only measured at the start.
  for (const std::string& line : tools.Lines()) {
    // Lines without beta's namespace say nothing about isolation and are skipped. Each of the
    // others must be the read-only query, so one apply or delete in that namespace fails the test.
    if (line.find("morlisk-beta") == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with(
        "kubectl --context kind-morlisk-server -n morlisk-beta get deployments -o jsonpath="))
        << line;
  }
  auto run = json::Parse(call("GET", "/t/alpha/api/runs/" + id, session).body);
  ASSERT_TRUE(run.ok());
  // The submitted request has no field for a user, so the server must have taken the name from the
  // token.
  EXPECT_EQ((*run)["by"], json::Value("ann"));
  EXPECT_EQ((*run)["status"], json::Value("passed"));
  // Bob may use beta's API, so this is not a 403: the run is simply not among beta's runs.
  EXPECT_EQ(call("GET", "/t/beta/api/runs/" + id, {{"Authorization", "Bearer tok-bob"}}).status,
            404);

  // Once the process has ended its output is complete, so its last line can be checked.
  auto ended = stop();
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  std::lock_guard lock(mu);
  EXPECT_TRUE(out.ends_with("\nstopping...\n")) << out;
}

// A team server stand-in for one team: runs end with the status that the test chooses.
class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the request for the test to inspect, and gives each run the same id, which the later
    // paths and the printed address then contain.
    srv_.Handle("POST /t/{team}/api/runs", [this](http::Request& req, http::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.method + " " + req.path);
      body_ = req.body;
      auth_ = req.headers.Value("Authorization");
      w.Send(200, {}, "{\"id\":\"20260101-120000.000\",\"status\":\"queued\"}");
    });
    srv_.Handle(
        "GET /t/{team}/api/runs/{id}/stream", [this](http::Request& req, http::ResponseWriter& w) {
          // The log is put in unescaped after 'data: ', so log_ must be valid JSON, and a test can
          // add further events through it. The end event carries the status that decides how
          // submit exits.
          std::lock_guard lock(mu_);
          paths_.push_back(req.method + " " + req.path);
          (void)w.Start(200, {{"Content-Type", "text/event-stream"}});
          (void)w.Write("event: log\ndata: " + log_ +
                        "\n\nevent: end\ndata: {\"id\":\"20260101-120000.000\",\"status\":\"" +
                        status_ + "\"}\n\n");
        });
    srv_.Handle("GET /t/{team}/api/runs/{id}/junit.xml",
                [this](http::Request& req, http::ResponseWriter& w) {
                  std::lock_guard lock(mu_);
                  paths_.push_back(req.method + " " + req.path);
                  w.Send(200, {}, "<testsuites/>\n");
                });
    // Starts only after the routes are in place. The address, and so url(), is known from here on.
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
  // Covers the trailing slash of --server, and a team that comes only from the environment.
  auto r = RunMorlisk(dir.path(),
                      {"submit", "--server", url() + "/", "--tag", "pr-42", "--tag",
                       "payments=pr-7", "--ref", "payments=feature-x", "-s", "pays, then ships"},
                      {{"MORLISK_TOKEN", "tok-ann"}, {"MORLISK_TEAM", "alpha"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The empty line comes from the result line, which begins with a line break of its own after the
  // log's.
  EXPECT_EQ(r.out, "running the flow\n\npassed: " + url() +
                       "/t/alpha/#/history?run=20260101-120000.000\n");
  // Without --junit there are just two requests: the report is not fetched unless asked for.
  EXPECT_EQ(paths_, (std::vector<std::string>{"POST /t/alpha/api/runs",
                                              "GET /t/alpha/api/runs/20260101-120000.000/stream"}));
  EXPECT_EQ(auth_, "Bearer tok-ann");
  auto req = json::Parse(body_);
  ASSERT_TRUE(req.ok()) << body_;
  EXPECT_EQ(req->Find("kind")->as_string(), "test");
  // The tag given without a service is kept under an empty name, beside the one for payments.
  EXPECT_EQ(json::Write(*req->Find("tags")), "{\"\":\"pr-42\",\"payments\":\"pr-7\"}");
  EXPECT_EQ(json::Write(*req->Find("refs")), "{\"payments\":\"feature-x\"}");
  // The comma does not split the name into two scenarios.
  EXPECT_EQ(json::Write(*req->Find("scenarios")), "[\"pays, then ships\"]");
}

// The server's log is a peer's text: its control characters reach the terminal as escapes.
TEST_F(SubmitTest, TheLogReachesTheTerminalPrintably) {
  // The text closes its own event and opens another, so the stream holds two log events. The first
  // mixes escape and bell characters with an accented letter, and the second is plain text.
  log_ =
      "\"\\u001b]0;owned\\u0007caf\\u00e9 \\u001b[2J\\n\"\n\nevent: log\ndata: "
      "\"\\u00e9t\\u00e9\\n\"";
  TempDir dir;
  auto r = RunMorlisk(dir.path(), {"submit", "--server", url()},
                      {{"MORLISK_TOKEN", "tok-ann"}, {"MORLISK_TEAM", "alpha"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Escape and bell come out as the visible texts \x1b and \x07, while the line breaks and the two
  // UTF-8 bytes of each accented letter pass unchanged.
  EXPECT_EQ(r.out, "\\x1b]0;owned\\x07caf\xc3\xa9 \\x1b[2J\n\xc3\xa9t\xc3\xa9\n\npassed: " + url() +
                       "/t/alpha/#/history?run=20260101-120000.000\n");
}

TEST_F(SubmitTest, FailingRunStillWritesItsJUnitFile) {
  status_ = "failed";
  TempDir dir;
  // Gives the team twice: the option beta must win over the variable alpha, as the paths below
  // show.
  auto r = RunMorlisk(
      dir.path(), {"submit", "--team", "beta", "--junit", "out/junit.xml"},
      {{"MORLISK_TOKEN", "tok-ann"}, {"MORLISK_TEAM", "alpha"}, {"MORLISK_SERVER", url()}});
  EXPECT_EQ(r.status, 1);
  // A failed run is told by the status line and the exit status alone, with no error message.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "running the flow\n\nfailed: " + url() +
                       "/t/beta/#/history?run=20260101-120000.000\nJUnit report: out/junit.xml\n");
  EXPECT_EQ(*base::ReadFile(dir.path() + "/out/junit.xml"), "<testsuites/>\n");
  // The report is the last request, made after the stream has ended with the failed status.
  EXPECT_EQ(paths_.back(), "GET /t/beta/api/runs/20260101-120000.000/junit.xml");
}

TEST_F(SubmitTest, RefusalsBeforeAnythingIsSent) {
  TempDir dir;
  auto r = RunMorlisk(dir.path(), {"submit", "--server", url(), "--team", "alpha"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: set MORLISK_TOKEN: the token that 'morlisk server token' made\n");
  r = RunMorlisk(dir.path(), {"submit", "--team", "alpha"}, {{"MORLISK_TOKEN", "t"}});
  EXPECT_EQ(r.err, "error: --server and --team are required\n");
  // The token, server and team are all present here, so only the clash of -f and --together can
  // stop the command.
  r = RunMorlisk(dir.path(),
                 {"submit", "--server", url(), "--team", "alpha", "-f", "x", "--together"},
                 {{"MORLISK_TOKEN", "t"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[flow together]"), std::string::npos);
  // Checked once at the end, so it covers all three refusals.
  EXPECT_TRUE(paths_.empty());
}

}  // namespace
}  // namespace morlisk::cli
