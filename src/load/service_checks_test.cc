/*
 * Runs validate() on small workspaces and compares the complete lists of errors and warnings with
 * the expected ones. The tests are tables: a row holds manifests, extra files and expected texts,
 * and run() walks through the rows. Since the lists must be equal, a row also fixes the order of
 * the messages and shows that nothing else is reported. Many manifests append a few lines to a
 * good one, so that the row's own problem stands alone.
 */
#include <gtest/gtest.h>

#include "load/validate.h"
#include "load/workspace_fixture_test.h"

namespace morlisk::load {
namespace {

using testing::Files;
using testing::kGood;
using testing::Texts;

// Requires every broker, so that the consumer rows show only their own problem.
const std::string kBrokers =
    std::string(kGood) + "requires: {infra: {kafka: {}, rabbitmq: {}, sqs: {}}}\n";

// One workspace and what validate() must say about it. Rows are filled by position, so a row that
// expects warnings must also give files and workspace. In manifests the key is the name of the
// service. In files it is a path from the root of the workspace, so ../api.yaml lies outside it. A
// content that starts with -> makes a symbolic link to the path after it.
struct Row {
  std::string name;
  Files manifests;
  Texts errors;
  Files files = {};
  std::string workspace = "";
  Texts warnings = {};
};

class ServiceChecksTest : public testing::WorkspaceTest {
 protected:
  void run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      // Adds the name of the row to the failures below, which come from the same two lines
      // whatever the row.
      SCOPED_TRACE(row.name);
      Result r = validate(row.workspace, row.manifests, row.files);
      // EXPECT_EQ lets the loop go on after a failure, so one run shows the other failing rows
      // too. The expected texts go through expand() first, so a row can write {ws} for the path of
      // the workspace.
      EXPECT_EQ(r.Errors, expand(row.errors));
      EXPECT_EQ(r.Warnings, expand(row.warnings));
    }
  }
};

// In the row with more ports the main port is 8080 and counts as seen from the start: 9901 is
// reserved, 8080 repeats the main port, 0 is out of range, the second 9090 is a repeat, and 9091
// passes. In the memory row billing shows that 1.5Gi is accepted. The worker's port 70000 gets no
// range message, because a worker may have no port at all. Its Consul message comes first, so the
// row also fixes the order of the checks.
TEST_F(ServiceChecksTest, Basics) {
  run({
      {"a good service", {{"orders", kGood}}, {}},
      {"ports out of range",
       {{"orders", std::string(kGood) + "port: 70000\nhealthPort: -1\nmetrics: {port: 65536}\n"}},
       {"orders: port must be from 1 to 65535 (got 70000)",
        "orders: healthPort must be from 1 to 65535 (got -1)",
        "orders: metrics.port must be from 1 to 65535 (got 65536)"}},
      {"the proxy's admin port",
       {{"orders", std::string(kGood) + "port: 9901\n"}},
       {"orders: port: Morlisk uses the port 9901"}},
      {"more ports",
       {{"orders", std::string(kGood) + "morePorts: [9901, 8080, 0, 9090, 9090, 9091]\n"}},
       {"orders: morePorts: Morlisk uses the port 9901",
        "orders: morePorts: the port 8080 is there twice",
        "orders: morePorts must be from 1 to 65535 (got 0)",
        "orders: morePorts: the port 9090 is there twice"}},
      {"a metrics path",
       {{"orders", std::string(kGood) + "metrics: {path: metrics}\n"}},
       {"orders: metrics.path must start with / (got 'metrics')"}},
      {"a memory limit that is no quantity",
       {{"orders", std::string(kGood) + "resources: {memory: 512MB}\n"},
        {"billing", std::string(kGood) + "resources: {memory: 1.5Gi}\n"}},
       {"orders: resources.memory: '512MB' is not a memory quantity (such as 512Mi or 1.5Gi)"}},
      {"a reserved key",
       {{"orders-mock", kGood}},
       {"service name 'orders-mock': names that end with -mock are reserved"}},
      {"a version that is a branch",
       {{"orders", kGood}},
       {"orders: services.orders.version: 'feature/x' is not a valid image tag (letters, digits, "
        "'.', '_' and '-'); a branch goes in 'ref'"},
       {},
       "services:\n  orders: {path: services/orders, version: feature/x}\n"},
      {"a worker's port and Consul name",
       {{"jobs", "image: {repository: r}\nworker: true\nport: 70000\nprovides: {consul: jobs}\n"}},
       {"jobs: provides.consul: a worker has no port to be found at",
        "jobs: a worker has no HTTP port: remove port, morePorts, health, healthPort, "
        "provides.http and mock, or 'worker: true'"}},
  });
}

