/*
 * Serves HTTP/1.1 and TLS connections with coroutines on a few I/O threads, and runs handlers on a
 * pool of workers unless their route asks to run inline. The accept loop deals each connection to
 * one context, where a Session reads a head, finds the route, runs the handler and writes the
 * answer until the connection ends. A handler's calls go through ResponseWriter to an Exchange,
 * which either holds a whole answer for the session to write or streams it. From a worker, each
 * socket operation is sent to the session's own thread and waited for. Stop works in two phases,
 * first letting requests finish and then cutting them off.
 */
#include "http/server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "http/asio_util.h"
#include "http/router.h"

namespace morlisk::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using internal::Describe;
using internal::kTuple;

namespace {

// A body already held in memory, read in pieces.
class MemorySource : public BodySource {
 public:
  explicit MemorySource(const std::string& body) : body_(body) {}
  std::optional<uint64_t> Length() const override { return body_.size(); }
  // Gives 0 once everything has been read, which callers take as the end: 10 bytes read with a
  // buffer of 8 give 8, then 2, then 0.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min(n, body_.size() - at_);
    std::memcpy(buf, body_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  // Refers to the request's own body string, which Serve keeps unchanged until the handler is
  // done.
  const std::string& body_;
  size_t at_ = 0;
};

// Threads for handlers, started as requests need them, up to a bound.
class WorkerPool {
 public:
  explicit WorkerPool(int max) : max_(max < 1 ? 1 : max) {}
  ~WorkerPool() { Join(); }

  void Submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    // An idle thread that has been notified still counts as idle until it wakes, so the queue's
    // length is compared and not just whether anyone is idle: with one idle thread and two queued
    // jobs a second thread starts. At the bound the job waits until a thread comes back to the
    // queue.
    if (queue_.size() > idle_ && static_cast<int>(threads_.size()) < max_) {
      threads_.emplace_back([this] { Loop(); });
    } else {
      cv_.notify_one();
    }
  }

  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      cv_.notify_all();
      // The threads are taken out under the lock but joined without it, because Loop needs the
      // mutex to finish. A second call finds an empty list and returns.
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      --idle_;
      // Reached with an empty queue only after Join, so jobs queued before it still run.
      if (queue_.empty()) return;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      // Handlers can take long, so a job runs without the lock and Submit and the other threads go
      // on.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool done_ = false;
};

struct Route {
  Handler handler;
  RouteOptions options;
};

}  // namespace

namespace internal {

// One request being answered: the buffered answer, and the streaming operations that the
// session implements for its kind of connection.
class Exchange {
 public:
  // The session creates one of these for each request. The handler fills it through
  // ResponseWriter, and Serve reads the flags below afterwards to decide what is left to write.
  virtual ~Exchange() = default;
  virtual base::Result<void> StartStream(int status, Headers headers) = 0;
  virtual base::Result<void> WriteStream(std::string_view data) = 0;
  virtual base::Result<void> EndStream() = 0;
  virtual void AbortStream() = 0;

  static ResponseWriter Writer(Exchange* x) { return ResponseWriter(x); }
  static void SetSource(Request& r, BodySource* s) { r.source_ = s; }

  // A handler that sends nothing gives an empty 200.
  int status = 200;
  Headers headers;
  Headers defaults;
  std::string body;
  // True when the handler runs on the pool. Streaming needs it, because each operation blocks its
  // caller until the session's thread has done the work; on that thread itself the wait would not
  // end.
  bool on_worker = false;
  // Set just before the head is written, so it also stays true when that write fails.
  bool started = false;
  bool ended = false;
  bool aborted = false;
};

}  // namespace internal

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? "" : it->second;
}

std::string Request::Query(std::string_view name) const {
  // A query that cannot be parsed gives "", the same as a missing name; of repeated values the
  // first counts.
  base::Result<std::map<std::string, std::vector<std::string>>> q = base::ParseQuery(raw_query);
  if (!q.ok()) return "";
  auto it = q->find(std::string(name));
  if (it == q->end() || it->second.empty()) return "";
  return it->second.front();
}

// Serve sets the source before it runs a handler; without that this would dereference a null or
// stale pointer.
BodySource& Request::Body() { return *source_; }

namespace {

void addDefaults(Headers& headers, const Headers& defaults) {
  for (const auto& [k, v] : defaults.Entries()) {
    // A header of the answer wins over a default of the same name. Running this twice on one list
    // adds nothing more, which matters because both Send and WriteWhole do it.
    if (!headers.Has(k)) headers.Add(k, v);
  }
}

}  // namespace

void ResponseWriter::SetDefaults(Headers headers) { x_->defaults = std::move(headers); }

