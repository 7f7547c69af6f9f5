// The runner against the real agent program on loopback, with Debian's PostgreSQL, Redis and
// RabbitMQ and a small HTTP service of the test: the same calls the runner makes in a cluster,
// over the agent's control API.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/running_test.h"
#include "agent/servers_test.h"
#include "agentapi/client.h"
#include "http/server.h"
#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

// The agent as the runner reaches it in a cluster, with the cluster's service names
// ("postgres", "redis", a service's own) answered by the servers of this test, as the
// cluster's DNS would.
class loopbackAgent : public agentapi::AgentClient {
 public:
  loopbackAgent(agentapi::AgentClient c, int service_port)
      : agentapi::AgentClient(std::move(c)), service_port_(service_port) {}

  base::Result<agentapi::HTTPResult> HTTP(const base::Context& ctx,
                                          const agentapi::HTTPAction& action) override {
    agentapi::HTTPAction here = action;
    here.Service = "127.0.0.1";
    here.Port = service_port_;
    return agentapi::AgentClient::HTTP(ctx, here);
  }

  base::Result<agentapi::SQLResult> SQL(const base::Context& ctx,
                                        const agentapi::SQLRequest& request) override {
    EXPECT_TRUE(request.URL.starts_with("postgres://")) << request.URL;
    agentapi::SQLRequest here = request;
    here.URL = agent::testing::PostgresURL();
    return agentapi::AgentClient::SQL(ctx, here);
  }
  base::Result<agentapi::RedisResult> Redis(const base::Context& ctx,
                                            const agentapi::RedisRequest& request) override {
    agentapi::RedisRequest here = request;
    here.Addr = agent::testing::Redis()->addr();
    return agentapi::AgentClient::Redis(ctx, here);
  }

 private:
  int service_port_;
};

const char kFlow[] = R"flow(Scenario: an order is stored and counted
  Given [SQL] executes "DROP TABLE IF EXISTS orders; CREATE TABLE orders (id int, sku text)" on [billing]
  Given [REDIS] executes "SET stock:a 41"
  When [SQL] executes "INSERT INTO orders VALUES (7, 'a')" on [billing]
  Then [billing] [SQL] query "SELECT id, sku FROM orders" with {"id": 7, "sku": "a"}
  Then [billing] [REDIS] key "stock:a" with 41

@timeout('1s')
Scenario: a wrong expectation fails
  Given [REDIS] executes "INCR stock:a"
  When [SQL] executes "INSERT INTO orders VALUES (8, 'b')" on [billing]
  Then [billing] [SQL] query "SELECT id, sku FROM orders WHERE id = 8" with {"id": 8, "sku": "c"}
  Then [billing] [REDIS] key "stock:a" with 42

Scenario: an order is placed over HTTP in protobuf
  When [HTTP] POST /orders inputs [web] with {"sku": "a"}
  Then [web] [HTTP] responds 201 with {"id": "7"}
)flow";

// Runs the scenarios of one file as a flow through the agent, with the recording proxies in front
// of the services `recorded`; the console output goes to `out`.
Result runFlow(agentapi::Agent& agent, const char* text, Texts brokers, std::string& out,
               Texts recorded = {}) {
  Runner r;
  r.LW = testing::fixtureWorkspace();
  r.Agent = &agent;
  r.Brokers = std::move(brokers);
  r.Recorded = std::move(recorded);
  r.Out = [&](std::string_view s) { out += s; };
  r.Poll = std::chrono::milliseconds(50);
  corvinth::Flow flow;
  flow.Name = "t";
  flow.Files.push_back(testing::parseFile(text, "e2e.corvinth"));
  return r.RunFlow(base::Context::Background(), flow);
}

