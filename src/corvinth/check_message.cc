// The checks of messages published, expected and mocked, against what the services declare
// in provides.events and against the Avro, protobuf and AsyncAPI schemas of those events.
#include <algorithm>
#include <iterator>
#include <memory>

#include "base/text.h"
#include "corvinth/catalog.h"
#include "corvinth/check_state.h"

namespace morlisk::corvinth {
namespace {

// Messages say "topic" for Kafka and the broker's own name otherwise.
std::string brokerWord(const std::string& broker) { return broker == "kafka" ? "topic" : broker; }

// An empty list would leave a gap in the error text; [shipping], which has no RabbitMQ events, is
// reported with "(declared: none)".
std::string orNone(const std::vector<std::string>& names) {
  return names.empty() ? "none" : base::Join(names, ", ");
}

// The event's own name for its address: its topic, exchange with routing key, or queue.
std::string addressName(const model::Event& e) { return e.Address().Name; }

}  // namespace

void checker::messageInput(const Step& s) {
  // Raw bytes or a missing body leave nothing to compare, so such a step passes without even a
  // lookup of who publishes the address.
  if (s.Raw || !s.Body) return;
  if (s.Invalid) {
    auto [publisher, events] = ws_.Publisher(model::Address{s.Broker, s.Topic});
    // One Avro or Protobuf event at this address is enough to refuse 'invalid'. Without a
    // publisher the step goes on to the check below.
    if (publisher != nullptr &&
        std::any_of(events.begin(), events.end(),
                    [](const model::Event& e) { return !e.Avro.empty() || !e.Proto.empty(); })) {
      err(s.Line,
          "the messages of (%s) are Avro or Protobuf, and what does not follow their schema "
          "cannot be written in it: say the bytes with raw \"...\" or raw \"base64:...\"",
          s.Topic);
      return;
    }
    // Run inside breaks, the problems found count as the wanted breach: {"id": 1} on
    // (order.created) reports nothing, while a topic without a publisher leaves only the warning
    // that nothing breaks the contract.
    breaks(s.Line, [&] { message(s.Line, s.Broker, s.Topic, *s.Body, mode(s)); });
    return;
  }
  message(s.Line, s.Broker, s.Topic, *s.Body, mode(s));
}

void checker::messageOutput(const Step& s) {
  const model::LoadedService* svc = service(s.Line, s.Service);
  // The unknown name has already been reported by service, so nothing is added here.
  if (svc == nullptr) return;
  std::vector<model::Event> events = svc->Manifest->Publishes(model::Address{s.Broker, s.Topic});
  if (events.empty()) {
    std::vector<std::string> declared;
    for (const model::Event& e : svc->Manifest->Provides.Events) {
      // Only names on the step's own broker help the reader: an unknown SQS queue of [orders] is
      // answered with order-audit, not with its Kafka topics.
      if (e.Address().Broker == s.Broker) declared.push_back(addressName(e));
    }
    err(s.Line, "[%s] does not declare %s (%s) in provides.events (declared: %s)", s.Service,
        brokerWord(s.Broker), s.Topic, orNone(declared));
    return;
  }
  std::vector<std::string> others = alsoPublish(s);
  if (!others.empty()) {
    // The separator closes and reopens the brackets that the format puts around the whole, so two
    // names read "[shipping], [reports]".
    std::string names = base::Join(others, "], [");
    warn(s.Line,
         "[%s] also publishes to (%s), and Kafka does not say who sent a message: this line is "
         "also true for one of [%s] with the same content",
         names, s.Topic, names);
  }
  if (s.Body) validateAny(s.Line, s.Topic, *s.Body, *svc, contract::kPartial, events);
}

std::vector<std::string> checker::alsoPublish(const Step& s) {
  if (s.Broker != "kafka") return {};
  // The list is built on first need and kept for later steps; one that is already filled is used
  // as it is.
  if (participants_.empty()) {
    // A flow of this one file; the file is only borrowed for the walk.
    Flow flow;
    flow.Files.push_back(FilePtr(&file_, [](const File*) {}));
    participants_ = flow.Participants();
  }
  model::Address address{s.Broker, s.Topic};
  std::vector<std::string> others;
  for (const std::string& name : participants_) {
    if (name == s.Service) continue;
    auto it = ws_.Services.find(name);
    if (it == ws_.Services.end()) continue;
    if (!it->second->Manifest->Publishes(address).empty()) others.push_back(name);
  }
  return others;
}

// The awaited message may show only some fields. The reply is what the mock publishes, so its
// required fields must be there: {"order": "$id"} to (order.paid) is refused for the lack of
// total. A side without a body is not looked up at all.
void checker::kafkaMock(const Step& s) {
  if (s.Body) message(s.Line, "kafka", s.Topic, *s.Body, contract::kPartial);
  if (s.Reply && s.Reply->Body) {
    message(s.Line, "kafka", s.Reply->Topic, *s.Reply->Body, contract::kWithVariables);
  }
}

void checker::message(int line, const std::string& broker, const std::string& name,
                      const json::Value& body, int m) {
  auto [publisher, events] = ws_.Publisher(model::Address{broker, name});
  if (publisher == nullptr) {
    warn(line, "no service declares %s (%s) in provides.events; the message cannot be validated",
         brokerWord(broker), name);
    return;
  }
  validateAny(line, name, body, *publisher, m, events);
}

void checker::validateAny(int line, const std::string& name, const json::Value& body,
                          const model::LoadedService& svc, int m,
                          const std::vector<model::Event>& events) {
  // The warnings of the first event that fits, else what the first event found.
  std::vector<Diagnostic> kept;
  for (size_t i = 0; i < events.size(); ++i) {
    std::vector<Diagnostic> added =
        trial([&] { validateMessage(line, name, body, svc, m, events[i]); });
    // Has to be computed before the next line moves the contents out of added.
    bool fits = !hasErrors(added);
    if (fits || i == 0) kept = std::move(added);
    if (fits) break;
  }
  diags_.insert(diags_.end(), std::make_move_iterator(kept.begin()),
                std::make_move_iterator(kept.end()));
}

void checker::validateMessage(int line, const std::string& name, const json::Value& body,
                              const model::LoadedService& svc, int m, const model::Event& e) {
  // The order of the branches sets the precedence: Protobuf wins over Avro, and either wins over
  // AsyncAPI.
  if (!e.Proto.empty() || !e.Avro.empty()) {
    bool is_proto = !e.Proto.empty();
    auto schema = is_proto ? protoMessage(svc, e.Proto, e.Message) : avro(svc, e.Avro);
    if (!schema.ok()) {
      err(line, "%v", schema.error());
      return;
    }
    for (const std::string& p : problems(schema->get(), body, m)) {
      err(line, "message does not match the %s schema of [%s] (%s): %s",
          is_proto ? "Protobuf" : "Avro", svc.Name, name, p);
    }
    return;
  }
  if (e.AsyncAPI.empty()) {
    warn(line,
         "[%s] declares (%s) without asyncapi, avro or proto; the message cannot be validated",
         svc.Name, name);
    return;
  }
  auto doc = asyncAPI(svc, e.AsyncAPI);
  if (!doc.ok()) {
    err(line, "%v", doc.error());
    return;
  }
  // Payloads are keyed by channel name, which can be shorter than the address: (orders/order.lost)
  // is looked up as order.lost.
  std::string channel = e.ChannelName();
  auto it = (*doc)->Payloads.find(channel);
  if (it == (*doc)->Payloads.end()) {
    err(line, "topic (%s) is not in %s of [%s] (declares: %s)", channel, e.AsyncAPI, svc.Name,
        orNone((*doc)->Topics()));
    return;
  }
  const std::vector<const contract::Schema*>& schemas = it->second;
  // A channel that lists no payloads prescribes no form, so any message passes.
  if (schemas.empty()) return;
  std::vector<std::string> first;
  // The payloads are alternatives: the first that fits ends the check without a report. If none
  // fits, only the problems of the first are told, not one list for each.
  for (size_t i = 0; i < schemas.size(); ++i) {
    std::vector<std::string> found = problems(schemas[i], body, m);
    if (found.empty()) return;
    if (i == 0) first = std::move(found);
  }
  for (const std::string& p : first) {
    err(line, "message does not match the AsyncAPI of [%s] (%s): %s", svc.Name, name, p);
  }
}

}  // namespace morlisk::corvinth
