#include "agent/rabbitmq.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "agent/body.h"
#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "json/value.h"

namespace morlisk::agent {
namespace {

using agentapi::Message;
using agentapi::Texts;

constexpr char kAgent[] = "morlisk-agent";

std::string Bytes(amqp_bytes_t b) {
  return b.bytes == nullptr ? "" : std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t Ref(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "no answer";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return Bytes(m->reply_text);
      }
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return Bytes(m->reply_text);
      }
      return "the broker refused";
  }
  return "unknown failure";
}

// Arguments as an AMQP table; the entries point into `keep`, which must outlive the table.
struct Table {
  std::vector<amqp_table_entry_t> entries;
  std::vector<std::string> keep;
  amqp_table_t table() { return amqp_table_t{static_cast<int>(entries.size()), entries.data()}; }
};

void Fill(Table& t, const json::Object& args) {
  t.keep.reserve(args.size() * 2);
  for (const auto& [k, v] : args) {
    amqp_table_entry_t e{};
    t.keep.push_back(k);
    e.key = Ref(t.keep.back());
    if (v.is_bool()) {
      e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
      e.value.value.boolean = v.as_bool();
    } else if (v.is_number()) {
      if (auto i = v.as_number().ToInt64()) {
        e.value.kind = AMQP_FIELD_KIND_I64;
        e.value.value.i64 = *i;
      } else {
        e.value.kind = AMQP_FIELD_KIND_F64;
        e.value.value.f64 = std::strtod(v.as_number().Text().c_str(), nullptr);
      }
    } else {
      t.keep.push_back(v.is_string() ? v.as_string() : json::Write(v));
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = Ref(t.keep.back());
    }
    t.entries.push_back(e);
  }
}

const amqp_field_value_t* Field(const amqp_table_t& t, std::string_view key) {
  for (int i = 0; i < t.num_entries; ++i) {
    if (Bytes(t.entries[i].key) == key) return &t.entries[i].value;
  }
  return nullptr;
}

std::string FieldText(const amqp_field_value_t& v) {
  switch (v.kind) {
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES:
      return Bytes(v.value.bytes);
    case AMQP_FIELD_KIND_I8:
      return std::to_string(v.value.i8);
    case AMQP_FIELD_KIND_U8:
      return std::to_string(v.value.u8);
    case AMQP_FIELD_KIND_I16:
      return std::to_string(v.value.i16);
    case AMQP_FIELD_KIND_U16:
      return std::to_string(v.value.u16);
    case AMQP_FIELD_KIND_I32:
      return std::to_string(v.value.i32);
    case AMQP_FIELD_KIND_U32:
      return std::to_string(v.value.u32);
    case AMQP_FIELD_KIND_I64:
      return std::to_string(v.value.i64);
    case AMQP_FIELD_KIND_U64:
    case AMQP_FIELD_KIND_TIMESTAMP:
      return std::to_string(v.value.u64);
    case AMQP_FIELD_KIND_BOOLEAN:
      return v.value.boolean ? "true" : "false";
    case AMQP_FIELD_KIND_F64:
      return base::FormatFloat(v.value.f64);
    case AMQP_FIELD_KIND_F32:
      return base::FormatFloat32(v.value.f32);
    default:
      return "";
  }
}

class Conn {
 public:
  ~Conn() {
    if (conn_ != nullptr) {
      if (logged_in_) amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
      amqp_destroy_connection(conn_);
    }
  }

