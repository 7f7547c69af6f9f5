// What every runner test shares: a scripted agent that records each call in order, a clock that
// moves only when the runner waits, the fixture workspace and steps parsed from scenario text.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentapi/fields.h"
#include "agentapi/records.h"
#include "base/context.h"
#include "base/text.h"
#include "corvinth/parser.h"
#include "load/loader.h"
#include "runner/runner.h"

namespace morlisk::runner::testing {

using namespace agentapi;

// Starts at 2026-01-01T00:00:00Z; every Sleep moves it on by the time asked.
class FakeClock : public runner::Clock {
 public:
  base::Time t = base::FromUnixNanos(1767225600LL * 1000000000LL);
  std::vector<base::Duration> sleeps;
  // Runs after each Sleep moved the time on (to cancel, or to change what the agent answers).
  std::function<void()> on_sleep;

  base::Time Now() override { return t; }
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    if (ctx.Done()) return false;
    t.unix_nanos += d.count();
    sleeps.push_back(d);
    if (on_sleep) on_sleep();
    return !ctx.Done();
  }
  void advance(base::Duration d) { t.unix_nanos += d.count(); }
  base::Duration since(base::Time start) const {
    return base::Duration(t.unix_nanos - start.unix_nanos);
  }
};

// Answers from its maps and functions, records every call as one line ("Records web",
// "Mark orders,payments", "HTTP {json}") and fails any call whose line or operation name is in
// `failing`.
class FakeAgent : public agentapi::Agent {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::string> failing;
  // Runs on every call, after it is recorded (to cancel a context in the middle of a call).
  std::function<void(const std::string&)> on_call;
  // Each call takes this long on the clock, as a real call would take some time.
  FakeClock* clock = nullptr;
  base::Duration latency{std::chrono::milliseconds(1)};

  std::map<std::string, std::vector<Record>> records;    // by service
  std::map<std::string, std::vector<Message>> messages;  // by Kafka topic
  std::map<std::string, std::vector<Message>> sent;      // by broker
  std::map<std::string, std::vector<Object>> objects;    // by bucket
  // Answered one after the other; the last one stays.
  std::deque<agentapi::Activity> activities;
  std::function<base::Result<HTTPResult>(const HTTPAction&)> http;
  std::function<base::Result<RedisResult>(const RedisRequest&)> redis;
  std::function<base::Result<SQLResult>(const SQLRequest&)> sql;
  std::function<base::Result<MongoResult>(const MongoRequest&)> mongo;
  ResetResult reset;

  base::Result<agentapi::Activity> Activity(const base::Context&,
                                            const ActivityRequest& r) override {
    TRY(call("Activity", Encode(r)));
    if (activities.empty()) return agentapi::Activity{};
    agentapi::Activity a = activities.front();
    if (activities.size() > 1) activities.pop_front();
    return a;
  }
  base::Result<void> Clear(const base::Context&, const Texts& services) override {
    return call("Clear", base::Join(services, ","));
  }
  base::Result<void> Fault(const base::Context&, const std::string& service,
                           const agentapi::Fault& fault) override {
    return call("Fault", service + " " + Encode(fault));
  }
  base::Result<HTTPResult> HTTP(const base::Context&, const HTTPAction& a) override {
    TRY(call("HTTP", Encode(a)));
    if (http) return http(a);
    return HTTPResult{.Status = 200};
  }
  base::Result<void> KafkaMocks(const base::Context&, const std::vector<KafkaMock>& m) override {
    return call("KafkaMocks", Encode(m));
  }
  base::Result<void> Mark(const base::Context&, const Texts& topics) override {
    return call("Mark", base::Join(topics, ","));
  }
  base::Result<void> MarkBroker(const base::Context&, const std::string& broker) override {
    return call("MarkBroker", broker);
  }
  base::Result<void> MarkBuckets(const base::Context&, const Texts& buckets) override {
    return call("MarkBuckets", base::Join(buckets, ","));
  }
  base::Result<std::vector<Message>> Messages(const base::Context&,
                                              const std::string& topic) override {
    TRY(call("Messages", topic));
    return messages[topic];
  }
  base::Result<MongoResult> Mongo(const base::Context&, const MongoRequest& r) override {
    TRY(call("Mongo", Encode(r)));
    if (mongo) return mongo(r);
    return MongoResult{};
  }
  base::Result<std::vector<Object>> Objects(const base::Context&, const std::string& bucket,
                                            const std::string& key) override {
    TRY(call("Objects", bucket + " " + key));
    return objects[bucket];
  }
  base::Result<void> Produce(const base::Context&, const ProduceAction& a) override {
    return call("Produce", Encode(a));
  }
  base::Result<void> PutFile(const base::Context&, const agentapi::PutObject& o,
                             const std::string& path) override {
    return call("PutFile", Encode(o) + " " + path);
  }
  base::Result<void> PutObject(const base::Context&, const agentapi::PutObject& o) override {
    return call("PutObject", Encode(o));
  }
  base::Result<void> RawTopics(const base::Context&,
                               const std::map<std::string, Schema>& topics) override {
    return call("RawTopics", Encode(topics));
  }
  base::Result<std::vector<Record>> Records(const base::Context&,
                                            const std::string& service) override {
    TRY(call("Records", service));
    return records[service];
  }
  base::Result<RedisResult> Redis(const base::Context&, const RedisRequest& r) override {
    TRY(call("Redis", Encode(r)));
    if (redis) return redis(r);
    return RedisResult{};
  }
  base::Result<ResetResult> Reset(const base::Context&, const ResetRequest& r) override {
    TRY(call("Reset", Encode(r)));
    return reset;
  }
  base::Result<SQLResult> SQL(const base::Context&, const SQLRequest& r) override {
    TRY(call("SQL", Encode(r)));
    if (sql) return sql(r);
    return SQLResult{};
  }
  base::Result<void> Send(const base::Context&, const std::string& broker,
                          const ProduceAction& a) override {
    return call("Send", broker + " " + Encode(a));
  }
  base::Result<std::vector<Message>> Sent(const base::Context&,
                                          const std::string& broker) override {
    TRY(call("Sent", broker));
    return sent[broker];
  }
  base::Result<void> Stubs(const base::Context&, const std::string& service,
                           const std::vector<Stub>& stubs) override {
    return call("Stubs", service + " " + Encode(stubs));
  }

