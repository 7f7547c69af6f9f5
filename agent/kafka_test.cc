/*
 * Runs the Kafka client against librdkafka's in-process mock cluster, so no broker is needed. Each
 * KafkaTest case builds a cluster of its own, points a Kafka at its bootstrap address and checks
 * what comes back through the public methods, so no topics or marks carry over between cases.
 * Matches and AssignedTopics are plain functions and are tested on literals alone. Failures are
 * compared by their text, which makes the wording of those errors part of what is tested.
 */
#include "agent/kafka.h"

#include <gtest/gtest.h>

#include "agent/kafka_mock_test.h"
#include "base/testing.h"
#include "json/value.h"

namespace morlisk::agent {
namespace {

using agentapi::ProduceAction;
using agentapi::Texts;

using testing::MockCluster;

ProduceAction Action(const std::string& topic, json::Value value, agentapi::Headers h = {}) {
  ProduceAction a;
  a.Topic = topic;
  a.Value = std::move(value);
  a.Headers = std::move(h);
  return a;
}

Texts Values(const std::vector<agentapi::Message>& messages) {
  Texts out;
  for (const auto& m : messages) out.push_back(m.Value);
  return out;
}

TEST(KafkaTest, ProduceReadAndMark) {
  // Declared before the Kafka, so that it is destroyed after it: the client must be gone before
  // the brokers it talks to.
  MockCluster cluster;
  cluster.Topic("orders", 2);
  Kafka kafka(cluster.bootstrap());
  auto bg = base::Context::Background();
  auto first = kafka.Produce(bg, Action("orders", *json::Parse(R"({"id":1})"), {{"trace", "t1"}}));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ProduceAction raw;
  raw.Topic = "orders";
  // The length is given because the first byte is zero; without it the string would be empty. The
  // bytes 00 ff are not text, so they must read back as "base64:" and AP8=.
  raw.Raw = std::string("\x00\xff", 2);
  ASSERT_TRUE(kafka.Produce(bg, raw).ok());

  auto read = kafka.Messages(bg, "orders");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  // The expected order is that of producing, whichever of the two partitions took each message.
  EXPECT_EQ(Values(*read), (Texts{R"({"id":1})", "base64:AP8="}));
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].From, "morlisk-agent");
  EXPECT_EQ((*read)[0].Headers, (agentapi::Headers{{"trace", "t1"}}));
  EXPECT_GT((*read)[0].Time.unix_nanos, 0);

  // This test never creates "later"; marking it along with a known topic must still succeed.
  ASSERT_TRUE(kafka.Mark(bg, {"orders", "later"}).ok());
  ASSERT_TRUE(kafka.Produce(bg, Action("orders", "plain text")).ok());
  read = kafka.Messages(bg, "orders");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(Values(*read), (Texts{"plain text"}));

  auto none = kafka.Messages(bg, "no-such-topic");
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  auto written = kafka.Written(bg);
  ASSERT_TRUE(written.ok()) << written.error().Text();
  // Two messages before the mark and one after: a mark narrows what Messages gives, not what
  // Written counts.
  EXPECT_EQ(*written, 3);
}

TEST(KafkaTest, MocksAnswerMatchingMessages) {
  MockCluster cluster;
  cluster.Topic("requests", 1);
  cluster.Topic("replies", 1);
  Kafka kafka(cluster.bootstrap());
  auto bg = base::Context::Background();
  agentapi::KafkaMock mock;
  mock.Topic = "requests";
  mock.Headers = {{"kind", "price"}};
  mock.Match = *json::Parse(R"({"item":{"sku":"a"}})");
  mock.ReplyTopic = "replies";
  mock.Reply = *json::Parse(R"({"price":3})");
  // Set before anything is produced, since the mocks begin at the end the topic has now.
  ASSERT_TRUE(kafka.SetMocks(bg, {mock}).ok());
  // The header fits but the sku does not, so this gets no reply.
  ASSERT_TRUE(kafka.Produce(bg, Action("requests", *json::Parse(R"({"item":{"sku":"b"}})"),
                                       {{"kind", "price"}})).ok());
  // The sku fits but the header is absent, so this gets none either.
  ASSERT_TRUE(kafka.Produce(bg, Action("requests", *json::Parse(R"({"item":{"sku":"a"}})"))).ok());
  // Header and sku fit, and the additional member "n" does not prevent the match.
  ASSERT_TRUE(kafka.Produce(bg, Action("requests", *json::Parse(R"({"item":{"sku":"a","n":2}})"),
                                       {{"kind", "price"}})).ok());
  std::vector<agentapi::Message> replies;
  // The reply is written by the mocks' own thread some time after Produce returns, so the topic is
  // polled; a failed read just leads to another try.
  ASSERT_TRUE(base::Eventually([&] {
    auto r = kafka.Messages(bg, "replies");
    if (r.ok()) replies = *r;
    return replies.size() >= 1;
  }));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Value, R"({"price":3})");
  EXPECT_TRUE(replies[0].Mocked);
  EXPECT_EQ(replies[0].From, "");

  EXPECT_EQ(kafka.SetMocks(bg, {agentapi::KafkaMock{}}).error().Text(), "a Kafka mock names no topic");
}