// The name passes to the latest service even after a clash, so c is told about b; if the first
// holder were kept, c's message would name a. In the second row alpha gives no Consul name and
// holds its own key, which beta then asks for. The characters of -x are among those the message
// lists, so that row shows that their place matters too.
TEST_F(ServiceChecksTest, ConsulNames) {
  const std::string shared = std::string(kGood) + "provides: {consul: {name: shared}}\n";
  run({
      {"the latest holder is named",
       {{"a", shared}, {"b", shared}, {"c", shared}},
       {"b: provides.consul: 'shared' is also the name of a",
        "c: provides.consul: 'shared' is also the name of b"}},
      {"another service's key",
       {{"alpha", kGood}, {"beta", std::string(kGood) + "provides: {consul: alpha}\n"}},
       {"beta: provides.consul: 'alpha' is also the name of alpha"}},
      {"an invalid name",
       {{"orders", std::string(kGood) + "provides: {consul: {name: -x}}\n"}},
       {"orders: provides.consul: invalid name '-x' (letters, digits, '-', '_' and '.')"}},
  });
}

// Many rows expect one message because the checks of an entry form a chain that ends at the first
// problem. With two brokers the message uses the SQS name, so {topic: t, sqs: q} is called q. The
// FIFO row has 'from: null', which must count as not given, or the rule that from is for RabbitMQ
// would report it. In the last row a sets 3 partitions, b agrees, and c is compared with a's
// number.
TEST_F(ServiceChecksTest, Consumers) {
  // Uses kBrokers because with kGood alone an entry would also get the message about
  // requires.infra, which has a row of its own.
  auto consumes = [](const std::string& list) { return kBrokers + "consumes: " + list + "\n"; };
  run({
      {"no broker",
       {{"orders", consumes("[{}]")}},
       {"orders: consumes: one of topic, rabbitmq and sqs is required"}},
      {"two brokers",
       {{"orders", consumes("[{topic: t, sqs: q}]")}},
       {"orders: consumes[q]: only one of topic, rabbitmq and sqs"}},
      {"twice",
       {{"orders", consumes("[{topic: t}, {topic: t}]")}},
       {"orders: consumes[t]: listed twice"}},
      // Found by lookup, not by comparing each entry with every other one.
      {"twice in a long list",
       {{"orders", consumes([] {
           std::string list = "[";
           // Gives t0 to t29999 once, and then t7 follows again. Comparing the entries in pairs
           // would take about 450 million steps.
           for (int i = 0; i < 30'000; ++i) {
             list += "{topic: t" + std::to_string(i) + "}, ";
           }
           return list + "{topic: t7}]";
         }())}},
       {"orders: consumes[t7]: listed twice"}},
      {"negative partitions",
       {{"orders", consumes("[{topic: t, partitions: -1}]")}},
       {"orders: consumes[t].partitions must be at least 1 (got -1)"}},
      {"partitions of a queue",
       {{"orders", consumes("[{rabbitmq: q, partitions: 3}]")}},
       {"orders: consumes[q].partitions is only for Kafka topics"}},
      {"from of a topic",
       {{"orders", consumes("[{topic: t, from: x/y}]")}},
       {"orders: consumes[t].from is only for RabbitMQ queues"}},
      {"from without a routing key",
       {{"orders", consumes("[{rabbitmq: q, from: orders}]")}},
       {"orders: consumes[q].from must be an exchange and a routing key, as in "
        "orders/order.created (got 'orders')"}},
      {"a queue pattern",
       {{"orders", consumes("[{rabbitmq: 'orders.*'}]")}},
       {"orders: consumes[orders.*]: it is the name of a queue, without *"}},
      {"a bad queue name",
       {{"orders", consumes("[{sqs: 'bad name'}]")}},
       {"orders: consumes: invalid SQS queue name 'bad name' (letters, digits, '-' and '_'; FIFO "
        "queues end with .fifo)"}},
      {"a FIFO queue", {{"orders", consumes("[{sqs: jobs.fifo, from: null}]")}}, {}},
      {"a broker not required",
       {{"orders", std::string(kGood) + "consumes: [{topic: t}, {rabbitmq: q}]\n"}},
       {"orders: consumes[t] needs kafka in requires.infra",
        "orders: consumes[q] needs rabbitmq in requires.infra"}},
      {"partitions that disagree",
       {{"a", consumes("[{topic: t, partitions: 3}]")},
        {"b", consumes("[{topic: t, partitions: 3}]")},
        {"c", consumes("[{topic: t, partitions: 6}]")}},
       {"c: consumes[t].partitions is 6, but a says 3: a topic has one number of partitions"}},
  });
}

