/*
 * Checks which published addresses can feed a consumed queue, on small hand-made route tables
 * instead of definitions files. The helpers build bindings, a `routes` value and a consumption;
 * the tests then call `feeds` and compare the addresses it returns. The cases go from one binding
 * per exchange type to chains and cycles of exchanges, the declared source of a consumption, and
 * consumptions of other brokers. The last test takes the pattern functions alone, since topic
 * matching rests on them.
 */
#include "ui/feeds.h"

#include <gtest/gtest.h>

namespace morlisk::ui {
namespace {

agentapi::RabbitBinding binding(std::string source, std::string dest, std::string key,
                             std::string kind = "queue") {
  agentapi::RabbitBinding b;
  b.Source = std::move(source);
  b.Destination = std::move(dest);
  b.RoutingKey = std::move(key);
  b.Kind = std::move(kind);
  return b;
}

// Two predefined exchanges come first and the test's types are laid over them, so a test can also
// retype those. Bindings are grouped by source exchange and keep the order given.
routes over(std::map<std::string, std::string> types,
            std::vector<agentapi::RabbitBinding> bindings, std::vector<std::string> published) {
  routes r;
  r.types = {{"amq.direct", "direct"}, {"amq.topic", "topic"}};
  for (auto& [k, v] : types) r.types[k] = v;
  for (auto& b : bindings) r.bindings[b.Source].push_back(b);
  r.published = std::move(published);
  return r;
}

std::vector<std::string> names(const std::vector<model::Address>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) {
    // EXPECT does not stop the loop, so a wrong broker is reported and the full list of names
    // still comes back.
    EXPECT_EQ(a.Broker, "rabbitmq");
    out.push_back(a.Name);
  }
  return out;
}

model::Consumption queue(std::string q, std::string from = "") {
  model::Consumption c;
  c.RabbitMQ = std::move(q);
  c.From = std::move(from);
  return c;
}

TEST(FeedsTest, FollowsBindingsByExchangeType) {
  struct Case {
    std::string name, type, binding_key, published;
    bool feeds;
  } cases[] = {
      {"topic word", "topic", "order.*", "orders/order.created", true},
      {"topic word too few", "topic", "order.*.x", "orders/order.created", false},
      {"topic hash", "topic", "order.#", "orders/order.created", true},
      {"topic hash no word", "topic", "order.#", "orders/order", true},
      {"topic hash alone", "topic", "#", "orders/anything.at.all", true},
      {"topic published star", "topic", "order.created.eu", "orders/order.*", true},
      {"topic other word", "topic", "invoice.*", "orders/order.created", false},
      {"direct literal star", "direct", "order.*", "orders/order.*", true},
      {"direct lone star", "direct", "order.*", "orders/*", true},
      {"direct no wildcard", "direct", "order.*", "orders/order.created", false},
      {"direct exact", "direct", "order.created", "orders/order.created", true},
      {"fanout", "fanout", "whatever", "orders/order.created", true},
      {"headers", "headers", "", "orders/x", true},
      {"unknown type is direct", "", "order.created", "orders/order.created", true},
      {"unknown type literal", "", "order.*", "orders/order.created", false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> types;
    // An empty type leaves "orders" out of the table, which is how the last two cases get an
    // exchange of unknown type.
    if (!c.type.empty()) types["orders"] = c.type;
    // A "*" means different things on each side: in a direct binding key it is a plain character,
    // so "order.*" does not take "order.created", while a published "*" is any text and can itself
    // become "order.*".
    routes r = over(types, {binding("orders", "q", c.binding_key)}, {c.published});
    EXPECT_EQ(!r.feeds(queue("q")).empty(), c.feeds) << c.name;
  }
}

TEST(FeedsTest, ExchangeChainsAndCycles) {
  // The key must survive the first hop: fanout "a" ignores it, but direct "b" still compares it
  // with "k".
  routes chain = over({{"a", "fanout"}, {"b", "direct"}},
                      {binding("a", "b", "", "exchange"), binding("b", "q", "k")}, {"a/k"});
  EXPECT_EQ(names(chain.feeds(queue("q"))), std::vector<std::string>{"a/k"});
  routes cycle = over({{"a", "fanout"}, {"b", "fanout"}},
                      {binding("a", "b", "", "exchange"), binding("b", "a", "", "exchange")}, {"a/k"});
  // "a" and "b" feed each other and neither is bound to "q", so the search has to end by itself
  // and find nothing.
  EXPECT_TRUE(cycle.feeds(queue("q")).empty());
}

TEST(FeedsTest, FromOfTheConsumption) {
  // No bindings here, so the declared source alone decides the answer.
  routes r = over({}, {}, {"orders/order.created", "billing/paid"});
  EXPECT_EQ(names(r.feeds(queue("q", "orders/*"))),
            std::vector<std::string>{"orders/order.created"});
  // Nobody publishes there: the declared source is the one feed.
  EXPECT_EQ(names(r.feeds(queue("q", "shipping/*"))), std::vector<std::string>{"shipping/*"});
}

TEST(FeedsTest, OnlyRabbitQueuesHaveFeeds) {
  routes r = over({{"orders", "fanout"}}, {binding("orders", "q", "")}, {"orders/x"});
  model::Consumption kafka;
  kafka.Topic = "q";
  model::Consumption sqs;
  sqs.SQS = "q";
  EXPECT_TRUE(r.feeds(kafka).empty());
  EXPECT_TRUE(r.feeds(sqs).empty());
}

TEST(FeedsTest, TopicPatternsAndOverlap) {
  EXPECT_EQ(topicPatterns("a.#.b").size(), 2u);
  // Each "#" is either no word or any text, so three of them give 2 * 2 * 2 = 8 patterns.
  EXPECT_EQ(topicPatterns("#.#.#").size(), 8u);
  // With no word for "#" one dot goes too: "a.b", not "a..b".
  EXPECT_EQ(topicPatterns("a.#.b")[0], patternOf("a.b", false));
  pattern dotted = patternOf("a.", false);
  dotted.push_back(kAnyText);
  dotted.push_back('.');
  dotted.push_back('b');
  EXPECT_EQ(topicPatterns("a.#.b")[1], dotted);
  EXPECT_TRUE(overlap(patternOf("a*", true), patternOf("*b", true)));
  EXPECT_TRUE(overlap(pattern{kWord}, patternOf("abc", false)));
  EXPECT_FALSE(overlap(pattern{kWord}, patternOf("a.c", false)));
  EXPECT_TRUE(overlap(pattern{kAnyText}, patternOf("a.c", false)));
  EXPECT_TRUE(overlap(patternOf("ä*", true), patternOf("äö", false)));
  EXPECT_FALSE(overlap(patternOf("ab", false), patternOf("abc", false)));
  EXPECT_TRUE(overlap(pattern{}, pattern{kAnyText}));
}

}  // namespace
}  // namespace morlisk::ui
