/*
 * Runs each HTTP/1.1 exchange on a connection and an io_context of its own, driven by the calling
 * thread until the exchange ends. Stream checks the URL, method and headers first, then spawns
 * Run, which resolves, connects and, for https, shakes hands; Talk sends the request and
 * ReadAnswer parses the reply, feeding the caller's callbacks. Failures travel up as optional
 * errors, and Stream puts the method and URL in front. Do is Stream with a bounded in-memory sink
 * and a redirect loop. Exchanges of one client share its options and its TLS context.
 */
#include "http/client.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "http/asio_util.h"

namespace morlisk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using internal::Describe;
using internal::kTuple;

namespace {

// Owns the descriptor it is given and closes it on destruction.
class FileSource : public BodySource {
 public:
  FileSource(int fd, uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  ~FileSource() override { ::close(fd_); }

  std::optional<uint64_t> Length() const override { return size_; }

  base::Result<size_t> Read(char* buf, size_t n) override {
    // Never more than the length announced, even when the file grows meanwhile.
    uint64_t left = size_ - sent_;
    if (left == 0) return size_t{0};
    // With 100000 bytes and a 65536-byte buffer, the first full read gives 65536, the second is
    // cut to 34464, and the third call returns 0 as the end.
    if (n > left) n = static_cast<size_t>(left);
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Errorf("read %s: %s", path_, base::ErrnoText(errno));
      if (r == 0) {
        // Returning 0 here would look like a normal end, although Content-Length has already
        // promised size_ bytes.
        return base::Errorf("read %s: the file ended after %d of its %d bytes", path_, sent_,
                            size_);
      }
      sent_ += static_cast<uint64_t>(r);
      return static_cast<size_t>(r);
    }
  }

 private:
  int fd_;
  uint64_t size_;
  uint64_t sent_ = 0;
  std::string path_;
};

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;  // path and query as written
  std::string shown;   // the URL for messages, without user information
};

// Splits a URL into what connecting, the Host header, the request line and error messages need.
// The scheme is matched without regard to case.
base::Result<Target> ParseTarget(const std::string& url) {
  ASSIGN_OR_RETURN(base::Url u, base::ParseUrl(url));
  Target t;
  std::string scheme = base::ToLower(u.scheme);
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return base::Errorf("unsupported URL %q: the scheme must be http or https", u.String(true));
  }
  if (u.host.empty()) return base::Errorf("invalid URL %q: no host", u.String(true));
  t.host = u.host;
  // A default port is used for connecting but stays out of the Host header, which shows a port
  // only if the URL had one. An IPv6 host gets its brackets back: "::1" with port "8443" gives
  // "[::1]:8443".
  t.port = u.port.empty() ? (t.tls ? "443" : "80") : u.port;
  bool v6 = t.host.find(':') != std::string::npos;
  std::string bare = v6 ? "[" + t.host + "]" : t.host;
  t.host_header = u.port.empty() ? bare : bare + ":" + u.port;
  // The path and query exactly as the caller escaped them.
  size_t start = url.find("://") + 3;
  size_t slash = url.find_first_of("/?#", start);
  std::string rest = slash == std::string::npos ? "" : url.substr(slash);
  if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (rest.empty() || rest[0] != '/') rest = "/" + rest;
  t.target = rest;
  t.shown = (u.user.empty() && !u.password) ? url : u.String(true);
  return t;
}

// Borrows CheckHeader's rule for header names by passing `s` as a name with an empty value.
bool IsToken(std::string_view s) { return !s.empty() && CheckHeader(s, "").ok(); }

// The connection of one exchange, kept outside the coroutine so that a cancellation from
// another thread can close it.
struct Conn {
  explicit Conn(asio::io_context& ioc) : resolver(ioc) {}
  tcp::resolver resolver;
  // Exactly one of the two streams is set, by Stream, before Run starts; Lowest relies on that.
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::tcp_stream& Lowest() { return tls ? tls->next_layer() : *plain; }
  // Both steps are needed because the exchange may be waiting on the resolver or on the socket.
  // The pending operation then completes with an error, which lets the coroutine run to its end.
  void Close() {
    resolver.cancel();
    beast::error_code ignored;
    Lowest().socket().close(ignored);
  }
};

// What the coroutines share. The references must outlive them, which holds because Stream stays in
// ioc.run() until they finish; `head` is filled in by ReadAnswer.
struct Exchange {
  const Target& target;
  const ClientRequest& request;
  const ClientOptions& options;
  const Client::HeadFunc& on_head;
  const Client::SinkFunc& sink;
  ClientResponse head;
};

