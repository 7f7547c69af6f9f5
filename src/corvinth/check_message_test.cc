/*
 * Feeds scenarios with messages to the checker and compares its diagnostics with expected text.
 * The three tables cover messages that the tool publishes, messages that a service is expected to
 * publish, and Kafka mocks that await one message and may answer with another. Published messages
 * are held to the full schema, expected and awaited ones partially, so the same missing field can
 * be an error in the first table and pass in the second. Services and schemas come from the shared
 * fixture, so the wanted lines depend on what its manifests declare.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvinth/check.h"
#include "corvinth/check_fixture_test.h"

namespace morlisk::corvinth {
namespace {

using testing::checkCase;
using testing::CheckTest;
using ::testing::ElementsAreArray;
using testing::unknown;

// The cases of Outputs put this trigger before their Then, those of KafkaMocks get it after the
// mocks. It has to draw no diagnostic, since no wanted list makes room for one.
constexpr char kWhen[] = "  When [HTTP] GET /health inputs [orders]\n";

// The tool writes these messages itself, so required fields count: {"order": "o1"} on (order.paid)
// is refused for the lack of total. What cannot be judged falls into two groups: an undeclared
// topic or an event without a schema is a warning, while a declared schema that does not load, or
// a channel that its document lacks, is an error.
TEST_F(CheckTest, Publications) {
  const checkCase cases[] = {
      {"a raw message or a captured value alone is not checked",
       "  Given [KAFKA_MESSAGE] inputs to (order.created) with raw \"junk\"\n"
       "  When [HTTP] GET /orders/1 inputs [orders]\n"
       "  Then [orders] [HTTP] responds 200 as $order\n"
       "  When [KAFKA_MESSAGE] inputs to (order.created) with $order\n",
       {}},
      {"an Avro or protobuf message cannot break its schema in JSON",
       "  When [KAFKA_MESSAGE] inputs invalid to (order.paid) with {\"order\": 1}\n",
       {"4: error: the messages of (order.paid) are Avro or Protobuf, and what does not follow "
        "their schema cannot be written in it: say the bytes with raw \"...\" or raw "
        "\"base64:...\""}},
      {"'invalid' on an AsyncAPI message that breaks it records nothing",
       "  When [KAFKA_MESSAGE] inputs invalid to (order.created) with {\"id\": 1}\n",
       {}},
      {"'invalid' on a topic that nobody publishes keeps only the 'invalid' warning",
       "  When [KAFKA_MESSAGE] inputs invalid to (nobody.topic) with {}\n",
       {"4: warning: it says 'invalid', but nothing in it breaks the contract"}},
      {"a topic that no service publishes cannot be checked",
       "  Given [KAFKA_MESSAGE] inputs to (unknown.topic) with {}\n"
       "  When [RABBITMQ] inputs to (ex/key) with {}\n",
       {"4: warning: no service declares topic (unknown.topic) in provides.events; the message "
        "cannot be validated",
        "5: warning: no service declares rabbitmq (ex/key) in provides.events; the message "
        "cannot be validated"}},
      {"an event without a schema cannot be checked",
       "  When [SQS] inputs to (order-audit) with {}\n",
       {"4: warning: [orders] declares (order-audit) without asyncapi, avro or proto; the "
        "message cannot be validated"}},
      {"Avro schemas, with named types of other files, in full",
       "  Given [KAFKA_MESSAGE] inputs to (order.paid) with {\"order\": \"o1\", \"total\": "
       "{\"currency\": \"EUR\", \"cents\": \"x\"}}\n"
       "  Given [KAFKA_MESSAGE] inputs to (order.paid) with {\"order\": \"o1\"}\n"
       "  When [KAFKA_MESSAGE] inputs to (application.events) with {\"applicationId\": \"a\", "
       "\"status\": \"s\", \"response\": {\"isSuccessful\": \"yes\"}}\n",
       {"4: error: message does not match the Avro schema of [orders] (order.paid): "
        "$.total.cents: expected integer, got string",
        "5: error: message does not match the Avro schema of [orders] (order.paid): $: missing "
        "required field 'total'",
        "6: error: message does not match the Avro schema of [apps] (application.events): "
        "$.response.isSuccessful: expected boolean, got string"}},
      {"protobuf messages, which win over an Avro schema of the same event",
       "  Given [KAFKA_MESSAGE] inputs to (charge.settled) with {\"id\": 5}\n"
       "  Given [KAFKA_MESSAGE] inputs to (charge.audited) with {\"who\": \"x\"}\n"
       "  When [KAFKA_MESSAGE] inputs to (library.books) with {\"read\": \"no\"}\n",
       {"4: error: message does not match the Protobuf schema of [billing] (charge.settled): "
        "$.id: expected string, got integer",
        "5: error: message does not match the Protobuf schema of [billing] (charge.audited): $: "
        "unknown field 'who' (contract has: amount, id)",
        "6: error: message does not match the Protobuf schema of [library] (library.books): "
        "$.read: expected boolean, got string"}},
      {"a topic of the workspace itself",
       "  When [KAFKA_MESSAGE] inputs to (partner.prices) with {\"sku\": 1, \"cents\": 2}\n",
       {"4: error: message does not match the Avro schema of [workspace topics] "
        "(partner.prices): $.sku: expected string, got integer"}},
      {"AsyncAPI 2.x and 3.x documents",
       "  Given [KAFKA_MESSAGE] inputs to (order.created) with {\"id\": 1, \"item\": \"a\"}\n"
       "  Given [KAFKA_MESSAGE] inputs to (lights.measured) with {\"lumens\": \"bright\"}\n"
       "  Given [KAFKA_MESSAGE] inputs to (lamps.measured) with {\"lumens\": true}\n"
       "  When [KAFKA_MESSAGE] inputs to (shipment.sent) with {\"order\": \"o1\"}\n",
       {"4: error: message does not match the AsyncAPI of [orders] (order.created): $.id: "
        "expected string, got integer",
        "5: error: message does not match the AsyncAPI of [lights] (lights.measured): $.lumens: "
        "expected integer, got string",
        "6: error: message does not match the AsyncAPI of [lamps] (lamps.measured): $.lumens: "
        "expected integer, got boolean",
        "7: error: message does not match the AsyncAPI of [shipping] (shipment.sent): $: missing "
        "required field 'carrier'"}},
      {"alternative payloads: any one fits, else the first one's problems",
       "  Given [RABBITMQ] inputs to (orders/order.shipped) with {\"id\": \"1\", \"pickup\": "
       "true}\n"
       "  When [RABBITMQ] inputs to (orders/order.shipped) with {\"id\": \"1\", \"carrier\": 5}\n",
       {"5: error: message does not match the AsyncAPI of [orders] (orders/order.shipped): "
        "$.carrier: expected string, got integer"}},
      {"a channel that the document lacks",
       "  When [RABBITMQ] inputs to (orders/order.lost) with {}\n",
       {"4: error: topic (order.lost) is not in asyncapi.yaml of [orders] (declares: "
        "order.created, order.shipped)"}},
      {"a schema that cannot be read is reported by its loader",
       "  Given [KAFKA_MESSAGE] inputs to (broken.events) with {}\n"
       "  Given [KAFKA_MESSAGE] inputs to (broken.async) with {}\n"
       "  When [KAFKA_MESSAGE] inputs to (broken.proto) with {}\n",
       {"4: error: cannot load Avro missing.avsc of [broken]: open " + testing::kCheckDir +
            "/services/broken/missing.avsc: no such file or directory",
        "5: error: cannot load AsyncAPI missing-asyncapi.yaml of [broken]: open " +
            testing::kCheckDir +
            "/services/broken/missing-asyncapi.yaml: no such file or directory",
        "6: error: cannot load Protobuf missing.proto of [broken]: open " + testing::kCheckDir +
            "/services/broken/missing.proto: no such file or directory"}},
  };
  for (const checkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list must match in order and count, so a case that wants one warning also proves
    // that no error came with it.
    EXPECT_THAT(check(scenario(c.steps)), ElementsAreArray(c.want));
  }
}

// A Then is judged by the manifest of the service it names, even if another service publishes the
// address. The body may be partial: {"order": "1"} on (shipment.sent) passes here, although a like
// message in Publications is refused for the lack of carrier.
TEST_F(CheckTest, Outputs) {
  const checkCase cases[] = {
      {"a service declares what it publishes",
       std::string(kWhen) + "  Then [orders] [SQS] outputs to (nope) with {}\n"
                            "  Then [orders] [KAFKA_MESSAGE] outputs to (nope) with {}\n"
                            "  Then [shipping] [RABBITMQ] outputs to (x/y) with {}\n"
                            "  Then [ghost] [SQS] outputs to (nope) with {}\n",
       {"5: error: [orders] does not declare sqs (nope) in provides.events (declared: "
        "order-audit)",
        "6: error: [orders] does not declare topic (nope) in provides.events (declared: "
        "order.created, order.paid)",
        "7: error: [shipping] does not declare rabbitmq (x/y) in provides.events (declared: "
        "none)",
        unknown(8, "ghost")}},
      {"an expected message is checked partially",
       std::string(kWhen) +
           "  Then [shipping] [KAFKA_MESSAGE] outputs to (shipment.sent) with {\"carrier\": "
           "\"drone\"}\n",
       {"5: error: message does not match the AsyncAPI of [shipping] (shipment.sent): $.carrier: "
        "value \"drone\" is not one of [\"post\", \"courier\"]"}},
      {"other services of the file that publish the same Kafka topic",
       std::string(kWhen) +
           "  Then [orders] [KAFKA_MESSAGE] outputs to (order.created) with {\"id\": \"1\"}\n"
           "  Then [shipping] [KAFKA_MESSAGE] outputs to (shipment.sent) with {\"order\": \"1\"}\n"
           "  Then [reports] [METRICS] rows is 1\n",
       {"5: warning: [shipping], [reports] also publishes to (order.created), and Kafka does not "
        "say who sent a message: this line is also true for one of [shipping], [reports] with "
        "the same content"}},
      {"a pattern of RabbitMQ names: the first event that fits, else the first event's problems",
       std::string(kWhen) +
           "  Then [orders] [RABBITMQ] outputs to (orders/*) with {\"id\": \"1\"}\n"
           "  Then [orders] [RABBITMQ] outputs to (orders/*) with {\"id\": 1}\n",
       {"6: error: topic (order.lost) is not in asyncapi.yaml of [orders] (declares: "
        "order.created, order.shipped)"}},
  };
  for (const checkCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(check(scenario(c.steps)), ElementsAreArray(c.want));
  }
}

// Both halves of a mock stand on one line and report under the same number, so only the topic in
// the text tells them apart. The awaited half passes with id alone, while a variable in the answer
// fills just its own field and total is still missing.
TEST_F(CheckTest, KafkaMocks) {
  // In the last case neither topic is declared, but (in.topic) comes without a body, so it is not
  // looked up and the only warning is for (out.topic).
  const checkCase cases[] = {
      {"the awaited message partially, the answer with variables",
       "  Mock on (order.created) with {\"id\": \"$id\"} outputs to (order.paid) with {\"order\": "
       "\"$id\"}\n",
       {"4: error: message does not match the Avro schema of [orders] (order.paid): $: missing "
        "required field 'total'"}},
      {"an awaited message of the wrong form",
       "  Mock on (order.created) with {\"item\": 3} outputs to (shipment.sent) with {\"order\": "
       "\"o\", \"carrier\": \"post\"}\n",
       {"4: error: message does not match the AsyncAPI of [orders] (order.created): $.item: "
        "expected string, got integer"}},
      {"topics that nobody publishes",
       "  Mock on (in.topic) outputs to (out.topic) with {}\n",
       {"4: warning: no service declares topic (out.topic) in provides.events; the message "
        "cannot be validated"}},
  };
  for (const checkCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(check(scenario(c.steps + kWhen)), ElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace morlisk::corvinth