// The servers and the agent programs start once in each test's process.
TEST(AgentE2ETest, StatementsAndKeysThroughTheAgentProgram) {
  ASSERT_NE(agent::testing::Postgres(), nullptr);
  ASSERT_NE(agent::testing::Redis(), nullptr);
  // The service "web", whose orders are protobuf messages (shop.proto of the fixture): for
  // NewOrder{sku: "a"} it answers Order{id: "7"}, the bytes written out here by hand.
  http::Server web;
  web.Handle("POST /orders", [](http::Request& req, http::ResponseWriter& w) {
    bool asked = req.body == std::string(
                                 "\x0a\x01"
                                 "a",
                                 3) &&
                 req.headers.Value("Content-Type") == "application/x-protobuf";
    w.Send(asked ? 201 : 400, {{"Content-Type", "application/x-protobuf"}},
           asked ? std::string("\x0a\x01"
                               "7",
                               3)
                 : std::string());
  });
  ASSERT_TRUE(web.Start().ok());
  agent::testing::Agent program({});
  ASSERT_FALSE(program.base().empty());
  loopbackAgent client(
      agentapi::NewAgentClient(base::Context::Background(), program.base(), agent::testing::kToken),
      web.Port());

  std::string out;
  Result result = runFlow(client, kFlow, {}, out);

  ASSERT_EQ(result.Cases.size(), 3u) << out;
  EXPECT_EQ(result.Passed, 2) << out;
  EXPECT_EQ(result.Failed, 1) << out;
  EXPECT_TRUE(result.Cases[0].Failures.empty()) << base::Join(result.Cases[0].Failures, "\n");
  EXPECT_TRUE(result.Cases[2].Failures.empty()) << base::Join(result.Cases[2].Failures, "\n");
  const Case& wrong = result.Cases[1];
  EXPECT_EQ(wrong.Failures, (Texts{R"(line 14: no row matches; got [{"id":8,"sku":"b"}])",
                                   "(waited 1s; set @timeout('...') to wait longer)"}));
  // What the steps did reached the servers.
  auto key = agent::testing::Redis()->Cli({"GET", "stock:a"});
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(base::TrimSpace(*key), "42");
}

const char kPaid[] = R"flow(@timeout('5s')
Scenario: a payment is answered with a receipt
  When [RABBITMQ] inputs to (shop/paid) with {"order": 7}
  Then [billing] [RABBITMQ] outputs to (shop/receipt) with {"order": 7}
)flow";

