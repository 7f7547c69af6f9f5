#include "agent/proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <array>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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
  // Room for a body of the length its head gives, up to what is kept, so that keeping it does
  // not copy it again as it grows.
  void Expect(boost::optional<uint64_t> length) {
    if (length) kept_.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kRecordedBody)));
  }
  bool cut() const { return total_ > kRecordedBody; }
  // What was kept, given up to the record.
  std::string Take() { return std::move(kept_); }

 private:
  std::string kept_;
  uint64_t total_ = 0;
};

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
  if (c.record.empty()) c.record = std::string(base::TrimSuffix(c.target_host, "-real"));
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
  size_t weight = Weight(r);
  // The records dropped are freed after the lock is let go, so that other exchanges do not wait.
  std::vector<agentapi::Record> gone;
  uint64_t before, dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    r.Seq = ++seq_;
    bytes_ += weight;
    ring_.push_back({std::move(r), weight});
    before = dropped_;
    while (ring_.size() > 1 && (ring_.size() > max_records_ || bytes_ > max_bytes_)) {
      bytes_ -= ring_.front().weight;
      gone.push_back(std::move(ring_.front().record));
      ring_.pop_front();
      ++dropped_;
    }
    dropped = dropped_;
  }
  // A note at the first drop and at every thousandth, not one line for each.
  if (dropped != before && (before == 0 || dropped / 1000 != before / 1000)) {
    std::fprintf(stderr,
                 "morlisk-agent proxy: the oldest records of %s are dropped to stay within %zu "
                 "records and %zu bytes (%llu dropped since the last clear)\n",
                 name_.c_str(), max_records_, max_bytes_, static_cast<unsigned long long>(dropped));
  }
}

std::vector<agentapi::Record> Recorder::All() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<agentapi::Record> out;
  out.reserve(ring_.size());
  for (const Kept& k : ring_) out.push_back(k.record);
  return out;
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

http::ServerOptions AdminOptions(const ProxyConfig& c) {
  http::ServerOptions o;
  o.address = c.admin_host;
  o.port = c.admin_port;
  o.io_threads = 1;
  o.max_workers = 16;
  return o;
}

}  // namespace

// The service's port: each connection is served by one coroutine on one of a few threads, and
// holds one connection to the service that it keeps alive as long as both ends do. Bodies pass
// in pieces, never held whole.
namespace {

using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <typename T>
using Task = asio::awaitable<T, Executor>;
constexpr auto kDo = asio::as_tuple(asio::use_awaitable_t<Executor>{});
using Clock = std::chrono::steady_clock;

// The time limits of the connections of one thread. Each connection says until when it waits and
// on which of its sockets; a timer of the thread's own looks at them as it ticks and closes the
// sockets of those past their limit, so that what waited on them ends. Setting a limit is a
// store, not a timer of its own for each read and write.
class Limits {
 public:
  class Watch {
   public:
    explicit Watch(Limits& limits) : limits_(limits) {
      next_ = limits_.first_;
      if (next_ != nullptr) next_->prev_ = this;
      limits_.first_ = this;
    }
    ~Watch() {
      (prev_ != nullptr ? prev_->next_ : limits_.first_) = next_;
      if (next_ != nullptr) next_->prev_ = prev_;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Closes `a` and `b` (either may be null) when `at` passes.
    void Until(Clock::time_point at, Socket* a, Socket* b) {
      at_ = at;
      a_ = a;
      b_ = b;
      passed_ = false;
    }
    void Forever() { Until(Clock::time_point::max(), nullptr, nullptr); }
    // A failure of what was waited on, told as a timeout when the limit closed it.
    boost::system::error_code Why(boost::system::error_code ec) const {
      return passed_ && ec ? boost::beast::error::timeout : ec;
    }

   private:
    friend class Limits;
    Limits& limits_;
    Watch *prev_ = nullptr, *next_ = nullptr;
    Clock::time_point at_ = Clock::time_point::max();
    Socket *a_ = nullptr, *b_ = nullptr;
    bool passed_ = false;
  };

