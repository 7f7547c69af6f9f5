/*
 * Runs the agent client against a scripted HTTP agent on loopback and checks both directions: the
 * bytes of each request and what the client makes of the answer. A large table drives the
 * operations one by one, and a second one covers refused, malformed and borderline answers. The
 * remaining tests build their own agents or ports, because they depend on timing, on the number of
 * requests seen or on nobody listening. Results are flattened to text first, so a success and an
 * error can be compared with one expected string. The tests of the consumer wait need no agent;
 * they pass in a function that plays the answers.
 */
#include "agentapi/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "agentapi/fake_agent_test.h"
#include "agentapi/fields.h"
#include "base/files.h"
#include "base/format.h"
#include "base/testing.h"
#include "http/server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace morlisk::agentapi {
namespace {

using testing::FakeAgent;
using testing::Seen;

using namespace std::chrono_literals;

base::Context Bg() { return base::Context::Background(); }

// An error gives its text instead of failing, so one EXPECT_EQ covers both outcomes and a mismatch
// prints the actual message.
std::string Shown(const base::Result<void>& r) { return r.ok() ? "ok" : r.error().Text(); }
// For results with a value: the value goes through Encode, so the expected strings hold JSON with
// keys in alphabetical order, whatever order the agent answered in.
template <class T>
std::string Shown(const base::Result<T>& r) {
  if (!r.ok()) return r.error().Text();
  return Encode(*r);
}

// One row of the operation table. `target` is the request target with its query string, still
// escaped; `body` is compared byte for byte, and empty means that no body may be sent.
struct Operation {
  std::string name;
  std::function<std::string(AgentClient&)> call;
  std::string method, target, body;
  std::string answer;  // what the fake agent answers
  std::string result;  // the call's result, as JSON ("ok" for none)
};

// A fake agent and a folder for files to upload.
class AgentClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a running
  // agent and an existing folder.
  void SetUp() override {
    ASSERT_TRUE(agent.ok());
    auto made = base::MakeTempDir("agent-client");
    ASSERT_TRUE(made.ok());
    dir = *made;
  }
  void TearDown() override { EXPECT_TRUE(base::RemoveAll(dir).ok()); }

  // GoogleTest builds a new fixture for each test, so the requests counted by one test never
  // include those of another.
  FakeAgent agent;
  std::string dir;
};

