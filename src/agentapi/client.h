// The client of the in-cluster agent: one operation per endpoint of the agent protocol, each
// one JSON request over HTTP with its own time limit, and the error texts that users see when
// the agent fails. It implements the runner's Agent; infra::ClientAgent puts it behind the
// infrastructure kinds' Agent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentapi/agent.h"
#include "agentapi/records.h"
#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "http/client.h"

namespace morlisk::agentapi {

// The header that carries the per-environment agent token ("Bearer " and the token).
inline constexpr std::string_view kTokenHeader = "Authorization";

class AgentClient : public Agent {
 public:
  // The agent's base address (the port-forward's), with no "/" at its end.
  std::string Base;

  // A copy that shares the base address, the token and the HTTP client and works on `ctx`
  // (the engine clears mocks through one after a cancellation).
  AgentClient WithContext(const base::Context& ctx) const;

  // The runner's operations. Each request ends when `ctx` or the client's context ends.
  base::Result<agentapi::Activity> Activity(const base::Context& ctx,
                                            const ActivityRequest& request) override;
  base::Result<void> Clear(const base::Context& ctx, const Texts& services) override;
  base::Result<void> Fault(const base::Context& ctx, const std::string& service,
                           const agentapi::Fault& fault) override;
  base::Result<HTTPResult> HTTP(const base::Context& ctx, const HTTPAction& action) override;
  base::Result<void> KafkaMocks(const base::Context& ctx,
                                const std::vector<KafkaMock>& mocks) override;
  base::Result<void> Mark(const base::Context& ctx, const Texts& topics) override;
  base::Result<void> MarkBroker(const base::Context& ctx, const std::string& broker) override;
  base::Result<void> MarkBuckets(const base::Context& ctx, const Texts& buckets) override;
  base::Result<std::vector<Message>> Messages(const base::Context& ctx,
                                              const std::string& topic) override;
  base::Result<MongoResult> Mongo(const base::Context& ctx, const MongoRequest& request) override;
  base::Result<std::vector<Object>> Objects(const base::Context& ctx, const std::string& bucket,
                                            const std::string& key) override;
  base::Result<void> Produce(const base::Context& ctx, const ProduceAction& action) override;
  base::Result<void> PutFile(const base::Context& ctx, const agentapi::PutObject& object,
                             const std::string& path) override;
  base::Result<void> PutObject(const base::Context& ctx,
                               const agentapi::PutObject& object) override;
  base::Result<void> RawTopics(const base::Context& ctx,
                               const std::map<std::string, Schema>& topics) override;
  base::Result<std::vector<Record>> Records(const base::Context& ctx,
                                            const std::string& service) override;
  base::Result<RedisResult> Redis(const base::Context& ctx, const RedisRequest& request) override;
  base::Result<ResetResult> Reset(const base::Context& ctx, const ResetRequest& request) override;
  base::Result<SQLResult> SQL(const base::Context& ctx, const SQLRequest& request) override;
  base::Result<void> Send(const base::Context& ctx, const std::string& broker,
                          const ProduceAction& action) override;
  base::Result<std::vector<Message>> Sent(const base::Context& ctx,
                                          const std::string& broker) override;
  base::Result<void> Stubs(const base::Context& ctx, const std::string& service,
                           const std::vector<Stub>& stubs) override;

  // The engine's and the infrastructure kinds' operations, on the client's own context.
  base::Result<Texts> CreateTopics(const std::map<std::string, int64_t>& topics);
  base::Result<void> RegisterSchema(const std::string& topic, const Schema& schema);
  base::Result<void> CreateQueues(const Texts& queues);
  base::Result<void> CreateDefinitions(const Definitions& definitions);
  base::Result<Texts> PendingConsumers(const std::string& broker,
                                       const std::vector<Consumer>& consumers);
  base::Result<void> Reach(const Texts& addresses);
  base::Result<void> SetUpConsul(const ConsulRequest& request);
  base::Result<void> CreateBuckets(const Texts& buckets);
  base::Result<std::map<std::string, Texts>> Seeded(const Texts& databases);
  base::Result<SQLResult> SQL(const SQLRequest& request);
  base::Result<ResetResult> Reset(const ResetRequest& request);

  // Asks GET /health every 300 ms until it answers 200; fails with "agent at %s is not
  // healthy" when `limit` passes or the context ends first.
  base::Result<void> WaitHealthy(base::Duration limit);

 private:
  friend AgentClient NewAgentClient(const base::Context& ctx, std::string base, std::string token);
  AgentClient(base::Context ctx, std::string base, std::string token,
              std::shared_ptr<http::Client> http);

  // One exchange: a status below 300 gives the answer's body; any other the error texts.
  base::Result<std::string> send(const base::Context& ctx, base::Duration limit,
                                 const std::string& method, const std::string& path,
                                 const std::string* body, http::BodySource* source);
  template <class Req, class Ans>
  base::Result<Ans> doFor(const base::Context& ctx, base::Duration limit, const std::string& method,
                          const std::string& path, const Req* request);

  base::Context ctx_;
  std::string token_;
  std::shared_ptr<http::Client> http_;
};

// A new client for the agent at `base` (trailing "/" removed) working on `ctx`; the token,
// when given, goes with every request.
AgentClient NewAgentClient(const base::Context& ctx, std::string base, std::string token = "");

// The time limit of an HTTP action's exchange: its own time-out plus 60 s.
base::Duration HTTPLimit(const HTTPAction& action);

// Asks `pending` every `interval` until two answers in a row are empty, or an answer still
// pending comes after `limit`; gives what is still pending then. An error of `pending` ends the
// wait with it; the end of `ctx` with the context's error.
base::Result<Texts> WaitConsumers(const base::Context& ctx,
                                  const std::function<base::Result<Texts>()>& pending,
                                  base::Duration limit, base::Duration interval);

}  // namespace morlisk::agentapi
