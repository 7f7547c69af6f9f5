/*
 * Checks the path from a parsed flow to its plan and JSON view against the flows of the shared
 * Town() workspace. Catalog() loads those flows once and Get() hands them out by name to the
 * tests. Most expectations compare whole dumps, lists or error texts, so an extra warning or a
 * changed order fails them too.
 */
#include "plan/entry.h"

#include <gtest/gtest.h>

#include <string>

#include "plan/plan_testing.h"

namespace morlisk::plan {
namespace {

using testing::Dump;
using testing::kTown;
using testing::Town;

// The catalog is loaded on first use and kept for the whole process. A failed load is reported
// once, in the test that triggers it, and leaves an empty catalog, so later tests fail in Get()
// instead of dereferencing an error.
const corvinth::Catalog& Catalog() {
  static const corvinth::Catalog* catalog = [] {
    auto c = corvinth::Load(Town(), {kTown + "/flows", kTown + "/entry"});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return new corvinth::Catalog(c.ok() ? *c : corvinth::Catalog{});
  }();
  return *catalog;
}

// An unknown name fails the test but still yields an empty flow, because callers dereference the
// result at once.
corvinth::FlowPtr Get(const std::string& name) {
  auto flow = Catalog().Get(name);
  EXPECT_TRUE(flow.ok()) << flow.error().Text();
  return flow.ok() ? *flow : std::make_shared<corvinth::Flow>();
}

TEST(NeedsOf, TakesWhatTheScenariosTouch) {
  FlowNeeds needs = NeedsOf(*Get("orders"));
  EXPECT_EQ(needs.Flow, "orders");
  EXPECT_EQ(needs.Origin, Get("orders")->Origin());
  EXPECT_EQ(needs.Participants, (Texts{"gateway", "orders"}));
  EXPECT_EQ(needs.Observed, (Texts{"gateway", "orders"}));
  EXPECT_EQ(needs.Uses, (std::map<std::string, Texts>{{"kafka", {}}}));
  // Both keys, even when nothing is sent.
  EXPECT_EQ(needs.Sent, (std::map<std::string, Texts>{{"kafka", {}}, {"sqs", {}}}));
  EXPECT_EQ(needs.Target, "gateway");

  // This flow is started by a Kafka message, so the topic shows up under Sent and Target stays
  // empty.
  FlowNeeds mail = NeedsOf(*Get("mail"));
  EXPECT_EQ(mail.Sent, (std::map<std::string, Texts>{{"kafka", {"orders.created"}}, {"sqs", {}}}));
  EXPECT_EQ(mail.Target, "");
}

// The first When that sends an HTTP request decides: an HTTP request among the set-up steps and
// a message trigger before it do not, nor does a later scenario's trigger.
TEST(NeedsOf, TargetIsTheFirstHTTPTrigger) { EXPECT_EQ(NeedsOf(*Get("targets")).Target, "stock"); }

// The flow sends orders.created itself, which counts as feeding the mailer, so only mail-jobs is
// reported. The warning ends without a --with suggestion because no service in the catalog
// publishes that queue. Comparing the whole list also proves that an empty target adds no
// entrypoint warning.
TEST(PlanFor, NoHTTPTriggerMeansNoEntrypointAndNoWarning) {
  auto plan = PlanFor(Town(), *Get("mail"), {});
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  EXPECT_EQ(plan->Entrypoint, "");
  EXPECT_EQ(plan->Warnings, (Texts{"mailer consumes (mail-jobs), but nothing in this flow "
                                   "publishes it"}));
}

// An External service named in With is an error, while one that is merely a participant would be
// passed over.
TEST(PlanFor, GivesThePlannersErrorUnchanged) {
  auto plan = PlanFor(Town(), *Get("orders"), {.With = {"payments"}});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Text(), "--with payments: it is External, it cannot run for real");
}

// The name stays "orders" rather than "together", which shows that the single flow took the short
// way.
TEST(PlanTogether, OneFlowIsThatFlowsOwnPlan) {
  auto together = PlanTogether(Town(), {Get("orders")}, {});
  auto alone = PlanFor(Town(), *Get("orders"), {});
  ASSERT_TRUE(together.ok() && alone.ok());
  EXPECT_EQ(Dump(*together), Dump(*alone));
  EXPECT_EQ(together->Flow, "orders");
}

// Alone, both orders and returns mock stock; the stock flow makes it real in the combined plan.
// The two names must share one warning, in the order in which the flows were passed. The first
// path appears twice in the origin because the copied flow brings the same file again.
TEST(PlanTogether, WarnsOnceAboutAMockOfFlowsAloneThatRunsForReal) {
  corvinth::FlowPtr orders = Get("orders");
  // A second flow of the same files, in which stock is a mock too.
  auto returns = std::make_shared<corvinth::Flow>(*orders);
  returns->Name = "returns";
  auto plan = PlanTogether(Town(), {orders, Get("stock"), returns}, {});
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  EXPECT_EQ(plan->Flow, "together");
  std::string files =
      orders->Files[0]->Path + ", " + Get("stock")->Files[0]->Path + ", " + orders->Files[0]->Path;
  EXPECT_EQ(
      Dump(*plan),
      "flow together\norigin " + files +
          " (3 scenario(s))\nentrypoint gateway\n"
          "service gateway | real - image | reg.example/gateway:1.0 | \n"
          "service orders | real - image | reg.example/orders:2.3.1 | gateway\n"
          "service stock | real - image | reg.example/stock:1.0 | orders\n"
          "service bank | mock - WireMock |  | gateway\n"
          "service ledger | mock - WireMock |  | orders\n"
          "service payments | mock - Prism (OpenAPI) |  | orders\n"
          "service warehouse | mock - Prism (OpenAPI) |  | stock\n"
          "skipped archive, audit, mailer, reports\n"
          "infra kafka []\ninfra postgres [orders]\ninfra redis []\n"
          "topic fraud.verdicts 1\ntopic stock.changed 1\n"
          "consumer orders <- kafka stock.changed\nconsumer orders <- kafka fraud.verdicts\n"
          "warning stock is a mock in orders, returns when run alone, but runs for real here: "
          "what a Mock line does not answer, the service does\n");
}

// A flow whose own plan fails leaves no trace; a service mocked alone and absent or mocked
// together is not warned about.
TEST(PlanTogether, PassesOverFailingFlowsAndServicesNotRealTogether) {
  // Forcing stock to be a mock makes the stock flow fail alone, which the last expectation
  // confirms, and keeps stock a mock in the combined plan, so no comparison warning may appear.
  PlanChoices choices{.Mock = {"stock"}};
  auto plan = PlanTogether(Town(), {Get("orders"), Get("stock"), Get("mail")}, choices);
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  for (const std::string& w : plan->Warnings) EXPECT_EQ(w.find("when run alone"), w.npos) << w;
  EXPECT_FALSE(PlanFor(Town(), *Get("stock"), choices).ok());
}

// The mailer is not real in the combined plan, so the error comes back before any flow is planned
// alone.
TEST(PlanTogether, FailsWithTheCombinedPlan) {
  auto plan = PlanTogether(Town(), {Get("orders"), Get("stock")}, {.Local = {"mailer"}});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Text(),
            "--local mailer: service is not real in this plan (add it with --with mailer)");
}

