/*
 * Checks decoding, defaults and queries of the records, partly on the shop files on disk and
 * partly on short texts or on records built in place. Fixture text goes from readFixture into
 * DecodeWorkspace or DecodeService; loadService also applies the defaults, so its callers see a
 * record with the gaps filled. A test that calls a decoder itself sees just what the text says
 * until it calls ApplyDefaults. The query tests skip YAML and set just the fields they need. The
 * tests share the helpers but no state, so they can run in any order.
 */
#include "model/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace morlisk::model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

// What the loader makes of a file that does not decode.
std::string parseError(const std::string& file, const base::Error& err) {
  // A decoding error names the line but not the file, so the file is put in front here. The wanted
  // texts of the UnknownKey cases are this whole message, so a change of the wording here has to
  // be made there too.
  return base::Format("cannot parse %s: %s", file, err.Text());
}

// Takes a path relative to the shop folder. The check is an EXPECT because an ASSERT cannot be
// used in a function that returns a value. A file that cannot be read therefore fails the test but
// gives "", which decodes without error to an empty record, so the first failure is the one to
// look at and the field mismatches after it are its result.
std::string readFixture(const std::string& rel) {
  auto text = base::ReadFile(std::string(MORLISK_TESTDATA) + "/shop/" + rel);
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.ok() ? *text : "";
}