  // Runs on the thread as long as its io_context does.
  Task<void> Tick(Clock::duration period) {
    Timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(period);
      auto [ec] = co_await timer.async_wait(kDo);
      if (ec) co_return;
      Clock::time_point now = Clock::now();
      for (Watch* w = first_; w != nullptr; w = w->next_) {
        if (w->passed_ || w->at_ > now) continue;
        w->passed_ = true;
        boost::system::error_code ignored;
        if (w->a_ != nullptr) w->a_->close(ignored);
        if (w->b_ != nullptr) w->b_->close(ignored);
      }
    }
  }

 private:
  Watch* first_ = nullptr;
};

}  // namespace

// The service's port: each connection is served by one coroutine on one of a few threads, and
// holds one connection to the service that it keeps alive as long as both ends do. Bodies pass
// in pieces, never held whole.
struct Proxy::Front {
  // Declared before the io_contexts, whose coroutines end by leaving them.
  std::vector<std::unique_ptr<Limits>> limits;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  // Keeps each thread's loop running while it has no connection.
  std::vector<asio::executor_work_guard<Executor>> work;
  std::unique_ptr<Acceptor> acceptor;
  std::vector<std::thread> threads;
  tcp::resolver::results_type target;
  size_t next = 0;
};

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr size_t kPiece = 128 * 1024;
constexpr size_t kRead = 64 * 1024;
constexpr uint64_t kMaxHeader = 64 * 1024;

void AppendVersion(unsigned version, std::string& out) {
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + version / 10 % 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
}

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

constexpr std::string_view kEOL = "\r\n", kColon = ": ", kConnection = "Connection: ";

// A message as it goes on. The parser keeps no fields of its own: as it reads the head it writes
// the head to send on (the start line and the fields as they came, in their order and with their
// names as written) and, for a request, the headers to record; the body it puts, piece by piece,
// into the room it is given.
template <bool isRequest>
class Passing : public bhttp::basic_parser<isRequest> {
 public:
  // `head` takes the head to send on, `headers` (when given) the fields to record. With `close`,
  // a final answer says that its connection closes, whatever the service said.
  explicit Passing(std::string& head, agentapi::Headers* headers = nullptr, bool close = false)
      : head_(head), headers_(headers), close_(close) {
    head_.clear();
    this->header_limit(kMaxHeader);
    this->body_limit(boost::none);
  }

  // The room for the next piece of the body, and what of it a read filled.
  void Room(char* data, size_t size) {
    data_ = data;
    room_ = size;
    got_ = 0;
  }
  size_t got() const { return got_; }

  bhttp::verb method() const { return verb_; }
  const std::string& method_string() const { return method_; }
  const std::string& target() const { return target_; }
  unsigned version() const { return version_; }
  int status() const { return status_; }
  // The request said "Expect: 100-continue", which does not go on.
  bool expects_continue() const { return continue_; }
  bool websocket() const { return websocket_; }

 private:
  bool closing() const { return close_ && (isRequest || status_ >= 200); }

  void on_request_impl(bhttp::verb method, beast::string_view method_str, beast::string_view target,
                       int version, beast::error_code&) override {
    verb_ = method;
    method_.assign(method_str.data(), method_str.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
    head_.append(method_);
    head_.push_back(' ');
    head_.append(target_);
    head_.push_back(' ');
    AppendVersion(version_, head_);
    head_.append(kEOL);
  }

  void on_response_impl(int code, beast::string_view reason, int version, beast::error_code&) override {
    status_ = code;
    version_ = static_cast<unsigned>(version);
    AppendVersion(version_, head_);
    char digits[5] = {' ', static_cast<char>('0' + code / 100 % 10), static_cast<char>('0' + code / 10 % 10),
                      static_cast<char>('0' + code % 10), ' '};
    head_.append(digits, sizeof digits);
    head_.append(reason.data(), reason.size());
    head_.append(kEOL);
  }

  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code&) override {
    // The trailer of a chunked body does not go on.
    if (this->is_header_done()) return;
    std::string_view v = View(value);
    if (headers_ != nullptr) {
      auto [it, fresh] = headers_->emplace(std::string(View(name_string)), std::string(v));
      if (!fresh) {
        it->second += ", ";
        it->second += v;
      }
    }
    if (isRequest && name == bhttp::field::expect && base::EqualFold(v, "100-continue")) {
      continue_ = true;
      return;
    }
    if (name == bhttp::field::upgrade && base::EqualFold(base::TrimSpace(v), "websocket")) websocket_ = true;
    if (name == bhttp::field::connection && closing()) {
      // The connection's options but keep-alive and close, said again at the end of the head.
      for (const std::string& option : base::Split(v, ",")) {
        std::string_view token = base::TrimSpace(option);
        if (token.empty() || base::EqualFold(token, "keep-alive") || base::EqualFold(token, "close")) continue;
        if (!connection_.empty()) connection_ += ", ";
        connection_ += token;
      }
      return;
    }
    head_.append(name_string.data(), name_string.size());
    head_.append(kColon);
    head_.append(v);
    head_.append(kEOL);
  }

