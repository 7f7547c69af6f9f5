/*
 * Tests the name rules and the whole validation by comparing complete lists of messages, so a
 * missing, extra or reordered message fails as surely as a wrong word. All but the name test go
 * through the fixture, which writes a workspace to a temporary folder, loads it and validates the
 * result. Quiet infrastructure kinds take the place of the real ones, which keeps the expected
 * lists down to the rules being tested.
 */
#include "load/validate.h"

#include <gtest/gtest.h>

#include "load/workspace_fixture_test.h"

namespace morlisk::load {
namespace {

using testing::kGood;
using testing::Texts;
using testing::WorkspaceTest;

// Names of services and of infrastructure pieces go through the same pattern, so both tables end
// their messages with this text.
const std::string kPatternRule =
    " (up to 50 lowercase letters, digits and '-', starting with a letter)";

TEST(CheckNameTest, FirstBrokenRuleWins) {
  // There is no fixture here to register the kinds, and the 'kafka' row depends on that name being
  // known.
  infra::ScopedRegistry registry(testing::quietKinds());
  // Lengths of 50 and 51 sit on either side of the pattern's limit, and 'orders-' is refused for
  // its closing hyphen.
  struct Case {
    std::string name;
    std::string want;  // empty: accepted
  } cases[] = {
      {"orders", ""},
      {"a", ""},
      {"order-service-2", ""},
      {std::string(50, 'a'), ""},
      {std::string(51, 'a'), "invalid service name '" + std::string(51, 'a') + "'" + kPatternRule},
      {"Orders", "invalid service name 'Orders'" + kPatternRule},
      {"orders-", "invalid service name 'orders-'" + kPatternRule},
      {"1orders", "invalid service name '1orders'" + kPatternRule},
      {"kafka", "'kafka' is the name of a piece of infrastructure; choose another for the service"},
      {"orders-proxy", "service name 'orders-proxy': names that end with -proxy are reserved"},
      {"orders-real", "service name 'orders-real': names that end with -real are reserved"},
      {"orders-mock", "service name 'orders-mock': names that end with -mock are reserved"},
      {"morlisk-agent", "service name 'morlisk-agent' is reserved"},
  };
  for (const Case& c : cases) {
    auto got = CheckName(c.name);
    // An accepted name compares as an empty text, so one comparison catches a name wrongly
    // accepted, one wrongly refused and a refusal in the wrong words.
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.want) << c.name;
  }
}

class ValidateTest : public WorkspaceTest {};

// Each row is a workspace file without services or 'flows:', so nothing can cause a warning and
// the errors concern the file alone.
TEST_F(ValidateTest, ChecksTheWorkspaceFile) {
  const std::string namespace_rule =
      " (up to 50 lowercase letters, digits and '-', starting with a letter)";
  const std::string kubernetes =
      " belongs to Kubernetes, and Morlisk deletes its namespace; choose another";
  const std::string failures =
      "failures: each one needs a 'match', which is a regular expression, and a 'cause' ";
  // Errors follow the order of the checks, not of the text: 'Cache' comes before 'cache-proxy'
  // because names are walked in key order and capitals sort first, and infra messages come before
  // the one about the cluster name. 'postgres' draws no message, as a built-in kind may be
  // overridden.
  struct Case {
    std::string workspace;
    Texts errors;
  } cases[] = {
      {"", {}},
      {"cluster: {name: My_Cluster}\n",
       {"invalid cluster name 'My_Cluster' (up to 49 lowercase letters, digits, '.' and '-')"}},
      {"cluster: {name: kind.local-2}\n", {}},
      {"cluster: {namespace: kube-system}\n", {"cluster.namespace: 'kube-system'" + kubernetes}},
      {"cluster: {namespace: default}\n", {"cluster.namespace: 'default'" + kubernetes}},
      {"cluster: {namespace: local-path-storage}\n",
       {"cluster.namespace: 'local-path-storage'" + kubernetes}},
      {"cluster: {namespace: Default}\n", {"invalid cluster.namespace 'Default'" + namespace_rule}},
      {"cluster: {hostPort: 0}\nregistry: {port: 5000}\n", {}},
      {"cluster: {hostPort: 65536}\n", {"cluster.hostPort must be from 1 to 65535 (got 65536)"}},
      {"cluster: {hostPort: -1}\nregistry: {port: 70000}\n",
       {"cluster.hostPort must be from 1 to 65535 (got -1)",
        "registry.port must be from 1 to 65535 (got 70000)"}},
      {"defaults: {imageTag: -rc1}\n", {"defaults.imageTag: '-rc1' is not a valid image tag"}},
      {"defaults: {imageTag: v1.2_rc-1}\n", {}},
      {"contracts: []\n",
       {"contracts: Morlisk does not fetch contracts any more (since 0.4.0): each one is a file "
        "of its service"}},
      {"contracts:\n", {}},
      {"infra:\n  postgres: {image: postgres:16}\n  cache-proxy: {image: x, port: 80}\n"
       "  Cache: {image: x, port: 80}\n",
       {"infra: invalid name 'Cache'" + kPatternRule,
        "infra: name 'cache-proxy': names that end with -proxy are reserved"}},
      {"infra:\n  cache: {image: x}\ncluster: {name: _}\n",
       {"infra.cache: port must be from 1 to 65535 (got 0)",
        "invalid cluster name '_' (up to 49 lowercase letters, digits, '.' and '-')"}},
      {"failures:\n  - {match: '(', cause: broken}\n  - {match: ok, cause: fine}\n"
       "  - {match: '', cause: x}\n  - {match: timeout}\n",
       {failures + "(got '(' and 'broken')", failures + "(got '' and 'x')",
        failures + "(got 'timeout' and '')"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    Result r = validate(c.workspace, {});
    EXPECT_EQ(r.Errors, c.errors);
    EXPECT_EQ(r.Warnings, Texts{});
    EXPECT_EQ(r.OK(), c.errors.empty());
  }
}

TEST_F(ValidateTest, ChecksTheWorkspaceTopics) {
  const std::string topics =
      "topics:\n  orders: {avro: schemas/orders.avsc}\n"
      "  payments: {proto: schemas/p.proto, message: Paid}\n";
  // These topics belong to no service, so the label 'workspace topics' stands where a service's
  // key would be.
  Result missing = validate(topics, {});
  EXPECT_EQ(missing.Errors,
            (Texts{"workspace topics: provides.events[orders].avro file not found: "
                   "schemas/orders.avsc",
                   "workspace topics: provides.events[payments].proto file not found: "
                   "schemas/p.proto"}));

  // The paths are resolved from the workspace folder, where the fixture writes these files. An
  // empty proto and a bare {} are enough for the check to pass.
  Result present = validate(topics, {}, {{"schemas/orders.avsc", "{}"}, {"schemas/p.proto", ""}});
  EXPECT_EQ(present.Errors, Texts{});
}

TEST_F(ValidateTest, WarnsOnceAboutHealth) {
  // Of five services two are named, in key order and in one message: 'checked' has a health path,
  // 'jobs' is a worker and 'bank' is external. The flows warning follows, and warnings alone leave
  // the result OK.
  Result r = validate("flows:\n  - checkout\n", {{"orders", "image: {repository: r}\n"},
                                                 {"billing", "image: {repository: r}\n"},
                                                 {"checked", kGood},
                                                 {"jobs", "image: {repository: r}\nworker: true\n"},
                                                 {"bank", "kind: External\n"}});
  EXPECT_EQ(r.Errors, Texts{});
  EXPECT_EQ(r.Warnings,
            (Texts{"billing, orders: without 'health', a service counts as ready when its port "
                   "opens, which may be before it can work",
                   "'flows:' in the workspace is no longer used and is ignored: flows now come "
                   "from @flow('name') in .corvinth files (see docs/reference.md)"}));
  EXPECT_TRUE(r.OK());
}

// A cancelled validation stops before the next service; its caller reports the cancellation.
TEST_F(ValidateTest, StopsWhenCancelled) {
  auto lw = loaded("", {{"alpha", "port: 70000\nhealth: /h\n"}});
  ASSERT_TRUE(lw.ok()) << lw.error().Text();
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  // The workspace file is still checked after cancellation but has nothing wrong, so an empty list
  // means that 'alpha' was not reached. The second call, on the same loaded workspace, shows that
  // 'alpha' does have errors to find.
  EXPECT_TRUE(Validate(ctx, *lw).Errors.empty());
  EXPECT_FALSE(Validate(*lw).Errors.empty());
}

TEST_F(ValidateTest, KeepsTheOrderOfTheChecks) {
  // Consul checks names across services, which puts its message last.
  auto kinds = testing::quietKinds();
  // A consul that speaks in the agreement check replaces the fixture's quiet one, and has to be
  // registered before validate runs.
  infra::testing::Behaviour consul{"consul"};
  kinds["consul"] = {infra::testing::make<infra::AllChecker>(consul), nullptr};
  infra::ScopedRegistry registry(kinds);

  // 'zeta' is written first but reported after 'alpha', since the manifests are keyed by name, and
  // its 'port: 0' draws no message. 'called' has neither health nor a mock source and is required
  // by 'caller', so it appears in both kinds of service warning.
  Result r = validate(
      "cluster: {namespace: kube-public}\n"
      "failures:\n  - {match: '[', cause: x}\n"
      "topics:\n  orders: {avro: missing.avsc}\n"
      "flows: {}\n",
      {{"zeta",
        "image: {repository: r}\nport: 0\nhealth: /h\nworker: false\n"
        "metrics: {path: m}\n"},
       {"alpha", "port: 70000\nhealth: /h\n"},
       {"called", "image: {repository: r}\n"},
       {"caller", std::string(kGood) + "requires: {services: {called: {}}}\n"}});
  EXPECT_EQ(r.Errors,
            (Texts{"cluster.namespace: 'kube-public' belongs to Kubernetes, and Morlisk deletes "
                   "its namespace; choose another",
                   "alpha: port must be from 1 to 65535 (got 70000)",
                   "alpha: image.repository or image.build is required",
                   "zeta: metrics.path must start with / (got 'm')",
                   "workspace topics: provides.events[orders].avro file not found: missing.avsc",
                   "failures: each one needs a 'match', which is a regular expression, and a "
                   "'cause' (got '[' and 'x')",
                   "consul agreement"}));
  EXPECT_EQ(r.Warnings,
            (Texts{"called: is called by caller but has no mock source (mock.wiremock or "
                   "provides.http.openapi); it cannot be mocked",
                   "called: without 'health', a service counts as ready when its port opens, "
                   "which may be before it can work",
                   "'flows:' in the workspace is no longer used and is ignored: flows now come "
                   "from @flow('name') in .corvinth files (see docs/reference.md)"}));
}

}  // namespace
}  // namespace morlisk::load