// Drops the record type from a result, so that the results of DecodeWorkspace and DecodeService,
// which have different types, can be the two branches of one conditional expression. Gives nullopt
// on success.
template <class T>
std::optional<base::Error> errorOf(const base::Result<T>& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

// Reads, decodes and applies the defaults, in that order, since the decoder leaves absent values
// empty. On a decoding error the test is marked as failed and the caller gets an empty Service
// without defaults, so its port is 0 and not 8080.
Service loadService(const std::string& rel) {
  auto svc = DecodeService(readFixture(rel));
  // The streamed message is evaluated on failure alone, so error() is not called on a good result.
  EXPECT_TRUE(svc.ok()) << rel << ": " << svc.error().Text();
  if (!svc.ok()) return {};
  svc->ApplyDefaults();
  return *svc;
}

TEST(Records, ReadsTheShopWorkspace) {
  auto ws = DecodeWorkspace(readFixture("morlisk-workspace.yaml"));
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  // Must follow the check above, as it works on the decoded value.
  ws->ApplyDefaults();

  EXPECT_EQ(ws->APIVersion, "morlisk.dev/v1alpha1");
  EXPECT_EQ(ws->Kind, "Workspace");
  EXPECT_EQ(ws->Name, "Shop");
  EXPECT_EQ(ws->Cluster.Name, "shop");
  EXPECT_EQ(ws->Cluster.Namespace, "morlisk");
  EXPECT_EQ(ws->Cluster.HostPort, 30090);
  EXPECT_EQ(ws->Defaults.ImageTag, "1.4");
  EXPECT_TRUE(ws->Registry.Local);
  EXPECT_EQ(ws->Registry.Port, 5005);
  // The two keys no longer in use are optional nodes, so a file that leaves one out can be told
  // from a file that has it: this workspace has the flows but no contracts.
  EXPECT_FALSE(ws->Contracts.has_value());
  EXPECT_TRUE(ws->LegacyFlows.has_value());

  EXPECT_EQ(ws->Services.size(), 12u);
  const ServiceRef& inventory = ws->Services.at("inventory");
  // A catalog entry has either a path or a repository, so the path of one fetched from a
  // repository stays empty.
  EXPECT_EQ(inventory.Path, "");
  EXPECT_EQ(inventory.Repo, "https://git.example.com/shop/inventory.git");
  EXPECT_EQ(inventory.Ref, "release-7");
  EXPECT_EQ(inventory.Dir, "services/api");
  EXPECT_EQ(ws->Services.at("payments").Version, "2.3.1");
  EXPECT_EQ(ws->Services.at("stripe").Path, "external/stripe");

  const InfraSpec& es = ws->Infra.at("elasticsearch");
  EXPECT_EQ(es.Image, "docker.elastic.co/elasticsearch/elasticsearch:8.13.4");
  EXPECT_EQ(es.Port, 9200);
  // Optional fails on an absent list as well as on a wrong one. The difference matters because an
  // absent list and an empty one mean different things in an override.
  EXPECT_THAT(es.MorePorts, Optional(ElementsAre(9300)));
  EXPECT_THAT(es.Args, Optional(ElementsAre("-Ediscovery.type=single-node")));
  // Stops the test here if either map is absent, because the lines below reach through both
  // optionals.
  ASSERT_TRUE(es.Env.has_value() && es.Files.has_value());
  EXPECT_EQ(es.Env->at("xpack.security.enabled"), "false");
  EXPECT_EQ(es.Health, "/_cluster/health");
  EXPECT_EQ(es.Memory, "1Gi");
  EXPECT_EQ(es.Files->at("/usr/share/elasticsearch/config/synonyms.txt"), "infra/synonyms.txt");
  EXPECT_EQ(ws->Infra.at("kafka").Memory, "2Gi");

  // The whole record is compared, so a field that is filled by mistake fails too. Registry has to
  // be given as false: left out, it would be absent, and absent is not equal to false.
  EXPECT_EQ(ws->Topics.at("partner.stock-levels"),
            (Topic{.Avro = "contracts/stock-level.avsc", .Registry = false}));
  EXPECT_EQ(ws->Topics.at("partner.price-updates"),
            (Topic{.AsyncAPI = "contracts/partner.yaml", .Channel = "prices"}));

  // Fatal, because the next lines index the list.
  ASSERT_EQ(ws->Failures.size(), 2u);
  EXPECT_EQ(ws->Failures[1].Match, "OOMKilled");
  EXPECT_EQ(ws->Failures[1].Cause, "out of memory");
}

TEST(Records, ReadsEveryKindOfManifest) {
  Service orders = loadService("services/orders/morlisk.yaml");
  ASSERT_TRUE(orders.Image.has_value());
  EXPECT_EQ(orders.Image->Repository, "registry.example.com/shop/orders");
  // Image and Build are separate optionals, so both are checked before anything is read through
  // them.
  ASSERT_TRUE(orders.Image->Build.has_value());
  EXPECT_EQ(orders.Image->Build->Type, "dockerfile");
  EXPECT_EQ(orders.Port, 8081);
  EXPECT_EQ(orders.Resources.Memory, "768Mi");
  EXPECT_EQ(orders.Resources.CPU, "500m");
  EXPECT_EQ(orders.Env.at("DATABASE_URL"), "{{infra.postgres.url}}");
  EXPECT_EQ(orders.Metrics.Path, "/actuator/prometheus");
  EXPECT_EQ(orders.OpenAPIPath(), "contracts/openapi.yaml");
  EXPECT_EQ(orders.Provides.Consul, (ConsulEntry{"orders-api", {"http", "v2"}}));
  ASSERT_EQ(orders.Provides.Events.size(), 4u);
  EXPECT_EQ(orders.Provides.Events[1], (Event{.Topic = "orders.raw",
                                              .Proto = "contracts/order.proto",
                                              .Message = "shop.orders.OrderRaw",
                                              .Registry = false}));
  // Compares whole records, so the fields not named here (RabbitMQ, SQS and From) must be empty.
  EXPECT_THAT(orders.Consumes,
              ElementsAre(Consumption{.Topic = "payments.settled", .Partitions = 3}));
  EXPECT_EQ(orders.Requires.Infra.at("postgres").Database, "orders");
  EXPECT_EQ(orders.Requires.Infra.at("rabbitmq").Definitions, "infra/rabbitmq.json");
  EXPECT_EQ(orders.Requires.Services.at("payments").Env.at("PAYMENTS_URL"), "{{url}}");

  Service payments = loadService("services/payments/morlisk.yaml");
  // An image may name a repository without saying how it is built.
  EXPECT_FALSE(payments.Image->Build.has_value());
  EXPECT_EQ(payments.Port, 8080);
  ASSERT_EQ(payments.Provides.HTTP->Protobuf.size(), 2u);
  EXPECT_EQ(payments.Provides.HTTP->Protobuf[1].Operation, "GET /payments/{id}");
  // An endpoint may leave out its request; it is then empty and not an error.
  EXPECT_EQ(payments.Provides.HTTP->Protobuf[1].Request, "");
  EXPECT_EQ(payments.Provides.HTTP->Protobuf[1].Response, "shop.payments.Payment");
  EXPECT_EQ(payments.Provides.Events[1].Address(), (Address{"sqs", "payment-receipts"}));

  Service inventory = loadService("checkouts/inventory/services/api/morlisk.yaml");
  EXPECT_EQ(inventory.Image->Build->Dockerfile, "docker/Dockerfile");
  EXPECT_EQ(inventory.Image->Build->Context, "..");
  EXPECT_EQ(inventory.ProbePort(), 8001);

  Service shipping = loadService("services/shipping/morlisk.yaml");
  // A worker gets no default port: loadService has applied the defaults, and the port is still 0.
  EXPECT_TRUE(shipping.Worker);
  EXPECT_EQ(shipping.Port, 0);
  EXPECT_EQ(shipping.Consumes[0].From, "orders/order.created");
  EXPECT_EQ(shipping.Requires.Infra.at("redis").Env.at("REDIS_ADDR"), "{{host}}:{{port}}");

  Service notifications = loadService("services/notifications/morlisk.yaml");
  // A build section that names no Dockerfile is still present. The path stays empty, since neither
  // decoding nor ApplyDefaults fills it.
  ASSERT_TRUE(notifications.Image->Build.has_value());
  EXPECT_EQ(notifications.Image->Build->Dockerfile, "");
  EXPECT_EQ(notifications.Consumes[1].Address(), (Address{"rabbitmq", "notify-parcels"}));

  Service stripe = loadService("external/stripe/morlisk.yaml");
  EXPECT_TRUE(stripe.External());
  EXPECT_FALSE(stripe.Image.has_value());
  EXPECT_EQ(stripe.Port, 443);
  EXPECT_EQ(stripe.Mock.WireMock, "mappings");

  Service geo = loadService("external/geo/morlisk.yaml");
  // External alone makes a service mockable: this one declares no HTTP interface, as the last of
  // these checks shows.
  EXPECT_TRUE(geo.External());
  EXPECT_TRUE(geo.Mockable());
  EXPECT_FALSE(geo.Provides.HTTP.has_value());

  Service catalog = loadService("services/catalog/morlisk.yaml");
  EXPECT_EQ(catalog.Files.at("/etc/catalog/config.yaml"), "config/catalog.yaml");
  EXPECT_THAT(catalog.Requires.Infra.at("s3").Buckets, ElementsAre("product-images", "exports"));
  EXPECT_EQ(catalog.ProbePort(), 8099);

  Service search = loadService("services/search/morlisk.yaml");
  EXPECT_EQ(search.Requires.Services.at("catalog").Env.at("CATALOG_URL"), "{{url}}");
  EXPECT_EQ(search.Resources.Memory, "1Gi");

  Service reporting = loadService("services/reporting/morlisk.yaml");
  EXPECT_EQ(reporting.MetricsAt(), std::make_pair(std::string("/metrics"), int64_t{9100}));
  EXPECT_THAT(reporting.InnerPorts(), ElementsAre(9100));
  EXPECT_THAT(reporting.Requires.Infra.at("cratedb").Scripts,
              ElementsAre("sql/schema.sql", "sql/seed.sql"));

  Service auth = loadService("services/auth/morlisk.yaml");
  // Equal whether the manifest writes the name as a plain text or as a mapping without tags.
  EXPECT_EQ(auth.Provides.Consul, (ConsulEntry{"auth", {}}));
  EXPECT_EQ(auth.Requires.Infra.at("consul").KV.at("config/auth/ttl"), "15m");
  EXPECT_EQ(auth.Requires.Infra.at("consul").KVFile, "consul/kv.json");
  EXPECT_TRUE(auth.Env.empty());

  Service gateway = loadService("services/gateway/morlisk.yaml");
  // ElementsAre checks the order too, so 8443 has to come before 9901.
  EXPECT_THAT(gateway.InnerPorts(), ElementsAre(8443, 9901));
  EXPECT_EQ(gateway.Requires.Services.size(), 3u);
  EXPECT_EQ(gateway.Resources.Memory, "512Mi");
}

// Empty text is a valid document to both decoders. The port of 0 also shows that decoding applies
// no defaults, as ApplyDefaults would have made it 8080.
TEST(Records, AnEmptyTextIsAnEmptyRecord) {
  auto ws = DecodeWorkspace("");
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  EXPECT_EQ(ws->Name, "");
  auto svc = DecodeService("");
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  EXPECT_EQ(svc->Port, 0);
}

// One refused key: the file name, which also picks the decoder, the YAML text, and the complete
// message wanted for it.
struct UnknownKeyCase {
  const char* file;
  const char* text;
  const char* want;
};

// GoogleTest finds this by the type of its argument, so it must stay in the same namespace as
// UnknownKeyCase. It makes a case show up in the output as its wanted message and not as raw
// bytes.
void PrintTo(const UnknownKeyCase& c, std::ostream* os) { *os << c.want; }

class UnknownKey : public ::testing::TestWithParam<UnknownKeyCase> {};

TEST_P(UnknownKey, IsRefusedWithItsNameAndFile) {
  const UnknownKeyCase& c = GetParam();
  std::string file = c.file;
  // The file name decides: one with "workspace" anywhere in it goes to DecodeWorkspace, any other
  // to DecodeService. A manifest case must therefore keep that word out of its path.
  std::optional<base::Error> err = file.find("workspace") != std::string::npos
                                       ? errorOf(DecodeWorkspace(c.text))
                                       : errorOf(DecodeService(c.text));
  ASSERT_TRUE(err.has_value()) << c.text;
  EXPECT_EQ(parseError(file, *err), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Records, UnknownKey,
    ::testing::Values(
        UnknownKeyCase{"morlisk-workspace.yaml", "name: a\nnmae: b\n",
                       "cannot parse morlisk-workspace.yaml: line 2: unknown field 'nmae'"},
        UnknownKeyCase{"shop/morlisk-workspace.yaml", "cluster:\n  name: a\n  port: 1\n",
                       "cannot parse shop/morlisk-workspace.yaml: line 3: unknown field 'port'"},
        UnknownKeyCase{"morlisk-workspace.yaml", "defaults:\n  tag: x\n",
                       "cannot parse morlisk-workspace.yaml: line 2: unknown field 'tag'"},
        UnknownKeyCase{"morlisk-workspace.yaml", "registry:\n  host: x\n",
                       "cannot parse morlisk-workspace.yaml: line 2: unknown field 'host'"},
        UnknownKeyCase{"morlisk-workspace.yaml", "services:\n  a:\n    path: a\n    branch: x\n",
                       "cannot parse morlisk-workspace.yaml: line 4: unknown field 'branch'"},
        UnknownKeyCase{"morlisk-workspace.yaml", "infra:\n  es:\n    ports: [1]\n",
                       "cannot parse morlisk-workspace.yaml: line 3: unknown field 'ports'"},
        UnknownKeyCase{"morlisk-workspace.yaml", "topics:\n  t:\n    schema: x\n",
                       "cannot parse morlisk-workspace.yaml: line 3: unknown field 'schema'"},
        UnknownKeyCase{"morlisk-workspace.yaml", "failures:\n  - match: x\n    reason: y\n",
                       "cannot parse morlisk-workspace.yaml: line 3: unknown field 'reason'"},
        UnknownKeyCase{"svc/morlisk.yaml", "name: a\nreplicas: 2\n",
                       "cannot parse svc/morlisk.yaml: line 2: unknown field 'replicas'"},
        UnknownKeyCase{"morlisk.yaml", "image:\n  tag: x\n",
                       "cannot parse morlisk.yaml: line 2: unknown field 'tag'"},
        UnknownKeyCase{"morlisk.yaml", "image:\n  build:\n    args: [x]\n",
                       "cannot parse morlisk.yaml: line 3: unknown field 'args'"},
        UnknownKeyCase{"morlisk.yaml", "resources:\n  memroy: 1Gi\n",
                       "cannot parse morlisk.yaml: line 2: unknown field 'memroy'"},
        UnknownKeyCase{"morlisk.yaml", "metrics:\n  scheme: https\n",
                       "cannot parse morlisk.yaml: line 2: unknown field 'scheme'"},
        UnknownKeyCase{"morlisk.yaml", "provides:\n  grpc: x\n",
                       "cannot parse morlisk.yaml: line 2: unknown field 'grpc'"},
        UnknownKeyCase{"morlisk.yaml", "provides:\n  http:\n    asyncapi: x\n",
                       "cannot parse morlisk.yaml: line 3: unknown field 'asyncapi'"},
        UnknownKeyCase{"morlisk.yaml",
                       "provides:\n  http:\n    protobuf:\n      - operation: GET /\n"
                       "        method: GET\n",
                       "cannot parse morlisk.yaml: line 5: unknown field 'method'"},
        UnknownKeyCase{"morlisk.yaml", "provides:\n  consul:\n    name: a\n    port: 1\n",
                       "cannot parse morlisk.yaml: line 4: unknown field 'port'"},
        UnknownKeyCase{"morlisk.yaml", "provides:\n  events:\n    - topic: t\n      key: id\n",
                       "cannot parse morlisk.yaml: line 4: unknown field 'key'"},
        UnknownKeyCase{"morlisk.yaml", "consumes:\n  - topic: t\n    group: g\n",
                       "cannot parse morlisk.yaml: line 3: unknown field 'group'"},
        UnknownKeyCase{"morlisk.yaml", "requires:\n  kafka: {}\n",
                       "cannot parse morlisk.yaml: line 2: unknown field 'kafka'"},
        UnknownKeyCase{"morlisk.yaml", "requires:\n  infra:\n    postgres:\n      user: x\n",
                       "cannot parse morlisk.yaml: line 4: unknown field 'user'"},
        UnknownKeyCase{"morlisk.yaml", "requires:\n  services:\n    a:\n      url: x\n",
                       "cannot parse morlisk.yaml: line 4: unknown field 'url'"},
        UnknownKeyCase{"morlisk.yaml", "mock:\n  prism: true\n",
                       "cannot parse morlisk.yaml: line 2: unknown field 'prism'"}));

TEST(Records, ServiceDefaults) {
  struct Case {
    const char* text;
    int64_t port;
    const char* memory;
  };
  // A port of 0 cannot be told from an absent one, so "port: 0" ends as 8080, and the same goes
  // for an empty memory, which ends as "512Mi". Being a worker stops the default port but not a
  // written one: port 9000 with worker true stays 9000, while worker true alone stays at 0. The
  // memory default applies to workers too.
  for (const Case& c : {
           Case{"worker: true\n", 0, "512Mi"},
           Case{"name: a\n", 8080, "512Mi"},
           Case{"port: 0\n", 8080, "512Mi"},
           Case{"port: 9000\nworker: true\n", 9000, "512Mi"},
           Case{"resources:\n  memory: \"\"\n", 8080, "512Mi"},
           Case{"resources:\n  memory: 2Gi\n", 8080, "2Gi"},
       }) {
    auto svc = DecodeService(c.text);
    ASSERT_TRUE(svc.ok()) << c.text << svc.error().Text();
    svc->ApplyDefaults();
    EXPECT_EQ(svc->Port, c.port) << c.text;
    EXPECT_EQ(svc->Resources.Memory, c.memory) << c.text;
    EXPECT_THAT(svc->Env, IsEmpty());
    EXPECT_THAT(svc->Files, IsEmpty());
    EXPECT_THAT(svc->Requires.Infra, IsEmpty());
  }
}

TEST(Records, WorkspaceDefaults) {
  // The first text leaves the sections out and the second writes them with empty values; both must
  // end the same.
  for (const char* text : {"name: w\n",
                           "name: w\ncluster:\n  name: \"\"\n  namespace: \"\"\n"
                           "defaults:\n  imageTag: \"\"\n"}) {
    auto ws = DecodeWorkspace(text);
    ASSERT_TRUE(ws.ok()) << ws.error().Text();
    ws->ApplyDefaults();
    // The default cluster name is fixed and does not come from the workspace name, which is "w"
    // here.
    EXPECT_EQ(ws->Cluster.Name, "morlisk");
    EXPECT_EQ(ws->Cluster.Namespace, "morlisk");
    // The host port has no default and stays 0.
    EXPECT_EQ(ws->Cluster.HostPort, 0);
    EXPECT_EQ(ws->Defaults.ImageTag, "latest");
    EXPECT_THAT(ws->Services, IsEmpty());
  }
  // Each field is filled by itself: a written namespace is kept while the missing name beside it
  // still gets the default.
  auto ws = DecodeWorkspace("cluster:\n  namespace: shop\n");
  ASSERT_TRUE(ws.ok());
  ws->ApplyDefaults();
  EXPECT_EQ(ws->Cluster.Name, "morlisk");
  EXPECT_EQ(ws->Cluster.Namespace, "shop");
}

// Both keys are kept as raw nodes and not decoded into records, so their contents are free: the
// flows here mix a plain text with a mapping. The key in the file is "flows", although the field
// is LegacyFlows.
TEST(Records, LegacyKeysStillRead) {
  auto ws =
      DecodeWorkspace("name: w\ncontracts:\n  orders: {openapi: x.yaml}\nflows: [a, {b: 1}]\n");
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  ASSERT_TRUE(ws->Contracts.has_value());
  EXPECT_TRUE(ws->Contracts->IsMap());
  ASSERT_TRUE(ws->LegacyFlows.has_value());
  EXPECT_TRUE(ws->LegacyFlows->IsSequence());
}

TEST(Records, ConsulIsATextOrAMapping) {
  auto plain = DecodeService("provides:\n  consul: orders\n");
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(plain->Provides.Consul, (ConsulEntry{"orders", {}}));

  auto mapping = DecodeService("provides:\n  consul:\n    name: x\n    tags: [a, b]\n");
  ASSERT_TRUE(mapping.ok()) << mapping.error().Text();
  EXPECT_EQ(mapping->Provides.Consul, (ConsulEntry{"x", {"a", "b"}}));

  // A key without a value counts as absent and gives an empty entry, not an error.
  auto absent = DecodeService("provides:\n  consul:\n");
  ASSERT_TRUE(absent.ok()) << absent.error().Text();
  EXPECT_EQ(absent->Provides.Consul, ConsulEntry{});

  // A list gets the error of decoding it as a mapping.
  auto list = yaml::Parse("[a]");
  ASSERT_TRUE(list.ok());
  // Produces the wanted error with the YAML reader itself, so that the test does not depend on its
  // exact wording. The fault shows in the result of Done, after the field has been asked for.
  yaml::Record as_mapping(*list);
  std::string name;
  as_mapping.Field("name", name);
  auto want = as_mapping.Done();
  ASSERT_FALSE(want.ok());
  auto got = DecodeService("provides:\n  consul: [a]\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), base::ReplaceAll(want.error().Text(), "line 1", "line 2"));
}

TEST(Records, RegistryHasThreeStates) {
  auto svc = DecodeService(
      "provides:\n  events:\n    - topic: a\n      registry: false\n    - topic: b\n"
      "    - topic: c\n      registry: true\n");
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  const auto& events = svc->Provides.Events;
  EXPECT_EQ(events[0].Registry, std::optional<bool>(false));
  EXPECT_EQ(events[1].Registry, std::nullopt);
  EXPECT_EQ(events[2].Registry, std::optional<bool>(true));
  // Guards against equality treating false like absent: the two events differ in nothing but that.
  EXPECT_NE(events[0], (Event{.Topic = "a"}));
}

TEST(Records, ChannelName) {
  struct Case {
    Event event;
    const char* want;
  };
  // For RabbitMQ the name is the part after the slash, so "orders/order.created" gives
  // "order.created". With nothing after the slash, or no slash, it is the part before: "orders/"
  // and "orders" both give "orders". A written channel wins over the name, and an event without
  // any stream gives an empty name.
  for (const Case& c : {
           Case{{.RabbitMQ = "orders/"}, "orders"},
           Case{{.RabbitMQ = "orders"}, "orders"},
           Case{{.RabbitMQ = "orders/order.created"}, "order.created"},
           Case{{.RabbitMQ = "orders/order.created", .Channel = "made"}, "made"},
           Case{{.SQS = "receipts"}, "receipts"},
           Case{{.Topic = "orders.created"}, "orders.created"},
           Case{{}, ""},
       }) {
    EXPECT_EQ(c.event.ChannelName(), c.want) << c.event.RabbitMQ;
  }
}

// A valid manifest names one stream per entry, but these queries also work on records that were
// not checked. More than one name is settled by a fixed order, and none at all gives a Kafka
// address with an empty name instead of an error.
TEST(Records, AddressTakesRabbitMQThenSQSThenKafka) {
  EXPECT_EQ((Event{.Topic = "t", .RabbitMQ = "x/y", .SQS = "q"}).Address(),
            (Address{"rabbitmq", "x/y"}));
  EXPECT_EQ((Consumption{.Topic = "t", .SQS = "q"}).Address(), (Address{"sqs", "q"}));
  EXPECT_EQ(Consumption{}.Address(), (Address{"kafka", ""}));
}

TEST(Records, PortQueries) {
  // ApplyDefaults is not called, so the port is 0 and both queries report 0. The path "/metrics"
  // comes from the query, as the Path field is still empty.
  Service worker{.Worker = true};
  EXPECT_EQ(worker.MetricsAt(), std::make_pair(std::string("/metrics"), int64_t{0}));
  EXPECT_EQ(worker.ProbePort(), 0);

  // A metrics port is added when it is new. 9000 is already in MorePorts and is not listed twice;
  // 8080 is the service's main port, which this list leaves out; 9100 is neither, so it is
  // appended after 9000.
  Service svc{.Port = 8080, .MorePorts = {9000}, .Metrics = {.Port = 9000}};
  EXPECT_THAT(svc.InnerPorts(), ElementsAre(9000));
  svc.Metrics.Port = 8080;
  EXPECT_THAT(svc.InnerPorts(), ElementsAre(9000));
  svc.Metrics.Port = 9100;
  EXPECT_THAT(svc.InnerPorts(), ElementsAre(9000, 9100));
  EXPECT_EQ(svc.MetricsAt(), std::make_pair(std::string("/metrics"), int64_t{9100}));
}

TEST(Records, Mockable) {
  EXPECT_FALSE(Service{}.Mockable());
  EXPECT_TRUE(Service{.Kind = "External"}.Mockable());
  // The kind is compared with its case: "external" is not "External".
  EXPECT_FALSE(Service{.Kind = "external"}.External());
  EXPECT_TRUE(Service{.Mock = {"wiremock"}}.Mockable());
  // An HTTP section that is present but empty is not enough: it takes an OpenAPI document or at
  // least one Protobuf endpoint.
  EXPECT_FALSE(Service{.Provides = {.HTTP = model::HTTP{}}}.Mockable());
  EXPECT_TRUE(Service{.Provides = {.HTTP = model::HTTP{.OpenAPI = "a.yaml"}}}.Mockable());
  // The inner braces make one endpoint with empty fields, and its presence is enough.
  EXPECT_TRUE(Service{.Provides = {.HTTP = model::HTTP{.Protobuf = {{}}}}}.Mockable());
  EXPECT_EQ(Service{}.OpenAPIPath(), "");
}

TEST(Records, Publishes) {
  Service svc;
  svc.Provides.Events = {{.RabbitMQ = "orders/order.*"},
                         {.RabbitMQ = "orders/order.created"},
                         {.Topic = "orders"},
                         {.SQS = "receipts"}};
  const auto& e = svc.Provides.Events;
  // The pattern in e[0] matches this name too, but an exact match shuts the patterns out.
  EXPECT_THAT(svc.Publishes({"rabbitmq", "orders/order.created"}), ElementsAre(e[1]));
  // No event has this exact name, so the pattern of the event is tried against it.
  EXPECT_THAT(svc.Publishes({"rabbitmq", "orders/order.updated"}), ElementsAre(e[0]));
  // Here the asked name is the pattern. It matches the text of e[0], star included, as well as
  // e[1], and the result keeps the order of declaration.
  EXPECT_THAT(svc.Publishes({"rabbitmq", "orders/*"}), ElementsAre(e[0], e[1]));
  // An exchange name alone does not stand for its routing keys, and the Kafka topic of the same
  // name belongs to another broker.
  EXPECT_THAT(svc.Publishes({"rabbitmq", "orders"}), IsEmpty());
  EXPECT_THAT(svc.Publishes({"kafka", "orders"}), ElementsAre(e[2]));
  // Outside RabbitMQ a star has no special meaning, so neither Kafka nor SQS names are matched as
  // patterns.
  EXPECT_THAT(svc.Publishes({"kafka", "order*"}), IsEmpty());
  EXPECT_THAT(svc.Publishes({"sqs", "receipt*"}), IsEmpty());
  EXPECT_THAT(svc.Publishes({"sqs", "receipts"}), ElementsAre(e[3]));

  EXPECT_TRUE((Service{.Consumes = {{.RabbitMQ = "q"}}}).Reads({"rabbitmq", "q"}));
  // The broker is part of the address: the same name on another broker is another stream.
  EXPECT_FALSE((Service{.Consumes = {{.RabbitMQ = "q"}}}).Reads({"sqs", "q"}));
}

TEST(Records, Matches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  // The match covers the whole text, so "orders" refuses "orders2" and "*.created" refuses
  // "orders.created.eu". A star may stand for nothing and also runs over "/" and ".". Pieces may
  // not overlap: "ab*b" needs three characters, as the "b" of "ab" cannot serve as the last one
  // too. They must also come in order: in "acb" no "c" follows the "b". A question mark is an
  // ordinary character.
  for (const Case& c : {
           Case{"orders", "orders", true},
           Case{"orders", "orders2", false},
           Case{"*", "", true},
           Case{"*", "anything/at.all", true},
           Case{"orders/*", "orders/order.created.eu", true},
           Case{"orders/*", "order/x", false},
           Case{"ab*b", "ab", false},
           Case{"ab*b", "abb", true},
           Case{"a*b*c", "axxbyyc", true},
           Case{"a*b*c", "acb", false},
           Case{"*.created", "orders.created", true},
           Case{"*.created", "orders.created.eu", false},
           Case{"a**b", "ab", true},
           Case{"o?ders", "orders", false},
       }) {
    EXPECT_EQ(Matches(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace morlisk::model
