#include "agent/redis.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "agent/body.h"
#include "base/format.h"
#include "base/text.h"
#include "json/value.h"

namespace morlisk::agent {
namespace {

// Keys read for one pattern at most; a pattern that matches more is refused rather than answered
// in part.
constexpr size_t kMaxKeys = 10000;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

class Conn {
 public:
  ~Conn() {
    if (c_ != nullptr) redisFree(c_);
  }

  base::Result<void> Open(const base::Context& ctx, const std::string& addr) {
    auto hp = base::Cut(addr, ":");
    if (!hp || hp->first.empty() || hp->second.empty()) {
      return base::Errorf("the Redis address %q is not host:port", addr);
    }
    int port = 0;
    try {
      port = std::stoi(hp->second);
    } catch (...) {
      return base::Errorf("the Redis address %q is not host:port", addr);
    }
    timeval tv{10, 0};
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          *deadline - std::chrono::steady_clock::now());
      int64_t us = std::max<int64_t>(left.count(), 1000);
      tv = timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    }
    c_ = redisConnectWithTimeout(hp->first.c_str(), port, tv);
    if (c_ == nullptr) return base::Errorf("cannot connect to Redis at %s", addr);
    if (c_->err != 0) return base::Errorf("cannot connect to Redis at %s: %s", addr, c_->errstr);
    redisSetTimeout(c_, tv);
    addr_ = addr;
    return base::Ok();
  }

  base::Result<Reply> Command(const base::Context& ctx, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    int fd = c_->fd;
    base::CallbackHandle on_cancel =
        ctx.OnCancel([fd](const base::Error&) { ::shutdown(fd, SHUT_RDWR); });
    auto* raw = static_cast<redisReply*>(
        redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    on_cancel.Reset();
    if (raw == nullptr) {
      if (ctx.Done()) return base::Errorf("the Redis command was stopped: %v", *ctx.Err());
      return base::Errorf("Redis at %s: %s", addr_, c_->errstr);
    }
    Reply reply(raw);
    if (reply->type == REDIS_REPLY_ERROR) {
      return base::Errorf("Redis %s: %s", base::ToUpper(args[0]),
                          std::string(reply->str, reply->len));
    }
    return reply;
  }

 private:
  redisContext* c_ = nullptr;
  std::string addr_;
};

std::string Text(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    default:
      return "";
  }
}

// The reply as texts: an array gives its elements in order, nested arrays flattened.
void Flatten(const redisReply* r, agentapi::Texts& out) {
  if (r->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < r->elements; ++i) Flatten(r->element[i], out);
    return;
  }
  if (r->type == REDIS_REPLY_NIL) {
    out.push_back("(nil)");
    return;
  }
  out.push_back(Text(r));
}

// Text as a JSON value: binary data in the "base64:" form.
json::Value Body(const redisReply* r) { return json::Value(BodyText(Text(r))); }

base::Result<json::Value> Value(const base::Context& ctx, Conn& conn, const std::string& key,
                                const std::string& type) {
  if (type == "string") {
    ASSIGN_OR_RETURN(Reply r, conn.Command(ctx, {"GET", key}));
    return Body(r.get());
  }
  if (type == "hash") {
    ASSIGN_OR_RETURN(Reply r, conn.Command(ctx, {"HGETALL", key}));
    json::Object o;
    for (size_t i = 0; i + 1 < r->elements; i += 2) o[Text(r->element[i])] = Body(r->element[i + 1]);
    return json::Value(std::move(o));
  }
  if (type == "list" || type == "set") {
    ASSIGN_OR_RETURN(Reply r, conn.Command(ctx, type == "list"
                                                    ? std::vector<std::string>{"LRANGE", key, "0", "-1"}
                                                    : std::vector<std::string>{"SMEMBERS", key}));
    json::Array a;
    for (size_t i = 0; i < r->elements; ++i) a.push_back(Body(r->element[i]));
    if (type == "set") {
      std::sort(a.begin(), a.end(), [](const json::Value& x, const json::Value& y) {
        return x.as_string() < y.as_string();
      });
    }
    return json::Value(std::move(a));
  }
  if (type == "zset") {
    ASSIGN_OR_RETURN(Reply r, conn.Command(ctx, {"ZRANGE", key, "0", "-1", "WITHSCORES"}));
    json::Array a;
    for (size_t i = 0; i + 1 < r->elements; i += 2) {
      json::Object member;
      member["member"] = Body(r->element[i]);
      auto score = json::Parse(Text(r->element[i + 1]));
      member["score"] =
          score.ok() && score->is_number() ? *score : json::Value(Text(r->element[i + 1]));
      a.push_back(json::Value(std::move(member)));
    }
    return json::Value(std::move(a));
  }
  return json::Value();
}

}  // namespace

base::Result<agentapi::RedisResult> Redis(const base::Context& ctx,
                                          const agentapi::RedisRequest& req) {
  if (req.Args.empty() && req.Pattern.empty()) {
    return base::Errorf("the Redis request has neither a command nor a pattern");
  }
  Conn conn;
  TRY(conn.Open(ctx, req.Addr));
  agentapi::RedisResult result;
  if (!req.Args.empty()) {
    ASSIGN_OR_RETURN(Reply r, conn.Command(ctx, req.Args));
    Flatten(r.get(), result.Others);
  }
  if (req.Pattern.empty()) return result;

  std::vector<std::string> names;
  std::string cursor = "0";
  do {
    ASSIGN_OR_RETURN(Reply r,
                     conn.Command(ctx, {"SCAN", cursor, "MATCH", req.Pattern, "COUNT", "500"}));
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
      return base::Errorf("Redis SCAN gave an answer of an unknown form");
    }
    cursor = Text(r->element[0]);
    for (size_t i = 0; i < r->element[1]->elements; ++i) {
      names.push_back(Text(r->element[1]->element[i]));
    }
    if (names.size() > kMaxKeys) {
      return base::Errorf("the pattern %q matches more than %d keys", req.Pattern,
                          static_cast<int>(kMaxKeys));
    }
  } while (cursor != "0");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  for (const std::string& name : names) {
    ASSIGN_OR_RETURN(Reply type, conn.Command(ctx, {"TYPE", name}));
    ASSIGN_OR_RETURN(Reply ttl, conn.Command(ctx, {"PTTL", name}));
    agentapi::RedisKey key;
    key.Name = name;
    key.Type = Text(type.get());
    if (key.Type == "none") continue;  // expired between the scan and now
    key.TtlMs = ttl->type == REDIS_REPLY_INTEGER ? ttl->integer : -1;
    ASSIGN_OR_RETURN(json::Value value, Value(ctx, conn, name, key.Type));
    if (!value.is_null()) key.Value = std::move(value);
    result.Keys.push_back(std::move(key));
  }
  return result;
}

base::Result<void> FlushRedis(const base::Context& ctx, const std::string& addr) {
  Conn conn;
  TRY(conn.Open(ctx, addr));
  ASSIGN_OR_RETURN(Reply r, conn.Command(ctx, {"FLUSHALL"}));
  (void)r;
  return base::Ok();
}

}  // namespace morlisk::agent
