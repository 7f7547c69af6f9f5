#include "infra/sqs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/recording_agent_test.h"
#include "infra/registry.h"

namespace morlisk::infra {
namespace {

using testing::loadedService;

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

}  // namespace
}  // namespace morlisk::infra