// Paths start from services/orders, so ../../Dockerfile is at the root of the workspace and
// accepted, while ../../../Dockerfile is one folder above it. That file does exist, so its row
// shows that the place counts and not just the existence. The link from src to /usr does the same
// for a path that looks inside but leads out. The type Dockerfile gets a message about the type
// and no second one about a missing file.
TEST_F(ServiceChecksTest, Images) {
  const std::string worker_error =
      "jobs: a worker has no HTTP port: remove port, morePorts, health, healthPort, "
      "provides.http and mock, or 'worker: true'";
  // These manifests do not start from kGood, because it already has an image. The worker with a
  // mock gets two messages: image() refuses the field, and mocks() still looks for the folder. An
  // External service needs no image, but its OpenAPI file and stubs are still checked, so its row
  // creates both.
  run({
      {"no image",
       {{"orders", "health: /h\n"}},
       {"orders: image.repository or image.build is required"}},
      {"an empty image",
       {{"orders", "health: /h\nimage: {}\n"}},
       {"orders: image.repository or image.build is required"}},
      {"no Dockerfile",
       {{"orders", "health: /h\nimage: {build: {}}\n"}},
       {"orders: image.build: Dockerfile not found; a service is built with its Dockerfile"}},
      {"a Dockerfile",
       {{"orders", "health: /h\nimage: {build: {type: dockerfile}}\n"}},
       {},
       {{"services/orders/Dockerfile", "FROM scratch\n"}}},
      {"a Dockerfile of the workspace",
       {{"orders", "health: /h\nimage: {build: {dockerfile: ../../Dockerfile}}\n"}},
       {},
       {{"Dockerfile", "FROM scratch\n"}}},
      {"a Dockerfile outside the workspace",
       {{"orders", "health: /h\nimage: {build: {dockerfile: ../../../Dockerfile}}\n"}},
       {"orders: image.build: ../../../Dockerfile not found; a service is built with its "
        "Dockerfile"},
       {{"../Dockerfile", "FROM scratch\n"}}},
      {"a build context of the workspace",
       {{"orders", "health: /h\nimage: {build: {dockerfile: ../../Dockerfile, context: ../..}}\n"}},
       {},
       {{"Dockerfile", "FROM scratch\n"}}},
      {"a build context outside the workspace",
       {{"orders", "health: /h\nimage: {build: {context: ../../..}}\n"}},
       {"orders: image.build.context: directory not found: ../../.."},
       {{"services/orders/Dockerfile", "FROM scratch\n"}}},
      {"a build context that links out of the workspace",
       {{"orders", "health: /h\nimage: {build: {context: src}}\n"}},
       {"orders: image.build.context: directory not found: src"},
       {{"services/orders/Dockerfile", "FROM scratch\n"}, {"services/orders/src", "->/usr"}}},
      {"another build type",
       {{"orders", "health: /h\nimage: {build: {type: Dockerfile}}\n"}},
       {"orders: image.build.type: a service is built with its Dockerfile, the only way since "
        "0.4.0 (got 'Dockerfile')"}},
      {"a worker with health",
       {{"jobs", "image: {repository: r}\nworker: true\nhealth: /h\n"}},
       {worker_error}},
      {"a worker with a mock",
       {{"jobs",
         "image: {repository: r}\nworker: true\n"
         "mock: {wiremock: stubs}\n"}},
       {worker_error, "jobs: mock.wiremock directory not found: stubs"}},
      {"an External service",
       {{"bank",
         "kind: External\nport: 9000\nprovides: {http: {openapi: api.yaml}}\n"
         "mock: {wiremock: stubs}\nhealthPort: 9001\n"}},
       {},
       {{"services/bank/api.yaml", "openapi: 3.0.0\n"}, {"services/bank/stubs/a.json", "{}"}}},
      {"an External service that runs",
       {{"bank", "kind: External\nhealth: /h\n"}},
       {"bank: it is External, so it never runs: it only has name, port, provides and mock"}},
  });
}

