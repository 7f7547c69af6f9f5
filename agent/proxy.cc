#include "agent/proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <thread>

#include "agent/body.h"
#include "agent/remote.h"
#include "agent/service.h"
#include "agentapi/fields.h"
#include "agentapi/protocol.h"
#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "http/asio_util.h"
#include "http/proxy.h"
#include "json/value.h"

namespace morlisk::agent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using http::internal::kTuple;

namespace {

constexpr char kJSON[] = "application/json";
constexpr char kText[] = "text/plain; charset=utf-8";

base::Result<int> PortOf(std::string_view name, std::string_view text) {
  int port = 0;
  if (text.empty() || text.size() > 5) return base::Errorf("%s: %q is not a port number", name, text);
  for (char c : text) {
    if (c < '0' || c > '9') return base::Errorf("%s: %q is not a port number", name, text);
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return base::Errorf("%s: %q is not a port number", name, text);
  return port;
}

// ":port" or "host:port".
base::Result<void> Address(std::string_view name, std::string_view text, std::string& host,
                           int& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Errorf("%s: %q is not \":port\" or \"host:port\"", name, text);
  }
  ASSIGN_OR_RETURN(port, PortOf(name, text.substr(colon + 1)));
  if (colon > 0) host = std::string(text.substr(0, colon));
  return base::Ok();
}

base::Result<size_t> Count(std::string_view name, std::string_view text) {
  size_t n = 0;
  if (text.empty() || text.size() > 12) return base::Errorf("%s: %q is not a whole number", name, text);
  for (char c : text) {
    if (c < '0' || c > '9') return base::Errorf("%s: %q is not a whole number", name, text);
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// The peer's address without its port.
std::string IPOf(std::string_view remote) {
  std::string_view host = remote.substr(0, remote.rfind(':'));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(base::TrimPrefix(host, "::ffff:"));
}

// The first bytes of a body, and whether there was more.
class Capture {
 public:
  void Add(std::string_view chunk) {
    total_ += chunk.size();
    if (kept_.size() < kRecordedBody) {
      kept_.append(chunk.substr(0, kRecordedBody - kept_.size()));
    }
  }
  bool cut() const { return total_ > kRecordedBody; }
  const std::string& kept() const { return kept_; }

 private:
  std::string kept_;
  uint64_t total_ = 0;
};

// Reads the rest of the request body, keeping its start.
void Drain(http::Request& req, Capture& into) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = req.Body().Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) return;
    into.Add(std::string_view(buf.data(), *n));
  }
}

// A stub's or a fault's answer: its headers, and its body from JSON or from bytes.
void SendCanned(http::ResponseWriter& w, int status, const agentapi::Headers& headers,
                const std::optional<json::Value>& body, const std::optional<std::string>& raw,
                Capture& sent) {
  http::Headers h;
  for (const auto& [k, v] : headers) h.Add(k, v);
  std::string text;
  if (body) {
    text = json::Write(*body);
    if (!h.Has("Content-Type")) h.Set("Content-Type", kJSON);
  } else if (raw) {
    text = *raw;
    if (!h.Has("Content-Type")) h.Set("Content-Type", "application/octet-stream");
  }
  sent.Add(text);
  w.Send(status == 0 ? 200 : status, std::move(h), std::move(text));
}

base::Result<void> CheckCanned(int status, const agentapi::Headers& headers) {
  if (status != 0 && (status < 100 || status > 599)) {
    return base::Errorf("the status %d is not an HTTP status", status);
  }
  for (const auto& [k, v] : headers) TRY(http::CheckHeader(k, v));
  return base::Ok();
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

base::Result<void> CheckStub(const agentapi::Stub& s) {
  if (!IsToken(s.Method)) return base::Errorf("the stub's method %q is not an HTTP method", s.Method);
  if (s.Path.empty() || s.Path.front() != '/') {
    return base::Errorf("the stub's path %q does not begin with \"/\"", s.Path);
  }
  return CheckCanned(s.Status, s.Headers);
}

struct AdminError {
  int status;
  std::string text;
};

}  // namespace

