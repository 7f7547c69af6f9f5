#include "plan/plan.h"

#include <gtest/gtest.h>

#include <string>

#include "plan/plan_testing.h"

namespace morlisk::plan {
namespace {

using testing::Dump;
using testing::Town;

struct Row {
  std::string name;
  FlowNeeds needs;
  PlanChoices choices;
  // The whole plan, or the error's text.
  std::string want;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

FlowNeeds Needs(Texts participants) {
  FlowNeeds n;
  n.Flow = "f";
  n.Origin = "f.corvinth (1 scenario(s))";
  n.Participants = std::move(participants);
  return n;
}

class MakeTable : public ::testing::TestWithParam<Row> {};

TEST_P(MakeTable, GivesTheWholePlanOrTheError) {
  const Row& row = GetParam();
  auto plan = Make(Town(), row.needs, row.choices);
  EXPECT_EQ(plan.ok() ? Dump(*plan) : plan.error().Text(), row.want);
}

std::vector<Row> Rows() {
  std::vector<Row> rows;

  // Real services with every kind of mock: WireMock for a wiremock folder (even beside an
  // OpenAPI document), for an External service without contracts and for protobuf endpoints;
  // Prism for OpenAPI alone. A consumed topic that only a mock publishes is warned about; a
  // topic the workspace declares is not.
  {
    Row r{"RealAndMocks", Needs({"gateway", "orders"}), {}, ""};
    r.needs.Target = "gateway";
    r.needs.Uses = {{"s3", {"uploads"}}, {"kafka", {}}};
    r.needs.Observed = {"orders"};
    r.want =
        "flow f\norigin f.corvinth (1 scenario(s))\nentrypoint gateway\n"
        "service gateway | real - image | reg.example/gateway:1.0 | \n"
        "service orders | real - image | reg.example/orders:2.3.1 | gateway\n"
        "service bank | mock - WireMock |  | gateway\n"
        "service ledger | mock - WireMock |  | orders\n"
        "service payments | mock - Prism (OpenAPI) |  | orders\n"
        "service stock | mock - WireMock |  | orders\n"
        "skipped archive, audit, mailer, reports, warehouse\n"
        "infra kafka []\ninfra postgres [orders]\ninfra redis []\ninfra s3 [uploads]\n"
        "topic fraud.verdicts 1\ntopic stock.changed 1\n"
        "consumer orders <- kafka stock.changed\nconsumer orders <- kafka fraud.verdicts\n"
        "warning orders consumes (stock.changed), but nothing in this flow publishes it; if a "
        "scenario depends on it, add --with stock or check what it publishes in a Then\n";
    rows.push_back(r);
  }

  // Tags in their order of precedence, a local build of a service with a repository, a real
  // service that only a mock would call, and a topic that the scenarios send themselves.
  {
    Row r{"TagsLocalAndCutOff", Needs({"gateway", "orders"}), {}, ""};
    r.needs.Sent = {{"kafka", {"stock.changed"}}, {"sqs", {}}};
    r.choices.With = {"warehouse"};
    r.choices.Local = {"orders"};
    r.choices.Tag = "pr-1";
    r.choices.Tags = {{"gateway", "g-7"}, {"warehouse", ""}};
    r.want =
        "flow f\norigin f.corvinth (1 scenario(s))\nentrypoint \n"
        "service gateway | real - image | reg.example/gateway:g-7 | \n"
        "service orders | real - build local | reg.example/orders:morlisk-dev | gateway\n"
        "service warehouse | real - image | reg.example/warehouse:pr-1 | \n"
        "service bank | mock - WireMock |  | gateway\n"
        "service ledger | mock - WireMock |  | orders\n"
        "service payments | mock - Prism (OpenAPI) |  | orders\n"
        "service stock | mock - WireMock |  | orders\n"
        "skipped archive, audit, mailer, reports\n"
        "infra kafka []\ninfra postgres [orders]\ninfra redis []\ninfra s3 [shelves]\n"
        "topic fraud.verdicts 1\ntopic stock.changed 1\n"
        "consumer orders <- kafka stock.changed\nconsumer orders <- kafka fraud.verdicts\n"
        "warning stock is a mock, so it never calls warehouse, and nothing else in the flow "
        "does. To run it for real, check its call in a scenario (Then [stock] [HTTP] ... inputs "
        "[warehouse]) or add --with stock\n";
    rows.push_back(r);
  }

  // A mock named in --mock keeps its cut-off calls to itself.
  {
    Row r = rows.back();
    r.name = "CutOffOfAForcedMock";
    r.choices.Mock = {"stock"};
    r.want.erase(r.want.find("warning stock"));
    rows.push_back(r);
  }

  // A worker with RabbitMQ, SQS and Kafka consumers and nothing that feeds them: SQS entries
  // are no consumers to wait for, RabbitMQ entries are never warned about; the partitions come
  // from the first service by name that gives a positive number.
  {
    Row r{"WorkerConsumers", Needs({"mailer"}), {}, ""};
    r.needs.Uses = {{"rabbitmq", {}}, {"sqs", {"mail-jobs", "bounces"}}};
    r.want =
        "flow f\norigin f.corvinth (1 scenario(s))\nentrypoint \n"
        "service mailer | real - image | reg.example/mailer:1.0 | \n"
        "skipped archive, audit, bank, gateway, ledger, orders, payments, reports, stock, "
        "warehouse\n"
        "infra kafka []\ninfra rabbitmq [orders/created]\ninfra sqs [bounces, mail-jobs]\n"
        "topic orders.created 3\n"
        "consumer mailer <- rabbitmq orders/created\nconsumer mailer <- kafka orders.created\n"
        "warning mailer consumes (mail-jobs), (orders.created), but nothing in this flow "
        "publishes it; if a scenario depends on it, add --with orders or check what it "
        "publishes in a Then\n";
    rows.push_back(r);
  }

  // What the scenarios send and what a Kafka mock answers both feed consumers; the topics of
  // Kafka mocks are made too.
  {
    Row r{"FedByScenariosAndMocks", Needs({"mailer"}), {}, ""};
    r.needs.Sent = {{"kafka", {}}, {"sqs", {"mail-jobs"}}};
    r.needs.MockedOn = {"stock.changed"};
    r.needs.MockedTo = {"orders.created"};
    r.choices.LocalTag = "ci";
    r.choices.Local = {"all"};
    r.want =
        "flow f\norigin f.corvinth (1 scenario(s))\nentrypoint \n"
        "service mailer | real - build local | reg.example/mailer:ci | \n"
        "skipped archive, audit, bank, gateway, ledger, orders, payments, reports, stock, "
        "warehouse\n"
        "infra kafka []\ninfra rabbitmq [orders/created]\ninfra sqs [mail-jobs]\n"
        "topic orders.created 3\ntopic stock.changed 1\n"
        "consumer mailer <- rabbitmq orders/created\nconsumer mailer <- kafka orders.created\n";
    rows.push_back(r);
  }

  // A Kafka mock that answers on a topic a real service publishes; a forced mock whose calls
  // the scenarios check and that nothing requires; a mock as the entrypoint.
  {
    Row r{"MockAnswerAndForcedMock", Needs({"mailer", "gateway"}), {}, ""};
    r.needs.Target = "payments";
    r.needs.Observed = {"gateway", "mailer"};
    r.needs.Sent = {{"kafka", {"stock.changed"}}, {"sqs", {"mail-jobs"}}};
    r.needs.MockedTo = {"orders.created"};
    r.choices.With = {"orders"};
    r.choices.Mock = {"gateway"};
    r.want =
        "flow f\norigin f.corvinth (1 scenario(s))\nentrypoint payments\n"
        "service mailer | real - image | reg.example/mailer:1.0 | \n"
        "service orders | real - image | reg.example/orders:2.3.1 | \n"
        "service ledger | mock - WireMock |  | orders\n"
        "service payments | mock - Prism (OpenAPI) |  | orders\n"
        "service stock | mock - WireMock |  | orders\n"
        "skipped archive, audit, bank, gateway, reports, warehouse\n"
        "infra kafka []\ninfra postgres [orders]\ninfra rabbitmq [orders/created]\ninfra sqs "
        "[mail-jobs]\n"
        "topic fraud.verdicts 1\ntopic orders.created 3\ntopic stock.changed 1\n"
        "consumer mailer <- rabbitmq orders/created\nconsumer mailer <- kafka orders.created\n"
        "consumer orders <- kafka stock.changed\nconsumer orders <- kafka fraud.verdicts\n"
        "warning --mock gateway: the scenarios check what gateway calls or publishes; those "
        "checks will fail against a mock\n"
        "warning a Mock answers on (orders.created), but orders also runs for real and "
        "publishes it: both may answer. Put the scenarios that mock it in another @flow, and run "
        "them apart\n";
    rows.push_back(r);
  }

  // Without deploying, a service without a repository is built locally; an External
  // participant that nothing requires is left out; an entrypoint outside the plan is warned
  // about. "all" builds every real service and lets other names be anything of the catalog.
  {
    Row r{"NoDeployAndEntrypointOutside", Needs({"warehouse", "bank", "ledger"}), {}, ""};
    r.needs.Target = "bank";
    r.choices.NoDeploy = true;
    r.want =
        "flow f\norigin f.corvinth (1 scenario(s))\nentrypoint \n"
        "service warehouse | real - image | reg.example/warehouse:1.0 | \n"
        "service ledger | real - build local | morlisk.local/ledger:morlisk-dev | \n"
        "skipped archive, audit, bank, gateway, mailer, orders, payments, reports, stock\n"
        "infra s3 [shelves]\n"
        "warning entrypoint bank is not part of the plan; nothing is exposed on the host\n";
    rows.push_back(r);
    r.name = "LocalAll";
    r.choices.NoDeploy = false;
    r.choices.Local = {"audit", "all"};
    std::string& w = r.want;
    w.replace(w.find("real - image | reg.example/warehouse:1.0"), 40,
              "real - build local | reg.example/warehouse:morlisk-dev");
    rows.push_back(r);
  }

  auto failing = [&](std::string name, Texts participants, PlanChoices choices, std::string want) {
    rows.push_back(
        {std::move(name), Needs(std::move(participants)), std::move(choices), std::move(want)});
  };
  failing("UnknownParticipant", {"warehouse", "ghost"}, {},
          "service 'ghost' is not in the workspace catalog");
  failing("UnknownBesideAll", {"warehouse"}, {.Local = {"all", "nobody"}},
          "service 'nobody' is not in the workspace catalog");
  failing("UnknownMock", {"warehouse"}, {.With = {"bank"}, .Mock = {"nope"}},
          "service 'nope' is not in the workspace catalog");
  failing("WithExternal", {"warehouse", "payments"}, {.With = {"payments"}},
          "--with payments: it is External, it cannot run for real");
  failing("OnlyExternal", {"payments", "bank"}, {}, "nothing real left to run in flow 'f'");
  failing("AllMocked", {"warehouse", "bank"}, {.Mock = {"warehouse"}},
          "nothing real left to run in flow 'f'");
  failing("LocalNotReal", {"warehouse"}, {.Local = {"warehouse", "audit"}},
          "--local audit: service is not real in this plan (add it with --with audit)");
  failing("TagOfUnknown", {"warehouse"},
          {.Tags = {{"zeta", "1"}, {"warehouse", "2"}, {"alpha", "3"}}},
          "--tag alpha=...: service 'alpha' is not in the workspace catalog");
  failing("NoRepository", {"warehouse", "ledger"}, {},
          "ledger: no image.repository; build it locally with --local ledger");
  failing("CannotMock", {"gateway"}, {},
          "cannot mock: orders (called by gateway). Add mock.wiremock or provides.http.openapi "
          "to their morlisk.yaml, or run them for real with --with <svc>");
  failing("CannotMockTwo", {"reports", "gateway", "orders"}, {},
          "cannot mock: archive (called by reports); audit (called by reports). Add "
          "mock.wiremock or provides.http.openapi to their morlisk.yaml, or run them for real "
          "with --with <svc>");
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Town, MakeTable, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

TEST(Mode, TextsAndMocks) {
  EXPECT_EQ(String(Mode::kLocal), "real - build local");
  EXPECT_EQ(String(Mode::kImage), "real - image");
  EXPECT_EQ(String(Mode::kWireMock), "mock - WireMock");
  EXPECT_EQ(String(Mode::kPrism), "mock - Prism (OpenAPI)");
  EXPECT_FALSE(IsMock(Mode::kLocal));
  EXPECT_FALSE(IsMock(Mode::kImage));
  EXPECT_TRUE(IsMock(Mode::kWireMock));
  EXPECT_TRUE(IsMock(Mode::kPrism));
}

TEST(Plan, ForInfraSeesContentsAndServicesInPlanOrder) {
  FlowNeeds needs = Needs({"gateway", "orders"});
  needs.MockedOn = {"stock.changed"};
  auto plan = Make(Town(), needs, {});
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  infra::Flow postgres = plan->ForInfra(Town(), "postgres");
  EXPECT_EQ(postgres.Contents, Texts{"orders"});
  Texts real;
  for (const auto& s : postgres.Real) real.push_back(s->Name);
  EXPECT_EQ(real, (Texts{"gateway", "orders"}));
  Texts all;
  for (const auto& s : postgres.Services) all.push_back(s->Name);
  EXPECT_EQ(all, (Texts{"gateway", "orders", "bank", "ledger", "payments", "stock"}));
  EXPECT_EQ(postgres.Topics, plan->Topics);
  EXPECT_FALSE(postgres.Secrets);
  EXPECT_TRUE(plan->ForInfra(Town(), "consul").Contents.empty());

  EXPECT_TRUE(plan->Real("orders"));
  EXPECT_FALSE(plan->Real("stock"));
  EXPECT_TRUE(plan->has("stock"));
  EXPECT_FALSE(plan->Real("warehouse"));
  EXPECT_FALSE(plan->has("warehouse"));
}

}  // namespace
}  // namespace morlisk::plan
