/*
 * Drives a ClientAgent through the Agent interface against a scripted HTTP fake, checking both the
 * decoded answers and the requests the fake saw.
 */
#include "infra/client_agent.h"

#include <gtest/gtest.h>

#include "agentapi/fake_agent_test.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morlisk::infra {
namespace {

TEST(ClientAgent, KindsPrepareThroughTheAgentClient) {
  agentapi::testing::FakeAgent fake;
  ASSERT_TRUE(fake.ok());
  fake.Script("POST /kafka/topics", {{200, R"({"warnings":["topic t exists"]})"}});
  fake.Script("POST /sql", {{200, R"({"affected":2})"}});
  agentapi::AgentClient client = agentapi::NewAgentClient(base::Context::Background(), fake.Base());
  ClientAgent agent(client);
  Agent& kinds = agent;
  auto warnings = kinds.CreateTopics({{"t", 1}});
  ASSERT_TRUE(warnings.ok());
  EXPECT_EQ(*warnings, Texts{"topic t exists"});
  auto sql = kinds.SQL({.URL = "crate://crate@cratedb:5432/db", .SQL = "x", .Script = true});
  ASSERT_TRUE(sql.ok());
  EXPECT_EQ(sql->Affected, 2);
  // This path has no scripted answer, so the fake's own default reply has to count as success.
  EXPECT_TRUE(kinds.CreateQueues({"q"}).ok());
  std::vector<agentapi::testing::Seen> seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Requests are kept in call order, making index 1 the SQL call; Query was not set above, yet it
  // is sent as false.
  EXPECT_EQ(seen[1].body,
            R"({"query":false,"script":true,"sql":"x","url":"crate://crate@cratedb:5432/db"})");
  EXPECT_EQ(seen[2].target, "/sqs/queues");
}

}  // namespace
}  // namespace morlisk::infra
