// The built agent program driven over HTTP, against real servers and stand-ins on loopback.
#include "agent/service.h"

#include <gtest/gtest.h>

#include "agent/kafka_mock_test.h"
#include "agent/running_test.h"
#include "agent/servers_test.h"
#include "agentapi/rabbitmq_server_test.h"
#include "base/files.h"
#include "base/text.h"

namespace morlisk::agent {
namespace {

using testing::Agent;
using testing::ErrorOf;
using testing::Standin;

TEST(AuthorizedTest, OnlyTheExactBearerToken) {
  EXPECT_TRUE(Authorized("Bearer tok", "tok"));
  EXPECT_FALSE(Authorized("Bearer tok2", "tok"));
  EXPECT_FALSE(Authorized("bearer tok", "tok"));
  EXPECT_FALSE(Authorized("tok", "tok"));
  EXPECT_FALSE(Authorized("Bearer ", ""));
}

TEST(FromLoopbackTest, LoopbackPeersOnly) {
  for (const char* yes : {"127.0.0.1:5", "127.8.9.1:1", "[::1]:80", "[::ffff:127.0.0.1]:9"}) {
    EXPECT_TRUE(FromLoopback(yes)) << yes;
  }
  for (const char* no : {"10.0.0.1:5", "[::2]:1", "128.0.0.1:1", "1127.0.0.1:1", ""}) {
    EXPECT_FALSE(FromLoopback(no)) << no;
  }
}

TEST(AgentOverHTTPTest, CallersAreToldByTheirPods) {
  Standin kube("kube");
  Standin proxy("proxy");
  auto account = base::MakeTempDir("account");
  ASSERT_TRUE(account.ok());
  ASSERT_TRUE(base::WriteFile(*account + "/token", "sa-token\n").ok());
  ASSERT_TRUE(base::WriteFile(*account + "/namespace", "flow-1").ok());
  Agent agent({{"MORLISK_KUBE_API", kube.url()},
               {"MORLISK_SERVICE_ACCOUNT", *account},
               {"MORLISK_PROXY_ADMIN", proxy.hostport()},
               {"SQS", "http://127.0.0.1:1"}});
  auto records = agent.Ok<std::vector<agentapi::Record>>(agent.Get("/records?service=orders"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Caller, "billing");
  auto messages = agent.Ok<std::vector<agentapi::Message>>(agent.Get("/brokers/sqs/messages"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].From, "billing");
  (void)base::RemoveAll(*account);
}

TEST(PodsTest, NamesOfPodsAndUnknownAddresses) {
  Standin kube("kube");
  auto account = base::MakeTempDir("account");
  ASSERT_TRUE(account.ok());
  ASSERT_TRUE(base::WriteFile(*account + "/token", "sa-token").ok());
  ASSERT_TRUE(base::WriteFile(*account + "/namespace", "flow-1").ok());
  Pods pods(PodsSettings{kube.url(), *account, "10.0.0.1"});
  auto bg = base::Context::Background();
  EXPECT_EQ(pods.Caller(bg, "10.0.0.7"), "billing");
  EXPECT_EQ(pods.Caller(bg, "10.0.0.8"), "orders");
  EXPECT_EQ(pods.Caller(bg, "10.0.0.1"), "morlisk-agent");
  EXPECT_EQ(pods.Caller(bg, "10.9.9.9"), "");
  EXPECT_EQ(pods.Caller(bg, ""), "");
  ASSERT_TRUE(base::WriteFile(*account + "/token", "other").ok());
  Pods refused(PodsSettings{kube.url(), *account, ""});
  EXPECT_EQ(refused.Caller(bg, "10.0.0.7"), "");
  (void)base::RemoveAll(*account);
  EXPECT_EQ(ServiceOfLabel("a-proxy"), "a");
  EXPECT_EQ(ServiceOfLabel("-proxy"), "-proxy");
  EXPECT_EQ(ServiceOfLabel("orders"), "orders");
}

TEST(AgentOverHTTPTest, HealthTokenAndBadRequests) {
  Agent agent({});
  auto health = agent.Do("GET", "/health", "", "");
  EXPECT_EQ(health.status, 200) << health.body;
  struct Case {
    std::string method, path, body, token;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/sql", "{}", "", 401, "the request does not carry the agent's token"},
           {"POST", "/sql", "{}", "wrong", 401, "the request does not carry the agent's token"},
           {"POST", "/sql", "{\"url\":1}", "tok", 400,
            "the request body cannot be read: 'url' holds a number where a string was expected"},
           {"POST", "/sql", "not json", "tok", 400, "the request body cannot be read: "},
           {"POST", "/brokers/nats/send", "{}", "tok", 400,
            "unknown broker \"nats\": expected rabbitmq or sqs"},
           {"POST", "/nats/consumers", "{}", "tok", 400,
            "unknown broker \"nats\": expected kafka, rabbitmq or sqs"},
           {"POST", "/kafka/produce", "{\"topic\":\"t\"}", "tok", 500,
            "Kafka is not set up for this agent"},
           {"POST", "/s3/buckets", "{\"buckets\":[\"b\"]}", "tok", 500,
            "S3 is not set up for this agent"},
           {"GET", "/records", "", "tok", 500, "the request names no service"},
       }) {
    auto a = agent.Do(c.method, c.path, c.body, c.token);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(ErrorOf(a).rfind(c.error, 0), 0u) << c.path << ": " << ErrorOf(a);
  }
}

TEST(AgentOverHTTPTest, SQLSeededAndResetWithKeep) {
  ASSERT_NE(testing::Postgres(), nullptr);
  auto* redis = testing::Redis();
  ASSERT_NE(redis, nullptr);
  Agent agent({});
  std::string url = testing::PostgresURL();
  json::Object req;
  req["url"] = json::Value(url);
  req["sql"] = json::Value(
      "DROP TABLE IF EXISTS seed, orders; CREATE TABLE seed (id int); CREATE TABLE orders (id "
      "int, note text); INSERT INTO seed VALUES (1); INSERT INTO orders VALUES (1, 'a'), (2, 'b')");
  req["query"] = json::Value(false);
  req["script"] = json::Value(true);
  auto made = agent.Ok<agentapi::SQLResult>(agent.Post("/sql", json::Write(json::Value(req))));
  EXPECT_EQ(made.Affected, 3);

  auto rows = agent.Post("/sql", agentapi::Encode(agentapi::SQLRequest{
                                     url, "SELECT id, note FROM orders ORDER BY id", true, false}));
  EXPECT_EQ(rows.status, 200);
  EXPECT_EQ(rows.body, R"({"affected":0,"rows":[{"id":1,"note":"a"},{"id":2,"note":"b"}]})");

  auto bad = agent.Post("/sql", agentapi::Encode(agentapi::SQLRequest{url, "SELEKT 1", true, false}));
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(ErrorOf(bad).find("syntax error"), std::string::npos) << bad.body;

  agentapi::SeededRequest seeded_req;
  seeded_req.Databases = agentapi::Texts{url};
  // Only the seed table was there "after the deploy".
  ASSERT_EQ(agent.Post("/sql", agentapi::Encode(agentapi::SQLRequest{url, "DELETE FROM orders", false, false})).status, 200);
  auto seeded = agent.Ok<agentapi::SeededResult>(agent.Post("/seeded", agentapi::Encode(seeded_req)));
  ASSERT_TRUE(seeded.Tables.has_value());
  EXPECT_EQ(seeded.Tables->at(url), (agentapi::Texts{"seed"}));

  ASSERT_EQ(agent.Post("/sql", agentapi::Encode(agentapi::SQLRequest{url, "INSERT INTO orders VALUES (3, 'c'); INSERT INTO seed VALUES (2)", false, true})).status, 200);
  ASSERT_TRUE(redis->Cli({"SET", "session", "x"}).ok());
  agentapi::ResetRequest reset;
  reset.Databases = {url};
  reset.Keep = {{url, {"seed"}}};
  reset.Redis = redis->addr();
  auto result = agent.Ok<agentapi::ResetResult>(agent.Post("/reset", agentapi::Encode(reset)));
  EXPECT_EQ(result.WaitedMs, 0);
  auto count = agent.Post("/sql", agentapi::Encode(agentapi::SQLRequest{
                                      url, "SELECT (SELECT count(*) FROM orders) AS o, (SELECT count(*) FROM seed) AS s", true, false}));
  EXPECT_EQ(count.body, R"({"affected":0,"rows":[{"o":0,"s":2}]})");
  auto keys = redis->Cli({"DBSIZE"});
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(base::TrimSpace(*keys), "0");
}

TEST(AgentOverHTTPTest, RedisOverHTTP) {
  auto* redis = testing::Redis();
  ASSERT_NE(redis, nullptr);
  Agent agent({});
  auto set = agent.Ok<agentapi::RedisResult>(
      agent.Post("/redis", agentapi::Encode(agentapi::RedisRequest{redis->addr(), {"SET", "k", "v"}, ""})));
  EXPECT_EQ(set.Others, agentapi::Texts{"OK"});
  auto read = agent.Post("/redis", agentapi::Encode(agentapi::RedisRequest{redis->addr(), {}, "k"}));
  EXPECT_EQ(read.body, R"({"keys":[{"name":"k","ttlMs":-1,"type":"string","value":"v"}]})");
}

TEST(AgentOverHTTPTest, KafkaProduceMarkMessagesAndMocks) {
  testing::MockCluster cluster;
  cluster.Topic("orders", 1);
  cluster.Topic("replies", 1);
  Agent agent({{"KAFKA", cluster.bootstrap()}});
  EXPECT_EQ(agent.Post("/kafka/mark", R"({"topics":["orders"]})").status, 200);
  auto sent = agent.Post("/kafka/produce", R"({"topic":"orders","headers":{"h":"1"},"value":{"id":7}})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_EQ(agent.Post("/kafka/produce", R"({"topic":"orders","raw":"AP8="})").status, 200);
  auto messages = agent.Ok<std::vector<agentapi::Message>>(agent.Get("/kafka/messages?topic=orders"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Value, R"({"id":7})");
  EXPECT_EQ(messages[0].From, "morlisk-agent");
  EXPECT_EQ(messages[0].Headers, (agentapi::Headers{{"h", "1"}}));
  EXPECT_EQ(messages[1].Value, "base64:AP8=");

  auto mocks = agent.Post("/kafka/mocks",
                          R"({"mocks":[{"topic":"orders","match":{"id":8},"replyTopic":"replies","reply":{"ok":true}}]})");
  ASSERT_EQ(mocks.status, 200) << mocks.body;
  ASSERT_EQ(agent.Post("/kafka/produce", R"({"topic":"orders","value":{"id":8,"x":1}})").status, 200);
  std::vector<agentapi::Message> replies;
  ASSERT_TRUE(base::Eventually([&] {
    replies = agent.Ok<std::vector<agentapi::Message>>(agent.Get("/kafka/messages?topic=replies"));
    return !replies.empty();
  }));
  EXPECT_EQ(replies[0].Value, R"({"ok":true})");
  EXPECT_TRUE(replies[0].Mocked);

  auto activity = agent.Ok<agentapi::Activity>(agent.Post("/activity", R"({"services":null,"kafka":false})"));
  EXPECT_FALSE(activity.Busy);
}

TEST(AgentOverHTTPTest, S3BucketsMarksPutsFilesAndObjects) {
  Standin s3("s3");
  Agent agent({{"S3_ENDPOINT", s3.hostport()}, {"S3_ACCESS_KEY", "AKTEST"}, {"S3_SECRET_KEY", "test-secret"}});
  ASSERT_EQ(agent.Post("/s3/buckets", R"({"buckets":["docs","docs"]})").status, 200);
  ASSERT_EQ(agent.Post("/s3/put", R"({"bucket":"docs","key":"old.txt","body":"before","contentType":"text/plain"})").status, 200);
  ASSERT_EQ(agent.Post("/s3/mark", R"({"buckets":["docs"]})").status, 200);
  auto put = agent.Post("/s3/put", R"({"bucket":"docs","key":"a b/c.json","body":"{\"n\":1}","contentType":"application/json","headers":{"owner":"ann"}})");
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_EQ(agent.Post("/s3/put", R"({"bucket":"docs","key":"bin","body":"base64:AP8=","contentType":"application/octet-stream"})").status, 200);

  std::string object = base::QueryEscape(R"({"bucket":"docs","key":"file.txt","contentType":"text/plain"})");
  auto file = agent.Do("POST", "/s3/file?object=" + object, "streamed bytes");
  ASSERT_EQ(file.status, 200) << file.body;

  auto objects = agent.Ok<agentapi::ObjectsResult>(agent.Post("/s3/objects", R"({"bucket":"docs","key":"*"})"));
  ASSERT_TRUE(objects.Objects.has_value());
  std::map<std::string, agentapi::Object> by_key;
  for (const auto& o : *objects.Objects) by_key[o.Key] = o;
  EXPECT_EQ(by_key.size(), 3u) << "old.txt was there at the mark";
  EXPECT_EQ(by_key["a b/c.json"].Body, "{\"n\":1}");
  EXPECT_EQ(by_key["a b/c.json"].Headers->at("owner"), "ann");
  EXPECT_TRUE(by_key["a b/c.json"].Mine);
  EXPECT_EQ(by_key["bin"].Body, "base64:AP8=");
  EXPECT_EQ(by_key["file.txt"].Body, "streamed bytes");

  auto one = agent.Ok<agentapi::ObjectsResult>(agent.Post("/s3/objects", R"({"bucket":"docs","key":"bin"})"));
  EXPECT_EQ(one.Objects->size(), 1u);
  auto missing = agent.Post("/s3/objects", R"({"bucket":"nosuch","key":"*"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(ErrorOf(missing), "cannot list bucket nosuch: 404 Not Found NoSuchBucket: no bucket");

  ASSERT_EQ(agent.Post("/reset", R"({"s3":true,"kafka":false})").status, 200);
  auto after = agent.Ok<agentapi::ObjectsResult>(agent.Post("/s3/objects", R"({"bucket":"docs","key":"*"})"));
  EXPECT_TRUE(after.Objects->empty());
}

TEST(AgentOverHTTPTest, S3SignatureRefused) {
  Standin s3("s3");
  Agent agent({{"S3_ENDPOINT", s3.hostport()}, {"S3_ACCESS_KEY", "AKTEST"}, {"S3_SECRET_KEY", "wrong"}});
  auto r = agent.Post("/s3/buckets", R"({"buckets":["docs"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r).rfind("cannot create bucket docs: 403 Forbidden SignatureDoesNotMatch", 0), 0u)
      << ErrorOf(r);
}

TEST(AgentOverHTTPTest, SQSQueuesSendAndPurge) {
  Standin sqs("sqs");
  Standin proxy("proxy");
  Agent agent({{"SQS", sqs.url()}, {"MORLISK_PROXY_ADMIN", proxy.hostport()}});
  ASSERT_EQ(agent.Post("/sqs/queues", R"({"queues":["jobs","jobs.fifo"]})").status, 200);
  auto sent = agent.Post("/brokers/sqs/send", R"({"topic":"jobs","headers":{"k":"v"},"value":{"a":1}})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_EQ(agent.Post("/brokers/sqs/send", R"({"topic":"jobs.fifo","value":"x"})").status, 200);
  auto missing = agent.Post("/brokers/sqs/send", R"({"topic":"nosuch","value":"x"})");
  EXPECT_EQ(ErrorOf(missing), "SQS GetQueueUrl: 400 Bad Request: The specified queue does not exist.");
  auto pending = agent.Ok<agentapi::ConsumersResult>(
      agent.Post("/sqs/consumers", R"({"consumers":[{"service":"worker","topic":"nosuch"},{"service":"w2","topic":"jobs"}]})"));
  EXPECT_EQ(pending.Pending, agentapi::Texts{"worker: no queue nosuch yet"});

  // What the SQS proxy recorded comes back as messages.
  auto messages = agent.Ok<std::vector<agentapi::Message>>(agent.Get("/brokers/sqs/messages"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Topic, "jobs");
  EXPECT_EQ(messages[0].Value, "hi");
  EXPECT_EQ(messages[0].Headers, (agentapi::Headers{{"k", "v"}}));
  ASSERT_EQ(agent.Post("/brokers/sqs/mark", "").status, 200);
  EXPECT_TRUE(agent.Ok<std::vector<agentapi::Message>>(agent.Get("/brokers/sqs/messages")).empty());

  http::ClientRequest count;
  count.method = "POST";
  count.url = sqs.url() + "/";
  count.body = "Action=_Count";
  auto before = http::Client().Do(base::Context::Background(), count);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->body, R"({"jobs": 1, "jobs.fifo": 1})");
  ASSERT_EQ(agent.Post("/reset", R"({"sqs":true,"kafka":false})").status, 200);
  auto after = http::Client().Do(base::Context::Background(), count);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->body, R"({"jobs": 0, "jobs.fifo": 0})");
}

TEST(AgentOverHTTPTest, ConsulKeysFrontAndReset) {
  Standin consul("consul");
  int front = base::FreeLoopbackPort();
  Agent agent({{"CONSUL", consul.url()},
               {"CONSUL_SERVICES", R"([{"service":"orders","port":8080,"name":"orders-api","tags":["v1"]}])"},
               {"MORLISK_CONSUL_FRONT_HOST", "127.0.0.1"},
               {"MORLISK_CONSUL_FRONT_PORT", std::to_string(front)}});
  ASSERT_EQ(agent.Post("/consul", R"({"kv":{"app/a":"MQ==","app/b":"Mg=="}})").status, 200);
  // Services read Consul through the front, without the token.
  http::ClientRequest get;
  get.url = "http://127.0.0.1:" + std::to_string(front) + "/v1/kv/app/a";
  auto through = http::Client().Do(base::Context::Background(), get);
  ASSERT_TRUE(through.ok()) << through.error().Text();
  EXPECT_EQ(through->status, 200);
  EXPECT_EQ(through->body, R"([{"Key": "app/a", "Value": "MQ=="}])");
  http::ClientRequest services;
  services.url = consul.url() + "/_services";
  ASSERT_TRUE(base::Eventually([&] {
    auto r = http::Client().Do(base::Context::Background(), services);
    return r.ok() && r->body.find("orders-api") != std::string::npos;
  }));

  ASSERT_EQ(agent.Post("/consul", R"({"kv":{"app/c":"Mw=="}})").status, 200);
  ASSERT_EQ(agent.Post("/reset", R"({"kafka":false,"consul":{"kv":{"app/a":"OQ=="}}})").status, 200);
  get.url = consul.url() + "/v1/kv/?recurse=true";
  auto all = http::Client().Do(base::Context::Background(), get);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->body, R"([{"Key": "app/a", "Value": "OQ=="}])");
}

TEST(AgentOverHTTPTest, CallsIntoTheCluster) {
  Standin echo("echo");
  Agent agent({});
  std::string port = base::Split(echo.hostport(), ":")[1];
  auto r = agent.Ok<agentapi::HTTPResult>(agent.Post(
      "/http", R"({"service":"127.0.0.1","port":)" + port +
                   R"(,"method":"post","path":"/orders?id=1","headers":{"X-A":"1"},"body":{"n":1}})"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.at("X-Echo"), "yes");
  auto echoed = json::Parse(r.Body);
  ASSERT_TRUE(echoed.ok()) << r.Body;
  EXPECT_EQ(json::Write(*echoed->Find("path")), R"("/orders?id=1")");
  EXPECT_EQ(json::Write(*echoed->Find("body")), R"("{\"n\":1}")");
  EXPECT_EQ(json::Write(*echoed->Find("headers")->Find("content-type")), R"("application/json")");

  auto bin = agent.Ok<agentapi::HTTPResult>(agent.Post(
      "/http", R"({"service":"127.0.0.1","port":)" + port + R"(,"method":"GET","path":"/binary","raw":"AAE="})"));
  EXPECT_EQ(bin.Status, 201);
  EXPECT_EQ(bin.Body, "base64:AP9vaw==");

  struct Case {
    std::string body, error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"service":"a/b","port":80,"method":"GET","path":"/"})",
            "the service name \"a/b\" is not a host name"},
           {R"({"service":"a","port":80,"method":"GET","path":"x"})",
            "the path \"x\" does not begin with \"/\""},
           {R"({"service":"a","port":80,"method":"GET","path":"/","headers":{"X":"a\r\nB: c"}})",
            ""},
       }) {
    auto bad = agent.Post("/http", c.body);
    EXPECT_EQ(bad.status, 500) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(bad), c.error);
    }
  }
  auto slow = agent.Post("/http", R"({"service":"127.0.0.1","port":)" +
                                      std::to_string(base::FreeLoopbackPort()) +
                                      R"(,"method":"GET","path":"/","timeoutMs":500})");
  EXPECT_EQ(slow.status, 500);
}

TEST(AgentOverHTTPTest, SchemaRegistryAndProxies) {
  Standin registry("registry");
  Standin proxy("proxy");
  Agent agent({{"SCHEMA_REGISTRY", registry.url()}, {"MORLISK_PROXY_ADMIN", proxy.hostport()}});
  auto schema = agent.Post("/kafka/schema",
                           R"({"topic":"orders","schema":{"type":"PROTOBUF","text":"syntax = \"proto3\";","files":[{"name":"dep.proto","text":"x"}],"imports":["dep.proto"]}})");
  ASSERT_EQ(schema.status, 200) << schema.body;
  std::string log = json::Write(registry.Log());
  EXPECT_NE(log.find("/subjects/dep.proto/versions"), std::string::npos) << log;
  EXPECT_NE(log.find("/subjects/orders-value/versions"), std::string::npos) << log;
  auto bad = agent.Post("/kafka/schema", R"({"topic":"t","schema":{"type":"AVRO","text":"bad"}})");
  EXPECT_EQ(ErrorOf(bad).rfind("the schema registry refused t-value: 422", 0), 0u) << ErrorOf(bad);

  auto records = agent.Ok<std::vector<agentapi::Record>>(agent.Get("/records?service=orders"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].RemoteIP, "10.0.0.7");
  EXPECT_EQ(agent.Post("/stubs", R"({"service":"orders","stubs":[]})").status, 200);
  auto refused = agent.Post("/stubs", R"({"service":"orders","stubs":[{"method":"refuse"}]})");
  EXPECT_EQ(ErrorOf(refused), "the recording proxy of orders: the stub is refused");
  EXPECT_EQ(agent.Post("/fault", R"({"service":"orders","fault":{"delayMs":5}})").status, 200);
  EXPECT_EQ(agent.Post("/records/clear", R"({"services":["orders"]})").status, 200);
  auto activity = agent.Ok<agentapi::Activity>(agent.Post("/activity", R"({"services":["orders"]})"));
  EXPECT_EQ(activity.Seen, 7);
}