  void on_header_impl(beast::error_code&) override {
    if (closing()) {
      if (version_ >= 11) connection_ += connection_.empty() ? "close" : ", close";
      if (!connection_.empty()) {
        head_.append(kConnection);
        head_.append(connection_);
        head_.append(kEOL);
      }
    }
    head_.append(kEOL);
  }

  void on_body_init_impl(const boost::optional<uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Put(body, ec); }
  void on_chunk_header_impl(uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  // As much of the body as there is room for; a full room stops the parser until it is given
  // more.
  size_t Put(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(body.size(), room_ - got_);
    if (n > 0) std::memcpy(data_ + got_, body.data(), n);
    got_ += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  std::string& head_;
  agentapi::Headers* headers_;
  bool close_;
  std::string connection_;
  bhttp::verb verb_ = bhttp::verb::unknown;
  std::string method_, target_;
  unsigned version_ = 11;
  int status_ = 0;
  bool continue_ = false, websocket_ = false;
  char* data_ = nullptr;
  size_t room_ = 0, got_ = 0;
};

// Reads the rest of a request body from the caller, keeping its start.
Task<boost::system::error_code> DrainBody(Socket& s, beast::flat_buffer& b, Passing<true>& p,
                                          std::vector<char>& buf, Capture& into) {
  while (!p.is_done()) {
    p.Room(buf.data(), buf.size());
    auto [ec, n] = co_await bhttp::async_read_some(s, b, p, kDo);
    if (ec == bhttp::error::need_buffer) ec = {};
    into.Add(std::string_view(buf.data(), p.got()));
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

// Passes one message on from `from` to `to`, keeping the start of its body: the head goes out
// with the first piece of the body in one write, and each piece as it is read, framed as a chunk
// when the message is chunked.
template <bool isRequest>
Task<boost::system::error_code> Relay(Socket& from, beast::flat_buffer& b, Passing<isRequest>& p,
                                      Socket& to, std::vector<char>& buf, const std::string& head,
                                      Capture& seen) {
  // A message done with its head has no body, whatever its fields say (an answer to HEAD).
  bool chunked = p.chunked() && !p.is_done();
  bool first = true;
  char size_line[24];
  static constexpr std::string_view kCRLF = "\r\n", kLastChunk = "0\r\n\r\n";
  do {
    size_t got = 0;
    if (!p.is_done()) {
      // A body still to come: the head goes on at once, so that a slow peer's head is not held.
      if (first && b.size() == 0) {
        first = false;
        auto [ec, n] = co_await asio::async_write(to, asio::buffer(head), kDo);
        if (ec) co_return ec;
      }
      p.Room(buf.data(), buf.size());
      // What has come, not a whole buffer's worth, so that the body streams as it comes.
      auto [ec, n] = co_await bhttp::async_read_some(from, b, p, kDo);
      if (ec == bhttp::error::need_buffer) ec = {};
      got = p.got();
      seen.Add(std::string_view(buf.data(), got));
      if (ec) co_return ec;
    }
    bool last = p.is_done();
    std::array<asio::const_buffer, 5> parts;
    size_t k = 0;
    if (first) parts[k++] = asio::buffer(head);
    if (got > 0) {
      if (chunked) {
        int w = std::snprintf(size_line, sizeof size_line, "%zx\r\n", got);
        parts[k++] = asio::buffer(size_line, static_cast<size_t>(w));
      }
      parts[k++] = asio::buffer(buf.data(), got);
      if (chunked) parts[k++] = asio::buffer(kCRLF.data(), kCRLF.size());
    }
    if (chunked && last) parts[k++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
    first = false;
    if (k == 0) continue;
    auto [ec, n] = co_await asio::async_write(to, parts, kDo);
    if (ec) co_return ec;
  } while (!p.is_done());
  co_return boost::system::error_code{};
}

// A whole answer of the proxy's own.
Task<boost::system::error_code> Answer(Socket& s, int status, const agentapi::Headers& headers,
                                       std::string body, bool keep, unsigned version) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  for (const auto& [k, v] : headers) res.insert(k, v);
  res.body() = std::move(body);
  res.keep_alive(keep);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(s, res, kDo);
  co_return ec;
}

// A canned answer's body and headers: JSON or bytes, with a content type unless one is given.
std::string CannedBody(agentapi::Headers& headers, const std::optional<json::Value>& body,
                       const std::optional<std::string>& raw) {
  bool typed = false;
  for (const auto& [k, v] : headers) typed = typed || base::EqualFold(k, "Content-Type");
  if (body) {
    if (!typed) headers["Content-Type"] = kJSON;
    return json::Write(*body);
  }
  if (raw) {
    if (!typed) headers["Content-Type"] = "application/octet-stream";
    return *raw;
  }
  return "";
}

std::string Describe(const boost::system::error_code& ec) { return http::internal::Describe(ec); }

}  // namespace

Task<void> Proxy::Session(Socket socket, size_t thread) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string remote;
  if (auto ep = socket.remote_endpoint(ignored); !ignored) {
    auto a = ep.address();
    remote = a.is_v6() && a.to_v6().is_v4_mapped()
                 ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string()
                 : a.to_string();
  }
  Socket down(std::move(socket));
  beast::flat_buffer down_buf;
  std::optional<Socket> up;
  beast::flat_buffer up_buf;
  std::vector<char> buf(kPiece);
  // The head of the message going on, made again for each.
  std::string head;
  // The parser reads no more at once than the room its buffer has; room for large reads keeps a
  // body from coming in a kilobyte at a time.
  down_buf.reserve(kRead);
  up_buf.reserve(kRead);
  auto executor = down.get_executor();
  std::shared_ptr<const Settings> settings;
  uint64_t settings_seen = ~uint64_t{0};
  Limits::Watch limit(*front_->limits[thread]);
  Socket* upstream = nullptr;  // the connection to the service while there is one
  auto lose_up = [&] {
    up.reset();
    upstream = nullptr;
  };

  for (;;) {
    agentapi::Record rec;
    Passing<true> rp(head, &rec.RequestHeaders);
    // A caller's idle connection, and the one to the service with it, end after a minute.
    limit.Until(Clock::now() + std::chrono::seconds(60), &down, upstream);
    {
      auto [ec, n] = co_await bhttp::async_read_header(down, down_buf, rp, kDo);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          agentapi::Headers h = {{"Content-Type", kText}};
          limit.Until(Clock::now() + config_.timeout, &down, nullptr);
          co_await Answer(down, 431, h, std::string("the request head is over 64 KB\n"), false, 11);
        }
        co_return;
      }
    }
    // The time limit of the whole exchange.
    Clock::time_point deadline = Clock::now() + config_.timeout;
    limit.Until(deadline, &down, nullptr);
    seen_.fetch_add(1);
    open_.fetch_add(1);
    std::shared_ptr<void> done(nullptr, [this](void*) { open_.fetch_sub(1); });

    bool keep = rp.keep_alive();
    unsigned version = rp.version();
    rec.Time = base::Now();
    rec.Method = rp.method_string();
    rec.Path = rp.target();
    rec.RemoteIP = remote;
    Capture asked, answered;
    auto keep_record = [&] {
      rec.RequestBody = BodyText(asked.Take());
      rec.RequestCut = asked.cut();
      rec.ResponseBody = BodyText(answered.Take());
      records_.Add(std::move(rec));
    };

    // What the agent set, taken again only when it has changed.
    if (uint64_t v = settings_version_.load(std::memory_order_acquire); v != settings_seen) {
      std::lock_guard<std::mutex> lock(mu_);
      settings = settings_;
      settings_seen = settings_version_.load(std::memory_order_relaxed);
    }
    const std::vector<agentapi::Stub>& stubs = settings->stubs;
    const agentapi::Fault& fault = settings->fault;
    // The proxy says go on itself, so that the caller never waits for a service that may not.
    if (rp.expects_continue()) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
      auto [ec, n] = co_await bhttp::async_write(down, cont, kDo);
      if (ec) co_return;
    }

