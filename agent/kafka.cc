#include "agent/kafka.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "agent/body.h"
#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "json/value.h"

namespace morlisk::agent {

struct Kafka::Handle {
  rd_kafka_t* rk = nullptr;
  ~Handle() {
    if (rk != nullptr) rd_kafka_destroy(rk);
  }
};

namespace {

using agentapi::Message;
using agentapi::Texts;

constexpr char kAgent[] = "morlisk-agent";
// Messages one read gives at most; a topic holding more is answered with its newest ones.
constexpr int64_t kMaxMessages = 10000;

int Millis(const base::Context& ctx, int fallback = 30000) {
  auto deadline = ctx.Deadline();
  if (!deadline) return fallback;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 1, fallback));
}

// The outcome of one delivery, shared by the producing thread and the delivery callback.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  int32_t partition = 0;
  int64_t offset = 0;
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* holder = static_cast<std::shared_ptr<Delivery>*>(m->_private);
  if (holder == nullptr) return;
  {
    std::lock_guard<std::mutex> lock((*holder)->mu);
    (*holder)->done = true;
    (*holder)->err = m->err;
    (*holder)->partition = m->partition;
    (*holder)->offset = m->offset;
  }
  (*holder)->cv.notify_all();
  delete holder;
}

base::Result<rd_kafka_t*> NewHandle(rd_kafka_type_t type, const std::string& bootstrap,
                                    bool deliveries) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  auto set = [&](const char* k, const std::string& v) {
    return rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof err) == RD_KAFKA_CONF_OK;
  };
  bool ok = set("bootstrap.servers", bootstrap) && set("client.id", kAgent) &&
            set("log_level", "3") && set("socket.timeout.ms", "10000");
  if (type == RD_KAFKA_PRODUCER) {
    ok = ok && set("message.timeout.ms", "30000") && set("linger.ms", "0");
  } else {
    ok = ok && set("group.id", "morlisk-agent-reader") && set("enable.auto.commit", "false") &&
         set("enable.auto.offset.store", "false") && set("enable.partition.eof", "true");
  }
  if (!ok) {
    rd_kafka_conf_destroy(conf);
    return base::Errorf("Kafka settings: %s", err);
  }
  if (deliveries) rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof err);
  if (rk == nullptr) return base::Errorf("cannot start the Kafka client: %s", err);
  return rk;
}

struct Partitions {
  std::vector<int32_t> ids;
};

// The topics the cluster holds (internal ones left out) with their partitions.
base::Result<std::map<std::string, std::vector<int32_t>>> Topics(rd_kafka_t* rk, int timeout_ms,
                                                                const std::string* only) {
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_topic_t* rkt = only != nullptr ? rd_kafka_topic_new(rk, only->c_str(), nullptr) : nullptr;
  rd_kafka_resp_err_t err = rd_kafka_metadata(rk, only == nullptr, rkt, &md, timeout_ms);
  if (rkt != nullptr) rd_kafka_topic_destroy(rkt);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return base::Errorf("cannot read the Kafka topics: %s", rd_kafka_err2str(err));
  }
  std::map<std::string, std::vector<int32_t>> out;
  for (int i = 0; i < md->topic_cnt; ++i) {
    const rd_kafka_metadata_topic_t& t = md->topics[i];
    std::string name = t.topic;
    if (base::TrimPrefix(name, "_") != name) continue;  // __consumer_offsets, _schemas
    if (t.err != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    std::vector<int32_t>& ids = out[name];
    for (int p = 0; p < t.partition_cnt; ++p) ids.push_back(t.partitions[p].id);
    std::sort(ids.begin(), ids.end());
  }
  rd_kafka_metadata_destroy(md);
  return out;
}

base::Result<std::pair<int64_t, int64_t>> Watermarks(rd_kafka_t* rk, const std::string& topic,
                                                     int32_t partition, int timeout_ms) {
  int64_t lo = 0, hi = 0;
  rd_kafka_resp_err_t err =
      rd_kafka_query_watermark_offsets(rk, topic.c_str(), partition, &lo, &hi, timeout_ms);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return base::Errorf("cannot read where topic %s stands: %s", topic, rd_kafka_err2str(err));
  }
  return std::make_pair(lo, hi);
}

std::string BodyText(const void* data, size_t len) {
  return agent::BodyText(std::string_view(static_cast<const char*>(data), len));
}

