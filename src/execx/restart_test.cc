/*
 * Exercises environment overrides in two layers: changeEnv and restoreEnv on a Deployment tree in
 * memory, then Cluster::Restart and Cluster::RestoreEnv against a scripted kubectl. The in-memory
 * tests apply several changes to one tree in a row, so later assertions depend on the earlier
 * calls. In the round trip the fake kubectl answers `get` from a stored text and `replace`
 * overwrites that same text, so what Restart sends becomes what RestoreEnv later reads.
 */
#include "execx/restart.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "execx/cluster.h"
#include "execx/testing.h"

namespace morlisk::execx {
namespace {

using faketest::FakeTools;
using faketest::Rule;
using faketest::Str;

// This name is stored in the Deployments themselves, and restoreEnv looks the old environment up
// by it: after a rename, environments saved under the old name would no longer be found.
const std::string kEnvBefore = "morlisk.dev/env-before";
const std::string kRestarted = "morlisk.dev/restarted";

// A Deployment with fields nobody here knows and numbers that a double would change.
const std::string kDeployment = R"({"apiVersion":"apps/v1","kind":"Deployment",
  "metadata":{"name":"orders","resourceVersion":"123","annotations":{"x":"y"}},
  "spec":{"replicas":1,"progressDeadlineSeconds":1e3,"future":{"big":12345678901234567890,"f":0.10},
    "template":{"spec":{"containers":[{"name":"orders","image":"orders:dev",
      "env":[{"name":"C","value":"c"},{"name":"A","value":"a"},
             {"name":"B","valueFrom":{"secretKeyRef":{"name":"morlisk-secrets","key":"orders.B"}}}]}]}}},
  "status":{"replicas":1}})";

json::Value Tree(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return *v;
}

TEST(Restart, ChangeEnvKeepsTheFirstSavedEnvironment) {
  json::Value d = Tree(kDeployment);
  // Taken before the first change, as the text that both the annotation and the final restore must
  // reproduce. Writing does not keep the source order of object keys: secretKeyRef has name before
  // key in the source, but key comes first in the text searched for below.
  std::string before = json::Write(*containerOf(d)->Find("env"));
  // An override of nullopt removes the variable, so B goes. A changes in place, and C, which is
  // not mentioned, keeps its position.
  ASSERT_TRUE(changeEnv(d, {{"A", "new"}, {"B", std::nullopt}}).ok());
  EXPECT_EQ(json::Write(*containerOf(d)->Find("env")),
            R"([{"name":"C","value":"c"},{"name":"A","value":"new"}])");
  const json::Value& annotations = *d.Find("metadata")->Find("annotations");
  EXPECT_EQ(annotations.Find(kEnvBefore)->as_string(), before);
  // The saved entry that came from a secret stays a reference to the Secret.
  EXPECT_NE(before.find(R"("secretKeyRef":{"key":"orders.B","name":"morlisk-secrets"})"),
            std::string::npos);
  // The stamp belongs on the pod template, because Kubernetes starts a rollout only when the
  // template changes. This template has no metadata at first, so changeEnv must also create the
  // objects that lead to the stamp.
  std::string restarted = d.Find("spec")
                              ->Find("template")
                              ->Find("metadata")
                              ->Find("annotations")
                              ->Find(kRestarted)
                              ->as_string();
  auto when = base::ParseRfc3339(restarted);
  ASSERT_TRUE(when.ok()) << restarted;
  EXPECT_EQ(restarted.back(), 'Z');

  // A second change on top of the first appends D but must not save again: a fresh save would hold
  // A=new, and the restore could not bring back A=a.
  ASSERT_TRUE(changeEnv(d, {{"D", "d"}}).ok());
  EXPECT_EQ(d.Find("metadata")->Find("annotations")->Find(kEnvBefore)->as_string(), before);
  // Works on a copy, so that K does not appear in the exact comparison of d further down.
  json::Value referred = d;
  // The third argument gives the Secret name and key for K. A variable listed there is written as
  // a reference, and its plain value must not appear in the tree.
  ASSERT_TRUE(changeEnv(referred, {{"K", "s3cr3t"}}, {{"K", {"morlisk-restarts", "orders.K"}}}).ok());
  std::string env = json::Write(*containerOf(referred)->Find("env"));
  EXPECT_EQ(env.find("s3cr3t"), std::string::npos) << env;
  EXPECT_NE(env.find(R"({"name":"K","valueFrom":{"secretKeyRef":{"key":"orders.K","name":"morlisk-restarts"}}})"),
            std::string::npos)
      << env;
  EXPECT_EQ(json::Write(*containerOf(d)->Find("env")),
            R"([{"name":"C","value":"c"},{"name":"A","value":"new"},{"name":"D","value":"d"}])");
  // A successful restore also removes the annotation, which is why the second call finds nothing
  // to put back and returns false.
  ASSERT_TRUE(restoreEnv(d));
  EXPECT_EQ(json::Write(*containerOf(d)->Find("env")), before);
  EXPECT_EQ(d.Find("metadata")->Find("annotations")->Find(kEnvBefore), nullptr);
  EXPECT_FALSE(restoreEnv(d));
}

