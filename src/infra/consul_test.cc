/*
 * Runs the consul kind on export files in a temporary folder, with a recording agent in place of a
 * real one. The fixture writes the files anew for each test, and its service() builds services
 * that refer to them. kvJSON spells out the request that Prepare should send, which is then
 * compared as text with the recorded call. The tests go from one service's check, through Prepare
 * and Reset over a flow, to agreement between services and the agent's environment.
 */
#include "infra/consul.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "infra/recording_agent_test.h"

namespace morlisk::infra {
namespace {

using testing::loadedService;
using testing::loggedFlow;
using testing::recordingAgent;

// Provides a valid export, the same export behind a byte order mark, and a file holding an object
// where an array belongs. No missing.json is written, which the missing-file cases rely on.
class ConsulTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("consul-kind");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    // What 'consul kv export' writes: values in Base64, and keys beside key and value.
    std::string exported = "[{\"key\":\"app/a\",\"flags\":0,\"value\":\"" +
                           base::Base64Encode("1") +
                           "\"},{\"key\":\"app/shared\",\"flags\":0,\"value\":\"" +
                           base::Base64Encode("from the file") + "\"}]";
    ASSERT_TRUE(base::WriteFile(dir_ + "/export.json", exported).ok());
    ASSERT_TRUE(base::WriteFile(dir_ + "/marked.json", "\xEF\xBB\xBF" + exported).ok());
    ASSERT_TRUE(base::WriteFile(dir_ + "/object.json", R"({"key":"a"})").ok());
  }
  // The result is dropped, so a failed clean-up does not fail the test.
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::shared_ptr<const model::LoadedService> service(const std::string& name,
                                                      const std::string& kv_file,
                                                      const StringMap& kv) {
    model::Service m;
    m.Port = 8080;
    // Must be stored under "consul", the name consulKV looks up; an empty kv_file there means that
    // no file is read.
    model::InfraRequirement& req = m.Requires.Infra["consul"];
    req.KVFile = kv_file;
    req.KV = kv;
    return loadedService(name, dir_, m);
  }

  std::string dir_;
};

// The map sent to Consul, values in Base64.
std::string kvJSON(const std::vector<std::pair<std::string, std::string>>& keys) {
  Texts members;
  // Members come out in the order given, so callers list keys sorted, as the map in the request
  // is. The pair app/a and 1 becomes {"kv":{"app/a":"MQ=="}}.
  for (const auto& [k, v] : keys)
    members.push_back("\"" + k + "\":\"" + base::Base64Encode(v) + "\"");
  return "{\"kv\":{" + base::Join(members, ",") + "}}";
}

TEST_F(ConsulTest, CheckTheKeysOfAService) {
  struct Case {
    std::string kv_file;
    StringMap kv;
    Texts want;
  };
  // An empty want means that the keys are accepted. The rows cover a file with an inline key, the
  // byte order mark, both forbidden key shapes, an absent file and JSON of the wrong shape.
  std::vector<Case> cases = {
      {"export.json", {{"app/b", "2"}}, {}},
      {"marked.json", {}, {}},
      {"",
       {{"/app/b", "2"}},
       {"requires.infra.consul.kv: the key '/app/b' must not be empty or start with '/'"}},
      {"",
       {{"", "2"}},
       {"requires.infra.consul.kv: the key '' must not be empty or start with '/'"}},
      {"missing.json", {}, {"requires.infra.consul.kvFile file not found: missing.json"}},
      {"object.json",
       {},
       {"requires.infra.consul.kvFile: object.json: the JSON text holds an object where an "
        "array was expected (it is what 'consul kv export' writes)"}},
  };
  for (const Case& c : cases) {
    auto svc = service("orders", c.kv_file, c.kv);
    // The requirement passed here is empty, yet the messages must appear: Check reads the one in
    // the service's own manifest.
    EXPECT_EQ(consul().Check(*svc, {}), c.want) << c.kv_file;
  }
}