  base::Result<void> Open(const base::Context& ctx, const std::string& text) {
    auto url = base::ParseUrl(text);
    if (!url.ok()) return url.error();
    if (url->scheme != "amqp") {
      return base::Errorf("the RabbitMQ address %s is not an amqp:// URL", url->String(true));
    }
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr) return base::Errorf("cannot make a socket for RabbitMQ");
    timeval tv{10, 0};
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      int64_t ms = std::max<int64_t>(left.count(), 100);
      tv = timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    }
    int port = url->port.empty() ? 5672 : std::stoi(url->port);
    if (amqp_socket_open_noblock(socket, url->host.c_str(), port, &tv) != AMQP_STATUS_OK) {
      return base::Errorf("cannot connect to RabbitMQ at %s", url->HostPort());
    }
    amqp_set_rpc_timeout(conn_, &tv);
    std::string vhost = url->path.empty() || url->path == "/" ? "/" : url->path.substr(1);
    std::string password = url->password.value_or("");
    amqp_rpc_reply_t r = amqp_login(conn_, vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                    url->user.c_str(), password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      return base::Errorf("cannot sign in to RabbitMQ at %s: %s", url->HostPort(), ReplyText(r));
    }
    logged_in_ = true;
    return Channel();
  }

  // A fresh channel: a refused request closes the one it came on.
  base::Result<void> Channel() {
    ++channel_;
    amqp_channel_open(conn_, channel_);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      return base::Errorf("cannot open a RabbitMQ channel: %s", ReplyText(r));
    }
    return base::Ok();
  }

  base::Result<void> Check(std::string_view what) {
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return base::Ok();
    base::Error e = base::Errorf("%s: %s", what, ReplyText(r));
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) (void)Channel();
    return e;
  }

  // The local "ip:port" of the connection.
  std::string Local() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(amqp_get_sockfd(conn_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return "";
    }
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      port = ntohs(a->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
  }

  amqp_connection_state_t conn() const { return conn_; }
  amqp_channel_t channel() const { return channel_; }

  // The queue's counts when it exists.
  base::Result<amqp_queue_declare_ok_t> Inspect(const std::string& queue) {
    amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(conn_, channel_, Ref(queue), 1, 0, 0, 0, amqp_empty_table);
    if (ok == nullptr) {
      TRY(Check(base::Format("queue %s", queue)));
      return base::Errorf("queue %s: no answer", queue);
    }
    return *ok;
  }

  bool ExchangeExists(const std::string& name) {
    amqp_exchange_declare(conn_, channel_, Ref(name), amqp_cstring_bytes("direct"), 1, 0, 0, 0,
                          amqp_empty_table);
    return Check("exchange").ok();
  }

 private:
  amqp_connection_state_t conn_ = nullptr;
  amqp_channel_t channel_ = 0;
  bool logged_in_ = false;
};

}  // namespace

RabbitMQ::RabbitMQ(std::string url) : url_(std::move(url)) {}

RabbitMQ::~RabbitMQ() {
  stop_ = true;
  if (trace_.joinable()) trace_.join();
}

base::Result<void> RabbitMQ::Declare(const base::Context& ctx, const agentapi::Definitions& defs) {
  Conn c;
  TRY(c.Open(ctx, url_));
  for (const auto& e : defs.Exchanges.value_or(std::vector<agentapi::RabbitExchange>{})) {
    Table args;
    Fill(args, e.Arguments);
    amqp_exchange_declare(c.conn(), c.channel(), Ref(e.Name),
                          amqp_cstring_bytes(e.Type.empty() ? "direct" : e.Type.c_str()), 0,
                          e.Durable, e.AutoDelete, e.Internal, args.table());
    TRY(c.Check(base::Format("exchange %s", e.Name)));
  }
  for (const auto& q : defs.Queues.value_or(std::vector<agentapi::RabbitQueue>{})) {
    json::Object arguments = q.Arguments;
    if (!q.Type.empty() && arguments.count("x-queue-type") == 0) {
      arguments["x-queue-type"] = json::Value(q.Type);
    }
    Table args;
    Fill(args, arguments);
    amqp_queue_declare(c.conn(), c.channel(), Ref(q.Name), 0, q.Durable, 0, q.AutoDelete,
                       args.table());
    TRY(c.Check(base::Format("queue %s", q.Name)));
  }
  for (const auto& b : defs.Bindings.value_or(std::vector<agentapi::RabbitBinding>{})) {
    Table args;
    Fill(args, b.Arguments);
    if (b.Kind == "exchange") {
      amqp_exchange_bind(c.conn(), c.channel(), Ref(b.Destination), Ref(b.Source),
                         Ref(b.RoutingKey), args.table());
    } else {
      amqp_queue_bind(c.conn(), c.channel(), Ref(b.Destination), Ref(b.Source),
                      Ref(b.RoutingKey), args.table());
    }
    TRY(c.Check(base::Format("binding of %s to %s", b.Destination, b.Source)));
  }
  return base::Ok();
}

