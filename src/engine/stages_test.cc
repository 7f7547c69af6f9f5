// Every deploy stage failing and cancelled, the local builds with their labelled lines, and the
// preparation of infrastructure, over the fakes.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "engine/fixture_test.h"
#include "engine/job.h"

namespace morlisk::engine {
namespace {

using testing::World;

// The stage events after the last "running" one, and whether a later stage started.
std::vector<std::string> StagesFrom(const World& w, const std::string& stage) {
  std::vector<std::string> out;
  bool on = false;
  for (const auto& s : w.Stages()) {
    on = on || s.rfind(stage + " ", 0) == 0;
    if (on) out.push_back(s);
  }
  return out;
}

struct StageCase {
  std::string stage;
  std::string at;  // the call that fails or during which the context ends
  std::function<void(World&)> setup;
};

const std::vector<StageCase>& StageCases() {
  static const std::vector<StageCase> cases = {
      {"cluster", "Exists", {}},
      {"cluster", "Create", {}},
      {"images", "BuildRuntime", {}},
      {"images", "LoadImages", {}},
      {"namespace", "DeleteNamespace",
       [](World& w) {
         w.cluster->exists = true;
         w.cluster->active = {"audit", "x"};
       }},
      {"apply", "Logins", {}},
      {"apply", "ApplySecret", {}},
      {"apply", "Apply resources.yaml", {}},
      {"rollout", "WaitRollouts", {}},
  };
  return cases;
}

TEST(Stages, AFailureEndsItsStageAndTheDeploy) {
  for (const auto& c : StageCases()) {
    World w;
    if (c.setup) c.setup(w);
    std::string op = c.at.substr(0, c.at.find(' '));
    base::Error failure("the " + op + " went wrong for " + testing::kOrdersKey);
    if (c.at == "Apply resources.yaml") {
      // namespace.yaml is applied before it: the apply of resources.yaml fails as killed.
      w.calls->cancel_at = c.at;
      w.calls->cancel = [] {};
    } else if (op == "Exists") {
      w.cluster->exists_error = failure;
    } else if (op == "BuildRuntime" || op == "Logins") {
      w.docker->fail.emplace(op, failure);
    } else {
      w.cluster->fail.emplace(op, failure);
    }
    auto path = w.e->Up(base::Context::Background(), w.ws, w.Plan("checkout"), {});
    ASSERT_FALSE(path.ok()) << c.at;
    std::string text = c.at == "Apply resources.yaml" ? "signal: killed"
                                                      : "the " + op + " went wrong for (secret ORDERS_KEY)";
    EXPECT_EQ(path.error().Text(), text) << c.at;
    EXPECT_EQ(StagesFrom(w, c.stage),
              (std::vector<std::string>{c.stage + " running", c.stage + " failed: " + text}))
        << c.at;
    EXPECT_EQ(w.calls->all().back(), "Release") << c.at;
    EXPECT_EQ(w.out.str().find(testing::kOrdersKey), std::string::npos) << c.at;
    if (c.stage != "rollout") EXPECT_FALSE(w.calls->hasPrefix("WaitRollouts")) << c.at;
  }
}

TEST(Stages, ACancelInEachStageIsReportedThereAndReleasesTheLock) {
  for (const auto& c : StageCases()) {
    World w;
    if (c.setup) c.setup(w);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    w.calls->cancel_at = c.at;
    w.calls->cancel = cancel;
    auto path = w.e->Up(ctx, w.ws, w.Plan("checkout"), {});
    ASSERT_FALSE(path.ok()) << c.at;
    EXPECT_TRUE(path.error().Is(base::ErrCancelled())) << c.at << ": " << path.error().Text();
    EXPECT_EQ(path.error().Text(), "cancelled") << c.at;
    EXPECT_EQ(StagesFrom(w, c.stage),
              (std::vector<std::string>{c.stage + " running", c.stage + " cancelled"}))
        << c.at;
    EXPECT_EQ(w.calls->all().back(), "Release") << c.at;
    EXPECT_FALSE(base::ReadFile(w.Work("checkout") + "/seeded.json").ok())
        << "nothing is recorded of an environment that is not up";
  }
}

TEST(Builds, TwoBuildsLabelTheirLinesAndTheFirstFailureCancelsTheOther) {
  World w;
  plan::PlanChoices choices;
  choices.Local = {"orders", "stock"};
  choices.With = {"stock"};
  plan::Plan p = w.Plan("checkout", choices);
  w.docker->build_output["orders"] = "  $ docker build -t orders\n\nstep 1/2\nlast line";
  w.docker->build_output["stock"] = "step A\n";
  auto ok = w.e->Up(base::Context::Background(), w.ws, p, {});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  std::string out = w.out.str();
  for (const char* line : {"  [orders] $ docker build -t orders\n", "  [orders] step 1/2\n",
                           "  [orders] last line\n", "  [stock] step A\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_EQ(out.find("[orders] \n"), std::string::npos) << "blank lines are dropped";

  World f;
  f.docker->fail.emplace("Build stock", base::Error("no space left on device"));
  f.docker->hang_build = true;
  auto failed = f.e->Up(base::Context::Background(), f.ws, f.Plan("checkout", choices), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "stock: no space left on device");
  EXPECT_EQ(f.Stages().back(), "images failed: stock: no space left on device");
  EXPECT_FALSE(f.calls->hasPrefix("LoadImages"));

  World one;
  plan::PlanChoices just;
  just.Local = {"orders"};
  one.docker->build_output["orders"] = "  $ docker build -t orders\n";
  ASSERT_TRUE(one.e->Up(base::Context::Background(), one.ws, one.Plan("checkout", just), {}).ok());
  EXPECT_NE(one.out.str().find("\n  $ docker build -t orders\n"), std::string::npos)
      << "one build is not labelled";
  EXPECT_EQ(one.out.str().find("[orders]"), std::string::npos);
}

// Six buildable services: the two of the fixture and four more written into the copy.
void SixBuildable(World& w, plan::PlanChoices& choices) {
  auto yaml = base::ReadFile(w.dir + "/morlisk-workspace.yaml");
  ASSERT_TRUE(yaml.ok());
  std::string services = *yaml;
  choices.Local = {"orders", "stock"};
  choices.With = {"stock"};
  for (const char* name : {"b1", "b2", "b3", "b4"}) {
    std::string folder = w.dir + "/services/" + name;
    ASSERT_TRUE(base::MakeDirs(folder).ok());
    ASSERT_TRUE(base::WriteFile(folder + "/Dockerfile", "FROM scratch\n").ok());
    ASSERT_TRUE(base::WriteFile(folder + "/morlisk.yaml",
                                base::Format("apiVersion: morlisk.dev/v1alpha1\nkind: Service\n"
                                             "name: %s\nimage:\n  repository: "
                                             "registry.example.com/depot/%s\n  build:\n"
                                             "    type: dockerfile\nport: 8082\nhealth: /health\n",
                                             name, name))
                    .ok());
    services += base::Format("  %s: { path: services/%s }\n", name, name);
    choices.Local.push_back(name);
    choices.With.push_back(name);
  }
  ASSERT_TRUE(base::WriteFile(w.dir + "/morlisk-workspace.yaml", services).ok());
  w.Reload();
}

TEST(Builds, AtMostFourRunAtOnceAndTheRestFollow) {
  World w;
  plan::PlanChoices choices;
  SixBuildable(w, choices);
  w.docker->hold_until = 4;
  auto ok = w.e->Up(base::Context::Background(), w.ws, w.Plan("checkout", choices), {});
  ASSERT_TRUE(ok.ok()) << ok.error().Text() << "\n" << w.out.str();
  EXPECT_EQ(w.docker->most.load(), 4);
  for (const char* name : {"orders", "stock", "b1", "b2", "b3", "b4"})
    EXPECT_TRUE(w.calls->hasPrefix(std::string("Build ") + name + " ")) << name;
}

// The orders service also needs Consul keys, which are written through the agent before the
// services are applied; one of them holds a secret.
void OrdersNeedConsulKeys(World& w) {
  std::string path = w.dir + "/services/orders/morlisk.yaml";
  auto yaml = base::ReadFile(path);
  ASSERT_TRUE(yaml.ok());
  std::string text = *yaml;
  std::string at = "  infra:\n";
  auto pos = text.find(at);
  ASSERT_NE(pos, std::string::npos);
  text.insert(pos + at.size(),
              "    consul:\n      kv:\n        config/orders/key: \"{{ secret.ORDERS_KEY }}\"\n"
              "        config/orders/ttl: 15m\n");
  ASSERT_TRUE(base::WriteFile(path, text).ok());
  w.Reload();
}

size_t Seen(World& w, const std::string& target) {
  auto seen = w.agent.seen();
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i].method + " " + seen[i].target == target) return i;
  return seen.size();
}

TEST(Prepare, KindsArePreparedThroughTheAgentBetweenTheBaseObjectsAndTheServices) {
  World w;
  OrdersNeedConsulKeys(w);
  auto path = w.e->Up(base::Context::Background(), w.ws, w.Plan("checkout"), {});
  ASSERT_TRUE(path.ok()) << path.error().Text() << "\n" << w.out.str();
  auto calls = w.calls->all();
  auto index = [&](const std::string& line) {
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), line) - calls.begin());
  };
  ASSERT_LT(index("Apply base.yaml"), calls.size());
  EXPECT_LT(index("Apply base.yaml"), index("Apply resources.yaml"));
  EXPECT_LT(index("stop forward"), index("Apply resources.yaml")) << "the connection is closed";
  size_t reach = Seen(w, "POST /reach"), keys = Seen(w, "POST /consul");
  ASSERT_LT(keys, w.agent.seen().size());
  EXPECT_LT(reach, keys) << "the infrastructure is reached first";
  std::string body = w.agent.seen()[keys].body;
  // The agent gets the values in base64: the secret filled in, and "15m".
  EXPECT_NE(body.find(R"("config/orders/key":"azN5LW9mLW9yZGVycw==")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("config/orders/ttl":"MTVt")"), std::string::npos) << body;
  std::string out = w.out.str();
  EXPECT_NE(out.find("consul: 2 key(s)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(testing::kOrdersKey), std::string::npos);
  EXPECT_FALSE(w.InAnyFile(testing::kOrdersKey));
}

TEST(Prepare, AFailureEndsTheApplyStageBeforeTheServices) {
  World w;
  OrdersNeedConsulKeys(w);
  w.agent.Script("POST /consul", {{500, R"({"error":"consul is not ready"})"}});
  auto path = w.e->Up(base::Context::Background(), w.ws, w.Plan("checkout"), {});
  ASSERT_FALSE(path.ok());
  std::string text = path.error().Text();
  EXPECT_EQ(text, "agent POST /consul: consul is not ready");
  EXPECT_EQ(w.Stages().back(), "apply failed: " + text);
  EXPECT_TRUE(w.calls->has("Apply base.yaml"));
  EXPECT_FALSE(w.calls->has("Apply resources.yaml"));
  EXPECT_TRUE(w.calls->has("stop forward"));
  EXPECT_EQ(w.calls->all().back(), "Release");
}

}  // namespace
}  // namespace morlisk::engine