TEST_F(AgentClientTest, EveryOperationSendsItsRequestAndReadsItsAnswer) {
  std::string file = dir + "/report.pdf";
  // The length 7 is needed: the content has a zero byte after "%PDF", and without a count the
  // string would end there with 4 bytes. The row for PutFile then shows that binary content
  // arrives whole.
  ASSERT_TRUE(base::WriteFile(file, std::string("%PDF\0\x01\x02", 7)).ok());
  // The space in the key has to survive two encodings in the PutFile row: JSON first, then query
  // escaping of that JSON.
  PutObject object{.Bucket = "docs", .Key = "a b.pdf", .ContentType = "application/pdf"};
  // Nine fractional digits, so a time cut to micro- or milliseconds on its way through the client
  // would show up in the results.
  std::string time = "2026-01-02T03:04:05.123456789Z";
  // Just the exchanges are set; the expected body shows that unset lists go out as null here,
  // while most other requests leave unset fields out.
  Definitions defs{.Exchanges = std::vector<RabbitExchange>{{.Name = "ex", .Type = "topic"}}};

  // Rows may run in any order, since each one scripts its own answer and uses a new client.
  // Expected bodies list their keys alphabetically. The first row also carries a field named
  // "unknown" in its answer, which must be ignored rather than refused.
  std::vector<Operation> ops = {
      {"HTTP",
       [](AgentClient& c) {
         return Shown(c.HTTP(Bg(), {.Service = "orders",
                                    .Port = 8080,
                                    .Method = "GET",
                                    .Path = "/x?a=1",
                                    .TimeoutMs = 5000}));
       },
       "POST", "/http",
       R"({"method":"GET","path":"/x?a=1","port":8080,"service":"orders","timeoutMs":5000})",
       R"({"status":201,"body":"ok","unknown":[1]})", R"({"body":"ok","status":201})"},
      {"Produce",
       [](AgentClient& c) {
         // The value is a JSON number, so it must arrive as 42 and not as the string "42".
         return Shown(c.Produce(Bg(), {.Topic = "orders", .Value = json::Value(int64_t{42})}));
       },
       "POST", "/kafka/produce", R"({"topic":"orders","value":42})", "", "ok"},
      {"KafkaMocks", [](AgentClient& c) { return Shown(c.KafkaMocks(Bg(), {})); }, "POST",
       "/kafka/mocks", R"({"mocks":[]})", "", "ok"},
      {"Mark",
       [](AgentClient& c) {
         return Shown(c.Mark(Bg(), {"a", "b"}));
       },
       "POST", "/kafka/mark", R"({"topics":["a","b"]})", "", "ok"},
      {"CreateTopics",
       [](AgentClient& c) {
         // The operation gives the warnings from the answer, not the topics; they are joined with
         // a comma, so the result is plain text and not JSON.
         auto r = c.CreateTopics({{"orders", 3}});
         return r.ok() ? base::Join(*r, ",") : r.error().Text();
       },
       "POST", "/kafka/topics", R"({"topics":{"orders":3}})", R"({"warnings":["w1","w2"]})",
       "w1,w2"},
      {"RegisterSchema",
       [](AgentClient& c) {
         // The schema text "{}" has to stay a string inside the request, not become a nested
         // object. `Raw` is false and therefore missing from the body; the RawTopics row shows it
         // when true.
         return Shown(c.RegisterSchema("orders", {.Type = "AVRO", .Text = "{}"}));
       },
       "POST", "/kafka/schema", R"({"schema":{"text":"{}","type":"AVRO"},"topic":"orders"})", "",
       "ok"},
      {"RawTopics",
       [](AgentClient& c) {
         return Shown(c.RawTopics(Bg(), {{"t", {.Type = "PROTOBUF", .Text = "x", .Raw = true}}}));
       },
       "POST", "/kafka/raw", R"({"topics":{"t":{"raw":true,"text":"x","type":"PROTOBUF"}}})", "",
       "ok"},
      {"CreateQueues", [](AgentClient& c) { return Shown(c.CreateQueues({"q1"})); }, "POST",
       "/sqs/queues", R"({"queues":["q1"]})", "", "ok"},
      {"CreateDefinitions", [&](AgentClient& c) { return Shown(c.CreateDefinitions(defs)); },
       "POST", "/rabbitmq/definitions",
       R"({"bindings":null,"exchanges":[{"auto_delete":false,"durable":false,"internal":false,"name":"ex","type":"topic"}],"queues":null})",
       "", "ok"},
      {"Send", [](AgentClient& c) { return Shown(c.Send(Bg(), "rabbitmq", {.Topic = "ex"})); },
       "POST", "/brokers/rabbitmq/send", R"({"topic":"ex"})", "", "ok"},
      {"MarkBroker", [](AgentClient& c) { return Shown(c.MarkBroker(Bg(), "sqs")); }, "POST",
       "/brokers/sqs/mark", "", "", "ok"},
      {"Sent", [](AgentClient& c) { return Shown(c.Sent(Bg(), "sqs")); }, "GET",
       "/brokers/sqs/messages", "",
       R"([{"topic":"q","partition":0,"offset":7,"value":"v","from":"morlisk-agent","time":")" +
           time + R"("}])",
       R"([{"from":"morlisk-agent","offset":7,"partition":0,"time":")" + time +
           R"(","topic":"q","value":"v"}])"},
      {"PendingConsumers",
       [](AgentClient& c) {
         // The broker name becomes the first part of the path: "kafka" gives /kafka/consumers.
         auto r = c.PendingConsumers("kafka", {{.Service = "billing", .Topic = "orders"}});
         return r.ok() ? base::Join(*r, ",") : r.error().Text();
       },
       "POST", "/kafka/consumers", R"({"consumers":[{"service":"billing","topic":"orders"}]})",
       R"({"pending":["billing: orders"]})", "billing: orders"},
      {"Messages", [](AgentClient& c) { return Shown(c.Messages(Bg(), "a b/c&d")); }, "GET",
       "/kafka/messages?topic=a+b%2Fc%26d", "", "[]", "[]"},
      {"Records", [](AgentClient& c) { return Shown(c.Records(Bg(), "svc one")); }, "GET",
       "/records?service=svc+one", "",
       R"([{"seq":1,"time":")" + time +
           R"(","method":"GET","path":"/p","status":200,"requestCut":true}])",
       R"([{"method":"GET","path":"/p","remoteIP":"","requestCut":true,"seq":1,"status":200,"time":")" +
           time + R"("}])"},
      {"Clear", [](AgentClient& c) { return Shown(c.Clear(Bg(), {"a"})); }, "POST",
       "/records/clear", R"({"services":["a"]})", "", "ok"},
      {"Stubs",
       [](AgentClient& c) {
         return Shown(c.Stubs(Bg(), "svc", {{.Method = "GET", .Path = "/x", .Status = 200}}));
       },
       "POST", "/stubs", R"({"service":"svc","stubs":[{"method":"GET","path":"/x","status":200}]})",
       "", "ok"},
      {"SQL",
       [](AgentClient& c) {
         // Both numbers in the answer exceed what a double can hold: 9007199254740993 is 2^53 + 1
         // and would turn into ...992, and the row value would lose digits and its final zero.
         // They must come back digit for digit.
         return Shown(c.SQL(Bg(), {.URL = "postgres://p/db", .SQL = "select 1", .Query = true}));
       },
       "POST", "/sql", R"({"query":true,"sql":"select 1","url":"postgres://p/db"})",
       R"({"rows":[{"n":12345678901234567890.50}],"affected":9007199254740993})",
       R"({"affected":9007199254740993,"rows":[{"n":12345678901234567890.50}]})"},
      {"Mongo",
       [](AgentClient& c) {
         // The answer's 1.0 must not shrink to 1, since that would hide that the document holds a
         // floating-point number.
         return Shown(
             c.Mongo(Bg(), {.URL = "mongodb://m/db", .Collection = "c", .Document = "{}"}));
       },
       "POST", "/mongo", R"({"collection":"c","document":"{}","url":"mongodb://m/db"})",
       R"({"documents":[{"a":1.0}]})", R"({"documents":[{"a":1.0}]})"},
      {"Reach", [](AgentClient& c) { return Shown(c.Reach({"kafka:9092"})); }, "POST", "/reach",
       R"({"addresses":["kafka:9092"]})", "", "ok"},
      {"SetUpConsul",
       [](AgentClient& c) {
         // Values travel in base64, so "v" is sent as "dg==", while the key "k" stays plain.
         return Shown(c.SetUpConsul({.KV = std::map<std::string, std::string>{{"k", "v"}}}));
       },
       "POST", "/consul", R"({"kv":{"k":"dg=="}})", "", "ok"},
      {"CreateBuckets", [](AgentClient& c) { return Shown(c.CreateBuckets({"b"})); }, "POST",
       "/s3/buckets", R"({"buckets":["b"]})", "", "ok"},
      {"MarkBuckets", [](AgentClient& c) { return Shown(c.MarkBuckets(Bg(), {"b"})); }, "POST",
       "/s3/mark", R"({"buckets":["b"]})", "", "ok"},
      {"PutObject",
       [](AgentClient& c) {
         // Unlike PutFile, the content travels inside the JSON as text, next to bucket, key and
         // content type.
         return Shown(c.PutObject(Bg(), {.Bucket = "b",
                                         .Key = "k",
                                         .Body = "hi",
                                         .ContentType = "text/plain; charset=utf-8"}));
       },
       "POST", "/s3/put",
       R"({"body":"hi","bucket":"b","contentType":"text/plain; charset=utf-8","key":"k"})", "",
       "ok"},
      {"PutFile", [&](AgentClient& c) { return Shown(c.PutFile(Bg(), object, file)); }, "POST",
       "/s3/file?object=" +
           base::QueryEscape(
               R"({"body":"","bucket":"docs","contentType":"application/pdf","key":"a b.pdf"})"),
       std::string("%PDF\0\x01\x02", 7), "", "ok"},
      {"Objects", [](AgentClient& c) { return Shown(c.Objects(Bg(), "b", "*")); }, "POST",
       "/s3/objects", R"({"bucket":"b","key":"*"})",
       R"({"objects":[{"key":"k","body":"x","headers":{},"time":")" + time + R"("}]})",
       R"([{"body":"x","headers":{},"key":"k","time":")" + time + R"("}])"},
      {"Redis",
       [](AgentClient& c) { return Shown(c.Redis(Bg(), {.Addr = "redis:6379", .Pattern = "a*"})); },
       "POST", "/redis", R"({"addr":"redis:6379","pattern":"a*"})",
       R"({"keys":[{"name":"a1","type":"string","ttlMs":-1,"value":"v"}]})",
       R"({"keys":[{"name":"a1","ttlMs":-1,"type":"string","value":"v"}]})"},
      {"Fault", [](AgentClient& c) { return Shown(c.Fault(Bg(), "svc", {.DelayMs = 100})); },
       "POST", "/fault", R"({"fault":{"delayMs":100},"service":"svc"})", "", "ok"},
      {"Activity",
       [](AgentClient& c) {
         return Shown(c.Activity(Bg(), {.Services = Texts{"a"}, .Kafka = true}));
       },
       "POST", "/activity", R"({"kafka":true,"services":["a"]})",
       R"({"busy":true,"seen":4,"why":"kafka"})", R"({"busy":true,"seen":4,"why":"kafka"})"},
      {"Seeded", [](AgentClient& c) { return Shown(c.Seeded({"postgres://p/db"})); }, "POST",
       "/seeded", R"({"databases":["postgres://p/db"]})", R"({"tables":{"postgres://p/db":["t"]}})",
       R"({"postgres://p/db":["t"]})"},
      {"Reset", [](AgentClient& c) { return Shown(c.Reset(Bg(), ResetRequest{})); }, "POST",
       "/reset", R"({"kafka":false})", R"({"waitedMs":1500,"behind":["billing"]})",
       R"({"behind":["billing"],"waitedMs":1500})"},
  };
  for (const Operation& op : ops) {
    // Answers are scripted by method and path alone, so the query is cut off:
    // "/records?service=svc+one" is scripted as "/records". Without a "?", find gives npos and
    // substr keeps the whole target.
    std::string path = op.target.substr(0, op.target.find('?'));
    agent.Script(op.method + " " + path, {{200, op.answer}});
    // Two slashes are added on purpose. The targets below start with a single "/", so they match
    // only if the client strips both.
    AgentClient client = NewAgentClient(Bg(), agent.Base() + "//", "tok-1");
    EXPECT_EQ(op.call(client), op.result) << op.name;
    Seen s = agent.last();
    EXPECT_EQ(s.method, op.method) << op.name;
    EXPECT_EQ(s.target, op.target) << op.name;
    EXPECT_EQ(s.body, op.body) << op.name;
    // The content type is expected on GET requests and on the raw file upload too, not just on
    // JSON bodies.
    EXPECT_EQ(s.content_type, "application/json") << op.name;
    EXPECT_EQ(s.authorization, "Bearer tok-1") << op.name;
  }
  // Exactly one request per row: a retry or an extra call by an operation would raise the count.
  EXPECT_EQ(agent.seen().size(), ops.size());
}

