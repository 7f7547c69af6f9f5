#include "agent/service.h"

#include <algorithm>
#include <set>

#include "agent/mongo.h"
#include "agent/reach.h"
#include "agent/redis.h"
#include "agent/sql.h"
#include "agentapi/fields.h"
#include "base/format.h"
#include "base/text.h"

namespace morlisk::agent {
namespace {

using agentapi::Texts;

constexpr char kJSON[] = "application/json";

// The mark of failures that the caller's request caused: they are answered with 400.
const base::Error& BadRequest() {
  static const base::Error e = base::Error::Sentinel("bad request");
  return e;
}

template <class T>
base::Result<T> Body(const http::Request& req) {
  auto v = agentapi::Decode<T>(req.body.empty() ? std::string_view("{}") : req.body);
  if (!v.ok()) {
    return base::Error(base::Format("the request body cannot be read: %v", v.error()), BadRequest());
  }
  return v;
}

template <class T>
std::string JSON(const T& v) {
  return agentapi::Encode(v);
}

base::Result<void> CheckBroker(const std::string& broker, bool kafka_too) {
  if (broker == "rabbitmq" || broker == "sqs" || (kafka_too && broker == "kafka")) {
    return base::Ok();
  }
  return base::Error(base::Format("unknown broker %q: expected %s", broker,
                                  kafka_too ? "kafka, rabbitmq or sqs" : "rabbitmq or sqs"),
                     BadRequest());
}

// Headers that belong to one connection and are not passed on.
bool HopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                             "Upgrade", "TE", "Trailer", "Host"}) {
    if (base::EqualFold(name, h)) return true;
  }
  return false;
}

// Request bodies that carry whole files.
constexpr uint64_t kMaxFile = 1ull << 30;

}  // namespace

bool FromLoopback(std::string_view remote) {
  std::string_view host = remote.substr(0, remote.rfind(':'));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = base::TrimPrefix(host, "::ffff:");
  return host == "::1" || host.substr(0, 4) == "127.";
}

