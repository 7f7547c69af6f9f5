#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "engine/fixture_test.h"
#include "engine/job.h"
#include "k8s/objects.h"

namespace morlisk::engine {
namespace {

using testing::World;

// Compares whole lines, so "Delete" does not match a recorded "DeleteNamespace"; checks on the
// start of a line use hasPrefix instead.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A line that is absent gives lines.size(), the largest possible result, so EXPECT_LT(Index(a),
// Index(b)) can pass only when a was really recorded.
size_t Index(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// The shape annotation that the last deploy gave its Namespace.
std::string LastShape(World& w) {
  // At least one deploy must have applied something first, since back() on an empty list is
  // undefined.
  std::string applied = w.cluster->applied_texts.back();
  auto at = applied.find("morlisk.dev/shape: ");
  if (at == std::string::npos) return "";
  // The key with its colon and space is 19 characters long, so the value starts at at + 19 and
  // runs to the end of that line. A value written as "ab12" in quotes comes back as ab12, which is
  // the form the active shape is compared in.
  std::string shape(base::TrimSpace(applied.substr(at + 19, applied.find('\n', at) - at - 19)));
  return std::string(base::TrimSuffix(base::TrimPrefix(shape, "\""), "\""));
}

// A second deploy of the same flow on the cluster that the first one left.
void Redeploy(World& w) {
  // The cluster reports the flow and shape of the first deploy, which is what lets the next Up
  // keep the namespace. The shape is read from applied_texts, which is not cleared here. The
  // calls, secrets and output are emptied so that later checks, such as secrets_applied[1], see
  // the second deploy alone.
  w.cluster->exists = true;
  w.cluster->active = {"checkout", LastShape(w)};
  w.calls->lines.clear();
  w.cluster->secrets_applied.clear();
  w.out.str("");
}

std::string Unquoted(std::string_view s) {
  return std::string(base::TrimSuffix(base::TrimPrefix(base::TrimSpace(s), "\""), "\""));
}

TEST(Up, FirstDeployMakesTheClusterAFreshNamespaceAndRecordsTheSeededTables) {
  World w;
  plan::Plan p = w.Plan("checkout");
  auto path = w.e->Up(base::Context::Background(), w.ws, p, {});
  ASSERT_TRUE(path.ok()) << path.error().Text() << "\n" << w.out.str();
  EXPECT_EQ(*path, w.Work("checkout") + "/resources.yaml");
  auto calls = w.calls->all();
  // The lock is the first call and its release the last, so nothing touches the cluster outside
  // it.
  EXPECT_EQ(calls.front(), "Lock morlisk");
  EXPECT_EQ(calls.back(), "Release");
  EXPECT_TRUE(Has(calls, "Create kind-config.yaml"));
  EXPECT_FALSE(Has(calls, "DeleteNamespace"));
  EXPECT_FALSE(Has(calls, "RestoreEnv"));
  EXPECT_TRUE(Has(calls, "Ask ghcr.io/depot/orders:latest"));
  EXPECT_TRUE(Has(calls, "LoadImages morlisk.local/runtime:0.4.0-0123456789ab"));
  // The namespace has to exist before the objects that live in it can be applied.
  EXPECT_LT(Index(calls, "Apply namespace.yaml"), Index(calls, "Apply resources.yaml"));
  EXPECT_FALSE(w.calls->hasPrefix("Apply base.yaml")) << "postgres prepares nothing here";
  auto config = base::ReadFile(w.Work("checkout") + "/kind-config.yaml");
  ASSERT_TRUE(config.ok());
  // The first free port from 30080 on: 30080 itself unless another program holds it.
  auto port_at = config->find("hostPort: ");
  ASSERT_NE(port_at, std::string::npos) << *config;
  // "hostPort: " is 10 characters long, and stoi stops at the first character after the digits, so
  // the rest of the config does no harm.
  int port = std::stoi(config->substr(port_at + 10));
  // The accepted ports are the hundred from 30080 to 30179; a fixed number would fail on a machine
  // where 30080 is taken.
  EXPECT_GE(port, 30080);
  EXPECT_LT(port, 30180);
  EXPECT_EQ(config->find("containerdConfigPatches"), std::string::npos);
  auto seeded = base::ReadFile(w.Work("checkout") + "/seeded.json");
  ASSERT_TRUE(seeded.ok());
  EXPECT_EQ(*seeded, R"({"orders":["items"]})");

  // The whole list is compared, so a stage that is added, dropped or reordered has to be changed
  // here and in the "1/5" heading below.
  EXPECT_EQ(w.Stages(), (std::vector<std::string>{"cluster running", "cluster passed",
                                                  "images running", "images passed",
                                                  "namespace running", "namespace passed",
                                                  "apply running", "apply passed",
                                                  "rollout running", "rollout passed"}));
  std::string out = w.out.str();
  EXPECT_NE(out.find("\n==> 1/5 cluster\n  the entrypoint of the flows will be on "
                     "http://localhost:" + std::to_string(port) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  no local builds; real services use published images\n"), std::string::npos);
  EXPECT_NE(out.find("  waiting for morlisk-agent, postgres, orders"), std::string::npos);
}

TEST(Up, SecretsReachTheClusterOnlyThroughTheSecretWithARandomAgentToken) {
  World w;
  auto path = w.e->Up(base::Context::Background(), w.ws, w.Plan("checkout"), {});
  ASSERT_TRUE(path.ok()) << path.error().Text();
  // Later lines index this list by position, so the order registries, then secrets, is part of
  // what is tested.
  ASSERT_EQ(w.cluster->secrets_applied.size(), 2u) << "the registries, then the secrets";
  const std::string& secrets = w.cluster->secrets_applied[1];
  EXPECT_NE(secrets.find("name: morlisk-secrets"), std::string::npos) << secrets;
  EXPECT_NE(secrets.find("namespace: depot"), std::string::npos);
  EXPECT_NE(secrets.find(testing::kOrdersKey), std::string::npos) << secrets;
  auto token_at = secrets.find("agent-token: ");
  ASSERT_NE(token_at, std::string::npos);
  // "agent-token: " is 13 characters long; the value is cut at the end of its line and freed of
  // quotes, so that the bare token can be searched for in files and compared with the agent's
  // requests.
  std::string token =
      Unquoted(secrets.substr(token_at + 13, secrets.find('\n', token_at) - token_at - 13));
  EXPECT_EQ(token.size(), 43u) << token;
  EXPECT_FALSE(w.InAnyFile(testing::kOrdersKey)) << "the work folder holds no secret value";
  EXPECT_FALSE(w.InAnyFile(token));
  EXPECT_EQ(w.out.str().find(testing::kOrdersKey), std::string::npos);
  // The agent must be called with the very token that went into the Secret, or the two sides would
  // not agree.
  for (const auto& seen : w.agent.seen()) EXPECT_EQ(seen.authorization, "Bearer " + token);
  const std::string& registries = w.cluster->secrets_applied[0];
  EXPECT_NE(registries.find("kubernetes.io/dockerconfigjson"), std::string::npos);
  EXPECT_EQ(w.out.str().find("the cluster pulls from"), std::string::npos) << "no login";

  // A separate World has no namespace to keep, so its token must be newly made. Finding the first
  // token again would mean that it is fixed or derived from the plan.
  World again;
  ASSERT_TRUE(again.e->Up(base::Context::Background(), again.ws, again.Plan("checkout"), {}).ok());
  EXPECT_EQ(again.cluster->secrets_applied[1].find(token), std::string::npos)
      << "every new namespace has a token of its own";
}

TEST(Up, TheSameFlowAndShapeKeepTheNamespaceAndItsToken) {
  World w;
  plan::Plan p = w.Plan("checkout");
  ASSERT_TRUE(w.e->Up(base::Context::Background(), w.ws, p, {}).ok());
  Redeploy(w);
  // The key is the Secret's name, a slash and the entry's name. Without this value the token
  // cannot be read back and the namespace would be replaced, as a later test shows.
  w.cluster->secret_values["morlisk-secrets/agent-token"] = "kept-token-of-the-agent";
  // The agent's request list is not cleared by Redeploy, so the count before the second Up is the
  // baseline for the check that no request was added.
  size_t asked = w.agent.seen().size();
  auto path = w.e->Up(base::Context::Background(), w.ws, p, {});
  ASSERT_TRUE(path.ok()) << path.error().Text();
  auto calls = w.calls->all();
  EXPECT_TRUE(Has(calls, "RestoreEnv"));
  EXPECT_FALSE(Has(calls, "DeleteNamespace"));
  EXPECT_FALSE(w.calls->hasPrefix("Create"));
  EXPECT_NE(w.out.str().find("  reusing kind cluster 'morlisk'\n"), std::string::npos);
  // The kept token is written into the Secret again; a new one would lock the engine out of an
  // agent still running with the old one.
  EXPECT_NE(w.cluster->secrets_applied[1].find("kept-token-of-the-agent"), std::string::npos);
  EXPECT_TRUE(base::Exists(w.Work("checkout") + "/seeded.json")) << "kept with the namespace";
  EXPECT_EQ(w.agent.seen().size(), asked) << "no seeded tables are asked of a kept namespace";
}

TEST(Up, AnotherFlowReplacesTheNamespaceAndForgetsTheSeededTables) {
  World w;
  w.cluster->exists = true;
  // A flow other than the planned one is active, which alone is a reason to replace the namespace.
  w.cluster->active = {"audit", "x"};
  ASSERT_TRUE(base::MakeDirs(w.Work("checkout")).ok());
  ASSERT_TRUE(base::WriteFile(w.Work("checkout") + "/seeded.json", R"({"old":["t"]})").ok());
  // The agent answers with no tables, so the file must end as {} and not as the old record. What
  // is stored is the value of "tables", not the whole answer.
  w.agent.Script("POST /seeded", {{200, R"({"tables":{}})"}});
  ASSERT_TRUE(w.e->Up(base::Context::Background(), w.ws, w.Plan("checkout"), {}).ok());
  EXPECT_NE(w.out.str().find("  flow 'audit' is active; replacing it (one flow per cluster for now)\n"),
            std::string::npos);
  auto calls = w.calls->all();
  EXPECT_LT(Index(calls, "DeleteNamespace"), Index(calls, "Apply namespace.yaml"));
  EXPECT_EQ(*base::ReadFile(w.Work("checkout") + "/seeded.json"), "{}");
}

// The arguments are the active flow, the active shape and the namespace about to be applied; an
// empty result means that nothing has to be replaced. With no active flow there is nothing to
// replace, and a different flow is named as the reason even when the shapes are equal.
TEST(Up, ReplacesReasons) {
  k8s::Value ns = k8s::NamespaceObject("depot", "checkout", "s1");
  EXPECT_EQ(replaces("", "", ns), "");
  EXPECT_EQ(replaces("checkout", "s1", ns), "");
  EXPECT_EQ(replaces("audit", "s1", ns),
            "flow 'audit' is active; replacing it (one flow per cluster for now)");
  EXPECT_EQ(replaces("checkout", "s2", ns),
            "flow 'checkout' has other services or infrastructure than the last time; starting it "
            "from scratch");
  // Cluster::Active leaves the shape empty while a namespace is being deleted, so the same flow
  // name with no shape must still give a reason. Otherwise Up would deploy into a namespace that
  // is about to vanish.
  EXPECT_EQ(replaces("checkout", "", ns).empty(), false) << "a namespace being deleted";
}

TEST(Up, AKeptNamespaceWhoseTokenCannotBeReadStartsFromScratch) {
  World w;
  plan::Plan p = w.Plan("checkout");
  ASSERT_TRUE(w.e->Up(base::Context::Background(), w.ws, p, {}).ok());
  // Flow and shape match here, but no secret value is set, so the unreadable token is the one
  // cause of the fresh start.
  Redeploy(w);
  ASSERT_TRUE(w.e->Up(base::Context::Background(), w.ws, p, {}).ok());
  EXPECT_TRUE(w.calls->has("DeleteNamespace"));
  EXPECT_NE(w.out.str().find("  the agent's token of flow 'checkout' cannot be read (no such "
                             "secret value); starting it from scratch\n"),
            std::string::npos)
      << w.out.str();
}

TEST(Up, AMissingSecretStopsBeforeAnyStage) {
  World w;
  ::unsetenv("ORDERS_KEY");
  auto path = w.e->Up(base::Context::Background(), w.ws, w.Plan("checkout"), {});
  ASSERT_FALSE(path.ok());
  EXPECT_NE(path.error().Text().find("ORDERS_KEY"), std::string::npos) << path.error().Text();
  // The secrets are checked after the lock is taken and before the first stage, so the early
  // return still has to release the lock, and neither a stage nor any output may appear.
  EXPECT_EQ(w.calls->all(), (std::vector<std::string>{"Lock morlisk", "Release"}));
  EXPECT_EQ(w.out.str(), "");
}

TEST(Up, ClusterStageFailureIsMarkedAndHidesSecrets) {
  World w;
  // The secret's value is planted in a tool's error text. It must be replaced by its name both in
  // the returned error and in the reported stage line.
  w.cluster->exists_error = base::Error(std::string("kind says ") + testing::kOrdersKey);
  auto path = w.e->Up(base::Context::Background(), w.ws, w.Plan("checkout"), {});
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().Text(), "kind says (secret ORDERS_KEY)");
  EXPECT_EQ(w.Stages(), (std::vector<std::string>{"cluster running",
                                                  "cluster failed: kind says (secret ORDERS_KEY)"}));
  EXPECT_EQ(w.calls->all().back(), "Release");

  World w2;
  w2.cluster->exists_error = base::Error("kind cannot list");
  auto plain = w2.e->Up(base::Context::Background(), w2.ws, w2.Plan("checkout"), {});
  ASSERT_FALSE(plain.ok());
  // An error from the cluster stage carries a mark that callers can ask for; the image failure in
  // the next test must not carry it.
  EXPECT_TRUE(IsClusterFailure(plain.error()));
}

TEST(Up, ImagesThatCannotBeHadNameTheirServicesAndHosts) {
  World w;
  plan::PlanChoices choices;
  choices.With = {"payments"};
  // A refused image is told apart from other failures, since the advice names the registry host to
  // log in to and the service that could be built locally.
  w.docker->answers["ghcr.io/depot/orders:latest"] = {execx::ImageNoAccess, "denied"};
  auto path = w.e->Up(base::Context::Background(), w.ws, w.Plan("checkout"), {});
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().Text(),
            "1 image(s) not available. ghcr.io refused access: log in (docker login ghcr.io) with a "
            "user that can read the image, and check its name and tag. Otherwise, choose a version "
            "that is published (--tag <service>=<tag>) or build them here (--local orders)");
  EXPECT_FALSE(IsClusterFailure(path.error()));
  EXPECT_NE(w.out.str().find("  no access: ghcr.io/depot/orders:latest\n"), std::string::npos);
  // All images are checked before any is built or loaded, so a refusal costs no build time and
  // leaves a running flow as it was.
  EXPECT_FALSE(w.calls->hasPrefix("BuildRuntime")) << "nothing is built or loaded";
  EXPECT_FALSE(w.calls->hasPrefix("Active")) << "the namespace is not touched";
}

TEST(Up, CancellingTheRolloutReportsTheStageCancelled) {
  World w;
  w.cluster->hang_rollouts = true;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  w.cluster->on_rollouts = [cancel = cancel] {
    // The cancel function is copied into the detached thread, which may outlive this callback, and
    // the callback returns without waiting for it. The hanging rollout then ends through the
    // context alone.
    std::thread([cancel] { cancel(); }).detach();
  };
  auto path = w.e->Up(ctx, w.ws, w.Plan("checkout"), {});
  ASSERT_FALSE(path.ok());
  EXPECT_TRUE(path.error().Is(base::ErrCancelled()));
  // A cancelled stage is reported as cancelled rather than failed, and the lock is released as on
  // any other way out.
  EXPECT_EQ(w.Stages().back(), "rollout cancelled");
  EXPECT_EQ(w.calls->all().back(), "Release");
}

TEST(Up, TwoUpsOfOneEngineBuildOnceAndGetTheAgentImageOnce) {
  World w;
  plan::PlanChoices choices;
  choices.Local = {"orders"};
  plan::Plan p = w.Plan("checkout", choices);
  ASSERT_TRUE(w.e->Up(base::Context::Background(), w.ws, p, {}).ok()) << w.out.str();
  // The call list is deliberately not cleared between the two runs, so the counts below cover
  // both.
  w.cluster->exists = true;
  ASSERT_TRUE(w.e->Up(base::Context::Background(), w.ws, p, {}).ok()) << w.out.str();
  int builds = 0, runtimes = 0;
  for (const auto& l : w.calls->all()) {
    // rfind with position 0 tests for a prefix, and the result adds 1 or 0 to the count.
    builds += l.rfind("Build orders", 0) == 0;
    runtimes += l.rfind("BuildRuntime", 0) == 0;
  }
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(runtimes, 1);
}

TEST(Down, Cases) {
  {
    World w;
    auto removed = w.e->Down(base::Context::Background(), w.ws);
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(*removed);
    // The exact list shows that Down stops after asking whether the cluster exists, still under
    // the lock.
    EXPECT_EQ(w.calls->all(), (std::vector<std::string>{"Lock morlisk", "Exists", "Release"}));
  }
  {
    World w;
    w.cluster->exists = true;
    auto removed = w.e->Down(base::Context::Background(), w.ws);
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    EXPECT_TRUE(w.calls->has("Delete"));
  }
  {
    World w;
    Shared shared;
    // With Shared set, Down removes the namespace and leaves the cluster standing. An existing
    // cluster without an active flow therefore counts as nothing removed.
    w.e->Shared = &shared;
    w.cluster->exists = true;
    auto removed = w.e->Down(base::Context::Background(), w.ws);
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(*removed) << "nothing of the team is up";
    EXPECT_FALSE(w.calls->hasPrefix("Lock")) << "the team server holds the lock";
    w.cluster->active = {"checkout", "s"};
    removed = w.e->Down(base::Context::Background(), w.ws);
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    EXPECT_TRUE(w.calls->has("DeleteNamespace"));
    EXPECT_FALSE(w.calls->has("Delete"));
  }
}

TEST(Lock, NoWaitFailsAtOnceAndWaitingShowsWhoHoldsIt) {
  {
    World w;
    // NoWait turns a held lock into an immediate error, before anything is printed.
    w.e->NoWait = true;
    w.cluster->fail.emplace("Lock", base::Error("cluster 'morlisk' is in use by another morlisk; "
                                                "wait for it to finish"));
    auto path = w.e->Up(base::Context::Background(), w.ws, w.Plan("checkout"), {});
    ASSERT_FALSE(path.ok());
    EXPECT_TRUE(path.error().Text().ends_with("; wait for it to finish"));
    EXPECT_EQ(w.out.str(), "");
  }
  {
    World w;
    w.e->What = "morlisk up --flow checkout";
    w.cluster->fail.emplace("Lock", base::Error("unused"));
    // Nobody releases the lock in this case, so the timeout is what ends the wait, and it surfaces
    // as ErrCancelled.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(200));
    auto path = w.e->Up(ctx, w.ws, w.Plan("checkout"), {});
    ASSERT_FALSE(path.ok());
    EXPECT_TRUE(path.error().Is(base::ErrCancelled()));
    EXPECT_EQ(w.out.str(), "waiting: cluster 'morlisk' is in use by 'someone' since 10:00\n");
    // What replaces the plain "morlisk" as the holder's text. There is no Release, because the
    // lock was never obtained.
    EXPECT_EQ(w.calls->all(), std::vector<std::string>{"Lock morlisk up --flow checkout"});
  }
}

TEST(Clock, PhasesUnderATenthAreLeftOutAndRepeatsAddUp) {
  Engine e;
  int64_t now_ms = 0;
  // The clock reads now_ms by reference, so advancing the variable moves time; one millisecond is
  // 1000000 nanoseconds.
  e.now = [&] { return base::FromUnixNanos(now_ms * 1000000); };
  e.phase("cluster");
  now_ms += 99;
  e.phase("images");
  now_ms += 100;
  e.phase("cluster");
  now_ms += 300;
  // An empty name closes the running phase without opening another. Cluster has 99 + 300 = 399 ms,
  // shown as 0.4s, images has 100 ms, just enough to be listed, and the total of 499 ms is shown
  // as 0.5s. Had the first 99 ms been dropped before adding, cluster would read 0.3s.
  e.phase("");
  EXPECT_EQ(e.summary(), "time: 0.5s (cluster 0.4s, images 0.1s)");
  Engine quiet;
  // The copied clock still refers to the same now_ms, so it goes on from 499; the 50 ms phase is
  // too short to list and the summary is empty.
  quiet.now = e.now;
  quiet.phase("a");
  now_ms += 50;
  quiet.phase("");
  EXPECT_EQ(quiet.summary(), "");
}

}  // namespace
}  // namespace morlisk::engine