// The same event, a peer that went away, is reported under different codes by the parser, TCP and
// TLS.
bool ClosedEarly(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset;
}

// Reads the status line and headers, then passes the body on in pieces of up to 64 KiB. Returns
// nullopt once the answer is complete.
template <class S>
asio::awaitable<std::optional<base::Error>> ReadAnswer(S& s, Exchange& x) {
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<uint32_t>(x.options.max_header_bytes));
  // Lifts Beast's built-in body limit, so that the sink alone decides how much is too much.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a Content-Length without sending a body; unless told to skip
  // it, the parser would wait for those bytes.
  if (base::EqualFold(x.request.method, "HEAD")) parser.skip(true);
  auto [ec, n] = co_await bhttp::async_read_header(s, buffer, parser, kTuple);
  if (ec == bhttp::error::header_limit) {
    co_return base::Errorf("the answer's headers are over %d bytes", x.options.max_header_bytes);
  }
  if (ClosedEarly(ec)) co_return base::Errorf("the connection closed before an answer came");
  if (ec) co_return base::Errorf("cannot read the answer: %s", Describe(ec));
  x.head.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) {
    x.head.headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  if (x.on_head) {
    if (auto r = x.on_head(x.head); !r.ok()) co_return r.error();
  }
  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done()) {
    // The parser moves these two fields on as it fills the chunk, so they are reset on every
    // round.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [rec, rn] = co_await bhttp::async_read_some(s, buffer, parser, kTuple);
    // need_buffer means that the chunk is full, not that reading failed.
    if (rec == bhttp::error::need_buffer) rec = {};
    // `size` now holds the room left: 65000 of 65536 still free means that 536 bytes arrived.
    size_t got = chunk.size() - parser.get().body().size;
    // Bytes are delivered before the error is examined, so a sink may have seen part of a body
    // that then turns out to be cut off.
    if (got > 0 && x.sink) {
      if (auto r = x.sink(std::string_view(chunk.data(), got)); !r.ok()) co_return r.error();
    }
    if (ClosedEarly(rec)) {
      co_return base::Errorf("the connection closed before the answer's body was complete");
    }
    if (rec) co_return base::Errorf("cannot read the answer: %s", Describe(rec));
  }
  co_return std::nullopt;
}

// Sends the request head, then the body, then reads the answer.
template <class S>
asio::awaitable<std::optional<base::Error>> Talk(S& s, Exchange& x) {
  const ClientRequest& req = x.request;
  bhttp::request<bhttp::buffer_body> r;
  r.version(11);
  bhttp::verb verb = bhttp::string_to_verb(req.method);
  // Beast throws when method() is given verb::unknown, so methods it has no constant for are sent
  // by name.
  if (verb == bhttp::verb::unknown) {
    r.method_string(req.method);
  } else {
    r.method(verb);
  }
  r.target(x.target.target);
  // A Host of the caller's own (a proxy keeps the one that its client asked for) replaces the
  // target's.
  r.set(bhttp::field::host, req.headers.Get("Host").value_or(x.target.host_header));
  for (const auto& [name, value] : req.headers.Entries()) {
    // insert keeps repeated names as separate fields, where set would drop the earlier ones.
    if (!base::EqualFold(name, "Host")) r.insert(name, value);
  }
  // One exchange per connection: nothing waits in a pool for a peer that may be gone.
  r.set(bhttp::field::connection, "close");
  std::optional<uint64_t> length =
      req.source ? req.source->Length() : std::optional<uint64_t>(req.body.size());
  // A POST, PUT or PATCH without a body still sends "Content-Length: 0"; a GET without one sends
  // no length at all.
  bool has_body = req.source != nullptr || !req.body.empty() ||
                  base::EqualFold(req.method, "POST") || base::EqualFold(req.method, "PUT") ||
                  base::EqualFold(req.method, "PATCH");
  if (has_body) {
    if (length) {
      r.content_length(*length);
    } else {
      r.chunked(true);
    }
  }
  r.body().data = nullptr;
  r.body().size = 0;
  r.body().more = has_body;
  // The serializer refers to `r`, so the changes made to r.body() below are what the following
  // writes send.
  bhttp::request_serializer<bhttp::buffer_body> sr{r};
  auto [ec, n] = co_await bhttp::async_write_header(s, sr, kTuple);
  if (!ec && has_body) {
    if (req.source == nullptr) {
      // The body type has a plain void* for both directions; sending only reads through it.
      r.body().data = const_cast<char*>(req.body.data());
      r.body().size = req.body.size();
      r.body().more = false;
      std::tie(ec, n) = co_await bhttp::async_write(s, sr, kTuple);
    } else {
      std::vector<char> chunk(64 * 1024);
      for (;;) {
        base::Result<size_t> got = req.source->Read(chunk.data(), chunk.size());
        // A failing source ends the exchange with its own error, without waiting for an answer.
        if (!got.ok()) co_return got.error();
        r.body().data = *got ? chunk.data() : nullptr;
        r.body().size = *got;
        // The empty read at the end still goes through a write, with `more` false: this finishes
        // the message and, for a chunked body, sends the closing chunk.
        r.body().more = *got != 0;
        std::tie(ec, n) = co_await bhttp::async_write(s, sr, kTuple);
        // After a piece that is not the last, need_buffer is the serializer asking for the next
        // one.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec || *got == 0) break;
      }
    }
  }
  if (ec) {
    // A peer that refuses the body often answers before closing: its answer says more.
    std::optional<base::Error> read = co_await ReadAnswer(s, x);
    // A complete answer makes the exchange a success although sending failed.
    if (!read) co_return std::nullopt;
    co_return base::Errorf("cannot send the request: %s", Describe(ec));
  }
  co_return co_await ReadAnswer(s, x);
}

