// A real RabbitMQ broker, started privately on free loopback ports, exports the definitions that
// ParseDefinitions reads; what it writes back must reach the broker with its numbers intact.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentapi/protocol.h"
#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "agentapi/rabbitmq_server_test.h"
#include "base/testing.h"

namespace morlisk::agentapi {
namespace {

using testing::Broker;
using testing::kServer;

// Returns the first match as a pointer into d, so d must outlive it and its queue list must not
// change. Null means either no queue list at all or no queue of that name.
const RabbitQueue* queueNamed(const Definitions& d, const std::string& name) {
  if (!d.Queues) return nullptr;
  for (const RabbitQueue& q : *d.Queues) {
    if (q.Name == name) return &q;
  }
  return nullptr;
}

// Matches on the destination alone, whatever the source or routing key, and returns the first hit.
// The pointer has the same lifetime rule as the one from queueNamed.
const RabbitBinding* bindingTo(const Definitions& d, const std::string& destination) {
  if (!d.Bindings) return nullptr;
  for (const RabbitBinding& b : *d.Bindings) {
    if (b.Destination == destination) return &b;
  }
  return nullptr;
}

// Exports until the broker shows the queue: an import is carried out in the background.
base::Result<Definitions> exportWith(Broker& broker, const std::string& queue) {
  // Up to 50 rounds with a 100 ms pause give about 5 seconds of sleep, plus the time of the
  // commands. Only a missing queue is retried; a failed export, read or parse returns at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string file = broker.dir() + "/export.json";
    ASSIGN_OR_RETURN(std::string out, broker.Ctl({"export_definitions", file}));
    (void)out;
    ASSIGN_OR_RETURN(std::string text, base::ReadFile(file));
    ASSIGN_OR_RETURN(Definitions defs, ParseDefinitions(text));
    if (queueNamed(defs, queue) != nullptr) return defs;
    ::usleep(100 * 1000);
  }
  return base::Errorf("the broker never showed the queue %s", queue);
}

TEST(RabbitMQTest, ExportReadAndWrittenBack) {
  // A missing server fails the test by default, so a machine without RabbitMQ is noticed. Setting
  // MORLISK_SKIP_RABBITMQ to any value, even an empty one, turns that into a skip.
  if (::access(kServer, X_OK) != 0) {
    if (std::getenv("MORLISK_SKIP_RABBITMQ") != nullptr) GTEST_SKIP() << "no RabbitMQ server";
    FAIL() << kServer << " is missing: install rabbitmq-server, or set MORLISK_SKIP_RABBITMQ";
  }
  Broker broker;
  auto started = broker.Start();
  // A failed assertion returns from the test body, and Broker's destructor then cleans up whatever
  // Start had created.
  ASSERT_TRUE(started.ok()) << started.error().Text();

  // The value 9007199254740993 is 2^53 + 1, which a double cannot hold: it would come back as
  // 9007199254740992. It shows whether a number passed through floating point on the way.
  const std::string topology = R"({
    "queues": [{"name": "orders", "vhost": "/", "durable": true, "auto_delete": false,
                "arguments": {"x-message-ttl": 60000, "x-max-length": 10,
                              "x-max-length-bytes": 9007199254740993, "x-queue-type": "classic"}}],
    "exchanges": [{"name": "shop", "vhost": "/", "type": "topic", "durable": true,
                   "auto_delete": false, "internal": false, "arguments": {}}],
    "bindings": [{"source": "shop", "vhost": "/", "destination": "orders",
                  "destination_type": "queue", "routing_key": "order.*",
                  "arguments": {"x-weight": 5}}]})";
  ASSERT_TRUE(base::WriteFile(broker.dir() + "/topology.json", topology).ok());
  auto imported = broker.Ctl({"import_definitions", broker.dir() + "/topology.json"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();

  // The broker's own export, with its users, permissions and version keys.
  auto exported = exportWith(broker, "orders");
  ASSERT_TRUE(exported.ok()) << exported.error().Text();
  // Points into exported, which is left unchanged below, so it still holds the original arguments
  // for the last comparison.
  const RabbitQueue* orders = queueNamed(*exported, "orders");
  ASSERT_NE(orders, nullptr);
  // Compares the digits as text, so a changed last digit or an exponent form would show.
  EXPECT_EQ(orders->Arguments.at("x-message-ttl").as_number().Text(), "60000");
  EXPECT_EQ(orders->Arguments.at("x-max-length-bytes").as_number().Text(), "9007199254740993");

  // Written back under new names, the same arguments reach the broker as the same numbers.
  Definitions again = *exported;
  // The suffix makes the second import create new objects beside the old ones; under the old
  // names, the checks could pass on what the first import left.
  for (RabbitQueue& q : *again.Queues) q.Name += "-again";
  for (RabbitExchange& e : *again.Exchanges) e.Name += "-again";
  for (RabbitBinding& b : *again.Bindings) {
    // Both ends must follow the renamed exchange and queue, or the binding would still join shop
    // to orders.
    b.Source += "-again";
    b.Destination += "-again";
  }
  ASSERT_TRUE(base::WriteFile(broker.dir() + "/again.json", Encode(again)).ok());
  auto reimported = broker.Ctl({"import_definitions", broker.dir() + "/again.json"});
  ASSERT_TRUE(reimported.ok()) << reimported.error().Text();
  auto second = exportWith(broker, "orders-again");
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // The lookup cannot be null here, because exportWith succeeds only once it has found this queue.
  EXPECT_EQ(json::Write(json::Value(queueNamed(*second, "orders-again")->Arguments)),
            json::Write(json::Value(orders->Arguments)));
  const RabbitBinding* binding = bindingTo(*second, "orders-again");
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(json::Write(json::Value(binding->Arguments)), R"({"x-weight":5})");
}

}  // namespace
}  // namespace morlisk::agentapi
