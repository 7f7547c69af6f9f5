#include "infra/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/fake_kinds_test.h"
#include "infra/recording_agent_test.h"
#include "infra/s3.h"
#include "infra/sqs.h"
#include "infra/workspace_kinds.h"

namespace morlisk::infra {
namespace {

using testing::behaviourOf;
using testing::service;
using testing::workspace;

class RegistryTest : public ::testing::Test {
 protected:
  ScopedRegistry registry_{testing::fakeKinds()};
};

TEST_F(RegistryTest, Names) {
  EXPECT_EQ(Names(), (Texts{"consul", "cratedb", "kafka", "mongodb", "mysql", "postgres",
                            "rabbitmq", "redis", "s3", "sqs"}));
  EXPECT_EQ(Find("redis"), Registry().at("redis").Kind);
  EXPECT_EQ(Find("orders"), nullptr);
}

TEST_F(RegistryTest, InGivesBuiltInOverrideVariantOrOwn) {
  auto ws = workspace({
      {"redis", {.Image = "redis:7.2-alpine"}},
      {"kafka", {.Image = "confluentinc/cp-kafka:7.6.0"}},
      {"mysql", {.Image = "mariadb:11.4"}},
      {"postgres", {.Memory = "2Gi"}},
      {"mything", {.Image = "my/thing:1", .Port = 7000}},
  });
  struct Case {
    std::string name;
    bool wrapped;
    std::string inner_variant;  // "" for the plain built-in kind
  };
  std::vector<Case> cases = {
      {"mongodb", false, ""},     {"redis", true, ""},    {"kafka", true, "apacheKafka"},
      {"mysql", true, "mariadb"}, {"postgres", true, ""},
  };
  for (const Case& c : cases) {
    auto kind = In(ws, c.name);
    ASSERT_TRUE(kind.ok()) << kind.error().Text();
    EXPECT_EQ((*kind)->Name(), c.name);
    auto wrapper = std::dynamic_pointer_cast<const Wrapper>(*kind);
    EXPECT_EQ(wrapper != nullptr, c.wrapped) << c.name;
    auto inner = wrapper ? wrapper->Inner() : *kind;
    EXPECT_EQ(behaviourOf(inner).variant_of, c.inner_variant) << c.name;
    if (!c.wrapped) {
      EXPECT_EQ(*kind, Registry().at(c.name).Kind);
    }
  }

  auto mine = In(ws, "mything");
  ASSERT_TRUE(mine.ok());
  auto as_own = std::dynamic_pointer_cast<const own>(*mine);
  ASSERT_NE(as_own, nullptr);
  EXPECT_EQ(as_own->Name(), "mything");
  EXPECT_EQ(as_own->Dir(), "/ws");
}

TEST_F(RegistryTest, VariantByImage) {
  const BuiltIn& kafka = Registry().at("kafka");
  const BuiltIn& mysql = Registry().at("mysql");
  const BuiltIn& redis = Registry().at("redis");
  struct Case {
    std::string name;
    const BuiltIn* builtin;
    std::string image;
    bool want_variant;
  };
  std::vector<Case> cases = {
      {"kafka", &kafka, "apache/kafka:3.9.1", true},
      {"kafka", &kafka, "apache/kafka-native:3.9.1", true},
      {"kafka", &kafka, "registry.example.com/confluentinc/cp-kafka:7.6.0", true},
      {"kafka", &kafka, "redpandadata/redpanda:v23.3.1", false},
      {"kafka", &kafka, "", false},
      {"mysql", &mysql, "mariadb:11", true},
      {"mysql", &mysql, "mysql:8.0", false},
      {"mysql", &mysql, "", false},
      {"redis", &redis, "mariadb-redis:1", false},
  };
  for (const Case& c : cases) {
    auto got = variant(c.name, *c.builtin, c.image);
    EXPECT_EQ(got, c.want_variant ? c.builtin->Variant : c.builtin->Kind) << c.image;
  }
}

TEST_F(RegistryTest, UnknownNameListsWhatIsSupported) {
  auto ws = workspace({{"mything", {.Image = "x"}}, {"redis", {.Image = "redis:7"}}});
  auto kind = In(ws, "nosuch");
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().Text(),
            "unknown infra capability 'nosuch' (supported: consul, cratedb, kafka, mongodb, mysql, "
            "postgres, rabbitmq, redis, s3, sqs, mything; others go in 'infra' of the workspace)");
}

TEST_F(RegistryTest, AsLooksThroughOverridesOnly) {
  auto ws = workspace({{"kafka", {.Image = "cp-kafka"}}, {"s3", {}}, {"mine", {.Image = "m"}}});
  auto kafka = *In(ws, "kafka");
  auto agent_user = As<AgentUser>(kafka);
  ASSERT_NE(agent_user, nullptr);
  EXPECT_EQ(behaviourOf(std::dynamic_pointer_cast<const Capability>(agent_user)).variant_of,
            "apacheKafka");
  EXPECT_EQ(As<Database>(kafka), nullptr);

  auto s3 = *In(ws, "s3");
  EXPECT_NE(As<Checker>(s3), nullptr);
  EXPECT_NE(As<ContentNamer>(s3), nullptr);
  EXPECT_EQ(As<Fronted>(s3), nullptr);

  auto mine = *In(ws, "mine");
  EXPECT_NE(As<Preparer>(mine), nullptr);
  EXPECT_EQ(As<Resetter>(mine), nullptr);
  EXPECT_EQ(As<Container>(mine), nullptr);
  EXPECT_EQ(As<AgentUser>(mine), nullptr);

  EXPECT_EQ(As<Preparer>(nullptr), nullptr);
}

TEST_F(RegistryTest, NeededUsesTheRegistryKinds) {
  model::Consumption q2{.RabbitMQ = "q2"};
  model::Consumption q1{.RabbitMQ = "q1"};
  ServiceList services = {
      service("order-service", {{"postgres", {}}, {"mything", {}}}, {q2, q1, q2}),
      service("billing", {{"postgres", {.Database = "ledger"}}, {"s3", {}}}),
  };
  std::map<std::string, Texts> want = {
      {"mything", {}},
      {"postgres", {"ledger", "order_service"}},
      {"rabbitmq", {"q1", "q2"}},
      {"s3", {}},
  };
  EXPECT_EQ(Needed(services), want);
  EXPECT_TRUE(Needed({}).empty());
}

TEST(DatabaseNameTest, Table) {
  std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"order-service", "", "order_service"},
      {"order-service", "orders", "orders"},
      {"a.b c/d_é", "", "a_b_c_d___"},
      {"", "", ""},
  };
  for (const auto& [svc, db, want] : cases) EXPECT_EQ(DatabaseName(svc, db), want) << svc;
}