bool Authorized(std::string_view header, std::string_view token) {
  std::string want = "Bearer " + std::string(token);
  if (token.empty() || header.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(header[i] ^ want[i]);
  return diff == 0;
}

Service::Service(Config config)
    : config_(std::move(config)),
      proxies_(config_.proxy_admin, config_.token),
      pods_(PodsSettings{config_.kube_api, config_.service_account, config_.pod_ip}) {
  if (!config_.kafka.empty()) kafka_ = std::make_unique<Kafka>(config_.kafka);
  if (!config_.rabbitmq.empty()) rabbit_ = std::make_unique<RabbitMQ>(config_.rabbitmq);
  if (!config_.sqs.empty()) sqs_ = std::make_unique<SQS>(config_.sqs);
  if (!config_.s3_endpoint.empty()) {
    s3_ = std::make_unique<S3>(S3Settings{config_.s3_endpoint, config_.s3_access_key,
                                          config_.s3_secret_key, config_.s3_region});
  }
  if (!config_.consul.empty()) consul_ = std::make_unique<Consul>(config_.consul);
}

Service::~Service() = default;

base::Result<Kafka*> Service::NeedKafka() {
  if (kafka_ == nullptr) return base::Errorf("Kafka is not set up for this agent");
  return kafka_.get();
}
base::Result<RabbitMQ*> Service::NeedRabbit() {
  if (rabbit_ == nullptr) return base::Errorf("RabbitMQ is not set up for this agent");
  return rabbit_.get();
}
base::Result<SQS*> Service::NeedSQS() {
  if (sqs_ == nullptr) return base::Errorf("SQS is not set up for this agent");
  return sqs_.get();
}

void Service::Route(http::Server& server, const std::string& pattern, Handler handler,
                    http::RouteOptions options) {
  bool open = pattern == "GET /health";
  std::string token = config_.token;
  server.Handle(
      pattern,
      [handler = std::move(handler), open, token](http::Request& req, http::ResponseWriter& w) {
        http::Headers headers = {{"Content-Type", kJSON}};
        // The readiness probe comes from the node, not from the pod's loopback: /health answers
        // every caller (it tells nothing but that the agent serves).
        if (!open && !FromLoopback(req.remote_addr)) {
          w.Send(403, headers, JSON(agentapi::ErrorBody{"the agent answers only on the pod's own loopback"}));
          return;
        }
        if (!open && !Authorized(req.headers.Value("Authorization"), token)) {
          w.Send(401, headers, JSON(agentapi::ErrorBody{"the request does not carry the agent's token"}));
          return;
        }
        base::Result<Reply> reply = handler(req);
        if (!reply.ok()) {
          w.Send(reply.error().Is(BadRequest()) ? 400 : 500, headers, JSON(agentapi::ErrorBody{reply.error().Text()}));
          return;
        }
        w.Send(reply->status, headers, reply->body);
      },
      options);
}

void Service::Register(http::Server& server) {
  auto none = [](base::Result<void> r) -> base::Result<Reply> {
    if (!r.ok()) return r.error();
    return Reply{200, "{}"};
  };
  Route(server, "GET /health", [](http::Request&) -> base::Result<Reply> {
    return Reply{200, "{}"};
  });
  Route(server, "POST /http", [](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto action, Body<agentapi::HTTPAction>(req));
    ASSIGN_OR_RETURN(auto result, Call(req.ctx, action));
    return Reply{200, JSON(result)};
  });
  Route(server, "POST /kafka/produce", [this, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto action, Body<agentapi::ProduceAction>(req));
    ASSIGN_OR_RETURN(Kafka * k, NeedKafka());
    return none(k->Produce(req.ctx, action));
  });
  Route(server, "POST /kafka/mocks", [this, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::KafkaMocksRequest>(req));
    ASSIGN_OR_RETURN(Kafka * k, NeedKafka());
    return none(k->SetMocks(req.ctx, body.Mocks.value_or(std::vector<agentapi::KafkaMock>{})));
  });
  Route(server, "POST /kafka/mark", [this, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::MarkRequest>(req));
    ASSIGN_OR_RETURN(Kafka * k, NeedKafka());
    return none(k->Mark(req.ctx, body.Topics.value_or(Texts{})));
  });
  Route(server, "POST /kafka/topics", [this](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::TopicsRequest>(req));
    ASSIGN_OR_RETURN(Kafka * k, NeedKafka());
    ASSIGN_OR_RETURN(auto result,
                     k->CreateTopics(req.ctx, body.Topics.value_or(std::map<std::string, int64_t>{})));
    return Reply{200, JSON(result)};
  });
  Route(server, "POST /kafka/schema", [this, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::SchemaRequest>(req));
    return none(RegisterSchema(req.ctx, config_.schema_registry, body));
  });
  Route(server, "POST /kafka/raw", [this](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::RawRequest>(req));
    ASSIGN_OR_RETURN(Kafka * k, NeedKafka());
    k->SetRaw(body.Topics.value_or(std::map<std::string, agentapi::Schema>{}));
    return Reply{200, "{}"};
  });
  Route(server, "GET /kafka/messages", [this](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(Kafka * k, NeedKafka());
    ASSIGN_OR_RETURN(auto messages, k->Messages(req.ctx, req.Query("topic")));
    return Reply{200, JSON(messages)};
  });
  Route(server, "POST /sqs/queues", [this, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::QueuesRequest>(req));
    ASSIGN_OR_RETURN(SQS * s, NeedSQS());
    return none(s->CreateQueues(req.ctx, body.Queues.value_or(Texts{})));
  });
  Route(server, "POST /rabbitmq/definitions", [this, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::Definitions>(req));
    ASSIGN_OR_RETURN(RabbitMQ * r, NeedRabbit());
    return none(r->Declare(req.ctx, body));
  });
  Route(server, "POST /brokers/{broker}/send", [this, none](http::Request& req) -> base::Result<Reply> {
    std::string broker = req.Param("broker");
    TRY(CheckBroker(broker, false));
    ASSIGN_OR_RETURN(auto action, Body<agentapi::ProduceAction>(req));
    if (broker == "rabbitmq") {
      ASSIGN_OR_RETURN(RabbitMQ * r, NeedRabbit());
      return none(r->Send(req.ctx, action));
    }
    ASSIGN_OR_RETURN(SQS * s, NeedSQS());
    return none(s->Send(req.ctx, action));
  });
  Route(server, "POST /brokers/{broker}/mark", [this, none](http::Request& req) -> base::Result<Reply> {
    std::string broker = req.Param("broker");
    TRY(CheckBroker(broker, false));
    if (broker == "rabbitmq") {
      ASSIGN_OR_RETURN(RabbitMQ * r, NeedRabbit());
      return none(r->Mark(req.ctx));
    }
    TRY(NeedSQS());
    ASSIGN_OR_RETURN(auto records, proxies_.Records(req.ctx, "sqs"));
    int64_t last = 0;
    for (const auto& r : records) last = std::max(last, r.Seq);
    std::lock_guard<std::mutex> lock(mu_);
    sqs_mark_ = last;
    return Reply{200, "{}"};
  });
  Route(server, "GET /brokers/{broker}/messages", [this](http::Request& req) -> base::Result<Reply> {
    std::string broker = req.Param("broker");
    TRY(CheckBroker(broker, false));
    if (broker == "rabbitmq") {
      ASSIGN_OR_RETURN(RabbitMQ * r, NeedRabbit());
      ASSIGN_OR_RETURN(auto messages, r->Messages(req.ctx));
      for (agentapi::Message& m : messages) {
        if (m.From.empty()) m.From = pods_.Caller(req.ctx, m.FromIP);
      }
      return Reply{200, JSON(messages)};
    }
    TRY(NeedSQS());
    ASSIGN_OR_RETURN(auto records, Records(req.ctx, "sqs"));
    int64_t mark = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      mark = sqs_mark_;
    }
    std::vector<agentapi::Message> messages;
    for (auto& m : SQSMessages(records)) {
      if (m.Offset > mark) messages.push_back(std::move(m));
    }
    return Reply{200, JSON(messages)};
  });
  Route(server, "POST /{broker}/consumers", [this](http::Request& req) -> base::Result<Reply> {
    std::string broker = req.Param("broker");
    TRY(CheckBroker(broker, true));
    ASSIGN_OR_RETURN(auto body, Body<agentapi::ConsumersRequest>(req));
    auto consumers = body.Consumers.value_or(std::vector<agentapi::Consumer>{});
    agentapi::ConsumersResult result;
    if (broker == "kafka") {
      ASSIGN_OR_RETURN(Kafka * k, NeedKafka());
      ASSIGN_OR_RETURN(result.Pending, k->Pending(req.ctx, consumers));
    } else if (broker == "rabbitmq") {
      ASSIGN_OR_RETURN(RabbitMQ * r, NeedRabbit());
      ASSIGN_OR_RETURN(result.Pending, r->Pending(req.ctx, consumers));
    } else {
      ASSIGN_OR_RETURN(SQS * s, NeedSQS());
      ASSIGN_OR_RETURN(result.Pending, s->Missing(req.ctx, consumers));
    }
    return Reply{200, JSON(result)};
  });
  Route(server, "GET /records", [this](http::Request& req) -> base::Result<Reply> {
    std::string service = req.Query("service");
    if (service.empty()) return base::Errorf("the request names no service");
    ASSIGN_OR_RETURN(auto records, Records(req.ctx, service));
    return Reply{200, JSON(records)};
  });
  Route(server, "POST /records/clear", [this, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::ClearRequest>(req));
    for (const std::string& s : body.Services.value_or(Texts{})) TRY(proxies_.Clear(req.ctx, s));
    return Reply{200, "{}"};
  });
  Route(server, "POST /stubs", [this, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::StubsRequest>(req));
    return none(proxies_.Stubs(req.ctx, body));
  });
  Route(server, "POST /fault", [this, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::FaultRequest>(req));
    return none(proxies_.Fault(req.ctx, body));
  });
  Route(server, "POST /sql", [](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::SQLRequest>(req));
    ASSIGN_OR_RETURN(auto result, SQL(req.ctx, body));
    return Reply{200, JSON(result)};
  });
  Route(server, "POST /mongo", [](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::MongoRequest>(req));
    ASSIGN_OR_RETURN(auto result, Mongo(req.ctx, body));
    return Reply{200, JSON(result)};
  });
  Route(server, "POST /reach", [none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::ReachRequest>(req));
    return none(Reach(req.ctx, body.Addresses.value_or(Texts{})));
  });
  Route(server, "POST /consul", [this, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::ConsulRequest>(req));
    if (consul_ == nullptr) return base::Errorf("Consul is not set up for this agent");
    return none(consul_->Put(req.ctx, body.KV.value_or(std::map<std::string, std::string>{})));
  });
  auto need_s3 = [this]() -> base::Result<S3*> {
    if (s3_ == nullptr) return base::Errorf("S3 is not set up for this agent");
    return s3_.get();
  };
  Route(server, "POST /s3/buckets", [need_s3, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::BucketsRequest>(req));
    ASSIGN_OR_RETURN(S3 * s, need_s3());
    return none(s->CreateBuckets(req.ctx, body.Buckets.value_or(Texts{})));
  });
  Route(server, "POST /s3/mark", [need_s3, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::BucketsRequest>(req));
    ASSIGN_OR_RETURN(S3 * s, need_s3());
    return none(s->Mark(req.ctx, body.Buckets.value_or(Texts{})));
  });
  Route(server, "POST /s3/put", [need_s3, none](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::PutObject>(req));
    ASSIGN_OR_RETURN(S3 * s, need_s3());
    return none(s->Put(req.ctx, body));
  });
  http::RouteOptions streamed;
  streamed.stream_body = true;
  streamed.max_body_bytes = kMaxFile;
  Route(
      server, "POST /s3/file",
      [need_s3, none](http::Request& req) -> base::Result<Reply> {
        auto object = agentapi::Decode<agentapi::PutObject>(req.Query("object"));
        if (!object.ok()) return base::Errorf("the object of the upload cannot be read: %v", object.error());
        ASSIGN_OR_RETURN(S3 * s, need_s3());
        return none(s->PutStream(req.ctx, *object, req.Body()));
      },
      streamed);
  Route(server, "POST /s3/objects", [need_s3](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::ObjectsRequest>(req));
    ASSIGN_OR_RETURN(S3 * s, need_s3());
    agentapi::ObjectsResult result;
    ASSIGN_OR_RETURN(result.Objects, s->Objects(req.ctx, body.Bucket, body.Key));
    return Reply{200, JSON(result)};
  });
  Route(server, "POST /redis", [](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::RedisRequest>(req));
    ASSIGN_OR_RETURN(auto result, Redis(req.ctx, body));
    return Reply{200, JSON(result)};
  });
  Route(server, "POST /activity", [this](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::ActivityRequest>(req));
    ASSIGN_OR_RETURN(auto result, Activity(req.ctx, body));
    return Reply{200, JSON(result)};
  });
  Route(server, "POST /seeded", [](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::SeededRequest>(req));
    agentapi::SeededResult result;
    result.Tables.emplace();
    for (const std::string& url : body.Databases.value_or(Texts{})) {
      ASSIGN_OR_RETURN((*result.Tables)[url], SeededTables(req.ctx, url));
    }
    return Reply{200, JSON(result)};
  });
  Route(server, "POST /reset", [this](http::Request& req) -> base::Result<Reply> {
    ASSIGN_OR_RETURN(auto body, Body<agentapi::ResetRequest>(req));
    ASSIGN_OR_RETURN(auto result, Reset(req.ctx, body));
    return Reply{200, JSON(result)};
  });
}

