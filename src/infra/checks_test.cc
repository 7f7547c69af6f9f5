/*
 * These tests check the messages about infrastructure requirements against fake kinds, so that
 * exact texts can be compared without the real kinds' rules. A fake with a check answers with a
 * fixed sentence, such as "s3 checked svc", which shows that it was asked. The fake consul also
 * records the users passed to each agreement check.
 */
#include "infra/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/fake_kinds_test.h"

namespace morlisk::infra {
namespace {

using testing::service;
using testing::workspace;

class ChecksTest : public ::testing::Test {
 protected:
  // A member of the fixture, so each test gets a registry of its own with a fresh set of fakes.
  ScopedRegistry registry_{testing::fakeKinds()};
};

TEST_F(ChecksTest, RequirementTable) {
  // One entry overrides a kind of the registry and the other brings a kind of its own. The s3 case
  // thus shows that the kind's check is still reached through the override.
  auto ws = workspace({{"s3", {.Image = "minio/minio"}}, {"X", {.Image = "x"}}});
  struct Case {
    std::string kind;
    model::InfraRequirement req;
    Texts want;
  };
  // A case expects the messages about foreign fields in the order of the field table, then the
  // kind's own sentence if it has a check. Postgres with two foreign fields gives two messages,
  // buckets before kv.
  std::vector<Case> cases = {
      {"postgres",
       {.Buckets = {"b"}, .KV = {{"k", "v"}}},
       {"requires.infra.postgres: buckets are only for s3",
        "requires.infra.postgres: kv and kvFile are only for consul"}},
      {"s3", {.Buckets = {"b"}}, {"s3 checked svc"}},
      {"consul", {.KVFile = "kv.json"}, {"consul checked svc"}},
      {"redis", {.KVFile = "kv.json"}, {"requires.infra.redis: kv and kvFile are only for consul"}},
      {"X", {.Scripts = {"a.sql"}}, {"requires.infra.X: scripts are only for cratedb"}},
      {"mongodb",
       {.Database = "d", .Definitions = "defs.json", .Env = {{"A", "{{url}}"}}},
       {"requires.infra.mongodb: definitions are only for rabbitmq"}},
      {"cratedb", {.Scripts = {"a.sql"}}, {"cratedb checked svc"}},
  };
  for (const Case& c : cases) {
    auto svc = service("svc", {{c.kind, c.req}});
    auto kind = In(ws, c.kind);
    ASSERT_TRUE(kind.ok()) << kind.error().Text();
    EXPECT_EQ(CheckRequirement(*svc, *kind), c.want) << c.kind;
  }
}

TEST_F(ChecksTest, NoRequirementStoredUnderTheName) {
  auto ws = workspace({});
  auto svc = service("svc", {{"s3", {.Buckets = {"b"}}}});
  // The buckets are stored under s3, so asking about rabbitmq must not report them. The kind's own
  // check still runs, with an empty requirement.
  EXPECT_EQ(CheckRequirement(*svc, *In(ws, "rabbitmq")), (Texts{"rabbitmq checked svc"}));
}

TEST_F(ChecksTest, AgreementAsksConsulEvenWithoutUsers) {
  // Shared with the fake, so calls made later show up here. It is cleared so that the counts below
  // start from zero.
  auto calls = testing::behaviourOf(Find("consul")).check_all_calls;
  calls->clear();
  auto none = workspace({}, {service("a", {{"redis", {}}})});
  EXPECT_EQ(CheckAgreement(none), (Texts{"consul agreement"}));
  ASSERT_EQ(calls->size(), 1u);
  // Only redis is required, so consul was asked with no users at all.
  EXPECT_TRUE((*calls)[0].empty());

  // An override makes no difference: the registry's kind is asked, with the users sorted.
  auto some = workspace({{"consul", {.Image = "hashicorp/consul:1"}}},
                        {service("c", {{"consul", {}}}), service("b", {{"redis", {}}}),
                         service("a", {{"consul", {}}})});
  EXPECT_EQ(CheckAgreement(some), (Texts{"consul agreement"}));
  ASSERT_EQ(calls->size(), 2u);
  // The services were given as c, b, a. The one that needs only redis is left out and the others
  // arrive sorted by name.
  EXPECT_EQ((*calls)[1], (Texts{"a", "c"}));
}

}  // namespace
}  // namespace morlisk::infra
