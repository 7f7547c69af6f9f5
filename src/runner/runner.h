// The scenario runner of one flow: the record that the engine fills in (workspace, agent,
// console, what the plan deployed, callbacks) and every operation of the runner. The runner
// works on the caller's thread, starts no tasks, takes no locks and reaches the environment only
// through its Agent and its callbacks; it waits only on its Clock and the cancellation context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentapi/agent.h"
#include "agentapi/records.h"
#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "corvinth/catalog.h"
#include "corvinth/file.h"
#include "corvinth/step.h"
#include "jsonmatch/jsonmatch.h"
#include "model/workspace.h"
#include "runner/outcome.h"
#include "runner/records.h"

namespace morlisk::runner {

using Agent = agentapi::Agent;
using agentapi::Headers;
using corvinth::Step;
using jsonmatch::Vars;

// The runner's time: what it reads as now and how it waits. Tests put a fake one in its place
// so that no test waits real seconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Time Now() = 0;
  // Waits `d`, or less when the context is cancelled first; false then.
  virtual bool Sleep(const base::Context& ctx, base::Duration d) = 0;
};

// The wall clock with waits on the context.
Clock& SystemClock();

struct Runner {
  std::shared_ptr<const model::LoadedWorkspace> LW;
  agentapi::Agent* Agent = nullptr;
  // Console output; the engine gives its secret-hiding writer.
  std::function<void(std::string_view)> Out;
  // Standard error, for the warning at the end of a flow; none writes it to Out.
  std::function<void(std::string_view)> Err;
  // Planned services whose requests the agent records (every one that is not a worker).
  Texts Recorded;
  Texts Workers;
  // "rabbitmq", then "sqs", each when the plan holds it.
  Texts Brokers;
  bool ResetAll = false;
  agentapi::ResetRequest Reset;
  agentapi::ResetRequest ResetFlow;
  // Between two looks at the environment; 0 means 500 ms.
  base::Duration Poll{0};
  std::function<void(const runner::Progress&)> Progress;
  bool Kafka = false;
  // Restarts a service with a changed environment (a name without a value is removed).
  std::function<base::Result<void>(const base::Context&, const std::string&,
                                   const std::map<std::string, std::optional<std::string>>&)>
      Restart;
  std::function<base::Result<void>(const base::Context&)> Restore;
  std::function<std::string(const base::Context&, const std::string&, base::Time)> Logs;
  // Hides secret values in observed texts before they are cut for a message, so that a cut
  // never leaves part of a secret that whole-value hiding would miss; none hides nothing.
  runner::Mask Mask;
  // The runner's time; none is the wall clock.
  runner::Clock* Clock = nullptr;

  // Services that have HTTP stubs, services that have a fault, and whether Kafka mocks are
  // installed now.
  std::set<std::string> stubbed;
  std::set<std::string> faulty;
  bool mocking = false;

  // Reports one progress event of the case.
  void progress(const Case& c, int line, const std::string& role, const std::string& status,
                const std::string& msg) const;

  runner::Clock& clock() const { return Clock ? *Clock : SystemClock(); }
  // The time between two looks at the environment.
  base::Duration period() const {
    return Poll.count() > 0 ? Poll : base::Duration(std::chrono::milliseconds(500));
  }
  base::Time now() const { return clock().Now(); }
  // A text cut for a message, hidden first.
  std::string cut(std::string_view text, size_t limit) const { return clip(hide(text), limit); }
  std::string hide(std::string_view text) const {
    return Mask ? Mask(std::string(text)) : std::string(text);
  }

  // Protobuf bodies at the edge of the HTTP world.
  base::Result<void> encode(const std::string& service, const std::string& method,
                            const std::string& path, int status, std::optional<json::Value>& body,
                            std::optional<std::string>& raw, Headers& headers) const;
  std::string readable(const std::string& service, const std::string& proto,
                       const std::string& message, const std::string& body) const;
  base::Result<std::vector<agentapi::Record>> records(const base::Context& ctx,
                                                      const std::string& service) const;
  void readResponse(const std::string& service, const std::string& method, const std::string& path,
                    agentapi::HTTPResult& result) const;

