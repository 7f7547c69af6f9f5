// What the agent does over HTTP besides S3: calls into the cluster, the SQS query API, Consul's
// key store and service catalogue, the schema registry, and the admin ports of the recording
// proxies.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/body.h"
#include "agentapi/records.h"
#include "base/context.h"
#include "base/result.h"
#include "http/client.h"

namespace morlisk::agent {

// Answers of outside servers that the agent holds at most.
inline constexpr uint64_t kMaxAnswer = 16ull << 20;

// POST /http: the call to `service` on `port`, within the action's time limit. The service must
// be a host name, the path must begin with "/", and headers must hold no CR, LF or NUL.
base::Result<agentapi::HTTPResult> Call(const base::Context& ctx, const agentapi::HTTPAction& a);

// The SQS query API of ElasticMQ at `base` ("http://host:port").
class SQS {
 public:
  explicit SQS(std::string base);
  base::Result<void> CreateQueues(const base::Context& ctx, const agentapi::Texts& queues);
  base::Result<void> Send(const base::Context& ctx, const agentapi::ProduceAction& action);
  // Every queue's URL.
  base::Result<agentapi::Texts> Queues(const base::Context& ctx);
  base::Result<void> PurgeAll(const base::Context& ctx);
  // The queues of the list that do not exist.
  base::Result<agentapi::Texts> Missing(const base::Context& ctx,
                                        const std::vector<agentapi::Consumer>& consumers);

 private:
  base::Result<std::string> Action(const base::Context& ctx,
                                   std::vector<std::pair<std::string, std::string>> params);
  base::Result<std::string> QueueURL(const base::Context& ctx, const std::string& queue);
  std::string base_;
};

// The messages of SendMessage requests among the records of the SQS proxy.
std::vector<agentapi::Message> SQSMessages(const std::vector<agentapi::Record>& records);

// The real Consul at `base` ("http://host:port").
class Consul {
 public:
  explicit Consul(std::string base);
  // Puts each key with its bytes.
  base::Result<void> Put(const base::Context& ctx, const std::map<std::string, std::string>& kv);
  // Removes every key, then puts these.
  base::Result<void> Restore(const base::Context& ctx,
                             const std::map<std::string, std::string>& kv);
  base::Result<void> Register(const base::Context& ctx,
                              const std::vector<agentapi::ConsulService>& services);
  const std::string& base() const { return base_; }

 private:
  std::string base_;
};

// Registers schemas with the schema registry at `base`: the protobuf files a main file needs under
// their own names first, then the topic's schema under "<topic>-value".
base::Result<void> RegisterSchema(const base::Context& ctx, const std::string& base,
                                  const agentapi::SchemaRequest& req);

// The admin ports of the recording proxies: `address` is where the proxy of a service answers
// ("{service}" replaced), `token` the per-environment token.
class Proxies {
 public:
  Proxies(std::string address, std::string token);
  base::Result<void> Stubs(const base::Context& ctx, const agentapi::StubsRequest& req);
  base::Result<void> Fault(const base::Context& ctx, const agentapi::FaultRequest& req);
  base::Result<std::vector<agentapi::Record>> Records(const base::Context& ctx,
                                                      const std::string& service);
  base::Result<void> Clear(const base::Context& ctx, const std::string& service);
  // Records seen so far by the proxy (grows with every exchange).
  base::Result<int64_t> Seen(const base::Context& ctx, const std::string& service) {
    return Count(ctx, service, "/seen");
  }
  // Exchanges the proxy has in flight now.
  base::Result<int64_t> Open(const base::Context& ctx, const std::string& service) {
    return Count(ctx, service, "/open");
  }

 private:
  base::Result<int64_t> Count(const base::Context& ctx, const std::string& service,
                              const std::string& path);
  base::Result<http::ClientResponse> Do(const base::Context& ctx, const std::string& service,
                                  const std::string& method, const std::string& path,
                                  const std::string& body);
  std::string address_, token_;
};

// Whether `name` is a plain host name (letters, digits, "-", "." and "_").
bool HostName(std::string_view name);

}  // namespace morlisk::agent