// The value to send: `raw` bytes as they are, a JSON value as its compact text.
base::Result<std::string> Payload(const agentapi::ProduceAction& action) {
  if (action.Schema && !action.Schema->Type.empty()) {
    return base::Errorf("encoding values with a %s schema is not available in this agent",
                        action.Schema->Type);
  }
  if (action.Raw) return *action.Raw;
  if (action.Value) {
    // A text is sent as its own bytes, as a step's plain text body.
    if (action.Value->is_string()) return action.Value->as_string();
    return json::Write(*action.Value);
  }
  return std::string();
}

}  // namespace

bool Matches(const json::Value& want, const json::Value& value) {
  if (want.is_object()) {
    if (!value.is_object()) return false;
    for (const auto& [k, v] : want.as_object()) {
      const json::Value* got = value.Find(k);
      if (got == nullptr || !Matches(v, *got)) return false;
    }
    return true;
  }
  return want == value;
}

Kafka::Kafka(std::string bootstrap) : bootstrap_(std::move(bootstrap)) {
  mock_thread_ = std::thread([this] { RunMocks(); });
}

Kafka::~Kafka() {
  stop_ = true;
  if (mock_thread_.joinable()) mock_thread_.join();
  if (producer_ != nullptr) rd_kafka_flush(producer_->rk, 5000);
}

base::Result<void> Kafka::Produce(const base::Context& ctx, const agentapi::ProduceAction& action) {
  return ProduceFrom(ctx, action, false);
}

base::Result<void> Kafka::ProduceFrom(const base::Context& ctx,
                                      const agentapi::ProduceAction& action, bool mocked) {
  if (action.Topic.empty()) return base::Errorf("the message names no topic");
  ASSIGN_OR_RETURN(std::string payload, Payload(action));
  rd_kafka_t* rk = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (producer_ == nullptr) {
      ASSIGN_OR_RETURN(rd_kafka_t * made, NewHandle(RD_KAFKA_PRODUCER, bootstrap_, true));
      producer_ = std::make_unique<Handle>();
      producer_->rk = made;
    }
    rk = producer_->rk;
  }
  rd_kafka_headers_t* headers = rd_kafka_headers_new(action.Headers.size());
  for (const auto& [k, v] : action.Headers) {
    rd_kafka_header_add(headers, k.data(), static_cast<ssize_t>(k.size()), v.data(),
                        static_cast<ssize_t>(v.size()));
  }
  auto delivery = std::make_shared<Delivery>();
  auto* holder = new std::shared_ptr<Delivery>(delivery);
  rd_kafka_resp_err_t err = rd_kafka_producev(
      rk, RD_KAFKA_V_TOPIC(action.Topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_VALUE(payload.data(), payload.size()), RD_KAFKA_V_HEADERS(headers),
      RD_KAFKA_V_OPAQUE(holder), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_headers_destroy(headers);
    delete holder;
    return base::Errorf("cannot send to topic %s: %s", action.Topic, rd_kafka_err2str(err));
  }
  // Every producing thread serves the delivery callbacks; the message's own time-out bounds it.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(delivery->mu);
      if (delivery->done) break;
    }
    if (ctx.Done()) {
      return base::Errorf("sending to topic %s was stopped: %v", action.Topic, *ctx.Err());
    }
    rd_kafka_poll(rk, 20);
  }
  if (delivery->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return base::Errorf("cannot send to topic %s: %s", action.Topic,
                        rd_kafka_err2str(delivery->err));
  }
  std::lock_guard<std::mutex> lock(mu_);
  own_[{action.Topic, delivery->partition, delivery->offset}] = mocked;
  return base::Ok();
}