TEST(Restart, EdgeCasesOfTheTree) {
  json::Value plain = Tree(
      R"({"metadata":{"name":"w"},"spec":{"template":{"spec":{"containers":[{"name":"w"}]}}}})");
  ASSERT_TRUE(changeEnv(plain, {}).ok());
  EXPECT_EQ(plain.Find("metadata")->Find("annotations"), nullptr) << "no overrides save nothing";
  EXPECT_EQ(containerOf(plain)->Find("env"), nullptr);
  // A container without an env member is saved as the text null, which differs from an empty list
  // and tells the restore to remove the member again.
  ASSERT_TRUE(changeEnv(plain, {{"X", "1"}}).ok());
  EXPECT_EQ(plain.Find("metadata")->Find("annotations")->Find(kEnvBefore)->as_string(), "null");
  ASSERT_TRUE(restoreEnv(plain));
  EXPECT_EQ(containerOf(plain)->Find("env"), nullptr)
      << "the restore removes the environment again";

  json::Value empty =
      Tree(R"({"metadata":{"name":"e"},"spec":{"template":{"spec":{"containers":[]}}}})");
  // The missing container is an error even though there are no overrides to apply.
  auto none = changeEnv(empty, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "[e] has no container");

  json::Value broken =
      Tree(R"({"metadata":{"name":"b","annotations":{"morlisk.dev/env-before":"{oops"}},
    "spec":{"template":{"spec":{"containers":[{"name":"b","env":[]}]}}}})");
  // Saved text that does not parse makes the restore return false, and the annotation stays in
  // place, so its content is not lost.
  EXPECT_FALSE(restoreEnv(broken));
  EXPECT_NE(broken.Find("metadata")->Find("annotations")->Find(kEnvBefore), nullptr);
}

std::vector<std::string> Q(std::vector<std::string> args) {
  return faketest::InShop(std::move(args));
}

Cluster Handle(std::ostream* out = nullptr) { return faketest::ShopCluster(out); }

TEST(Restart, RoundTripThroughKubectlKeepsUnknownFieldsAndNumbers) {
  FakeTools world;
  std::string stored = world.root() + "/deployment.json";
  ASSERT_TRUE(base::WriteFile(stored, kDeployment).ok());
  // The list rule names a file that does not exist yet. It is written further down from the output
  // of Restart, before RestoreEnv asks for it.
  world.Rules({
      Rule("kubectl", Q({"get", "deployment", "orders", "-o", "json"}),
           "{\"stdout_file\":" + Str(stored) + "}"),
      Rule("kubectl", Q({"get", "deployments", "-o", "json"}),
           "{\"stdout_file\":" + Str(world.root() + "/list.json") + "}"),
      Rule("kubectl", Q({"replace", "-f", "-"}), "{\"save_stdin\":" + Str(stored) + "}"),
  });
  auto ctx = base::Context::Background();
  ASSERT_TRUE(Handle().Restart(ctx, "orders", {{"A", "new"}}).ok());
  std::string written = *base::ReadFile(stored);
  // Numbers are compared as text, since equal values can be spelled differently: 1e3 could come
  // back as 1000 and 0.10 as 0.1, while 12345678901234567890 is beyond a signed 64-bit integer.
  EXPECT_NE(written.find(R"("progressDeadlineSeconds":1e3)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("big":12345678901234567890)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("f":0.10)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("x":"y")"), std::string::npos);
  // Kubernetes refuses a replace whose resourceVersion is out of date, so the field must be gone
  // from what is sent.
  EXPECT_EQ(written.find("resourceVersion"), std::string::npos);
  EXPECT_EQ(written.find("\"status\""), std::string::npos);
  for (const auto& c : world.Journal())
    EXPECT_EQ(c.Env("KUBECONFIG"), world.cache() + "/morlisk/kube/morlisk.yaml");

  // The second Deployment has neither annotations nor a spec. RestoreEnv must pass over it without
  // an error and leave it out of the returned names.
  ASSERT_TRUE(base::WriteFile(world.root() + "/list.json",
                              "{\"items\":[" + written + R"(,{"metadata":{"name":"plain"}}]})")
                  .ok());
  auto restored = Handle().RestoreEnv(ctx);
  EXPECT_FALSE(restored.error);
  EXPECT_EQ(restored.value, (std::vector<std::string>{"orders"}));
  json::Value back = Tree(*base::ReadFile(stored));
  json::Value original = Tree(kDeployment);
  EXPECT_EQ(*containerOf(back)->Find("env"), *containerOf(original)->Find("env"));
  EXPECT_NE(base::ReadFile(stored)->find("12345678901234567890"), std::string::npos);
}

TEST(Restart, Failures) {
  FakeTools world;
  world.Rules({
      Rule(
          "kubectl", Q({"get", "deployment", "ghost", "-o", "json"}),
          R"({"stderr":"Error from server (NotFound): deployments.apps \"ghost\" not found","exit":1})"),
      Rule("kubectl", Q({"get", "deployment", "orders", "-o", "json"}),
           "{\"stdout\":" + Str(kDeployment) + "}"),
      Rule("kubectl", Q({"replace", "-f", "-"}), R"({"stderr":"conflict","exit":1})"),
      Rule("kubectl", Q({"get", "deployments", "-o", "json"}), R"({"stdout":"not json"})"),
  });
  auto ctx = base::Context::Background();
  auto ghost = Handle().Restart(ctx, "ghost", {});
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(
      ghost.error().Text(),
      "cannot restart [ghost]: Error from server (NotFound): deployments.apps \"ghost\" not found");
  // Without overrides the call still goes on to replace. The message gives the exit status and not
  // the stderr text, unlike the failed get above.
  auto refused = Handle().Restart(ctx, "orders", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "cannot restart [orders]: kubectl replace failed (exit status 1)");
  // Here kubectl succeeds but its output is not JSON, and the message quotes that output.
  auto listed = Handle().RestoreEnv(ctx);
  ASSERT_TRUE(listed.error);
  EXPECT_EQ(listed.error->Text(), "cannot see the services of the cluster morlisk: not json");
}

}  // namespace
}  // namespace morlisk::execx