base::Result<ProxyConfig> ProxyConfig::FromEnv(const std::map<std::string, std::string>& env) {
  auto get = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  ProxyConfig c;
  c.token = get("MORLISK_AGENT_TOKEN");
  if (c.token.empty()) {
    return base::Errorf("MORLISK_AGENT_TOKEN is not set: the proxy's admin port serves only with the token");
  }
  std::string listen = get("LISTEN");
  if (listen.empty()) return base::Errorf("LISTEN is not set: the proxy needs the service's port");
  TRY(Address("LISTEN", listen, c.listen_host, c.listen_port));
  if (std::string admin = get("ADMIN"); !admin.empty()) {
    TRY(Address("ADMIN", admin, c.admin_host, c.admin_port));
  }
  c.target = get("TARGET");
  std::string_view rest = base::TrimPrefix(c.target, "http://");
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  size_t colon = rest.rfind(':');
  if (rest.size() == c.target.size() || colon == std::string_view::npos ||
      !HostName(rest.substr(0, colon)) || !PortOf("TARGET", rest.substr(colon + 1)).ok()) {
    return base::Errorf("TARGET: %q is not \"http://host:port\"", c.target);
  }
  c.target_host = std::string(rest.substr(0, colon));
  c.target = "http://" + std::string(rest);
  c.record = get("RECORD");
  for (const std::string& p : base::Split(get("TCP"), " ")) {
    if (p.empty()) continue;
    ASSIGN_OR_RETURN(int port, PortOf("TCP", p));
    c.tcp_ports.push_back(port);
  }
  if (std::string v = get("MORLISK_PROXY_RECORDS"); !v.empty()) {
    ASSIGN_OR_RETURN(c.max_records, Count("MORLISK_PROXY_RECORDS", v));
  }
  if (std::string v = get("MORLISK_PROXY_RECORD_BYTES"); !v.empty()) {
    ASSIGN_OR_RETURN(c.max_record_bytes, Count("MORLISK_PROXY_RECORD_BYTES", v));
  }
  if (std::string v = get("MORLISK_PROXY_TIMEOUT_MS"); !v.empty()) {
    ASSIGN_OR_RETURN(size_t ms, Count("MORLISK_PROXY_TIMEOUT_MS", v));
    c.timeout = std::chrono::milliseconds(ms);
  }
  return c;
}

size_t Recorder::Weight(const agentapi::Record& r) {
  size_t w = 256 + r.Path.size() + r.RequestBody.size() + r.ResponseBody.size() + r.Error.size();
  for (const auto& [k, v] : r.RequestHeaders) w += k.size() + v.size() + 32;
  return w;
}

void Recorder::Add(agentapi::Record r) {
  std::lock_guard<std::mutex> lock(mu_);
  r.Seq = ++seq_;
  bytes_ += Weight(r);
  ring_.push_back(std::move(r));
  uint64_t before = dropped_;
  while (ring_.size() > 1 && (ring_.size() > max_records_ || bytes_ > max_bytes_)) {
    bytes_ -= Weight(ring_.front());
    ring_.pop_front();
    ++dropped_;
  }
  // A note at the first drop and at every thousandth, not one line for each.
  if (dropped_ != before && (before == 0 || dropped_ / 1000 != before / 1000)) {
    std::fprintf(stderr,
                 "morlisk-agent proxy: the oldest records are dropped to stay within %zu records "
                 "and %zu bytes (%llu dropped since the last clear)\n",
                 max_records_, max_bytes_, static_cast<unsigned long long>(dropped_));
  }
}

std::vector<agentapi::Record> Recorder::All() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<agentapi::Record>(ring_.begin(), ring_.end());
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  ring_.clear();
  bytes_ = 0;
  dropped_ = 0;
}

uint64_t Recorder::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

// The TCP ports: each connection goes on to the target's host on the same port, bytes as they
// are, both ways.
struct Proxy::TCPRelay {
  struct Pair {
    explicit Pair(asio::io_context& ioc) : client(ioc), server(ioc) {}
    tcp::socket client, server;
  };

  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::thread thread;

  static void CloseBoth(Pair& p) {
    boost::system::error_code ignored;
    p.client.close(ignored);
    p.server.close(ignored);
  }

