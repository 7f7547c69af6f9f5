#include "infra/rabbitmq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "infra/recording_agent_test.h"
#include "infra/registry.h"

namespace morlisk::infra {
namespace {

using testing::loadedService;
using testing::loggedFlow;
using testing::recordingAgent;

constexpr char kOrders[] = R"({"rabbit_version":"3.13.0","users":[{"name":"guest"}],
  "exchanges":[{"name":"shop","vhost":"/","type":"topic","durable":true,"auto_delete":false,
                "internal":false,"arguments":{}}],
  "queues":[{"name":"orders","vhost":"/","durable":true,"auto_delete":false,
             "arguments":{"x-message-ttl":60000}}],
  "bindings":[{"source":"shop","vhost":"/","destination":"orders","destination_type":"queue",
               "routing_key":"order.*","arguments":{}}]})";
constexpr char kBilling[] =
    R"({"queues":[{"name":"invoices","durable":true,"auto_delete":false}]})";
constexpr char kOtherVhost[] =
    R"({"bindings":[{"source":"a","vhost":"test","destination":"b","destination_type":"queue"}]})";

class RabbitMQTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("rabbitmq-kind");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    ASSERT_TRUE(base::WriteFile(dir_ + "/orders.json", kOrders).ok());
    ASSERT_TRUE(base::WriteFile(dir_ + "/billing.json", kBilling).ok());
    ASSERT_TRUE(base::WriteFile(dir_ + "/vhost.json", kOtherVhost).ok());
    ASSERT_TRUE(base::WriteFile(dir_ + "/broken.json", "{\"queues\": [").ok());
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::shared_ptr<const model::LoadedService> service(const std::string& name,
                                                      const std::string& definitions) {
    model::Service m;
    if (!definitions.empty()) m.Requires.Infra["rabbitmq"].Definitions = definitions;
    return loadedService(name, dir_, m);
  }

  std::string dir_;
};

TEST_F(RabbitMQTest, PrepareLoadsTheRealServicesDefinitionsInPlanOrder) {
  recordingAgent agent;
  loggedFlow f;
  f.flow.Real = {service("orders", "orders.json"), service("plain", ""),
                 service("billing", "billing.json")};
  // A mocked service's file is never loaded, even one that would fail.
  f.flow.Services = f.flow.Real;
  f.flow.Services.push_back(service("mocked", "missing.json"));

  ASSERT_TRUE(rabbitmq().Prepare(agent, f.flow).ok());
  EXPECT_EQ(
      agent.calls,
      (Texts{
          R"(CreateDefinitions {"bindings":[{"destination":"orders","destination_type":"queue","routing_key":"order.*","source":"shop","vhost":"/"}],"exchanges":[{"auto_delete":false,"durable":true,"internal":false,"name":"shop","type":"topic","vhost":"/"}],"queues":[{"arguments":{"x-message-ttl":60000},"auto_delete":false,"durable":true,"name":"orders","vhost":"/"}]})",
          R"(CreateDefinitions {"bindings":null,"exchanges":null,"queues":[{"auto_delete":false,"durable":true,"name":"invoices"}]})"}));
  EXPECT_EQ(f.lines, (Texts{"rabbitmq: 1 exchange(s), 1 queue(s) and 1 binding(s) of orders",
                            "rabbitmq: 0 exchange(s), 1 queue(s) and 0 binding(s) of billing"}));
}

TEST_F(RabbitMQTest, PrepareStopsAtTheFirstFailure) {
  struct Case {
    std::string label;
    std::string second_file;
    bool agent_refuses;
    std::string want;
  };
  std::vector<Case> cases = {
      {"vhost", "vhost.json", false,
       "billing: vhost.json: virtual host 'test': only '/' is supported"},
      {"missing", "missing.json", false,
       "billing: missing.json: open " + dir_ + "/missing.json: no such file or directory"},
      {"refused", "billing.json", true, "billing: billing.json: agent: broker down"},
  };
  for (const Case& c : cases) {
    recordingAgent agent;
    if (c.agent_refuses) agent.failures["CreateDefinitions"][2] = "agent: broker down";
    loggedFlow f;
    f.flow.Real = {service("orders", "orders.json"), service("billing", c.second_file),
                   service("later", "orders.json")};

    auto prepared = rabbitmq().Prepare(agent, f.flow);
    ASSERT_FALSE(prepared.ok()) << c.label;
    EXPECT_EQ(prepared.error().Text(), c.want) << c.label;
    // The service before it stays loaded; the one after it is never tried.
    EXPECT_EQ(agent.calls.size(), c.agent_refuses ? 2u : 1u) << c.label;
    EXPECT_EQ(f.lines.size(), 1u) << c.label;
  }
}

TEST_F(RabbitMQTest, Check) {
  struct Case {
    std::string definitions;
    Texts want;
  };
  std::vector<Case> cases = {
      {"", {}},
      {"orders.json", {}},
      {"missing.json", {"requires.infra.rabbitmq.definitions file not found: missing.json"}},
      {"vhost.json",
       {"requires.infra.rabbitmq.definitions: vhost.json: virtual host 'test': only '/' is "
        "supported"}},
      {"broken.json",
       {"requires.infra.rabbitmq.definitions: broken.json: unexpected end of JSON input"}},
  };
  for (const Case& c : cases) {
    auto svc = service("orders", c.definitions);
    model::InfraRequirement req;
    req.Definitions = c.definitions;
    EXPECT_EQ(rabbitmq().Check(*svc, req), c.want) << c.definitions;
  }
}

TEST_F(RabbitMQTest, ConsumedQueuesOnceInTheNeeds) {
  model::Service twice;
  twice.Consumes = {{.RabbitMQ = "orders"}, {.Topic = "payments"}, {.RabbitMQ = "orders"}};
  model::Service other;
  other.Consumes = {{.RabbitMQ = "audit"}, {.RabbitMQ = "orders"}};
  ServiceList services = {loadedService("a", dir_, twice), loadedService("b", dir_, other)};

  EXPECT_EQ(rabbitmq().Contents(services), (Texts{"orders", "orders", "audit", "orders"}));
  EXPECT_EQ(Needed(services).at("rabbitmq"), (Texts{"audit", "orders"}));
}

}  // namespace
}  // namespace morlisk::infra