// A message to an exchange with a routing key, and what a service publishes in answer: the
// service is a second agent program, which the first does not count as itself.
TEST(AgentE2ETest, AMessageThroughAnExchangeAndItsAnswer) {
  auto* broker = agent::testing::Broker();
  ASSERT_NE(broker, nullptr);
  std::string amqp = "amqp://guest:guest@127.0.0.1:" + std::to_string(broker->amqp_port());
  agent::testing::Agent program({{"RABBITMQ", amqp}});
  agent::testing::Agent service({{"RABBITMQ", amqp}});
  ASSERT_FALSE(program.base().empty());
  ASSERT_FALSE(service.base().empty());
  auto bg = base::Context::Background();
  auto client = agentapi::NewAgentClient(bg, program.base(), agent::testing::kToken);
  auto billing = agentapi::NewAgentClient(bg, service.base(), agent::testing::kToken);
  agentapi::Definitions defs;
  defs.Exchanges = {{.Name = "shop", .Type = "topic", .Durable = true}};
  defs.Queues = {{.Name = "everything", .Durable = true}};
  defs.Bindings = {
      {.Source = "shop", .Destination = "everything", .Kind = "queue", .RoutingKey = "#"}};
  ASSERT_TRUE(client.CreateDefinitions(defs).ok());

  // The service answers the first payment it sees with a receipt.
  std::atomic<bool> stop = false;
  std::string answered;
  std::thread serve([&] {
    while (!stop) {
      auto seen = client.Sent(bg, "rabbitmq");
      if (seen.ok() && !seen->empty() && seen->front().Topic == "shop/paid") {
        auto sent = billing.Send(bg, "rabbitmq",
                                 {.Topic = "shop/receipt",
                                  .Value = json::Value(json::Object{{"order", json::Value(7)}})});
        answered = sent.ok() ? "sent" : sent.error().Text();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string out;
  Result result = runFlow(client, kPaid, {"rabbitmq"}, out);
  stop = true;
  serve.join();
  EXPECT_EQ(answered, "sent");
  ASSERT_EQ(result.Cases.size(), 1u) << out;
  EXPECT_EQ(result.Passed, 1) << out;
  const Case& paid = result.Cases[0];
  EXPECT_TRUE(paid.Failures.empty()) << base::Join(paid.Failures, "\n");
  // The timeline holds the trigger and the answer under the names the scenario gives them; the
  // service's sender is unknown here, where no pods tell the callers apart.
  Texts events;
  for (const Event& e : paid.Events) {
    events.push_back(e.Kind + " " + e.From + " -> " + e.To + " " + e.Topic);
  }
  EXPECT_EQ(events, (Texts{"rabbitmq morlisk -> (shop/paid) shop/paid",
                           "rabbitmq ? -> (shop/receipt) shop/receipt"}));
}

const char kCharge[] = R"flow(Scenario: a charge goes through the proxy in front of billing
  When [HTTP] POST /charges inputs [billing] with {"order": 7}
  Then [billing] [HTTP] responds 201 with {"charge": "c-7"}
  Then [web] [HTTP] POST /charges inputs [billing] with {"order": 7}

@timeout('1s')
Scenario: a wrong expectation of the recorded request fails
  When [HTTP] POST /charges inputs [billing] with {"order": 8}
  Then [web] [HTTP] POST /charges inputs [billing] with {"order": 9}
)flow";

// A trigger through the recording proxy in front of a small real service, and the checks on
// what the proxy recorded. The agent tells callers apart by the cluster's pod list, answered
// here by the test: the loopback address is the pod of "web".
TEST(AgentE2ETest, ARequestThroughTheRecordingProxy) {
  http::Server billing;
  std::atomic<int> charged = 0;
  billing.Handle("POST /charges", [&](http::Request& req, http::ResponseWriter& w) {
    auto order = json::Parse(req.body);
    const json::Value* n = order.ok() ? order->Find("order") : nullptr;
    if (n == nullptr) {
      w.Send(400, {}, "");
      return;
    }
    ++charged;
    w.Send(201, {{"Content-Type", "application/json"}},
           "{\"charge\": \"c-" + json::Write(*n) + "\"}");
  });
  ASSERT_TRUE(billing.Start().ok());
  http::Server kube;
  kube.Handle("GET /api/v1/namespaces/shop/pods", [](http::Request& req, http::ResponseWriter& w) {
    bool token = req.headers.Value("Authorization") == "Bearer kube-token";
    w.Send(token ? 200 : 401, {{"Content-Type", "application/json"}},
           token ? R"({"items": [{"metadata": {"labels": {"app.kubernetes.io/name": "web"}},)"
                   R"( "status": {"podIP": "127.0.0.1"}}]})"
                 : "");
  });
  ASSERT_TRUE(kube.Start().ok());
  std::filesystem::path account =
      std::filesystem::path(::testing::TempDir()) / ("account-" + std::to_string(getpid()));
  std::filesystem::create_directories(account);
  std::ofstream(account / "token") << "kube-token\n";
  std::ofstream(account / "namespace") << "shop\n";

  agent::testing::Proxy proxy(
      {{"TARGET", "http://127.0.0.1:" + std::to_string(billing.Port())}, {"RECORD", "billing"}});
  ASSERT_GT(proxy.port(), 0);
  agent::testing::Agent program(
      {{"MORLISK_PROXY_ADMIN", proxy.admin()},
       {"MORLISK_KUBE_API", "http://127.0.0.1:" + std::to_string(kube.Port())},
       {"MORLISK_SERVICE_ACCOUNT", account.string()}});
  ASSERT_FALSE(program.base().empty());
  loopbackAgent client(
      agentapi::NewAgentClient(base::Context::Background(), program.base(), agent::testing::kToken),
      proxy.port());

  std::string out;
  Result result = runFlow(client, kCharge, {}, out, {"billing"});
  std::filesystem::remove_all(account);

  ASSERT_EQ(result.Cases.size(), 2u) << out;
  EXPECT_EQ(result.Passed, 1) << out;
  EXPECT_EQ(result.Failed, 1) << out;
  EXPECT_TRUE(result.Cases[0].Failures.empty()) << base::Join(result.Cases[0].Failures, "\n");
  EXPECT_EQ(result.Cases[1].Failures,
            (Texts{"line 11: [web] did not call [billing] with POST /charges; closest:\n"
                   "request differs: $.order: expected 9, got 8 (got {\"order\":8})",
                   "(waited 1s; set @timeout('...') to wait longer)"}));
  // Both triggers reached the service through the proxy, and the runner cleared the first
  // scenario's record before the second (the miss above names only the second's request).
  EXPECT_EQ(charged, 2);
}

}  // namespace
}  // namespace morlisk::runner
