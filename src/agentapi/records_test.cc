/*
 * Pins the JSON text of the agent's request, action and result records: which members are left
 * out, which are written as null, and how times, bytes and numbers are spelled. One table compares
 * the output of Encode with exact texts, so key order and spacing count too. The other tests go
 * through Decode, some of them encoding the result again to show that nothing was lost on the way.
 * The rest check how decoding errors are worded and how millisecond fields turn into durations.
 */
#include "agentapi/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace morlisk::agentapi {
namespace {

// Encode is called inside a function so that one table can cover many record types; it runs only
// when the loop reaches the case.
struct EncodeCase {
  std::string name;
  std::function<std::string()> encode;
  std::string want;
};

TEST(RecordsTest, EncodesWithTheOmitRules) {
  Message with_ip;
  with_ip.Topic = "t";
  with_ip.Value = "v";
  // Set so that a case below can show that the address stays out of the JSON: its expected text
  // has no key for it.
  with_ip.FromIP = "10.0.0.7";
  // Half a second past 2023-11-14T22:13:20Z, so the fraction must come out as ".5" without
  // trailing zeros.
  with_ip.Time = base::FromUnixNanos(1'700'000'000'500'000'000);

  Object object;
  object.Key = "k";

  // The outer member is filled but the map inside it is not, which must give {"kv":null} rather
  // than drop "consul".
  ResetRequest consul_unfilled;
  consul_unfilled.Consul = ConsulRequest{};

  Stub full;
  full.Method = "POST";
  full.Path = "/a";
  full.Status = 201;
  full.Headers = {{"X-A", "1"}};
  full.Body = json::Value(json::Object{{"a", json::Value("<&>")}});
  // The length is passed because the first byte is zero; without it the string would end there and
  // be empty.
  full.Raw = std::string("\x00\xff", 2);

  // Expected keys stand in alphabetical order, whatever the order of the struct's fields. In the
  // Stub cases `{}` leaves a body or raw value out, while an empty string or a JSON null that is
  // present gets written. Some cases capture the records above by reference, so those must outlive
  // the loop.
  std::vector<EncodeCase> cases = {
      {"empty reset request", [] { return Encode(ResetRequest{}); }, R"({"kafka":false})"},
      {"minimal stub",
       [] {
         return Encode(Stub{"GET", "/orders", 200, {}, {}, {}});
       },
       R"({"method":"GET","path":"/orders","status":200})"},
      {"stub with everything", [&] { return Encode(full); },
       R"({"body":{"a":"\u003c\u0026\u003e"},"headers":{"X-A":"1"},"method":"POST","path":"/a",)"
       R"("raw":"AP8=","status":201})"},
      {"present but empty bytes are written",
       [] {
         return Encode(Stub{"GET", "/", 200, {}, {}, std::string()});
       },
       R"({"method":"GET","path":"/","raw":"","status":200})"},
      {"a raw JSON null is written",
       [] {
         return Encode(Stub{"GET", "/", 200, {}, json::Value(), {}});
       },
       R"({"body":null,"method":"GET","path":"/","status":200})"},
      {"unfilled list is null",
       [] {
         return Encode(StubsRequest{"svc", {}});
       },
       R"({"service":"svc","stubs":null})"},
      {"filled empty list",
       [] {
         return Encode(StubsRequest{"svc", std::vector<Stub>{}});
       },
       R"({"service":"svc","stubs":[]})"},
      {"kafka mock reply always written", [] { return Encode(KafkaMock{}); },
       R"({"reply":null,"replyTopic":"","topic":""})"},
      {"sql query flag written, script left out",
       [] {
         // "query" is written even when false, but "script" only when true, as the next case
         // shows.
         return Encode(SQLRequest{"postgres://x", "select 1", false, false});
       },
       R"({"query":false,"sql":"select 1","url":"postgres://x"})"},
      {"sql script",
       [] {
         return Encode(SQLRequest{"crate://x", "a;b", false, true});
       },
       R"({"query":false,"script":true,"sql":"a;b","url":"crate://x"})"},
      {"object headers written when unfilled", [&] { return Encode(object); },
       R"({"body":"","headers":null,"key":"k","time":"1970-01-01T00:00:00Z"})"},
      {"message never carries the sender's address", [&] { return Encode(with_ip); },
       R"({"offset":0,"partition":0,"time":"2023-11-14T22:13:20.5Z","topic":"t","value":"v"})"},
      {"binding kind is destination_type",
       [] {
         return Encode(RabbitBinding{"", "ex", "q", "queue", "rk", {}});
       },
       R"({"destination":"q","destination_type":"queue","routing_key":"rk","source":"ex"})"},
      {"consul values travel as Base64",
       [] {
         // The value is the single byte 1, whose Base64 form is "AQ==".
         return Encode(ConsulRequest{std::map<std::string, std::string>{{"app/a", "\x01"}}});
       },
       R"({"kv":{"app/a":"AQ=="}})"},
      {"reset with an unfilled consul request", [&] { return Encode(consul_unfilled); },
       R"({"consul":{"kv":null},"kafka":false})"},
      {"topics request",
       [] {
         return Encode(TopicsRequest{std::map<std::string, int64_t>{{"b", 3}, {"a", 1}}});
       },
       R"({"topics":{"a":1,"b":3}})"},
      {"topics result without warnings", [] { return Encode(TopicsResult{}); }, "{}"},
      {"fault that removes a fault",
       [] {
         return Encode(FaultRequest{"svc", Fault{}});
       },
       R"({"fault":{},"service":"svc"})"},
      {"produce with schema",
       [] {
         ProduceAction p;
         p.Topic = "orders";
         // The number is given as text so that its trailing zero must survive: 1.50 may not become
         // 1.5.
         p.Value = json::Value::NumberText("1.50");
         p.Schema = Schema{"AVRO", "{}", "", {}, {}, false};
         return Encode(p);
       },
       R"({"schema":{"text":"{}","type":"AVRO"},"topic":"orders","value":1.50})"},
      {"consul service without tags",
       [] {
         return Encode(ConsulService{"a", 8080, "a", {}});
       },
       R"({"name":"a","port":8080,"service":"a"})"},
      {"list of records",
       [] {
         return Encode(std::vector<Consumer>{{"a", "t1"}, {"b", "t2"}});
       },
       R"([{"service":"a","topic":"t1"},{"service":"b","topic":"t2"}])"},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(c.encode(), c.want) << c.name;
  }
}

TEST(RecordsTest, DecodeIgnoresUnknownKeysAndKeepsZeroValues) {
  // The unknown key sits between two known ones and holds nested values, so it must be skipped as
  // a whole for "body" to be read.
  auto r = Decode<HTTPResult>(R"({"status":404,"new":{"x":[1,2]},"body":"gone"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Status, 404);
  EXPECT_EQ(r->Body, "gone");
  EXPECT_TRUE(r->Headers.empty());

  auto empty = Decode<Activity>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Busy);
  EXPECT_EQ(empty->Seen, 0);
}

TEST(RecordsTest, SQLRowsKeepNumbersAsWritten) {
  // Neither integer would survive a trip through a double: 9007199254740993 is 2^53 + 1, and
  // 12345678901234567890 does not even fit a signed 64-bit integer.
  const std::string text =
      R"({"affected":9007199254740993,"rows":[{"big":12345678901234567890,"price":1.50}]})";
  auto r = Decode<SQLResult>(text);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Affected, 9007199254740993);
  ASSERT_EQ(r->Rows.size(), 1u);
  EXPECT_EQ(r->Rows[0].at("price").as_number().Text(), "1.50");
  EXPECT_EQ(Encode(*r), text);
}

TEST(RecordsTest, TimesAndBytesRoundTrip) {
  // Nine fraction digits and an offset other than UTC: rounding the time or normalizing it to "Z"
  // would change the text.
  const std::string text =
      R"({"headers":{"a":"b"},"offset":7,"partition":2,)"
      R"("time":"2024-01-02T03:04:05.123456789+02:00","topic":"t","value":"base64:AP8="})";
  auto m = Decode<Message>(text);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Partition, 2);
  EXPECT_EQ(Encode(*m), text);

  // A null value in the map decodes to an empty string, and its key is kept.
  auto c = Decode<ConsulRequest>(R"({"kv":{"a":"AP8=","b":null}})");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->KV->at("a"), std::string("\x00\xff", 2));
  EXPECT_EQ(c->KV->at("b"), "");

