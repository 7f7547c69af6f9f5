// RabbitMQ through librabbitmq: declaring definitions, sending, the messages the broker saw
// (read from its trace exchange, which the broker's start-up turns on), consumers and purging.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentapi/records.h"
#include "base/context.h"
#include "base/result.h"

namespace morlisk::agent {

class RabbitMQ {
 public:
  // `url` is "amqp://user:password@host:port[/vhost]".
  explicit RabbitMQ(std::string url);
  ~RabbitMQ();
  RabbitMQ(const RabbitMQ&) = delete;
  RabbitMQ& operator=(const RabbitMQ&) = delete;

  base::Result<void> Declare(const base::Context& ctx, const agentapi::Definitions& defs);
  // Publishes to the exchange named by `topic` when there is one, else to the queue of that name;
  // the header "routing-key" gives an exchange's routing key and is not sent on.
  base::Result<void> Send(const base::Context& ctx, const agentapi::ProduceAction& action);
  // Starts reading the broker's trace exchange, and waits until it reads (so that whatever is
  // published afterwards is seen); Messages gives only what comes after.
  base::Result<void> Mark(const base::Context& ctx);
  base::Result<std::vector<agentapi::Message>> Messages(const base::Context& ctx);
  // Messages the broker has routed so far (grows with every message).
  int64_t Seen();
  // The queues of the list that have no consumer yet.
  base::Result<agentapi::Texts> Pending(const base::Context& ctx,
                                        const std::vector<agentapi::Consumer>& consumers);
  // Waits until every queue given that has a consumer is empty, up to the context's time; the
  // queues still holding messages.
  base::Result<agentapi::Texts> WaitDrained(const base::Context& ctx,
                                            const agentapi::Texts& queues);
  base::Result<void> Purge(const base::Context& ctx, const agentapi::Texts& queues);

  // Messages kept at most; the oldest go first.
  static constexpr size_t kMaxKept = 10000;

 private:
  void Trace();

  std::string url_;
  std::mutex mu_;
  std::deque<agentapi::Message> seen_;
  int64_t total_ = 0;
  int64_t marked_ = 0;
  bool dropped_ = false;
  bool tracing_ = false;
  std::string trace_error_;
  // Local ports of the agent's own connections: what they publish is the agent's.
  std::vector<std::string> own_;
  std::atomic<bool> stop_{false};
  std::thread trace_;
};

}  // namespace morlisk::agent
