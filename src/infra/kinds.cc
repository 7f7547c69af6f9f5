#include "infra/consul.h"
#include "infra/cratedb.h"
#include "infra/kafka.h"
#include "infra/mongodb.h"
#include "infra/mysql.h"
#include "infra/postgres.h"
#include "infra/rabbitmq.h"
#include "infra/redis.h"
#include "infra/registry.h"
#include "infra/s3.h"
#include "infra/sqs.h"

namespace morlisk::infra {

// Each built-in kind lives in a file of its own and adds its line here, with the variant that
// a workspace image selects where it has one.
Kinds BuiltInKinds() {
  return Kinds{
      {"consul", {std::make_shared<consul>(), nullptr}},
      {"cratedb", {std::make_shared<cratedb>(), nullptr}},
      {"kafka", {std::make_shared<kafka>(), std::make_shared<apacheKafka>()}},
      {"mongodb", {std::make_shared<mongodb>(), nullptr}},
      {"mysql", {std::make_shared<mysql>(), std::make_shared<mariadb>()}},
      {"postgres", {std::make_shared<postgres>(), nullptr}},
      {"rabbitmq", {std::make_shared<rabbitmq>(), nullptr}},
      {"redis", {std::make_shared<redis>(), nullptr}},
      {"s3", {std::make_shared<s3>(), nullptr}},
      {"sqs", {std::make_shared<sqs>(), nullptr}},
  };
}

}  // namespace morlisk::infra