// Only stores the answer; the session writes it after the handler has returned. A later call
// replaces an earlier one, and once a stream has started the stored answer is not used.
void ResponseWriter::Send(int status, Headers headers, std::string body) {
  addDefaults(headers, x_->defaults);
  x_->status = status;
  x_->headers = std::move(headers);
  x_->body = std::move(body);
}

base::Result<void> ResponseWriter::Start(int status, Headers headers) {
  if (!x_->on_worker) return base::Errorf("a streamed answer needs a route that runs on a worker");
  if (x_->started) return base::Errorf("the answer has already started");
  addDefaults(headers, x_->defaults);
  // Checked before started is set, so after a bad header the handler can still answer with Send.
  TRY(CheckHeaders(headers));
  x_->started = true;
  return x_->StartStream(status, std::move(headers));
}

base::Result<void> ResponseWriter::Write(std::string_view data) {
  // A first write without Start opens a 200 with only the default headers.
  if (!x_->started) TRY(Start(200, {}));
  if (x_->ended) return base::Errorf("the answer has already ended");
  if (data.empty()) return base::Ok();
  return x_->WriteStream(data);
}

base::Result<void> ResponseWriter::End() {
  // Without a started stream there is nothing to end, and an answer stored by Send stays valid.
  if (!x_->started || x_->ended) return base::Ok();
  x_->ended = true;
  return x_->EndStream();
}

void ResponseWriter::Abort() {
  if (x_->ended) return;
  x_->ended = true;
  x_->aborted = true;
  // On a worker the connection closes at once. An inline handler already occupies the session's
  // thread, so there the flag is left for Serve to act on.
  if (x_->on_worker) x_->AbortStream();
}

bool ResponseWriter::Started() const { return x_->started; }

base::Result<void> EventStream::Open(Headers extra) {
  Headers h{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  for (const auto& [k, v] : extra.Entries()) h.Set(k, v);
  return w_.Start(200, std::move(h));
}

base::Result<void> EventStream::Send(std::string_view event, std::string_view data) {
  std::string frame;
  if (!event.empty()) {
    // A line break in the name would end the field and start another one in the same frame.
    if (event.find_first_of("\r\n") != std::string_view::npos) {
      return base::Errorf("an event name holds a line break");
    }
    frame += "event: ";
    frame += event;
    frame += "\n";
  }
  // Each line of the data gets a field of its own, and the receiver joins them again: "a\nb"
  // becomes "data: a\ndata: b\n" and the blank line that ends the event.
  for (const std::string& line : base::Split(base::ReplaceAll(data, "\r\n", "\n"), "\n")) {
    frame += "data: ";
    frame += line;
    frame += "\n";
  }
  frame += "\n";
  // The frame is built whole and written once, so an event costs one trip to the session's thread.
  return w_.Write(frame);
}

// Lines that begin with a colon are ignored by event-stream clients, so this puts traffic on the
// connection without raising an event.
base::Result<void> EventStream::Comment(std::string_view text) {
  std::string frame;
  for (const std::string& line : base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n")) {
    frame += ": ";
    frame += line;
    frame += "\n";
  }
  frame += "\n";
  return w_.Write(frame);
}

// Hides the stream type, so that plain and TLS sessions fit in one table and Stop can close both.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Both run on the session's strand.
  virtual void CloseIfIdle() = 0;
  virtual void CloseNow() = 0;
};

struct Server::Impl {
  // Makes two cancellation signals. Stop fires the first as it begins and the second when the
  // grace period is over.
  explicit Impl(ServerOptions o) : options(std::move(o)), acceptor(ioc), pool(options.max_workers) {
    auto [s, begin] = base::Context::Background().WithCancel();
    stopping_ctx = s;
    stop_begin = begin;
    auto [f, end] = base::Context::Background().WithCancel();
    final_ctx = f;
    stop_end = end;
  }

  const Route* Find(const std::string& method, const std::string& path,
                    std::map<std::string, std::string>& params, std::string& allow) const {
    std::optional<size_t> i = patterns.Find(method, path, params, allow);
    // Patterns and routes are filled in step by Handle, so the index fits both.
    return i ? &routes[*i] : nullptr;
  }

