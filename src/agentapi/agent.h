// The interface through which the scenario runner performs and observes every step in an
// environment. It is declared here, beside the records it carries, so that the agent client of
// this package can implement it while the runner (a higher package) calls it; tests of the runner
// put a scripted fake in its place.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agentapi/records.h"
#include "base/context.h"
#include "base/result.h"

namespace morlisk::agentapi {

class Agent {
 public:
  virtual ~Agent() = default;

  // What the services have been doing (busy, seen, why).
  virtual base::Result<agentapi::Activity> Activity(const base::Context& ctx,
                                                    const ActivityRequest& request) = 0;
  // Forgets what the recording proxies of these services have recorded.
  virtual base::Result<void> Clear(const base::Context& ctx, const Texts& services) = 0;
  // Makes the proxy of a service misbehave (delay, unreachable, status); an empty fault ends it.
  virtual base::Result<void> Fault(const base::Context& ctx, const std::string& service,
                                   const agentapi::Fault& fault) = 0;
  // One HTTP call from inside the cluster.
  virtual base::Result<HTTPResult> HTTP(const base::Context& ctx, const HTTPAction& action) = 0;
  // Replaces the Kafka mocks the agent answers with.
  virtual base::Result<void> KafkaMocks(const base::Context& ctx,
                                        const std::vector<KafkaMock>& mocks) = 0;
  // Remembers where each topic stands, so that Messages gives only what comes after.
  virtual base::Result<void> Mark(const base::Context& ctx, const Texts& topics) = 0;
  virtual base::Result<void> MarkBroker(const base::Context& ctx, const std::string& broker) = 0;
  virtual base::Result<void> MarkBuckets(const base::Context& ctx, const Texts& buckets) = 0;
  // The messages of a topic since its mark.
  virtual base::Result<std::vector<Message>> Messages(const base::Context& ctx,
                                                      const std::string& topic) = 0;
  virtual base::Result<MongoResult> Mongo(const base::Context& ctx,
                                          const MongoRequest& request) = 0;
  // The objects of a bucket under a key prefix, changed since the bucket's mark.
  virtual base::Result<std::vector<Object>> Objects(const base::Context& ctx,
                                                    const std::string& bucket,
                                                    const std::string& key) = 0;
  virtual base::Result<void> Produce(const base::Context& ctx, const ProduceAction& action) = 0;
  // Uploads a local file as an object, streamed.
  virtual base::Result<void> PutFile(const base::Context& ctx, const PutObject& object,
                                     const std::string& path) = 0;
  virtual base::Result<void> PutObject(const base::Context& ctx,
                                       const agentapi::PutObject& object) = 0;
  // Topics whose messages are read without a schema registry, with their schemas.
  virtual base::Result<void> RawTopics(const base::Context& ctx,
                                       const std::map<std::string, Schema>& topics) = 0;
  // What the recording proxy of a service has recorded.
  virtual base::Result<std::vector<Record>> Records(const base::Context& ctx,
                                                    const std::string& service) = 0;
  virtual base::Result<RedisResult> Redis(const base::Context& ctx,
                                          const RedisRequest& request) = 0;
  virtual base::Result<ResetResult> Reset(const base::Context& ctx,
                                          const ResetRequest& request) = 0;
  virtual base::Result<SQLResult> SQL(const base::Context& ctx, const SQLRequest& request) = 0;
  // Sends a message to a RabbitMQ or SQS broker.
  virtual base::Result<void> Send(const base::Context& ctx, const std::string& broker,
                                  const ProduceAction& action) = 0;
  // The messages of a broker since its mark.
  virtual base::Result<std::vector<Message>> Sent(const base::Context& ctx,
                                                  const std::string& broker) = 0;
  // Replaces the stubs that the proxy of a service answers with.
  virtual base::Result<void> Stubs(const base::Context& ctx, const std::string& service,
                                   const std::vector<Stub>& stubs) = 0;
};

}  // namespace morlisk::agentapi
