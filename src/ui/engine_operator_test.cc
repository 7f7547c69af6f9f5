/*
 * Starts runs through the web API with the real engine behind it and checks what the run history
 * keeps of them. Each test first puts fake tools on PATH, with scripted answers where it needs
 * them, then starts the interface, posts a run and waits for its end. How far the engine gets is
 * decided by what the fakes answer.
 */
#include "ui/engine_operator.h"

#include <gtest/gtest.h>

#include "execx/testing.h"
#include "ui/fixture_test.h"

namespace morlisk::ui::testing {
namespace {

using execx::faketest::PrefixRule;
using execx::faketest::Rule;

// Runs over the real engine, with stand-ins for docker, kind and kubectl on PATH.
class EngineRunTest : public UiTest {
 protected:
  // Returns only after the wait for the run's end, so Now and LogOf then read its final state.
  std::string Run(const std::string& body) {
    http::ClientResponse r = Post("/api/runs", body);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string id = J(r).Find("id")->as_string();
    EXPECT_NE(WaitEnded(id), "still going");
    return id;
  }
  history::Summary Now(const std::string& id) { return ui_->history().Get(id)->Now(); }
  std::string LogOf(const std::string& id) { return ui_->history().Get(id)->Snapshot()->Log; }
};

TEST_F(EngineRunTest, MissingToolsFailTheRunBeforeAnyLoad) {
  // Docker is left out of the fakes, so the run fails at the tool check. The log is compared as a
  // whole below, which shows that no stage had begun.
  execx::faketest::FakeTools tools({"kind", "kubectl"});
  Start(nullptr, NewEngineOperator(nullptr));
  std::string id = Run(R"({"kind":"test","flow":"checkout"})");
  EXPECT_EQ(Now(id).Status, "failed");
  EXPECT_EQ(Now(id).Error, "docker not found (run 'morlisk doctor')");
  EXPECT_EQ(LogOf(id), "\nerror: docker not found (run 'morlisk doctor')\n");
}

TEST_F(EngineRunTest, DownWithoutACluster) {
  execx::faketest::FakeTools tools;
  // Docker answers, but kind lists only a cluster named "other". The workspace's own cluster is
  // missing, and a down with nothing to remove counts as passed.
  tools.Rules({Rule("docker", {"version", "--format", "{{.Server.Version}} {{.Server.Arch}}"},
                    R"({"stdout": "27.1.0 amd64\n"})"),
               PrefixRule("kind", {"get", "clusters"}, R"({"stdout": "other\n"})")});
  Start(nullptr, NewEngineOperator(nullptr));
  std::string id = Run(R"({"kind":"down"})");
  EXPECT_EQ(Now(id).Status, "passed") << Now(id).Error << "\n" << LogOf(id);
  EXPECT_TRUE(LogOf(id).ends_with("nothing is up; nothing to do\n")) << LogOf(id);
}

TEST_F(EngineRunTest, EngineEventsReachTheRun) {
  execx::faketest::FakeTools tools;
  // There is no cluster yet and creating one exits with 1, so the run stops in the first of its
  // five stages.
  tools.Rules({Rule("docker", {"version", "--format", "{{.Server.Version}} {{.Server.Arch}}"},
                    R"({"stdout": "27.1.0 amd64\n"})"),
               PrefixRule("kind", {"get", "clusters"}, R"({"stdout": ""})"),
               PrefixRule("kind", {"create", "cluster"},
                          R"({"stderr": "no room for a cluster", "exit": 1})")});
  Start(nullptr, NewEngineOperator(nullptr));
  std::string id = Run(R"({"kind":"test","flow":"checkout"})");
  EXPECT_EQ(Now(id).Status, "failed");
  EXPECT_TRUE(Now(id).Error.starts_with("command failed (exit status 1): kind create cluster"))
      << Now(id).Error;
  auto snap = ui_->history().Get(id)->Snapshot();
  EXPECT_NE(snap->Log.find("==> 1/5 cluster\n"), std::string::npos) << snap->Log;
  // No scenario was started, yet all seven count as failed, so the report and the JUnit file below
  // have cases to show.
  EXPECT_NE(snap->Log.find("\n7 scenario(s): 0 passed, 7 failed\n"), std::string::npos);
  // The plan of the ui, then the engine's stage events in their JSON form.
  std::vector<std::string> kinds;
  // Flattens each event to a short string: "type stage status" when it has a stage, the type alone
  // otherwise.
  for (const json::Value& e : snap->Events) {
    const json::Value* stage = e.Find("stage");
    kinds.push_back(e.Find("type")->as_string() +
                    (stage != nullptr ? " " + stage->as_string() + " " +
                                            e.Find("status")->as_string()
                                      : ""));
  }
  // An assertion that ends the test, because the next checks index the first three entries.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], "plan");
  EXPECT_EQ(kinds[1], "stage cluster running");
  EXPECT_EQ(kinds[2], "stage cluster failed");
  // The failed cases make a report and a JUnit file.
  EXPECT_EQ(Get("/api/runs/" + id + "/report.html").status, 200);
  http::ClientResponse junit = Get("/api/runs/" + id + "/junit.xml");
  EXPECT_EQ(junit.status, 200);
  EXPECT_NE(junit.body.find("failures=\"7\""), std::string::npos) << junit.body;
}

}  // namespace
}  // namespace morlisk::ui::testing