  // The table holds weak pointers and so keeps no session alive; a session lives as long as its
  // coroutine.
  void Track(uint64_t id, std::weak_ptr<SessionBase> s) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.emplace(id, std::move(s));
  }
  void Untrack(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.erase(id);
    // Wakes Stop, which waits for the table to become empty.
    cv.notify_all();
  }

  void Launch(tcp::socket socket);
  asio::awaitable<void> AcceptLoop();

  ServerOptions options;
  Patterns patterns;
  std::vector<Route> routes;
  // Each I/O thread runs a context of its own, which holds the connections given to it: threads
  // that share one context contend for its lock on every step of every exchange. With one
  // thread a context, a connection's handlers never run at once, so they need no strand. The
  // first context also runs the acceptor.
  asio::io_context ioc;
  std::vector<std::unique_ptr<asio::io_context>> more;
  // Keep each context's run from returning while it has no connection to serve.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  size_t next_context = 0;
  // The context of the next connection, in turn (only the accept loop calls it).
  asio::io_context& NextContext() {
    // With three contexts in more, the turns go ioc, more[0], more[1], more[2] and then ioc again.
    size_t i = next_context++ % (more.size() + 1);
    return i == 0 ? ioc : *more[i - 1];
  }
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> ssl;
  WorkerPool pool;
  std::vector<std::thread> threads;

  // Guards sessions and, once the threads run, accepting; cv signals changes of both.
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<SessionBase>> sessions;
  std::atomic<uint64_t> next_id{1};
  // True until the accept loop has left for good. Stop waits for that, since the loop uses this
  // object.
  bool accepting = false;

  base::Context stopping_ctx = base::Context::Background();
  base::CancelFunc stop_begin;
  base::Context final_ctx = base::Context::Background();
  base::CancelFunc stop_end;
  // Atomic because the I/O threads read it without mu.
  std::atomic<bool> stopping{false};
  bool started = false;
  bool stopped = false;
  int port = 0;
};

namespace {

struct IoOutcome {
  std::optional<base::Error> err;
  size_t n = 0;
};

base::Error PeerGone(const beast::error_code& ec) {
  return base::Errorf("the connection is closed: %s", Describe(ec));
}

// One connection, from handshake to close. Its socket, buffer and flags belong to the thread of
// its context; workers reach them through OnStrand, and Stop posts its closing calls there.
template <class S>
class Session : public SessionBase, public std::enable_shared_from_this<Session<S>> {
 public:
  template <class... A>
  Session(Server::Impl& impl, uint64_t id, A&&... args)
      : impl_(impl), id_(id), stream_(std::forward<A>(args)...) {}
  ~Session() override { impl_.Untrack(id_); }

  void CloseIfIdle() override {
    // Closing makes the pending read fail, which ends Run. A session in the middle of a request is
    // left alone and ends by itself when Run next looks at stopping.
    if (idle_) Lowest().socket().close(ignored_);
  }
  void CloseNow() override { Lowest().socket().close(ignored_); }

  asio::awaitable<void> Run();

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  auto Executor() { return stream_.get_executor(); }

  // Runs a coroutine on the session's context (its own thread) from a worker thread and waits
  // for it.
  template <class F>
  IoOutcome OnStrand(F make) {
    // Must not be called from the session's own thread, which would then wait for itself. Because
    // the caller blocks, the coroutine may use references to the caller's locals, and make
    // outlives the coroutine that uses its captures.
    return asio::co_spawn(Executor(), make(), asio::use_future).get();
  }

  S& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  Server::Impl& impl() { return impl_; }

 private:
  asio::awaitable<bool> Serve(bhttp::request_parser<bhttp::empty_body>& hp);
  asio::awaitable<void> Reject(int status);
  asio::awaitable<void> WriteWhole(internal::Exchange& x, bool head, bool keep);
  asio::awaitable<void> RunHandler(const Route& route, Request& req, internal::Exchange& x);
  bool RequestLineTooLong(const bhttp::request_parser<bhttp::empty_body>& hp) const;
  // Gives the next reads and writes the idle time limit.
  void Arm() {
    Lowest().expires_after(impl_.options.idle_timeout);
    armed_at_ = std::chrono::steady_clock::now();
  }

  Server::Impl& impl_;
  uint64_t id_;
  S stream_;
  // Kept across requests: it can hold the start of the next request when the peer sends several at
  // once.
  beast::flat_buffer buffer_;
  // True only while Run waits for or reads a request's head.
  bool idle_ = false;
  // When the time limit of the current read was set (see Arm).
  std::chrono::steady_clock::time_point armed_at_;
  // Filled at the first request and reused for the later ones of the connection.
  std::string remote_;
  beast::error_code ignored_;
};

// The streamed side of an exchange: the answer's serializer and the request's body parser.
template <class S>
class StreamExchange : public internal::Exchange {
 public:
  StreamExchange(Session<S>& s, bool head, bool keep) : s_(s), head_(head), keep_(keep) {}

