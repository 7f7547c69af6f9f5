#include "agent/redis.h"

#include <gtest/gtest.h>

#include "agent/servers_test.h"
#include "agentapi/fields.h"

namespace morlisk::agent {
namespace {

using agentapi::RedisRequest;
using agentapi::Texts;

TEST(RedisTest, CommandsAndTheKeysOfAPattern) {
  auto* server = testing::Redis();
  ASSERT_NE(server, nullptr);
  auto bg = base::Context::Background();
  for (const Texts& args : std::vector<Texts>{
           {"SET", "cart:1", "{\"n\":1}"},
           {"HSET", "cart:2", "owner", "ann", "size", "3"},
           {"RPUSH", "cart:3", "b", "a"},
           {"SADD", "cart:4", "y", "x"},
           {"ZADD", "cart:5", "1.5", "m"},
           {"SET", "other", "x"},
           {"SET", "cart:bin", std::string("\xff\x00", 2)},
       }) {
    auto r = Redis(bg, RedisRequest{server->addr(), args, ""});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  auto ttl = Redis(bg, RedisRequest{server->addr(), {"PEXPIRE", "cart:1", "60000"}, ""});
  ASSERT_TRUE(ttl.ok());
  EXPECT_EQ(ttl->Others, Texts{"1"});

  auto read = Redis(bg, RedisRequest{server->addr(), {}, "cart:*"});
  ASSERT_TRUE(read.ok()) << read.error().Text();
  std::string got = agentapi::Encode(*read);
  EXPECT_NE(got.find(R"("name":"cart:1","ttlMs":)"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("type":"string","value":"{\"n\":1}")"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"name":"cart:2","ttlMs":-1,"type":"hash","value":{"owner":"ann","size":"3"}})"),
            std::string::npos) << got;
  EXPECT_NE(got.find(R"({"name":"cart:3","ttlMs":-1,"type":"list","value":["b","a"]})"),
            std::string::npos) << got;
  EXPECT_NE(got.find(R"({"name":"cart:4","ttlMs":-1,"type":"set","value":["x","y"]})"),
            std::string::npos) << got;
  EXPECT_NE(got.find(R"({"name":"cart:5","ttlMs":-1,"type":"zset","value":[{"member":"m","score":1.5}]})"),
            std::string::npos) << got;
  EXPECT_NE(got.find(R"("value":"base64:/wA=")"), std::string::npos) << got;
  EXPECT_EQ(got.find("other"), std::string::npos) << got;
  ASSERT_EQ(read->Keys.size(), 6u);
  EXPECT_GT(read->Keys[0].TtlMs, 50000);

  ASSERT_TRUE(FlushRedis(bg, server->addr()).ok());
  auto after = Redis(bg, RedisRequest{server->addr(), {}, "*"});
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->Keys.empty());
}

TEST(RedisTest, Errors) {
  auto bg = base::Context::Background();
  struct Case {
    RedisRequest req;
    std::string want;
  };
  auto* server = testing::Redis();
  ASSERT_NE(server, nullptr);
  int closed = base::FreeLoopbackPort();
  for (const Case& c : std::vector<Case>{
           {{server->addr(), {}, ""}, "the Redis request has neither a command nor a pattern"},
           {{"nohostport", {"PING"}, ""}, "the Redis address \"nohostport\" is not host:port"},
           {{server->addr(), {"NOSUCHCOMMAND"}, ""}, "Redis NOSUCHCOMMAND: ERR unknown command"},
           {{"127.0.0.1:" + std::to_string(closed), {"PING"}, ""},
            "cannot connect to Redis at 127.0.0.1:"},
       }) {
    auto r = Redis(bg, c.req);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace morlisk::agent
