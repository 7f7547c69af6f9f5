#include "agent/remote.h"

#include <algorithm>

#include "agent/s3.h"
#include "agentapi/fields.h"
#include "base/format.h"
#include "base/text.h"
#include "json/value.h"

namespace morlisk::agent {
namespace {

http::ClientOptions Bounded() {
  http::ClientOptions o;
  o.max_body_bytes = kMaxAnswer;
  return o;
}

const http::Client& Client() {
  static const http::Client client(Bounded());
  return client;
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : params) parts.push_back(base::QueryEscape(k) + "=" + base::QueryEscape(v));
  return base::Join(parts, "&");
}

base::Error StatusError(const std::string& what, const http::ClientResponse& r) {
  std::string detail(base::TrimSpace(r.body));
  if (detail.size() > 300) detail = detail.substr(0, 300) + "...";
  if (detail.empty()) return base::Errorf("%s: %s", what, http::StatusLine(r.status));
  return base::Errorf("%s: %s: %s", what, http::StatusLine(r.status), detail);
}

}  // namespace

bool HostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

base::Result<agentapi::HTTPResult> Call(const base::Context& ctx, const agentapi::HTTPAction& a) {
  if (!HostName(a.Service)) return base::Errorf("the service name %q is not a host name", a.Service);
  if (a.Port <= 0 || a.Port > 65535) return base::Errorf("the port %d is not a port number", a.Port);
  if (a.Path.empty() || a.Path[0] != '/') {
    return base::Errorf("the path %q does not begin with \"/\"", a.Path);
  }
  if (a.Path.find_first_of(std::string(" \r\n\0#", 5)) != std::string::npos) {
    return base::Errorf("the path %q holds a blank, a line break, a NUL or a \"#\"", a.Path);
  }
  std::string method = a.Method.empty() ? "GET" : base::ToUpper(a.Method);
  if (!std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return base::Errorf("the method %q is not a method name", a.Method);
  }
  http::ClientRequest req;
  req.method = method;
  req.url = "http://" + a.Service + ":" + std::to_string(a.Port) + a.Path;
  for (const auto& [k, v] : a.Headers) {
    TRY(http::CheckHeader(k, v));
    req.headers.Add(k, v);
  }
  if (a.Raw) {
    req.body = *a.Raw;
  } else if (a.Body) {
    req.body = json::Write(*a.Body);
    if (!req.headers.Has("Content-Type")) req.headers.Set("Content-Type", "application/json");
  }
  auto [call_ctx, cancel] = ctx.WithTimeout(a.Timeout());
  ASSIGN_OR_RETURN(http::ClientResponse r, Client().Do(call_ctx, req));
  agentapi::HTTPResult result;
  result.Status = r.status;
  for (const auto& [k, v] : r.headers.Entries()) result.Headers.emplace(k, v);
  result.Body = BodyText(r.body);
  return result;
}

SQS::SQS(std::string base) : base_(std::move(base)) {}

base::Result<std::string> SQS::Action(const base::Context& ctx,
                                      std::vector<std::pair<std::string, std::string>> params) {
  if (base_.empty()) return base::Errorf("SQS is not set up for this agent");
  std::string action = params.empty() ? "" : params[0].second;
  params.emplace_back("Version", "2012-11-05");
  http::ClientRequest req;
  req.method = "POST";
  req.url = base_ + "/";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = Form(params);
  ASSIGN_OR_RETURN(http::ClientResponse r, Client().Do(ctx, req));
  if (r.status >= 300) {
    auto messages = XMLValues(r.body, "Message");
    if (!messages.empty()) {
      return base::Errorf("SQS %s: %s: %s", action, http::StatusLine(r.status), messages[0]);
    }
    return StatusError("SQS " + action, r);
  }
  return r.body;
}