  // The timeline of a stage.
  std::vector<Event> trace(const base::Context& ctx, const corvinth::Stage& stage, const Vars& vars,
                           const Texts& flow_topics, const Texts& other_topics,
                           const Texts& buckets) const;
  std::vector<Event> httpEvents(const base::Context& ctx) const;
  std::vector<Event> kafkaEvents(const base::Context& ctx, const corvinth::Stage& stage,
                                 const Vars& vars, const Texts& flow_topics,
                                 const Texts& other_topics, Texts* senders = nullptr) const;
  std::vector<Event> brokerEvents(const base::Context& ctx) const;
  std::vector<Event> objectEvents(const base::Context& ctx, const corvinth::Stage& stage,
                                  const Texts& buckets) const;
  std::string publisher(const corvinth::Stage& stage, const std::string& topic, const Vars& vars,
                        const agentapi::Message& m) const;
  std::string writer(const corvinth::Stage& stage, const std::string& bucket,
                     const std::string& key) const;
  // Whether the plan deployed the service (recorded or a worker).
  bool inFlow(const std::string& service) const;

  // Runs every scenario of the flow's files in order; never fails. After a cancellation it
  // returns at once with the cases finished before, cleaning nothing up.
  runner::Result RunFlow(const base::Context& ctx, const corvinth::Flow& flow);
  void fail(const corvinth::Scenario& s, const Texts& failures) const;
  void putBack(const base::Context& ctx, const corvinth::Scenario& s, Case& c) const;
  Texts otherTopics(const Texts& flow_topics) const;
  std::vector<Log> logsOf(const base::Context& ctx, const corvinth::Scenario& s,
                          const Case& c) const;
  void print(const std::string& text) const;

  // One scenario of a file into its case, and its parts.
  void scenario(const base::Context& ctx, const corvinth::File& file, const corvinth::Scenario& s,
                const Vars& flow_vars, Case& c, const Texts& flow_topics, const Texts& other_topics,
                const Texts& buckets);
  base::Result<void> arrange(const base::Context& ctx, const corvinth::File& file,
                             const corvinth::Scenario& s, Vars& vars, Case& c);
  base::Result<void> setUp(const base::Context& ctx, const corvinth::Stage& stage, size_t k,
                           const std::vector<const Step*>& stubs, base::Duration timeout,
                           Vars& vars, Case& c);
  base::Result<void> mark(const base::Context& ctx, const Texts& flow_topics,
                          const Texts& other_topics, const Texts& buckets) const;

  // Step actions, mocks and hooks.
  base::Result<std::optional<agentapi::HTTPResult>> act(const base::Context& ctx,
                                                        base::Duration timeout, const Vars& vars,
                                                        const Step& step) const;
  // Makes the agent's HTTP stubs, faults and Kafka mocks those of the mock steps among `steps`,
  // removing what an earlier call installed that they no longer hold.
  base::Result<void> installStubs(const base::Context& ctx, const std::vector<const Step*>& steps,
                                  const Vars& vars);
  base::Result<void> hooks(const base::Context& ctx, const std::string& name,
                           const std::vector<Step>& steps, base::Duration timeout, Vars& vars);
  base::Result<void> rawTopics(const base::Context& ctx, const Texts& topics) const;
  base::Result<void> deployed(const std::string& what, const std::string& service,
                              bool wanted) const;
  base::Result<agentapi::KafkaMock> kafkaMock(const Vars& vars, const Step& step) const;

  // Set-up and hook steps, waits, restarts and the filling of steps. perform and waitUntil give
  // what the step saw also beside an error.
  std::pair<std::string, base::Result<void>> perform(const base::Context& ctx,
                                                     base::Duration timeout, Vars& vars,
                                                     const Step& step);
  std::pair<std::string, base::Result<void>> waitUntil(const base::Context& ctx,
                                                       base::Duration timeout, Vars& vars,
                                                       const Step& step);
  base::Result<void> restart(const base::Context& ctx, const Step& step) const;
  base::Result<Step> ready(const Vars& vars, const Step& step) const;
  base::Result<void> redisExec(const base::Context& ctx, const Step& step) const;
  std::string answer(const agentapi::HTTPResult& r) const;