TEST(KafkaTest, ErrorsAreSentences) {
  MockCluster cluster;
  Kafka kafka(cluster.bootstrap());
  auto bg = base::Context::Background();
  EXPECT_EQ(kafka.Produce(bg, ProduceAction{}).error().Text(), "the message names no topic");
  ProduceAction avro = Action("t", 1);
  avro.Schema = agentapi::Schema{"AVRO", "{}", "", {}, {}, false};
  EXPECT_EQ(kafka.Produce(bg, avro).error().Text(),
            "encoding values with a AVRO schema is not available in this agent");
  EXPECT_EQ(kafka.Messages(bg, "").error().Text(), "the request names no topic");
}

TEST(MatchesTest, ObjectsAreMatchedByTheirMembers) {
  auto v = *json::Parse(R"({"a":{"b":1,"c":[1,2]},"d":"x"})");
  EXPECT_TRUE(Matches(*json::Parse(R"({"a":{"b":1}})"), v));
  EXPECT_TRUE(Matches(*json::Parse(R"({"a":{"c":[1,2]}})"), v));
  // Arrays are compared whole: [1] does not match [1,2], although an object with fewer members
  // would match.
  EXPECT_FALSE(Matches(*json::Parse(R"({"a":{"c":[1]}})"), v));
  EXPECT_FALSE(Matches(*json::Parse(R"({"e":1})"), v));
  EXPECT_FALSE(Matches(*json::Parse(R"({"d":"y"})"), v));
}

}  // namespace
}  // namespace morlisk::agent

namespace morlisk::agent {
namespace {

// librdkafka's mock cluster has no controller and lists no groups: what needs them fails with a
// sentence of its own and in the request's time.
TEST(KafkaTest, WhatTheMockClusterCannotDoFailsClearly) {
  MockCluster cluster;
  Kafka kafka(cluster.bootstrap());
  // One context serves both calls below, so together they have two seconds.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(2));
  auto pending = kafka.Pending(ctx, {{"billing", "a"}});
  ASSERT_FALSE(pending.ok());
  // rfind with position 0 tests for a prefix: only the agent's own words are fixed, not the reason
  // that follows them.
  EXPECT_EQ(pending.error().Text().rfind("cannot list the Kafka consumer groups: ", 0), 0u);
  auto made = kafka.CreateTopics(ctx, {{"a", 3}});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Text().rfind("cannot create the topics: ", 0), 0u) << made.error().Text();
}

TEST(AssignedTopicsTest, ReadsTheConsumerProtocolAssignment) {
  // version 0; two topics: "ab" with partitions 0 and 1, "c" with none; no user data.
  static const char kBytes[] = "\0\0" "\0\0\0\2" "\0\2ab" "\0\0\0\2" "\0\0\0\0" "\0\0\0\1"
                               "\0\1c" "\0\0\0\0" "\0\0\0\0";
  // The data is full of zero bytes, so its length comes from sizeof, less the literal's closing
  // zero: 33 bytes. Version (2), topic count (4), "ab" with its length (4), partition count (4)
  // and two partitions (8) make 22, so the cut at 22 below falls exactly before "c".
  const std::string bytes(kBytes, sizeof kBytes - 1);
  EXPECT_EQ(AssignedTopics(bytes.data(), static_cast<int>(bytes.size())),
            (std::set<std::string>{"ab", "c"}));
  // Cut short: what was whole is kept.
  EXPECT_EQ(AssignedTopics(bytes.data(), 22), (std::set<std::string>{"ab"}));
  EXPECT_TRUE(AssignedTopics(nullptr, 0).empty());
}

}  // namespace
}  // namespace morlisk::agent