base::Result<agentapi::TopicsResult> Kafka::CreateTopics(
    const base::Context& ctx, const std::map<std::string, int64_t>& topics) {
  agentapi::TopicsResult result;
  if (topics.empty()) return result;
  ASSIGN_OR_RETURN(rd_kafka_t * rk, NewHandle(RD_KAFKA_PRODUCER, bootstrap_, false));
  Handle owner{rk};
  char err[512];
  std::vector<rd_kafka_NewTopic_t*> made;
  for (const auto& [name, partitions] : topics) {
    int n = static_cast<int>(std::clamp<int64_t>(partitions, 1, 10000));
    rd_kafka_NewTopic_t* t = rd_kafka_NewTopic_new(name.c_str(), n, -1, err, sizeof err);
    if (t == nullptr) {
      rd_kafka_NewTopic_destroy_array(made.data(), made.size());
      return base::Errorf("topic %s: %s", name, err);
    }
    made.push_back(t);
  }
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_AdminOptions_t* opts = rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS);
  rd_kafka_AdminOptions_set_request_timeout(opts, Millis(ctx), err, sizeof err);
  rd_kafka_CreateTopics(rk, made.data(), made.size(), opts, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, Millis(ctx) + 1000);
  base::Result<void> outcome = base::Ok();
  if (ev == nullptr) {
    outcome = base::Errorf("Kafka did not answer the topic request in time");
  } else if (rd_kafka_event_error(ev) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    outcome = base::Errorf("cannot create the topics: %s", rd_kafka_event_error_string(ev));
  } else {
    size_t n = 0;
    const rd_kafka_topic_result_t** results =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
    for (size_t i = 0; i < n; ++i) {
      rd_kafka_resp_err_t e = rd_kafka_topic_result_error(results[i]);
      if (e == RD_KAFKA_RESP_ERR_NO_ERROR) continue;
      std::string name = rd_kafka_topic_result_name(results[i]);
      if (e == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) {
        result.Warnings.push_back(base::Format("topic %s exists already", name));
      } else {
        const char* why = rd_kafka_topic_result_error_string(results[i]);
        outcome = base::Errorf("cannot create topic %s: %s", name,
                               why != nullptr ? why : rd_kafka_err2str(e));
        break;
      }
    }
  }
  if (ev != nullptr) rd_kafka_event_destroy(ev);
  rd_kafka_AdminOptions_destroy(opts);
  rd_kafka_queue_destroy(q);
  rd_kafka_NewTopic_destroy_array(made.data(), made.size());
  TRY(outcome);
  return result;
}

base::Result<void> Kafka::Mark(const base::Context& ctx, const Texts& topics) {
  ASSIGN_OR_RETURN(rd_kafka_t * rk, NewHandle(RD_KAFKA_CONSUMER, bootstrap_, false));
  Handle owner{rk};
  std::map<std::string, std::map<int32_t, int64_t>> marks;
  for (const std::string& topic : topics) {
    ASSIGN_OR_RETURN(auto all, Topics(rk, Millis(ctx, 10000), &topic));
    auto it = all.find(topic);
    std::map<int32_t, int64_t>& mark = marks[topic];
    if (it == all.end()) continue;  // not there yet: everything written later counts
    for (int32_t p : it->second) {
      ASSIGN_OR_RETURN(auto wm, Watermarks(rk, topic, p, Millis(ctx, 10000)));
      mark[p] = wm.second;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [topic, mark] : marks) marks_[topic] = std::move(mark);
  return base::Ok();
}

base::Result<std::vector<Message>> Kafka::Messages(const base::Context& ctx,
                                                   const std::string& topic) {
  if (topic.empty()) return base::Errorf("the request names no topic");
  ASSIGN_OR_RETURN(rd_kafka_t * rk, NewHandle(RD_KAFKA_CONSUMER, bootstrap_, false));
  Handle owner{rk};
  ASSIGN_OR_RETURN(auto all, Topics(rk, Millis(ctx, 10000), &topic));
  std::vector<Message> out;
  auto it = all.find(topic);
  if (it == all.end()) return out;
  std::map<int32_t, int64_t> mark;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto m = marks_.find(topic);
    if (m != marks_.end()) mark = m->second;
  }
  // Each partition is read from its mark to the end it has now.
  std::map<int32_t, int64_t> ends;
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  for (int32_t p : it->second) {
    auto wm = Watermarks(rk, topic, p, Millis(ctx, 10000));
    if (!wm.ok()) {
      rd_kafka_topic_partition_list_destroy(parts);
      return wm.error();
    }
    int64_t from = std::max(wm->first, mark.count(p) != 0 ? mark[p] : wm->first);
    from = std::max(from, wm->second - kMaxMessages);
    if (from >= wm->second) continue;
    ends[p] = wm->second;
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = from;
  }
  rd_kafka_resp_err_t err = ends.empty() ? RD_KAFKA_RESP_ERR_NO_ERROR : rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return base::Errorf("cannot read topic %s: %s", topic, rd_kafka_err2str(err));
  }
  while (!ends.empty()) {
    if (ctx.Done()) return base::Errorf("reading topic %s was stopped: %v", topic, *ctx.Err());
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (m == nullptr) continue;
    int32_t p = m->partition;
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      ends.erase(p);
    } else if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::string why = rd_kafka_message_errstr(m);
      rd_kafka_message_destroy(m);
      return base::Errorf("cannot read topic %s: %s", topic, why);
    } else {
      Message msg;
      msg.Topic = topic;
      msg.Partition = p;
      msg.Offset = m->offset;
      if (m->key != nullptr) msg.Key = BodyText(m->key, m->key_len);
      msg.Value = BodyText(m->payload, m->len);
      rd_kafka_headers_t* hs = nullptr;
      if (rd_kafka_message_headers(m, &hs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        const char* name;
        const void* value;
        size_t size;
        for (size_t i = 0; rd_kafka_header_get_all(hs, i, &name, &value, &size) ==
                           RD_KAFKA_RESP_ERR_NO_ERROR;
             ++i) {
          msg.Headers[name] = value != nullptr ? BodyText(value, size) : "";
        }
      }
      rd_kafka_timestamp_type_t tstype;
      int64_t ts = rd_kafka_message_timestamp(m, &tstype);
      if (ts > 0) msg.Time = base::FromUnixNanos(ts * 1000000);
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto own = own_.find({topic, p, m->offset});
        if (own != own_.end()) {
          msg.Mocked = own->second;
          if (!own->second) msg.From = kAgent;
        }
      }
      out.push_back(std::move(msg));
      if (m->offset + 1 >= ends[p]) ends.erase(p);
    }
    rd_kafka_message_destroy(m);
  }
  std::stable_sort(out.begin(), out.end(), [](const Message& a, const Message& b) {
    return a.Time.unix_nanos < b.Time.unix_nanos;
  });
  return out;
}