    // Answers of the proxy's own: the request is read to its end, then answered.
    struct Canned {
      int status;
      agentapi::Headers headers;
      std::string body;
    };
    std::optional<Canned> canned;
    if (rp.websocket()) {
      rec.Error = "the recording proxy does not pass WebSocket connections";
      keep = false;
      canned = Canned{501, {{"Content-Type", kText}}, rec.Error + "\n"};
    } else {
      if (fault.DelayMs > 0) {
        // The delay is the agent's, not a wait on a peer: no limit cuts it.
        limit.Forever();
        Timer t(executor, std::chrono::milliseconds(fault.DelayMs));
        co_await t.async_wait(kDo);
        limit.Until(deadline, &down, nullptr);
      }
      if (fault.Unreachable) {
        rec.Error = "the service is unreachable (a fault of the agent)";
        keep_record();
        co_return;  // the connection is cut without an answer
      }
      if (fault.Status != 0) {
        canned = Canned{fault.Status, fault.Headers, ""};
        canned->body = CannedBody(canned->headers, fault.Body, fault.Raw);
      } else {
        for (const agentapi::Stub& st : stubs) {
          if (base::EqualFold(st.Method, rec.Method) && agentapi::PathMatches(st.Path, rec.Path)) {
            rec.Stubbed = true;
            canned = Canned{st.Status == 0 ? 200 : st.Status, st.Headers, ""};
            canned->body = CannedBody(canned->headers, st.Body, st.Raw);
            break;
          }
        }
      }
    }
    if (!canned && !up) {
      up.emplace(executor);
      limit.Until(Clock::now() + std::chrono::seconds(10), &*up, nullptr);
      auto [ec, ep] = co_await asio::async_connect(*up, front_->target, kDo);
      ec = limit.Why(ec);
      if (ec) {
        lose_up();
        rec.Error = "the service cannot be reached: " + Describe(ec);
        canned = Canned{502, {{"Content-Type", kText}}, "502 Bad Gateway: " + rec.Error + "\n"};
      } else {
        upstream = &*up;
        up->set_option(tcp::no_delay(true), ignored);
      }
      limit.Until(deadline, &down, nullptr);
    }
    if (canned) {
      if (auto ec = limit.Why(co_await DrainBody(down, down_buf, rp, buf, asked)); ec) {
        if (rec.Error.empty()) rec.Error = "the caller's request ended early: " + Describe(ec);
        keep_record();
        co_return;
      }
      rec.Status = canned->status;
      answered.Add(canned->body);
      auto ec = co_await Answer(down, canned->status, canned->headers, std::move(canned->body),
                                keep, version);
      keep_record();
      if (ec || !keep) co_return;
      continue;
    }

