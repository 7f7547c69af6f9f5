// The HTTP server of the agent, the recording proxy, the web interface and the team server.
//
// Connections are served by a few I/O threads; a connection waiting for its next request
// holds no thread. Each request is matched against method-and-path routes and handed to a
// handler on a worker thread, which may block (a database call, a long event stream). Limits
// on the request line, the headers and the body are answered with 414, 431 and 413. Stop ends
// the server within a bound: new connections are refused at once, idle ones closed, and open
// exchanges get the grace period before their contexts are cancelled and their sockets closed.
//
//   http::Server server({.port = 8080});
//   server.Handle("GET /records", [](http::Request& req, http::ResponseWriter& w) {
//     w.Send(200, {{"Content-Type", "application/json"}}, Records(req.Query("service")));
//   });
//   server.Handle("POST /brokers/{broker}/send", ...);   // req.Param("broker")
//   TRY(server.Start());
//   ...
//   server.Stop(std::chrono::seconds(5));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/client.h"
#include "http/message.h"

namespace morlisk::http {

namespace internal {
class Exchange;
}

struct ServerOptions {
  // Where to listen; port 0 takes a free port (see Port()).
  std::string address = "127.0.0.1";
  int port = 0;
  // Longer request lines get 414.
  size_t max_request_line = 8 * 1024;
  // The request line and headers together; more gets 431.
  size_t max_header_bytes = 64 * 1024;
  // Bodies read whole before the handler runs; more gets 413.
  uint64_t max_body_bytes = 8ull << 20;
  // A connection that sends no complete request head within this is closed (also idle
  // keep-alive connections).
  base::Duration idle_timeout = std::chrono::seconds(60);
  // TLS when both are given (PEM files).
  std::string cert_file;
  std::string key_file;
  int io_threads = 2;
  // Handlers running at once; more requests wait for a free worker.
  int max_workers = 512;
};

struct RouteOptions {
  // The handler reads the body itself through Request::Body(), as it arrives, with no limit
  // but `max_body_bytes` when set.
  bool stream_body = false;
  std::optional<uint64_t> max_body_bytes;
  // The handler never blocks and answers only with Send: it runs on the I/O thread, saving
  // the hand-over to a worker.
  bool run_inline = false;
};

class Request {
 public:
  std::string method;
  // The request target as sent: path and query, still escaped.
  std::string target;
  std::string path;       // escaped, without the query
  std::string raw_query;  // without the "?"
  Headers headers;
  // The whole body, for routes that do not stream it.
  std::string body;
  // The peer's "ip:port".
  std::string remote_addr;
  // Path parameters of the route, unescaped.
  std::map<std::string, std::string> params;
  // Cancelled when the server closes the exchange (the end of a stop's grace period).
  base::Context ctx = base::Context::Background();
  // Cancelled when the server begins to stop: long streams end then.
  base::Context stopping = base::Context::Background();

  std::string Param(std::string_view name) const;
  // The first value of a query parameter, unescaped; "" when absent.
  std::string Query(std::string_view name) const;
  // The body as it arrives (streamed routes) or from memory (the others).
  BodySource& Body();

 private:
  friend class internal::Exchange;
  BodySource* source_ = nullptr;
};

// How a handler answers: Send for a whole answer, or Start, Write and End to stream it
// (chunked unless the headers give a Content-Length). Streaming works on worker routes only.
class ResponseWriter {
 public:
  // The whole answer; a later call replaces an earlier one. Without any call the answer is
  // 200 with no body.
  void Send(int status, Headers headers, std::string body);
  // Sends the status and headers now.
  base::Result<void> Start(int status, Headers headers);
  // Sends a piece of the body now; fails once the peer is gone or the server closes.
  base::Result<void> Write(std::string_view data);
  // Ends the body (also done after the handler returns).
  base::Result<void> End();
  // Cuts the connection without ending the body, so that the peer sees the answer is
  // incomplete (a stream whose source failed half-way).
  void Abort();
  bool Started() const;
  // Headers that every answer of this exchange carries unless it sets them itself (set by a
  // handler that hands the exchange on to another).
  void SetDefaults(Headers headers);

 private:
  friend class internal::Exchange;
  explicit ResponseWriter(internal::Exchange* x) : x_(x) {}
  internal::Exchange* x_;
};

using Handler = std::function<void(Request& request, ResponseWriter& response)>;

// A stream of server-sent events over a ResponseWriter.
class EventStream {
 public:
  explicit EventStream(ResponseWriter& w) : w_(w) {}
  // Starts the answer: 200, text/event-stream, no caching.
  base::Result<void> Open(Headers extra = {});
  // One event; each line of `data` becomes a "data:" line.
  base::Result<void> Send(std::string_view event, std::string_view data);
  // A comment line (keeps proxies from closing a quiet stream).
  base::Result<void> Comment(std::string_view text);

 private:
  ResponseWriter& w_;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // stops with no grace
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a route, before Start. The pattern is an optional method and a path whose segments
  // are literal, "{name}" (one segment) or, last, "{name...}" (the rest of the path). The most
  // specific match wins (a literal over a parameter); a path matched only under other methods
  // gets 405, no match 404. A route for GET also serves HEAD.
  void Handle(std::string_view pattern, Handler handler, RouteOptions options = {});

  // Listens and serves; fails with the reason when the address cannot be had or the TLS files
  // cannot be read.
  base::Result<void> Start();
  int Port() const;
  // "host:port" of the listener.
  std::string Address() const;

  // Stops within `grace` (plus the time handlers take to notice their cancelled context).
  void Stop(base::Duration grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morlisk::http