base::Result<void> RabbitMQ::Send(const base::Context& ctx, const agentapi::ProduceAction& action) {
  if (action.Topic.empty()) return base::Errorf("the message names no queue or exchange");
  if (action.Schema && !action.Schema->Type.empty()) {
    return base::Errorf("encoding values with a %s schema is not available in this agent",
                        action.Schema->Type);
  }
  std::string body;
  if (action.Raw) {
    body = *action.Raw;
  } else if (action.Value) {
    body = action.Value->is_string() ? action.Value->as_string() : json::Write(*action.Value);
  }
  Conn c;
  TRY(c.Open(ctx, url_));
  {
    std::lock_guard<std::mutex> lock(mu_);
    own_.push_back(c.Local());
  }
  std::string exchange, key = action.Topic;
  agentapi::Headers headers = action.Headers;
  size_t slash = action.Topic.find('/');
  if (c.ExchangeExists(action.Topic)) {
    exchange = action.Topic;
    auto rk = headers.find("routing-key");
    key = rk != headers.end() ? rk->second : "";
    headers.erase("routing-key");
  } else if (slash != std::string::npos && c.ExchangeExists(action.Topic.substr(0, slash))) {
    // The scenarios' form of an address: the exchange and the routing key joined by "/".
    exchange = action.Topic.substr(0, slash);
    key = action.Topic.substr(slash + 1);
    headers.erase("routing-key");
  } else {
    // A queue: it must exist, or the message would vanish without a word.
    TRY(c.Inspect(action.Topic));
  }
  Table table;
  json::Object h;
  for (const auto& [k, v] : headers) h[k] = json::Value(v);
  Fill(table, h);
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.headers = table.table();
  props.delivery_mode = 2;
  if (action.Value && !action.Value->is_string()) {
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = amqp_cstring_bytes("application/json");
  }
  int status = amqp_basic_publish(c.conn(), c.channel(), Ref(exchange), Ref(key), 0, 0, &props,
                                  Ref(body));
  if (status != AMQP_STATUS_OK) {
    return base::Errorf("cannot send to %s: %s", action.Topic, amqp_error_string2(status));
  }
  // A round trip so that the broker has taken the message before the answer.
  (void)c.ExchangeExists("amq.direct");
  return base::Ok();
}