TEST_F(AgentClientTest, ErrorAnswersGiveTheAgentsTextOrTheStatusLine) {
  std::string file = dir + "/f.txt";
  ASSERT_TRUE(base::WriteFile(file, "x").ok());
  // Expected only where the answer has no usable error text: an empty body, HTML, or an empty
  // "error". When the agent explains itself, its text stands alone without the hint.
  std::string hint = " (is the agent up to date? run without --skip-deploy)";
  // The cases also fix the border between success and failure. Status 299 still counts as success,
  // so its "error" field is just an unknown field and the result is {}. A 200 with a wrong type or
  // with no JSON fails in decoding, without an "agent" prefix. Error texts name the path without
  // its query, as in "agent GET /records".
  struct Case {
    std::string key;
    int status;
    std::string body;
    std::function<std::string(AgentClient&)> call;
    std::string error;
  } cases[] = {
      {"POST /reset", 404, "", [](AgentClient& c) { return Shown(c.Reset(ResetRequest{})); },
       "agent POST /reset: 404 Not Found" + hint},
      {"GET /records", 500, R"({"error":"no proxy records svc"})",
       [](AgentClient& c) { return Shown(c.Records(Bg(), "svc")); },
       "agent GET /records: no proxy records svc"},
      {"POST /s3/file", 500, R"({"error":"no bucket docs"})",
       [&](AgentClient& c) { return Shown(c.PutFile(Bg(), {.Bucket = "docs"}, file)); },
       "agent POST /s3/file: no bucket docs"},
      {"POST /sql", 502, "<html>bad gateway</html>",
       [](AgentClient& c) { return Shown(c.SQL(Bg(), {})); },
       "agent POST /sql: 502 Bad Gateway" + hint},
      {"POST /mongo", 400, R"({"error":""})",
       [](AgentClient& c) { return Shown(c.Mongo(Bg(), {})); },
       "agent POST /mongo: 400 Bad Request" + hint},
      {"POST /redis", 299, R"({"error":"x"})",
       [](AgentClient& c) { return Shown(c.Redis(Bg(), {})); }, R"({})"},
      {"POST /http", 200, R"({"status":"201"})",
       [](AgentClient& c) { return Shown(c.HTTP(Bg(), {})); },
       "'status' holds a string where a whole number was expected"},
      {"POST /activity", 200, "busy", [](AgentClient& c) { return Shown(c.Activity(Bg(), {})); },
       ""},
  };
  // One client serves all cases, so a failed exchange must leave it usable for the next.
  AgentClient client = NewAgentClient(Bg(), agent.Base());
  for (const Case& c : cases) {
    agent.Script(c.key, {{c.status, c.body}});
    std::string got = c.call(client);
    if (c.error.empty()) {
      // The JSON reader's own complaint, passed on as it is.
      EXPECT_EQ(got, json::Parse(c.body).error().Text()) << c.key;
    } else {
      EXPECT_EQ(got, c.error) << c.key;
    }
  }
  // A file that cannot be opened gives the plain file error, with no "agent" in front, so users
  // can tell a local problem from one of the agent.
  EXPECT_EQ(Shown(client.PutFile(Bg(), {}, dir + "/missing")),
            "open " + dir + "/missing: no such file or directory");
}

