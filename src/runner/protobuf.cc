// Protobuf bodies: scenarios write and check JSON, so the bodies of protobuf endpoints are
// encoded on the way out and made readable on the way back, best effort when reading.
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "contract/proto.h"
#include "contract/source.h"
#include "jsonmatch/jsonmatch.h"
#include "runner/runner.h"

namespace morlisk::runner {
namespace {

// Gives null both when no workspace is loaded and when the name is unknown. The pointer is
// borrowed from the workspace, so it must not outlive the entry there.
const model::LoadedService* serviceOf(const Runner& r, const std::string& name) {
  if (!r.LW) return nullptr;
  auto it = r.LW->Services.find(name);
  return it == r.LW->Services.end() ? nullptr : it->second.get();
}

}  // namespace

// Names are compared without regard to letter case, so a "content-type" written by the scenario
// keeps its value and no second header is added.
void setDefault(Headers& headers, const std::string& name, const std::string& value) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return;
  }
  Headers copy = headers;
  copy.emplace(name, value);
  headers = std::move(copy);
}

// Turns a JSON body into protobuf bytes for endpoints that use them. On success body is emptied
// and raw holds the bytes, so just one of them is set; on an error both stay as they were. Other
// endpoints pass through untouched.
base::Result<void> Runner::encode(const std::string& service, const std::string& method,
                                  const std::string& path, int status,
                                  std::optional<json::Value>& body, std::optional<std::string>& raw,
                                  Headers& headers) const {
  const model::LoadedService* s = serviceOf(*this, service);
  auto endpoint = contract::ProtoEndpoint(s, method, path);
  // Raw bytes go as written, and error answers stay JSON.
  if (!endpoint || raw.has_value() || status >= 400) return base::Ok();
  // Status 0 marks a request; any other status below 400 picks the message type of the answer.
  const std::string& message = status == 0 ? endpoint->Request : endpoint->Response;
  if (message.empty()) return base::Ok();
  // A missing body is encoded as a JSON null, so the endpoint still gets protobuf bytes and the
  // matching content type.
  json::Value value = body ? *body : json::Value();
  auto bytes = contract::ProtoEncode(contract::Of(*s, endpoint->Proto), message, value);
  if (!bytes.ok()) {
    return base::Errorf("%s of [%s]: %w", endpoint->Operation, service, bytes.error());
  }
  body.reset();
  raw = std::move(*bytes);
  setDefault(headers, "Content-Type", "application/x-protobuf");
  return base::Ok();
}

// Every failure returns the body as it came, so a caller cannot tell from the result whether
// decoding took place.
std::string Runner::readable(const std::string& service, const std::string& proto,
                             const std::string& message, const std::string& body) const {
  if (message.empty() || body.empty()) return body;
  const model::LoadedService* s = serviceOf(*this, service);
  if (s == nullptr) return body;
  std::string bytes;
  // The prefix is seven characters long and marks bytes carried as base64. It is tested before
  // JSON, and a body without it that does not parse as JSON is taken as the raw bytes.
  if (body.size() >= 7 && body.starts_with("base64:")) {
    auto b = base::Base64Decode(std::string_view(body).substr(7));
    if (!b.ok()) return body;
    bytes = std::move(*b);
  } else if (jsonmatch::Decode(body).ok()) {
    return body;  // the service answered JSON
  } else {
    bytes = body;
  }
  auto value = contract::ProtoDecode(contract::Of(*s, proto), message, bytes);
  if (!value.ok()) return body;
  return json::Write(*value);
}

// Bodies are rewritten in place in the fetched list, so later comparisons see JSON. Records that
// match no protobuf endpoint keep their bodies.
base::Result<std::vector<agentapi::Record>> Runner::records(const base::Context& ctx,
                                                            const std::string& service) const {
  ASSIGN_OR_RETURN(std::vector<agentapi::Record> list, Agent->Records(ctx, service));
  const model::LoadedService* s = serviceOf(*this, service);
  if (s == nullptr) return list;
  for (agentapi::Record& rec : list) {
    auto endpoint = contract::ProtoEndpoint(s, rec.Method, rec.Path);
    if (!endpoint) continue;
    // A cut body is only part of a message, so it is left as recorded.
    if (!rec.RequestCut) {
      rec.RequestBody = readable(service, endpoint->Proto, endpoint->Request, rec.RequestBody);
    }
    // Error answers are not encoded on the way out, so they are not decoded here either.
    if (rec.Status < 400) {
      rec.ResponseBody = readable(service, endpoint->Proto, endpoint->Response, rec.ResponseBody);
    }
  }
  return list;
}

// Does for a single direct answer what records does for recorded ones, with the same limit at
// status 400.
void Runner::readResponse(const std::string& service, const std::string& method,
                          const std::string& path, agentapi::HTTPResult& result) const {
  auto endpoint = contract::ProtoEndpoint(serviceOf(*this, service), method, path);
  if (!endpoint || result.Status >= 400) return;
  result.Body = readable(service, endpoint->Proto, endpoint->Response, result.Body);
}

}  // namespace morlisk::runner