  auto records = Decode<std::vector<Record>>(
      R"([{"seq":1,"time":"2024-05-01T10:00:00Z","method":"GET","path":"/a?b=1",)"
      R"("remoteIP":"10.1.2.3","status":200}])");
  ASSERT_TRUE(records.ok()) << records.error().Text();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].Path, "/a?b=1");
}

TEST(RecordsTest, DecodeErrorsNameTheKey) {
  struct Case {
    std::string text;
    std::function<base::Result<void>(const std::string&)> decode;
    std::string want;
  };
  // These wrappers drop the decoded value and keep the error, which gives Decode for different
  // record types one signature for the table.
  auto http = [](const std::string& t) -> base::Result<void> {
    auto r = Decode<HTTPResult>(t);
    if (!r.ok()) return r.error();
    return base::Ok();
  };
  auto consul = [](const std::string& t) -> base::Result<void> {
    auto r = Decode<ConsulRequest>(t);
    if (!r.ok()) return r.error();
    return base::Ok();
  };
  auto objects = [](const std::string& t) -> base::Result<void> {
    auto r = Decode<ObjectsResult>(t);
    if (!r.ok()) return r.error();
    return base::Ok();
  };
  std::vector<Case> cases = {
      {R"({"status":"ok"})", http, "'status' holds a string where a whole number was expected"},
      {R"({"status":1.5})", http, "'status' holds 1.5, which is not a whole number in range"},
      {R"([1])", http, "the JSON text holds an array where an object was expected"},
      {R"({"kv":{"a":"***"}})", consul, "'kv[\"a\"]' is not standard Base64: "},
      {R"({"objects":[{"time":"yesterday"}]})", objects, "'objects[0].time': "},
  };
  for (const Case& c : cases) {
    base::Result<void> r = c.decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the start is compared. The wants that end in ": " leave open the reason that follows
    // the key's path.
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << c.text;
  }
}

TEST(RecordsTest, DurationAccessors) {
  using std::chrono::milliseconds;
  HTTPAction a;
  EXPECT_EQ(a.Timeout(), milliseconds(30000));
  // A negative timeout counts as unset and falls back to the same 30 seconds as a fresh record.
  a.TimeoutMs = -5;
  EXPECT_EQ(a.Timeout(), milliseconds(30000));
  a.TimeoutMs = 2500;
  EXPECT_EQ(a.Timeout(), milliseconds(2500));
  ResetResult r;
  r.WaitedMs = 1500;
  EXPECT_EQ(r.Waited(), milliseconds(1500));
}

}  // namespace
}  // namespace morlisk::agentapi
