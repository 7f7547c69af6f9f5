// The test command, run as the built program with the fake tool kit in place of docker, kind and
// kubectl, and a fake agent behind the port-forward.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agentapi/fake_agent_test.h"
#include "base/files.h"
#include "base/text.h"
#include "cli/env_fixture_test.h"
#include "json/value.h"

namespace morlisk::cli {
namespace {

using clitest::Outcome;
using envtest::Env;
using envtest::InDepot;
using envtest::kInDepot;
using envtest::Listed;
using execx::faketest::PrefixRule;
using execx::faketest::Rule;

// Answers the question for the docker server's version, so that docker appears to be running.
std::string DockerUp() {
  return Rule("docker", {"version", "--format", "{{.Server.Version}} {{.Server.Arch}}"},
              R"({"stdout":"27.1.1 amd64\n"})");
}

// The environment that 'up' left: the cluster, the agent's token in its Secret, a port-forward
// that leads to the fake agent, and deployments without saved environments.
struct Deployed : Env {
  // Runs before the constructor's body, which needs its port for the port-forward rule.
  agentapi::testing::FakeAgent agent;

  Deployed() {
    std::string port = agent.Base().substr(agent.Base().rfind(':') + 1);
    // The port-forward rule prints the line that announces the forwarding, with the fake agent's
    // port in it, and then sleeps, because a real port-forward also stays in the foreground. The
    // last rule covers the remaining kubectl calls in this environment with an empty list.
    world.Rules({
        DockerUp(),
        Listed(),
        Rule("kubectl", InDepot({"get", "secret", "morlisk-secrets", "-o", "jsonpath={.data.agent-token}"}),
             R"({"stdout":"dG9r"})"),
        PrefixRule("kubectl", InDepot({"port-forward", "svc/morlisk-agent"}),
                   R"({"run":["sh","-c","echo 'Forwarding from 127.0.0.1:)" + port +
                       R"( -> 8080'; exec sleep 600"]})"),
        Rule("kubectl", InDepot({"get", "deployments", "-o", "json"}), R"({"stdout":"{\"items\":[]}"})"),
        PrefixRule("kubectl", kInDepot, R"({"stdout":"{\"items\":[]}"})"),
    });
    // The agent itself answers 200 while the service's response inside is a 500, so the call works
    // and the scenario fails. Tests that need a passing scenario script this path again.
    agent.Script("POST /http", {{200, R"({"status":500,"body":"down"})"}});
    agent.Script("POST /reset", {{200, "{}"}});
  }
  // The requests in the order the agent saw them, in the form "GET /health".
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& s : agent.seen()) out.push_back(s.method + " " + s.target);
    return out;
  }
  // The runs in the workspace's history, as their JSON files.
  std::vector<json::Value> Runs() {
    std::vector<json::Value> out;
    // With the error code a missing folder gives an empty listing and no exception, so no history
    // at all reads as no runs.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(ws + "/.morlisk/runs", ec)) {
      // The HTML reports lie in the same folder and are passed over. A file that cannot be read or
      // parsed is skipped too and shows up as a missing run in the counts.
      if (entry.path().extension() != ".json") continue;
      auto text = base::ReadFile(entry.path().string());
      if (!text.ok()) continue;
      auto v = json::Parse(*text);
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
};