// Required services are walked by name, not in the order of the manifest: billing, ghost, jobs,
// orders. Because orders requires itself, it is its own caller and gets a warning besides the
// error. ghost gets no warning because it is not a service of the workspace, and billing gets none
// because its OpenAPI file is a mock source. In the SQL row the message has mysql first, although
// the manifest has postgres first.
TEST_F(ServiceChecksTest, Requirements) {
  // In the row about outputs postgres offers only host. '{{ host }}' passes with its spaces,
  // {{url}} is unknown, and the dotted keys secret.X and infra.postgres.url are not reported as
  // outputs. The first row adds cache to the workspace, which puts it among the supported names.
  run({
      {"an unknown kind",
       {{"orders", std::string(kGood) + "requires: {infra: {nope: {}}}\n"}},
       {"orders: requires.infra: unknown infra capability 'nope' (supported: consul, cratedb, "
        "kafka, mongodb, mysql, postgres, rabbitmq, redis, s3, sqs, cache; others go in 'infra' "
        "of the workspace)"},
       {},
       "infra:\n  cache: {image: redis, port: 6379}\n"},
      {"fields of other kinds and the kind's own checks",
       {{"orders", std::string(kGood) +
                       "requires: {infra: {postgres: {buckets: [b]}, s3: {buckets: [b]}}}\n"}},
       {"orders: requires.infra.postgres: buckets are only for s3", "orders: s3 checked orders"}},
      {"outputs of a kind",
       {{"orders", std::string(kGood) +
                       "requires: {infra: {postgres: {env: {A: '{{ host }}', B: 'x{{url}}', "
                       "C: '{{secret.X}} {{infra.postgres.url}}'}}}}\n"}},
       {"orders: requires.infra.postgres.env.B: unknown output '{{url}}' (available: host)"}},
      {"two SQL databases",
       {{"orders", std::string(kGood) + "requires: {infra: {postgres: {}, mysql: {}}}\n"}},
       {"orders: requires.infra: a service has one SQL database, not mysql and postgres"}},
      {"services",
       {{"orders", std::string(kGood) +
                       "requires: {services: {ghost: {}, jobs: {}, orders: {}, billing: {env: "
                       "{U: '{{url}}', V: '{{uri}}'}}}}\n"},
        {"jobs", "image: {repository: r}\nworker: true\n"},
        {"billing", std::string(kGood) + "provides: {http: {openapi: api.yaml}}\n"}},
       {"orders: requires.services.billing.env.V: unknown output '{{uri}}' (available: host, "
        "port, url)",
        "orders: requires.services.ghost: not in the workspace catalog",
        "orders: requires.services.jobs: it is a worker, it has no HTTP port to call",
        "orders: a service cannot require itself"},
       {{"services/billing/api.yaml", "openapi: 3.0.0\n"}},
       "",
       {"jobs: is called by orders but has no mock source (mock.wiremock or "
        "provides.http.openapi); it cannot be mocked",
        "orders: is called by orders but has no mock source (mock.wiremock or "
        "provides.http.openapi); it cannot be mocked"}},
  });
}

