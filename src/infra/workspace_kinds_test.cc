/*
 * Checks how a workspace's `infra` section becomes Kubernetes objects: custom changes a kind that
 * Morlisk has, own declares a new one, and Check lists what is wrong with the section. The
 * rendering tests build a kind directly, call Resources and compare the objects, or parts of them,
 * with literal JSON. The CheckTest cases decode YAML text into a workspace, and the messages from
 * Check must match in text and in order. They share a temporary folder that SetUp builds anew for
 * each test, since files named in the section are looked up on disk.
 */
#include "infra/workspace_kinds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "infra/registry.h"
#include "k8s/objects.h"
#include "model/records.h"

// Records are written with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morlisk::infra {
namespace {

// A text that does not parse fails the running test without stopping it; the caller goes on with
// null, which its comparison then sees.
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
  // The number of contents goes into the ConfigMap, which makes the argument visible in the
  // result: {"a"} gives n = "1", and a wrapper that dropped it would give "0".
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
  // The limit is the memory given, while the request stays at 1Gi; below, a limit of 1Gi has a
  // request of 1Gi too. The inner kind's 256Mi is gone from both.
  EXPECT_EQ(*containers[0].Find("resources"),
            J(R"({"requests":{"memory":"1Gi","cpu":"50m"},"limits":{"memory":"2Gi"}})"));
  EXPECT_EQ(containers[1], k8s::Pod(plain[1]).Find("containers")->as_array()[1]);

