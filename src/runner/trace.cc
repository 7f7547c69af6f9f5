// The timeline of a stage: what the agent saw between the stage's mark and the end of its
// trial, each interaction with its sender, receiver, verdict and the lines that describe it.
#include <algorithm>

#include "agentapi/protocol.h"
#include "base/text.h"
#include "runner/runner.h"

namespace morlisk::runner {
namespace {

// The agent signs its own traffic with kAgent, while events carry kTool. The functions below
// translate one into the other, and isTrigger relies on it: an event whose sender is still kAgent
// would not be recognised as the tool's.
constexpr char kAgent[] = "morlisk-agent";
constexpr char kTool[] = "morlisk";

std::string inParens(const std::string& s) { return "(" + s + ")"; }

// Keeps the order of first insertion, so joined names come out the same for the same input.
void addOnce(Texts& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// A message on a topic (or queue) as an event; the fields only Kafka has stay empty.
Event messageEvent(const agentapi::Message& m, const std::string& kind, const std::string& from,
                   const std::string& topic) {
  // To holds the topic in parentheses for display, as in "(orders.created)", while Topic keeps the
  // bare name that isTrigger and describes compare.
  return Event{.Time = m.Time,
               .Kind = kind,
               .From = from,
               .To = inParens(topic),
               .Headers = m.Headers,
               .Request = m.Value,
               .Topic = topic,
               .Error = m.Error};
}

// A step with the stage's variables filled in; the step as written when filling fails.
Step filled(const Step& step, const Vars& vars) {
  auto f = step.Fill(vars);
  return f.ok() ? std::move(*f) : step;
}

}  // namespace

// A service belongs to the flow if its HTTP traffic is recorded or if it is listed as a worker.
// publisher and writer use this to leave out services that could not have acted in this run.
bool Runner::inFlow(const std::string& service) const {
  return std::find(Recorded.begin(), Recorded.end(), service) != Recorded.end() ||
         std::find(Workers.begin(), Workers.end(), service) != Workers.end();
}

std::vector<Event> Runner::httpEvents(const base::Context& ctx) const {
  std::vector<Event> events;
  for (const std::string& service : Recorded) {
    auto list = records(ctx, service);
    // A service whose records cannot be read is left out and the others still appear. The Kafka,
    // broker and object lists treat a failed call the same way, so the timeline can be partial but
    // trace itself reports no error.
    if (!list.ok()) continue;
    for (const agentapi::Record& rec : *list) {
      // A call made by the agent counts as the tool's, which lets isTrigger find it; for other
      // records callerOf names the sender.
      events.push_back(Event{.Time = rec.Time,
                             .Kind = "http",
                             .From = rec.Caller == kAgent ? kTool : callerOf(rec),
                             .To = service,
                             .Method = rec.Method,
                             .Path = rec.Path,
                             .Status = rec.Status,
                             .Headers = rec.RequestHeaders,
                             .Request = rec.RequestBody,
                             .Response = rec.ResponseBody,
                             .Stubbed = rec.Stubbed,
                             .Error = rec.Error});
    }
  }
  return events;
}

// If senders is given, it receives one entry per returned event, in the same order: the sender as
// the agent reported it, which may be empty. trace depends on this pairing, so an event must not
// be added without its sender.
std::vector<Event> Runner::kafkaEvents(const base::Context& ctx, const corvinth::Stage& stage,
                                       const Vars& vars, const Texts& flow_topics,
                                       const Texts& other_topics, Texts* senders) const {
  std::vector<Event> events;
  for (const Texts* topics : {&flow_topics, &other_topics}) {
    for (const std::string& topic : *topics) {
      auto list = Agent->Messages(ctx, topic);
      if (!list.ok()) continue;
      for (const agentapi::Message& m : *list) {
        // A mocked message is the tool's own work and needs no estimate. It is also marked
        // Stubbed, which keeps it from being taken for the trigger or for the output of a service.
        Event e =
            messageEvent(m, "kafka", m.Mocked ? kTool : publisher(stage, topic, vars, m), topic);
        e.Partition = m.Partition;
        e.Offset = m.Offset;
        e.Key = m.Key;
        e.Stubbed = m.Mocked;
        events.push_back(std::move(e));
        if (senders != nullptr) senders->push_back(m.From);
      }
    }
  }
  return events;
}

// Estimates who published a message. Candidates are the in-flow services whose manifest publishes
// to the topic, then the services named by matching Thens. Those whose Then also agrees with the
// headers and body go into matched, which takes precedence. With billing and web as candidates and
// a body that only billing's Then describes, the answer is "billing"; if no Then fits, it is
// "billing or web". The sender in m.From is not consulted.
std::string Runner::publisher(const corvinth::Stage& stage, const std::string& topic,
                              const Vars& vars, const agentapi::Message& m) const {
  Texts candidates, matched;
  model::Address address{.Broker = "kafka", .Name = topic};
  if (LW) {
    for (const std::string& name : LW->Names()) {
      const auto& service = LW->Services.at(name);
      if (service->Manifest && !service->Manifest->Publishes(address).empty() && inFlow(name)) {
        candidates.push_back(name);
      }
    }
  }
  // Negated Thens take part too: a message that a "Then not" describes is credited to the service
  // that should not have sent it.
  for (const Step& then : stage.Thens) {
    if (then.Kind != corvinth::KindMessageOut || then.Broker != "kafka" ||
        !model::Matches(then.Topic, topic)) {
      continue;
    }
    addOnce(candidates, then.Service);
    // An empty first part of the diff means that nothing differs. The variables are filled in
    // before comparing, so that "$id" is matched by its value.
    if (diff(m.Headers, m.Value, "message", vars, filled(then, vars)).first.empty()) {
      addOnce(matched, then.Service);
    }
  }
  if (!matched.empty()) return base::Join(matched, " or ");
  if (!candidates.empty()) return base::Join(candidates, " or ");
  return "?";
}

std::vector<Event> Runner::brokerEvents(const base::Context& ctx) const {
  std::vector<Event> events;
  for (const std::string& broker : Brokers) {
    auto list = Agent->Sent(ctx, broker);
    if (!list.ok()) continue;
    for (const agentapi::Message& m : *list) {
      // These brokers report a sender, so no estimate is made. An empty one becomes "?", which
      // describes accepts for whichever service a Then names.
      std::string from = m.From.empty() ? "?" : m.From == kAgent ? kTool : m.From;
      events.push_back(messageEvent(m, broker, from, m.Topic));
    }
  }
  return events;
}

std::vector<Event> Runner::objectEvents(const base::Context& ctx, const corvinth::Stage& stage,
                                        const Texts& buckets) const {
  std::vector<Event> events;
  for (const std::string& bucket : buckets) {
    auto list = Agent->Objects(ctx, bucket, "*");
    if (!list.ok()) continue;
    for (const agentapi::Object& o : *list) {
      // Mine marks objects that the tool wrote itself. For the rest, writer looks for a service.
      events.push_back(Event{.Time = o.Time,
                             .Kind = "s3",
                             .From = o.Mine ? kTool : writer(stage, bucket, o.Key),
                             .To = inParens(bucket),
                             .Path = o.Key,
                             .Headers = o.Headers.value_or(Headers{}),
                             .Request = o.Body,
                             .Error = o.Error});
    }
  }
  return events;
}

// Names the likely writer of an object. The first Then whose bucket and key pattern fit decides,
// without a look at the content. Otherwise the bucket's owners within the flow are asked, and only
// a single one gives an answer: with two owners, or none, the result is "?".
std::string Runner::writer(const corvinth::Stage& stage, const std::string& bucket,
                           const std::string& key) const {
  for (const Step& then : stage.Thens) {
    if (then.Kind == corvinth::KindS3Check && then.Bucket == bucket &&
        model::Matches(then.Key, key)) {
      return then.Service;
    }
  }
  Texts owners;
  if (LW) {
    for (const std::string& owner : LW->BucketOwners(bucket)) {
      if (inFlow(owner)) owners.push_back(owner);
    }
  }
  return owners.size() == 1 ? owners[0] : "?";
}

// Expects a step whose variables are already filled in. The sender has to be the tool in each
// case, so a service that makes the same call does not count as the trigger.
bool isTrigger(const Step& when, const Event& e) {
  switch (when.Kind) {
    case corvinth::KindHTTPRequest:
      return e.Kind == "http" && e.From == kTool && e.To == when.Target &&
             e.Method == when.Method && agentapi::PathMatches(when.Path, e.Path);
    case corvinth::KindMessageIn:
      // Mocked messages also carry the tool as sender, so the Stubbed test is what tells them from
      // the trigger.
      return e.Kind == when.Broker && e.From == kTool && e.Topic == when.Topic && !e.Stubbed;
    case corvinth::KindS3Write:
      return e.Kind == "s3" && e.From == kTool && e.To == inParens(when.Bucket) &&
             e.Path == when.Key;
    default:
      return false;
  }
}

// Tells whether a filled Then speaks about this event. Thens of other kinds, such as one on an
// HTTP response, fall to the default and describe no event.
bool describes(const Vars& vars, const Step& then, const Event& e) {
  switch (then.Kind) {
    case corvinth::KindHTTPRequest:
      return e.Kind == "http" && e.From == then.Service && e.To == then.Target &&
             e.Method == then.Method && agentapi::PathMatches(then.Path, e.Path) &&
             diff(e.Headers, e.Request, "request", vars, then).first.empty();
    case corvinth::KindMessageOut:
      // Kafka senders are only estimated, so only the other brokers' senders are compared.
      return e.Kind == then.Broker && model::Matches(then.Topic, e.Topic) && !e.Stubbed &&
             (then.Broker == "kafka" || e.From == then.Service || e.From == "?") &&
             diff(e.Headers, e.Request, "message", vars, then).first.empty();
    // Objects written by the tool are excluded, so an upload that serves as the trigger cannot
    // fulfil a Then about a service's output. The service is not compared here.
    case corvinth::KindS3Check:
      return e.Kind == "s3" && e.From != kTool && e.To == inParens(then.Bucket) &&
             model::Matches(then.Key, e.Path) &&
             objectDiff(e.Headers, e.Request, vars, then).first.empty();
    default:
      return false;
  }
}

void judge(Event& e, const corvinth::Stage& stage, const Vars& vars) {
  e.Verdict = VerdictUnverified;
  // Verdict and lines are reset first, so judging an event again does not add to the earlier
  // lines.
  e.Lines.clear();
  if (stage.When) {
    Step when = filled(*stage.When, vars);
    if (isTrigger(when, e)) {
      e.Verdict = VerdictTrigger;
      e.Lines = {when.Line};
      // The trigger is not compared with the Thens, so its only line is that of the When, even if
      // a Then would describe it as well.
      return;
    }
  }
  for (const Step& step : stage.Thens) {
    Step then = filled(step, vars);
    if (!describes(vars, then, e)) continue;
    e.Lines.push_back(then.Line);
    // Forbidden is final. If a "Then not" and a plain Then both describe a message, the verdict is
    // forbidden whichever comes first, and both line numbers are listed.
    if (then.Negated) {
      e.Verdict = VerdictForbidden;
    } else if (e.Verdict != VerdictForbidden) {
      e.Verdict = VerdictVerified;
    }
  }
}

std::vector<Event> Runner::trace(const base::Context& ctx, const corvinth::Stage& stage,
                                 const Vars& vars, const Texts& flow_topics,
                                 const Texts& other_topics, const Texts& buckets) const {
  std::vector<Event> events = httpEvents(ctx);
  // Marks where the Kafka events begin, so that senders[i] belongs to events[kafka_from + i]. The
  // pairing holds only until the sort below, so the trigger has to be settled before it.
  size_t kafka_from = events.size();
  Texts senders;
  for (Event& e : kafkaEvents(ctx, stage, vars, flow_topics, other_topics, &senders)) {
    events.push_back(std::move(e));
  }
  for (Event& e : brokerEvents(ctx)) events.push_back(std::move(e));
  for (Event& e : objectEvents(ctx, stage, buckets)) events.push_back(std::move(e));

  // The tool's own Kafka trigger is the message the agent reports as its own; only when the
  // agent names no sender does the first message on the topic stand for it, so that a service's
  // message that came first is never taken for the trigger.
  if (stage.When && stage.When->Kind == corvinth::KindMessageIn && stage.When->Broker == "kafka") {
    std::optional<size_t> first, own;
    for (size_t i = 0; i < senders.size(); ++i) {
      const Event& e = events[kafka_from + i];
      // Topics other than the trigger's are skipped, and so are mocked messages, which the tool
      // sent but not as the trigger.
      if (e.Topic != stage.When->Topic || e.Stubbed) continue;
      if (!first) first = i;
      if (senders[i] == kAgent) {
        own = i;
        break;
      }
    }
    // If the agent did name a sender for the first message, that message is a service's and no
    // trigger is marked. With senders "billing", "morlisk-agent" the second is chosen; with "", ""
    // the first.
    if (!own && first && senders[*first].empty()) own = first;
    if (own) events[kafka_from + *own].From = kTool;
  }

  // Judging has to come after the sender is set above, because isTrigger asks for the tool as
  // sender.
  for (Event& e : events) judge(e, stage, vars);
  // Events with equal times keep the order in which they were gathered: HTTP, Kafka, other
  // brokers, objects. An unstable sort could swap them from run to run.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.Time < b.Time; });
  return events;
}

}  // namespace morlisk::runner
