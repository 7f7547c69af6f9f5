// The built-in kinds as the registry holds them: which interfaces each answers, the outputs and
// agent environment they offer, what they put into the reset request, and their objects
// compared with golden YAML (rewritten with MORLISK_UPDATE_GOLDEN=1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agentapi/fields.h"
#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "infra/checks.h"
#include "infra/kafka.h"
#include "infra/mysql.h"
#include "infra/registry.h"
#include "infra/workspace_kinds.h"
#include "k8s/objects.h"

// Records are written with designated initializers; the fields left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morlisk::infra {
namespace {

// The outputs and objects below hold the settings' defaults, whatever this machine sets.
[[maybe_unused]] const bool kDefaultSettings = [] {
  ::setenv("MORLISK_DB_PASSWORD", "pobrank", 1);
  ::setenv("MORLISK_S3_SECRET_KEY", "tavrino-kelpup", 1);
  return true;
}();

std::shared_ptr<const Capability> builtIn(const std::string& name) {
  return Registry().at(name).Kind;
}

TEST(KindsTest, RegistryHoldsExactlyTheBuiltInKinds) {
  struct Case {
    std::string name;
    bool has_variant;
  };
  std::vector<Case> cases = {
      {"consul", false}, {"cratedb", false},  {"kafka", true},     {"mongodb", false},
      {"mysql", true},   {"postgres", false}, {"rabbitmq", false}, {"redis", false},
      {"s3", false},     {"sqs", false},
  };
  ASSERT_EQ(Registry().size(), cases.size());
  for (const Case& c : cases) {
    ASSERT_EQ(Registry().count(c.name), 1u) << c.name;
    const BuiltIn& b = Registry().at(c.name);
    EXPECT_EQ(b.Kind->Name(), c.name);
    EXPECT_EQ(b.Variant != nullptr, c.has_variant) << c.name;
    if (b.Variant != nullptr) {
      EXPECT_EQ(b.Variant->Name(), c.name);
    }
  }
  EXPECT_NE(std::dynamic_pointer_cast<const apacheKafka>(Registry().at("kafka").Variant), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const mariadb>(Registry().at("mysql").Variant), nullptr);
}

TEST(KindsTest, InterfacesOfEachKind) {
  struct Case {
    std::shared_ptr<const Capability> kind;
    std::string label;
    std::string language;  // "" when not a database
    bool container, checker, all_checker, preparer, resetter, agent_user, fronted;
    std::string content_name;
  };
  std::vector<Case> cases = {
      {builtIn("postgres"), "postgres", "SQL", true, false, false, false, true, false, false, ""},
      {builtIn("mysql"), "mysql", "SQL", true, false, false, false, true, false, false, ""},
      {Registry().at("mysql").Variant, "mariadb", "SQL", true, false, false, false, true, false,
       false, ""},
      {builtIn("mongodb"), "mongodb", "MONGO", true, false, false, false, true, false, false, ""},
      {builtIn("cratedb"), "cratedb", "CRATE", true, true, false, true, true, false, false, ""},
      {builtIn("kafka"), "kafka", "", false, false, false, true, true, true, false, ""},
      {Registry().at("kafka").Variant, "apacheKafka", "", false, false, false, true, true, true,
       false, ""},
      {builtIn("rabbitmq"), "rabbitmq", "", true, true, false, true, true, true, false, "queues"},
      {builtIn("sqs"), "sqs", "", true, false, false, true, true, true, true, "queues"},
      {builtIn("s3"), "s3", "", true, true, false, true, true, true, false, "buckets"},
      {builtIn("redis"), "redis", "", false, false, false, false, true, false, false, ""},
      {builtIn("consul"), "consul", "", false, true, true, true, true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto db = As<Database>(c.kind);
    EXPECT_EQ(db != nullptr, !c.language.empty());
    if (db != nullptr) {
      EXPECT_EQ(db->Language(), c.language);
    }
    EXPECT_EQ(As<Container>(c.kind) != nullptr, c.container);
    EXPECT_EQ(As<Checker>(c.kind) != nullptr, c.checker);
    EXPECT_EQ(As<AllChecker>(c.kind) != nullptr, c.all_checker);
    EXPECT_EQ(As<Preparer>(c.kind) != nullptr, c.preparer);
    EXPECT_EQ(As<Resetter>(c.kind) != nullptr, c.resetter);
    EXPECT_EQ(As<AgentUser>(c.kind) != nullptr, c.agent_user);
    EXPECT_EQ(As<Fronted>(c.kind) != nullptr, c.fronted);
    auto namer = As<ContentNamer>(c.kind);
    EXPECT_EQ(namer ? namer->ContentName() : "", c.content_name);
  }
}

TEST(KindsTest, OutputNamesAreSortedAndMatchTheOutputs) {
  std::vector<std::shared_ptr<const Capability>> kinds;
  for (const auto& [name, b] : Registry()) {
    kinds.push_back(b.Kind);
    if (b.Variant) kinds.push_back(b.Variant);
  }
  for (const auto& kind : kinds) {
    Texts names = kind->OutputNames();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << kind->Name();
    EXPECT_EQ(names, base::SortedKeys(kind->Outputs("order-service", ""))) << kind->Name();
  }
}

TEST(KindsTest, Outputs) {
  struct Case {
    std::shared_ptr<const Capability> kind;
    std::string service, database;
    StringMap want;
  };
  std::vector<Case> cases = {
      {builtIn("postgres"),
       "order-service",
       "",
       {{"database", "order_service"},
        {"host", "postgres"},
        {"jdbcUrl", "jdbc:postgresql://postgres:5432/order_service"},
        {"password", "pobrank"},
        {"port", "5432"},
        {"url", "postgres://morlisk:pobrank@postgres:5432/order_service"},
        {"username", "morlisk"}}},
      {builtIn("mysql"),
       "order-service",
       "",
       {{"database", "order_service"},
        {"host", "mysql"},
        {"jdbcUrl",
         "jdbc:mysql://mysql:3306/order_service?allowPublicKeyRetrieval=true&useSSL=false"},
        {"password", "pobrank"},
        {"port", "3306"},
        {"url", "mysql://morlisk:pobrank@mysql:3306/order_service"},
        {"username", "morlisk"}}},
      {Registry().at("mysql").Variant,
       "order-service",
       "",
       {{"database", "order_service"},
        {"host", "mysql"},
        {"jdbcUrl", "jdbc:mariadb://mysql:3306/order_service"},
        {"password", "pobrank"},
        {"port", "3306"},
        {"url", "mysql://morlisk:pobrank@mysql:3306/order_service"},
        {"username", "morlisk"}}},
      {builtIn("mongodb"),
       "order-service",
       "",
       {{"database", "order_service"},
        {"host", "mongodb"},
        {"port", "27017"},
        {"url", "mongodb://mongodb:27017/order_service?replicaSet=rs0"}}},
      {builtIn("cratedb"),
       "order-service",
       "",
       {{"host", "cratedb"},
        {"httpPort", "4200"},
        {"httpUrl", "http://cratedb:4200"},
        {"jdbcUrl", "jdbc:postgresql://cratedb:5432/order_service"},
        {"password", ""},
        {"port", "5432"},
        {"schema", "order_service"},
        {"url", "postgres://crate@cratedb:5432/order_service"},
        {"username", "crate"}}},
      // What the engine's reach check joins: host and port with no service.
      {builtIn("postgres"),
       "",
       "",
       {{"database", ""},
        {"host", "postgres"},
        {"jdbcUrl", "jdbc:postgresql://postgres:5432/"},
        {"password", "pobrank"},
        {"port", "5432"},
        {"url", "postgres://morlisk:pobrank@postgres:5432/"},
        {"username", "morlisk"}}},
      // A database name is one part of the address, whatever it holds.
      {builtIn("mysql"),
       "x",
       "shop?host=other#1",
       {{"database", "shop?host=other#1"},
        {"host", "mysql"},
        {"jdbcUrl",
         "jdbc:mysql://mysql:3306/"
         "shop%3Fhost%3Dother%231?allowPublicKeyRetrieval=true&useSSL=false"},
        {"password", "pobrank"},
        {"port", "3306"},
        {"url", "mysql://morlisk:pobrank@mysql:3306/shop%3Fhost%3Dother%231"},
        {"username", "morlisk"}}},
      {builtIn("kafka"),
       "a",
       "b",
       {{"bootstrapServers", "kafka:9092"},
        {"host", "kafka"},
        {"port", "9092"},
        {"schemaRegistryUrl", "http://kafka:8081"}}},
      {Registry().at("kafka").Variant,
       "a",
       "b",
       {{"bootstrapServers", "kafka:9092"},
        {"host", "kafka"},
        {"port", "9092"},
        {"schemaRegistryUrl", "http://schema-registry:8081"}}},
      {builtIn("rabbitmq"),
       "a",
       "b",
       {{"host", "rabbitmq"},
        {"password", "pobrank"},
        {"port", "5672"},
        {"url", "amqp://morlisk:pobrank@rabbitmq:5672"},
        {"username", "morlisk"},
        {"vhost", "/"}}},
      {builtIn("sqs"),
       "a",
       "b",
       {{"accessKey", "morlisk"},
        {"host", "sqs"},
        {"port", "9324"},
        {"queuesUrl", "http://sqs:9324/000000000000"},
        {"region", "us-east-1"},
        {"secretKey", "tavrino-kelpup"},
        {"url", "http://sqs:9324"}}},
      {builtIn("consul"),
       "a",
       "b",
       {{"host", "consul"}, {"port", "8500"}, {"url", "http://consul:8500"}}},
      {builtIn("redis"),
       "a",
       "b",
       {{"host", "redis"}, {"port", "6379"}, {"url", "redis://redis:6379"}}},
      {builtIn("s3"),
       "a",
       "b",
       {{"accessKey", "morlisk"},
        {"host", "s3"},
        {"port", "9000"},
        {"region", "us-east-1"},
        {"secretKey", "tavrino-kelpup"},
        {"url", "http://s3:9000"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind->Outputs(c.service, c.database), c.want)
        << c.kind->Name() << " " << c.service << "/" << c.database;
  }
}

TEST(KindsTest, DatabaseURLs) {
  struct Case {
    std::string kind;
    std::string database;
    std::string want;
  };
  std::vector<Case> cases = {
      {"postgres", "orders", "postgres://morlisk:pobrank@postgres:5432/orders"},
      {"mysql", "orders", "mysql://morlisk:pobrank@mysql:3306/orders"},
      {"mongodb", "orders", "mongodb://mongodb:27017/orders?replicaSet=rs0"},
      {"cratedb", "orders", "crate://crate@cratedb:5432/orders"},
      {"postgres", "a b/c", "postgres://morlisk:pobrank@postgres:5432/a%20b%2Fc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(As<Database>(builtIn(c.kind))->URL("svc", c.database), c.want) << c.kind;
  }
}

TEST(KindsTest, AgentEnv) {
  struct Case {
    std::shared_ptr<const Capability> kind;
    StringMap want;
  };
  std::vector<Case> cases = {
      {builtIn("kafka"), {{"KAFKA", "kafka:9092"}, {"SCHEMA_REGISTRY", "http://kafka:8081"}}},
      {Registry().at("kafka").Variant,
       {{"KAFKA", "kafka:9092"}, {"SCHEMA_REGISTRY", "http://schema-registry:8081"}}},
      {builtIn("rabbitmq"), {{"RABBITMQ", "amqp://morlisk:pobrank@rabbitmq:5672"}}},
      {builtIn("sqs"), {{"SQS", "http://sqs:9324"}}},
      {builtIn("s3"),
       {{"S3_ENDPOINT", "s3:9000"},
        {"S3_ACCESS_KEY", "morlisk"},
        {"S3_SECRET_KEY", "tavrino-kelpup"},
        {"S3_REGION", "us-east-1"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(As<AgentUser>(c.kind)->AgentEnv(Flow{}), c.want) << c.kind->Name();
  }
}

TEST(KindsTest, Fronts) {
  Front sqs = As<Fronted>(builtIn("sqs"))->Front();
  EXPECT_EQ(std::make_tuple(sqs.Host, sqs.Port, sqs.AgentPort, sqs.Record),
            std::make_tuple("sqs", 9324, 0, "sqs"));
  Front consul = As<Fronted>(builtIn("consul"))->Front();
  EXPECT_EQ(std::make_tuple(consul.Host, consul.Port, consul.AgentPort, consul.Record),
            std::make_tuple("consul", 8500, 8500, ""));
}

// Each kind fills only its own part of the one request.
TEST(KindsTest, ResetFillsOnlyItsOwnPart) {
  struct Case {
    std::string kind;
    std::string want;
  };
  std::vector<Case> cases = {
      {"postgres",
       R"({"databases":["postgres://morlisk:pobrank@postgres:5432/a","postgres://morlisk:pobrank@postgres:5432/b"],"kafka":false})"},
      {"mysql",
       R"({"databases":["mysql://morlisk:pobrank@mysql:3306/a","mysql://morlisk:pobrank@mysql:3306/b"],"kafka":false})"},
      {"mongodb",
       R"({"databases":["mongodb://mongodb:27017/a?replicaSet=rs0","mongodb://mongodb:27017/b?replicaSet=rs0"],"kafka":false})"},
      {"cratedb",
       R"({"databases":["crate://crate@cratedb:5432/a","crate://crate@cratedb:5432/b"],"kafka":false})"},
      {"kafka", R"({"kafka":true})"},
      {"rabbitmq", R"({"kafka":false,"rabbitmq":["a","b"]})"},
      {"sqs", R"({"kafka":false,"sqs":true})"},
      {"redis", R"({"kafka":false,"redis":"redis:6379"})"},
      {"s3", R"({"kafka":false,"s3":true})"},
      {"consul", R"({"consul":{"kv":{}},"kafka":false})"},
  };
  ASSERT_EQ(cases.size(), Registry().size());
  for (const Case& c : cases) {
    Flow flow;
    flow.Contents = {"a", "b"};
    agentapi::ResetRequest request;
    ASSERT_TRUE(As<Resetter>(builtIn(c.kind))->Reset(flow, request).ok()) << c.kind;
    EXPECT_EQ(agentapi::Encode(request), c.want) << c.kind;
  }
}

// The objects read back by PyYAML (YAML 1.1, as kubectl reads) give the same tree.
void expectReadBackTheSame(const std::string& file, const std::vector<json::Value>& objects) {
  base::Command cmd;
  cmd.program = "/usr/bin/python3";  // Debian's, with python3-yaml
  cmd.args = {"-c",
              "import json, sys, yaml\n"
              "print(json.dumps(list(yaml.safe_load_all(open(sys.argv[1], encoding='utf-8')))))\n",
              file};
  auto run = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto back = json::Parse(run->out);
  ASSERT_TRUE(back.ok() && back->is_array()) << run->out;
  ASSERT_EQ(back->as_array().size(), objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(json::Write(back->as_array()[i]), json::Write(objects[i])) << file << " #" << i;
  }
}

model::LoadedWorkspace workspaceWith(std::map<std::string, model::InfraSpec> infra) {
  auto ws = std::make_shared<model::Workspace>();
  ws->Infra = std::move(infra);
  model::LoadedWorkspace loaded;
  loaded.File = std::string(MORLISK_TESTDATA) + "/own/morlisk-workspace.yaml";
  loaded.Workspace = ws;
  return loaded;
}

std::shared_ptr<const Capability> in(const model::LoadedWorkspace& ws, const std::string& name) {
  auto kind = In(ws, name);
  EXPECT_TRUE(kind.ok()) << kind.error().Text();
  return kind.ok() ? *kind : nullptr;
}

TEST(KindsTest, OverridesAnswerAsTheKindInside) {
  auto ws = workspaceWith({
      {"kafka", {.Image = "confluentinc/cp-kafka:7.6.0"}},
      {"mysql", {.Image = "mariadb:11.4"}},
      {"s3", {.Image = "minio/minio:latest"}},
  });
  auto kafka_kind = in(ws, "kafka");
  EXPECT_EQ(kafka_kind->Name(), "kafka");
  EXPECT_EQ(As<AgentUser>(kafka_kind)->AgentEnv(Flow{}).at("SCHEMA_REGISTRY"),
            "http://schema-registry:8081");
  EXPECT_EQ(kafka_kind->Resources({}).size(), 4u);

  auto mysql_kind = in(ws, "mysql");
  EXPECT_EQ(mysql_kind->Name(), "mysql");
  EXPECT_EQ(mysql_kind->Outputs("orders", "").at("jdbcUrl"), "jdbc:mariadb://mysql:3306/orders");

  model::Service manifest;
  manifest.Requires.Infra["s3"].Buckets = {"Invoices"};
  manifest.Requires.Infra["postgres"].KVFile = "kv.json";
  auto svc = std::make_shared<model::LoadedService>();
  svc->Name = "orders";
  svc->Manifest = std::make_shared<model::Service>(manifest);
  EXPECT_EQ(CheckRequirement(*svc, in(ws, "s3")),
            (Texts{"requires.infra.s3: invalid bucket name 'Invoices' (3 to 63 lowercase letters, "
                   "digits, dots and hyphens)"}));
  EXPECT_EQ(CheckRequirement(*svc, in(ws, "postgres")),
            (Texts{"requires.infra.postgres: kv and kvFile are only for consul"}));
}

TEST(KindsTest, GoldenObjects) {
  const Texts databases = {"order_service", "billing", "we\"ird`name's"};
  auto ws = workspaceWith({
      {"postgres", {.Image = "registry.example.com/postgres:16", .Memory = "2Gi"}},
      {"kafka", {.Image = "confluentinc/cp-kafka:7.6.0", .Memory = "2Gi"}},
      {"search",
       {.Image = "registry.example.com/search:2.1",
        .Port = 7000,
        .MorePorts = std::vector<int64_t>{7001},
        .Args = Texts{"--config", "/etc/search/app.conf"},
        .Env = StringMap{{"SEARCH_MODE", "single"}, {"SEARCH_THREADS", "2"}},
        .Health = "/ready",
        .Files = StringMap{{"/etc/search/app.conf", "app.conf"},
                           {"/etc/search/keystore.jks", "keystore.jks"}}}},
  });
  struct Case {
    std::string golden;
    std::shared_ptr<const Capability> kind;
    Texts contents;
  };
  std::vector<Case> cases = {
      {"kafka", builtIn("kafka"), {}},
      {"apache-kafka", Registry().at("kafka").Variant, {}},
      {"rabbitmq", builtIn("rabbitmq"), {"orders"}},
      {"sqs", builtIn("sqs"), {"orders"}},
      {"consul", builtIn("consul"), {}},
      {"redis", builtIn("redis"), {}},
      {"s3", builtIn("s3"), {"invoices"}},
      {"postgres", builtIn("postgres"), databases},
      {"mysql", builtIn("mysql"), databases},
      {"mongodb", builtIn("mongodb"), {"orders"}},
      {"cratedb", builtIn("cratedb"), {"orders"}},
      {"postgres-override", in(ws, "postgres"), {"billing"}},
      {"kafka-override", in(ws, "kafka"), {}},
      {"own-kind", in(ws, "search"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    ASSERT_NE(c.kind, nullptr);
    std::vector<json::Value> objects = c.kind->Resources(c.contents);
    auto text = k8s::ToYAML(objects);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    std::string file = std::string(MORLISK_TESTDATA) + "/golden/" + c.golden + ".yaml";
    if (std::getenv("MORLISK_UPDATE_GOLDEN") != nullptr) {
      ASSERT_TRUE(base::WriteFile(file, *text).ok());
    }
    auto want = base::ReadFile(file);
    ASSERT_TRUE(want.ok()) << want.error().Text();
    EXPECT_EQ(*text, *want);
    expectReadBackTheSame(file, objects);
  }
}

TEST(KindsTest, ElasticMQConfiguration) {
  std::vector<json::Value> objects = builtIn("sqs")->Resources({});
  const json::Value* conf = objects[0].Find("data")->Find("elasticmq.conf");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->as_string().size(), 242u);
  EXPECT_TRUE(conf->as_string().ends_with("rest-stats { enabled = false }\n"));
}

}  // namespace
}  // namespace morlisk::infra
