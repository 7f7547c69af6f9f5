// The agent client behind the infrastructure kinds' Agent: the kinds prepare what they deploy
// through it, on the client's own context.
#pragma once

#include "agentapi/client.h"
#include "infra/capability.h"

namespace morlisk::infra {

class ClientAgent final : public Agent {
 public:
  // `client` must outlive this.
  explicit ClientAgent(agentapi::AgentClient& client) : client_(client) {}

  base::Result<void> CreateBuckets(const Texts& buckets) override {
    return client_.CreateBuckets(buckets);
  }
  base::Result<void> CreateDefinitions(const agentapi::Definitions& definitions) override {
    return client_.CreateDefinitions(definitions);
  }
  base::Result<void> CreateQueues(const Texts& queues) override {
    return client_.CreateQueues(queues);
  }
  base::Result<Texts> CreateTopics(const std::map<std::string, int64_t>& topics) override {
    return client_.CreateTopics(topics);
  }
  base::Result<void> RegisterSchema(const std::string& topic,
                                    const agentapi::Schema& schema) override {
    return client_.RegisterSchema(topic, schema);
  }
  base::Result<agentapi::SQLResult> SQL(const agentapi::SQLRequest& request) override {
    return client_.SQL(request);
  }
  base::Result<void> SetUpConsul(const agentapi::ConsulRequest& request) override {
    return client_.SetUpConsul(request);
  }

 private:
  agentapi::AgentClient& client_;
};

}  // namespace morlisk::infra
