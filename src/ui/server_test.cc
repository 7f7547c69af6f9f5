/*
 * Tests the routes outside the run queue through real HTTP requests: the local guard, team mode,
 * the app and unknown paths, the workspace map, plans, report files and the cluster state. Each
 * test may first change the workspace file, the team or the fake tools, then calls Start and
 * compares status, headers and body. Whole bodies are compared where the exact text matters, and
 * parsed JSON where only some fields do.
 */
#include "ui/server.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "execx/testing.h"
#include "ui/fixture_test.h"

namespace morlisk::ui::testing {
namespace {

TEST_F(UiTest, GuardServesOnlyThisMachine) {
  Start();
  std::string here = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string method, path;
    http::Headers headers;
    int status;
    // Left empty where the route itself answers. There the status alone shows that the guard let
    // the request pass: cancelling the unknown run x gives 409, and deleting nosuch gives 400
    // although no content type was sent.
    std::string body;
  } cases[] = {
      {"GET", "/api/info", {{"Host", "localhost"}}, 200, ""},
      {"GET", "/api/info", {{"Host", "localhost:7070"}}, 200, ""},
      {"GET", "/api/info", {{"Host", "127.0.0.1"}}, 200, ""},
      {"GET", "/api/info", {{"Host", "[::1]:7070"}}, 200, ""},
      {"GET", "/api/info", {{"Host", "::1"}}, 200, ""},
      {"GET", "/api/info", {{"Host", "evil.example:7070"}}, 403, "forbidden host\n"},
      {"GET", "/api/info", {{"Host", "localhost.evil.example"}}, 403, "forbidden host\n"},
      {"GET", "/api/info", {{"Host", "192.168.1.20:7070"}}, 403, "forbidden host\n"},
      {"GET", "/", {{"Host", "evil.example"}}, 403, "forbidden host\n"},
      {"POST",
       "/api/runs/x/cancel",
       {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
       403,
       "forbidden origin\n"},
      {"POST", "/api/runs/x/cancel", {{"Content-Type", "text/plain"}}, 415,
       "expected application/json\n"},
      {"POST", "/api/runs/x/cancel", {}, 415, "expected application/json\n"},
      {"POST",
       "/api/runs/x/cancel",
       {{"Origin", "http://" + here}, {"Content-Type", "application/json; charset=utf-8"}},
       409,
       ""},
      {"POST", "/api/runs/x/cancel", {{"Content-Type", "application/json"}}, 409, ""},
      {"DELETE", "/api/runs/nosuch", {}, 400, ""},
  };
  for (const Case& c : cases) {
    http::ClientResponse r = Do(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.headers.Value("Host");
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.headers.Value("Content-Type"), "text/plain; charset=utf-8");
    }
    // Checked for each case, because refusals must carry these headers as well.
    EXPECT_EQ(r.headers.Value("Content-Security-Policy"), "frame-ancestors 'self'");
    EXPECT_EQ(r.headers.Value("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(UiTest, TeamModeHasNoGuard) {
  auto team = std::make_shared<Team>();
  team->Builds = false;
  Start(team);
  // The same kind of foreign Host that gets a 403 in local mode is served here, and the header set
  // by the guard is absent.
  http::ClientResponse r = Do("GET", "/api/info", {{"Host", "team.example.com"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.Has("Content-Security-Policy"));
  json::Value info = J(r);
  // A team sees only the file name, while local mode reports the full path.
  EXPECT_EQ(info["workspace"], json::Value("morlisk-workspace.yaml"));
  EXPECT_EQ(info["builds"], json::Value(false));
  // The user field is present but empty here, since Start names no user; in local mode it is left
  // out altogether.
  EXPECT_EQ(info["user"], json::Value(""));
}

TEST_F(UiTest, InfoAppAndUnknownPaths) {
  Start();
  json::Value info = J(Get("/api/info"));
  EXPECT_EQ(info["version"], json::Value("0.4.0"));
  EXPECT_EQ(info["workspace"], json::Value(file_));
  EXPECT_EQ(info["builds"], json::Value(true));
  EXPECT_EQ(info.Find("user"), nullptr);
  http::ClientResponse app = Get("/");
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(app.body.find("<title>Morlisk</title>"), std::string::npos);
  // No API route matches, so the catch-all for the app's files answers.
  EXPECT_EQ(Get("/api/nosuch").status, 404);
  for (const char* path : {"/api/runs/nosuch", "/api/runs/nosuch/stream",
                           "/api/runs/nosuch/report.html", "/api/runs/nosuch/junit.xml",
                           "/api/runs/nosuch/bug"}) {
    http::ClientResponse r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    // The stream route has to find the run before it starts the event stream; once that has begun,
    // a 404 can no longer be sent.
    EXPECT_FALSE(r.headers.Value("Content-Type").starts_with("text/event-stream")) << path;
  }
  EXPECT_EQ(J(Get("/api/runs")), json::Value::EmptyArray());
}

TEST_F(UiTest, NewNeedsTheWorkspaceFile) {
  auto missing = Server::New("no/such.yaml", "0.4.0", nullptr, engine_);
  ASSERT_FALSE(missing.ok());
  // The message quotes the path as given, not the absolute one that New derives from it.
  EXPECT_EQ(missing.error().Text(), "workspace file no/such.yaml not found (use -w)");
  // New checks only that the path exists, so dir_ passes although it is not file_.
  EXPECT_TRUE(Server::New(dir_, "0.4.0", nullptr, engine_).ok());
}

TEST_F(UiTest, WorkspaceMap) {
  Start();
  http::ClientResponse r = Get("/api/workspace");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Value("Content-Type"), "application/json");
  EXPECT_TRUE(r.body.ends_with("}\n"));
  json::Value map = J(r);
  EXPECT_EQ(map["name"], json::Value("shop"));
  EXPECT_EQ(map["file"], json::Value(file_));
  EXPECT_EQ(map["errors"], json::Value::EmptyArray());
  const json::Array& services = map["services"].as_array();
  ASSERT_EQ(services.size(), 6u);
  // Both stay null if the loop finds no such service, and the checks after it then fail.
  json::Value orders, notifications;
  for (const json::Value& s : services) {
    if (s.Find("name")->as_string() == "orders") orders = s;
    if (s.Find("name")->as_string() == "notifications") notifications = s;
  }
  EXPECT_EQ(orders["tag"], json::Value("2.3.1"));
  const json::Value& consumed = notifications["consumes"].as_array().at(0);
  EXPECT_EQ(consumed.Find("broker")->as_string(), "rabbitmq");
  // Compares the written JSON, so the order of the keys counts too.
  EXPECT_EQ(json::Write(*consumed.Find("feeds")),
            R"([{"broker":"rabbitmq","name":"shipping/shipment.scheduled"}])");
  // Has to be fatal, because the next step takes the first flow.
  ASSERT_FALSE(map["flows"].as_array().empty());
  const json::Value& flow = map["flows"].as_array().at(0);
  std::string path = flow.Find("files")->as_array().at(0).Find("path")->as_string();
  EXPECT_TRUE(path.starts_with("flows/")) << path;
}

TEST_F(UiTest, BrokenWorkspace) {
  std::string text = *base::ReadFile(file_);
  // Adds an empty image and a memory size that is not a number, so that the workspace can be read
  // but does not pass validation.
  ASSERT_TRUE(base::WriteFile(file_, text + "\ninfra:\n  postgres:\n    image: \"\"\n    memory: lots\n").ok());
  Start();
  http::ClientResponse r = Get("/api/workspace");
  // A broken workspace is still a 200: the map is how the user gets to see the errors. The
  // services are listed as usual, but the scenarios are never read, so flows and diagnostics are
  // empty arrays.
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value map = J(r);
  EXPECT_FALSE(map["errors"].as_array().empty()) << r.body;
  EXPECT_EQ(map["flows"], json::Value::EmptyArray());
  EXPECT_EQ(map["diagnostics"], json::Value::EmptyArray());
  EXPECT_EQ(map["services"].as_array().size(), 6u);
  http::ClientResponse plan = Get("/api/plan?flow=checkout");
  EXPECT_EQ(plan.status, 400);
  // Plan and coverage need the catalog, which a workspace with errors does not have, so they
  // refuse with 400.
  EXPECT_EQ(plan.body, "{\"error\":\"the workspace has errors; see the map\"}\n");
  EXPECT_EQ(Get("/api/coverage").status, 400);
}

TEST_F(UiTest, PlanAndItsErrors) {
  Start();
  http::ClientResponse ok = Get("/api/plan?flow=checkout&mock=payments");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json::Value view = J(ok);
  EXPECT_EQ(view["flow"], json::Value("checkout"));
  EXPECT_TRUE(view["services"].is_object());
  http::ClientResponse none = Get("/api/plan");
  EXPECT_EQ(none.status, 400);
  EXPECT_NE(J(none).Find("error"), nullptr);
  // The ref is split at its first equals sign, which gives orders the value "--upload-pack=touch
  // x" once %20 is decoded. The leading dash alone is enough for checkRefs to refuse it; git could
  // take it for an option.
  http::ClientResponse bad_ref = Get("/api/workspace?ref=orders=--upload-pack=touch%20x");
  EXPECT_EQ(bad_ref.status, 400);
  EXPECT_NE(bad_ref.body.find("is not a git ref"), std::string::npos) << bad_ref.body;
}

TEST_F(UiTest, ReportFilesWithRanges) {
  Start();
  history::Request req;
  req.Kind = "test";
  history::RunPtr run = history::Run::New("cli", req);
  // The run is finished and saved by hand, without the queue or the engine, so the test controls
  // which files exist for it.
  run->Finish(std::nullopt);
  ASSERT_TRUE(ui_->history().Save(run).ok());
  std::string path = "/api/runs/" + run->ID + "/report.html";
  EXPECT_EQ(Get(path).status, 404);  // no cases, no report
  // 23 bytes: 6 for the opening tag, 10 digits and 7 for the closing tag. The ranges below follow
  // from this: 6-9 is "0123", the last 7 bytes are the closing tag, and 99 lies past the end,
  // hence 416.
  ASSERT_TRUE(base::WriteFile(ui_->history().ReportFile(run->ID), "<html>0123456789</html>").ok());
  http::ClientResponse whole = Get(path);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.Value("Content-Type"), "text/html; charset=utf-8");
  http::ClientResponse part = Do("GET", path, {{"Range", "bytes=6-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123");
  EXPECT_EQ(part.headers.Value("Content-Range"), "bytes 6-9/23");
  EXPECT_EQ(Do("GET", path, {{"Range", "bytes=-7"}}).body, "</html>");
  EXPECT_EQ(Do("GET", path, {{"Range", "bytes=99-"}}).status, 416);
  // Sending back the server's own Last-Modified value means that nothing has changed since, so the
  // answer is 304.
  http::ClientResponse again =
      Do("GET", path, {{"If-Modified-Since", whole.headers.Value("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  // Only the report was written, so the run is known but its JUnit file is not there.
  EXPECT_EQ(Get("/api/runs/" + run->ID + "/junit.xml").status, 404);
  EXPECT_EQ(Do("DELETE", "/api/runs/" + run->ID).status, 204);
  EXPECT_EQ(Get(path).status, 404);
}

}  // namespace
}  // namespace morlisk::ui::testing

namespace morlisk::ui::testing {
namespace {

using execx::faketest::PrefixRule;

TEST_F(UiTest, ClusterWithoutAndWithDocker) {
  execx::faketest::FakeTools tools;
  // kind lists one cluster, "other", so the workspace's cluster "shop" does not exist. That is a
  // normal state and not a problem.
  tools.Rules({PrefixRule("kind", {"get", "clusters"}, R"({"stdout": "other\n"})")});
  Start();
  http::ClientResponse none = Get("/api/cluster");
  ASSERT_EQ(none.status, 200) << none.body;
  // With nothing to report, problems is null and not an empty array, and an idle queue adds no
  // busy or queued field.
  EXPECT_EQ(none.body, "{\"exists\":false,\"name\":\"shop\",\"problems\":null}\n");
  EXPECT_EQ(J(Get("/api/pods")), json::Value::EmptyArray());
  // Replaces the answer of kind while the server keeps running; the next request sees it, so the
  // cluster state is asked for anew.
  tools.Rules({PrefixRule("kind", {"get", "clusters"},
                          R"({"stderr": "Cannot connect to the Docker daemon", "exit": 1})")});
  engine_->problems = {"kubectl not found"};
  json::Value down = J(Get("/api/cluster"));
  EXPECT_EQ(down["exists"], json::Value(false));
  // The engine's own problems come first, then the failed listing with the error output of kind in
  // brackets. The route still answers with exists set to false instead of failing.
  EXPECT_EQ(json::Write(down["problems"]),
            "[\"kubectl not found\",\"cannot list the kind clusters; is Docker running? (Cannot "
            "connect to the Docker daemon)\"]");
}

}  // namespace
}  // namespace morlisk::ui::testing
