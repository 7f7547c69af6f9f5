/*
 * Checks coverage against the shop workspace of the test data, from naming a single call up to the
 * points of a hand-built run. The fixture loads the workspace and the catalog before each test, so
 * tests share no state. Longer results are flattened to text lines and compared as whole lists,
 * which makes a missing, extra or misplaced point fail the test.
 */
#include "coverage/coverage.h"

#include <gtest/gtest.h>

#include "coverage/observed.h"
#include "load/loader.h"

namespace morlisk::coverage {
namespace {

// A failed assertion in SetUp keeps the test body from running, so tests may use ws_ and catalog_
// without checking them.
class CoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = load::WorkspaceWith(base::Context::Background(),
                                  std::string(MORLISK_TESTDATA) + "/shop/morlisk-workspace.yaml",
                                  {}, {}, nullptr, false, nullptr);
    ASSERT_TRUE(ws.ok()) << ws.error().Text();
    ws_ = *ws;
    // The catalog is loaded against ws_, so the workspace has to be stored first.
    auto catalog = corvinth::Load(ws_, {ws_.Root()});
    ASSERT_TRUE(catalog.ok()) << catalog.error().Text();
    catalog_ = *catalog;
  }

  // The reference points into ws_ and lives as long as the fixture; at() throws on a name the
  // workspace lacks.
  const model::LoadedService& svc(const std::string& name) { return *ws_.Services.at(name); }

  model::LoadedWorkspace ws_;
  corvinth::Catalog catalog_;
};

// Each point as one line: service, kind, name and status.
std::vector<std::string> Lines(const std::vector<Point>& points) {
  std::vector<std::string> out;
  for (const Point& p : points) {
    // Messages have an empty status, which is left out together with its space.
    out.push_back(p.Service + " " + p.Kind + " " + p.Name + (p.Status.empty() ? "" : " " + p.Status));
  }
  return out;
}

// Leaves the service out, as the lines are compared for one service at a time, and appends a word
// for each flag that is set.
std::string Line(const Item& i) {
  return i.Kind + " " + i.Name + (i.Status.empty() ? "" : " " + i.Status) +
         (i.Declared ? " declared" : "") + (i.Observed ? " observed" : "") +
         (i.Unknown ? " unknown" : "");
}

TEST_F(CoverageTest, NamesACallByTheOperationAndTheResponseKeyThatCoversIt) {
  struct Case {
    std::string method, path;
    int status;
    Named want;
  };
  // The rows walk down the key fallback. For GET /orders/{id}, 418 lands on "4XX", while 503 finds
  // no "503", "5XX" or "default" and keeps its code unmatched. POST /orders with 418 reaches
  // "default". DELETE /orders/7 finds no operation at all, so even the concrete path stays.
  const Case cases[] = {
      {"GET", "/orders/7", 200, {"GET /orders/{id}", "200", true}},
      {"GET", "/orders/7", 418, {"GET /orders/{id}", "4XX", true}},
      {"GET", "/orders/7?x=1&y", 404, {"GET /orders/{id}", "4XX", true}},
      {"POST", "/orders", 418, {"POST /orders", "default", true}},
      {"GET", "/orders/7", 503, {"GET /orders/{id}", "503", false}},
      {"GET", "/health", 200, {"GET /health", "200", false}},
      {"GET", "/nowhere?q=1", 200, {"GET /nowhere", "200", false}},
      {"DELETE", "/orders/7", 204, {"DELETE /orders/7", "204", false}},
  };
  for (const Case& c : cases) {
    Named n = operation(svc("orders"), c.method, c.path, c.status);
    EXPECT_EQ(n.name, c.want.name) << c.path;
    EXPECT_EQ(n.status, c.want.status) << c.path;
    EXPECT_EQ(n.matched, c.want.matched) << c.path;
  }
  // Without a document, and with one that does not load, the call names itself.
  Named quiet = operation(svc("quiet"), "GET", "/a/1?b", 200);
  EXPECT_EQ(quiet.name, "GET /a/1");
  Named broken = operation(svc("broken"), "GET", "/a", 500);
  EXPECT_EQ(broken.name + " " + broken.status, "GET /a 500");
}

