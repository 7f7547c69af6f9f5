#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "corvinth/check.h"
#include "corvinth/check_fixture_test.h"

namespace morlisk::corvinth {
namespace {

using testing::checkCase;
using testing::CheckTest;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A trigger that the fixture's contract accepts as it is.
constexpr char kWhen[] = "  When [HTTP] GET /health inputs [orders]\n";

// The checker ends two path errors with this list of what the contract of [orders] offers: a path
// that matches nothing, and a matched path that lacks the method. A change to that contract
// therefore has to be repeated here. It is a std::string because the cases join it to string
// literals with +, which two literals cannot do.
const std::string kOrdersOps =
    "(available: GET /health, GET /orders/{id}, POST /orders, PUT /orders/{id})";

// A trigger's body is sent by the tool, so its missing required fields count: {"item": "book"} to
// POST /orders is refused for the lack of qty. A call that a Then expects from a service is
// compared only in what the line shows, so POST /pet with {"name": 1} is refused for the type of
// name, and the same call without a body draws nothing.
TEST_F(CheckTest, Requests) {
  const checkCase cases[] = {
      {"a caller declares what it calls",
       std::string(kWhen) +
           "  Then [billing] [HTTP] POST /orders inputs [orders] with {\"item\": \"a\"}\n",
       {"5: error: [billing] does not declare [orders] in requires.services of its morlisk.yaml, "
        "so it cannot call it in the environment"}},
      {"a body sent by the tool is checked in full",
       "  When [HTTP] POST /orders inputs [orders] with {\"item\": 5, \"qty\": 1}\n"
       "  Then [orders] [HTTP] responds 201\n"
       "  When [HTTP] POST /orders inputs [orders] with {\"item\": \"book\"}\n",
       {"4: error: request body does not match the contract of [orders] POST /orders: $.item: "
        "expected string, got integer",
        "6: error: request body does not match the contract of [orders] POST /orders: $: missing "
        "required field 'qty'"}},
      {"a checked call is checked partially",
       std::string(kWhen) +
           "  Then [orders] [HTTP] POST /pet inputs [petstore] with {\"name\": 1}\n",
       {"5: error: request body does not match the contract of [petstore] POST /pet: $.name: "
        "expected string, got integer"}},
      {"a body with variables: any value for them, required fields still wanted",
       "  When [HTTP] POST /orders inputs [orders] with {\"item\": \"a\", \"qty\": 1}\n"
       "  Then [orders] [HTTP] responds 201 with {\"id\": \"$id\"}\n"
       "  When [HTTP] POST /orders inputs [orders] with {\"qty\": \"$id\"}\n",
       {"6: error: request body does not match the contract of [orders] POST /orders: $: missing "
        "required field 'item'"}},
      {"a captured value alone is not checked, its changes are, partially",
       "  When [HTTP] POST /orders inputs [orders] with {\"item\": \"a\", \"qty\": 1}\n"
       "  Then [orders] [HTTP] responds 201 as $order\n"
       "  When [HTTP] PUT /orders/1 inputs [orders] with $order\n"
       "  Then [orders] [HTTP] responds 200\n"
       "  When [HTTP] PUT /orders/1 inputs [orders] with $order and {\"qty\": \"x\"}\n",
       {"8: error: request body does not match the contract of [orders] PUT /orders/{id}: $.qty: "
        "expected integer, got string"}},
      {"a body read from a data file counts as written in the line",
       "  When [HTTP] POST /orders inputs [orders] from \"data/order.json\"\n",
       {"4: error: request body does not match the contract of [orders] POST /orders: $.qty: "
        "expected integer, got string"}},
      {"a raw body is not checked",
       "  When [HTTP] POST /orders inputs [orders] with raw \"<order/>\"\n",
       {}},
      {"an operation without a request body takes none",
       "  When [HTTP] GET /orders/1 inputs [orders] with {\"a\": 1}\n",
       {"4: error: GET /orders/{id} of [orders] declares no request body, but the scenario sends "
        "one"}},
      {"the tool sends the body that an operation requires; a checked call need not show it",
       "  When [HTTP] POST /orders inputs [orders]\n"
       "  Then [orders] [HTTP] POST /pet inputs [petstore]\n",
       {"4: error: POST /orders of [orders] requires a request body: add 'with {...}'"}},
      {"a protobuf endpoint governs its body, also through imports",
       "  When [HTTP] POST /charges inputs [billing] with {\"order\": \"o1\", \"amount\": "
       "\"ten\"}\n"
       "  Then [billing] [HTTP] responds 200\n"
       "  When [HTTP] POST /v1/shelves inputs [library] with {\"theme\": 7}\n",
       {"4: error: the body does not match Charge, which is what [billing] says of POST /charges: "
        "$.amount: expected object, got string",
        "6: error: the body does not match Shelf, which is what [library] says of POST "
        "/v1/shelves: $.theme: expected string, got integer"}},
      {"a service without a document or an endpoint cannot be checked",
       "  When [HTTP] GET /status inputs [billing]\n",
       {"4: warning: [billing] has no provides.http.openapi; GET /status cannot be validated"}},
      {"the document has no such path or method",
       "  When [HTTP] GET /nowhere inputs [orders]\n"
       "  Then [orders] [HTTP] responds 200\n"
       "  When [HTTP] DELETE /orders/1 inputs [orders]\n",
       {"4: error: [orders] contract: no path matches /nowhere " + kOrdersOps,
        "6: error: [orders] contract: /orders/{id} has no DELETE operation " + kOrdersOps}},
      {"a document that cannot be read is reported by its loader",
       "  When [HTTP] GET /x inputs [broken]\n"
       "  Then [broken] [HTTP] responds 200\n"
       "  When [HTTP] POST /charges inputs [broken] with {}\n",
       {"4: error: cannot load OpenAPI missing.yaml of [broken]: open " + testing::kCheckDir +
            "/services/broken/missing.yaml: no such file or directory",
        "6: error: cannot load Protobuf missing.proto of [broken]: open " + testing::kCheckDir +
            "/services/broken/missing.proto: no such file or directory"}},
  };
  for (const checkCase& c : cases) {
    // The cases share one assertion, so the trace is what tells which of them failed. It ends with
    // the loop body, so names do not pile up from case to case.
    SCOPED_TRACE(c.name);
    // Count and order must both match: an unexpected warning fails a case just as a missing error
    // does, and an empty list demands that nothing is reported. The expectation is not fatal, so
    // the later cases still run after a failure.
    EXPECT_THAT(check(scenario(c.steps)), ElementsAreArray(c.want));
  }
}

// 'responds' is judged against the operation that the trigger called, so a When that is no HTTP
// call, or a Then that names another service, is itself an error. An undeclared status is an error
// after a plain trigger (418 after GET /orders/1), but only a warning after one marked invalid or
// sent with a raw body (422 and 415), because such a call leaves the contract on purpose.
TEST_F(CheckTest, Answers) {
  const checkCase cases[] = {
      {"'responds' answers an HTTP trigger",
       "  When [KAFKA_MESSAGE] inputs to (order.created) with {\"id\": \"1\", \"item\": \"a\"}\n"
       "  Then [orders] [HTTP] responds 200\n",
       {"5: error: 'responds' checks the HTTP response of the trigger, but this scenario's When "
        "is not an HTTP call"}},
      {"'responds' names the trigger's target",
       std::string(kWhen) + "  Then [billing] [HTTP] responds 200\n",
       {"5: error: 'responds' refers to the trigger's target [orders], not [billing]"}},
      {"an undeclared status",
       "  When [HTTP] GET /orders/1 inputs [orders]\n"
       "  Then [orders] [HTTP] responds 418\n",
       {"5: error: GET /orders/{id} of [orders] does not declare status 418 (declared: 200, 404)"}},
      {"an undeclared status after a trigger that breaks the contract on purpose",
       "  When [HTTP] POST /orders inputs invalid [orders] with {\"qty\": \"x\"}\n"
       "  Then [orders] [HTTP] responds 422\n"
       "  When [HTTP] POST /orders inputs [orders] with raw \"junk\"\n"
       "  Then [orders] [HTTP] responds 415\n",
       {"5: warning: POST /orders of [orders] does not declare status 422 (declared: 201, 400)",
        "7: warning: POST /orders of [orders] does not declare status 415 (declared: 201, 400)"}},
      {"an answer body is checked partially",
       "  When [HTTP] GET /orders/1 inputs [orders]\n"
       "  Then [orders] [HTTP] responds 200 with {\"state\": \"lost\"}\n"
       "  When [HTTP] POST /pet inputs [petstore] with {\"name\": \"rex\", \"photoUrls\": []}\n"
       "  Then [petstore] [HTTP] responds 200 with {\"status\": \"gone\"}\n",
       {"5: error: response body does not match the contract of [orders] GET /orders/{id} (200): "
        "$.state: value \"lost\" is not one of [\"new\", \"paid\"]",
        "7: error: response body does not match the contract of [petstore] POST /pet (200): "
        "$.status: value \"gone\" is not one of [\"available\", \"pending\", \"sold\"]"}},
      {"a protobuf answer below 400 is its response message; an error answer is not checked",
       "  When [HTTP] GET /charges/c1 inputs [billing]\n"
       "  Then [billing] [HTTP] responds 200 with {\"state\": 1}\n"
       "  When [HTTP] GET /charges/c2 inputs [billing]\n"
       "  Then [billing] [HTTP] responds 404 with {\"state\": 1}\n",
       {"5: error: the body does not match billing.v1.ChargeResult, which is what [billing] says "
        "of GET /charges/{id}: $.state: expected string, got integer"}},
      {"the trigger's own check reports a missing operation; 'responds' adds nothing",
       "  When [HTTP] GET /nowhere inputs [orders]\n"
       "  Then [orders] [HTTP] responds 200 with {\"state\": 1}\n",
       {"4: error: [orders] contract: no path matches /nowhere " + kOrdersOps}},
      {"polls check their body partially; an undeclared status is not theirs to report",
       std::string(kWhen) +
           "  Then [orders] [HTTP] GET /orders/1 responds 200 with {\"state\": 2}\n"
           "  Then [orders] [HTTP] GET /orders/1 responds 418 with {\"state\": 2}\n"
           "  Then [orders] [HTTP] GET /nowhere responds 200\n"
           "  Then [shipping] [HTTP] GET /x responds 200\n",
       {"5: error: response body does not match the contract of [orders] GET /orders/{id} (200): "
        "$.state: expected string, got integer",
        "8: error: [shipping] is a worker (worker: true): it has no HTTP port"}},
  };
  for (const checkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps of these cases already hold their own When, so nothing is appended here, unlike in
    // the table of mocks.
    EXPECT_THAT(check(scenario(c.steps)), ElementsAreArray(c.want));
  }
}

// A mock answers in place of the service, so its body must be complete: {"state": "new"} for GET
// /orders/{id} is refused for the lack of id, whereas a Then may show state alone. An undeclared
// status is an error here, as 500 is against the declared 200 and 404. A raw body is exempt from
// the comparison.
TEST_F(CheckTest, Mocks) {
  // The two mocks of /charges/c1 carry the same body, {"state": 1}. With 404 it passes, with 200
  // it is compared with ChargeResult and fails, so the status decides whether the endpoint's
  // message applies. Neither draws the warning about a missing OpenAPI document that GET /status
  // of the same service gets, since the endpoint covers this operation.
  const checkCase cases[] = {
      {"a mocked answer is checked in full",
       "  Mock [orders] [HTTP] GET /orders/1 responds 200 with {\"id\": \"1\", \"state\": "
       "\"lost\"}\n"
       "  Mock [orders] [HTTP] GET /orders/2 responds 200 with {\"state\": \"new\"}\n",
       {"4: error: mocked response does not match the contract of [orders] GET /orders/{id} (200): "
        "$.state: value \"lost\" is not one of [\"new\", \"paid\"]",
        "5: error: mocked response does not match the contract of [orders] GET /orders/{id} (200): "
        "$: missing required field 'id'"}},
      {"a mocked status is declared",
       "  Mock [orders] [HTTP] GET /orders/1 responds 500\n",
       {"4: error: GET /orders/{id} of [orders] does not declare status 500 (declared: 200, "
        "404)"}},
      {"a mock needs an operation of the document",
       "  Mock [orders] [HTTP] GET /nowhere responds 200\n"
       "  Mock [billing] [HTTP] GET /status responds 200\n"
       "  Mock [shipping] [HTTP] GET /x responds 200\n",
       {"4: error: [orders] contract: no path matches /nowhere " + kOrdersOps,
        "5: warning: [billing] has no provides.http.openapi; GET /status cannot be validated",
        "6: error: [shipping] is a worker (worker: true): it has no HTTP port"}},
      {"a mocked protobuf error answer is not checked against the endpoint",
       "  Mock [billing] [HTTP] GET /charges/c1 responds 404 with {\"state\": 1}\n"
       "  Mock [billing] [HTTP] GET /charges/c1 responds 200 with {\"state\": 1}\n",
       {"5: error: the body does not match billing.v1.ChargeResult, which is what [billing] says "
        "of GET /charges/{id}: $.state: expected string, got integer"}},
      {"a raw mocked answer is not checked",
       "  Mock [orders] [HTTP] GET /orders/1 responds 200 with raw \"<order/>\"\n",
       {}},
  };
  for (const checkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger goes after the mocks, so these keep the lines from 4 on and the wanted numbers
    // need not count it. It must draw no diagnostic of its own, or each list in the table would
    // need one more entry.
    EXPECT_THAT(check(scenario(c.steps + kWhen)), ElementsAreArray(c.want));
  }
}

// A service with both a protobuf endpoint and an OpenAPI document: an error answer of the
// endpoint is no protobuf message, so the document's operation and status are checked instead.
TEST_F(CheckTest, MocksOfAnEndpointThatTheDocumentAlsoDescribes) {
  auto dir = base::MakeTempDir("corvinth-check");
  // Fatal, because the path is dereferenced from here on and a failed result holds none.
  ASSERT_TRUE(dir.ok());
  // Passed to loadService as the directory of [hybrid], so openapi.yaml and missing.proto of its
  // manifest are looked up among the files of [orders]. Only the manifest itself lives in the
  // temporary directory.
  const std::string orders = testing::kCheckDir + "/services/orders";
  // The endpoint names the same operation that the document describes, and its proto file does not
  // exist. Any attempt to use the protobuf message thus shows up as a load error, which makes
  // visible which of the two contracts was consulted.
  ASSERT_TRUE(base::WriteFile(*dir + "/morlisk.yaml",
                              "apiVersion: morlisk.dev/v1alpha1\n"
                              "kind: Service\n"
                              "name: hybrid\n"
                              "image:\n"
                              "  repository: example/hybrid\n"
                              "provides:\n"
                              "  http:\n"
                              "    openapi: openapi.yaml\n"
                              "    protobuf:\n"
                              "      - operation: GET /orders/{id}\n"
                              "        proto: missing.proto\n"
                              "        response: Order\n")
                  .ok());
  // A workspace object of this test's own, so the service added to its map does not appear in the
  // fixture that other tests use.
  model::LoadedWorkspace ws = testing::fixture();
  ws.Services["hybrid"] = testing::loadService("hybrid", orders, *dir + "/morlisk.yaml");
  EXPECT_THAT(
      check(scenario("  Mock [hybrid] [HTTP] GET /orders/1 responds 404 with {\"state\": 1}\n"
                     "  Mock [hybrid] [HTTP] GET /orders/1 responds 500\n"
                     "  Mock [hybrid] [HTTP] GET /orders/1 responds 200 with {\"state\": 1}\n" +
                     std::string(kWhen)),
            ws),
      ElementsAreArray(std::vector<std::string>{
          "5: error: GET /orders/{id} of [hybrid] does not declare status 500 "
          "(declared: 200, 404)",
          "6: error: cannot load Protobuf missing.proto of [hybrid]: open " + orders +
              "/missing.proto: no such file or directory"}));
  (void)base::RemoveAll(*dir);
}

// A When that the parser could not read stands in as a step of no kind, so that its Thens
// still have a stage; 'responds' then has nothing to compare with and says nothing.
TEST_F(CheckTest, RespondsAfterAnUnreadableWhen) {
  // FETCH is not a method that the parser accepts, so the When is lost while the Then after it is
  // still read.
  auto [file, parsed] = Parse("t.corvinth", scenario("  When [HTTP] FETCH /x inputs [orders]\n"
                                                     "  Then [orders] [HTTP] responds 200\n"));
  // One diagnostic for two steps: the When was refused and the Then was not.
  ASSERT_EQ(parsed.size(), 1u);
  // Guards against passing for the wrong reason: with no Then in the stage, the checker would have
  // nothing to judge and the result would be empty anyway.
  ASSERT_EQ(file.Scenarios[0]->Stages[0].Thens.size(), 1u);
  // Check gets the parsed file instead of the text, and the parser's diagnostic stays in parsed,
  // so an empty result speaks for the checker alone.
  EXPECT_THAT(Check(testing::fixture(), file), IsEmpty());
}

}  // namespace
}  // namespace morlisk::corvinth
