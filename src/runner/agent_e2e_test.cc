// The runner against the real agent program on loopback, with Debian's PostgreSQL and Redis: the
// same calls the runner makes in a cluster, over the agent's control API.
#include <gtest/gtest.h>

#include "agent/running_test.h"
#include "agent/servers_test.h"
#include "agentapi/client.h"
#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

// The agent as the runner reaches it in a cluster, with the cluster's service names
// ("postgres", "redis") answered by the servers of this test, as the cluster's DNS would.
class loopbackAgent : public agentapi::AgentClient {
 public:
  explicit loopbackAgent(agentapi::AgentClient c) : agentapi::AgentClient(std::move(c)) {}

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
)flow";

// One test, so that the servers and the agent start once for this test program.
TEST(AgentE2ETest, StatementsAndKeysThroughTheAgentProgram) {
  ASSERT_NE(agent::testing::Postgres(), nullptr);
  ASSERT_NE(agent::testing::Redis(), nullptr);
  agent::testing::Agent program({});
  ASSERT_FALSE(program.base().empty());
  loopbackAgent client(agentapi::NewAgentClient(base::Context::Background(), program.base(),
                                                agent::testing::kToken));

  Runner r;
  r.LW = testing::fixtureWorkspace();
  r.Agent = &client;
  std::string out;
  r.Out = [&](std::string_view s) { out += s; };
  r.Poll = std::chrono::milliseconds(50);
  corvinth::Flow flow;
  flow.Name = "t";
  flow.Files.push_back(testing::parseFile(kFlow, "e2e.corvinth"));
  Result result = r.RunFlow(base::Context::Background(), flow);

  ASSERT_EQ(result.Cases.size(), 2u) << out;
  EXPECT_EQ(result.Passed, 1) << out;
  EXPECT_EQ(result.Failed, 1) << out;
  EXPECT_TRUE(result.Cases[0].Failures.empty()) << base::Join(result.Cases[0].Failures, "\n");
  const Case& wrong = result.Cases[1];
  EXPECT_EQ(wrong.Failures, (Texts{R"(line 14: no row matches; got [{"id":8,"sku":"b"}])",
                                   "(waited 1s; set @timeout('...') to wait longer)"}));
  // What the steps did reached the servers.
  auto key = agent::testing::Redis()->Cli({"GET", "stock:a"});
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(base::TrimSpace(*key), "42");
}

}  // namespace
}  // namespace morlisk::runner