TEST_F(CoverageTest, RoutingKeysCountAsThePatternTheyMatch) {
  // The sent routing key order.paid is reported under the declared pattern order.*, whereas the
  // undeclared kafka topic below keeps its own address.
  std::vector<Point> keyed = published(svc("orders"), "rabbitmq", "orders/order.paid");
  ASSERT_EQ(keyed.size(), 1u);
  EXPECT_EQ(keyed[0].Name, "rabbitmq orders/order.*");
  std::vector<Point> unknown = published(svc("orders"), "kafka", "audit");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Name, "kafka audit");
  std::vector<Point> readers = consumers(ws_, "rabbitmq", "orders/order.paid");
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers[0].Service, "billing");
  // Consumers are compared by equality, so the pattern does not find billing, which consumes
  // order.paid.
  EXPECT_TRUE(consumers(ws_, "rabbitmq", "orders/order.*").empty());
}

TEST_F(CoverageTest, ScenarioStepsDeclarePoints) {
  // GET /orders/{id} 503 is declared although the contract has no key for it; the test of Of below
  // shows that such a point is not listed.
  std::vector<std::string> got = Lines(sorted(declared(ws_, catalog_)));
  // The negated step, the Then after a message trigger and the file of no flow declare nothing.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "billing consumes kafka order-created",
                     "billing consumes rabbitmq orders/order.paid",
                     "orders consumes kafka payment-done",
                     "orders http GET /orders/{id} 200",
                     "orders http GET /orders/{id} 4XX",
                     "orders http GET /orders/{id} 503",
                     "orders http POST /orders 201",
                     "orders publishes kafka order-created",
                     "orders publishes rabbitmq orders/order.*",
                 }));
}

TEST_F(CoverageTest, CombinesTheContractTheScenariosAndTheObservations) {
  // The second point is a concrete path outside the contract and must come out unknown. The one
  // for broken must vanish, because that service's document does not load.
  std::vector<Point> observed = {
      {"orders", "http", "GET /orders/{id}", "200"},
      {"orders", "http", "GET /orders/7", "200"},
      {"billing", "consumes", "kafka order-created", ""},
      {"broken", "http", "GET /x", "200"},
      {"quiet", "http", "GET /ping", "200"},
  };
  std::vector<Service> got = Of(ws_, catalog_, observed);
  std::vector<std::string> names;
  for (const Service& s : got) names.push_back(s.Name);
  // payments is External; quiet has no contract but was observed.
  EXPECT_EQ(names, (std::vector<std::string>{"billing", "broken", "orders", "quiet"}));

  // Index 2 is orders, as the names checked above are in order.
  std::vector<std::string> orders;
  for (const Item& i : got[2].Items) orders.push_back(Line(i));
  EXPECT_EQ(orders, (std::vector<std::string>{
                        "consumes kafka payment-done declared",
                        "http GET /orders/7 200 observed unknown",
                        "http GET /orders/{id} 200 declared observed",
                        "http GET /orders/{id} 4XX declared",
                        "http POST /orders 201 declared",
                        "http POST /orders default",
                        "publishes kafka order-created declared",
                        "publishes rabbitmq orders/order.* declared",
                    }));
  Counts c = got[2].Count();
  // Eight items are listed and GET /orders/7 is unknown, which leaves 7 known. Of these only POST
  // /orders default is undeclared, giving 6. The unknown item was observed but does not count,
  // giving 1.
  EXPECT_EQ(c.known, 7);
  EXPECT_EQ(c.declared, 6);
  EXPECT_EQ(c.observed, 1);

  // rfind with position 0 tests for a prefix, so the loader's detail after the colon is left open.
  EXPECT_EQ(got[1].Problem.rfind("cannot load OpenAPI openapi.yaml of [broken]: ", 0), 0u)
      << got[1].Problem;
  EXPECT_TRUE(got[1].Items.empty());
  // An empty item list is still written out, unlike an empty status or a false unknown flag, which
  // the last check expects to be absent.
  EXPECT_NE(agentapi::Encode(got[1]).find("\"items\":[]"), std::string::npos);
  EXPECT_EQ(agentapi::Encode(got[2].Items[1]),
            "{\"declared\":false,\"kind\":\"http\",\"name\":\"GET /orders/7\",\"observed\":true,"
            "\"service\":\"orders\",\"status\":\"200\",\"unknown\":true}");
  EXPECT_EQ(agentapi::Encode(got[0].Items[0]),
            "{\"declared\":true,\"kind\":\"consumes\",\"name\":\"kafka order-created\","
            "\"observed\":true,\"service\":\"billing\"}");
}

}  // namespace
}  // namespace morlisk::coverage

