/*
 * Turns operations on the agent into HTTP requests with JSON bodies and decodes the answers. Most
 * methods wrap their arguments in a request record and hand it to doFor, which encodes it, lets
 * send do the exchange and decodes the result; a file upload calls send directly, and the health
 * check uses a client of its own. Requests made through send end with their time limit, with the
 * context of the call or with the context the client was made with, whichever comes first. Methods
 * without a context parameter use the client's own. Failures come back as error results with the
 * agent's own text where it gave one.
 */
#include "agentapi/client.h"

#include "base/format.h"
#include "base/text.h"
#include "http/message.h"

namespace morlisk::agentapi {

namespace {

using std::chrono::seconds;

// For calls without a limit of their own. It covers the whole exchange, not just the connection.
constexpr base::Duration kDefaultLimit = seconds(60);
constexpr base::Duration kPutFileLimit = seconds(360);
constexpr base::Duration kResetLimit = seconds(135);
constexpr auto kHealthEvery = std::chrono::milliseconds(300);

// Records of a busy service can be large; beyond this an answer is refused, not held.
constexpr uint64_t kMaxAnswerBytes = 512ull << 20;

// Stands for "no body" as the request type of doFor and for "ignore the answer" as its answer
// type.
struct Nothing {};

// The context of one request: `ctx` with the limit, also ended when `also` ends.
struct Bounded {
  // The new context is derived from `ctx` and so ends with it. `also` is not its parent, so a
  // callback passes its end on. The callback holds its own copy of `cancel` and does not depend on
  // this object.
  Bounded(const base::Context& ctx, const base::Context& also, base::Duration limit) {
    auto [c, cancel] = ctx.WithTimeout(limit);
    this->ctx = c;
    this->cancel = cancel;
    link = also.OnCancel([cancel = cancel](const base::Error& e) { cancel(e); });
  }
  ~Bounded() {
    // The callback is taken off first: `also` is the client's context, which lives through many
    // requests and would otherwise gather one callback from each. Then the derived context is
    // ended, as nobody needs its timeout any more.
    link.Reset();
    cancel();
  }
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::CallbackHandle link;
};

}  // namespace

AgentClient NewAgentClient(const base::Context& ctx, std::string base, std::string token) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::ClientOptions options;
  options.max_body_bytes = kMaxAnswerBytes;
  return AgentClient(ctx, std::move(base), std::move(token),
                     std::make_shared<http::Client>(options));
}

AgentClient::AgentClient(base::Context ctx, std::string base, std::string token,
                         std::shared_ptr<http::Client> http)
    : Base(std::move(base)),
      ctx_(std::move(ctx)),
      token_(std::move(token)),
      http_(std::move(http)) {}

// The copy shares the HTTP client with this one but has another context: the methods without a
// context parameter run under it, and its end also ends the requests that are given one. This
// client keeps its own.
AgentClient AgentClient::WithContext(const base::Context& ctx) const {
  return AgentClient(ctx, Base, token_, http_);
}

// The agent gets 60 seconds more than the action itself may take, so that it can still report an
// action that timed out. An action with 10 seconds is given up here after 70.
base::Duration HTTPLimit(const HTTPAction& action) { return action.Timeout() + seconds(60); }

// A caller gives either `body` or `source`, or neither for a request without a body. `source` is
// only borrowed and must live until this returns.
base::Result<std::string> AgentClient::send(const base::Context& ctx, base::Duration limit,
                                            const std::string& method, const std::string& path,
                                            const std::string* body, http::BodySource* source) {
  Bounded bounded(ctx, ctx_, limit);
  http::ClientRequest req;
  req.method = method;
  req.url = Base + path;
  if (body != nullptr) req.body = *body;
  req.source = source;
  req.headers.Add("Content-Type", "application/json");
  // Without a token the header is left out rather than sent empty.
  if (!token_.empty()) req.headers.Add(std::string(kTokenHeader), "Bearer " + token_);
  base::Result<http::ClientResponse> r = http_->Do(bounded.ctx, req);
  if (!r.ok()) return base::Errorf("agent: %w", r.error());
  if (r->status < 300) return std::move(r->body);
  base::Result<ErrorBody> answer = Decode<ErrorBody>(r->body);
  std::string text = answer.ok() ? answer->Error : "";
  // Reached when the answer is not an error record, or is one without text, as when something that
  // does not know the path replies. The status line and a hint then take its place.
  if (text.empty()) {
    text = http::StatusLine(r->status) + " (is the agent up to date? run without --skip-deploy)";
  }
  // The query is left out of the message, since for PutFile it holds the whole encoded object.
  // "/kafka/messages?topic=orders" is shown as "/kafka/messages"; a path without a question mark
  // is kept whole.
  std::string shown = path.substr(0, path.find('?'));
  return base::Errorf("agent %s %s: %s", method, shown, text);
}