void Kafka::SetRaw(const std::map<std::string, agentapi::Schema>& topics) {
  std::lock_guard<std::mutex> lock(mu_);
  raw_ = topics;
}

base::Result<void> Kafka::SetMocks(const base::Context& ctx,
                                   std::vector<agentapi::KafkaMock> mocks) {
  for (const auto& m : mocks) {
    if (m.Topic.empty()) return base::Errorf("a Kafka mock names no topic");
    if (m.ReplyTopic.empty()) return base::Errorf("the Kafka mock of topic %s names no reply topic", m.Topic);
  }
  std::map<std::pair<std::string, int32_t>, int64_t> starts;
  if (!mocks.empty()) {
    ASSIGN_OR_RETURN(rd_kafka_t * rk, NewHandle(RD_KAFKA_CONSUMER, bootstrap_, false));
    Handle owner{rk};
    std::set<std::string> topics;
    for (const auto& m : mocks) topics.insert(m.Topic);
    for (const std::string& t : topics) {
      ASSIGN_OR_RETURN(auto all, Topics(rk, Millis(ctx, 10000), &t));
      // A topic that is not there yet is read from its start once it is.
      std::vector<int32_t> ids = all.count(t) != 0 ? all.at(t) : std::vector<int32_t>{0};
      for (int32_t p : ids) {
        auto wm = Watermarks(rk, t, p, Millis(ctx, 10000));
        starts[{t, p}] = wm.ok() ? wm->second : RD_KAFKA_OFFSET_BEGINNING;
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  mocks_ = std::move(mocks);
  mock_starts_ = std::move(starts);
  ++mocks_version_;
  return base::Ok();
}

void Kafka::RunMocks() {
  uint64_t version = 0;
  std::vector<agentapi::KafkaMock> mocks;
  std::map<std::pair<std::string, int32_t>, int64_t> starts;
  std::unique_ptr<Handle> consumer;
  auto bg = base::Context::Background();
  while (!stop_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (mocks_version_ != version) {
        version = mocks_version_;
        mocks = mocks_;
        starts = mock_starts_;
        consumer.reset();
      }
    }
    if (mocks.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (consumer == nullptr) {
      auto rk = NewHandle(RD_KAFKA_CONSUMER, bootstrap_, false);
      if (!rk.ok()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      consumer = std::make_unique<Handle>();
      consumer->rk = *rk;
      rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(4);
      for (const auto& [tp, offset] : starts) {
        rd_kafka_topic_partition_list_add(parts, tp.first.c_str(), tp.second)->offset = offset;
      }
      rd_kafka_assign(consumer->rk, parts);
      rd_kafka_topic_partition_list_destroy(parts);
    }
    rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer->rk, 50);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::string topic = rd_kafka_topic_name(m->rkt);
      bool from_mock = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto own = own_.find({topic, m->partition, m->offset});
        from_mock = own != own_.end() && own->second;
      }
      std::map<std::string, std::string> headers;
      rd_kafka_headers_t* hs = nullptr;
      if (rd_kafka_message_headers(m, &hs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        const char* name;
        const void* value;
        size_t size;
        for (size_t i = 0;
             rd_kafka_header_get_all(hs, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR;
             ++i) {
          headers[name] = value != nullptr ? std::string(static_cast<const char*>(value), size) : "";
        }
      }
      auto value = json::Parse(std::string_view(static_cast<const char*>(m->payload), m->len));
      for (const auto& mock : mocks) {
        if (from_mock || mock.Topic != topic) continue;
        bool ok = std::all_of(mock.Headers.begin(), mock.Headers.end(), [&](const auto& h) {
          auto it = headers.find(h.first);
          return it != headers.end() && it->second == h.second;
        });
        if (ok && mock.Match && !mock.Match->is_null()) {
          ok = value.ok() && Matches(*mock.Match, *value);
        }
        if (!ok) continue;
        agentapi::ProduceAction reply;
        reply.Topic = mock.ReplyTopic;
        reply.Headers = mock.ReplyHeaders;
        reply.Value = mock.Reply;
        reply.Schema = mock.ReplySchema;
        (void)ProduceFrom(bg, reply, true);
      }
    }
    rd_kafka_message_destroy(m);
  }
}

base::Result<int64_t> Kafka::Written(const base::Context& ctx) {
  ASSIGN_OR_RETURN(rd_kafka_t * rk, NewHandle(RD_KAFKA_CONSUMER, bootstrap_, false));
  Handle owner{rk};
  ASSIGN_OR_RETURN(auto all, Topics(rk, Millis(ctx, 10000), nullptr));
  int64_t total = 0;
  for (const auto& [topic, ids] : all) {
    for (int32_t p : ids) {
      ASSIGN_OR_RETURN(auto wm, Watermarks(rk, topic, p, Millis(ctx, 10000)));
      total += wm.second;
    }
  }
  return total;
}

std::set<std::string> AssignedTopics(const void* data, int size) {
  std::set<std::string> out;
  const auto* p = static_cast<const unsigned char*>(data);
  int pos = 0;
  auto need = [&](int n) { return p != nullptr && pos + n <= size; };
  auto i16 = [&] {
    int v = (p[pos] << 8) | p[pos + 1];
    pos += 2;
    return v;
  };
  auto i32 = [&] {
    int32_t v = static_cast<int32_t>((uint32_t(p[pos]) << 24) | (uint32_t(p[pos + 1]) << 16) |
                                     (uint32_t(p[pos + 2]) << 8) | uint32_t(p[pos + 3]));
    pos += 4;
    return v;
  };
  if (!need(6)) return out;
  (void)i16();
  int32_t topics = i32();
  for (int32_t t = 0; t < topics && need(2); ++t) {
    int len = i16();
    if (len < 0 || !need(len)) break;
    std::string name(reinterpret_cast<const char*>(p + pos), len);
    pos += len;
    if (!need(4)) break;
    int32_t parts = i32();
    if (parts < 0 || !need(parts * 4)) break;
    pos += parts * 4;
    out.insert(name);
  }
  return out;
}

namespace {

struct Group {
  std::string id;
  std::set<std::string> topics;
};

base::Result<std::vector<Group>> Groups(rd_kafka_t* rk, int timeout_ms) {
  const rd_kafka_group_list* list = nullptr;
  rd_kafka_resp_err_t err = rd_kafka_list_groups(rk, nullptr, &list, timeout_ms);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return base::Errorf("cannot list the Kafka consumer groups: %s", rd_kafka_err2str(err));
  }
  std::vector<Group> out;
  for (int i = 0; i < list->group_cnt; ++i) {
    const rd_kafka_group_info& g = list->groups[i];
    if (std::strncmp(g.group, "morlisk-agent", 13) == 0) continue;
    Group group{g.group, {}};
    for (int m = 0; m < g.member_cnt; ++m) {
      auto topics = AssignedTopics(g.members[m].member_assignment, g.members[m].member_assignment_size);
      group.topics.insert(topics.begin(), topics.end());
    }
    out.push_back(std::move(group));
  }
  rd_kafka_group_list_destroy(list);
  return out;
}

}  // namespace

base::Result<Texts> Kafka::Pending(const base::Context& ctx,
                                   const std::vector<agentapi::Consumer>& consumers) {
  ASSIGN_OR_RETURN(rd_kafka_t * rk, NewHandle(RD_KAFKA_PRODUCER, bootstrap_, false));
  Handle owner{rk};
  ASSIGN_OR_RETURN(std::vector<Group> groups, Groups(rk, Millis(ctx, 10000)));
  Texts pending;
  for (const auto& c : consumers) {
    bool ready = std::any_of(groups.begin(), groups.end(),
                             [&](const Group& g) { return g.topics.count(c.Topic) != 0; });
    if (!ready) {
      pending.push_back(base::Format("%s: no consumer reads topic %s yet", c.Service, c.Topic));
    }
  }
  return pending;
}

base::Result<Texts> Kafka::Behind(const base::Context& ctx) {
  ASSIGN_OR_RETURN(rd_kafka_t * rk, NewHandle(RD_KAFKA_PRODUCER, bootstrap_, false));
  Handle owner{rk};
  ASSIGN_OR_RETURN(std::vector<Group> groups, Groups(rk, Millis(ctx, 10000)));
  ASSIGN_OR_RETURN(auto all, Topics(rk, Millis(ctx, 10000), nullptr));
  Texts behind;
  for (const Group& g : groups) {
    if (g.topics.empty()) continue;
    // The group's committed offsets, asked through a client of that group that never joins it.
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[512];
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap_.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", g.id.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
    rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
    rd_kafka_t* gk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (gk == nullptr) {
      rd_kafka_conf_destroy(conf);
      return base::Errorf("cannot start the Kafka client: %s", err);
    }
    Handle gowner{gk};
    rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(4);
    for (const std::string& t : g.topics) {
      auto it = all.find(t);
      if (it == all.end()) continue;
      for (int32_t p : it->second) rd_kafka_topic_partition_list_add(parts, t.c_str(), p);
    }
    rd_kafka_resp_err_t e = rd_kafka_committed(gk, parts, Millis(ctx, 10000));
    int64_t lag = 0;
    std::set<std::string> lagging;
    for (int i = 0; e == RD_KAFKA_RESP_ERR_NO_ERROR && i < parts->cnt; ++i) {
      const auto& tp = parts->elems[i];
      auto wm = Watermarks(rk, tp.topic, tp.partition, Millis(ctx, 10000));
      if (!wm.ok()) continue;
      int64_t done = tp.offset >= 0 ? tp.offset : wm->first;
      if (wm->second > done) {
        lag += wm->second - done;
        lagging.insert(tp.topic);
      }
    }
    rd_kafka_topic_partition_list_destroy(parts);
    if (lag > 0) {
      behind.push_back(base::Format("%s: %d message(s) behind on %s", g.id, lag,
                                    base::Join(Texts(lagging.begin(), lagging.end()), ", ")));
    }
  }
  return behind;
}

base::Result<void> Kafka::Empty(const base::Context& ctx) {
  ASSIGN_OR_RETURN(rd_kafka_t * rk, NewHandle(RD_KAFKA_PRODUCER, bootstrap_, false));
  Handle owner{rk};
  ASSIGN_OR_RETURN(auto all, Topics(rk, Millis(ctx, 10000), nullptr));
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(8);
  for (const auto& [topic, ids] : all) {
    for (int32_t p : ids) {
      rd_kafka_topic_partition_list_add(parts, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_END;
    }
  }
  base::Result<void> outcome = base::Ok();
  if (parts->cnt > 0) {
    rd_kafka_DeleteRecords_t* del = rd_kafka_DeleteRecords_new(parts);
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
    rd_kafka_DeleteRecords(rk, &del, 1, nullptr, q);
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, Millis(ctx) + 1000);
    if (ev == nullptr) {
      outcome = base::Errorf("Kafka did not answer the request to empty the topics in time");
    } else if (rd_kafka_event_error(ev) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      outcome = base::Errorf("cannot empty the Kafka topics: %s", rd_kafka_event_error_string(ev));
    } else {
      const rd_kafka_topic_partition_list_t* done =
          rd_kafka_DeleteRecords_result_offsets(rd_kafka_event_DeleteRecords_result(ev));
      for (int i = 0; done != nullptr && i < done->cnt; ++i) {
        if (done->elems[i].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
          outcome = base::Errorf("cannot empty topic %s: %s", done->elems[i].topic,
                                 rd_kafka_err2str(done->elems[i].err));
          break;
        }
      }
    }
    if (ev != nullptr) rd_kafka_event_destroy(ev);
    rd_kafka_queue_destroy(q);
    rd_kafka_DeleteRecords_destroy(del);
  }
  rd_kafka_topic_partition_list_destroy(parts);
  TRY(outcome);
  std::lock_guard<std::mutex> lock(mu_);
  marks_.clear();
  own_.clear();
  return base::Ok();
}

}  // namespace morlisk::agent