base::Result<std::string> SQS::QueueURL(const base::Context& ctx, const std::string& queue) {
  ASSIGN_OR_RETURN(std::string body, Action(ctx, {{"Action", "GetQueueUrl"}, {"QueueName", queue}}));
  auto urls = XMLValues(body, "QueueUrl");
  if (urls.empty()) return base::Errorf("SQS GetQueueUrl of %s gave no queue URL", queue);
  return urls[0];
}

base::Result<void> SQS::CreateQueues(const base::Context& ctx, const agentapi::Texts& queues) {
  for (const std::string& q : queues) {
    if (q.empty()) return base::Errorf("a queue has no name");
    std::vector<std::pair<std::string, std::string>> params = {{"Action", "CreateQueue"},
                                                               {"QueueName", q}};
    if (base::TrimSuffix(q, ".fifo") != q) {
      params.insert(params.end(), {{"Attribute.1.Name", "FifoQueue"},
                                   {"Attribute.1.Value", "true"},
                                   {"Attribute.2.Name", "ContentBasedDeduplication"},
                                   {"Attribute.2.Value", "true"}});
    }
    ASSIGN_OR_RETURN(std::string body, Action(ctx, params));
    (void)body;
  }
  return base::Ok();
}

base::Result<void> SQS::Send(const base::Context& ctx, const agentapi::ProduceAction& action) {
  if (action.Topic.empty()) return base::Errorf("the message names no queue");
  if (action.Schema && !action.Schema->Type.empty()) {
    return base::Errorf("encoding values with a %s schema is not available in this agent",
                        action.Schema->Type);
  }
  ASSIGN_OR_RETURN(std::string url, QueueURL(ctx, action.Topic));
  std::string body;
  if (action.Raw) {
    body = *action.Raw;
  } else if (action.Value) {
    body = action.Value->is_string() ? action.Value->as_string() : json::Write(*action.Value);
  }
  std::vector<std::pair<std::string, std::string>> params = {
      {"Action", "SendMessage"}, {"QueueUrl", url}, {"MessageBody", body}};
  int i = 1;
  for (const auto& [k, v] : action.Headers) {
    std::string p = "MessageAttribute." + std::to_string(i++) + ".";
    params.insert(params.end(), {{p + "Name", k},
                                 {p + "Value.DataType", "String"},
                                 {p + "Value.StringValue", v}});
  }
  if (base::TrimSuffix(action.Topic, ".fifo") != action.Topic) {
    params.emplace_back("MessageGroupId", "morlisk");
  }
  ASSIGN_OR_RETURN(std::string answer, Action(ctx, params));
  (void)answer;
  return base::Ok();
}

base::Result<agentapi::Texts> SQS::Queues(const base::Context& ctx) {
  ASSIGN_OR_RETURN(std::string body, Action(ctx, {{"Action", "ListQueues"}}));
  return XMLValues(body, "QueueUrl");
}

base::Result<void> SQS::PurgeAll(const base::Context& ctx) {
  ASSIGN_OR_RETURN(agentapi::Texts urls, Queues(ctx));
  for (const std::string& url : urls) {
    ASSIGN_OR_RETURN(std::string body, Action(ctx, {{"Action", "PurgeQueue"}, {"QueueUrl", url}}));
    (void)body;
  }
  return base::Ok();
}

base::Result<agentapi::Texts> SQS::Missing(const base::Context& ctx,
                                           const std::vector<agentapi::Consumer>& consumers) {
  agentapi::Texts pending;
  for (const auto& c : consumers) {
    if (!QueueURL(ctx, c.Topic).ok()) {
      pending.push_back(base::Format("%s: no queue %s yet", c.Service, c.Topic));
    }
  }
  return pending;
}

