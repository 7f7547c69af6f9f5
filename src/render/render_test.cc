/*
 * Checks the renderer against one sample workspace, from whole-output comparisons down to single
 * builders. Most tests take the shared Harbor workspace, derive a plan from it, render both
 * through MustRender and then look at names, roles, ports or annotations of the objects. The
 * golden tests also have an independent YAML reader load the files, so that quoting mistakes show
 * up as wrong types. Harbor is loaded once and shared by the tests, so a test that needs a
 * variation copies the workspace, and also whatever it reaches through shared pointers, before
 * changing it.
 */
#include "render/render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "load/loader.h"
#include "render/kind_config.h"
#include "render/parts.h"
#include "render/secrets.h"

namespace morlisk::render {
namespace {

using k8s::Value;

const std::string kHarbor = MORLISK_TESTDATA "/harbor";
constexpr char kRuntime[] = "morlisk.local/runtime:0.4.0-0123456789ab";

// A load failure is recorded with EXPECT, as a function that returns a value cannot use ASSERT;
// the caller then goes on with an empty workspace.
model::LoadedWorkspace Load(const std::string& file = kHarbor + "/morlisk-workspace.yaml") {
  auto ws = load::WorkspaceWith(base::Context::Background(), file, {}, {}, nullptr, false, nullptr);
  EXPECT_TRUE(ws.ok()) << ws.error().Text();
  return ws.ok() ? *ws : model::LoadedWorkspace{};
}

// The workspace folder enters the shape: a fixed one keeps the goldens the same wherever the
// sources are.
const model::LoadedWorkspace& Harbor() {
  // Loaded on first use and kept for the life of the process. The pointer is never deleted, so no
  // destructor runs at exit while something may still refer to it.
  static const auto* ws = [] {
    auto* loaded = new model::LoadedWorkspace(Load());
    loaded->File = "/srv/harbor/morlisk-workspace.yaml";
    return loaded;
  }();
  return *ws;
}

// The same workspace with Kafka overridden by an Apache Kafka image.
model::LoadedWorkspace WithApacheKafka() {
  model::LoadedWorkspace ws = Harbor();
  // Copying a LoadedWorkspace copies only the pointer to its Workspace. Without this second copy
  // the Kafka image would also change in Harbor() and in every test that runs later.
  auto w = std::make_shared<model::Workspace>(*ws.Workspace);
  w->Infra["kafka"] = model::InfraSpec{.Image = "apache/kafka:3.9.0"};
  ws.Workspace = w;
  return ws;
}

// api (with every kind of setting) and the worker job for real, pay and fake mocked.
plan::Plan HarborPlan(const model::LoadedWorkspace& ws = Harbor()) {
  plan::FlowNeeds needs{.Flow = "harbor", .Origin = "flows/harbor.corvinth (1 scenario(s))"};
  needs.Participants = {"api", "job"};
  needs.Target = "api";
  // Only api and job are named here; plan::Make adds the mocked services and the infrastructure
  // that they need. Naming job as local gives the plan a second way of running a real service
  // beside api.
  auto p = plan::Make(ws, needs, {.Local = {"job"}});
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? *p : plan::Plan{};
}

const StringMap kImageIds = {{"api", "sha256:a1"}, {"job", "sha256:b2"}};

// Reports a failed rendering as a test failure and gives an empty list, so tests of the good path
// need not unwrap a Result themselves.
Objects MustRender(const model::LoadedWorkspace& ws, const plan::Plan& p, const StringMap& ids,
                   const std::string& runtime, bool shared) {
  auto objects = Render(ws, p, ids, runtime, shared);
  EXPECT_TRUE(objects.ok()) << objects.error().Text();
  return objects.ok() ? *objects : Objects{};
}

std::string YAML(const Objects& objects) {
  auto text = k8s::ToYAML(objects);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// The objects read back by PyYAML (a YAML 1.1 reader, as kubectl's is): every port a number,
// every env value a text.
std::string ReadBack(const std::string& path) {
  // The script walks every document and collects each port that is not an int and each env value
  // that is not a str. It prints the document count with those complaints on one line, and on the
  // next which of the texts "8080", "true" and the empty one occur as env values.
  base::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {"-c", R"(
import sys, yaml
ports = {"port", "containerPort", "targetPort", "nodePort"}
bad, values = [], []
def walk(v, where):
    if isinstance(v, dict):
        for k, x in v.items():
            if k in ports and not isinstance(x, int): bad.append("%s.%s=%r" % (where, k, x))
            if k == "env":
                for e in x:
                    if "value" in e:
                        values.append(e["value"])
                        if not isinstance(e["value"], str): bad.append("%s env %r" % (where, e))
            walk(x, where + "." + str(k))
    elif isinstance(v, list):
        for i, x in enumerate(v): walk(x, "%s[%d]" % (where, i))
docs = list(yaml.safe_load_all(open(sys.argv[1])))
for d in docs: walk(d, d["kind"] + "/" + d["metadata"]["name"])
print(len(docs), "documents", ";".join(bad))
print("values:", "|".join(sorted(set(v for v in values if v in ("8080", "true", "")))))
)",
              path};
  auto r = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->err : r.error().Text());
  return r.ok() ? r->out : "";
}

struct GoldenRow {
  std::string name;
  bool apache;
  bool runtime;
  bool shared;
  std::string golden;
};

// GoogleTest finds this by argument lookup and prints the row's name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const GoldenRow& row, std::ostream* os) { *os << row.name; }

class RenderGolden : public ::testing::TestWithParam<GoldenRow> {};

// MORLISK_WRITE_GOLDEN=1 writes the files afresh; review the difference before committing it.
TEST_P(RenderGolden, MatchesByteForByteAndReadsBackTyped) {
  const GoldenRow& row = GetParam();
  model::LoadedWorkspace ws = row.apache ? WithApacheKafka() : Harbor();
  // Image identities are passed only along with a runtime image, so the plain golden also covers
  // services that have no entry in the map.
  std::string text = YAML(MustRender(ws, HarborPlan(ws), row.runtime ? kImageIds : StringMap{},
                                     row.runtime ? kRuntime : "", row.shared));
  std::string path = MORLISK_TESTDATA "/golden/" + row.golden;
  // Writing comes before reading, so in this mode the comparison below holds by itself and only
  // the read-back checks still test something.
  if (std::getenv("MORLISK_WRITE_GOLDEN") != nullptr) ASSERT_TRUE(base::WriteFile(path, text).ok());
  auto golden = base::ReadFile(path);
  ASSERT_TRUE(golden.ok()) << path;
  EXPECT_EQ(text, *golden);
  // The file is read back rather than the text just rendered; when the comparison above holds, the
  // two are the same bytes.
  std::string read = ReadBack(path);
  // The space before the line end is the one print puts before an empty list of complaints. With a
  // complaint, text follows that space and the search fails.
  EXPECT_NE(read.find(" documents \n"), std::string::npos) << read;
  // The sorted values are the empty text, 8080 and true, joined by bars, hence the leading bar. An
  // unquoted 8080 would be read as a number and an unquoted true as a boolean, and both would be
  // missing here.
  EXPECT_NE(read.find("values: |8080|true\n"), std::string::npos) << read;
}

// The rows switch on the runtime image, the shared cluster and the Kafka override one after the
// other, and each has its own golden file.
INSTANTIATE_TEST_SUITE_P(
    Harbor, RenderGolden,
    ::testing::Values(GoldenRow{"NoRuntimeImage", false, false, false, "plain.yaml"},
                      GoldenRow{"RuntimeImage", false, true, false, "runtime.yaml"},
                      GoldenRow{"SharedCluster", false, true, true, "shared.yaml"},
                      GoldenRow{"ApacheKafka", true, true, false, "apache-kafka.yaml"}),
    [](const auto& info) { return info.param.name; });

// Lists the Service's name once for each of its ports that has a node port. Comparing with {"api"}
// therefore proves that there is exactly one such port in the whole rendering, not merely that api
// has one.
std::vector<std::string> NodePorts(const Objects& objects) {
  std::vector<std::string> out;
  for (const Value& o : objects) {
    if (k8s::Kind(o) != "Service") continue;
    for (const Value& port : o.Find("spec")->Find("ports")->as_array()) {
      if (port.Find("nodePort") != nullptr) out.push_back(k8s::Name(o));
    }
  }
  return out;
}

TEST(Render, WithoutRuntimeImageNoAgentNoProxies) {
  Objects objects = MustRender(Harbor(), HarborPlan(), {}, "", false);
  for (const Value& o : objects) {
    EXPECT_NE(k8s::Role(o), "agent") << k8s::Name(o);
    EXPECT_NE(k8s::Role(o), "proxy") << k8s::Name(o);
    EXPECT_FALSE(k8s::Name(o).ends_with("-real")) << k8s::Name(o);
  }
  // With no proxy in front, the node port stays on the service's own Service.
  EXPECT_EQ(NodePorts(objects), std::vector<std::string>{"api"});
  EXPECT_EQ(k8s::Annotation(objects[0], k8s::kEntrypointAnnotation), "api:8080");
}

TEST(Render, EntrypointNodePortMovesToTheProxyAndNotOnASharedCluster) {
  Objects objects = MustRender(Harbor(), HarborPlan(), kImageIds, kRuntime, false);
  EXPECT_EQ(NodePorts(objects), std::vector<std::string>{"api"});
  for (const Value& o : objects) {
    // With proxies, the Service called api belongs to the proxy, and the service itself is reached
    // as api-real. The latter must be ClusterIP, since two Services cannot hold the same node port
    // in one cluster.
    if (k8s::Name(o) == "api" && k8s::Kind(o) == "Service") EXPECT_EQ(k8s::Role(o), "proxy");
    if (k8s::Name(o) == "api-real") {
      EXPECT_EQ(o.Find("spec")->Find("type")->as_string(), "ClusterIP");
    }
  }
  Objects shared = MustRender(Harbor(), HarborPlan(), kImageIds, kRuntime, true);
  EXPECT_TRUE(NodePorts(shared).empty());
  // Sharing the cluster takes away the node port but not the annotation, so the entrypoint can
  // still be found from the Namespace object.
  EXPECT_EQ(k8s::Annotation(shared[0], k8s::kEntrypointAnnotation), "api:8080");

  plan::Plan no_entry = HarborPlan();
  // An empty entrypoint equals no service name, so no node port is given out, and Render leaves
  // the annotation off entirely instead of writing an empty one.
  no_entry.Entrypoint.clear();
  Objects without = MustRender(Harbor(), no_entry, {}, kRuntime, false);
  EXPECT_TRUE(NodePorts(without).empty());
  EXPECT_EQ(without[0].Find("metadata")->Find("annotations")->Find(k8s::kEntrypointAnnotation),
            nullptr);
}

TEST(Render, EverythingButTheNamespaceIsInIt) {
  Objects objects = MustRender(Harbor(), HarborPlan(), kImageIds, kRuntime, false);
  ASSERT_EQ(k8s::Kind(objects[0]), "Namespace");
  EXPECT_EQ(k8s::Name(objects[0]), "harbor-test");
  // A Namespace is cluster-wide and must not carry a namespace itself, which is why Render adds it
  // only after Into has run over the others.
  EXPECT_EQ(objects[0].Find("metadata")->Find("namespace"), nullptr);
  // Makes sure that the loop met a RoleBinding at all; otherwise the check of its subject could
  // pass by never running.
  bool binding = false;
  for (size_t i = 1; i < objects.size(); ++i) {
    EXPECT_EQ(objects[i].Find("metadata")->Find("namespace")->as_string(), "harbor-test");
    if (k8s::Kind(objects[i]) == "RoleBinding") {
      binding = true;
      // A binding's subject names its namespace separately from the metadata, so both places have
      // to be filled in.
      EXPECT_EQ(objects[i].Find("subjects")->as_array()[0].Find("namespace")->as_string(),
                "harbor-test");
    }
  }
  EXPECT_TRUE(binding);
}

// Two separate renderings have to agree, which would fail if any order or value came from chance,
// time or addresses.
TEST(Render, TheSameBytesOnEveryRender) {
  EXPECT_EQ(YAML(MustRender(Harbor(), HarborPlan(), kImageIds, kRuntime, false)),
            YAML(MustRender(Harbor(), HarborPlan(), kImageIds, kRuntime, false)));
}

// Gives an empty text when the rendering failed, which is why the test below first asserts a
// length of 16: two failures would otherwise compare as equal shapes.
std::string ShapeOf(const model::LoadedWorkspace& ws, const plan::Plan& p) {
  Objects objects = MustRender(ws, p, kImageIds, kRuntime, false);
  return objects.empty() ? "" : k8s::Annotation(objects[0], k8s::kShapeAnnotation);
}

TEST(Render, ShapeFollowsWhatIsDeployedNotServiceSettings) {
  std::string base = ShapeOf(Harbor(), HarborPlan());
  ASSERT_EQ(base.size(), 16u);

  plan::Plan image = HarborPlan();
  // For objects outside the infrastructure role the shape holds only kind and name, so another
  // image leaves it alone.
  image.Services[0].Image = "reg.example/api:other";
  EXPECT_EQ(ShapeOf(Harbor(), image), base) << "image";

  model::LoadedWorkspace env_changed = Harbor();
  // The service and its manifest are both held by shared pointers, so each is copied before the
  // edit and put back into this workspace only.
  auto api = std::make_shared<model::LoadedService>(*env_changed.Services.at("api"));
  auto manifest = std::make_shared<model::Service>(*api->Manifest);
  manifest->Env["LOG_LEVEL"] = "debug";
  api->Manifest = manifest;
  env_changed.Services["api"] = api;
  EXPECT_EQ(ShapeOf(env_changed, HarborPlan(env_changed)), base) << "env";

  model::LoadedWorkspace moved = Harbor();
  moved.File = "/elsewhere/morlisk-workspace.yaml";
  EXPECT_NE(ShapeOf(moved, HarborPlan()), base) << "folder";

  plan::Plan extra = HarborPlan();
  // An entry with no contents is enough: the objects of redis add their own lines to the shape.
  extra.Infra["redis"] = {};
  EXPECT_NE(ShapeOf(Harbor(), extra), base) << "extra object";

  plan::Plan contents = HarborPlan();
  // Here the capability was already in the plan and only its contents grow, which the shape sees
  // because infrastructure objects enter it whole.
  contents.Infra["postgres"].push_back("reports");
  EXPECT_NE(ShapeOf(Harbor(), contents), base) << "infrastructure change";
}

TEST(Render, FailsWithTheFirstProblem) {
  plan::Plan unknown = HarborPlan();
  unknown.Infra["nosuch"] = {};
  auto r = Render(Harbor(), unknown, {}, "", false);
  ASSERT_FALSE(r.ok());
  // Finding the text at position 0 means that the message starts with it. The list of supported
  // names after it is left open, so a new capability does not break the test.
  EXPECT_EQ(r.error().Text().rfind("unknown infra capability 'nosuch' (supported: ", 0), 0u)
      << r.error().Text();
}

// The Service passed in as web comes back as web-real, and the proxy's objects follow it, so that
// callers of web now reach the proxy.
TEST(Parts, ProxyOfAServiceWithoutExtraPortsHasAnEmptyTCP) {
  Objects objects = withProxy({k8s::Service("web", "mock", "web-mock", 80, 8080, 0)}, kRuntime,
                              Proxy{"web", "proxy", 80, {}, 0, ""});
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(k8s::Name(objects[0]), "web-real");
  EXPECT_EQ(k8s::Name(objects[1]), "web-proxy");
  const Value& env = k8s::Pod(objects[1]).Find("containers")->as_array()[0].as_object().at("env");
  std::string names;
  for (const Value& e : env.as_array()) {
    names += e.Find("name")->as_string() + "=";
    if (const Value* v = e.Find("value")) names += v->as_string();
    if (const Value* from = e.Find("valueFrom")) names += json::Write(*from);
    names += ";";
  }
  // The variables come in name order. TCP is present but empty rather than left out, the target is
  // the renamed Service, and the token appears only as a reference to the Secret.
  EXPECT_EQ(names,
            "ADMIN=:9901;LISTEN=:80;MORLISK_AGENT_TOKEN={\"secretKeyRef\":{\"key\":\"agent-token\","
            "\"name\":\"morlisk-secrets\"}};RECORD=;TARGET=http://web-real:80;TCP=;");
}

TEST(Parts, AgentEnvironmentWithoutInfrastructureIsTheNamespaceAndTheToken) {
  plan::Plan p;
  auto objects = agent(Harbor(), p, kRuntime);
  ASSERT_TRUE(objects.ok());
  // The index relies on agent putting its Deployment fourth; another object before it would move
  // it.
  const Value& c = k8s::Pod((*objects)[3]).Find("containers")->as_array()[0];
  EXPECT_EQ(json::Write(*c.Find("env")),
            R"([{"name":"MORLISK_AGENT_TOKEN","valueFrom":{"secretKeyRef":{"key":"agent-token",)"
            R"("name":"morlisk-secrets"}}},{"name":"NAMESPACE","value":"harbor-test"}])");
}

TEST(Parts, WireMockWithoutBodiesMountsOnlyMappings) {
  base::Result<std::string> tmp = base::MakeTempDir("render-wiremock");
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(base::MakeDirs(*tmp + "/stubs/mappings").ok());
  ASSERT_TRUE(base::WriteFile(*tmp + "/stubs/mappings/a.json",
                              R"({"request": {"url": "/a"}, "response": {"status": 204}})")
                  .ok());
  auto manifest = std::make_shared<model::Service>();
  manifest->Port = 7000;
  // The path is relative to the service's folder, here the temporary one that was just filled.
  manifest->Mock.WireMock = "stubs";
  model::LoadedService svc{.Name = "fake", .Dir = *tmp, .Manifest = manifest};
  auto objects = wiremock(svc, 0);
  ASSERT_TRUE(objects.ok()) << objects.error().Text();
  const Value& c = k8s::Pod((*objects)[1]).Find("containers")->as_array()[0];
  // The folder has mappings but no bodies, so a second mount would point at something that does
  // not exist.
  EXPECT_EQ(c.Find("volumeMounts")->as_array().size(), 1u);

  // The service holds the same manifest object, so these edits reach it without building the
  // service again.
  manifest->Mock.WireMock = "missing";
  auto missing = wiremock(svc, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text().rfind("fake: mock.wiremock: ", 0), 0u) << missing.error().Text();

  manifest->Mock.WireMock.clear();
  auto plain = wiremock(svc, 0);
  ASSERT_TRUE(plain.ok());
  // With no stub folder the Deployment comes first and needs no volumes; above, with stubs, it was
  // the second object.
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ(k8s::Pod((*plain)[0]).Find("volumes"), nullptr);
  (void)base::RemoveAll(*tmp);
}

TEST(ResolveEnv, ServiceRequirementsWinOverInfrastructureOverTheManifest) {
  model::LoadedWorkspace ws = Harbor();
  auto manifest = std::make_shared<model::Service>(*ws.Services.at("api")->Manifest);
  // Each variable is set by a different number of sources: A by all three, B by the manifest and
  // postgres, C by the manifest alone. The results thus show each step of the precedence.
  manifest->Env = {{"A", "own"}, {"B", "own"}, {"C", "own"}};
  manifest->Requires.Infra["postgres"].Env = {{"A", "{{host}}"}, {"B", "{{port}}"}};
  manifest->Requires.Services["pay"].Env = {{"A", "{{url}}"}};
  manifest->Requires.Services["fake"].Env = {};
  model::LoadedService api = *ws.Services.at("api");
  api.Manifest = manifest;
  auto env = ResolveEnv(ws, api);
  ASSERT_TRUE(env.ok()) << env.error().Text();
  EXPECT_EQ(env->at("A"), "http://pay:8443");
  EXPECT_EQ(env->at("B"), "5432");
  EXPECT_EQ(env->at("C"), "own");

  // The api copy shares this manifest, so the second call sees the bad placeholder. The error must
  // give the full path to the variable, not just its name.
  manifest->Requires.Infra["postgres"].Env = {{"DB", "{{nope}}"}};
  auto bad = ResolveEnv(ws, api);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("api -> requires.infra.postgres.env.DB: unknown output "
                                     "'{{nope}}'. Available: ",
                                     0),
            0u)
      << bad.error().Text();
}

TEST(KindConfig, PortMappingAndRegistryPatch) {
  auto golden = base::ReadFile(MORLISK_TESTDATA "/golden/kind-config-8080.yaml");
  ASSERT_TRUE(golden.ok());
  EXPECT_EQ(KindConfig(8080, false), *golden);
  std::string plain = KindConfig(30080, false);
  EXPECT_NE(plain.find("        hostPort: 30080\n"), std::string::npos) << plain;
  // The registry patch is expected purely as an addition at the end, with everything before it the
  // same as without a registry.
  EXPECT_EQ(KindConfig(30080, true), plain +
                                         "containerdConfigPatches:\n"
                                         "  - |-\n"
                                         "    [plugins.\"io.containerd.grpc.v1.cri\".registry]\n"
                                         "      config_path = \"/etc/containerd/certs.d\"\n");
}

}  // namespace
}  // namespace morlisk::render