  base::Result<void> StartStream(int st, Headers h) override {
    res_.result(static_cast<unsigned>(st));
    res_.version(11);
    for (const auto& [k, v] : h.Entries()) res_.insert(k, v);
    // Without a length the peer could not tell where the body ends, so it goes out in chunks. A
    // HEAD request and statuses below 200, 204 and 304 carry no body: a 200 without Content-Length
    // is chunked, a 304 is not.
    if (!res_.has_content_length() && !head_ && st >= 200 && st != 204 && st != 304) {
      res_.chunked(true);
    }
    // Read while the head is made, so a stop that has begun tells the peer not to reuse the
    // connection.
    res_.keep_alive(keep_ && !s_.impl().stopping);
    res_.body().data = nullptr;
    // No data yet but more to come, which keeps the serializer from treating the body as finished.
    res_.body().more = true;
    // The serializer refers to res_, so it is made once the head is complete; both stay in place
    // for every later write.
    sr_.emplace(res_);
    IoOutcome o = s_.OnStrand([this]() -> asio::awaitable<IoOutcome> {
      s_.Lowest().expires_after(s_.impl().options.idle_timeout);
      auto [ec, n] = co_await bhttp::async_write_header(s_.stream(), *sr_, kTuple);
      // The limit covers the write alone. Between writes the handler may take as long as it needs
      // without the connection timing out.
      s_.Lowest().expires_never();
      if (ec) co_return IoOutcome{PeerGone(ec)};
      co_return IoOutcome{};
    });
    if (o.err) return *o.err;
    return base::Ok();
  }

  base::Result<void> WriteStream(std::string_view data) override { return Put(data, true); }
  // No data and nothing more to come lets the serializer finish the message; for a chunked body
  // that writes the last chunk.
  base::Result<void> EndStream() override { return Put({}, false); }
  void AbortStream() override {
    // The socket is closed on the session's thread, not on the worker that asks for it.
    s_.OnStrand([this]() -> asio::awaitable<IoOutcome> {
      s_.CloseNow();
      co_return IoOutcome{};
    });
  }

  bool keep_alive() const { return res_.keep_alive(); }

  // Ends the body from the session's own strand, once the handler has returned.
  asio::awaitable<void> Finish() {
    // Does the work of EndStream without OnStrand, which would block here because this already
    // runs on the session's thread.
    res_.body().data = nullptr;
    res_.body().size = 0;
    res_.body().more = false;
    s_.Lowest().expires_after(s_.impl().options.idle_timeout);
    co_await bhttp::async_write(s_.stream(), *sr_, kTuple);
    s_.Lowest().expires_never();
  }

 private:
  base::Result<void> Put(std::string_view data, bool more) {
    // The answer to HEAD is its head alone, so the data is dropped and the handler's writes still
    // succeed.
    if (head_) return base::Ok();
    IoOutcome o = s_.OnStrand([&]() -> asio::awaitable<IoOutcome> {
      // The buffer body takes a non-const pointer for parsers too; the serializer only reads from
      // it. The data need only last for this call, because the write is done before OnStrand
      // returns.
      res_.body().data = const_cast<char*>(data.data());
      res_.body().size = data.size();
      res_.body().more = more;
      s_.Lowest().expires_after(s_.impl().options.idle_timeout);
      auto [ec, n] = co_await bhttp::async_write(s_.stream(), *sr_, kTuple);
      s_.Lowest().expires_never();
      // This code means that the serializer has used up the piece and wants another, which is how
      // a write of one piece normally ends.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return IoOutcome{PeerGone(ec)};
      co_return IoOutcome{};
    });
    if (o.err) return *o.err;
    return base::Ok();
  }

  Session<S>& s_;
  bool head_;
  bool keep_;
  bhttp::response<bhttp::buffer_body> res_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr_;
};

// A request body read from the connection as the handler asks for it.
template <class S>
class StreamBody : public BodySource {
 public:
  StreamBody(Session<S>& s, bhttp::request_parser<bhttp::buffer_body>& p) : s_(s), p_(p) {}
  // A chunked body has no length in advance, so this gives none.
  std::optional<uint64_t> Length() const override {
    auto cl = p_.content_length();
    if (cl) return *cl;
    return std::nullopt;
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    // One read may take in only chunk framing and yield no data. Since 0 means the end of the
    // body, the loop goes on until there are bytes or the parser is done.
    while (!p_.is_done()) {
      IoOutcome o = s_.OnStrand([&]() -> asio::awaitable<IoOutcome> {
        p_.get().body().data = buf;
        p_.get().body().size = n;
        s_.Lowest().expires_after(s_.impl().options.idle_timeout);
        auto [ec, got] = co_await bhttp::async_read_some(s_.stream(), s_.buffer(), p_, kTuple);
        s_.Lowest().expires_never();
        if (ec == bhttp::error::need_buffer) ec = {};
        // The parser lowers size to the space still free: with n of 65536 and 60000 left, 5536
        // bytes have arrived.
        size_t filled = n - p_.get().body().size;
        if (ec == bhttp::error::body_limit) {
          co_return IoOutcome{base::Errorf("the request body is over the limit"), filled};
        }
        if (ec) co_return IoOutcome{PeerGone(ec), filled};
        co_return IoOutcome{std::nullopt, filled};
      });
      if (o.err) return *o.err;
      if (o.n > 0) return o.n;
    }
    return size_t{0};
  }