TEST(AgentClient, NoAnswerGivesAgentAndTheCause) {
  // A port with no listener makes the connection fail at once instead of running into a time
  // limit.
  int port = base::FreeLoopbackPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  AgentClient client = NewAgentClient(Bg(), base);
  auto r = client.Reach({"a:1"});
  ASSERT_FALSE(r.ok());
  // With no answer at all the text holds the full address, unlike the error texts for answered
  // requests, which give just method and path.
  EXPECT_EQ(r.error().Text(), "agent: POST " + base + "/reach: cannot connect to 127.0.0.1:" +
                                  std::to_string(port) + ": connection refused");
}

TEST(AgentClient, TheCallersContextAndTheClientsBothEndARequest) {
  FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  // The agent takes the request but does not answer, so nothing but a context can end the calls
  // below.
  agent.Hang("GET /records");
  AgentClient client = NewAgentClient(Bg(), agent.Base());
  auto [short_ctx, cancel_short] = Bg().WithTimeout(100ms);
  auto r = client.Records(short_ctx, "a");
  ASSERT_FALSE(r.ok());
  // A passed deadline counts as a cancellation for Is, although its text says "deadline exceeded".
  EXPECT_TRUE(r.error().Is(base::ErrCancelled()));
  EXPECT_EQ(r.error().Text(),
            "agent: GET " + agent.Base() + "/records?service=a: deadline exceeded");

  auto [run, cancel_run] = Bg().WithCancel();
  AgentClient bound = NewAgentClient(run, agent.Base());
  // The thread waits for the second request, as the first came from the call with the short
  // context. Cancelling earlier could end the call before anything was sent, and the test would
  // not cover a request in flight.
  std::thread canceller([&, cancel = cancel_run] {
    base::Eventually([&] { return agent.seen().size() >= 2; });
    cancel();
  });
  // The caller's context never ends here, so only the client's own can cut the request.
  auto cut = bound.Records(Bg(), "b");
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().Is(base::ErrCancelled())) << cut.error().Text();
  // Clean-up after a cancellation goes through a copy on a fresh context.
  EXPECT_FALSE(bound.Clear(Bg(), {"b"}).ok());
  AgentClient fresh = bound.WithContext(Bg().WithTimeout(10s).first);
  EXPECT_EQ(Shown(fresh.Clear(Bg(), {"b"})), "ok");
  EXPECT_EQ(fresh.Base, agent.Base());
}

