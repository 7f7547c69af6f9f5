// The recording proxy that stands in front of one service: every request goes on to the service
// and its answer comes back, both streamed; each exchange is recorded for the agent, which also
// sets the proxy's stubs and fault through the admin port. The TCP ports pass through as they are.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agentapi/records.h"
#include "base/result.h"
#include "http/server.h"

namespace morlisk::agent {

// What a recorded body keeps at most; a longer request body is marked `requestCut`.
inline constexpr size_t kRecordedBody = 1u << 20;

struct ProxyConfig {
  // LISTEN and ADMIN: ":port" (every address) or "host:port".
  std::string listen_host = "0.0.0.0";
  int listen_port = 0;
  std::string admin_host = "0.0.0.0";
  int admin_port = 9901;
  // TARGET: "http://host:port" of the service itself.
  std::string target;
  std::string target_host;
  // RECORD: the name the records go by; when it is not set, the service's own name, that is the
  // target's host without its "-real".
  std::string record;
  // TCP: ports passed through to the target's host on the same port.
  std::vector<int> tcp_ports;
  // MORLISK_AGENT_TOKEN: what the admin port requires.
  std::string token;
  // MORLISK_PROXY_RECORDS and MORLISK_PROXY_RECORD_BYTES: the ring of records keeps at most this
  // many, holding at most this many bytes of bodies; the oldest go first.
  size_t max_records = 2000;
  size_t max_record_bytes = 16u << 20;
  // MORLISK_PROXY_TIMEOUT_MS: the time limit of one exchange with the service.
  base::Duration timeout = std::chrono::minutes(5);

  static base::Result<ProxyConfig> FromEnv(const std::map<std::string, std::string>& env);
};

// The records of one proxy, a bounded ring.
class Recorder {
 public:
  Recorder(std::string name, size_t max_records, size_t max_bytes)
      : name_(std::move(name)), max_records_(max_records), max_bytes_(max_bytes) {}
  // Gives the record its sequence number and keeps it, dropping the oldest past the bounds.
  void Add(agentapi::Record r);
  std::vector<agentapi::Record> All() const;
  void Clear();
  // Records dropped since the last Clear.
  uint64_t Dropped() const;

 private:
  static size_t Weight(const agentapi::Record& r);
  std::string name_;
  size_t max_records_, max_bytes_;
  struct Kept {
    agentapi::Record record;
    size_t weight;
  };
  mutable std::mutex mu_;
  std::deque<Kept> ring_;
  size_t bytes_ = 0;
  int64_t seq_ = 0;
  uint64_t dropped_ = 0;
};

class Proxy {
 public:
  explicit Proxy(ProxyConfig config);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Listens on the service's port, the admin port and the TCP ports.
  base::Result<void> Start();
  void Stop(base::Duration grace);
  // Where they listen, "host:port" (after Start).
  std::string ListenAddress() const;
  std::string AdminAddress() const;

 private:
  struct Front;
  struct TCPRelay;
  // The service's port runs on io_contexts of its own, one thread each: their executor type as it
  // is, not the type-erased one, for what is done for every exchange.
  using Executor = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
  boost::asio::awaitable<void, Executor> Accept();
  // One caller's connection, request after request, on the thread numbered `thread`.
  boost::asio::awaitable<void, Executor> Session(Socket socket, size_t thread);
  void RegisterAdmin(http::Server& server);

  ProxyConfig config_;
  http::Server admin_;
  std::unique_ptr<Front> front_;
  std::unique_ptr<TCPRelay> tcp_;
  Recorder records_;
  std::atomic<int64_t> seen_{0};
  std::atomic<int64_t> open_{0};
  // What the agent set, replaced whole under mu_; each exchange takes the newest, and the version
  // tells a connection when what it holds is out of date.
  struct Settings {
    std::vector<agentapi::Stub> stubs;
    agentapi::Fault fault;
  };
  std::mutex mu_;
  std::shared_ptr<const Settings> settings_ = std::make_shared<const Settings>();
  std::atomic<uint64_t> settings_version_{0};
};

}  // namespace morlisk::agent
