// The 10,000 payloads of the payload-check benchmarks, made from the component schemas of the
// corpus' largest OpenAPI document (one in four with a member replaced by a list). Shared by
// contract_bench and payloads_export, so both check the same payloads.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contract/openapi.h"
#include "model/workspace.h"

namespace morlisk::contract {

constexpr int kPayloads = 10'000;

inline const model::LoadedService& OpenAI() {
  static const model::LoadedService svc = [] {
    model::LoadedService s;
    s.Name = "openai";
    s.Dir = std::string(MORLISK_CORPUS) + "/openapi/openai";
    return s;
  }();
  return svc;
}

// Below the depth of the optional members, how much further the required ones are followed
// before a null stands in for the rest (recursive schemas never end otherwise).
constexpr int kRequiredDepth = 8;

// A value that fits `s` as far as the check reads it: every member down to `depth` levels,
// the required ones kRequiredDepth levels further.
inline json::Value Sample(const Schema* s, int depth) {
  if (s == nullptr) return json::Value("any");
  if (!s->enum_.empty()) return s->enum_.front();
  if (!s->oneOf.empty()) return Sample(s->oneOf.front(), depth);
  if (!s->anyOf.empty()) return Sample(s->anyOf.front(), depth);
  std::map<std::string, const Schema*> props = s->properties;
  std::vector<std::string> required = s->required;
  std::string type = s->type.empty() ? "" : s->type.front();
  for (const Schema* part : s->allOf) {
    if (part == nullptr) continue;
    props.insert(part->properties.begin(), part->properties.end());
    required.insert(required.end(), part->required.begin(), part->required.end());
    if (type.empty() && !part->type.empty()) type = part->type.front();
  }
  if (type.empty() && !props.empty()) type = "object";
  if (type == "object") {
    json::Object o;
    if (depth > 0) {
      for (const auto& [name, p] : props) o[name] = Sample(p, depth - 1);
    }
    for (const std::string& name : required) {
      if (o.count(name) == 0) {
        o[name] = depth > -kRequiredDepth ? Sample(props[name], depth - 1) : json::Value();
      }
    }
    return json::Value(std::move(o));
  }
  if (type == "array") {
    json::Array a;
    if (depth > 0) {
      a.push_back(Sample(s->items, depth - 1));
      a.push_back(Sample(s->items, depth - 1));
    }
    return json::Value(std::move(a));
  }
  if (type == "integer") return json::Value::NumberText("42");
  if (type == "number") return json::Value::NumberText("4.5");
  if (type == "boolean") return json::Value(true);
  if (type == "null") return json::Value();
  return json::Value("text");
}

struct Corpus {
  std::shared_ptr<const OpenAPI> doc;
  std::vector<std::pair<const Schema*, json::Value>> payloads;
  // The component name of payload i's schema.
  std::vector<std::string> names;
  // Whether payload i had a member replaced so that it no longer fits.
  std::vector<bool> spoilt;
};

inline const Corpus& Payloads() {
  static const Corpus corpus = [] {
    Corpus c;
    auto doc = LoadOpenAPI(Of(OpenAI(), "openapi.yaml"));
    if (!doc.ok()) {
      std::fprintf(stderr, "%s\n", doc.error().Text().c_str());
      std::abort();
    }
    c.doc = *doc;
    std::vector<const Schema*> schemas;
    std::vector<std::string> names;
    for (const auto& [name, s] : c.doc->Schemas) {
      schemas.push_back(s);
      names.push_back(name);
    }
    for (int i = 0; i < kPayloads; ++i) {
      const Schema* s = schemas[i % schemas.size()];
      json::Value v = Sample(s, 4);
      bool spoil = i % 4 == 3 && v.is_object() && !v.as_object().empty();
      if (spoil) v.as_object().begin()->second = json::Value(json::Array{json::Value(1)});
      c.payloads.emplace_back(s, std::move(v));
      c.spoilt.push_back(spoil);
      c.names.push_back(names[i % names.size()]);
    }
    return c;
  }();
  return corpus;
}

}  // namespace morlisk::contract
