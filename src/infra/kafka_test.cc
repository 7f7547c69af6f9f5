#include "infra/kafka.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "infra/recording_agent_test.h"

namespace morlisk::infra {
namespace {

using testing::loggedFlow;
using testing::recordingAgent;

agentapi::Schema avro(const std::string& name) {
  return agentapi::Schema{.Type = "AVRO", .Text = R"({"type":"record","name":")" + name + "\"}"};
}

// Topics a (Avro), b (its schema file is missing), c (no schema), d (raw payloads) and e (the
// registry refuses it).
void withSchemas(Flow& flow) {
  flow.Schemas.Topics = {"a", "b", "c", "d", "e"};
  flow.Schemas.Of = [](const std::string& topic) -> base::Result<std::optional<agentapi::Schema>> {
    if (topic == "b") return base::Errorf("open b.avsc: no such file or directory");
    if (topic == "c") return std::optional<agentapi::Schema>();
    agentapi::Schema s = avro(topic);
    s.Raw = topic == "d";
    return std::optional<agentapi::Schema>(s);
  };
}

TEST(KafkaTest, PrepareRegistersSchemasThenCreatesTopics) {
  for (const auto& kind : std::vector<std::shared_ptr<const kafka>>{
           std::make_shared<kafka>(), std::make_shared<apacheKafka>()}) {
    recordingAgent agent;
    agent.failures["RegisterSchema"][2] = "schema registry: 409 Conflict";
    agent.topic_warnings = {"topic a exists with 2 partitions"};
    loggedFlow f;
    withSchemas(f.flow);
    f.flow.Topics = {{"b", 3}, {"a", 1}};

    ASSERT_TRUE(kind->Prepare(agent, f.flow).ok());
    EXPECT_EQ(
        agent.calls,
        (Texts{
            R"(RegisterSchema {"schema":{"text":"{\"type\":\"record\",\"name\":\"a\"}","type":"AVRO"},"topic":"a"})",
            R"(RegisterSchema {"schema":{"text":"{\"type\":\"record\",\"name\":\"e\"}","type":"AVRO"},"topic":"e"})",
            R"(CreateTopics {"topics":{"a":1,"b":3}})"}));
    EXPECT_EQ(f.lines, (Texts{
                           "schema a-value",
                           "warning: the schema of b was not registered: open b.avsc: no such "
                           "file or directory",
                           "warning: the schema of e was not registered: schema registry: 409 "
                           "Conflict",
                           "topic a (1 partition(s))",
                           "topic b (3 partition(s))",
                           "warning: topic a exists with 2 partitions",
                       }));
  }
}

TEST(KafkaTest, NoTopicsStillRegistersSchemas) {
  recordingAgent agent;
  loggedFlow f;
  f.flow.Schemas.Topics = {"a"};
  f.flow.Schemas.Of =
      [](const std::string& topic) -> base::Result<std::optional<agentapi::Schema>> {
    return std::optional(avro(topic));
  };

  ASSERT_TRUE(kafka().Prepare(agent, f.flow).ok());
  ASSERT_EQ(agent.calls.size(), 1u);
  EXPECT_TRUE(agent.calls[0].starts_with("RegisterSchema ")) << agent.calls[0];
  EXPECT_EQ(f.lines, (Texts{"schema a-value"}));
}

TEST(KafkaTest, FailingTopicsAreTheOnlyError) {
  recordingAgent agent;
  agent.failures["CreateTopics"][0] = "agent POST /kafka/topics: broker not ready";
  loggedFlow f;
  f.flow.Topics = {{"a", 1}};

  auto prepared = kafka().Prepare(agent, f.flow);
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().Text(), "agent POST /kafka/topics: broker not ready");
  EXPECT_TRUE(f.lines.empty());
}

}  // namespace
}  // namespace morlisk::infra
