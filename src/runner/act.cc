// What steps do to the environment: HTTP calls, messages, SQL and MongoDB statements, objects
// and Redis commands, and the mocks and faults that the agent answers with.
#include <algorithm>

#include "agentapi/protocol.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "contract/avro.h"
#include "contract/proto.h"
#include "contract/source.h"
#include "runner/runner.h"

namespace morlisk::runner {
namespace {

bool active(const agentapi::Fault& f) { return f.DelayMs > 0 || f.Unreachable || f.Status > 0; }

// A data file named by a step is read only when it is a regular file inside the workspace.
base::Result<void> confined(const model::LoadedWorkspace& lw, const std::string& path) {
  if (!base::IsRegularFile(path)) return base::Errorf("file not found: %s", path);
  if (!base::Within(lw.Root(), path)) {
    return base::Errorf("the file of 'from' must stay inside the workspace: %s", path);
  }
  return base::Ok();
}

}  // namespace

Body bodyOf(const Step& step) {
  Body b;
  if (step.Raw) {
    auto bytes = step.RawBytes();
    b.raw = bytes.ok() ? std::move(*bytes) : std::string();
    return b;
  }
  b.json = step.Body ? *step.Body : json::Value();
  return b;
}

agentapi::Fault withFault(const agentapi::Fault& current, const Step& step) {
  agentapi::Fault f = current;
  if (step.Ends) return agentapi::Fault{};
  if (step.Delay.count() > 0) {
    f.DelayMs = std::chrono::duration_cast<std::chrono::milliseconds>(step.Delay).count();
    return f;
  }
  if (step.Unreachable) {
    f.Unreachable = true;
    f.Status = 0;
    return f;
  }
  f.Unreachable = false;
  f.Status = step.Status;
  f.Headers = step.Headers;
  f.Body.reset();
  f.Raw.reset();
  if (step.HasBody) {
    Body b = bodyOf(step);
    f.Body = std::move(b.json);
    f.Raw = std::move(b.raw);
  }
  return f;
}

base::Result<std::optional<agentapi::Schema>> SchemaOf(const model::LoadedWorkspace& lw,
                                                       const std::string& topic) {
  auto [service, events] = lw.Publisher(model::Address{.Broker = "kafka", .Name = topic});
  if (!service || events.empty()) return std::optional<agentapi::Schema>();
  const model::Event& e = events[0];
  bool raw = e.Registry.has_value() && !*e.Registry;
  if (!e.Avro.empty()) {
    ASSIGN_OR_RETURN(std::string text, contract::AvroText(contract::Of(*service, e.Avro)));
    return std::optional<agentapi::Schema>(
        agentapi::Schema{.Type = "AVRO", .Text = std::move(text), .Raw = raw});
  }
  if (!e.Proto.empty()) {
    ASSIGN_OR_RETURN(auto files, contract::ProtoFiles(contract::Of(*service, e.Proto)));
    agentapi::Schema s{.Type = "PROTOBUF", .Message = e.Message, .Raw = raw};
    if (!files->empty()) {
      s.Text = files->back().Text;
      s.Imports = files->back().Imports;
      for (size_t i = 0; i + 1 < files->size(); ++i) {
        const contract::ProtoFile& f = (*files)[i];
        s.Files.push_back({.Name = f.Name, .Text = f.Text, .Imports = f.Imports});
      }
    }
    return std::optional<agentapi::Schema>(std::move(s));
  }
  return std::optional<agentapi::Schema>();
}

base::Result<void> Runner::deployed(const std::string& what, const std::string& service,
                                    bool wanted) const {
  if (wanted && std::find(Recorded.begin(), Recorded.end(), service) == Recorded.end()) {
    return base::Errorf(
        "%s [%s]: the service is not deployed in this flow (no service of the flow calls it)", what,
        service);
  }
  return base::Ok();
}

base::Result<std::optional<agentapi::HTTPResult>> Runner::act(const base::Context& ctx,
                                                              base::Duration timeout,
                                                              const Vars& vars,
                                                              const Step& written) const {
  ASSIGN_OR_RETURN(Step step, ready(vars, written));
  using Nothing = std::optional<agentapi::HTTPResult>;
  switch (step.Kind) {
    case corvinth::KindHTTPRequest: {
      ASSIGN_OR_RETURN(auto target, LW->Service(step.Target));
      auto limit = std::max<base::Duration>(timeout, std::chrono::seconds(30));
      agentapi::HTTPAction a{
          .Service = step.Target,
          .Port = static_cast<int>(target->Manifest->Port),
          .Method = step.Method,
          .Path = step.Path,
          .Headers = step.Headers,
          .Body = std::nullopt,
          .Raw = std::nullopt,
          .TimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()};
      if (step.HasBody) {
        Body b = bodyOf(step);
        a.Body = std::move(b.json);
        a.Raw = std::move(b.raw);
        TRY(encode(step.Target, step.Method, step.Path, 0, a.Body, a.Raw, a.Headers));
      }
      auto endpoint = contract::ProtoEndpoint(target.get(), step.Method, step.Path);
      if (endpoint && !endpoint->Response.empty()) {
        setDefault(a.Headers, "Accept", "application/x-protobuf, application/json");
      }
      ASSIGN_OR_RETURN(agentapi::HTTPResult result, Agent->HTTP(ctx, a));
      readResponse(step.Target, step.Method, step.Path, result);
      return Nothing(std::move(result));
    }
    case corvinth::KindMessageIn: {
      Body b = step.HasBody ? bodyOf(step) : Body{.json = json::Value(), .raw = std::nullopt};
      agentapi::ProduceAction p{.Topic = step.Topic,
                                .Headers = step.Headers,
                                .Value = b.json,
                                .Raw = b.raw,
                                .Schema = std::nullopt};
      if (step.Broker == "kafka") {
        if (!b.raw) {
          ASSIGN_OR_RETURN(p.Schema, SchemaOf(*LW, step.Topic));
        }
        TRY(Agent->Produce(ctx, p));
      } else {
        TRY(Agent->Send(ctx, step.Broker, p));
      }
      return Nothing();
    }
    case corvinth::KindSQLExec: {
      ASSIGN_OR_RETURN(std::string url, databaseURL(step.Service, step.Language));
      TRY(Agent->SQL(ctx, {.URL = url, .SQL = step.SQL, .Query = false, .Script = step.Script}));
      return Nothing();
    }
    case corvinth::KindMongoExec: {
      ASSIGN_OR_RETURN(std::string url, databaseURL(step.Service, "MONGO"));
      TRY(Agent->Mongo(ctx, {.URL = url, .Collection = "", .Document = step.Document}));
      return Nothing();
    }
    case corvinth::KindS3Write: {
      if (!step.File.empty()) {
        TRY(confined(*LW, step.File));
        agentapi::PutObject o{.Bucket = step.Bucket,
                              .Key = step.Key,
                              .Body = "",
                              .ContentType = agentapi::ContentTypeOf(step.File),
                              .Headers = step.Headers};
        TRY(Agent->PutFile(ctx, o, step.File));
        return Nothing();
      }
      auto [text, type] = agentapi::ObjectText(step.Body ? *step.Body : json::Value());
      TRY(Agent->PutObject(ctx, {.Bucket = step.Bucket,
                                 .Key = step.Key,
                                 .Body = std::move(text),
                                 .ContentType = std::move(type),
                                 .Headers = step.Headers}));
      return Nothing();
    }
    case corvinth::KindRedisExec:
      TRY(redisExec(ctx, step));
      return Nothing();
    default:
      return base::Errorf("line %d: not an action", step.Line);
  }
}

base::Result<agentapi::KafkaMock> Runner::kafkaMock(const Vars& vars, const Step& step) const {
  agentapi::KafkaMock m{.Topic = step.Topic, .Headers = step.Headers};
  if (step.HasBody) m.Match = step.Body ? *step.Body : json::Value();
  if (step.Reply) {
    m.ReplyTopic = step.Reply->Topic;
    // The reply is filled as a step of its own: only whole references to bound variables are
    // replaced; the others stay for the agent to fill from what the mock's match captured.
    Step reply;
    reply.Headers = step.Reply->Headers;
    reply.Body = step.Reply->Body;
    reply.HasBody = step.Reply->Body.has_value();
    ASSIGN_OR_RETURN(Step filled, ready(vars, reply));
    m.ReplyHeaders = filled.Headers;
    m.Reply = filled.Body ? *filled.Body : json::Value();
  } else {
    m.Reply = json::Value();
  }
  ASSIGN_OR_RETURN(m.ReplySchema, SchemaOf(*LW, m.ReplyTopic));
  return m;
}

base::Result<void> Runner::installStubs(const base::Context& ctx,
                                        const std::vector<const Step*>& steps, const Vars& vars) {
  std::map<std::string, std::vector<agentapi::Stub>> stubs;
  std::map<std::string, agentapi::Fault> faults;
  std::vector<agentapi::KafkaMock> mocks;
  for (const Step* written : steps) {
    if (!written->IsMock()) continue;
    ASSIGN_OR_RETURN(Step step, ready(vars, *written));
    if (step.Kind == corvinth::KindHTTPMock) {
      agentapi::Stub s{
          .Method = step.Method, .Path = step.Path, .Status = step.Status, .Headers = step.Headers};
      if (step.HasBody) {
        Body b = bodyOf(step);
        s.Body = std::move(b.json);
        s.Raw = std::move(b.raw);
        auto encoded =
            encode(step.Service, step.Method, step.Path, step.Status, s.Body, s.Raw, s.Headers);
        if (!encoded.ok()) return base::Errorf("line %d: %w", step.Line, encoded.error());
      }
      stubs[step.Service].push_back(std::move(s));
    } else if (step.Kind == corvinth::KindKafkaMock) {
      ASSIGN_OR_RETURN(agentapi::KafkaMock m, kafkaMock(vars, step));
      mocks.push_back(std::move(m));
    } else if (step.Kind == corvinth::KindFault) {
      faults[step.Service] = withFault(faults[step.Service], step);
    }
  }
  for (const std::string& s : stubbed) stubs.try_emplace(s);
  for (const std::string& s : faulty) faults.try_emplace(s);

  for (const auto& [service, list] : stubs) {
    if (!list.empty()) TRY(deployed("Mock", service, true));
    if (auto sent = Agent->Stubs(ctx, service, list); !sent.ok()) {
      return base::Errorf("Mock [%s]: %w", service, sent.error());
    }
    if (list.empty()) {
      stubbed.erase(service);
    } else {
      stubbed.insert(service);
    }
  }
  for (const auto& [service, fault] : faults) {
    bool on = active(fault);
    if (!on && !faulty.contains(service)) continue;
    if (on) TRY(deployed("Fault", service, true));
    if (auto sent = Agent->Fault(ctx, service, fault); !sent.ok()) {
      return base::Errorf("Fault [%s]: %w", service, sent.error());
    }
    if (on) {
      faulty.insert(service);
    } else {
      faulty.erase(service);
    }
  }
  if (!mocks.empty() || mocking) {
    if (auto sent = Agent->KafkaMocks(ctx, mocks); !sent.ok()) {
      return base::Errorf("Mock on Kafka: %w", sent.error());
    }
    mocking = !mocks.empty();
  }
  return base::Ok();
}

base::Result<void> Runner::rawTopics(const base::Context& ctx, const Texts& topics) const {
  std::map<std::string, agentapi::Schema> raw;
  for (const std::string& topic : topics) {
    ASSIGN_OR_RETURN(std::optional<agentapi::Schema> schema, SchemaOf(*LW, topic));
    if (schema && schema->Raw) raw.emplace(topic, std::move(*schema));
  }
  return Agent->RawTopics(ctx, raw);
}

base::Result<void> Runner::hooks(const base::Context& ctx, const std::string& name,
                                 const std::vector<Step>& steps, base::Duration timeout,
                                 Vars& vars) {
  for (const Step& step : steps) {
    if (step.IsMock()) continue;
    auto [seen, result] = perform(ctx, timeout, vars, step);
    if (!result.ok()) return base::Errorf("%s line %d: %w", name, step.Line, result.error());
  }
  return base::Ok();
}

}  // namespace morlisk::runner