asio::awaitable<std::optional<base::Error>> Run(Conn& c, Exchange& x) {
  const Target& t = x.target;
  auto [rec, results] = co_await c.resolver.async_resolve(t.host, t.port, kTuple);
  if (rec) co_return base::Errorf("cannot resolve %s: %s", t.host, Describe(rec));
  // Tries the resolved addresses in turn until one accepts.
  auto [cec, ep] = co_await c.Lowest().async_connect(results, kTuple);
  if (cec) {
    co_return base::Errorf("cannot connect to %s: %s", t.host_header, Describe(cec));
  }
  // The head and the body are separate writes, which the system could otherwise hold back to
  // merge. The result is not checked, as the option affects only timing.
  c.Lowest().socket().set_option(tcp::no_delay(true), cec);
  if (!c.tls) co_return co_await Talk(*c.plain, x);
  beast::error_code ip_ec;
  // Used as a test: an error means that the host is a name and not an IP address. The server name
  // extension of TLS carries names only.
  asio::ip::make_address(t.host, ip_ec);
  if (ip_ec) SSL_set_tlsext_host_name(c.tls->native_handle(), t.host.c_str());
  // Ties the certificate to the host of the URL; it must be set before the handshake, where the
  // check takes place.
  c.tls->set_verify_callback(asio::ssl::host_name_verification(t.host));
  auto [hec] = co_await c.tls->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) {
    co_return base::Errorf("TLS handshake with %s failed: %s", t.host_header, Describe(hec));
  }
  co_return co_await Talk(*c.tls, x);
}

// Other 3xx statuses, such as 304, are ordinary answers and go back to the caller.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::Result<std::unique_ptr<BodySource>> FileBody(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open %s: %s", path, base::ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return base::Errorf("stat %s: %s", path, base::ErrnoText(err));
  }
  // Only a regular file has a size that can be announced as the body's length.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf("open %s: not a regular file", path);
  }
  return std::unique_ptr<BodySource>(
      std::make_unique<FileSource>(fd, static_cast<uint64_t>(st.st_size), path));
}

// Made on first use: an OpenSSL context costs milliseconds, and most exchanges are plain.
struct Client::Tls {
  std::once_flag once;
  std::unique_ptr<asio::ssl::context> ctx;
  std::optional<base::Error> setup_error;

  // Safe to call from several threads: call_once makes the others wait until setup is done.
  // `setup_error` may be read only after this returns, and a failure stays for the life of the
  // Tls.
  asio::ssl::context& Get(const ClientOptions& options) {
    std::call_once(once, [&] {
      ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      beast::error_code ec;
      ctx->set_default_verify_paths(ec);
      ctx->set_verify_mode(asio::ssl::verify_peer);
      ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                       asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      if (!options.ca_file.empty()) {
        // Adds to the certificates of the default paths loaded above.
        ctx->load_verify_file(options.ca_file, ec);
        if (ec) {
          setup_error =
              base::Errorf("cannot read the certificates %s: %s", options.ca_file, Describe(ec));
        }
      }
    });
    return *ctx;
  }
};

// Copies of a client share one Tls, and so one context.
Client::Client(ClientOptions options)
    : options_(std::move(options)), tls_(std::make_shared<Tls>()) {}