 private:
  Session<S>& s_;
  bhttp::request_parser<bhttp::buffer_body>& p_;
};

// Called when the head hits its size limit, to tell a long request line (414) from too many
// headers (431). An empty target means that the limit was reached inside the line itself.
template <class S>
bool Session<S>::RequestLineTooLong(const bhttp::request_parser<bhttp::empty_body>& hp) const {
  // The parser takes the request line out of the buffer once it has read all of it.
  return hp.get().target().empty() || hp.get().target().size() > impl_.options.max_request_line;
}

// Answers an error that comes before any handler runs. The rest of the request may be unread, so
// the connection cannot be used again, and the callers end it afterwards.
template <class S>
asio::awaitable<void> Session<S>::Reject(int status) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = StatusLine(status) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  Lowest().expires_after(impl_.options.idle_timeout);
  co_await bhttp::async_write(stream_, res, kTuple);
  // Let the peer read the answer before the unread rest of its request resets the
  // connection: stop sending, then read and drop a bounded amount.
  Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored_);
  // One limit for the whole draining and not for each read: it ends after 2 seconds, after about
  // 16 MiB, or when the peer closes.
  Lowest().expires_after(std::chrono::seconds(2));
  std::vector<char> sink(64 * 1024);
  size_t dropped = 0;
  while (dropped < (16u << 20)) {
    auto [ec, n] = co_await Lowest().async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    dropped += n;
  }
}

template <class S>
asio::awaitable<void> Session<S>::WriteWhole(internal::Exchange& x, bool head, bool keep) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(x.status), 11};
  // Covers answers that did not pass through Send, such as the 500 after an exception; the others
  // already hold their defaults.
  addDefaults(x.headers, x.defaults);
  // Send stores its arguments unchecked, so a buffered answer is checked here. If it fails, its
  // headers and body are all replaced by the plain 500.
  bool bad = !CheckHeaders(x.headers).ok() || x.status < 100 || x.status > 999;
  if (bad) {
    // A handler's header that would split the answer is a fault of ours, not the peer's.
    res.result(bhttp::status::internal_server_error);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "500 Internal Server Error\n";
  } else {
    // insert keeps repeated names such as Set-Cookie, where set would leave only the last.
    for (const auto& [k, v] : x.headers.Entries()) res.insert(k, v);
    res.body() = std::move(x.body);
  }
  res.keep_alive(keep);
  // Takes the Content-Length from the body, so it has to follow the line that fills it.
  res.prepare_payload();
  // An inline answer is written within the time limit set for reading the request, unless
  // most of it is gone (a request that came late on a kept-alive connection): timer changes
  // cost more than the rest of a small exchange.
  if (x.on_worker ||
      std::chrono::steady_clock::now() - armed_at_ > impl_.options.idle_timeout / 2) {
    // After a worker the limit is off, so it has to be set again. For an inline answer with a
    // limit of 60 seconds this happens only when more than 30 have passed since the last Arm.
    Arm();
  }
  // Only the head goes out, but its Content-Length is the one that the same GET would get.
  if (head) {
    bhttp::response_serializer<bhttp::string_body> sr{res};
    co_await bhttp::async_write_header(stream_, sr, kTuple);
  } else {
    co_await bhttp::async_write(stream_, res, kTuple);
  }
}

template <class S>
asio::awaitable<void> Session<S>::RunHandler(const Route& route, Request& req,
                                             internal::Exchange& x) {
  ResponseWriter w = internal::Exchange::Writer(&x);
  auto call = [&] {
    // An exception must not leave a pool thread or the session's coroutine, so it becomes a stored
    // 500.
    try {
      route.handler(req, w);
    } catch (const std::exception& e) {
      x.status = 500;
      x.headers = Headers{{"Content-Type", "text/plain; charset=utf-8"}};
      x.body = "500 Internal Server Error\n";
    }
  };
  // A streamed body is read through OnStrand, which would block the session's own thread, so such
  // a route runs on a worker even when it asks to run inline.
  if (route.options.run_inline && !route.options.stream_body) {
    call();
    co_return;
  }
  x.on_worker = true;
  // The handler may take long; its own reads and writes set their limits.
  Lowest().expires_never();
  Server::Impl& impl = impl_;
  // Suspends the coroutine until the worker is done. The I/O thread serves its other connections
  // meanwhile, and call stays valid for the worker because it lives in the suspended frame.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&impl, &call](auto handler) {
        // The completion handler can only be moved, but a job is a std::function and must be
        // copyable, hence the shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        impl.pool.Submit([shared, &call] {
          call();
          auto ex = asio::get_associated_executor(*shared);
          // Resumes the coroutine on the session's thread; calling the handler directly would run
          // the rest of Serve on the worker.
          asio::post(ex, [shared]() mutable { (*shared)(); });
        });
      },
      asio::use_awaitable);
}