  // The checks of interactions: how often one happened, what its first occurrence was and
  // why it did not happen.
  base::Result<found> check(const base::Context& ctx, const agentapi::HTTPResult* trigger,
                            const Vars& known, double baseline, const Step& step) const;
  base::Result<found> checkRequest(const base::Context& ctx, const Vars& known,
                                   const Step& step) const;
  base::Result<found> checkResponse(const agentapi::HTTPResult* trigger, const Vars& known,
                                    const Step& step) const;
  // An answer's headers and body against the step, once its status is right.
  found response(const Headers& headers, const std::string& body, const Vars& known,
                 const Step& step) const;
  base::Result<std::vector<agentapi::Message>> messages(const base::Context& ctx,
                                                        const Step& step) const;
  base::Result<found> checkMessage(const base::Context& ctx, const Vars& known,
                                   const Step& step) const;
  base::Result<found> checkObject(const base::Context& ctx, const Vars& known,
                                  const Step& step) const;
  base::Result<found> checkRows(const base::Context& ctx, const Vars& known,
                                const Step& step) const;
  base::Result<found> checkDocuments(const base::Context& ctx, const Vars& known,
                                     const Step& step) const;
  found rowsDiff(const json::Value& rows, const std::string& noun, const Vars& known,
                 const Step& step) const;
  base::Result<std::string> databaseURL(const std::string& service,
                                        const std::string& language) const;
  // How values are written into the SQL text of the step's database.
  base::Result<corvinth::SqlQuoting> quotingOf(const Step& step) const;

  // Redis key checks.
  base::Result<std::string> redisAddr() const;
  base::Result<found> checkRedis(const base::Context& ctx, const Vars& known,
                                 const Step& step) const;

  // Endpoint polls and metric checks.
  struct Answer {
    int status = 0;
    Headers headers;
    std::string body;
  };
  base::Result<Answer> poll(const base::Context& ctx, const std::string& service, int port,
                            const std::string& accept, const Step& step) const;
  base::Result<found> checkEndpoint(const base::Context& ctx, const Vars& known,
                                    const Step& step) const;
  struct MetricValue {
    int series = 0;
    std::string suffix;
    double sum = 0;
  };
  base::Result<MetricValue> metric(const base::Context& ctx, const Step& step) const;
  base::Result<found> checkMetric(const base::Context& ctx, double baseline,
                                  const Step& step) const;
};

// The body of a step: JSON (null without one), or raw bytes when the step's body is raw.
struct Body {
  std::optional<json::Value> json;
  std::optional<std::string> raw;
};
Body bodyOf(const Step& step);
// One fault step added to what a service's fault steps gave so far.
agentapi::Fault withFault(const agentapi::Fault& current, const Step& step);
// The Avro or protobuf schema of a Kafka topic's publisher; none for plain JSON.
base::Result<std::optional<agentapi::Schema>> SchemaOf(const model::LoadedWorkspace& lw,
                                                       const std::string& topic);
// Decoded JSON tools of step filling.
json::Value clone(const json::Value& v);
json::Value& merge(json::Value& base, const json::Object& overlay);
void remove(json::Value& v, const Texts& path, size_t from = 0);

// The role word of a step: "then", "wait", "when", "fault", "given" or "restart" for a text
// that begins with that word capitalised, "mock" otherwise.
std::string RoleOf(const Step& step);
std::string RoleOf(std::string_view text);

// The stage's own trigger and what a Then step describes, on filled steps.
bool isTrigger(const Step& when, const Event& e);
bool describes(const Vars& vars, const Step& then, const Event& e);
// Sets the verdict and the describing lines of an event.
void judge(Event& e, const corvinth::Stage& stage, const Vars& vars);

// Adds a header unless one of that name in any letter case is there; the map is replaced by a
// new one, never written in place.
void setDefault(Headers& headers, const std::string& name, const std::string& value);

// The metrics page read for one metric: series summed, the explanation when none was found.
Runner::MetricValue readMetric(std::string_view text, const corvinth::Metric& metric);
// One sample line of the text exposition format: name, labels (none without a block) and the
// rest of the line.
struct Series {
  std::string name;
  std::optional<std::map<std::string, std::string>> labels;
  std::string rest;
};
Series series(std::string_view line);
// A number in the shortest decimal form that reads back the same, never with an exponent.
std::string number(double d);

// Redis helpers: the problem with a key's time to live (empty when fine), a value in the
// matcher's form, a value with JSON texts parsed where the expectation wants structure, and a
// list sorted by the text of its elements.
std::string expiry(const corvinth::Expiry& e, int64_t ttl_ms);
json::Value plain(const json::Value& v);
json::Value loosen(const json::Value* expected, const json::Value& v);
json::Value sorted(const json::Value& v);
// A duration with the inner zero units written (1h0m0s, 720h0m0s, 1.5s, 500ms).
std::string span(base::Duration d);

}  // namespace morlisk::runner