base::Result<std::vector<agentapi::Record>> Service::Records(const base::Context& ctx,
                                                             const std::string& service) {
  ASSIGN_OR_RETURN(auto records, proxies_.Records(ctx, service));
  for (agentapi::Record& r : records) {
    if (r.Caller.empty()) r.Caller = pods_.Caller(ctx, r.RemoteIP);
  }
  return records;
}

base::Result<agentapi::Activity> Service::Activity(const base::Context& ctx,
                                                   const agentapi::ActivityRequest& req) {
  agentapi::Activity a;
  for (const std::string& s : req.Services.value_or(Texts{})) {
    ASSIGN_OR_RETURN(int64_t seen, proxies_.Seen(ctx, s));
    a.Seen += seen;
    // A proxy that cannot say what it has in flight counts as quiet.
    if (auto open = proxies_.Open(ctx, s); open.ok() && *open > 0 && !a.Busy) {
      a.Busy = true;
      a.Why = base::Format("%s: %d requests in flight", s, *open);
    }
  }
  if (rabbit_ != nullptr) a.Seen += rabbit_->Seen();
  if (req.Kafka) {
    ASSIGN_OR_RETURN(Kafka * k, NeedKafka());
    ASSIGN_OR_RETURN(int64_t written, k->Written(ctx));
    a.Seen += written;
    auto behind = k->Behind(ctx);
    if (behind.ok() && !behind->empty()) {
      a.Busy = true;
      a.Why = "kafka: " + behind->front();
    }
  }
  return a;
}