// Answers one request whose head has been read, and tells Run whether the connection may carry
// another.
template <class S>
asio::awaitable<bool> Session<S>::Serve(bhttp::request_parser<bhttp::empty_body>& hp) {
  auto& h = hp.get();
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  size_t q = req.target.find('?');
  // Path and query stay escaped: "/a%2Fb?x=1" gives the path "/a%2Fb" and the raw query "x=1".
  // Only the route match unescapes the segments.
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
  for (const auto& f : h) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (remote_.empty()) {
    beast::error_code ec;
    auto ep = Lowest().socket().remote_endpoint(ec);
    if (!ec) {
      std::string ip = ep.address().to_string();
      // Brackets keep the colons of an IPv6 address apart from the port. If the address cannot be
      // read it stays empty and the next request tries again.
      remote_ = (ep.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
    }
  }
  req.remote_addr = remote_;
  // A running request is cancelled only when the grace period ends; stopping tells its handler
  // earlier that it should finish.
  req.ctx = impl_.final_ctx;
  req.stopping = impl_.stopping_ctx;
  bool head = req.method == "HEAD";
  bool has_body = hp.chunked() || (hp.content_length() && *hp.content_length() > 0);
  bool keep = hp.keep_alive();

  std::string allow;
  const Route* route = impl_.Find(req.method, req.path, req.params, allow);
  if (route == nullptr) {
    // Used here only to hold the answer for WriteWhole; no stream is started.
    StreamExchange<S> x(*this, head, keep);
    x.status = allow.empty() ? 404 : 405;
    x.headers.Add("Content-Type", "text/plain; charset=utf-8");
    if (!allow.empty()) x.headers.Add("Allow", allow);
    x.body = StatusLine(x.status) + "\n";
    // Nothing has read the body, so its bytes would be parsed as the next request if the
    // connection stayed open.
    keep = keep && !has_body && !impl_.stopping;
    co_await WriteWhole(x, head, keep);
    co_return keep;
  }

  // Such a client holds its body back until it gets this line or loses patience, so it goes out
  // before anything tries to read the body.
  if (has_body && base::EqualFold(h[bhttp::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
  }

  StreamExchange<S> x(*this, head, keep);
  if (!route->options.stream_body) {
    uint64_t limit = route->options.max_body_bytes.value_or(impl_.options.max_body_bytes);
    // A declared length over the limit is refused without reading any of the body. A chunked body
    // shows its size only as it arrives, which the check after the read covers.
    if (hp.content_length() && *hp.content_length() > limit) {
      co_await Reject(413);
      co_return false;
    }
    // Carries the parsed head over to a parser that stores the body. From here on hp is moved
    // from, which is why keep and has_body were taken earlier.
    bhttp::request_parser<bhttp::string_body> sp{std::move(hp)};
    sp.body_limit(limit);
    // A request without a body is already complete, and another read would wait for bytes that are
    // not coming.
    if (!sp.is_done()) {
      Arm();
      auto [rec, n] = co_await bhttp::async_read(stream_, buffer_, sp, kTuple);
      if (rec == bhttp::error::body_limit) {
        co_await Reject(413);
        co_return false;
      }
      if (rec) co_return false;
    }
    req.body = std::move(sp.get().body());
    MemorySource source(req.body);
    internal::Exchange::SetSource(req, &source);
    co_await RunHandler(*route, req, x);
  } else {
    bhttp::request_parser<bhttp::buffer_body> bp{std::move(hp)};
    if (route->options.max_body_bytes) {
      bp.body_limit(*route->options.max_body_bytes);
    } else {
      // The server's own body limit is not applied to streamed routes; only a limit set on the
      // route is.
      bp.body_limit(boost::none);
    }
    StreamBody<S> source(*this, bp);
    internal::Exchange::SetSource(req, &source);
    co_await RunHandler(*route, req, x);
    // A body the handler left unread would be taken for the next request.
    if (!bp.is_done()) keep = false;
  }
  // Read again after the handler, because a stop may have begun while it ran.
  keep = keep && !impl_.stopping;
  if (x.aborted) {
    CloseNow();
    co_return false;
  }
  if (x.started) {
    if (!x.ended) {
      x.ended = true;
      // The worker is done, so the strand is ours: finish the stream here.
      if (!head) co_await x.Finish();
    }
    // The stream's head may have told the peer that the connection closes, through stopping or a
    // header of the handler, and that has to be kept.
    co_return keep&& x.keep_alive();
  }
  co_await WriteWhole(x, head, keep);
  co_return keep;
}

// Reads requests one after another until the peer leaves, an error occurs, an answer rules out
// reuse or the server stops.
template <class S>
asio::awaitable<void> Session<S>::Run() {
  // Holds the session until the coroutine ends; after that its destructor takes it out of the
  // server's table.
  auto self = this->shared_from_this();
  if constexpr (!std::is_same_v<S, beast::tcp_stream>) {
    Lowest().expires_after(impl_.options.idle_timeout);
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
    Lowest().expires_never();
    if (ec) co_return;
  }
  for (;;) {
    // Catches a session that was busy when Stop closed the idle ones.
    if (impl_.stopping) break;
    // A parser handles one message, so each round makes a new one; bytes beyond that message stay
    // in buffer_.
    bhttp::request_parser<bhttp::empty_body> hp;
    hp.header_limit(static_cast<uint32_t>(impl_.options.max_header_bytes));
    // The route decides the body's limit once the head is read.
    hp.body_limit(boost::none);
    idle_ = true;
    Arm();
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, hp, kTuple);
    idle_ = false;
    if (ec == bhttp::error::header_limit) {
      co_await Reject(RequestLineTooLong(hp) ? 414 : 431);
      break;
    }
    if (ec) {
      // Errors of Beast's HTTP category mean a malformed head and get a 400. A peer that closed,
      // between requests or inside a head, and a socket error or timeout get no answer.
      if (ec.category() == beast::error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await Reject(400);
      }
      break;
    }
    // The whole head fitted into its limit here, but the target alone is still too long.
    if (hp.get().target().size() > impl_.options.max_request_line) {
      co_await Reject(414);
      break;
    }
    bool keep = co_await Serve(hp);
    if (!keep) break;
  }
  Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored_);
  Lowest().socket().close(ignored_);
}

}  // namespace

