#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "engine/fixture_test.h"
#include "engine/job.h"

namespace morlisk::engine {
namespace {

using testing::World;

std::vector<std::string> Names(const runner::Result& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Cases) out.push_back(c.Flow + "/" + c.Name);
  return out;
}

std::vector<std::string> Requests(World& w, const std::string& path) {
  std::vector<std::string> bodies;
  for (const auto& s : w.agent.seen())
    if (s.target == path) bodies.push_back(s.body);
  return bodies;
}

TEST(Test, BrokenScenariosBecomeFailedCasesAndTheRestRuns) {
  World w({"flows", "broken"});
  TestOutcome t = w.e->Test(base::Context::Background(), w.ws, w.catalog, {"audit"}, {});
  ASSERT_FALSE(t.Error) << t.Error->Text();
  ASSERT_FALSE(t.Result.Cases.empty());
  const runner::Case& broken = t.Result.Cases.front();
  EXPECT_EQ(broken.Name, "a step that is no step");
  ASSERT_EQ(broken.Failures.size(), 1u);
  EXPECT_TRUE(broken.Failures[0].starts_with(
      "it did not run, because of what is written in it (morlisk check):\n"))
      << broken.Failures[0];
  EXPECT_EQ(Names(t.Result), (std::vector<std::string>{"audit/a step that is no step",
                                                       "audit/stock is counted",
                                                       "audit/stock is counted twice"}));
  EXPECT_EQ(t.Result.Passed + t.Result.Failed, 3);
  std::string out = w.out.str();
  EXPECT_NE(out.find("\n  FAIL  a step that is no step\n        - it did not run, because of what is "
                     "written in it (morlisk check):\n          "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n==> running flow 'audit'\n"), std::string::npos);
  EXPECT_EQ(t.Modes["audit"]["stock"], "real - image");
  EXPECT_EQ(w.calls->all().front(), "Lock morlisk");
  // The progress event of the broken case.
  bool seen = false;
  for (const auto& ev : w.events)
    seen = seen || (ev.Type == "progress" && ev.Progress && ev.Progress->Scenario == broken.Name &&
                    ev.Progress->Status == "failed" && ev.Progress->Role == "scenario");
  EXPECT_TRUE(seen);
}

TEST(Test, AnUnknownFlowEndsAtOnceAndReleasesTheLock) {
  World w;
  TestOutcome t = w.e->Test(base::Context::Background(), w.ws, w.catalog, {"nosuch"}, {});
  ASSERT_TRUE(t.Error);
  EXPECT_TRUE(t.Error->Text().starts_with("flow 'nosuch' not found in 2 .corvinth file(s)"))
      << t.Error->Text();
  EXPECT_EQ(w.calls->all(), (std::vector<std::string>{"Lock morlisk", "Release"}));
  EXPECT_TRUE(t.Result.Cases.empty());
}

TEST(Test, AnEmptyListTakesAndReleasesTheLock) {
  World w;
  TestOutcome t = w.e->Test(base::Context::Background(), w.ws, w.catalog, {}, {});
  EXPECT_FALSE(t.Error);
  EXPECT_TRUE(t.Result.Cases.empty());
  EXPECT_TRUE(t.Modes.empty());
  EXPECT_EQ(w.calls->all(), (std::vector<std::string>{"Lock morlisk", "Release"}));
}

TEST(Test, AFailedDeployOfOneGroupLetsTheNextRun) {
  World w;
  w.cluster->fail_times["Apply"] = 1;  // the first group's namespace.yaml
  TestOutcome t =
      w.e->Test(base::Context::Background(), w.ws, w.catalog, {"checkout", "audit"}, {});
  ASSERT_FALSE(t.Error) << t.Error->Text();
  ASSERT_GE(t.Result.Cases.size(), 3u);
  EXPECT_EQ(t.Result.Cases[0].Flow, "checkout");
  EXPECT_EQ(t.Result.Cases[0].Failures,
            std::vector<std::string>{"the flow did not run: Apply failed"});
  EXPECT_NE(w.out.str().find("\nerror: flow 'checkout' did not run: Apply failed\n"),
            std::string::npos);
  EXPECT_EQ(t.Result.Cases[1].Flow, "audit");
  EXPECT_NE(w.out.str().find("\n==> running flow 'audit'\n"), std::string::npos);
}

TEST(Test, AFailedClusterStageEndsTheRun) {
  World w;
  w.cluster->exists_error = base::Error("kind cannot list");
  TestOutcome t =
      w.e->Test(base::Context::Background(), w.ws, w.catalog, {"checkout", "audit"}, {});
  ASSERT_TRUE(t.Error);
  EXPECT_TRUE(IsClusterFailure(*t.Error));
  EXPECT_EQ(Names(t.Result), std::vector<std::string>{"checkout/an order is placed"});
  EXPECT_EQ(w.calls->all().back(), "Release");
}

TEST(Test, TogetherPlansOneGroupNamedAfterItsOnlyFlow) {
  World w({"flows", "broken"});
  TestOptions options;
  options.Together = true;
  options.Only = [](const corvinth::File&, const corvinth::Scenario& s) {
    return s.Name == "stock is counted" || s.Name == "a step that is no step";
  };
  TestOutcome t = w.e->Test(base::Context::Background(), w.ws, w.catalog, {"audit", "checkout"},
                            options);
  ASSERT_FALSE(t.Error) << t.Error->Text();
  std::vector<std::string> plans;
  for (const auto& ev : w.events)
    if (ev.Type == "plan") plans.push_back(ev.Flow);
  EXPECT_EQ(plans, std::vector<std::string>{"audit"});
  EXPECT_EQ(Names(t.Result), (std::vector<std::string>{"audit/a step that is no step",
                                                       "audit/stock is counted"}));
  EXPECT_FALSE(t.Modes.count("checkout"));
}

TEST(Test, TheRunStageSaysHowManyScenariosFailed) {
  struct Case {
    int http_status;
    std::string stage;
  };
  for (const Case& c : {Case{200, "run passed"}, Case{500, "run failed: 2 scenario(s) failed"}}) {
    World w;
    w.agent.Script("POST /http",
                   {{200, base::Format(R"({"status":%d,"body":""})", c.http_status)}});
    TestOutcome t = w.e->Test(base::Context::Background(), w.ws, w.catalog, {"audit"}, {});
    ASSERT_FALSE(t.Error) << t.Error->Text();
    std::vector<std::string> runs;
    for (const auto& s : w.Stages())
      if (s.rfind("run ", 0) == 0) runs.push_back(s);
    EXPECT_EQ(runs, (std::vector<std::string>{"run running", c.stage})) << c.http_status;
  }
}

TEST(Test, AFailedAgentConnectionMakesDidNotRunCases) {
  World w;
  w.cluster->fail.emplace("Forward", base::Error("kubectl port-forward to morlisk-agent did not start: x"));
  TestOutcome t = w.e->Test(base::Context::Background(), w.ws, w.catalog, {"audit"}, {});
  ASSERT_FALSE(t.Error);
  ASSERT_EQ(t.Result.Cases.size(), 2u);
  for (const auto& c : t.Result.Cases)
    EXPECT_EQ(c.Failures, std::vector<std::string>{
                              "the flow did not run: kubectl port-forward to morlisk-agent did not start: x"});
  EXPECT_EQ(w.Stages().back(),
            "run failed: kubectl port-forward to morlisk-agent did not start: x");
}

TEST(Test, SkipDeployToleratesAMissingServiceSecretAndRestoresFirst) {
  World w;
  ::unsetenv("ORDERS_KEY");
  w.cluster->exists = true;
  w.cluster->secret_values["morlisk-secrets/agent-token"] = "tok-from-the-cluster";
  TestOptions options;
  options.SkipDeploy = true;
  TestOutcome t = w.e->Test(base::Context::Background(), w.ws, w.catalog, {"checkout"}, options);
  ASSERT_FALSE(t.Error);
  EXPECT_FALSE(w.calls->hasPrefix("Exists")) << "nothing is deployed";
  EXPECT_TRUE(w.calls->has("RestoreEnv"));
  EXPECT_NE(w.out.str().find("\n==> running flow 'checkout'\n"), std::string::npos);
  for (const auto& s : w.agent.seen()) EXPECT_EQ(s.authorization, "Bearer tok-from-the-cluster");
}

TEST(Test, CancellingDuringAScenarioKeepsTheFinishedCases) {
  World w;
  w.agent.Script("POST /http", {{200, R"({"status":200,"body":""})"}});
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Cancelled while the second scenario of audit checks what its service received.
  auto record = w.e->OnEvent;
  w.e->OnEvent = [&, cancel = cancel](const Event& ev) {
    record(ev);
    if (ev.Progress && ev.Progress->Scenario == "stock is counted twice" &&
        ev.Progress->Role == "then" && ev.Progress->Status == "running")
      cancel();
  };
  TestOutcome t = w.e->Test(ctx, w.ws, w.catalog, {"audit", "checkout"}, {});
  ASSERT_TRUE(t.Error);
  EXPECT_TRUE(t.Error->Is(base::ErrCancelled()));
  EXPECT_EQ(Names(t.Result), std::vector<std::string>{"audit/stock is counted"});
  EXPECT_EQ(t.Result.Passed, 1);
  EXPECT_EQ(w.Stages().back(), "run cancelled");
  EXPECT_EQ(w.calls->all().back(), "Release");
  EXPECT_TRUE(w.calls->has("stop forward"));
  EXPECT_FALSE(t.Modes.count("checkout")) << "the next group does not start";
}

TEST(Clean, AFreshGroupRecordsTheSeededTablesThenTheNextFlowCleansAroundThem) {
  World w;
  TestOptions options;
  options.Together = true;
  TestOutcome t =
      w.e->Test(base::Context::Background(), w.ws, w.catalog, {"audit", "checkout"}, options);
  ASSERT_FALSE(t.Error) << t.Error->Text();
  EXPECT_EQ(Requests(w, "/seeded").size(), 1u);
  auto resets = Requests(w, "/reset");
  ASSERT_GE(resets.size(), 1u);
  EXPECT_NE(resets.front().find(R"("keep":{"orders":["items"]})"), std::string::npos)
      << resets.front();
  EXPECT_EQ(*base::ReadFile(w.Work("together") + "/seeded.json"), R"({"orders":["items"]})");
  EXPECT_NE(w.out.str().find("  cleaning what other runs left (--keep-data keeps it)\n"),
            std::string::npos);
}

// A group deployed on a namespace that was kept, without seeded.json.
void Reused(World& w) {
  ASSERT_TRUE(w.e->Up(base::Context::Background(), w.ws, w.Plan("checkout"), {}).ok());
  ASSERT_TRUE(base::RemoveAll(w.Work("checkout") + "/seeded.json").ok());
  std::string applied = w.cluster->applied_texts.back();
  auto at = applied.find("morlisk.dev/shape: ");
  std::string shape(base::TrimSpace(applied.substr(at + 19, applied.find('\n', at) - at - 19)));
  shape = std::string(base::TrimSuffix(base::TrimPrefix(shape, "\""), "\""));
  w.cluster->exists = true;
  w.cluster->active = {"checkout", shape};
  w.cluster->secret_values["morlisk-secrets/agent-token"] = "tok";
  w.out.str("");
}

TEST(Clean, AReusedEnvironmentWithoutSeededTablesKeepsWhatHoldsRows) {
  World w;
  Reused(w);
  size_t seeded_before = Requests(w, "/seeded").size();
  w.agent.Script("POST /seeded", {{200, R"({"tables":{"orders":["items","customers"]}})"}});
  TestOutcome t = w.e->Test(base::Context::Background(), w.ws, w.catalog, {"checkout"}, {});
  ASSERT_FALSE(t.Error) << t.Error->Text();
  std::string out = w.out.str();
  EXPECT_NE(out.find("  the databases keep their data: it is not known which rows came with the "
                     "deploy. Use --reset to empty them\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Requests(w, "/seeded").size(), seeded_before + 1) << "the agent is asked again";
  auto resets = Requests(w, "/reset");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_NE(resets[0].find(R"("keep":{"orders":["items","customers"]})"), std::string::npos)
      << resets[0];
}

TEST(Clean, KeepDataOnAReusedEnvironmentSaysAndSendsNothing) {
  World w;
  Reused(w);
  TestOptions options;
  options.KeepData = true;
  size_t seeded_before = Requests(w, "/seeded").size();
  TestOutcome t = w.e->Test(base::Context::Background(), w.ws, w.catalog, {"checkout"}, options);
  ASSERT_FALSE(t.Error) << t.Error->Text();
  EXPECT_EQ(w.out.str().find("keep their data"), std::string::npos);
  EXPECT_EQ(w.out.str().find("cleaning what other runs left"), std::string::npos);
  EXPECT_TRUE(Requests(w, "/reset").empty());
  EXPECT_EQ(Requests(w, "/seeded").size(), seeded_before);
}

TEST(Clean, ASeededFileThatIsNoJSONStopsTheFlow) {
  World w;
  Reused(w);
  ASSERT_TRUE(base::WriteFile(w.Work("checkout") + "/seeded.json", "{not json").ok());
  TestOutcome t = w.e->Test(base::Context::Background(), w.ws, w.catalog, {"checkout"}, {});
  ASSERT_FALSE(t.Error);
  ASSERT_EQ(t.Result.Cases.size(), 1u);
  EXPECT_TRUE(t.Result.Cases[0].Failures[0].starts_with("the flow did not run: " +
                                                        w.Work("checkout") + "/seeded.json: "))
      << t.Result.Cases[0].Failures[0];
}

TEST(Run, AddressesOfServicesThenInfrastructure) {
  World w;
  plan::Plan p = w.Plan("checkout");
  EXPECT_EQ(base::Join(addresses(w.ws, p), " "),
            "orders:8080 orders-real:8080 orders:9901 payments:9090 payments-real:9090 "
            "payments:9901 " + base::Join(infraAddresses(w.ws, p), " "));
  EXPECT_EQ(infraAddresses(w.ws, p).size(), 1u);
}

TEST(Run, RestartingAMockIsRefused) {
  World w;
  job j;
  j.e = w.e.get();
  j.lw = std::make_shared<const model::LoadedWorkspace>(w.ws);
  j.p = w.Plan("checkout");
  j.cl = w.cluster;
  auto client = agentapi::NewAgentClient(base::Context::Background(), w.agent.Base());
  auto r = j.makeRunner(client, false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto restarted = (*r)->Restart(base::Context::Background(), "payments", {{"A", "1"}});
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error().Text(), "[payments] does not run for real in this flow");
  EXPECT_FALSE(w.calls->hasPrefix("Restart"));
  EXPECT_TRUE((*r)->Restore(base::Context::Background()).ok());
  EXPECT_FALSE(w.calls->has("RestoreEnv")) << "nothing changed yet";
}

TEST(Run, RestartValuesWithSecretsReachTheDeploymentOnlyThroughASecret) {
  World w;
  w.e->secrets = secret::Values{{"ORDERS_KEY", testing::kOrdersKey}};
  job j;
  j.e = w.e.get();
  j.lw = std::make_shared<const model::LoadedWorkspace>(w.ws);
  j.p = w.Plan("checkout");
  j.cl = w.cluster;
  auto client = agentapi::NewAgentClient(base::Context::Background(), w.agent.Base());
  auto r = j.makeRunner(client, false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto restarted = (*r)->Restart(base::Context::Background(), "orders",
                                 {{"API_KEY", std::string("key ") + testing::kOrdersKey},
                                  {"MODE", "slow"},
                                  {"OLD", std::nullopt}});
  ASSERT_TRUE(restarted.ok()) << restarted.error().Text();
  EXPECT_TRUE(w.calls->has("Restart orders API_KEY=(morlisk-restarts orders.API_KEY) MODE=slow "
                           "OLD=(removed)"))
      << base::Join(w.calls->all(), "\n");
  ASSERT_EQ(w.cluster->secrets_applied.size(), 1u);
  const std::string& secret = w.cluster->secrets_applied[0];
  EXPECT_NE(secret.find("name: morlisk-restarts"), std::string::npos) << secret;
  EXPECT_NE(secret.find("namespace: depot"), std::string::npos) << secret;
  EXPECT_NE(secret.find(testing::kOrdersKey), std::string::npos) << secret;
  EXPECT_EQ(secret.find("slow"), std::string::npos) << "plain values stay in the deployment";
  EXPECT_FALSE(w.InAnyFile(testing::kOrdersKey));

  // Without a secret in the values, no Secret is applied.
  ASSERT_TRUE((*r)->Restart(base::Context::Background(), "orders", {{"MODE", "fast"}}).ok());
  EXPECT_EQ(w.cluster->secrets_applied.size(), 1u);
}

}  // namespace
}  // namespace morlisk::engine