TEST(AgentClient, WaitHealthyTriesUntilTheAgentAnswers200) {
  FakeAgent agent;
  ASSERT_TRUE(agent.ok());
  // Two failures and then a success need about 600 ms at one try every 300 ms, far below the limit
  // of 10 s.
  agent.Script("GET /health", {{503, ""}, {500, ""}, {200, ""}});
  AgentClient client = NewAgentClient(Bg(), agent.Base());
  EXPECT_EQ(Shown(client.WaitHealthy(10s)), "ok");
  std::vector<Seen> seen = agent.seen();
  // Fatal, because the next check reads the first entry. Exactly three also means that asking
  // stops at the first 200.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].content_type, "");  // the health check carries no content type

  agent.Script("GET /health", {{503, ""}});
  // A limit of 400 ms leaves room for a second try at about 300 ms. The error names the address
  // and not the last status.
  EXPECT_EQ(Shown(client.WaitHealthy(400ms)), "agent at " + agent.Base() + " is not healthy");
}

TEST(AgentClient, WaitHealthyKeepsTryingAfterARefusedConnection) {
  int port = base::FreeLoopbackPort();
  AgentClient client = NewAgentClient(Bg(), "http://127.0.0.1:" + std::to_string(port) + "/");
  // Declared outside the thread, which fills it, and read only after the join, so no lock is
  // needed.
  std::unique_ptr<FakeAgent> agent;
  std::thread later([&] {
    // The tries at 0 and about 300 ms are refused; the one at about 600 ms is the first that can
    // find the agent.
    std::this_thread::sleep_for(350ms);
    agent = std::make_unique<FakeAgent>(port);
  });
  auto r = client.WaitHealthy(10s);
  later.join();
  // Checked first, so that a port taken by someone else in the meantime is not mistaken for a
  // failure of the wait.
  ASSERT_TRUE(agent->ok());
  EXPECT_EQ(Shown(r), "ok");
}