namespace {

// Runs a session on its own executor. The session lives until its coroutine is done: the
// coroutine may start only after this returns (on another thread's context).
template <class S>
void Spawn(const std::shared_ptr<Session<S>>& s) {
  asio::co_spawn(s->Executor(), [s]() { return s->Run(); }, asio::detached);
}

}  // namespace

void Server::Impl::Launch(tcp::socket socket) {
  uint64_t id = next_id++;
  beast::error_code ec;
  // Small pieces of a streamed answer go out at once instead of waiting to be merged. A failure
  // here costs only speed and is ignored.
  socket.set_option(tcp::no_delay(true), ec);
  if (ssl) {
    auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        *this, id, std::move(socket), *ssl);
    // Entered while s still holds the session; an entry made after its destructor had run would
    // stay in the table, and Stop would wait for it without end.
    Track(id, s);
    Spawn(s);
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(*this, id, std::move(socket));
    Track(id, s);
    Spawn(s);
  }
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(NextContext(), kTuple);
    // Stop closes the acceptor, which completes the pending accept with an error; testing this
    // before ec ends the loop instead of pausing and trying again.
    if (stopping || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      asio::steady_timer pause(ioc, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    Launch(std::move(socket));
  }
  std::lock_guard<std::mutex> lock(mu);
  accepting = false;
  cv.notify_all();
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// With no grace, requests still running are cancelled at once, but this still waits for their
// handlers to return.
Server::~Server() { Stop(base::Duration::zero()); }

// Routes must be in place before Start. The I/O threads read both lists without a lock, and a
// growing vector would move the Route that a running request points to.
void Server::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  impl_->patterns.Add(pattern);
  impl_->routes.push_back({std::move(handler), options});
}