base::Result<agentapi::ResetResult> Service::Reset(const base::Context& ctx,
                                                   const agentapi::ResetRequest& req) {
  agentapi::ResetResult result;
  // First the consumers catch up with what was written, so that nothing they still do lands
  // after the stores are emptied.
  auto start = std::chrono::steady_clock::now();
  auto [wait_ctx, cancel] = ctx.WithTimeout(reset_wait);
  std::set<std::string> behind;
  for (;;) {
    Texts now;
    if (req.Kafka && kafka_ != nullptr) {
      auto b = kafka_->Behind(wait_ctx);
      if (b.ok()) now.insert(now.end(), b->begin(), b->end());
    }
    if (!req.RabbitMQ.empty() && rabbit_ != nullptr) {
      auto [once, stop] = wait_ctx.WithTimeout(std::chrono::milliseconds(1));
      auto b = rabbit_->WaitDrained(once, req.RabbitMQ);
      if (b.ok()) {
        for (const auto& q : *b) now.push_back("rabbitmq queue " + q);
      }
    }
    behind.insert(now.begin(), now.end());
    if (now.empty() || !wait_ctx.Sleep(std::chrono::milliseconds(100))) break;
  }
  if (!behind.empty()) {
    result.WaitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    result.Behind.assign(behind.begin(), behind.end());
  }
  for (const std::string& url : req.Databases) {
    auto keep = req.Keep.find(url);
    TRY(EmptyTables(ctx, url, keep == req.Keep.end() ? Texts{} : keep->second));
  }
  if (req.S3) {
    if (s3_ == nullptr) return base::Errorf("S3 is not set up for this agent");
    TRY(s3_->Empty(ctx));
  }
  if (!req.Redis.empty()) TRY(FlushRedis(ctx, req.Redis));
  if (req.Kafka) {
    ASSIGN_OR_RETURN(Kafka * k, NeedKafka());
    TRY(k->Empty(ctx));
  }
  if (!req.RabbitMQ.empty()) {
    ASSIGN_OR_RETURN(RabbitMQ * r, NeedRabbit());
    TRY(r->Purge(ctx, req.RabbitMQ));
  }
  if (req.SQS) {
    ASSIGN_OR_RETURN(SQS * s, NeedSQS());
    TRY(s->PurgeAll(ctx));
  }
  if (req.Consul) {
    if (consul_ == nullptr) return base::Errorf("Consul is not set up for this agent");
    TRY(consul_->Restore(ctx, req.Consul->KV.value_or(std::map<std::string, std::string>{})));
  }
  return result;
}