TEST_F(RegistryTest, DatabasesOfKeepsOrderAndRepeats) {
  ServiceList services = {
      service("b-svc", {{"postgres", {}}}),
      service("cache", {{"redis", {}}}),
      service("a-svc", {{"postgres", {.Database = "b_svc"}}}),
  };
  EXPECT_EQ(databasesOf("postgres", services), (Texts{"b_svc", "b_svc"}));
  EXPECT_TRUE(databasesOf("mysql", services).empty());
}

TEST_F(RegistryTest, DatabaseOf) {
  auto pg = service("order-service", {{"postgres", {}}});
  EXPECT_FALSE(DatabaseOf(*pg, kMongo));
  auto use = DatabaseOf(*pg, kSQL);
  ASSERT_TRUE(use);
  EXPECT_EQ(use->Name, "order_service");
  EXPECT_EQ(use->Kind->URL("order-service", ""), "postgres://order_service");

  // The names are walked in ascending order; the first of the language wins.
  auto two = service("s", {{"postgres", {.Database = "p"}},
                           {"mysql", {.Database = "m"}},
                           {"cratedb", {.Database = "c"}}});
  EXPECT_EQ(DatabaseOf(*two, kSQL)->Name, "m");
  EXPECT_EQ(DatabaseOf(*two, kCrate)->Name, "c");
  EXPECT_FALSE(DatabaseOf(*service("x", {{"mything", {}}}), kSQL));
}

