#include "agent/rabbitmq.h"

#include <gtest/gtest.h>

#include "agentapi/protocol.h"
#include "agent/servers_test.h"
#include "base/testing.h"

namespace morlisk::agent {
namespace {

using agentapi::Texts;

using testing::Broker;

std::string URL() {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(Broker()->amqp_port());
}

agentapi::ProduceAction Send(const std::string& topic, const std::string& body,
                             agentapi::Headers h = {}) {
  agentapi::ProduceAction a;
  a.Topic = topic;
  a.Value = json::Value(body);
  a.Headers = std::move(h);
  return a;
}

// One broker for the whole test: declaring, sending, the trace, consumers and purging.
TEST(RabbitMQTest, DefinitionsSendTraceConsumersAndPurge) {
  ASSERT_NE(Broker(), nullptr);
  auto bg = base::Context::Background();
  RabbitMQ rabbit(URL());
  auto defs = agentapi::ParseDefinitions(R"({
    "exchanges": [{"name": "orders", "vhost": "/", "type": "topic", "durable": true}],
    "queues": [{"name": "billing", "durable": true, "arguments": {"x-message-ttl": 60000}},
               {"name": "audit", "durable": false}],
    "bindings": [{"source": "orders", "destination": "billing", "destination_type": "queue",
                  "routing_key": "order.*"}]})");
  ASSERT_TRUE(defs.ok()) << defs.error().Text();
  auto declared = rabbit.Declare(bg, *defs);
  ASSERT_TRUE(declared.ok()) << declared.error().Text();
  auto listed = Broker()->Ctl({"list_queues", "name", "arguments"});
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->find("x-message-ttl"), std::string::npos) << *listed;

  ASSERT_TRUE(rabbit.Mark(bg).ok());
  auto sent = rabbit.Send(bg, Send("orders", "{\"id\":1}", {{"routing-key", "order.new"},
                                                            {"trace", "t1"}}));
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  ASSERT_TRUE(rabbit.Send(bg, Send("audit", "plain")).ok());
  // The scenarios' form of an address: exchange and routing key in one name.
  ASSERT_TRUE(
      rabbit.Send(bg, Send("orders/order.paid", "{\"id\":2}", {{"routing-key", "x"}})).ok());
  std::vector<agentapi::Message> seen;
  ASSERT_TRUE(base::Eventually([&] {
    auto m = rabbit.Messages(bg);
    if (m.ok()) seen = *m;
    return seen.size() >= 3;
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Topic, "orders/order.new");
  EXPECT_EQ(seen[0].Key, "order.new");
  EXPECT_EQ(seen[0].Value, "{\"id\":1}");
  EXPECT_EQ(seen[0].Headers, (agentapi::Headers{{"trace", "t1"}}));
  EXPECT_EQ(seen[0].From, "morlisk-agent");
  EXPECT_EQ(seen[0].FromIP, "127.0.0.1");
  EXPECT_EQ(seen[1].Topic, "audit");
  EXPECT_EQ(seen[1].Value, "plain");
  EXPECT_EQ(seen[2].Topic, "orders/order.paid");
  EXPECT_EQ(seen[2].Key, "order.paid");
  EXPECT_TRUE(seen[2].Headers.empty());
  auto routed = Broker()->Ctl({"list_queues", "name", "messages"});
  ASSERT_TRUE(routed.ok());
  EXPECT_NE(routed->find("billing\t2"), std::string::npos) << *routed;

  ASSERT_TRUE(rabbit.Mark(bg).ok());
  auto after = rabbit.Messages(bg);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
  EXPECT_GE(rabbit.Seen(), 2);

  auto pending = rabbit.Pending(bg, {{"billing-svc", "billing"}, {"x", "nosuch"}});
  ASSERT_TRUE(pending.ok()) << pending.error().Text();
  EXPECT_EQ(*pending, (Texts{"billing-svc: no consumer on queue billing yet", "x: no queue nosuch yet"}));

  // No consumer: nothing to wait for.
  auto behind = rabbit.WaitDrained(bg, {"billing", "audit"});
  ASSERT_TRUE(behind.ok());
  EXPECT_TRUE(behind->empty());
  ASSERT_TRUE(rabbit.Purge(bg, {"billing", "audit"}).ok());
  auto counts = Broker()->Ctl({"list_queues", "name", "messages"});
  ASSERT_TRUE(counts.ok());
  EXPECT_NE(counts->find("billing\t0"), std::string::npos) << *counts;
  EXPECT_NE(counts->find("audit\t0"), std::string::npos) << *counts;

  auto missing = rabbit.Send(bg, Send("nosuch", "x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text().rfind("queue nosuch: NOT_FOUND", 0), 0u) << missing.error().Text();
  auto purge = rabbit.Purge(bg, {"nosuch"});
  ASSERT_FALSE(purge.ok());
}

TEST(RabbitMQTest, UnreachableBrokerAndBadURL) {
  auto bg = base::Context::Background();
  RabbitMQ closed("amqp://u:secret@127.0.0.1:" + std::to_string(base::FreeLoopbackPort()));
  auto r = closed.Pending(bg, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("cannot connect to RabbitMQ at 127.0.0.1:", 0), 0u);
  EXPECT_EQ(closed.Messages(bg).error().Text(),
            "RabbitMQ has not been marked, so nothing has been read yet");
  RabbitMQ http("http://x:1");
  EXPECT_EQ(http.Pending(bg, {}).error().Text(),
            "the RabbitMQ address http://x:1 is not an amqp:// URL");
}

}  // namespace
}  // namespace morlisk::agent