  // One way of the connection. The end of one side's bytes goes on as the end of what is sent
  // the other way; a failure closes both.
  static asio::awaitable<void> Pipe(std::shared_ptr<Pair> p, bool upstream) {
    tcp::socket& from = upstream ? p->client : p->server;
    tcp::socket& to = upstream ? p->server : p->client;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) {
        auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
        if (wec) {
          CloseBoth(*p);
          co_return;
        }
      }
      if (rec == asio::error::eof) {
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (rec) {
        CloseBoth(*p);
        co_return;
      }
    }
  }

  static asio::awaitable<void> Relay(std::shared_ptr<Pair> p, std::string host, int port) {
    tcp::resolver resolver(p->server.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    if (rec) co_return;
    auto [cec, ep] = co_await asio::async_connect(p->server, results, kTuple);
    if (cec) co_return;
    boost::system::error_code ignored;
    p->server.set_option(tcp::no_delay(true), ignored);
    p->client.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(p->client.get_executor(), Pipe(p, true), asio::detached);
    asio::co_spawn(p->client.get_executor(), Pipe(p, false), asio::detached);
  }

  static asio::awaitable<void> Accept(asio::io_context& ioc, tcp::acceptor& acceptor,
                                      std::string host, int port) {
    for (;;) {
      auto p = std::make_shared<Pair>(ioc);
      auto [ec] = co_await acceptor.async_accept(p->client, kTuple);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(acceptor.get_executor(), Relay(p, host, port), asio::detached);
    }
  }

  base::Result<void> Listen(const std::string& bind, int port, const std::string& host) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(bind == "" ? "0.0.0.0" : bind, ec);
    if (ec) return base::Errorf("cannot listen on %s:%d: %s", bind, port, http::internal::Describe(ec));
    auto a = std::make_unique<tcp::acceptor>(ioc);
    tcp::endpoint ep(address, static_cast<unsigned short>(port));
    a->open(ep.protocol(), ec);
    if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Errorf("cannot listen on %s:%d: %s", bind, port, http::internal::Describe(ec));
    asio::co_spawn(ioc, Accept(ioc, *a, host, port), asio::detached);
    acceptors.push_back(std::move(a));
    return base::Ok();
  }

  void Run() {
    if (acceptors.empty()) return;
    thread = std::thread([this] { ioc.run(); });
  }

  void Stop() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

namespace {

http::ServerOptions FrontOptions(const ProxyConfig& c) {
  http::ServerOptions o;
  o.address = c.listen_host;
  o.port = c.listen_port;
  // Bodies are streamed, never held: no limit of the proxy's own.
  o.max_body_bytes = UINT64_MAX;
  o.io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  return o;
}

http::ServerOptions AdminOptions(const ProxyConfig& c) {
  http::ServerOptions o;
  o.address = c.admin_host;
  o.port = c.admin_port;
  o.io_threads = 1;
  o.max_workers = 16;
  return o;
}

}  // namespace

Proxy::Proxy(ProxyConfig config)
    : config_(std::move(config)),
      front_(FrontOptions(config_)),
      admin_(AdminOptions(config_)),
      tcp_(std::make_unique<TCPRelay>()),
      records_(config_.max_records, config_.max_record_bytes) {
  auto serve = [this](http::Request& req, http::ResponseWriter& w) { Serve(req, w); };
  http::RouteOptions streamed;
  streamed.stream_body = true;
  front_.Handle("/", serve, streamed);
  front_.Handle("/{path...}", serve, streamed);
  RegisterAdmin(admin_);
}

Proxy::~Proxy() { Stop(base::Duration::zero()); }

base::Result<void> Proxy::Start() {
  TRY(front_.Start());
  TRY(admin_.Start());
  for (int port : config_.tcp_ports) {
    TRY(tcp_->Listen(config_.listen_host, port, config_.target_host));
  }
  tcp_->Run();
  return base::Ok();
}

void Proxy::Stop(base::Duration grace) {
  if (tcp_ != nullptr) tcp_->Stop();
  front_.Stop(grace);
  admin_.Stop(grace);
}

std::string Proxy::ListenAddress() const { return front_.Address(); }
std::string Proxy::AdminAddress() const { return admin_.Address(); }

void Proxy::Serve(http::Request& req, http::ResponseWriter& w) {
  seen_.fetch_add(1);
  open_.fetch_add(1);
  struct Done {
    std::atomic<int64_t>& open;
    ~Done() { open.fetch_sub(1); }
  } done{open_};

  agentapi::Record rec;
  rec.Time = base::Now();
  rec.Method = req.method;
  rec.Path = req.target;
  rec.RemoteIP = IPOf(req.remote_addr);
  for (const auto& [k, v] : req.headers.Entries()) {
    auto [it, fresh] = rec.RequestHeaders.emplace(k, v);
    if (!fresh) it->second += ", " + v;
  }
  Capture asked, answered;
  auto keep = [&] {
    rec.RequestBody = BodyText(asked.kept());
    rec.RequestCut = asked.cut();
    rec.ResponseBody = BodyText(answered.kept());
    records_.Add(std::move(rec));
  };

  std::vector<agentapi::Stub> stubs;
  agentapi::Fault fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stubs = stubs_;
    fault = fault_;
  }

  if (base::EqualFold(base::TrimSpace(req.headers.Value("Upgrade")), "websocket")) {
    Drain(req, asked);
    rec.Status = 501;
    rec.Error = "the recording proxy does not pass WebSocket connections";
    w.Send(501, {{"Content-Type", kText}}, rec.Error + "\n");
    keep();
    return;
  }
  if (fault.DelayMs > 0 && !req.ctx.Sleep(std::chrono::milliseconds(fault.DelayMs))) {
    rec.Error = "the exchange ended during the fault's delay";
    keep();
    return;
  }
  if (fault.Unreachable) {
    Drain(req, asked);
    rec.Error = "the service is unreachable (a fault of the agent)";
    w.Abort();
    keep();
    return;
  }
  if (fault.Status != 0) {
    Drain(req, asked);
    rec.Status = fault.Status;
    SendCanned(w, fault.Status, fault.Headers, fault.Body, fault.Raw, answered);
    keep();
    return;
  }
  for (const agentapi::Stub& s : stubs) {
    if (!base::EqualFold(s.Method, req.method) || !agentapi::PathMatches(s.Path, req.target)) {
      continue;
    }
    Drain(req, asked);
    rec.Status = s.Status == 0 ? 200 : s.Status;
    rec.Stubbed = true;
    SendCanned(w, s.Status, s.Headers, s.Body, s.Raw, answered);
    keep();
    return;
  }

  http::ProxyOptions o;
  o.target = config_.target;
  o.keep_host = true;
  o.timeout = config_.timeout;
  o.on_request_body = [&](std::string_view c) { asked.Add(c); };
  o.on_response_head = [&](const http::ClientResponse& head) { rec.Status = head.status; };
  o.on_response_body = [&](std::string_view c) { answered.Add(c); };
  auto status = http::ReverseProxy(req, w, o);
  if (!status.ok()) {
    if (rec.Status == 0) rec.Status = 502;
    rec.Error = status.error().Text();
  } else {
    rec.Status = *status;
  }
  keep();
}