// Callers without a request record pass Nothing and a null pointer, and no body is sent. Both type
// arguments are written out at each call, because the answer type cannot be deduced.
template <class Req, class Ans>
base::Result<Ans> AgentClient::doFor(const base::Context& ctx, base::Duration limit,
                                     const std::string& method, const std::string& path,
                                     const Req* request) {
  std::string body;
  bool has_body = false;
  // Decided at compile time, so that Encode is never needed for Nothing.
  if constexpr (!std::is_same_v<Req, Nothing>) {
    if (request != nullptr) {
      body = Encode(*request);
      has_body = true;
    }
  }
  ASSIGN_OR_RETURN(std::string answer,
                   send(ctx, limit, method, path, has_body ? &body : nullptr, nullptr));
  // Any status below 300 is enough here; the text of the answer is dropped without being decoded.
  // Otherwise an answer that cannot be decoded is an error of the call.
  if constexpr (std::is_same_v<Ans, Nothing>) {
    return Nothing{};
  } else {
    return Decode<Ans>(answer);
  }
}

namespace {

// A Result<Nothing> as the Result<void> that callers see.
base::Result<void> Done(const base::Result<Nothing>& r) {
  if (!r.ok()) return r.error();
  return base::Ok();
}

}  // namespace

base::Result<HTTPResult> AgentClient::HTTP(const base::Context& ctx, const HTTPAction& action) {
  return doFor<HTTPAction, HTTPResult>(ctx, HTTPLimit(action), "POST", "/http", &action);
}

base::Result<void> AgentClient::Produce(const base::Context& ctx, const ProduceAction& action) {
  return Done(doFor<ProduceAction, Nothing>(ctx, kDefaultLimit, "POST", "/kafka/produce", &action));
}

base::Result<void> AgentClient::KafkaMocks(const base::Context& ctx,
                                           const std::vector<KafkaMock>& mocks) {
  KafkaMocksRequest req{mocks};
  return Done(doFor<KafkaMocksRequest, Nothing>(ctx, kDefaultLimit, "POST", "/kafka/mocks", &req));
}

base::Result<void> AgentClient::Mark(const base::Context& ctx, const Texts& topics) {
  MarkRequest req{topics};
  return Done(doFor<MarkRequest, Nothing>(ctx, kDefaultLimit, "POST", "/kafka/mark", &req));
}

base::Result<Texts> AgentClient::CreateTopics(const std::map<std::string, int64_t>& topics) {
  TopicsRequest req{topics};
  // The extra parentheses around the call keep the comma between the template arguments from
  // splitting the arguments of the macro. The other calls of this form need them too.
  ASSIGN_OR_RETURN(TopicsResult r, (doFor<TopicsRequest, TopicsResult>(ctx_, kDefaultLimit, "POST",
                                                                       "/kafka/topics", &req)));
  return r.Warnings;
}

base::Result<void> AgentClient::RegisterSchema(const std::string& topic, const Schema& schema) {
  SchemaRequest req{topic, schema};
  return Done(doFor<SchemaRequest, Nothing>(ctx_, kDefaultLimit, "POST", "/kafka/schema", &req));
}

base::Result<void> AgentClient::RawTopics(const base::Context& ctx,
                                          const std::map<std::string, Schema>& topics) {
  RawRequest req{topics};
  return Done(doFor<RawRequest, Nothing>(ctx, kDefaultLimit, "POST", "/kafka/raw", &req));
}

base::Result<void> AgentClient::CreateQueues(const Texts& queues) {
  QueuesRequest req{queues};
  return Done(doFor<QueuesRequest, Nothing>(ctx_, kDefaultLimit, "POST", "/sqs/queues", &req));
}

base::Result<void> AgentClient::CreateDefinitions(const Definitions& definitions) {
  return Done(doFor<Definitions, Nothing>(ctx_, kDefaultLimit, "POST", "/rabbitmq/definitions",
                                          &definitions));
}

base::Result<void> AgentClient::Send(const base::Context& ctx, const std::string& broker,
                                     const ProduceAction& action) {
  return Done(doFor<ProduceAction, Nothing>(ctx, kDefaultLimit, "POST",
                                            "/brokers/" + broker + "/send", &action));
}

base::Result<void> AgentClient::MarkBroker(const base::Context& ctx, const std::string& broker) {
  return Done(
      doFor<Nothing, Nothing>(ctx, kDefaultLimit, "POST", "/brokers/" + broker + "/mark", nullptr));
}

