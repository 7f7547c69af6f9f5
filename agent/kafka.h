// Kafka through librdkafka: producing, topics, marks and reads of what each topic holds, mocks
// that answer messages, the consumers' progress, and emptying the topics at reset.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agentapi/records.h"
#include "base/context.h"
#include "base/result.h"

namespace morlisk::agent {

class Kafka {
 public:
  // `bootstrap` is the brokers' "host:port" list.
  explicit Kafka(std::string bootstrap);
  ~Kafka();
  Kafka(const Kafka&) = delete;
  Kafka& operator=(const Kafka&) = delete;

  // One message; reported later with `from` "morlisk-agent" (or `mocked` for a mock's reply).
  base::Result<void> Produce(const base::Context& ctx, const agentapi::ProduceAction& action);
  base::Result<agentapi::TopicsResult> CreateTopics(const base::Context& ctx,
                                                    const std::map<std::string, int64_t>& topics);
  // Remembers the present end of each topic; Messages gives only what comes after.
  base::Result<void> Mark(const base::Context& ctx, const agentapi::Texts& topics);
  // The messages of the topic since its mark, read up to the end it has now.
  base::Result<std::vector<agentapi::Message>> Messages(const base::Context& ctx,
                                                        const std::string& topic);
  // Topics whose messages carry no schema-registry framing.
  void SetRaw(const std::map<std::string, agentapi::Schema>& topics);
  // Replaces the mocks, which answer what is written from then on; an empty list removes them.
  base::Result<void> SetMocks(const base::Context& ctx, std::vector<agentapi::KafkaMock> mocks);
  // Messages written to all topics so far (grows with every message).
  base::Result<int64_t> Written(const base::Context& ctx);
  // The consumers of the list that have no member of their group reading the topic yet, and
  // those whose group has not read everything written.
  base::Result<agentapi::Texts> Pending(const base::Context& ctx,
                                        const std::vector<agentapi::Consumer>& consumers);
  // Consumer groups that have not yet read everything written to their topics.
  base::Result<agentapi::Texts> Behind(const base::Context& ctx);
  // Deletes every message of every topic and forgets the marks.
  base::Result<void> Empty(const base::Context& ctx);

  struct Handle;

 private:
  base::Result<void> ProduceFrom(const base::Context& ctx, const agentapi::ProduceAction& action,
                                 bool mocked);
  void RunMocks();

  std::string bootstrap_;
  std::unique_ptr<Handle> producer_;
  std::mutex mu_;
  std::map<std::string, std::map<int32_t, int64_t>> marks_;
  std::map<std::string, agentapi::Schema> raw_;
  // Messages the agent wrote: (topic, partition, offset) to whether a mock wrote it.
  std::map<std::tuple<std::string, int32_t, int64_t>, bool> own_;
  std::vector<agentapi::KafkaMock> mocks_;
  // Where the mocks begin to read: the end each topic had when they were set.
  std::map<std::pair<std::string, int32_t>, int64_t> mock_starts_;
  uint64_t mocks_version_ = 0;
  std::atomic<bool> stop_{false};
  std::thread mock_thread_;
};

// Whether `value` holds everything that `want` holds: object members recursively, every
// other value equal.
bool Matches(const json::Value& want, const json::Value& value);

// The topics of a group member's assignment, in the consumer protocol's binary form; a text cut
// short gives the topics read whole.
std::set<std::string> AssignedTopics(const void* data, int size);

}  // namespace morlisk::agent