base::Result<ClientResponse> Client::Stream(const base::Context& ctx, const ClientRequest& request,
                                            const HeadFunc& on_head, const SinkFunc& sink) const {
  // %w keeps the cause inside the new error, so callers can still test it with Is.
  auto fail = [&](const std::string& shown, const base::Error& cause) {
    return base::Errorf("%s %s: %w", request.method, shown, cause);
  };
  base::Result<Target> target = ParseTarget(request.url);
  if (!target.ok()) return target.error();
  if (!IsToken(request.method)) return base::Errorf("invalid method %q", request.method);
  if (auto r = CheckHeaders(request.headers); !r.ok()) return fail(target->shown, r.error());
  asio::ssl::context* ssl = nullptr;
  if (target->tls) {
    ssl = &tls_->Get(options_);
    if (tls_->setup_error) return fail(target->shown, *tls_->setup_error);
  }
  // A context that has already ended fails here, before any connection is opened.
  if (ctx.Done()) return fail(target->shown, *ctx.Err());

  asio::io_context ioc(1);
  Conn conn(ioc);
  if (target->tls) {
    conn.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc, *ssl);
  } else {
    conn.plain = std::make_unique<beast::tcp_stream>(ioc);
  }
  Exchange x{*target, request, options_, on_head, sink, {}};
  std::optional<base::Error> outcome;
  asio::co_spawn(ioc, Run(conn, x), [&](std::exception_ptr ep, std::optional<base::Error> err) {
    if (ep) {
      // I/O errors come as values through kTuple; what arrives here was thrown, for example by a
      // callback.
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        outcome = base::Errorf("internal error: %s", e.what());
      }
    } else {
      outcome = std::move(err);
    }
  });
  {
    // The callback may run on another thread, so it only posts: the socket is then closed by the
    // thread inside ioc.run(). The handle goes out of scope at the end of this block, while `ioc`
    // and `conn` still exist.
    base::CallbackHandle on_cancel =
        ctx.OnCancel([&](const base::Error&) { asio::post(ioc, [&] { conn.Close(); }); });
    ioc.run();
  }
  // A cancellation or the deadline is the cause, whatever the closed socket reported.
  if (outcome && ctx.Done()) return fail(target->shown, *ctx.Err());
  if (outcome) return fail(target->shown, *outcome);
  return std::move(x.head);
}

// Works on a copy of the request, which redirects rewrite. All hops share `ctx`, so its deadline
// covers the whole chain.
base::Result<ClientResponse> Client::Do(const base::Context& ctx,
                                        const ClientRequest& request) const {
  ClientRequest current = request;
  for (int hop = 0;; ++hop) {
    std::string body;
    auto sink = [&](std::string_view chunk) -> base::Result<void> {
      // Checked before appending, so the limit is never exceeded in memory: with a limit of 10, 10
      // bytes pass and the 11th fails.
      if (body.size() + chunk.size() > options_.max_body_bytes) {
        return base::Errorf("the answer's body is over %d bytes", options_.max_body_bytes);
      }
      body.append(chunk);
      return base::Ok();
    };
    ASSIGN_OR_RETURN(ClientResponse response, Stream(ctx, current, nullptr, sink));
    response.body = std::move(body);
    std::optional<std::string> location = response.headers.Get("Location");
    // With max_redirects 3, hops 0 to 2 may be followed and the fourth answer is returned even if
    // it redirects again. A streamed body was consumed by the first send and cannot be repeated.
    if (!IsRedirect(response.status) || !location || hop >= options_.max_redirects ||
        current.source != nullptr) {
      return response;
    }
    if (location->find("://") == std::string::npos) {
      ASSIGN_OR_RETURN(base::Url u, base::ParseUrl(current.url));
      // Without a scheme, only a location starting with "/" is followed; for others the redirect
      // itself is the result.
      if (location->empty() || (*location)[0] != '/') return response;
      u.path.clear();
      u.raw_query.clear();
      u.fragment.clear();
      // The URL without path and query is the origin; its trailing slashes go because the location
      // brings its own.
      std::string origin = u.String();
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      current.url = origin + *location;
    } else {
      current.url = *location;
    }
    // Here the next request becomes a GET without a body; in the other cases, such as 307 and 308,
    // method and body are repeated.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) &&
                                   base::EqualFold(current.method, "POST"))) {
      current.method = "GET";
      current.body.clear();
      current.headers.Remove("Content-Type");
    }
  }
}

}  // namespace morlisk::http
