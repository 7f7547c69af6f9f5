// The checks of HTTP calls, answers, polls and mocks against the services' protobuf endpoints
// and OpenAPI documents.
#include "base/text.h"
#include "contract/proto.h"
#include "contract/source.h"
#include "corvinth/check_state.h"

namespace morlisk::corvinth {
namespace {

std::string requestMessage(const model::ProtoEndpoint& ep) { return ep.Request; }

// Error answers are not protobuf messages of the endpoint.
picker answer(int status) {
  // From status 400 up the empty name makes proto() return false, so a 404 is checked against the
  // OpenAPI document instead, while 200 gives ep.Response.
  return [status](const model::ProtoEndpoint& ep) {
    return status < 400 ? ep.Response : std::string();
  };
}

}  // namespace

// A missing entry in requires.services is reported without ending the check, so one step can give
// that error and body errors too. Only an unknown target or one without an HTTP port stops it.
void checker::httpRequest(const Step& s) {
  const model::LoadedService* target = service(s.Line, s.Target);
  const model::LoadedService* caller = nullptr;
  if (!s.Service.empty()) caller = service(s.Line, s.Service);
  if (target != nullptr && caller != nullptr &&
      caller->Manifest->Requires.Services.count(target->Name) == 0) {
    err(s.Line,
        "[%s] does not declare [%s] in requires.services of its morlisk.yaml, so it cannot call "
        "it in the environment",
        s.Service, s.Target);
  }
  if (target == nullptr || !hasHTTP(s.Line, *target)) return;
  if (s.Invalid) {
    breaks(s.Line, [&] { request(*target, s); });
  } else {
    request(*target, s);
  }
}

// Tries the endpoint's protobuf message first, and the OpenAPI document only if proto() returns
// false. A raw request still needs a known operation, but its body is not validated.
void checker::request(const model::LoadedService& target, const Step& s) {
  int m = mode(s);
  if (proto(target, s.Method, s.Path, requestMessage, m, s)) return;
  auto found = operation(s.Line, target, s.Method, s.Path);
  if (!found || s.Raw) return;
  auto [schema, declared, required] = found->op.RequestSchema();
  // A captured value alone is known only when the scenario runs.
  if (!s.From.empty() && !s.Body) return;
  const std::string& tmpl = found->op.Template;
  if (s.Body) {
    if (!declared) {
      err(s.Line, "%s %s of [%s] declares no request body, but the scenario sends one", s.Method,
          tmpl, s.Target);
      return;
    }
    for (const std::string& p : problems(schema, *s.Body, m)) {
      err(s.Line, "request body does not match the contract of [%s] %s %s: %s", s.Target, s.Method,
          tmpl, p);
    }
  } else if (required && s.Role == RoleAction) {
    // Only an action has to send the required body; a check without one is accepted, as it just
    // says nothing about the body.
    err(s.Line, "%s %s of [%s] requires a request body: add 'with {...}'", s.Method, tmpl,
        s.Target);
  }
}

// True means that a protobuf message governs the call, not that the body matches it: mismatches
// and a failed load are recorded, and true is still returned so that the caller skips OpenAPI.
// False means that there is no such endpoint or that `pick` gave no message.
bool checker::proto(const model::LoadedService& svc, const std::string& method,
                    const std::string& path, const picker& pick, int m, const Step& s) {
  std::optional<model::ProtoEndpoint> ep = contract::ProtoEndpoint(&svc, method, path);
  if (!ep) return false;
  std::string message = pick(*ep);
  if (message.empty()) return false;
  // A null body is passed over like an absent one and a raw one is not validated, yet the result
  // is still true.
  if (s.Body && !s.Raw && !s.Body->is_null()) {
    auto schema = protoMessage(svc, ep->Proto, message);
    if (!schema.ok()) {
      err(s.Line, "%v", schema.error());
    } else {
      for (const std::string& p : problems(schema->get(), *s.Body, m)) {
        err(s.Line, "the body does not match %s, which is what [%s] says of %s: %s", message,
            svc.Name, ep->Operation, p);
      }
    }
  }
  return true;
}

// A negative line asks for a quiet lookup: failures give nullopt without a diagnostic, and callers
// that pass -1 then end their check in silence.
std::optional<foundOperation> checker::operation(int line, const model::LoadedService& svc,
                                                 const std::string& method,
                                                 const std::string& path) {
  bool quiet = line < 0;
  std::string ref = svc.Manifest->OpenAPIPath();
  if (ref.empty()) {
    // A protobuf endpoint gets here when its answer has no message, such as a mocked 404; it is
    // not reported as lacking a contract.
    if (!quiet && !contract::ProtoEndpoint(&svc, method, path)) {
      warn(line, "[%s] has no provides.http.openapi; %s %s cannot be validated", svc.Name, method,
           path);
    }
    return std::nullopt;
  }
  auto doc = openAPI(svc, ref);
  if (!doc.ok()) {
    if (!quiet) err(line, "%v", doc.error());
    return std::nullopt;
  }
  auto op = contract::FindOperation(**doc, method, path);
  if (!op.ok()) {
    if (!quiet) err(line, "[%s] contract: %v", svc.Name, op.error());
    return std::nullopt;
  }
  return foundOperation{*doc, *op};
}

void checker::httpResponds(const Step& s, const Step* when) {
  // A When that did not parse has its own error; nothing can be said about its answer.
  if (when == nullptr || when->Kind == KindNone) return;
  const Step& w = *when;
  if (w.Kind != KindHTTPRequest) {
    err(s.Line,
        "'responds' checks the HTTP response of the trigger, but this scenario's When is not an "
        "HTTP call");
    return;
  }
  if (s.Service != w.Target) {
    err(s.Line, "'responds' refers to the trigger's target [%s], not [%s]", w.Target, s.Service);
    return;
  }
  // Looked up directly and not through service(), which would report an unknown target a second
  // time: the When has its own check.
  auto it = ws_.Services.find(w.Target);
  if (it == ws_.Services.end()) return;
  const model::LoadedService& svc = *it->second;
  if (proto(svc, w.Method, w.Path, answer(s.Status), contract::kPartial, s)) return;
  auto found = operation(-1, svc, w.Method, w.Path);
  if (!found) return;
  auto [schema, declared] = found->op.ResponseSchema(s.Status);
  if (!declared) {
    std::string msg = base::Format("%s %s of [%s] does not declare status %d (declared: %s)",
                                   w.Method, found->op.Template, w.Target, s.Status,
                                   base::Join(found->op.Statuses(), ", "));
    // A trigger that breaks the contract on purpose may well get an answer it does not list.
    if (w.Invalid || w.Raw) {
      warn(s.Line, "%s", msg);
    } else {
      err(s.Line, "%s", msg);
    }
    return;
  }
  responseBody(s, w.Target, w.Method, *found, schema);
}

// Once the service is accepted, a missing operation or an undeclared status passes in silence
// here, unlike in httpMock(); what can still be reported is a body that does not fit the contract.
void checker::httpPoll(const Step& s) {
  const model::LoadedService* svc = hasService(s);
  if (svc == nullptr) return;
  if (proto(*svc, s.Method, s.Path, answer(s.Status), contract::kPartial, s)) return;
  auto found = operation(-1, *svc, s.Method, s.Path);
  if (!found) return;
  auto [schema, declared] = found->op.ResponseSchema(s.Status);
  if (declared) responseBody(s, s.Service, s.Method, *found, schema);
}

// Uses kPartial whatever mode() would give, as the proto() calls of httpResponds() and httpPoll()
// do, so an expected answer is treated alike under both kinds of contract.
void checker::responseBody(const Step& s, const std::string& service, const std::string& method,
                           const foundOperation& found, const contract::Schema* schema) {
  if (!s.Body) return;
  for (const std::string& p : problems(schema, *s.Body, contract::kPartial)) {
    err(s.Line, "response body does not match the contract of [%s] %s %s (%d): %s", service, method,
        found.op.Template, s.Status, p);
  }
}

// Here the strictness does come from mode(): a mocked body without variables or From is held to
// kFull, because the mock supplies the answer instead of checking one.
void checker::httpMock(const Step& s) {
  const model::LoadedService* svc = hasService(s);
  if (svc == nullptr) return;
  int m = mode(s);
  if (proto(*svc, s.Method, s.Path, answer(s.Status), m, s)) return;
  auto found = operation(s.Line, *svc, s.Method, s.Path);
  if (!found) return;
  auto [schema, declared] = found->op.ResponseSchema(s.Status);
  if (!declared) {
    err(s.Line, "%s %s of [%s] does not declare status %d (declared: %s)", s.Method,
        found->op.Template, s.Service, s.Status, base::Join(found->op.Statuses(), ", "));
    return;
  }
  // A raw mock is let off only at this point, after the status test, so an undeclared status is an
  // error for it too.
  if (!s.Body || s.Raw) return;
  for (const std::string& p : problems(schema, *s.Body, m)) {
    err(s.Line, "mocked response does not match the contract of [%s] %s %s (%d): %s", s.Service,
        s.Method, found->op.Template, s.Status, p);
  }
}

}  // namespace morlisk::corvinth
