/*
 * Reads protocol text into typed data and compares request paths, with one constant lookup table
 * as its only lasting state. The two parsers pass their JSON to the field-list decoder and then
 * apply what a field list cannot express: a key must not be empty, a virtual host must be the
 * default one. The first failure ends a parse, so a caller gets a full result or an error. Path
 * comparison rests on a small URL-reference reader, which returns nothing for malformed text so
 * that the raw texts are compared instead.
 */
#include "agentapi/protocol.h"

#include <chrono>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::agentapi {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// The vhost check of one kind of object, in file order.
template <class T>
base::Result<void> checkVHosts(const std::optional<std::vector<T>>& objects) {
  // A section that is missing or null in the JSON leaves the optional unfilled, and that passes.
  if (!objects) return base::Ok();
  for (const T& o : *objects) {
    if (!o.VHost.empty() && o.VHost != "/") {
      return base::Errorf("virtual host '%s': only '/' is supported", o.VHost);
    }
  }
  return base::Ok();
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The decoded path of a URL reference (query and fragment left out), or nothing when the text
// is no valid reference.
std::optional<std::string> referencePath(std::string_view ref) {
  // The bytes are read as unsigned because a signed char would put UTF-8 bytes from 0x80 up below
  // 0x20 and reject them.
  for (unsigned char c : ref) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment is cut before the query. The other way round, "/a?x=1#%zz" would lose its
  // fragment with the query and the bad escape would go unnoticed.
  if (size_t hash = ref.find('#'); hash != std::string_view::npos) {
    // The fragment is left out, but it too must be well escaped.
    if (!base::PathUnescape(ref.substr(hash + 1)).ok()) return std::nullopt;
    ref = ref.substr(0, hash);
  }
  if (size_t q = ref.find('?'); q != std::string_view::npos) ref = ref.substr(0, q);
  if (!ref.empty() && ref[0] == ':') return std::nullopt;  // a scheme cannot be empty

  // A scheme: letters first, then letters, digits, "+", "-" or ".", up to a ":".
  size_t colon = ref.find(':');
  size_t slash = ref.find('/');
  bool has_scheme = false;
  // Only a colon before the first slash can end a scheme, so "/a:b" stays a plain path.
  if (colon != std::string_view::npos && colon > 0 &&
      (slash == std::string_view::npos || colon < slash)) {
    has_scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      if (!isSchemeChar(ref[i], i == 0)) has_scheme = false;
    }
    if (!has_scheme) return std::nullopt;  // a colon in the first segment of a relative path
  }
  std::string_view rest = has_scheme ? ref.substr(colon + 1) : ref;
  // "a:b" gives an empty path, not nothing, so PathMatches does not fall back to the raw text for
  // it.
  if (has_scheme && (rest.empty() || rest[0] != '/')) return std::string();  // opaque
  // An authority follows "//"; without a scheme, "///" begins a path.
  if (rest.substr(0, 2) == "//" && (has_scheme || rest.substr(0, 3) != "///")) {
    // In "//svc/orders" the search from 2 finds the slash at 5 and leaves "/orders"; "//svc"
    // leaves an empty path.
    size_t end = rest.find('/', 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Unescaping comes last, so an escaped "%2F" or "%3F" is never taken for a separator.
  auto path = base::PathUnescape(rest);
  if (!path.ok()) return std::nullopt;
  return *path;
}

}  // namespace

base::Duration HTTPAction::Timeout() const {
  // Zero, as when no timeout was given, and negative values mean 30 seconds.
  if (TimeoutMs <= 0) return std::chrono::seconds(30);
  return std::chrono::milliseconds(TimeoutMs);
}

base::Duration ResetResult::Waited() const { return std::chrono::milliseconds(WaitedMs); }

base::Result<std::map<std::string, std::string>> ParseKV(std::string_view data) {
  ASSIGN_OR_RETURN(std::vector<KVEntry> entries, Decode<std::vector<KVEntry>>(data));
  std::map<std::string, std::string> kv;
  for (KVEntry& e : entries) {
    if (e.Key.empty()) return base::Errorf("an entry has no key");
    // Assignment lets a later entry replace an earlier one, where emplace would keep the first. A
    // null value still leaves its key present, with empty bytes.
    kv[e.Key] = e.Value.value_or("");
  }
  return kv;
}

base::Result<Definitions> ParseDefinitions(std::string_view data) {
  // Parsing and decoding are separate steps here because Decode takes no parse options.
  json::ParseOptions options;
  options.allow_trailing = true;
  ASSIGN_OR_RETURN(json::Value j, json::Parse(data, options));
  ASSIGN_OR_RETURN(Definitions defs, FromValue<Definitions>(j));
  TRY(checkVHosts(defs.Exchanges));
  TRY(checkVHosts(defs.Queues));
  TRY(checkVHosts(defs.Bindings));
  return defs;
}

std::pair<std::string, std::string> ObjectText(const json::Value& body) {
  if (body.is_string()) {
    const std::string& text = body.as_string();
    // The text keeps its prefix and is not decoded here.
    if (text.starts_with("base64:")) return {text, std::string(kOctetStream)};
    return {text, "text/plain; charset=utf-8"};
  }
  return {json::Write(body), "application/json"};
}

std::string ContentTypeOf(std::string_view path) {
  static const auto* kTypes = new std::map<std::string, std::string, std::less<>>{
      {".pdf", "application/pdf"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".csv", "text/csv"},
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
  };
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // In "rel.2/readme" the dot at 3 lies before the separator at 5, so it belongs to the directory
  // and the file has no extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) {
    return std::string(kOctetStream);
  }
  auto it = kTypes->find(base::ToLower(path.substr(dot)));
  if (it == kTypes->end()) return std::string(kOctetStream);
  return it->second;
}

bool PathMatches(std::string_view expected, std::string_view actual) {
  if (expected.find('?') != std::string_view::npos) return expected == actual;
  std::optional<std::string> path = referencePath(actual);
  if (!path) return expected == actual;
  // `expected` is not unescaped: "/a b" matches a recorded "/a%20b", but "/a%20b" as the expected
  // path does not.
  return expected == *path;
}

}  // namespace morlisk::agentapi