namespace morlisk::coverage {
namespace {

// Builds an event with the fields common to all kinds; the tests set Method, Path, Topic or
// Stubbed afterwards where needed.
runner::Event Ev(std::string kind, std::string from, std::string to, int status = 0) {
  runner::Event e;
  e.Kind = std::move(kind);
  e.From = std::move(from);
  e.To = std::move(to);
  e.Status = status;
  return e;
}

TEST_F(CoverageTest, ObservedPointsComeFromRealServicesOnly) {
  runner::Result r;
  runner::Case c;
  c.Flow = "shop";
  // The one HTTP event that must count: 418 is reported as "4XX" and the query is cut off.
  auto get = Ev("http", "morlisk", "orders", 418);
  get.Method = "GET";
  get.Path = "/orders/7?x=1";
  // Status 201 differs from that of get, so a mocked answer that slipped through would add a point
  // of its own.
  auto mocked = get;
  mocked.Stubbed = true;
  mocked.Status = 201;
  auto unanswered = get;
  // Status 0 stands for a call without an answer, which has no response key to cover.
  unanswered.Status = 0;
  auto to_mock = Ev("http", "orders", "payments", 200);
  to_mock.Method = "POST";
  to_mock.Path = "/pay";
  // quiet is in the workspace but not in the flow's Versions, so a call to it does not count.
  auto to_unplanned = Ev("http", "orders", "quiet", 200);
  auto record = Ev("kafka", "orders", "(order-created)");
  record.Topic = "order-created";
  // The sender is no service, so nothing is published, yet orders consumes the topic and that
  // point counts.
  auto by_tool = Ev("kafka", "morlisk", "(payment-done)");
  by_tool.Topic = "payment-done";
  auto routed = Ev("rabbitmq", "orders", "(orders/order.paid)");
  routed.Topic = "orders/order.paid";
  // Without a topic the event is neither published nor consumed.
  auto object = Ev("s3", "orders", "(bucket)");
  c.Events = {get, mocked, unanswered, to_mock, to_unplanned, record, by_tool, routed, object};
  runner::Case other = c;
  other.Flow = "elsewhere";  // nothing ran for real there
  r.Cases = {c, other};
  // The last name must yield no point: being listed in Versions is not enough for a service to
  // count.
  r.Versions["shop"] = {{"orders", {}}, {"billing", {}}, {"payments-not-planned", {}}};

  std::vector<std::string> got = Lines(Observed(ws_, r));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "billing consumes kafka order-created",
                     "billing consumes rabbitmq orders/order.paid",
                     "orders consumes kafka payment-done",
                     "orders http GET /orders/{id} 4XX",
                     "orders publishes kafka order-created",
                     "orders publishes rabbitmq orders/order.*",
                 }));
}

}  // namespace
}  // namespace morlisk::coverage