std::vector<agentapi::Message> SQSMessages(const std::vector<agentapi::Record>& records) {
  std::vector<agentapi::Message> out;
  for (const agentapi::Record& r : records) {
    if (r.Method != "POST" || r.Status >= 300) continue;
    auto form = base::ParseQuery(r.RequestBody);
    if (!form.ok()) continue;
    auto get = [&](const std::string& k) {
      auto it = form->find(k);
      return it == form->end() || it->second.empty() ? std::string() : it->second[0];
    };
    if (get("Action") != "SendMessage") continue;
    agentapi::Message m;
    std::string url = get("QueueUrl");
    m.Topic = url.substr(url.rfind('/') + 1);
    m.Value = get("MessageBody");
    for (int i = 1; i <= 10; ++i) {
      std::string p = "MessageAttribute." + std::to_string(i) + ".";
      std::string name = get(p + "Name");
      if (name.empty()) break;
      m.Headers[name] = get(p + "Value.StringValue");
    }
    m.Offset = r.Seq;
    m.From = r.Caller;
    m.FromIP = r.RemoteIP;
    m.Time = r.Time;
    out.push_back(std::move(m));
  }
  return out;
}

Consul::Consul(std::string base) : base_(std::move(base)) {}

base::Result<void> Consul::Put(const base::Context& ctx,
                               const std::map<std::string, std::string>& kv) {
  if (base_.empty()) return base::Errorf("Consul is not set up for this agent");
  for (const auto& [key, value] : kv) {
    if (key.empty() || key[0] == '/') return base::Errorf("the Consul key %q is empty or begins with \"/\"", key);
    http::ClientRequest req;
    req.method = "PUT";
    req.url = base_ + "/v1/kv/" + base::PathSegmentsEscape(key);
    req.body = value;
    ASSIGN_OR_RETURN(http::ClientResponse r, Client().Do(ctx, req));
    if (r.status >= 300) return StatusError("cannot put the Consul key " + key, r);
  }
  return base::Ok();
}

base::Result<void> Consul::Restore(const base::Context& ctx,
                                   const std::map<std::string, std::string>& kv) {
  if (base_.empty()) return base::Errorf("Consul is not set up for this agent");
  http::ClientRequest req;
  req.method = "DELETE";
  req.url = base_ + "/v1/kv/?recurse=true";
  ASSIGN_OR_RETURN(http::ClientResponse r, Client().Do(ctx, req));
  if (r.status >= 300) return StatusError("cannot remove the Consul keys", r);
  return Put(ctx, kv);
}

base::Result<void> Consul::Register(const base::Context& ctx,
                                    const std::vector<agentapi::ConsulService>& services) {
  for (const auto& s : services) {
    json::Object o;
    o["ID"] = json::Value(s.Service);
    o["Name"] = json::Value(s.Name.empty() ? s.Service : s.Name);
    o["Address"] = json::Value(s.Service);
    o["Port"] = json::Value(static_cast<int64_t>(s.Port));
    json::Array tags;
    for (const auto& t : s.Tags) tags.push_back(json::Value(t));
    o["Tags"] = json::Value(std::move(tags));
    http::ClientRequest req;
    req.method = "PUT";
    req.url = base_ + "/v1/agent/service/register";
    req.headers.Set("Content-Type", "application/json");
    req.body = json::Write(json::Value(std::move(o)));
    ASSIGN_OR_RETURN(http::ClientResponse r, Client().Do(ctx, req));
    if (r.status >= 300) return StatusError("cannot register the Consul service " + s.Service, r);
  }
  return base::Ok();
}

