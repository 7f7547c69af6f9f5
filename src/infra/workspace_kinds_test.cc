#include "infra/workspace_kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "infra/registry.h"
#include "k8s/objects.h"

// Records are written with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morlisk::infra {
namespace {

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// A kind with a ConfigMap, a Deployment of two containers and a second Deployment.
class twoDeployments final : public Capability {
 public:
  std::string Name() const override { return "postgres"; }
  Texts OutputNames() const override { return {"host"}; }
  StringMap Outputs(const std::string& s, const std::string& d) const override {
    return {{"host", "postgres"}, {"db", DatabaseName(s, d)}};
  }
  std::vector<json::Value> Resources(const Texts& contents) const override {
    json::Value first =
        k8s::Deployment("postgres", "infra", "postgres",
                        container("postgres", "postgres:16-alpine", 5432, {}, {}, "256Mi"), {}, {});
    k8s::Pod(first)["containers"].Push(container("side", "side:1", 1, {}, {}, "64Mi"));
    json::Value second = k8s::Deployment("other", "infra", "other",
                                         container("other", "other:1", 2, {}, {}, "64Mi"), {}, {});
    return {k8s::ConfigMap("postgres-init", "infra", {{"n", std::to_string(contents.size())}}),
            first, second};
  }
};

TEST(CustomTest, PatchesOnlyTheFirstContainer) {
  auto inner = std::make_shared<twoDeployments>();
  std::vector<json::Value> plain = inner->Resources({"a"});

  custom both(inner, {.Image = "registry.local/postgres:16", .Memory = "2Gi"});
  EXPECT_EQ(both.Name(), "postgres");
  EXPECT_EQ(both.Outputs("order-service", ""), inner->Outputs("order-service", ""));
  std::vector<json::Value> got = both.Resources({"a"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], plain[0]);
  EXPECT_EQ(got[2], plain[2]);
  const json::Value& pod = k8s::Pod(got[1]);
  EXPECT_EQ(*pod.Find("imagePullSecrets"), J(R"([{"name":"morlisk-registries"}])"));
  const json::Array& containers = pod.Find("containers")->as_array();
  EXPECT_EQ(*containers[0].Find("image"), json::Value("registry.local/postgres:16"));
  EXPECT_EQ(*containers[0].Find("resources"),
            J(R"({"requests":{"memory":"1Gi","cpu":"50m"},"limits":{"memory":"2Gi"}})"));
  EXPECT_EQ(containers[1], k8s::Pod(plain[1]).Find("containers")->as_array()[1]);

  custom memory_only(inner, {.Memory = "1Gi"});
  std::vector<json::Value> memory_objects = memory_only.Resources({});
  const json::Value& pod2 = k8s::Pod(memory_objects[1]);
  EXPECT_EQ(pod2.Find("imagePullSecrets"), nullptr);
  const json::Value& c = pod2.Find("containers")->as_array()[0];
  EXPECT_EQ(*c.Find("image"), json::Value("postgres:16-alpine"));
  EXPECT_EQ(*c.Find("resources"),
            J(R"({"requests":{"memory":"1Gi","cpu":"50m"},"limits":{"memory":"1Gi"}})"));
}

TEST(OwnTest, OutputsAndPrepare) {
  own kind("mything", "/ws", {.Image = "my/thing:1", .Port = 7000});
  EXPECT_EQ(kind.OutputNames(), (Texts{"host", "port", "url"}));
  EXPECT_EQ(kind.Outputs("any", "db"),
            (StringMap{{"host", "mything"}, {"port", "7000"}, {"url", "http://mything:7000"}}));
  class noAgent : public Agent {
    base::Result<void> CreateBuckets(const Texts&) override { return base::Errorf("no"); }
    base::Result<void> CreateDefinitions(const agentapi::Definitions&) override {
      return base::Errorf("no");
    }
    base::Result<void> CreateQueues(const Texts&) override { return base::Errorf("no"); }
    base::Result<Texts> CreateTopics(const std::map<std::string, int64_t>&) override {
      return base::Errorf("no");
    }
    base::Result<void> RegisterSchema(const std::string&, const agentapi::Schema&) override {
      return base::Errorf("no");
    }
    base::Result<agentapi::SQLResult> SQL(const agentapi::SQLRequest&) override {
      return base::Errorf("no");
    }
    base::Result<void> SetUpConsul(const agentapi::ConsulRequest&) override {
      return base::Errorf("no");
    }
  } agent;
  EXPECT_TRUE(kind.Prepare(agent, Flow{}).ok());
}

TEST(OwnTest, ResourcesWithoutFiles) {
  own kind("mything", "/ws",
           {.Image = "my/thing:1",
            .Port = 8080,
            .MorePorts = {9090, 8080},
            .Env = {{"A", "1"}},
            .Health = "/ready"});
  std::vector<json::Value> objects = kind.Resources({"ignored"});
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0], J(R"({"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{"name":"mything",
        "labels":{"app.kubernetes.io/name":"mything","morlisk.dev/role":"infra"}},
      "spec":{"replicas":1,"selector":{"matchLabels":{"app.kubernetes.io/name":"mything"}},
        "template":{"metadata":{
        "labels":{"app.kubernetes.io/name":"mything","morlisk.dev/role":"infra"}},
          "spec":{"enableServiceLinks":false,"imagePullSecrets":[{"name":"morlisk-registries"}],
            "containers":[{"name":"mything","image":"my/thing:1","imagePullPolicy":"IfNotPresent",
              "ports":[{"containerPort":8080}],
              "readinessProbe":{"httpGet":{"path":"/ready","port":8080},"periodSeconds":3},
              "resources":{"requests":{"memory":"256Mi","cpu":"50m"},"limits":{"memory":"512Mi"}},
              "env":[{"name":"A","value":"1"}]}]}}}})"));
  EXPECT_EQ(*objects[1].Find("spec")->Find("ports"),
            J(R"([{"name":"main","port":8080,"targetPort":8080},
                  {"name":"p9090","port":9090,"targetPort":9090},
                  {"name":"p8080","port":8080,"targetPort":8080}])"));
}