  // The calls whose line begins with `prefix`.
  std::vector<std::string> callsOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

 private:
  base::Result<void> call(const std::string& op, const std::string& args) {
    std::string line = args.empty() ? op : op + " " + args;
    calls.push_back(line);
    if (clock != nullptr) clock->advance(latency);
    if (on_call) on_call(line);
    for (const std::string& key : {line, op}) {
      auto it = failing.find(key);
      if (it != failing.end()) return base::Error(it->second);
    }
    return base::Ok();
  }
};

// The fixture workspace (web, billing, mailer as a worker, ledger), loaded once per binary.
inline std::shared_ptr<const model::LoadedWorkspace> fixtureWorkspace() {
  static std::shared_ptr<const model::LoadedWorkspace> ws = [] {
    auto lw = load::WorkspaceWith(base::Context::Background(),
                                  std::string(MORLISK_TESTDATA) + "/ws/morlisk-workspace.yaml", {},
                                  {}, nullptr, false, nullptr);
    EXPECT_TRUE(lw.ok()) << lw.error().Text();
    return std::make_shared<const model::LoadedWorkspace>(lw.ok() ? std::move(*lw)
                                                                  : model::LoadedWorkspace{});
  }();
  return ws;
}

// A scenario file parsed from its text; `body` is the text after the flow tag.
inline std::shared_ptr<const corvinth::File> parseFile(const std::string& body,
                                                       const std::string& path = "t.corvinth") {
  auto [file, diags] = corvinth::Parse(path, "@flow('t')\n\n" + body);
  for (const corvinth::Diagnostic& d : diags) {
    if (!d.Warning) ADD_FAILURE() << d.String();
  }
  return std::make_shared<const corvinth::File>(std::move(file));
}

// The first scenario of a file made of the given step lines under one scenario heading.
inline corvinth::Scenario scenarioOf(const std::string& lines) {
  auto file = parseFile("Scenario: s\n" + lines);
  if (file->Scenarios.empty()) {
    ADD_FAILURE() << "no scenario";
    return {};
  }
  return *file->Scenarios[0];
}

// One Then step (the line as written after "Then "), parsed behind a trigger.
inline corvinth::Step thenStep(const std::string& line) {
  corvinth::Scenario s = scenarioOf("  When [HTTP] GET /start inputs [web]\n  Then " + line + "\n");
  if (s.Stages.empty() || s.Stages[0].Thens.empty()) {
    ADD_FAILURE() << "no Then step in: " << line;
    return {};
  }
  return s.Stages[0].Thens[0];
}

// A runner over the fixture workspace with the fake agent and clock.
struct Fixture {
  FakeAgent agent;
  FakeClock clock;
  std::string out;
  std::vector<runner::Progress> progress;
  Runner r;

  Fixture() {
    r.LW = fixtureWorkspace();
    r.Agent = &agent;
    r.Clock = &clock;
    agent.clock = &clock;
    r.Out = [this](std::string_view s) { out += s; };
    r.Progress = [this](const runner::Progress& p) { progress.push_back(p); };
    r.Recorded = {"billing", "ledger", "web"};
    r.Workers = {"mailer"};
  }
};

inline base::Time at(const char* rfc3339) { return *base::ParseRfc3339(rfc3339); }

}  // namespace morlisk::runner::testing