    // On to the service, on the kept connection.
    limit.Until(deadline, &down, upstream);
    asked.Expect(rp.content_length());
    if (auto ec = limit.Why(co_await Relay<true>(down, down_buf, rp, *up, buf, head, asked)); ec) {
      // Either the caller or the service went away in the middle of the request.
      rec.Status = 502;
      rec.Error = "the request could not be passed on: " + Describe(ec);
      keep_record();
      co_return;
    }
    std::optional<Passing<false>> sp;
    auto fresh_parser = [&] {
      sp.emplace(head, nullptr, !keep);
      if (rp.method() == bhttp::verb::head) sp->skip(true);
    };
    fresh_parser();
    boost::system::error_code ec;
    // Waiting for the answer, only the service's connection is cut at the limit, so that the
    // caller can still be told.
    limit.Until(deadline, upstream, nullptr);
    // Interim answers (but a switch of protocols) go on to the caller as they come.
    for (;;) {
      auto [rec_ec, n] = co_await bhttp::async_read_header(*up, up_buf, *sp, kDo);
      ec = limit.Why(rec_ec);
      if (ec) break;
      int st = sp->status();
      if (st < 100 || st >= 200 || st == 101) break;
      limit.Until(deadline, &down, upstream);
      auto [wec, m] = co_await asio::async_write(down, asio::buffer(head), kDo);
      if (wec) {
        rec.Error = "the answer could not be passed on: " + Describe(limit.Why(wec));
        keep_record();
        co_return;
      }
      limit.Until(deadline, upstream, nullptr);
      fresh_parser();
    }
    if (ec) {
      lose_up();
      rec.Status = 502;
      rec.Error = "the service gave no answer: " + Describe(ec);
      agentapi::Headers h = {{"Content-Type", kText}};
      std::string text = "502 Bad Gateway: " + rec.Error + "\n";
      // The caller has as long to take it as an exchange has.
      limit.Until(Clock::now() + config_.timeout, &down, nullptr);
      auto wec = co_await Answer(down, 502, h, std::move(text), keep, version);
      keep_record();
      if (wec || !keep) co_return;
      continue;
    }
    rec.Status = sp->status();
    bool up_keep = sp->keep_alive();
    answered.Expect(sp->content_length());
    limit.Until(deadline, &down, upstream);
    if (auto rec_ec = limit.Why(co_await Relay<false>(*up, up_buf, *sp, down, buf, head, answered));
        rec_ec) {
      // Half an answer: the caller's connection is cut so that it never takes a part for the whole.
      rec.Error = "the answer could not be passed on: " + Describe(rec_ec);
      keep_record();
      co_return;
    }
    keep_record();
    if (!up_keep) lose_up();
    if (!keep || !up_keep) {
      down.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

Task<void> Proxy::Accept() {
  for (;;) {
    size_t thread = front_->next++ % front_->iocs.size();
    asio::io_context& ioc = *front_->iocs[thread];
    auto [ec, socket] = co_await front_->acceptor->async_accept(ioc, kDo);
    if (ec) {
      if (!front_->acceptor->is_open()) co_return;
      continue;
    }
    asio::co_spawn(ioc, Session(std::move(socket), thread), asio::detached);
  }
}

Proxy::Proxy(ProxyConfig config)
    : config_(std::move(config)),
      admin_(AdminOptions(config_)),
      front_(std::make_unique<Front>()),
      tcp_(std::make_unique<TCPRelay>()),
      records_(config_.record, config_.max_records, config_.max_record_bytes) {
  RegisterAdmin(admin_);
}

Proxy::~Proxy() { Stop(base::Duration::zero()); }

base::Result<void> Proxy::Start() {
  Front& f = *front_;
  size_t n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (size_t i = 0; i < n; ++i) {
    f.limits.push_back(std::make_unique<Limits>());
    f.iocs.push_back(std::make_unique<asio::io_context>(1));
    f.work.push_back(asio::make_work_guard(*f.iocs.back()));
  }
  boost::system::error_code ec;
  tcp::resolver resolver(*f.iocs[0]);
  std::string_view hostport = base::TrimPrefix(config_.target, "http://");
  std::string port(hostport.substr(hostport.rfind(':') + 1));
  f.target = resolver.resolve(config_.target_host, port, ec);
  if (ec) return base::Errorf("cannot resolve the service %s: %s", config_.target_host, Describe(ec));
  auto address = asio::ip::make_address(config_.listen_host, ec);
  if (ec) return base::Errorf("cannot listen on %s: %s", config_.listen_host, Describe(ec));
  tcp::endpoint ep(address, static_cast<unsigned short>(config_.listen_port));
  f.acceptor = std::make_unique<Acceptor>(*f.iocs[0]);
  f.acceptor->open(ep.protocol(), ec);
  if (!ec) f.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) f.acceptor->bind(ep, ec);
  if (!ec) f.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return base::Errorf("cannot listen on %s:%d: %s", config_.listen_host, config_.listen_port,
                        Describe(ec));
  }
  TRY(admin_.Start());
  for (int p : config_.tcp_ports) TRY(tcp_->Listen(config_.listen_host, p, config_.target_host));
  asio::co_spawn(*f.iocs[0], Accept(), asio::detached);
  // The limits are looked at a few times within the shortest of them, at most every second.
  auto tick = std::clamp<Clock::duration>(config_.timeout / 4, std::chrono::milliseconds(10),
                                          std::chrono::seconds(1));
  for (size_t i = 0; i < n; ++i) asio::co_spawn(*f.iocs[i], f.limits[i]->Tick(tick), asio::detached);
  for (auto& ioc : f.iocs) {
    f.threads.emplace_back([ctx = ioc.get()] { ctx->run(); });
  }
  tcp_->Run();
  return base::Ok();
}