TEST(OwnTest, ResourcesWithFiles) {
  auto dir = base::MakeTempDir("own-kind");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(base::MakeDirs(*dir + "/conf").ok());
  ASSERT_TRUE(base::WriteFile(*dir + "/conf/b.conf", "b = 1\n").ok());
  ASSERT_TRUE(base::WriteFile(*dir + "/conf/c.jks", std::string("\xfe\xed\xfe\xed\x00", 5)).ok());

  own kind("mything", *dir,
           {.Image = "my/thing:1",
            .Port = 7000,
            .Memory = "1Gi",
            .Files = {{"/etc/a.conf", "conf/missing.conf"},
                      {"/etc/b.conf", "conf/b.conf"},
                      {"/etc/c.jks", "conf/c.jks"}}});
  std::vector<json::Value> objects = kind.Resources({});
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0], J(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"mything-files",
        "labels":{"app.kubernetes.io/name":"mything-files","morlisk.dev/role":"infra"}},
      "data":{"file-1":"b = 1\n"},"binaryData":{"file-2":"/u3+7QA="}})"));
  const json::Value& pod = k8s::Pod(objects[1]);
  EXPECT_EQ(*pod.Find("volumes"), J(R"([{"name":"files","configMap":{"name":"mything-files"}}])"));
  EXPECT_EQ(*pod.Find("containers")->as_array()[0].Find("volumeMounts"),
            J(R"([{"name":"files","mountPath":"/etc/b.conf","subPath":"file-1","readOnly":true},
                  {"name":"files","mountPath":"/etc/c.jks","subPath":"file-2","readOnly":true}])"));
  EXPECT_EQ(*pod.Find("containers")->as_array()[0].Find("resources")->Find("limits"),
            J(R"({"memory":"1Gi"})"));

  own nothing_readable("x", *dir, {.Image = "i", .Port = 1, .Files = {{"/a", "nope"}}});
  std::vector<json::Value> empty = nothing_readable.Resources({});
  EXPECT_EQ(*empty[0].Find("data"), J("{}"));
  EXPECT_EQ(*k8s::Pod(empty[1]).Find("containers")->as_array()[0].Find("volumeMounts"), J("[]"));
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace morlisk::infra