base::Result<void> RegisterSchema(const base::Context& ctx, const std::string& base,
                                  const agentapi::SchemaRequest& req) {
  if (base.empty()) return base::Errorf("the schema registry is not set up for this agent");
  if (req.Topic.empty()) return base::Errorf("the schema names no topic");
  auto post = [&](const std::string& subject, const std::string& text, const std::string& type,
                  const agentapi::Texts& imports) -> base::Result<void> {
    json::Object o;
    o["schema"] = json::Value(text);
    if (type == "PROTOBUF") o["schemaType"] = json::Value("PROTOBUF");
    json::Array refs;
    for (const std::string& name : imports) {
      json::Object ref;
      ref["name"] = json::Value(name);
      ref["subject"] = json::Value(name);
      ref["version"] = json::Value(static_cast<int64_t>(-1));
      refs.push_back(json::Value(std::move(ref)));
    }
    if (!refs.empty()) o["references"] = json::Value(std::move(refs));
    http::ClientRequest r;
    r.method = "POST";
    r.url = base + "/subjects/" + base::PathEscape(subject) + "/versions";
    r.headers.Set("Content-Type", "application/vnd.schemaregistry.v1+json");
    r.body = json::Write(json::Value(std::move(o)));
    ASSIGN_OR_RETURN(http::ClientResponse answer, Client().Do(ctx, r));
    if (answer.status >= 300) return StatusError("the schema registry refused " + subject, answer);
    return base::Ok();
  };
  std::string type = req.Schema.Type.empty() ? "AVRO" : req.Schema.Type;
  if (type != "AVRO" && type != "PROTOBUF") {
    return base::Errorf("the schema type %q is neither AVRO nor PROTOBUF", req.Schema.Type);
  }
  for (const auto& f : req.Schema.Files) TRY(post(f.Name, f.Text, type, f.Imports));
  return post(req.Topic + "-value", req.Schema.Text, type, req.Schema.Imports);
}

Proxies::Proxies(std::string address, std::string token)
    : address_(std::move(address)), token_(std::move(token)) {}

base::Result<http::ClientResponse> Proxies::Do(const base::Context& ctx, const std::string& service,
                                         const std::string& method, const std::string& path,
                                         const std::string& body) {
  if (!HostName(service)) return base::Errorf("the service name %q is not a host name", service);
  http::ClientRequest req;
  req.method = method;
  // Named in the query too, so that a proxy that records under another name says so.
  req.url = "http://" + base::ReplaceAll(address_, "{service}", service) + path +
            "?service=" + base::QueryEscape(service);
  req.headers.Set("Authorization", "Bearer " + token_);
  req.headers.Set("Content-Type", "application/json");
  req.body = body;
  ASSIGN_OR_RETURN(http::ClientResponse r, Client().Do(ctx, req));
  if (r.status >= 300) {
    auto e = agentapi::Decode<agentapi::ErrorBody>(r.body);
    if (e.ok() && !e->Error.empty()) {
      return base::Errorf("the recording proxy of %s: %s", service, e->Error);
    }
    return StatusError("the recording proxy of " + service, r);
  }
  return r;
}

base::Result<void> Proxies::Stubs(const base::Context& ctx, const agentapi::StubsRequest& req) {
  ASSIGN_OR_RETURN(http::ClientResponse r, Do(ctx, req.Service, "POST", "/stubs", agentapi::Encode(req)));
  (void)r;
  return base::Ok();
}

base::Result<void> Proxies::Fault(const base::Context& ctx, const agentapi::FaultRequest& req) {
  ASSIGN_OR_RETURN(http::ClientResponse r, Do(ctx, req.Service, "POST", "/fault", agentapi::Encode(req)));
  (void)r;
  return base::Ok();
}

base::Result<std::vector<agentapi::Record>> Proxies::Records(const base::Context& ctx,
                                                             const std::string& service) {
  ASSIGN_OR_RETURN(http::ClientResponse r, Do(ctx, service, "GET", "/records", ""));
  return agentapi::Decode<std::vector<agentapi::Record>>(r.body);
}

base::Result<void> Proxies::Clear(const base::Context& ctx, const std::string& service) {
  ASSIGN_OR_RETURN(http::ClientResponse r, Do(ctx, service, "POST", "/records/clear", ""));
  (void)r;
  return base::Ok();
}

base::Result<int64_t> Proxies::Count(const base::Context& ctx, const std::string& service,
                                     const std::string& path) {
  ASSIGN_OR_RETURN(http::ClientResponse r, Do(ctx, service, "GET", path, ""));
  auto v = json::Parse(r.body);
  if (!v.ok() || !v->is_number() || !v->as_number().ToInt64()) {
    return base::Errorf("the recording proxy of %s gave no count", service);
  }
  return *v->as_number().ToInt64();
}

}  // namespace morlisk::agent
