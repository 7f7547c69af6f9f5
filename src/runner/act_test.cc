#include <gtest/gtest.h>

#include "runner/fake_agent_test.h"

namespace morlisk::runner {
namespace {

using testing::Fixture;
using testing::parseFile;

const std::string kWsFile = std::string(MORLISK_TESTDATA) + "/ws/t.corvinth";

// The steps of a Before Scenario section.
std::vector<Step> hookSteps(const std::string& lines, const std::string& path = "t.corvinth") {
  auto file = parseFile(
      "Before Scenario:\n" + lines + "\nScenario: s\n  When [HTTP] GET /x inputs [web]\n", path);
  return file->BeforeScenario;
}

// A set-up step ("Given ..." or a mock line) of a scenario.
Step actionStep(const std::string& line, const std::string& path = "t.corvinth") {
  auto file = parseFile("Scenario: s\n  " + line + "\n  When [HTTP] GET /x inputs [web]\n", path);
  if (file->Scenarios.empty() || file->Scenarios[0]->Stages[0].Setup.empty()) {
    ADD_FAILURE() << "no step: " << line;
    return {};
  }
  return file->Scenarios[0]->Stages[0].Setup[0];
}

std::vector<const Step*> ptrs(const std::vector<Step>& steps) {
  std::vector<const Step*> out;
  for (const Step& s : steps) out.push_back(&s);
  return out;
}

TEST(InstallStubsTest, InstallsThenClearsEverything) {
  Fixture f;
  std::vector<Step> mocks = hookSteps(
      "  Mock [ledger] [HTTP] GET /rates responds 200 with {\"eur\": 1}\n"
      "  Mock [billing] [HTTP] POST /pay responds 201\n"
      "  Mock [billing] [HTTP] GET /pay/1 responds 404 with {\"e\": 1}\n"
      "  Fault [web] delays 2s\n"
      "  Fault [web] responds 503 with {\"error\": \"down\"}\n"
      "  Mock on (orders.created) with {\"id\": \"$id\"} outputs to (plain.topic) with {\"id\": "
      "\"$id\"}\n"
      "  [REDIS] executes \"SET k v\"\n");
  ASSERT_TRUE(f.r.installStubs(base::Context::Background(), ptrs(mocks), {}).ok());
  EXPECT_EQ(
      f.agent.calls,
      (Texts{
          R"(Stubs billing [{"method":"POST","path":"/pay","status":201},{"body":{"e":1},"method":"GET","path":"/pay/1","status":404}])",
          R"(Stubs ledger [{"body":{"eur":1},"method":"GET","path":"/rates","status":200}])",
          R"(Fault web {"body":{"error":"down"},"delayMs":2000,"status":503})",
          R"(KafkaMocks [{"match":{"id":"$id"},"reply":{"id":"$id"},"replyTopic":"plain.topic","topic":"orders.created"}])",
      }));
  EXPECT_EQ(f.r.stubbed, (std::set<std::string>{"billing", "ledger"}));
  EXPECT_EQ(f.r.faulty, (std::set<std::string>{"web"}));
  EXPECT_TRUE(f.r.mocking);

  f.agent.calls.clear();
  ASSERT_TRUE(f.r.installStubs(base::Context::Background(), {}, {}).ok());
  EXPECT_EQ(f.agent.calls,
            (Texts{"Stubs billing []", "Stubs ledger []", "Fault web {}", "KafkaMocks []"}));
  EXPECT_TRUE(f.r.stubbed.empty());
  EXPECT_TRUE(f.r.faulty.empty());
  EXPECT_FALSE(f.r.mocking);

  f.agent.calls.clear();
  ASSERT_TRUE(f.r.installStubs(base::Context::Background(), {}, {}).ok());
  EXPECT_TRUE(f.agent.calls.empty());
}

TEST(InstallStubsTest, TheSameStepsSendTheSameListsAgain) {
  Fixture f;
  std::vector<Step> mocks = hookSteps("  Mock [billing] [HTTP] POST /pay responds 201\n");
  ASSERT_TRUE(f.r.installStubs(base::Context::Background(), ptrs(mocks), {}).ok());
  ASSERT_TRUE(f.r.installStubs(base::Context::Background(), ptrs(mocks), {}).ok());
  EXPECT_EQ(f.agent.calls.size(), 2u);
  EXPECT_EQ(f.agent.calls[0], f.agent.calls[1]);
}

TEST(InstallStubsTest, AnEndingFaultIsSentOnlyWhereAFaultIsInstalled) {
  Fixture f;
  std::vector<Step> ends = hookSteps("  Fault [web] ends\n");
  ASSERT_TRUE(f.r.installStubs(base::Context::Background(), ptrs(ends), {}).ok());
  EXPECT_TRUE(f.agent.calls.empty());
  f.r.faulty = {"web"};
  ASSERT_TRUE(f.r.installStubs(base::Context::Background(), ptrs(ends), {}).ok());
  EXPECT_EQ(f.agent.calls, (Texts{"Fault web {}"}));
  EXPECT_TRUE(f.r.faulty.empty());
}

TEST(InstallStubsTest, AMockForAServiceThatIsNotDeployedStopsInNameOrder) {
  Fixture f;
  std::vector<Step> mocks = hookSteps(
      "  Mock [web] [HTTP] GET /a responds 200\n"
      "  Mock [mailer] [HTTP] GET /a responds 200\n"
      "  Mock [billing] [HTTP] GET /a responds 200\n");
  auto got = f.r.installStubs(base::Context::Background(), ptrs(mocks), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "Mock [mailer]: the service is not deployed in this flow (no service of the flow "
            "calls it)");
  EXPECT_EQ(f.agent.calls, (Texts{R"(Stubs billing [{"method":"GET","path":"/a","status":200}])"}));
  EXPECT_EQ(f.r.stubbed, (std::set<std::string>{"billing"}));
}

TEST(InstallStubsTest, AgentErrorsKeepTheirCause) {
  Fixture f;
  std::vector<Step> mocks = hookSteps("  Mock [billing] [HTTP] GET /a responds 200\n");
  f.agent.failing["Stubs"] = "agent POST /stubs: refused";
  auto got = f.r.installStubs(base::Context::Background(), ptrs(mocks), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "Mock [billing]: agent POST /stubs: refused");
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->Text(), "agent POST /stubs: refused");
  EXPECT_TRUE(f.r.stubbed.empty());
}

TEST(InstallStubsTest, AProtobufAnswerIsEncodedAndAFailureNamesTheLine) {
  Fixture f;
  std::vector<Step> ok =
      hookSteps("  Mock [web] [HTTP] POST /orders responds 200 with {\"id\": \"7\"}\n");
  ASSERT_TRUE(f.r.installStubs(base::Context::Background(), ptrs(ok), {}).ok());
  EXPECT_EQ(
      f.agent.calls,
      (Texts{
          R"(Stubs web [{"headers":{"Content-Type":"application/x-protobuf"},"method":"POST","path":"/orders","raw":"CgE3","status":200}])"}));
  std::vector<Step> bad =
      hookSteps("  Mock [web] [HTTP] POST /orders responds 200 with {\"id\": {\"x\": 1}}\n");
  auto got = f.r.installStubs(base::Context::Background(), ptrs(bad), {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Text().starts_with("line 4: POST /orders of [web]: it is not a Order"))
      << got.error().Text();
}

TEST(WithFaultTest, Table) {
  auto step = [](auto set) {
    Step s;
    s.Kind = corvinth::KindFault;
    set(s);
    return s;
  };
  agentapi::Fault slow{.DelayMs = 2000};
  agentapi::Fault down{.DelayMs = 2000, .Unreachable = true};
  struct Row {
    std::string name;
    agentapi::Fault current;
    Step step;
    std::string want;
  } rows[] = {
      {"a delay",
       {},
       step([](Step& s) { s.Delay = std::chrono::milliseconds(1500); }),
       R"({"delayMs":1500})"},
      {"under 1 ms", {}, step([](Step& s) { s.Delay = std::chrono::microseconds(500); }), "{}"},
      {"unreachable keeps the delay", slow, step([](Step& s) { s.Unreachable = true; }),
       R"({"delayMs":2000,"unreachable":true})"},
      {"a response after unreachable", down, step([](Step& s) {
         s.Status = 503;
         s.Headers = {{"Retry-After", "1"}};
         s.HasBody = true;
         s.Body = json::Value("busy");
       }),
       R"({"body":"busy","delayMs":2000,"headers":{"Retry-After":"1"},"status":503})"},
      {"ends drops everything", down, step([](Step& s) { s.Ends = true; }), "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(agentapi::Encode(withFault(row.current, row.step)), row.want);
  }
}

TEST(ActTest, Table) {
  struct Row {
    std::string name, line;
    base::Duration timeout;
    std::string call;  // the agent call it makes
  } rows[] = {
      {"HTTP with a short time-out", "Given [HTTP] POST /charges inputs [billing] with {\"n\": 1}",
       std::chrono::seconds(10),
       R"(HTTP {"body":{"n":1},"method":"POST","path":"/charges","port":8081,"service":"billing","timeoutMs":30000})"},
      {"HTTP with a long time-out", "Given [HTTP] GET /x inputs [billing]",
       std::chrono::seconds(45),
       R"(HTTP {"method":"GET","path":"/x","port":8081,"service":"billing","timeoutMs":45000})"},
      {"protobuf endpoint",
       "Given [HTTP] POST /orders inputs [web] with {\"sku\": \"a\", \"count\": 2}",
       std::chrono::seconds(10),
       R"(HTTP {"headers":{"Accept":"application/x-protobuf, application/json","Content-Type":"application/x-protobuf"},"method":"POST","path":"/orders","port":8080,"raw":"CgFhEAI=","service":"web","timeoutMs":30000})"},
      {"a lower-case accept stays alone",
       "Given [HTTP] GET /orders/7 inputs [web] headers {\"accept\": \"*/*\"}",
       std::chrono::seconds(10),
       R"(HTTP {"headers":{"accept":"*/*"},"method":"GET","path":"/orders/7","port":8080,"service":"web","timeoutMs":30000})"},
      {"Kafka with JSON and no schema",
       "Given [KAFKA_MESSAGE] inputs to (plain.topic) with {\"id\": 1}",
       {},
       R"(Produce {"topic":"plain.topic","value":{"id":1}})"},
      {"Kafka with the publisher's schema",
       "Given [KAFKA_MESSAGE] inputs to (orders.created) with {\"id\": 1}",
       {},
       R"(Produce {"schema":{"raw":true,"text":"{\"type\": \"record\")"},
      {"raw bytes go without the topic's schema",
       "Given [KAFKA_MESSAGE] inputs to (orders.created) with raw \"base64:aGk=\"",
       {},
       R"(Produce {"raw":"aGk=","topic":"orders.created"})"},
      {"RabbitMQ",
       "Given [RABBITMQ] inputs to (shop/paid) headers {\"h\": \"1\"} with {\"a\": 1}",
       {},
       R"(Send rabbitmq {"headers":{"h":"1"},"topic":"shop/paid","value":{"a":1}})"},
      {"SQL",
       "Given [SQL] executes \"DELETE FROM t\" on [billing]",
       {},
       R"(SQL {"query":false,"sql":"DELETE FROM t","url":")"},
      {"S3 object",
       "Given [S3] inputs to (invoices/a.json) with {\"a\": 1}",
       {},
       R"(PutObject {"body":"{\"a\":1}","bucket":"invoices","contentType":"application/json","key":"a.json"})"},
      {"S3 bytes",
       "Given [S3] inputs to (invoices/a.bin) with \"base64:aGk=\"",
       {},
       R"(PutObject {"body":"base64:aGk=","bucket":"invoices","contentType":"application/octet-stream","key":"a.bin"})"},
      {"S3 text",
       "Given [S3] inputs to (invoices/a.txt) with \"hello\"",
       {},
       R"(PutObject {"body":"hello","bucket":"invoices","contentType":"text/plain; charset=utf-8","key":"a.txt"})"},
      {"Redis with a body",
       "Given [REDIS] executes \"SET k\" with {\"v\": 1}",
       {},
       R"(Redis {"addr":"redis:6379","args":["SET","k","{\"v\":1}"]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    auto got = f.r.act(base::Context::Background(), row.timeout, {}, actionStep(row.line));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(f.agent.calls.size(), 1u);
    EXPECT_TRUE(f.agent.calls[0].starts_with(row.call)) << f.agent.calls[0];
  }
}

TEST(ActTest, AFileIsSentOnlyFromInsideTheWorkspace) {
  Fixture f;
  auto ok = f.r.act(
      base::Context::Background(), {}, {},
      actionStep("Given [S3] inputs to (invoices/i.json) from \"data/invoice.json\"", kWsFile));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(
      f.agent.calls,
      (Texts{
          R"(PutFile {"body":"","bucket":"invoices","contentType":"application/json","key":"i.json"} )" +
          std::string(MORLISK_TESTDATA) + "/ws/data/invoice.json"}));
  for (std::string file : {"data/outside.json", "data"}) {
    SCOPED_TRACE(file);
    auto refused = f.r.act(
        base::Context::Background(), {}, {},
        actionStep("Given [S3] inputs to (invoices/i.json) from \"" + file + "\"", kWsFile));
    ASSERT_FALSE(refused.ok());
  }
  EXPECT_EQ(f.agent.calls.size(), 1u);
}

TEST(ActTest, HeaderValuesWithLineBreaksFailTheStep) {
  Fixture f;
  corvinth::Scenario s = testing::scenarioOf(
      "  When [HTTP] POST /orders inputs [web]\n"
      "  Then [web] [HTTP] responds 200 with {\"t\": \"$t\"}\n"
      "  When [HTTP] GET /x inputs [web] headers {\"X-T\": \"$t\"}\n");
  auto got = f.r.act(base::Context::Background(), {}, {{"t", json::Value("a\r\nX-Evil: 1")}},
                     *s.Stages.at(1).When);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "header 'X-T' cannot hold a line break or a NUL character");
  EXPECT_TRUE(f.agent.calls.empty());
}

TEST(ActTest, ErrorsBeforeAndOfTheCall) {
  Fixture f;
  auto unknown = f.r.act(base::Context::Background(), {}, {},
                         actionStep("Given [HTTP] GET /x inputs [nobody]"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "service 'nobody' is not in the workspace catalog");
  Step mock = actionStep("Mock [web] [HTTP] GET /x responds 200");
  auto not_action = f.r.act(base::Context::Background(), {}, {}, mock);
  ASSERT_FALSE(not_action.ok());
  EXPECT_EQ(not_action.error().Text(), "line 4: not an action");
  f.agent.failing["HTTP"] = "agent: timeout";
  auto failed =
      f.r.act(base::Context::Background(), {}, {}, actionStep("Given [HTTP] GET /x inputs [web]"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "agent: timeout");
}

TEST(HooksTest, RunsActionsOnlyAndNamesTheLine) {
  Fixture f;
  std::vector<Step> steps = hookSteps(
      "  Mock [billing] [HTTP] GET /a responds 200\n"
      "  [REDIS] executes \"SET k v\"\n"
      "  [HTTP] GET /x inputs [web]\n");
  f.agent.http = [](const agentapi::HTTPAction&) {
    return agentapi::HTTPResult{.Status = 404, .Body = "nope"};
  };
  Vars vars;
  auto got = f.r.hooks(base::Context::Background(), "Before Scenario", steps,
                       std::chrono::seconds(10), vars);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "Before Scenario line 6: GET /x answered 404: nope");
  ASSERT_EQ(f.agent.calls.size(), 2u);
  EXPECT_TRUE(f.agent.calls[0].starts_with("Redis "));
}

TEST(SchemaOfTest, AvroProtobufOrNone) {
  auto lw = testing::fixtureWorkspace();
  auto avro = SchemaOf(*lw, "orders.created");
  ASSERT_TRUE(avro.ok()) << avro.error().Text();
  ASSERT_TRUE(avro->has_value());
  EXPECT_EQ((*avro)->Type, "AVRO");
  EXPECT_TRUE((*avro)->Raw);
  EXPECT_NE((*avro)->Text.find("\"name\": \"Order\""), std::string::npos) << (*avro)->Text;
  auto proto = SchemaOf(*lw, "web.audit");
  ASSERT_TRUE(proto.ok()) << proto.error().Text();
  ASSERT_TRUE(proto->has_value());
  EXPECT_EQ((*proto)->Type, "PROTOBUF");
  EXPECT_EQ((*proto)->Message, "shop.Order");
  EXPECT_FALSE((*proto)->Raw);
  EXPECT_TRUE((*proto)->Text.starts_with("syntax = \"proto3\";"));
  EXPECT_TRUE((*proto)->Files.empty());
  auto none = SchemaOf(*lw, "plain.topic");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(RawTopicsTest, NamesTheTopicsWithoutRegistry) {
  Fixture f;
  ASSERT_TRUE(
      f.r.rawTopics(base::Context::Background(), {"orders.created", "web.audit", "plain.topic"})
          .ok());
  ASSERT_EQ(f.agent.calls.size(), 1u);
  EXPECT_TRUE(f.agent.calls[0].starts_with(R"(RawTopics {"orders.created":{"raw":true,"text":)"))
      << f.agent.calls[0];
  EXPECT_EQ(f.agent.calls[0].find("web.audit"), std::string::npos);
}

TEST(KafkaMockTest, TheReplyCarriesItsTopicsSchema) {
  Fixture f;
  std::vector<Step> mocks = hookSteps(
      "  Mock on (plain.topic) with {\"id\": \"$id\"} outputs to (web.audit) with {\"id\": "
      "\"$id\"}\n");
  ASSERT_TRUE(f.r.installStubs(base::Context::Background(), ptrs(mocks), {}).ok());
  ASSERT_EQ(f.agent.calls.size(), 1u);
  EXPECT_NE(f.agent.calls[0].find(R"("replySchema":{"message":"shop.Order")"), std::string::npos)
      << f.agent.calls[0];
}

}  // namespace
}  // namespace morlisk::runner