void Proxy::Stop(base::Duration grace) {
  if (tcp_ != nullptr) tcp_->Stop();
  if (front_ != nullptr) {
    if (front_->acceptor != nullptr) {
      boost::system::error_code ignored;
      front_->acceptor->close(ignored);
    }
    for (auto& ioc : front_->iocs) ioc->stop();
    for (auto& t : front_->threads) {
      if (t.joinable()) t.join();
    }
    front_->threads.clear();
  }
  admin_.Stop(grace);
}

std::string Proxy::ListenAddress() const {
  if (front_->acceptor == nullptr) return "";
  auto ep = front_->acceptor->local_endpoint();
  return base::Format("%s:%d", ep.address().to_string(), ep.port());
}
std::string Proxy::AdminAddress() const { return admin_.Address(); }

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
    auto next = std::make_shared<Settings>(*settings_);
    next->stubs = std::move(stubs);
    settings_ = std::move(next);
    settings_version_.fetch_add(1, std::memory_order_release);
    return std::string("{}");
  });
  route("POST /fault", [this, read](http::Request& req, http::Headers&) -> base::Result<std::string> {
    agentapi::FaultRequest body;
    TRY(read(req, body));
    if (body.Fault.DelayMs < 0) return base::Errorf("the fault's delay %d ms is negative", body.Fault.DelayMs);
    TRY(CheckCanned(body.Fault.Status, body.Fault.Headers));
    std::lock_guard<std::mutex> lock(mu_);
    auto next = std::make_shared<Settings>(*settings_);
    next->fault = std::move(body.Fault);
    settings_ = std::move(next);
    settings_version_.fetch_add(1, std::memory_order_release);
    return std::string("{}");
  });
  // The agent names the records it asks for; this proxy keeps only those of its own name.
  std::string name = config_.record;
  auto mine = [name](const http::Request& req) -> base::Result<void> {
    std::string asked = req.Query("service");
    if (!asked.empty() && asked != name) {
      return base::Errorf("this proxy records %q, not %q", name, asked);
    }
    return base::Ok();
  };
  route("GET /records", [this, mine](http::Request& req, http::Headers& headers) -> base::Result<std::string> {
    TRY(mine(req));
    // Taken before the records, so that the count never names records that the answer holds.
    uint64_t dropped = records_.Dropped();
    std::string body = agentapi::Encode(records_.All());
    if (dropped > 0) headers.Set("X-Morlisk-Records-Dropped", std::to_string(dropped));
    return body;
  });
  route("POST /records/clear", [this, mine](http::Request& req, http::Headers&) -> base::Result<std::string> {
    TRY(mine(req));
    records_.Clear();
    return std::string("{}");
  });
  route("GET /seen", [this, mine](http::Request& req, http::Headers&) -> base::Result<std::string> {
    TRY(mine(req));
    return std::to_string(seen_.load());
  });
  route("GET /open", [this](http::Request&, http::Headers&) -> base::Result<std::string> {
    return std::to_string(open_.load());
  });
}

}  // namespace morlisk::agent