void Proxy::RegisterAdmin(http::Server& server) {
  using Handler = std::function<base::Result<std::string>(http::Request&, http::Headers&)>;
  std::string token = config_.token;
  auto route = [&server, token](const std::string& pattern, Handler handler) {
    bool open = pattern == "GET /health";
    server.Handle(pattern, [handler = std::move(handler), open, token](http::Request& req,
                                                                      http::ResponseWriter& w) {
      http::Headers headers = {{"Content-Type", kJSON}};
      if (!open && !Authorized(req.headers.Value("Authorization"), token)) {
        w.Send(401, headers,
               agentapi::Encode(agentapi::ErrorBody{"the request does not carry the agent's token"}));
        return;
      }
      auto body = handler(req, headers);
      if (!body.ok()) {
        w.Send(400, headers, agentapi::Encode(agentapi::ErrorBody{body.error().Text()}));
        return;
      }
      w.Send(200, headers, *body);
    });
  };
  auto read = [](const http::Request& req, auto& out) -> base::Result<void> {
    using T = std::decay_t<decltype(out)>;
    auto v = agentapi::Decode<T>(req.body.empty() ? std::string_view("{}") : req.body);
    if (!v.ok()) return base::Errorf("the request body cannot be read: %v", v.error());
    out = std::move(*v);
    return base::Ok();
  };
  route("GET /health", [](http::Request&, http::Headers&) -> base::Result<std::string> {
    return std::string("{}");
  });
  route("POST /stubs", [this, read](http::Request& req, http::Headers&) -> base::Result<std::string> {
    agentapi::StubsRequest body;
    TRY(read(req, body));
    std::vector<agentapi::Stub> stubs = body.Stubs.value_or(std::vector<agentapi::Stub>{});
    for (const agentapi::Stub& s : stubs) TRY(CheckStub(s));
    std::lock_guard<std::mutex> lock(mu_);
    stubs_ = std::move(stubs);
    return std::string("{}");
  });
  route("POST /fault", [this, read](http::Request& req, http::Headers&) -> base::Result<std::string> {
    agentapi::FaultRequest body;
    TRY(read(req, body));
    if (body.Fault.DelayMs < 0) return base::Errorf("the fault's delay %d ms is negative", body.Fault.DelayMs);
    TRY(CheckCanned(body.Fault.Status, body.Fault.Headers));
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = body.Fault;
    return std::string("{}");
  });
  route("GET /records", [this](http::Request&, http::Headers& headers) -> base::Result<std::string> {
    // Taken before the records, so that the count never names records that the answer holds.
    uint64_t dropped = records_.Dropped();
    std::string body = agentapi::Encode(records_.All());
    if (dropped > 0) headers.Set("X-Morlisk-Records-Dropped", std::to_string(dropped));
    return body;
  });
  route("POST /records/clear", [this](http::Request&, http::Headers&) -> base::Result<std::string> {
    records_.Clear();
    return std::string("{}");
  });
  route("GET /seen", [this](http::Request&, http::Headers&) -> base::Result<std::string> {
    return std::to_string(seen_.load());
  });
  route("GET /open", [this](http::Request&, http::Headers&) -> base::Result<std::string> {
    return std::to_string(open_.load());
  });
}

}  // namespace morlisk::agent
