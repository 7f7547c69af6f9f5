#include "infra/sqs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/recording_agent_test.h"
#include "infra/registry.h"

namespace morlisk::infra {
namespace {

using testing::loadedService;
using testing::loggedFlow;
using testing::recordingAgent;

TEST(SQSTest, ConsumedThenPublishedQueues) {
  model::Service orders;
  orders.Consumes = {{.SQS = "payments"}, {.Topic = "t"}};
  orders.Provides.Events = {{.SQS = "orders"}, {.Topic = "order-events"}};
  model::Service billing;
  billing.Consumes = {{.SQS = "orders"}};
  ServiceList services = {loadedService("orders", "/ws/orders", orders),
                          loadedService("billing", "/ws/billing", billing)};

  EXPECT_EQ(sqs().Contents(services), (Texts{"payments", "orders", "orders"}));
  EXPECT_EQ(Needed(services).at("sqs"), (Texts{"orders", "payments"}));
}

TEST(SQSTest, PrepareCreatesTheQueuesWithOneRequest) {
  struct Case {
    Texts contents;
    std::string failure;
    Texts calls;
    Texts lines;
  };
  std::vector<Case> cases = {
      {{"orders", "payments"},
       "",
       {R"(CreateQueues {"queues":["orders","payments"]})"},
       {"queue orders", "queue payments"}},
      {{}, "", {}, {}},
      {{"orders"},
       "agent POST /sqs/queues: refused",
       {R"(CreateQueues {"queues":["orders"]})"},
       {}},
  };
  for (const Case& c : cases) {
    recordingAgent agent;
    if (!c.failure.empty()) agent.failures["CreateQueues"][0] = c.failure;
    loggedFlow f;
    f.flow.Contents = c.contents;
    auto prepared = sqs().Prepare(agent, f.flow);
    EXPECT_EQ(prepared.ok() ? "" : prepared.error().Text(), c.failure);
    EXPECT_EQ(agent.calls, c.calls);
    EXPECT_EQ(f.lines, c.lines);
  }
}

}  // namespace
}  // namespace morlisk::infra
