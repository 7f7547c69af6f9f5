/*
 * Exercises the protobuf side of the runner through a Fixture, whose runner talks to a fake agent.
 * One path goes outwards: encodeWith passes a JSON or raw body to Runner::encode and hands back
 * what the call left in its arguments. The other comes back: records and readResponse turn base64
 * protobuf bodies into JSON text and leave a body as it stands when it does not apply. The
 * expected wire bytes are the two constants below, shared by both directions. Each test builds its
 * own Fixture where it needs a runner, so records and failures set on the agent stay within one
 * test.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

using testing::Fixture;

// NewOrder{sku: "a", count: 2} and Order{id: "7", total: 5} on the wire.
const std::string kNewOrder = std::string(
    "\x0a\x01"
    "a"
    "\x10\x02",
    5);
// The literal is split around the text because a hex escape takes in every hex digit that follows:
// written together, "\x01" and "7" would be read as one escape.
const std::string kOrder = std::string(
    "\x0a\x01"
    "7"
    "\x10\x05",
    5);

// What one encode call returned, next to the body, raw bytes and headers as the call left them.
struct Encoded {
  base::Result<void> result;
  std::optional<json::Value> body;
  std::optional<std::string> raw;
  Headers headers;
};

// Status 0 encodes a request; any other status encodes the answer that carries it.
Encoded encodeWith(const Runner& r, const std::string& service, const std::string& method,
                   const std::string& path, int status, std::optional<json::Value> body,
                   std::optional<std::string> raw = std::nullopt, Headers headers = {}) {
  // The inputs move into e first, so that encode works on the members themselves and its changes
  // come back with the result.
  Encoded e{.result = base::Ok(),
            .body = std::move(body),
            .raw = std::move(raw),
            .headers = std::move(headers)};
  e.result = r.encode(service, method, path, status, e.body, e.raw, e.headers);
  return e;
}

// Each row sends a JSON body and says whether it becomes bytes. The same path can differ by
// direction: GET /orders/7 stays JSON as a request, but its 200 answer is encoded.
TEST(ProtobufTest, EncodesRequestsAndAnswersOfProtobufEndpoints) {
  Fixture f;
  json::Value order = *jsonmatch::Decode(R"({"sku": "a", "count": 2})");
  json::Value answer = *jsonmatch::Decode(R"({"id": "7", "total": 5})");
  struct Row {
    std::string name, method, path;
    int status;
    json::Value body;
    Headers headers;
    std::optional<std::string> raw;  // expected bytes; none: the body stays JSON
    Headers want_headers;
  } rows[] = {
      {"request",
       "POST",
       "/orders",
       0,
       order,
       {},
       kNewOrder,
       {{"Content-Type", "application/x-protobuf"}}},
      {"request with a query",
       "POST",
       "/orders?dry=1",
       0,
       order,
       {},
       kNewOrder,
       {{"Content-Type", "application/x-protobuf"}}},
      {"answer keeps a content type of any case",
       "POST",
       "/orders",
       200,
       answer,
       {{"content-type", "application/octet-stream"}},
       kOrder,
       {{"content-type", "application/octet-stream"}}},
      {"error answer stays JSON",
       "POST",
       "/orders",
       404,
       *jsonmatch::Decode(R"({"e": 1})"),
       {},
       std::nullopt,
       {}},
      {"no request message", "GET", "/orders/7", 0, order, {}, std::nullopt, {}},
      {"template segment, answer",
       "GET",
       "/orders/7",
       200,
       answer,
       {},
       kOrder,
       {{"Content-Type", "application/x-protobuf"}}},
      {"other method", "PUT", "/orders", 0, order, {}, std::nullopt, {}},
      {"service outside the catalog", "POST", "/orders", 0, order, {}, std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This one row repeats the method, path and body that are encoded for web, so only the service
    // name can explain that its body stays JSON.
    std::string service = row.name == "service outside the catalog" ? "nobody" : "web";
    Encoded e = encodeWith(f.r, service, row.method, row.path, row.status, row.body, std::nullopt,
                           row.headers);
    ASSERT_TRUE(e.result.ok()) << e.result.error().Text();
    // A body is in one place at a time: after encoding the JSON is gone and raw is set, otherwise
    // the JSON is unchanged and raw stays unset.
    if (row.raw) {
      EXPECT_FALSE(e.body.has_value());
      ASSERT_TRUE(e.raw.has_value());
      // Base64 on both sides keeps a failure message readable, since the bytes hold control
      // characters.
      EXPECT_EQ(base::Base64Encode(*e.raw), base::Base64Encode(*row.raw));
    } else {
      EXPECT_EQ(e.body, row.body);
      EXPECT_FALSE(e.raw.has_value());
    }
    // Comparing the whole map also shows that no second content type was added beside a lower-case
    // one.
    EXPECT_EQ(e.headers, row.want_headers);
  }
}

// POST /orders would encode a JSON body, yet bytes given as raw pass unchanged and get no content
// type.
TEST(ProtobufTest, RawBodyGoesAsWritten) {
  Fixture f;
  Encoded e = encodeWith(f.r, "web", "POST", "/orders", 0, std::nullopt, std::string("raw"));
  ASSERT_TRUE(e.result.ok());
  EXPECT_EQ(e.raw, "raw");
  EXPECT_TRUE(e.headers.empty());
}

// An object stands where the message has a text. Only the start of the error is compared, up to
// the reason for the misfit.
TEST(ProtobufTest, ABodyThatDoesNotFitFails) {
  Fixture f;
  Encoded e =
      encodeWith(f.r, "web", "POST", "/orders", 0, *jsonmatch::Decode(R"({"sku": {"deep": 1}})"));
  ASSERT_FALSE(e.result.ok());
  EXPECT_TRUE(e.result.error().Text().starts_with(
      "POST /orders of [web]: it is not a NewOrder of proto/shop.proto: "))
      << e.result.error().Text();
}

// Names are compared without regard to case: "Accept" finds the existing "accept" and changes
// nothing, while "X-A" is new and is added to the copy h only.
TEST(ProtobufTest, SetDefaultNeverWritesTheStepsMap) {
  const Headers step = {{"accept", "text/plain"}};
  Headers h = step;
  setDefault(h, "Accept", "application/json");
  EXPECT_EQ(h, step);
  setDefault(h, "X-A", "1");
  EXPECT_EQ(h, (Headers{{"X-A", "1"}, {"accept", "text/plain"}}));
  EXPECT_EQ(step.size(), 1u);
}

TEST(ProtobufTest, RecordsAreMadeReadableBestEffort) {
  Fixture f;
  const std::string b64order = "base64:" + base::Base64Encode(kOrder);
  const std::string order_json = R"({"id":"7","total":5})";
  // The six records differ in one respect each: both bodies encoded, a cut request, an error
  // status with unencoded bytes, a body that is JSON already, broken base64, and a path without an
  // endpoint.
  f.agent.records["web"] = {
      {.Seq = 1,
       .Method = "POST",
       .Path = "/orders?x=1",
       .Status = 201,
       .RequestBody = "base64:" + base::Base64Encode(kNewOrder),
       .ResponseBody = b64order},
      {.Seq = 2,
       .Method = "POST",
       .Path = "/orders",
       .Status = 201,
       .RequestBody = "(cut)",
       .RequestCut = true,
       .ResponseBody = b64order},
      {.Seq = 3,
       .Method = "POST",
       .Path = "/orders",
       .Status = 500,
       .RequestBody = kNewOrder,
       .ResponseBody = b64order},
      {.Seq = 4,
       .Method = "GET",
       .Path = "/orders/7",
       .Status = 200,
       .RequestBody = "",
       .ResponseBody = R"({"id": "json already"})"},
      {.Seq = 5, .Method = "GET", .Path = "/orders/7", .Status = 200, .ResponseBody = "base64:%%%"},
      {.Seq = 6, .Method = "GET", .Path = "/health", .Status = 200, .ResponseBody = b64order},
  };
  auto list = f.r.records(base::Context::Background(), "web");
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 6u);
  auto& l = *list;
  // Decoded text is compact with its keys in alphabetical order, so count comes before sku.
  EXPECT_EQ(l[0].RequestBody, R"({"count":2,"sku":"a"})");
  EXPECT_EQ(l[0].ResponseBody, order_json);
  EXPECT_EQ(l[1].RequestBody, "(cut)");
  EXPECT_EQ(l[1].ResponseBody, order_json);
  EXPECT_EQ(l[2].RequestBody, R"({"count":2,"sku":"a"})");  // raw bytes decode too
  EXPECT_EQ(l[2].ResponseBody, b64order);                   // error answers never
  // The space after the colon survives, which shows that the text was not parsed and written
  // again.
  EXPECT_EQ(l[3].ResponseBody, R"({"id": "json already"})");
  // A body that cannot be decoded stays as it came and does not fail the whole list.
  EXPECT_EQ(l[4].ResponseBody, "base64:%%%");
  EXPECT_EQ(l[5].ResponseBody, b64order);  // no endpoint

  // Best effort covers the bodies only: an error from the agent itself fails the call, with its
  // text unchanged.
  f.agent.failing["Records"] = "agent: connection refused";
  auto failed = f.r.records(base::Context::Background(), "web");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "agent: connection refused");
}

// readResponse rewrites Body in place. The same bytes are decoded at 200 and kept at 400, the
// first status that counts as an error here; an empty body stays empty.
TEST(ProtobufTest, ReadResponseDecodesAnswersUnder400) {
  Fixture f;
  agentapi::HTTPResult ok{.Status = 200, .Body = "base64:" + base::Base64Encode(kOrder)};
  f.r.readResponse("web", "GET", "/orders/7", ok);
  EXPECT_EQ(ok.Body, R"({"id":"7","total":5})");
  agentapi::HTTPResult bad{.Status = 400, .Body = "base64:" + base::Base64Encode(kOrder)};
  f.r.readResponse("web", "GET", "/orders/7", bad);
  EXPECT_EQ(bad.Body, "base64:" + base::Base64Encode(kOrder));
  agentapi::HTTPResult empty{.Status = 200, .Body = ""};
  f.r.readResponse("web", "GET", "/orders/7", empty);
  EXPECT_EQ(empty.Body, "");
}

}  // namespace
}  // namespace morlisk::runner