TEST(AgentClient, TimeLimitOfAnHTTPAction) {
  // 5000 ms plus 60 s gives 65 s. Without a time-out of its own an action counts as 30 s, hence 90
  // s below.
  EXPECT_EQ(HTTPLimit({.TimeoutMs = 5000}), 65s);
  EXPECT_EQ(HTTPLimit({}), 90s);
}

TEST(WaitConsumers, TwoEmptyAnswersInARowMeanReady) {
  // The single empty answer in second place is not enough: "b" starts the count again, and only
  // the fourth and fifth are empty in a row, hence five calls.
  std::vector<Texts> answers = {{"a"}, {}, {"b"}, {}, {}};
  size_t calls = 0;
  auto r = WaitConsumers(
      Bg(), [&]() -> base::Result<Texts> { return answers[calls++]; }, 10s, 1ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(calls, 5u);
}

TEST(WaitConsumers, StillPendingAfterTheDeadlineIsNoError) {
  size_t calls = 0;
  // Each answer carries its call number, so comparing with `calls` shows that the wait gives the
  // newest answer and not an earlier one, and asks no more after it.
  auto r = WaitConsumers(
      Bg(),
      [&]() -> base::Result<Texts> { return Texts{"billing: orders " + std::to_string(++calls)}; },
      20ms, 5ms);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], "billing: orders " + std::to_string(calls));
  // With a limit of 20 ms and 5 ms between calls, the wait must ask again at least once before it
  // gives up.
  EXPECT_GE(calls, 2u);
}

TEST(WaitConsumers, AnErrorOrACancellationEndsTheWait) {
  auto failed = WaitConsumers(
      Bg(), []() -> base::Result<Texts> { return base::Errorf("agent: x"); }, 10s, 1ms);
  ASSERT_FALSE(failed.ok());
  // The error comes through unchanged, with nothing put in front.
  EXPECT_EQ(failed.error().Text(), "agent: x");
  auto [ctx, cancel] = Bg().WithCancel();
  // The context ends during the first call, which still gives a pending answer. The result must be
  // the context's error and not that list, and the pause of 10 s before the next call has to end
  // early.
  auto cancelled = WaitConsumers(
      ctx,
      [&, cancel = cancel]() -> base::Result<Texts> {
        cancel();
        return Texts{"a"};
      },
      10s, 10s);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::ErrCancelled()));
}

}  // namespace
}  // namespace morlisk::agentapi
