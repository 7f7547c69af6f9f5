// Loading the largest OpenAPI document of the corpus, and checking 10,000 payloads made from
// its component schemas (one in four with a member replaced by a list). A few of the unspoilt
// payloads are refused as well: the document has schemas that require a member they do not
// declare, and the check refuses any member the contract does not know.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "contract/check.h"
#include "contract/openapi.h"
#include "model/workspace.h"

namespace morlisk::contract {
namespace {

constexpr int kPayloads = 10'000;

const model::LoadedService& OpenAI() {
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
json::Value Sample(const Schema* s, int depth) {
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
  // Whether payload i had a member replaced so that it no longer fits.
  std::vector<bool> spoilt;
};

const Corpus& Payloads() {
  static const Corpus corpus = [] {
    Corpus c;
    auto doc = LoadOpenAPI(Of(OpenAI(), "openapi.yaml"));
    if (!doc.ok()) {
      std::fprintf(stderr, "%s\n", doc.error().Text().c_str());
      std::abort();
    }
    c.doc = *doc;
    std::vector<const Schema*> schemas;
    for (const auto& [name, s] : c.doc->Schemas) schemas.push_back(s);
    for (int i = 0; i < kPayloads; ++i) {
      const Schema* s = schemas[i % schemas.size()];
      json::Value v = Sample(s, 4);
      bool spoil = i % 4 == 3 && v.is_object() && !v.as_object().empty();
      if (spoil) v.as_object().begin()->second = json::Value(json::Array{json::Value(1)});
      c.payloads.emplace_back(s, std::move(v));
      c.spoilt.push_back(spoil);
    }
    return c;
  }();
  return corpus;
}

// Each iteration loads afresh: a ref written differently is a key the cache has not seen.
void BM_LoadOpenAI(benchmark::State& state) {
  std::string ref = "openapi.yaml";
  for (auto _ : state) {
    ref = "./" + ref;
    auto doc = LoadOpenAPI(Of(OpenAI(), ref));
    if (!doc.ok()) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * 1'376'003);
}
BENCHMARK(BM_LoadOpenAI)->Unit(benchmark::kMillisecond)->Iterations(5);

// A load that the cache answers: one file status per file read.
void BM_CachedLoadOpenAI(benchmark::State& state) {
  (void)LoadOpenAPI(Of(OpenAI(), "openapi.yaml"));
  for (auto _ : state) benchmark::DoNotOptimize(LoadOpenAPI(Of(OpenAI(), "openapi.yaml")));
}
BENCHMARK(BM_CachedLoadOpenAI)->Unit(benchmark::kMicrosecond);

void BM_Check10kPayloads(benchmark::State& state) {
  const Corpus& c = Payloads();
  size_t problems = 0;
  size_t unfit = 0;
  size_t unfit_unspoilt = 0;
  for (auto _ : state) {
    problems = 0;
    unfit = 0;
    unfit_unspoilt = 0;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      const auto& [schema, value] = c.payloads[i];
      size_t n = Validate(schema, value, kFull).size();
      problems += n;
      unfit += n > 0 ? 1 : 0;
      unfit_unspoilt += n > 0 && !c.spoilt[i] ? 1 : 0;
    }
    benchmark::DoNotOptimize(problems);
  }
  state.SetItemsProcessed(state.iterations() * c.payloads.size());
  state.counters["schemas"] = static_cast<double>(c.doc->Schemas.size());
  state.counters["problems"] = static_cast<double>(problems);
  state.counters["unfit"] = static_cast<double>(unfit);
  // Left unspoilt and still refused: the schemas that require a member they do not declare.
  state.counters["unfit_unspoilt"] = static_cast<double>(unfit_unspoilt);
}
BENCHMARK(BM_Check10kPayloads)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morlisk::contract

BENCHMARK_MAIN();
