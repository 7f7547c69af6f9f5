// Writes the payload-check benchmark's input for a check on the other side: the contract
// schemas of the corpus' largest OpenAPI document as one JSON Schema, the 10,000 payloads of
// contract_bench, and our verdict on each; then reads the payloads back from what it wrote and
// times our check on them, so both sides check the same values.
//
// The schema says our rules where JSON Schema can say them: an object whose contract names its
// members and leaves additionalProperties unset refuses other members (additionalProperties:
// false, marked "x-closed" for the comparison), and nullable adds null to the types and to the allowed values. allOf and oneOf/anyOf
// are written as they stand: JSON Schema reads them by its own rules, not ours.
//
// Usage: payloads_export <dir> [passes]
// Files in <dir>: schemas.json ({"$id": "contract", "definitions": {"n0": ..., ...}}),
// payloads.json ([{"schema": "n5", "value": ...}, ...]), ours.json ([{"ok": bool, "first":
// first problem}, ...]). Prints "<best ms> <payloads per second> <refused>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "contract/check.h"
#include "payloads.h"

namespace morlisk::contract {
namespace {

class exporter {
 public:
  // The definition name of `s`, written (with everything it reaches) on first sight.
  std::string Name(const Schema* s) {
    if (auto it = ids_.find(s); it != ids_.end()) return it->second;
    std::string name = "n" + std::to_string(ids_.size());
    ids_.emplace(s, name);
    defs_[name] = json::Value();  // keeps the place while the node's parts are written
    defs_[name] = Node(*s);
    return name;
  }

  json::Value Schemas() const {
    json::Object root;
    root["$id"] = json::Value("contract");
    root["definitions"] = json::Value(defs_);
    return json::Value(std::move(root));
  }

 private:
  json::Value Ref(const Schema* s) {
    if (s == nullptr) return json::Value(json::Object{});
    json::Object o;
    o["$ref"] = json::Value("#/definitions/" + Name(s));
    return json::Value(std::move(o));
  }

  json::Value Refs(const std::vector<const Schema*>& list) {
    json::Array a;
    for (const Schema* s : list) a.push_back(Ref(s));
    return json::Value(std::move(a));
  }

  json::Value Node(const Schema& s) {
    json::Object o;
    if (!s.type.empty()) {
      json::Array types;
      bool null = false;
      for (const std::string& t : s.type) {
        types.push_back(json::Value(t));
        null = null || t == "null";
      }
      if (s.nullable && !null) types.push_back(json::Value("null"));
      o["type"] = json::Value(std::move(types));
    }
    if (!s.enum_.empty()) {
      json::Array values(s.enum_.begin(), s.enum_.end());
      if (s.nullable) values.push_back(json::Value());
      o["enum"] = json::Value(std::move(values));
    }
    if (!s.allOf.empty()) o["allOf"] = Refs(s.allOf);
    if (!s.oneOf.empty()) o["oneOf"] = Refs(s.oneOf);
    if (!s.anyOf.empty()) o["anyOf"] = Refs(s.anyOf);
    if (!s.properties.empty()) {
      json::Object props;
      for (const auto& [name, p] : s.properties) props[name] = Ref(p);
      o["properties"] = json::Value(std::move(props));
    }
    if (!s.required.empty()) {
      json::Array names;
      for (const std::string& n : s.required) names.push_back(json::Value(n));
      o["required"] = json::Value(std::move(names));
    }
    if (s.additionalProperties.schema != nullptr) {
      o["additionalProperties"] = Ref(s.additionalProperties.schema);
    } else if (s.additionalProperties.flag.has_value()) {
      o["additionalProperties"] = json::Value(*s.additionalProperties.flag);
    } else if (!s.properties.empty()) {
      // Closed by our rule, not by the contract: marked so that the peer's side can tell.
      o["additionalProperties"] = json::Value(false);
      o["x-closed"] = json::Value(true);
    }
    if (s.items != nullptr) o["items"] = Ref(s.items);
    return json::Value(std::move(o));
  }

  std::unordered_map<const Schema*, std::string> ids_;
  json::Object defs_;
};

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

int run(const std::string& dir, int passes) {
  const Corpus& c = Payloads();
  exporter ex;
  std::unordered_map<std::string, const Schema*> byName;
  json::Array payloads;
  json::Array verdicts;
  for (size_t i = 0; i < c.payloads.size(); ++i) {
    const auto& [schema, value] = c.payloads[i];
    std::string name = ex.Name(schema);
    byName.emplace(name, schema);
    json::Object p;
    p["schema"] = json::Value(name);
    p["value"] = value;
    payloads.push_back(json::Value(std::move(p)));
  }
  std::string payloadText = json::Write(json::Value(std::move(payloads)));
  if (!writeFile(dir + "/schemas.json", json::Write(ex.Schemas())) ||
      !writeFile(dir + "/payloads.json", payloadText)) {
    std::fprintf(stderr, "payloads_export: cannot write to %s\n", dir.c_str());
    return 1;
  }

  // Our side checks the values as read back from payloads.json.
  auto read = json::Parse(payloadText);
  if (!read.ok()) {
    std::fprintf(stderr, "payloads_export: %s\n", read.error().Text().c_str());
    return 1;
  }
  std::vector<std::pair<const Schema*, const json::Value*>> work;
  for (const json::Value& p : read->as_array()) {
    work.emplace_back(byName.at(p.as_object().at("schema").as_string()),
                      &p.as_object().at("value"));
  }
  size_t refused = 0;
  for (const auto& [schema, value] : work) {
    std::vector<std::string> problems = Validate(schema, *value, kFull);
    json::Object v;
    v["ok"] = json::Value(problems.empty());
    v["first"] = json::Value(problems.empty() ? std::string() : problems.front());
    verdicts.push_back(json::Value(std::move(v)));
    refused += problems.empty() ? 0 : 1;
  }
  if (!writeFile(dir + "/ours.json", json::Write(json::Value(std::move(verdicts))))) {
    std::fprintf(stderr, "payloads_export: cannot write to %s\n", dir.c_str());
    return 1;
  }

  double best = 1e300;
  for (int pass = -3; pass < passes; ++pass) {
    auto t = std::chrono::steady_clock::now();
    size_t n = 0;
    for (const auto& [schema, value] : work) n += Validate(schema, *value, kFull).size();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                    .count();
    if (n == 0) std::fprintf(stderr, "payloads_export: no problems found\n");
    if (pass >= 0 && ms < best) best = ms;
  }
  std::printf("%.3f %.0f %zu\n", best, work.size() / (best / 1000), refused);
  return 0;
}

}  // namespace
}  // namespace morlisk::contract

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: payloads_export <dir> [passes]\n");
    return 2;
  }
  return morlisk::contract::run(argv[1], argc > 2 ? std::atoi(argv[2]) : 5);
}