// Follows one failure through each place that shows it: exit status, output, both report files,
// the history, and the selection that --failed makes from that history.
TEST(Test, AFailingScenarioIsCountedSavedAndReported) {
  Deployed env;
  // "twice" is only a part of the scenario's name, and the report paths are relative to the
  // workspace folder in which the program runs.
  Outcome o = env.Run({"test", "--flow", "audit", "-s", "twice", "--skip-deploy", "--junit",
                       "out/junit.xml", "--report", "out/report.html"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_EQ(o.err, "") << "the failure has spoken for itself";
  EXPECT_NE(o.out.find("Flow 'audit'  (workspace depot, cluster kind-morlisk)\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\n==> running flow 'audit'\n"), std::string::npos) << o.out;
  // Checking the end of the output also fixes the order: the summary first, then one line for each
  // report.
  EXPECT_TRUE(o.out.ends_with("\n1 scenario(s): 0 passed, 1 failed\n"
                              "JUnit report: out/junit.xml\n"
                              "HTML report: out/report.html\n"))
      << o.out;
  auto junit = base::ReadFile(env.ws + "/out/junit.xml");
  ASSERT_TRUE(junit.ok());
  EXPECT_NE(junit->find("stock is counted twice"), std::string::npos);
  EXPECT_TRUE(base::ReadFile(env.ws + "/out/report.html").ok());
  // The health check has to come before any other request to the agent.
  EXPECT_EQ(env.Paths().front(), "GET /health");
  // Every request, the health check included, must carry the token that was read from the Secret.
  for (const auto& s : env.agent.seen()) EXPECT_EQ(s.authorization, "Bearer tok");

  auto runs = env.Runs();
  // Stops the test here if the count is wrong, since the next line reads the first element.
  ASSERT_EQ(runs.size(), 1u);
  json::Value run = runs[0];
  EXPECT_EQ(run["source"].as_string(), "cli");
  EXPECT_EQ(run["status"].as_string(), "failed");
  EXPECT_EQ(run["request"]["scenarios"].as_array().size(), 1u);
  EXPECT_NE(run["log"].as_string().find("==> running flow 'audit'"), std::string::npos);
  // The log takes what passes through the tee; the summary is printed past it.
  EXPECT_EQ(run["log"].as_string().find("scenario(s): 0 passed"), std::string::npos)
      << "the summary is not part of the run";
  std::string id = run["id"].as_string();
  EXPECT_TRUE(base::ReadFile(env.ws + "/.morlisk/runs/" + id + ".html").ok());

  // The scenario failed the last time: --failed runs it again.
  env.agent.Script("POST /http", {{200, R"({"status":200,"body":""})"}});
  // Names no flow and no scenario, so the total of one below shows that the selection came from
  // the saved run.
  Outcome again = env.Run({"test", "--failed", "--skip-deploy"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(again.out.ends_with("\n1 scenario(s): 1 passed, 0 failed\n")) << again.out;
}

// Having nothing to repeat is a success. That kubectl is never called and no run is saved shows
// that the command ends before the engine starts.
TEST(Test, FailedOnAnEmptyHistoryHasNothingToDo) {
  Deployed env;
  Outcome o = env.Run({"test", "--failed"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "no scenario failed the last time that it ran\n");
  EXPECT_TRUE(env.Runs().empty());
  EXPECT_EQ(env.Tools("kubectl"), std::vector<std::string>{});
}

// Each choice must be refused while planning, before kubectl or kind is called and before a run is
// recorded.
TEST(Test, BadChoicesStopBeforeAnythingIsDeployed) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The messages are compared as prefixes, so the two for --local stop where the detail begins.
  const std::vector<Case> cases = {
      {{"test", "--uses", "nosuch"}, "error: service 'nosuch' is not in the workspace catalog\n"},
      {{"test", "--uses", "payments"}, "error: payments does not run for real in any flow\n"},
      {{"test", "--flow", "audit", "--together"},
       "error: if any flags in the group [flow together] are set none of the others can be; [flow "
       "together] were all set\n"},
      {{"test", "--local", "stock=nowhere"}, "error: --local stock=nowhere: "},
      {{"test", "--local", "stock=flows"}, "error: services.stock: "},
  };
  for (const auto& c : cases) {
    // A new environment for each case, so that the recorded tool calls and runs belong to that
    // case alone.
    Deployed env;
    Outcome o = env.Run(c.args);
    EXPECT_EQ(o.status, 1) << base::Join(c.args, " ") << o.out;
    EXPECT_TRUE(o.err.starts_with(c.err)) << base::Join(c.args, " ") << "\n" << o.err;
    EXPECT_EQ(env.Tools("kubectl"), std::vector<std::string>{}) << base::Join(c.args, " ");
    EXPECT_EQ(env.Tools("kind"), std::vector<std::string>{});
    EXPECT_TRUE(env.Runs().empty());
  }
}

// The request in the history must keep the words of the command line, while the plan shows the
// service as a local build.
TEST(Test, AWorkingCopyIsRecordedAsTypedAndPlannedAsALocalBuild) {
  Deployed env;
  // The target has to exist first, because the copy puts the contents of the source folder into
  // it.
  ASSERT_TRUE(base::MakeDirs(env.ws + "/copies/stock").ok());
  clitest::CopyTree(env.ws + "/services/stock", env.ws + "/copies/stock");
  env.agent.Script("POST /http", {{200, R"({"status":200,"body":""})"}});
  // The detour through ".." shows whether the path is recorded as typed: a normalized one would
  // read copies/stock. The two --tag values check that a tag for all services and one for orders
  // are kept apart.
  Outcome o = env.Run({"test", "--flow", "audit", "-s", "counted", "--skip-deploy", "--local",
                       "stock=copies/../copies/stock", "--tag", "pr-42", "--tag", "orders=1.4"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("  stock            real - build local"), std::string::npos) << o.out;
  auto runs = env.Runs();
  ASSERT_EQ(runs.size(), 1u);
  json::Value request = runs[0]["request"];
  ASSERT_EQ(request["local"].as_array().size(), 1u);
  EXPECT_EQ(request["local"].as_array()[0].as_string(), "stock=copies/../copies/stock");
  EXPECT_EQ(request["tags"][""].as_string(), "pr-42");
  EXPECT_EQ(request["tags"]["orders"].as_string(), "1.4");
  EXPECT_TRUE(request["skipDeploy"].as_bool());
}

// The scenario is valid but has no @flow tag, so the catalog offers nothing to select.
TEST(Test, ARunInWhichNothingRanSaysSoAndFails) {
  Deployed env;
  ASSERT_TRUE(base::MakeDirs(env.ws + "/untagged").ok());
  ASSERT_TRUE(base::WriteFile(env.ws + "/untagged/stock.corvinth",
                              "Scenario: stock is counted\n"
                              "  When [HTTP] GET /stock inputs [stock]\n"
                              "  Then [stock] [HTTP] responds 200\n")
                  .ok());
  // The folder argument limits the loading to the untagged file; the workspace's own flows would
  // otherwise be found.
  Outcome o = env.Run({"test", "--skip-deploy", "untagged"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  // No plan was printed, and the checks below show that neither the history nor the agent was
  // touched.
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: there is no flow to test: tag the scenarios with @flow\n");
  EXPECT_TRUE(env.Runs().empty());
  EXPECT_TRUE(env.agent.seen().empty());
}

}  // namespace
}  // namespace morlisk::cli