TEST_F(RegistryTest, DatabasesAndContentName) {
  EXPECT_EQ(Databases(kSQL), (Texts{"mysql", "postgres"}));
  EXPECT_EQ(Databases(kMongo), (Texts{"mongodb"}));
  EXPECT_EQ(Databases(""), (Texts{"cratedb", "mongodb", "mysql", "postgres"}));
  EXPECT_TRUE(Databases("COBOL").empty());

  std::vector<std::pair<std::string, std::string>> cases = {
      {"rabbitmq", "queues"},    {"sqs", "queues"},       {"s3", "buckets"},
      {"postgres", "databases"}, {"nosuch", "databases"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ContentName(name), want) << name;
}

TEST(ContainerTest, Shape) {
  auto want =
      json::Parse(R"({"name":"redis","image":"redis:7-alpine","imagePullPolicy":"IfNotPresent",
      "ports":[{"containerPort":6379}],
      "readinessProbe":{"tcpSocket":{"port":6379},"periodSeconds":3},
      "resources":{"requests":{"memory":"64Mi","cpu":"50m"},"limits":{"memory":"128Mi"}}})");
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(container("redis", "redis:7-alpine", 6379, {}, {}, "128Mi"), *want);

  json::Value full = container("c", "i", 1, {{"B", "2"}, {"A", "1"}}, {"x", "y"}, "1Gi");
  EXPECT_EQ(*full.Find("args"), *json::Parse(R"(["x","y"])"));
  EXPECT_EQ(*full.Find("env"),
            *json::Parse(R"([{"name":"A","value":"1"},{"name":"B","value":"2"}])"));
}

// The kinds whose agent creates all their contents with one request: s3's buckets, sqs's queues.
TEST(CreateContentsTest, OneRequestThenALinePerName) {
  struct Case {
    const Preparer* kind;
    std::string operation;
    Texts contents;
    std::string failure;
    Texts calls;
    Texts lines;
  };
  s3 buckets;
  sqs queues;
  std::vector<Case> cases = {
      {&buckets,
       "CreateBuckets",
       {"exports", "invoices"},
       "",
       {R"(CreateBuckets {"buckets":["exports","invoices"]})"},
       {"bucket exports", "bucket invoices"}},
      {&buckets, "CreateBuckets", {}, "", {}, {}},
      {&buckets,
       "CreateBuckets",
       {"exports"},
       "agent POST /s3/buckets: denied",
       {R"(CreateBuckets {"buckets":["exports"]})"},
       {}},
      {&queues,
       "CreateQueues",
       {"orders", "payments"},
       "",
       {R"(CreateQueues {"queues":["orders","payments"]})"},
       {"queue orders", "queue payments"}},
      {&queues, "CreateQueues", {}, "", {}, {}},
      {&queues,
       "CreateQueues",
       {"orders"},
       "agent POST /sqs/queues: refused",
       {R"(CreateQueues {"queues":["orders"]})"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    testing::recordingAgent agent;
    if (!c.failure.empty()) agent.failures[c.operation][0] = c.failure;
    testing::loggedFlow f;
    f.flow.Contents = c.contents;
    auto prepared = c.kind->Prepare(agent, f.flow);
    EXPECT_EQ(prepared.ok() ? "" : prepared.error().Text(), c.failure);
    EXPECT_EQ(agent.calls, c.calls);
    EXPECT_EQ(f.lines, c.lines);
  }
}

TEST(FlowTest, SayUsesLogWhenThere) {
  Flow flow;
  flow.Say("ignored %d", 1);
  Texts lines;
  flow.Log = [&](const std::string& line) { lines.push_back(line); };
  flow.Say("topic %s (%d partition(s))", "orders", 3);
  EXPECT_EQ(lines, (Texts{"topic orders (3 partition(s))"}));
}

}  // namespace
}  // namespace morlisk::infra