base::Result<std::vector<Message>> AgentClient::Sent(const base::Context& ctx,
                                                     const std::string& broker) {
  return doFor<Nothing, std::vector<Message>>(ctx, kDefaultLimit, "GET",
                                              "/brokers/" + broker + "/messages", nullptr);
}

// Here the broker itself begins the path, without the "/brokers/" that Send, MarkBroker and Sent
// put before it. The result has the type that WaitConsumers polls for, where an empty list means
// that nothing is pending.
base::Result<Texts> AgentClient::PendingConsumers(const std::string& broker,
                                                  const std::vector<Consumer>& consumers) {
  ConsumersRequest req{consumers};
  ASSIGN_OR_RETURN(ConsumersResult r,
                   (doFor<ConsumersRequest, ConsumersResult>(ctx_, kDefaultLimit, "POST",
                                                             "/" + broker + "/consumers", &req)));
  return r.Pending;
}

// The topic is escaped because it stands in the query, where a character such as & would end the
// value early.
base::Result<std::vector<Message>> AgentClient::Messages(const base::Context& ctx,
                                                         const std::string& topic) {
  return doFor<Nothing, std::vector<Message>>(
      ctx, kDefaultLimit, "GET", "/kafka/messages?topic=" + base::QueryEscape(topic), nullptr);
}

base::Result<std::vector<Record>> AgentClient::Records(const base::Context& ctx,
                                                       const std::string& service) {
  return doFor<Nothing, std::vector<Record>>(
      ctx, kDefaultLimit, "GET", "/records?service=" + base::QueryEscape(service), nullptr);
}

base::Result<void> AgentClient::Clear(const base::Context& ctx, const Texts& services) {
  ClearRequest req{services};
  return Done(doFor<ClearRequest, Nothing>(ctx, kDefaultLimit, "POST", "/records/clear", &req));
}

// Asks at once and then every 300 milliseconds. A failed connection and any status but 200 both
// mean "not yet", so only the end of the context stops the wait: after `limit`, or earlier when
// the client's own context ends. Both give the same error.
base::Result<void> AgentClient::WaitHealthy(base::Duration limit) {
  auto [ctx, cancel] = ctx_.WithTimeout(limit);
  http::Client plain;
  for (;;) {
    http::ClientRequest req;
    req.url = Base + "/health";
    if (!token_.empty()) req.headers.Add(std::string(kTokenHeader), "Bearer " + token_);
    base::Result<http::ClientResponse> r = plain.Do(ctx, req);
    if (r.ok() && r->status == 200) {
      cancel();
      return base::Ok();
    }
    // Sleep returns false when the context has ended, which is the only way out without a healthy
    // answer.
    if (!ctx.Sleep(kHealthEvery)) {
      cancel();
      return base::Errorf("agent at %s is not healthy", Base);
    }
  }
}

base::Result<void> AgentClient::Stubs(const base::Context& ctx, const std::string& service,
                                      const std::vector<Stub>& stubs) {
  StubsRequest req{service, stubs};
  return Done(doFor<StubsRequest, Nothing>(ctx, kDefaultLimit, "POST", "/stubs", &req));
}

base::Result<SQLResult> AgentClient::SQL(const base::Context& ctx, const SQLRequest& request) {
  return doFor<SQLRequest, SQLResult>(ctx, kDefaultLimit, "POST", "/sql", &request);
}

// For callers without a context of their own; the client's context then serves as both contexts of
// the request.
base::Result<SQLResult> AgentClient::SQL(const SQLRequest& request) { return SQL(ctx_, request); }

base::Result<MongoResult> AgentClient::Mongo(const base::Context& ctx,
                                             const MongoRequest& request) {
  return doFor<MongoRequest, MongoResult>(ctx, kDefaultLimit, "POST", "/mongo", &request);
}

base::Result<void> AgentClient::Reach(const Texts& addresses) {
  ReachRequest req{addresses};
  return Done(doFor<ReachRequest, Nothing>(ctx_, kDefaultLimit, "POST", "/reach", &req));
}

base::Result<void> AgentClient::SetUpConsul(const ConsulRequest& request) {
  return Done(doFor<ConsulRequest, Nothing>(ctx_, kDefaultLimit, "POST", "/consul", &request));
}

base::Result<void> AgentClient::CreateBuckets(const Texts& buckets) {
  BucketsRequest req{buckets};
  return Done(doFor<BucketsRequest, Nothing>(ctx_, kDefaultLimit, "POST", "/s3/buckets", &req));
}

base::Result<void> AgentClient::MarkBuckets(const base::Context& ctx, const Texts& buckets) {
  BucketsRequest req{buckets};
  return Done(doFor<BucketsRequest, Nothing>(ctx, kDefaultLimit, "POST", "/s3/mark", &req));
}

