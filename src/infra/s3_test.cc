#include "infra/s3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/recording_agent_test.h"
#include "infra/registry.h"

namespace morlisk::infra {
namespace {

using testing::loadedService;

TEST(S3Test, CheckBucketNames) {
  model::InfraRequirement req;
  req.Buckets = {"ab", "Orders", "-orders", "orders-", "my.bucket-1", "invoices"};
  auto svc = loadedService("orders", "/ws/orders", {});
  const std::string tail = "' (3 to 63 lowercase letters, digits, dots and hyphens)";
  EXPECT_EQ(s3().Check(*svc, req), (Texts{
                                       "requires.infra.s3: invalid bucket name 'ab" + tail,
                                       "requires.infra.s3: invalid bucket name 'Orders" + tail,
                                       "requires.infra.s3: invalid bucket name '-orders" + tail,
                                       "requires.infra.s3: invalid bucket name 'orders-" + tail,
                                   }));
}

TEST(S3Test, BucketsOfTwoServicesOnceInTheNeeds) {
  model::Service a;
  a.Requires.Infra["s3"].Buckets = {"invoices", "exports"};
  model::Service b;
  b.Requires.Infra["s3"].Buckets = {"invoices"};
  model::Service none;
  ServiceList services = {loadedService("a", "/ws/a", a), loadedService("b", "/ws/b", b),
                          loadedService("c", "/ws/c", none)};
  EXPECT_EQ(s3().Contents(services), (Texts{"invoices", "exports", "invoices"}));
  EXPECT_EQ(Needed(services).at("s3"), (Texts{"exports", "invoices"}));
}

}  // namespace
}  // namespace morlisk::infra