// In the events row {} gets the broker message alone, and {channel: c} gets that and one about the
// channel, under an empty name. For t, a.avsc exists and p.proto does not, so the missing file and
// the choice of one kind are both reported. x/y gets no file message, since a.avsc is there. u
// gets three messages, the last because 'registry: false' still counts as given.
TEST_F(ServiceChecksTest, Contracts) {
  auto http = [](const std::string& text) {
    return std::string(kGood) + "provides: {http: " + text + "}\n";
  };
  auto events = [](const std::string& list) {
    return kBrokers + "provides: {events: " + list + "}\n";
  };
  const std::string operation = ": operation is the method and the path, like 'GET /products/{id}'";
  // In the protobuf row 'get /x' fails only on its lower case method, as a.proto exists. 'GET x'
  // and GET get two messages, since the form of the operation and its proto are checked apart.
  // 'POST /y' has the right form and gets as far as the file. The linked api.yaml lies in the
  // service's folder but leads above the workspace, so it is reported like a missing one.
  run({
      {"a missing OpenAPI file",
       {{"orders", http("{openapi: api.yaml}")}},
       {"orders: provides.http.openapi file not found: api.yaml"}},
      {"an OpenAPI file outside the workspace",
       {{"orders", http("{openapi: ../../../api.yaml}")}},
       {"orders: provides.http.openapi file not found: ../../../api.yaml"},
       {{"../api.yaml", "openapi: 3.0.0\n"}}},
      {"an OpenAPI file linked from outside the workspace",
       {{"orders", http("{openapi: api.yaml}")}},
       {"orders: provides.http.openapi file not found: api.yaml"},
       {{"../api.yaml", "openapi: 3.0.0\n"}, {"services/orders/api.yaml", "->../../../api.yaml"}}},
      {"a contract to fetch",
       {{"orders", http("{openapi: 'contract:orders'}")}},
       {"orders: provides.http.openapi is contract:orders: Morlisk does not fetch contracts any "
        "more (since 0.4.0); put the file in the service"}},
      {"protobuf operations",
       {{"orders", http("{protobuf: [{operation: 'get /x', proto: a.proto, request: R}, "
                        "{operation: 'GET x'}, {operation: GET}, "
                        "{operation: 'POST /y', proto: b.proto, response: S}]}")}},
       {"orders: provides.http.protobuf[get /x]" + operation,
        "orders: provides.http.protobuf[GET x]" + operation,
        "orders: provides.http.protobuf[GET x]: it needs proto, and request or response with the "
        "name of the message",
        "orders: provides.http.protobuf[GET]" + operation,
        "orders: provides.http.protobuf[GET]: it needs proto, and request or response with the "
        "name of the message",
        "orders: provides.http.protobuf[POST /y].proto file not found: b.proto"},
       {{"services/orders/a.proto", "syntax = \"proto3\";\n"}}},
      {"events",
       {{"orders", events("[{}, {channel: c}, {topic: t, avro: a.avsc, proto: p.proto}, "
                          "{rabbitmq: x/y, avro: a.avsc}, {sqs: 'bad q'}, "
                          "{topic: u, channel: c, message: M, registry: false}]")}},
       {"orders: provides.events: one of topic, rabbitmq and sqs is required",
        "orders: provides.events: one of topic, rabbitmq and sqs is required",
        "orders: provides.events[].channel is only for asyncapi",
        "orders: provides.events[t].proto file not found: p.proto",
        "orders: provides.events[t]: only one of asyncapi, avro and proto",
        "orders: provides.events[x/y]: avro and proto are only for Kafka topics",
        "orders: provides.events: invalid SQS queue name 'bad q' (letters, digits, '-' and '_'; "
        "FIFO queues end with .fifo)",
        "orders: provides.events[u].channel is only for asyncapi",
        "orders: provides.events[u].message is only for proto",
        "orders: provides.events[u].registry is only for avro and proto"},
       {{"services/orders/a.avsc", "{}"}}},
      {"an AsyncAPI channel",
       {{"orders", events("[{topic: t, asyncapi: api.yaml, channel: orders}]")}},
       {},
       {{"services/orders/api.yaml", "asyncapi: 3.0.0\n"}}},
  });
}