// Everything that can be refused comes before started is set and any thread runs, and a failed
// bind closes the acceptor, so the call may be repeated after an error.
base::Result<void> Server::Start() {
  Impl& m = *impl_;
  if (m.started) return base::Errorf("the server has already started");
  const ServerOptions& o = m.options;
  // Either file name alone turns TLS on, so a forgotten second one is an error and not a silent
  // fall back to plain HTTP.
  if (!o.cert_file.empty() || !o.key_file.empty()) {
    if (o.cert_file.empty() || o.key_file.empty()) {
      return base::Errorf("TLS needs both a certificate file and a key file");
    }
    auto ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    beast::error_code ec;
    ssl->use_certificate_chain_file(o.cert_file, ec);
    if (ec)
      return base::Errorf("cannot read the TLS certificate %s: %s", o.cert_file, Describe(ec));
    ssl->use_private_key_file(o.key_file, asio::ssl::context::pem, ec);
    if (ec) return base::Errorf("cannot read the TLS key %s: %s", o.key_file, Describe(ec));
    m.ssl = std::move(ssl);
  }
  beast::error_code ec;
  std::string shown = base::Format("%s:%d", o.address, o.port);
  tcp::resolver resolver(m.ioc);
  auto results = resolver.resolve(o.address, std::to_string(o.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return base::Errorf("cannot listen on %s: %s", shown, ec ? Describe(ec) : "no address");
  }
  tcp::endpoint ep = results.begin()->endpoint();
  m.acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before it worked, so ec keeps the first failure for the
  // message.
  if (!ec) m.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) m.acceptor.bind(ep, ec);
  if (!ec) m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    m.acceptor.close(ignored);
    return base::Errorf("cannot listen on %s: %s", shown, Describe(ec));
  }
  // Port 0 lets the system choose, so the real number is read back for Port and Address.
  m.port = m.acceptor.local_endpoint().port();
  m.started = true;
  m.accepting = true;
  int n = o.io_threads < 1 ? 1 : o.io_threads;
  // The first context already exists, so 4 threads need 3 more.
  for (int i = 1; i < n; ++i) m.more.push_back(std::make_unique<asio::io_context>());
  // The guards come before the threads, because run returns at once on a context that has nothing
  // to do.
  m.work.push_back(asio::make_work_guard(m.ioc));
  for (auto& c : m.more) m.work.push_back(asio::make_work_guard(*c));
  asio::co_spawn(m.ioc, m.AcceptLoop(), asio::detached);
  m.threads.emplace_back([&m] { m.ioc.run(); });
  for (auto& c : m.more) m.threads.emplace_back([c = c.get()] { c->run(); });
  return base::Ok();
}

int Server::Port() const { return impl_->port; }

std::string Server::Address() const {
  const std::string& a = impl_->options.address;
  // An IPv6 address needs brackets before the port: "::1" and 80 give "[::1]:80".
  if (a.find(':') != std::string::npos) return base::Format("[%s]:%d", a, impl_->port);
  return base::Format("%s:%d", a, impl_->port);
}

// Waits for every session and joins the threads, so a handler must not call it: its own session
// could not end. Calls before Start or after an earlier Stop do nothing.
void Server::Stop(base::Duration grace) {
  Impl& m = *impl_;
  if (!m.started || m.stopped) return;
  m.stopped = true;
  m.stopping = true;
  m.stop_begin();
  auto each = [&m](auto fn) {
    // The sessions are copied out first because dropping the last reference runs ~Session, which
    // takes mu in Untrack; under the lock that would deadlock.
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      for (auto& [id, weak] : m.sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) fn(s);
  };
  // Posted because the accept loop uses the acceptor on that context's thread.
  asio::post(m.ioc, [&m] {
    beast::error_code ignored;
    m.acceptor.close(ignored);
  });
  // Sessions are closed on their own strands; a session's executor is its socket's.
  auto post_to = [](const std::shared_ptr<SessionBase>& s, bool now) {
    if (auto* plain = dynamic_cast<Session<beast::tcp_stream>*>(s.get())) {
      // The captured pointer keeps the session alive until the close has run on its thread.
      asio::post(plain->Executor(), [s, now] { now ? s->CloseNow() : s->CloseIfIdle(); });
    } else if (auto* tls = dynamic_cast<Session<beast::ssl_stream<beast::tcp_stream>>*>(s.get())) {
      asio::post(tls->Executor(), [s, now] { now ? s->CloseNow() : s->CloseIfIdle(); });
    }
  };
  each([&](const std::shared_ptr<SessionBase>& s) { post_to(s, false); });
  {
    std::unique_lock<std::mutex> lock(m.mu);
    // Ends early once the last session is gone, so an idle server stops without using up the grace
    // period.
    m.cv.wait_for(lock, grace, [&] { return m.sessions.empty(); });
  }
  // Cancels the requests' contexts before the sockets close, so handlers busy with other work also
  // learn that time is up.
  m.stop_end();
  each([&](const std::shared_ptr<SessionBase>& s) { post_to(s, true); });
  {
    std::unique_lock<std::mutex> lock(m.mu);
    // Has no time limit: a handler that ignores its context holds up Stop until it returns.
    m.cv.wait(lock, [&] { return m.sessions.empty() && !m.accepting; });
  }
  // With no session or accept loop left, nothing more can be posted, so the contexts can stop and
  // their threads be joined. The worker pool goes last and finishes what it still has.
  m.work.clear();
  m.ioc.stop();
  for (auto& c : m.more) c->stop();
  for (std::thread& t : m.threads) t.join();
  m.threads.clear();
  m.pool.Join();
}

}  // namespace morlisk::http