TEST(AgentOverHTTPTest, RabbitMQDefinitionsSendMessagesConsumersAndReset) {
  auto* broker = testing::Broker();
  ASSERT_NE(broker, nullptr);
  Agent agent({{"RABBITMQ", "amqp://guest:guest@127.0.0.1:" + std::to_string(broker->amqp_port())}});
  auto defs = agent.Post("/rabbitmq/definitions",
                         R"({"exchanges":[{"name":"events","type":"fanout","durable":true,"auto_delete":false,"internal":false}],)"
                         R"("queues":[{"name":"mail","durable":true,"auto_delete":false,"arguments":{"x-max-length":100}}],)"
                         R"("bindings":[{"source":"events","destination":"mail","destination_type":"queue","routing_key":""}]})");
  ASSERT_EQ(defs.status, 200) << defs.body;
  ASSERT_EQ(agent.Post("/brokers/rabbitmq/mark", "").status, 200);
  ASSERT_EQ(agent.Post("/brokers/rabbitmq/send", R"({"topic":"events","value":{"n":1}})").status, 200);
  std::vector<agentapi::Message> seen;
  ASSERT_TRUE(base::Eventually([&] {
    seen = agent.Ok<std::vector<agentapi::Message>>(agent.Get("/brokers/rabbitmq/messages"));
    return !seen.empty();
  }));
  EXPECT_EQ(seen[0].Topic, "events");
  EXPECT_EQ(seen[0].Value, R"({"n":1})");
  EXPECT_EQ(seen[0].From, "morlisk-agent");
  auto pending = agent.Ok<agentapi::ConsumersResult>(
      agent.Post("/rabbitmq/consumers", R"({"consumers":[{"service":"mailer","topic":"mail"}]})"));
  EXPECT_EQ(pending.Pending, agentapi::Texts{"mailer: no consumer on queue mail yet"});
  auto listed = broker->Ctl({"list_queues", "name", "messages"});
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->find("mail\t1"), std::string::npos) << *listed;
  auto reset = agent.Post("/reset", R"({"kafka":false,"rabbitmq":["mail"]})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  listed = broker->Ctl({"list_queues", "name", "messages"});
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->find("mail\t0"), std::string::npos) << *listed;
}

TEST(AgentOverHTTPTest, Reach) {
  Standin echo("echo");
  Agent agent({});
  EXPECT_EQ(agent.Post("/reach", "{\"addresses\":[\"" + echo.hostport() + "\"]}").status, 200);
}

}  // namespace
}  // namespace morlisk::agent