base::Result<void> AgentClient::PutObject(const base::Context& ctx,
                                          const agentapi::PutObject& object) {
  return Done(doFor<agentapi::PutObject, Nothing>(ctx, kDefaultLimit, "POST", "/s3/put", &object));
}

base::Result<void> AgentClient::PutFile(const base::Context& ctx, const agentapi::PutObject& object,
                                        const std::string& path) {
  // Opened before anything is sent, so a file that cannot be opened fails without a request.
  // `file` owns the source and outlives the call of send that reads from it.
  ASSIGN_OR_RETURN(std::unique_ptr<http::BodySource> file, http::FileBody(path));
  // The body is the file itself, so the record that describes the object travels in the query,
  // encoded and then escaped.
  std::string target = "/s3/file?object=" + base::QueryEscape(Encode(object));
  ASSIGN_OR_RETURN(std::string answer,
                   send(ctx, kPutFileLimit, "POST", target, nullptr, file.get()));
  return base::Ok();
}

base::Result<std::vector<Object>> AgentClient::Objects(const base::Context& ctx,
                                                       const std::string& bucket,
                                                       const std::string& key) {
  ObjectsRequest req{bucket, key};
  ASSIGN_OR_RETURN(ObjectsResult r, (doFor<ObjectsRequest, ObjectsResult>(
                                        ctx, kDefaultLimit, "POST", "/s3/objects", &req)));
  // An answer without the list counts as no objects, not as an error.
  return r.Objects.value_or(std::vector<Object>{});
}

base::Result<RedisResult> AgentClient::Redis(const base::Context& ctx,
                                             const RedisRequest& request) {
  return doFor<RedisRequest, RedisResult>(ctx, kDefaultLimit, "POST", "/redis", &request);
}

base::Result<void> AgentClient::Fault(const base::Context& ctx, const std::string& service,
                                      const agentapi::Fault& fault) {
  FaultRequest req{service, fault};
  return Done(doFor<FaultRequest, Nothing>(ctx, kDefaultLimit, "POST", "/fault", &req));
}

base::Result<agentapi::Activity> AgentClient::Activity(const base::Context& ctx,
                                                       const ActivityRequest& request) {
  return doFor<ActivityRequest, agentapi::Activity>(ctx, kDefaultLimit, "POST", "/activity",
                                                    &request);
}

base::Result<std::map<std::string, Texts>> AgentClient::Seeded(const Texts& databases) {
  SeededRequest req{databases};
  ASSIGN_OR_RETURN(SeededResult r, (doFor<SeededRequest, SeededResult>(ctx_, kDefaultLimit, "POST",
                                                                       "/seeded", &req)));
  // As in Objects, a missing map becomes an empty one.
  return r.Tables.value_or(std::map<std::string, Texts>{});
}

base::Result<ResetResult> AgentClient::Reset(const base::Context& ctx,
                                             const ResetRequest& request) {
  // Has 135 seconds instead of the usual 60.
  return doFor<ResetRequest, ResetResult>(ctx, kResetLimit, "POST", "/reset", &request);
}

base::Result<ResetResult> AgentClient::Reset(const ResetRequest& request) {
  return Reset(ctx_, request);
}

// Polls until nothing is pending twice in a row. It gives an empty list on success and the names
// still pending when the time is up, which is not an error result, so the caller must look at the
// list. An error from `pending` is returned at once, without another try.
base::Result<Texts> WaitConsumers(const base::Context& ctx,
                                  const std::function<base::Result<Texts>()>& pending,
                                  base::Duration limit, base::Duration interval) {
  // A steady clock, so a change of the system time neither shortens nor stretches the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  int empty_in_a_row = 0;
  for (;;) {
    ASSIGN_OR_RETURN(Texts texts, pending());
    if (!texts.empty()) {
      // The deadline is checked only while something is pending, and after asking, so there is at
      // least one poll even with a limit of zero, and a first empty answer past the deadline still
      // gets its second look.
      if (std::chrono::steady_clock::now() > deadline) return texts;
      empty_in_a_row = 0;
    } else {
      // One empty answer is not trusted, as a consumer may drop out again. With the answers {a},
      // {}, {a}, {}, {} the third sets the count back to 0, the fourth makes it 1 and the fifth
      // returns.
      if (empty_in_a_row == 1) return Texts{};
      ++empty_in_a_row;
    }
    // Sleep fails only when the context has ended, and its error then says why.
    if (!ctx.Sleep(interval)) return *ctx.Err();
  }
}

}  // namespace morlisk::agentapi