void RabbitMQ::Trace() {
  auto bg = base::Context::Background();
  while (!stop_) {
    Conn c;
    auto opened = c.Open(bg, url_);
    amqp_bytes_t queue{};
    if (opened.ok()) {
      amqp_queue_declare_ok_t* q =
          amqp_queue_declare(c.conn(), c.channel(), amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
      opened = c.Check("the trace queue");
      if (opened.ok() && q != nullptr) {
        queue = amqp_bytes_malloc_dup(q->queue);
        amqp_queue_bind(c.conn(), c.channel(), queue, amqp_cstring_bytes("amq.rabbitmq.trace"),
                        amqp_cstring_bytes("publish.#"), amqp_empty_table);
        opened = c.Check("binding the trace queue");
      }
      if (opened.ok()) {
        amqp_basic_consume(c.conn(), c.channel(), queue, amqp_empty_bytes, 0, 1, 1,
                           amqp_empty_table);
        opened = c.Check("reading the trace queue");
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      tracing_ = opened.ok();
      trace_error_ = opened.ok() ? "" : opened.error().Text();
    }
    if (queue.bytes != nullptr) amqp_bytes_free(queue);
    if (!opened.ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    while (!stop_) {
      amqp_maybe_release_buffers(c.conn());
      amqp_envelope_t env;
      timeval tv{0, 100000};
      amqp_rpc_reply_t r = amqp_consume_message(c.conn(), &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_TIMEOUT) {
        continue;
      }
      if (r.reply_type != AMQP_RESPONSE_NORMAL) break;
      Message m;
      std::string exchange, connection;
      Texts keys;
      if (env.message.properties._flags & AMQP_BASIC_HEADERS_FLAG) {
        const amqp_table_t& h = env.message.properties.headers;
        if (auto* f = Field(h, "exchange_name")) exchange = FieldText(*f);
        if (auto* f = Field(h, "connection")) connection = FieldText(*f);
        if (auto* f = Field(h, "routing_keys"); f != nullptr && f->kind == AMQP_FIELD_KIND_ARRAY) {
          for (int i = 0; i < f->value.array.num_entries; ++i) {
            keys.push_back(FieldText(f->value.array.entries[i]));
          }
        }
        if (auto* f = Field(h, "properties"); f != nullptr && f->kind == AMQP_FIELD_KIND_TABLE) {
          if (auto* hs = Field(f->value.table, "headers");
              hs != nullptr && hs->kind == AMQP_FIELD_KIND_TABLE) {
            for (int i = 0; i < hs->value.table.num_entries; ++i) {
              m.Headers[Bytes(hs->value.table.entries[i].key)] =
                  FieldText(hs->value.table.entries[i].value);
            }
          }
        }
      }
      // A message through an exchange is named as the scenarios name it: the exchange and its
      // routing key joined by "/" (the exchange alone for an empty key); through the default
      // exchange, the queue.
      m.Topic = exchange.empty() && !keys.empty() ? keys[0] : exchange;
      if (!exchange.empty() && !keys.empty() && !keys[0].empty()) m.Topic += "/" + keys[0];
      m.Value = BodyText(Bytes(env.message.body));
      m.Time = base::Now();
      if (!keys.empty() && !exchange.empty()) m.Key = keys[0];
      // The connection is named "client ip:port -> broker ip:port".
      std::string client = connection.substr(0, connection.find(" -> "));
      m.FromIP = client.substr(0, client.rfind(':'));
      amqp_destroy_envelope(&env);
      std::lock_guard<std::mutex> lock(mu_);
      if (std::find(own_.begin(), own_.end(), client) != own_.end()) m.From = kAgent;
      m.Offset = total_++;
      seen_.push_back(std::move(m));
      if (seen_.size() > kMaxKept) {
        seen_.pop_front();
        dropped_ = true;
      }
    }
  }
}

base::Result<void> RabbitMQ::Mark(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!trace_.joinable()) trace_ = std::thread([this] { Trace(); });
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tracing_) {
        marked_ = total_;
        return base::Ok();
      }
    }
    if (!ctx.Sleep(std::chrono::milliseconds(20))) {
      std::lock_guard<std::mutex> lock(mu_);
      return base::Errorf("cannot read what RabbitMQ routes: %s",
                          trace_error_.empty() ? "not connected yet" : trace_error_);
    }
  }
}

base::Result<std::vector<Message>> RabbitMQ::Messages(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!trace_.joinable()) {
    return base::Errorf("RabbitMQ has not been marked, so nothing has been read yet");
  }
  std::vector<Message> out;
  for (const Message& m : seen_) {
    if (m.Offset >= marked_) out.push_back(m);
  }
  return out;
}

int64_t RabbitMQ::Seen() {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

base::Result<Texts> RabbitMQ::Pending(const base::Context& ctx,
                                      const std::vector<agentapi::Consumer>& consumers) {
  Conn c;
  TRY(c.Open(ctx, url_));
  Texts pending;
  for (const auto& consumer : consumers) {
    auto q = c.Inspect(consumer.Topic);
    if (!q.ok()) {
      pending.push_back(base::Format("%s: no queue %s yet", consumer.Service, consumer.Topic));
    } else if (q->consumer_count == 0) {
      pending.push_back(
          base::Format("%s: no consumer on queue %s yet", consumer.Service, consumer.Topic));
    }
  }
  return pending;
}

base::Result<Texts> RabbitMQ::WaitDrained(const base::Context& ctx, const Texts& queues) {
  Conn c;
  TRY(c.Open(ctx, url_));
  for (;;) {
    Texts behind;
    for (const std::string& q : queues) {
      auto counts = c.Inspect(q);
      if (counts.ok() && counts->consumer_count > 0 && counts->message_count > 0) {
        behind.push_back(q);
      }
    }
    if (behind.empty() || !ctx.Sleep(std::chrono::milliseconds(50))) return behind;
  }
}

base::Result<void> RabbitMQ::Purge(const base::Context& ctx, const Texts& queues) {
  Conn c;
  TRY(c.Open(ctx, url_));
  for (const std::string& q : queues) {
    amqp_queue_purge(c.conn(), c.channel(), Ref(q));
    TRY(c.Check(base::Format("purging queue %s", q)));
  }
  return base::Ok();
}

}  // namespace morlisk::agent
