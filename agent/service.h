// The agent's control API: every request of the protocol, routed to the backends, each answer
// written as its record or as an ErrorBody. Every route but GET /health requires the
// per-environment token as "Authorization: Bearer <token>".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/kafka.h"
#include "agent/pods.h"
#include "agent/rabbitmq.h"
#include "agent/remote.h"
#include "agent/s3.h"
#include "http/server.h"

namespace morlisk::agent {

class Service {
 public:
  explicit Service(Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Adds every route of the control API to `server`.
  void Register(http::Server& server);
  // Adds the Consul front (Consul's own API, passed to the real Consul) to `server`.
  void RegisterConsulFront(http::Server& server);
  // Registers the flow's services with the real Consul, trying until it answers or `ctx` ends.
  base::Result<void> RegisterConsulServices(const base::Context& ctx);

  // How long a reset waits at most for the consumers.
  base::Duration reset_wait = std::chrono::seconds(100);

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<base::Result<Reply>(http::Request&)>;
  void Route(http::Server& server, const std::string& pattern, Handler handler,
             http::RouteOptions options = {});

  base::Result<agentapi::ResetResult> Reset(const base::Context& ctx,
                                            const agentapi::ResetRequest& req);
  base::Result<agentapi::Activity> Activity(const base::Context& ctx,
                                            const agentapi::ActivityRequest& req);
  base::Result<std::vector<agentapi::Record>> Records(const base::Context& ctx,
                                                      const std::string& service);
  base::Result<Kafka*> NeedKafka();
  base::Result<RabbitMQ*> NeedRabbit();
  base::Result<SQS*> NeedSQS();

  Config config_;
  std::unique_ptr<Kafka> kafka_;
  std::unique_ptr<RabbitMQ> rabbit_;
  std::unique_ptr<SQS> sqs_;
  std::unique_ptr<S3> s3_;
  std::unique_ptr<Consul> consul_;
  Proxies proxies_;
  Pods pods_;
  std::mutex mu_;
  // The sequence number up to which the SQS proxy's records count as marked.
  int64_t sqs_mark_ = 0;
  std::map<std::string, std::vector<agentapi::Record>> kept_;
};

// Whether a peer's "ip:port" is on the loopback network.
bool FromLoopback(std::string_view remote);

// Whether the header value is "Bearer <token>", compared in constant time.
bool Authorized(std::string_view header, std::string_view token);

}  // namespace morlisk::agent