// The messages about mappings and the missing body come from reading the stubs, which needs a
// folder that exists inside the workspace. billing has two callers and gets one warning that joins
// them. orders and shop have no mock source either, but no service calls them, so they get none.
// In the last row billing has a caller and no warning, because protobuf operations count as a mock
// source.
TEST_F(ServiceChecksTest, Mocks) {
  const std::string caller = std::string(kGood) + "requires: {services: {billing: {}}}\n";
  run({
      {"a missing folder",
       {{"orders", std::string(kGood) + "mock: {wiremock: stubs}\n"}},
       {"orders: mock.wiremock directory not found: stubs"}},
      {"a folder without mappings",
       {{"orders", std::string(kGood) + "mock: {wiremock: stubs}\n"}},
       {"orders: mock.wiremock: no *.json mappings in {ws}/services/orders/stubs"},
       {{"services/orders/stubs/README", "x"}}},
      {"a folder outside the workspace",
       {{"orders", std::string(kGood) + "mock: {wiremock: ../../../stubs}\n"}},
       {"orders: mock.wiremock directory not found: ../../../stubs"},
       {{"../stubs/a.json", "{}"}}},
      {"a missing body",
       {{"orders", std::string(kGood) + "mock: {wiremock: stubs}\n"}},
       {"orders: mock.wiremock: mappings/a.json answers with b.json, which is not in __files/"},
       {{"services/orders/stubs/mappings/a.json", R"({"response": {"bodyFileName": "b.json"}})"}}},
      {"callers without a mock source",
       {{"billing", kGood}, {"orders", caller}, {"shop", caller}},
       {},
       {},
       "",
       {"billing: is called by orders, shop but has no mock source (mock.wiremock or "
        "provides.http.openapi); it cannot be mocked"}},
      {"protobuf operations are a mock source",
       {{"billing", std::string(kGood) + "provides: {http: {protobuf: [{operation: 'GET /b', "
                                         "proto: b.proto, request: R}]}}\n"},
        {"orders", caller}},
       {},
       {{"services/billing/b.proto", "syntax = \"proto3\";\n"}}},
  });
}

// Mounts are walked in sorted order, and '/' sorts before 'e': /etc/c is good, etc/a.conf is
// relative, and etc/b.conf is relative with a missing source. The check stops there, so
// conf/missing-too gives no message. The bytes ff and fe cannot occur in UTF-8, so conf/bin is not
// text. The last row has no files: the unknown kind is reported once, by the check of the
// requirements, and nothing is rendered.
TEST_F(ServiceChecksTest, Files) {
  auto files = [](const std::string& map) { return std::string(kGood) + "files: " + map + "\n"; };
  // Exactly the limit, 921600 bytes, with no {{...}} for the rendering to change. Alone it passes;
  // with the one byte of conf/b the total is 921601, which the message rounds down to 900 KB.
  const std::string limit(900 * 1024, 'x');
  run({
      {"a relative mount path and a missing file",
       {{"orders", files("{/etc/c: conf/c, etc/a.conf: conf/c, etc/b.conf: conf/missing, "
                         "etc/c: conf/missing-too}")}},
       {"orders: files: 'etc/a.conf' must be an absolute path in the container",
        "orders: files: 'etc/b.conf' must be an absolute path in the container",
        "orders: files: file not found: conf/missing"},
       {{"services/orders/conf/c", "c"}}},
      {"a file of the workspace",
       {{"orders", files("{/etc/a: ../../shared}")}},
       {},
       {{"shared", "x"}}},
      {"a file outside the workspace",
       {{"orders", files("{/etc/a: ../../../secret}")}},
       {"orders: files: file not found: ../../../secret"},
       {{"../secret", "x"}}},
      {"not text",
       {{"orders", files("{/etc/a: conf/bin, /etc/b: conf/b}")}},
       {"orders: files: conf/bin is not a text file"},
       {{"services/orders/conf/bin", "\xff\xfe"}, {"services/orders/conf/b", "b"}}},
      {"an address not required",
       {{"orders", files("{/etc/a: conf/a}")}},
       {"orders -> conf/a: unknown address '{{infra.kafka.brokers}}'. The service can use what "
        "it has in requires: nothing"},
       {{"services/orders/conf/a", "{{infra.kafka.brokers}}"}}},
      {"at the limit",
       {{"orders", files("{/etc/a: conf/a}")}},
       {},
       {{"services/orders/conf/a", limit}}},
      {"above the limit",
       {{"orders", files("{/etc/a: conf/a, /etc/b: conf/b}")}},
       {"orders: files: they have 900 KB; the limit is 900 KB"},
       {{"services/orders/conf/a", limit}, {"services/orders/conf/b", "x"}}},
      {"no files and an unknown kind",
       {{"orders", std::string(kGood) + "requires: {infra: {nope: {}}}\n"}},
       {"orders: requires.infra: unknown infra capability 'nope' (supported: consul, cratedb, "
        "kafka, mongodb, mysql, postgres, rabbitmq, redis, s3, sqs; others go in 'infra' of the "
        "workspace)"}},
  });
}

}  // namespace
}  // namespace morlisk::load