TEST_F(ConsulTest, PrepareWritesTheRealServicesKeysWithSecrets) {
  recordingAgent agent;
  loggedFlow f;
  // Both override rules meet here. app/a is "1" in the export of orders until the later billing
  // replaces it, while app/shared loses its file value to the inline one of the same service.
  // Together with app/token that leaves three keys.
  f.flow.Real = {service("orders", "export.json",
                         {{"app/shared", "inline wins"}, {"app/token", "{{ secret.TOKEN }}"}}),
                 service("billing", "", {{"app/a", "billing wins"}})};
  f.flow.Services = f.flow.Real;
  // Added to Services but not to Real, so app/mocked must not reach the agent.
  f.flow.Services.push_back(service("mocked", "", {{"app/mocked", "never"}}));
  f.flow.Secrets = [](const std::string& text) {
    return base::ReplaceAll(text, "{{ secret.TOKEN }}", "s3cret");
  };

  ASSERT_TRUE(consul().Prepare(agent, f.flow).ok());
  EXPECT_EQ(agent.calls, (Texts{"SetUpConsul " + kvJSON({{"app/a", "billing wins"},
                                                         {"app/shared", "inline wins"},
                                                         {"app/token", "s3cret"}})}));
  EXPECT_EQ(f.lines, (Texts{"consul: 3 key(s)"}));

  agentapi::ResetRequest request;
  ASSERT_TRUE(consul().Reset(f.flow, request).ok());
  ASSERT_TRUE(request.Consul.has_value());
  // Reset fills the request instead of calling the agent, so its encoding is compared with the
  // call that Prepare made.
  EXPECT_EQ("SetUpConsul " + agentapi::Encode(*request.Consul), agent.calls[0]);
}

TEST_F(ConsulTest, PrepareWithoutKeysStillSetsConsulUp) {
  recordingAgent agent;
  loggedFlow f;
  // A service without a consul requirement gives an empty map, and the agent must still be called
  // with it.
  f.flow.Real = {loadedService("plain", dir_, {})};
  ASSERT_TRUE(consul().Prepare(agent, f.flow).ok());
  EXPECT_EQ(agent.calls, (Texts{R"(SetUpConsul {"kv":{}})"}));
  EXPECT_EQ(f.lines, (Texts{"consul: 0 key(s)"}));
}

TEST_F(ConsulTest, BadKeysStopPrepareAndReset) {
  recordingAgent agent;
  loggedFlow f;
  // orders is valid and comes first, yet its key must not be sent either: all keys are gathered
  // before SetUpConsul is called.
  f.flow.Real = {service("orders", "", {{"a", "1"}}), service("billing", "", {{"/b", "2"}})};
  const std::string want =
      "billing: requires.infra.consul.kv: the key '/b' must not be empty or start with '/'";

  auto prepared = consul().Prepare(agent, f.flow);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().Text(), want);
  EXPECT_TRUE(agent.calls.empty());

  agentapi::ResetRequest request;
  auto reset = consul().Reset(f.flow, request);
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().Text(), want);
  ASSERT_TRUE(request.Consul.has_value());
  // Unset, where a flow without keys would give an empty map.
  EXPECT_FALSE(request.Consul->KV.has_value());
}

TEST_F(ConsulTest, CheckAllNamesTheFirstHolderOfAKey) {
  // b differs from a on k and is reported; c agrees with a and is not, though it differs from b.
  // Both t values are the same placeholder text and so agree. The file of d cannot be read, which
  // drops its k = 3 from the comparison as well.
  ServiceList services = {
      service("a", "", {{"k", "1"}, {"t", "{{ secret.T }}"}}),
      service("b", "", {{"k", "2"}, {"t", "{{ secret.T }}"}}),
      service("c", "", {{"k", "1"}}),
      service("d", "missing.json", {{"k", "3"}}),
  };
  EXPECT_EQ(consul().CheckAll(services),
            (Texts{"b: requires.infra.consul: the key 'k' has another value in a"}));
  EXPECT_TRUE(consul().CheckAll({}).empty());
}

TEST_F(ConsulTest, AgentEnvListsEveryServiceButWorkers) {
  model::Service orders;
  orders.Port = 8080;
  orders.Provides.Consul = {.Name = "orders-api", .Tags = {"v1", "eu"}};
  model::Service stripe;
  stripe.Port = 443;
  model::Service worker;
  worker.Worker = true;
  Flow flow;
  flow.Services = {loadedService("orders", dir_, orders), loadedService("worker", dir_, worker),
                   loadedService("stripe", dir_, stripe)};

  // orders registers under the Consul name it provides, stripe under its service name, and
  // stripe's empty tags are left out of the JSON. The worker between them leaves no trace.
  StringMap env = consul().AgentEnv(flow);
  EXPECT_EQ(env.at("CONSUL"), "http://consul-real:8500");
  EXPECT_EQ(env.at("CONSUL_SERVICES"),
            R"([{"name":"orders-api","port":8080,"service":"orders","tags":["v1","eu"]},)"
            R"({"name":"stripe","port":443,"service":"stripe"}])");

  // With only a worker left, the variable is still set, to an empty array.
  flow.Services = {loadedService("worker", dir_, worker)};
  EXPECT_EQ(consul().AgentEnv(flow).at("CONSUL_SERVICES"), "[]");
}

}  // namespace
}  // namespace morlisk::infra