base::Result<void> Service::RegisterConsulServices(const base::Context& ctx) {
  if (consul_ == nullptr || config_.consul_services.empty()) return base::Ok();
  for (;;) {
    auto r = consul_->Register(ctx, config_.consul_services);
    if (r.ok() || !ctx.Sleep(std::chrono::milliseconds(500))) return r;
  }
}

void Service::RegisterConsulFront(http::Server& server) {
  std::string base = config_.consul;
  server.Handle("/{path...}", [base](http::Request& req, http::ResponseWriter& w) {
    http::ClientRequest out;
    out.method = req.method;
    out.url = base + req.target;
    for (const auto& [k, v] : req.headers.Entries()) {
      if (!HopByHop(k)) out.headers.Add(k, v);
    }
    out.body = req.body;
    http::ClientOptions options;
    options.max_body_bytes = kMaxAnswer;
    auto answer = http::Client(options).Do(req.ctx, out);
    if (!answer.ok()) {
      w.Send(502, {{"Content-Type", "text/plain; charset=utf-8"}},
             "the agent cannot reach Consul: " + answer.error().Text() + "\n");
      return;
    }
    http::Headers headers;
    for (const auto& [k, v] : answer->headers.Entries()) {
      if (!HopByHop(k) && !base::EqualFold(k, "Content-Length")) headers.Add(k, v);
    }
    w.Send(answer->status, headers, answer->body);
  });
}

}  // namespace morlisk::agent