// The first half pins the empty forms, with infra as [] but skipped and warnings as null. The
// second fills every field and gives infra out of order, to show that the names come out sorted
// and that their contents, such as "b", are left out.
TEST(ViewOf, JSONHasNullsAndListsWhereUsersExpectThem) {
  Plan plan;
  plan.Flow = "f";
  plan.Services = {{"api", Mode::kImage, "r/api:1", {}}};
  EXPECT_EQ(json::Write(ToJSON(ViewOf(plan))),
            R"({"entrypoint":"","flow":"f","infra":[],"services":{"api":"real - image"},)"
            R"("skipped":null,"warnings":null})");

  plan.Entrypoint = "api";
  plan.Services.push_back({"pay", Mode::kPrism, "", {"api"}});
  plan.Skipped = {"old"};
  plan.Infra = {{"s3", {"b"}}, {"kafka", {}}};
  plan.Warnings = {"careful"};
  PlanView view = ViewOf(plan);
  EXPECT_EQ(view.Infra, (Texts{"kafka", "s3"}));
  EXPECT_EQ(json::Write(ToJSON(view)),
            R"({"entrypoint":"api","flow":"f","infra":["kafka","s3"],)"
            R"j("services":{"api":"real - image","pay":"mock - Prism (OpenAPI)"},)j"
            R"("skipped":["old"],"warnings":["careful"]})");
}

}  // namespace
}  // namespace morlisk::plan