  // With no image given, the pod keeps the inner kind's image and gets no imagePullSecrets: the
  // secret comes with the image override, not with the memory.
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
  // Each call to this agent fails, so an ok from Prepare shows that it does not depend on any of
  // them succeeding.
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
  // 8080 is both the main port and one of MorePorts. Resources renders the repeat as it stands, as
  // "main" and as "p8080"; it is Check that reports it, as the OwnKinds cases show.
  own kind("mything", "/ws",
           {.Image = "my/thing:1",
            .Port = 8080,
            .MorePorts = std::vector<int64_t>{9090, 8080},
            .Env = StringMap{{"A", "1"}},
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
  // The length is passed because the literal holds a zero byte: without it the string would end
  // there, with 4 bytes instead of 5.
  ASSERT_TRUE(base::WriteFile(*dir + "/conf/c.jks", std::string("\xfe\xed\xfe\xed\x00", 5)).ok());

  // Files are numbered in the order of their container paths, and one that cannot be read still
  // uses up its number: /etc/a.conf takes 0 and is left out, so b.conf is file-1 and c.jks is
  // file-2.
  own kind("mything", *dir,
           {.Image = "my/thing:1",
            .Port = 7000,
            .Memory = "1Gi",
            .Files = StringMap{{"/etc/a.conf", "conf/missing.conf"},
                               {"/etc/b.conf", "conf/b.conf"},
                               {"/etc/c.jks", "conf/c.jks"}}});
  std::vector<json::Value> objects = kind.Resources({});
  ASSERT_EQ(objects.size(), 3u);
  // Text goes into data as it is. The bytes of c.jks are not valid UTF-8, which a ConfigMap
  // accepts only as base64 under binaryData.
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

  // When no file can be read, the ConfigMap is still made, with empty data, and the mount list is
  // empty rather than absent, so the Deployment stays at index 1.
  own nothing_readable("x", *dir, {.Image = "i", .Port = 1, .Files = StringMap{{"/a", "nope"}}});
  std::vector<json::Value> empty = nothing_readable.Resources({});
  EXPECT_EQ(*empty[0].Find("data"), J("{}"));
  EXPECT_EQ(*k8s::Pod(empty[1]).Find("containers")->as_array()[0].Find("volumeMounts"), J("[]"));
  (void)base::RemoveAll(*dir);
}

// A workspace folder with files of known sizes, one outside it and a link that leads there.
class CheckTest : public ::testing::Test {
 protected:
  // The workspace lies one level below the temporary root, so ../secret.env leads to a real file
  // and is refused for where it is, not for being absent. A failed ASSERT here keeps the test body
  // from running on a half-built folder.
  void SetUp() override {
    auto root = base::MakeTempDir("infra-check");
    ASSERT_TRUE(root.ok());
    root_ = *root;
    ws_dir_ = root_ + "/ws";
    ASSERT_TRUE(base::MakeDirs(ws_dir_ + "/conf").ok());
    ASSERT_TRUE(base::WriteFile(ws_dir_ + "/conf/a.conf", "a = 1\n").ok());
    // 460800 bytes are 450 KB, half of the 900 KB limit: two such files just fit, and a single
    // byte more goes over.
    ASSERT_TRUE(base::WriteFile(ws_dir_ + "/conf/half", std::string(460800, 'x')).ok());
    ASSERT_TRUE(base::WriteFile(ws_dir_ + "/conf/half-and-one", std::string(460801, 'x')).ok());
    ASSERT_TRUE(base::WriteFile(root_ + "/secret.env", "TOKEN=abc\n").ok());
    // The link's own path is inside the workspace; only resolving it shows that the content lies
    // outside.
    ASSERT_EQ(::symlink((root_ + "/secret.env").c_str(), (ws_dir_ + "/conf/link.env").c_str()), 0);
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  // Check of a workspace whose `infra` section is the YAML text given, with a service "orders".
  Texts check(const std::string& infra) {
    auto decoded = model::DecodeWorkspace("infra: " + infra + "\n");
    EXPECT_TRUE(decoded.ok()) << infra << ": " << decoded.error().Text();
    // No case expects this text, so a section that does not decode also fails the comparison
    // instead of passing for one without problems.
    if (!decoded.ok()) return {"(does not decode)"};
    model::LoadedWorkspace ws;
    ws.File = ws_dir_ + "/morlisk-workspace.yaml";
    ws.Workspace = std::make_shared<model::Workspace>(*decoded);
    ws.Services["orders"] = std::make_shared<model::LoadedService>();
    return Check(ws);
  }

  std::string root_, ws_dir_;
};

TEST_F(CheckTest, OverridesChangeOnlyImageAndMemory) {
  const std::string only =
      "only its image and memory can be changed. For anything else, choose another name";
  struct Case {
    std::string infra;
    Texts want;
  };
  // A zero, empty string or null counts as not given, so {port: 0, health: '', image: ''} and
  // {env: null} pass. A list or map that is present counts even when empty, so env: {} and
  // morePorts: [] are refused. The memory message comes before the one about other settings.
  std::vector<Case> cases = {
      {"{postgres: {image: 'registry.example.com/postgres:16', memory: 2Gi}}", {}},
      {"{consul: {port: 0, health: '', image: ''}}", {}},
      {"{redis: {env: null}}", {}},
      {"{kafka: {port: 9092}}", {"infra.kafka: Morlisk has 'kafka': " + only}},
      {"{kafka: {env: {}}}", {"infra.kafka: Morlisk has 'kafka': " + only}},
      {"{s3: {morePorts: []}}", {"infra.s3: Morlisk has 's3': " + only}},
      {"{sqs: {args: []}}", {"infra.sqs: Morlisk has 'sqs': " + only}},
      {"{mysql: {files: {}}}", {"infra.mysql: Morlisk has 'mysql': " + only}},
      {"{mongodb: {health: /ready}}", {"infra.mongodb: Morlisk has 'mongodb': " + only}},
      {"{redis: {memory: 0.5gi, args: [x]}}",
       {"infra.redis: invalid memory '0.5gi' (as in 512Mi or 1Gi)",
        "infra.redis: Morlisk has 'redis': " + only}},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.infra), c.want) << c.infra;
}

TEST_F(CheckTest, MemoryPattern) {
  struct Case {
    std::string memory;
    bool valid;
  };
  // A fraction needs a digit after its point, and the unit may be left out. Units are
  // case-sensitive, with no space before them and no B after them: 512M passes, 512MB does not.
  std::vector<Case> cases = {{"512Mi", true}, {"1.5Gi", true},  {"512M", true},
                             {"2", true},     {"64Ki", true},   {"512MB", false},
                             {"1 Gi", false}, {"0.5gi", false}, {"1.Gi", false}};
  for (const Case& c : cases) {
    Texts want;
    if (!c.valid) want = {"infra.redis: invalid memory '" + c.memory + "' (as in 512Mi or 1Gi)"};
    EXPECT_EQ(check("{redis: {memory: '" + c.memory + "'}}"), want) << c.memory;
  }
}

TEST_F(CheckTest, OwnKinds) {
  struct Case {
    std::string infra;
    Texts want;
  };
  // Messages do not follow the YAML order: kinds are sorted by name, so a precedes b, and files by
  // container path, where /etc/b precedes etc/a.conf because '/' sorts before 'e'. Each port is
  // checked for its range and then for repetition, so the first 0 in morePorts gives one message
  // and the second gives two. A folder, as in /etc/e: conf, counts as not found. In the last size
  // case 921601 bytes exceed the limit of 921600, yet both print as 900 KB because the message has
  // whole KB.
  std::vector<Case> cases = {
      {"{search: {image: s, port: 7000, health: /ready, files: {/etc/a.conf: conf/a.conf}}}", {}},
      {"{orders: {image: o, port: 80}}", {"infra.orders: there is a service with this name"}},
      {"{search: {port: 80}}", {"infra.search: image is required"}},
      {"{search: {image: s}}", {"infra.search: port must be from 1 to 65535 (got 0)"}},
      {"{search: {image: s, port: 8080, morePorts: [9090, 8080, 70000, 0, 0]}}",
       {"infra.search: port 8080 is there twice",
        "infra.search: port must be from 1 to 65535 (got 70000)",
        "infra.search: port must be from 1 to 65535 (got 0)",
        "infra.search: port must be from 1 to 65535 (got 0)",
        "infra.search: port 0 is there twice"}},
      {"{search: {image: s, port: 1, health: ready}}",
       {"infra.search: health is an HTTP path, as in /health (got 'ready')"}},
      {"{search: {image: s, port: 1, files: {etc/a.conf: conf/a.conf, /etc/b: conf/missing, "
       "/etc/c: ../secret.env, /etc/d: conf/link.env, /etc/e: conf}}}",
       {"infra.search: files: file not found: conf/missing",
        "infra.search: files: ../secret.env is outside the workspace folder",
        "infra.search: files: conf/link.env is outside the workspace folder",
        "infra.search: files: file not found: conf",
        "infra.search: files: 'etc/a.conf' must be an absolute path in the container"}},
      {"{search: {image: s, port: 1, files: {/a: conf/half, /b: conf/half}}}", {}},
      {"{search: {image: s, port: 1, files: {/a: conf/half, /b: conf/half-and-one}}}",
       {"infra.search: files: they have 900 KB; the limit is 900 KB"}},
      {"{b: {port: 1}, a: {image: a, port: 1, memory: 1 Gi}}",
       {"infra.a: invalid memory '1 Gi' (as in 512Mi or 1Gi)", "infra.b: image is required"}},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.infra), c.want) << c.infra;
}

// Check is not called here: Resources keeps to the workspace folder by itself and leaves out the
// file above it and the linked one, just as it does a file that is missing.
TEST_F(CheckTest, FilesOutsideTheWorkspaceNeverReachTheCluster) {
  own kind(
      "search", ws_dir_,
      {.Image = "s",
       .Port = 1,
       .Files = StringMap{
           {"/etc/a", "conf/a.conf"}, {"/etc/c", "../secret.env"}, {"/etc/d", "conf/link.env"}}});
  std::vector<json::Value> objects = kind.Resources({});
  EXPECT_EQ(*objects[0].Find("data"), J(R"({"file-0":"a = 1\n"})"));
  // The member is absent, not empty, when no file needs base64.
  EXPECT_EQ(objects[0].Find("binaryData"), nullptr);
  EXPECT_EQ(*k8s::Pod(objects[1]).Find("containers")->as_array()[0].Find("volumeMounts"),
            J(R"([{"name":"files","mountPath":"/etc/a","subPath":"file-0","readOnly":true}])"));
}

}  // namespace
}  // namespace morlisk::infra
