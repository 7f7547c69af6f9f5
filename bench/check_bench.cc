// Speed of the scenario checker: a generated workspace of 200 services, each with an OpenAPI
// document split over two files, an AsyncAPI document (2.x and 3.x in turn), Avro schemas that
// share a named type across files and protobuf sources with an import, and 5,000 scenario files
// that use every step form against them. The first run checks with an empty contract cache,
// the later ones with a warm one; "loads" counts the contract parses of each. Run it under
// /usr/bin/time -v for the peak memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "contract/source.h"
#include "corvinth/catalog.h"
#include "corvinth/check.h"
#include "corvinth/parser.h"
#include "model/records.h"
#include "model/workspace.h"

namespace {

using morlisk::base::Format;
namespace base = morlisk::base;
namespace contract = morlisk::contract;
namespace corvinth = morlisk::corvinth;
namespace model = morlisk::model;

constexpr int kServices = 200;
constexpr int kFiles = 5000;
constexpr int kFlows = 50;

std::string Name(int i) { return Format("svc-%03d", i % kServices); }

// The first thing that went wrong while generating the workspace; "" when nothing did.
std::string problem;

void Note(const std::string& what) {
  if (problem.empty()) problem = what;
}

void Write(const std::string& path, const std::string& text) {
  auto made = base::MakeDirs(base::DirName(path));
  if (!made.ok()) return Note(made.error().Text());
  auto written = base::WriteFile(path, text);
  if (!written.ok()) Note(written.error().Text());
}

std::string Manifest(int i) {
  std::string n = Name(i);
  return Format(
      "apiVersion: morlisk.dev/v1alpha1\n"
      "kind: Service\n"
      "name: %s\n"
      "image:\n  repository: example/%s\n"
      "provides:\n"
      "  http:\n"
      "    openapi: api/openapi.yaml\n"
      "    protobuf:\n"
      "      - operation: POST /charges\n"
      "        proto: proto/svc.proto\n"
      "        request: Charge\n"
      "        response: Receipt\n"
      "  events:\n"
      "    - topic: %s.created\n      asyncapi: api/asyncapi.yaml\n"
      "    - topic: %s.paid\n      avro: avro/paid.avsc\n"
      "    - topic: %s.charged\n      proto: proto/svc.proto\n      message: Receipt\n"
      "requires:\n"
      "  infra:\n"
      "    postgres:\n      database: items\n"
      "    redis: {}\n"
      "    s3:\n      buckets: [bucket-%03d]\n"
      "  services:\n"
      "    %s: {}\n",
      n, n, n, n, n, i, Name(i + 1));
}

constexpr char kOpenAPI[] = R"(openapi: 3.0.3
info: {title: items, version: "1"}
paths:
  /health:
    get:
      responses:
        "200": {description: up}
  /items:
    post:
      requestBody:
        required: true
        content:
          application/json:
            schema: {$ref: 'schemas.yaml#/NewItem'}
      responses:
        "201":
          description: created
          content:
            application/json:
              schema: {$ref: 'schemas.yaml#/Item'}
        "400": {description: refused}
  /items/{id}:
    get:
      responses:
        "200":
          description: found
          content:
            application/json:
              schema: {$ref: 'schemas.yaml#/Item'}
        "404": {description: missing}
)";

constexpr char kSchemas[] = R"(NewItem:
  type: object
  required: [name, qty]
  properties:
    name: {type: string}
    qty: {type: integer}
    tags: {type: array, items: {type: string}}
Item:
  type: object
  required: [id, name]
  properties:
    id: {type: string}
    name: {type: string}
    qty: {type: integer}
    state: {type: string, enum: [new, sold]}
)";

constexpr char kPayload[] = R"(
          type: object
          required: [id]
          properties:
            id: {type: string}
            name: {type: string})";

std::string AsyncAPI(int i) {
  std::string topic = Name(i) + ".created";
  if (i % 2 == 0) {
    return Format(
        "asyncapi: 2.6.0\ninfo: {title: events, version: \"1\"}\nchannels:\n"
        "  %s:\n    subscribe:\n      message:\n        payload:%s\n",
        topic, kPayload);
  }
  return Format(
      "asyncapi: 3.0.0\ninfo: {title: events, version: \"1\"}\nchannels:\n"
      "  created:\n    address: %s\n    messages:\n      created:\n        payload:%s\n",
      topic, kPayload);
}

constexpr char kPaid[] = R"({"type": "record", "name": "Paid", "namespace": "shop", "fields": [
  {"name": "order", "type": "string"}, {"name": "total", "type": "shop.Money"}]}
)";
constexpr char kMoney[] = R"({"type": "record", "name": "Money", "namespace": "shop", "fields": [
  {"name": "currency", "type": "string"}, {"name": "cents", "type": "long"}]}
)";
constexpr char kProto[] = R"(syntax = "proto3";
package shop.v1;
import "common/money.proto";
message Charge { string order = 1; common.Money amount = 2; }
message Receipt { string id = 1; common.Money amount = 2; string state = 3; }
)";
constexpr char kCommonProto[] = R"(syntax = "proto3";
package common;
message Money { string currency = 1; int32 cents = 2; }
)";

// Three scenarios of 16 steps over two neighbouring services.
std::string Scenario(int n) {
  std::string a = Name(n), b = Name(n + 1);
  std::string s = Format("@flow('flow %d')\n\n", n % kFlows);
  s += Format(
      "Scenario: item %d\n"
      "  Mock [%s] [HTTP] GET /items/7 responds 200 with {\"id\": \"7\", \"name\": \"x\"}\n"
      "  Given [SQL] executes \"DELETE FROM items\" on [%s]\n"
      "  When [HTTP] POST /items inputs [%s] with {\"name\": \"book-%d\", \"qty\": 2}\n"
      "  Then [%s] [HTTP] responds 201 with {\"id\": \"$id\", \"state\": \"new\"}\n"
      "  Then [%s] [KAFKA_MESSAGE] outputs to (%s.created) with {\"id\": \"$id\"}\n"
      "  Then [%s] [HTTP] GET /items/7 inputs [%s]\n"
      "  Then [%s] [SQL] query \"SELECT name FROM items\" with [{\"name\": \"book-%d\"}]\n"
      "  Then [%s] [S3] outputs to (bucket-%03d/items/%d.json)\n"
      "  Then [%s] [REDIS] key \"item:%d\" with \"new\"\n"
      "  Then [%s] [METRICS] items_total increases by 1\n\n",
      n, b, a, a, n, a, a, a, a, b, a, n, a, n % kServices, n, a, n, a);
  s += Format(
      "Scenario: pay %d\n"
      "  When [KAFKA_MESSAGE] inputs to (%s.paid) with {\"order\": \"o-%d\", \"total\": "
      "{\"currency\": \"EUR\", \"cents\": %d}}\n"
      "  Then [%s] [KAFKA_MESSAGE] outputs to (%s.charged) with {\"state\": \"paid\"}\n"
      "  Then [%s] [HTTP] GET /items/%d responds 200 with {\"name\": \"book-%d\"}\n\n",
      n, b, n, n, b, b, b, n, n);
  s += Format(
      "Scenario: charge %d\n"
      "  Given [S3] inputs to (bucket-%03d/in/%d.json) with {\"n\": %d}\n"
      "  When [HTTP] POST /charges inputs [%s] with {\"order\": \"o-%d\", \"amount\": "
      "{\"currency\": \"EUR\", \"cents\": 3}}\n"
      "  Then [%s] [HTTP] responds 200 with {\"state\": \"done\"}\n",
      n, n % kServices, n, n, a, n, a);
  return s;
}

struct Fixture {
  std::string dir;
  model::LoadedWorkspace ws;
  std::vector<corvinth::File> files;
  // What makes the generated workspace unfit to measure: a file that could not be written, a
  // manifest that does not decode, a scenario that does not parse or check cleanly. Figures
  // from a workspace full of errors would time the error path, so every benchmark refuses it.
  std::string problem;
};

const Fixture& Generated() {
  static const Fixture* fixture = [] {
    auto* f = new Fixture;
    auto dir = base::MakeTempDir("check-bench");
    if (!dir.ok()) {
      f->problem = dir.error().Text();
      return f;
    }
    f->dir = *dir;
    f->ws.File = f->dir + "/morlisk-workspace.yaml";
    auto workspace = std::make_shared<model::Workspace>();
    for (int i = 0; i < kServices; ++i) {
      std::string svc_dir = f->dir + "/services/" + Name(i);
      std::string manifest = Manifest(i);
      Write(svc_dir + "/morlisk.yaml", manifest);
      Write(svc_dir + "/api/openapi.yaml", kOpenAPI);
      Write(svc_dir + "/api/schemas.yaml", kSchemas);
      Write(svc_dir + "/api/asyncapi.yaml", AsyncAPI(i));
      Write(svc_dir + "/avro/paid.avsc", kPaid);
      Write(svc_dir + "/avro/money.avsc", kMoney);
      Write(svc_dir + "/proto/svc.proto", kProto);
      Write(svc_dir + "/proto/common/money.proto", kCommonProto);
      auto decoded = model::DecodeService(manifest);
      if (!decoded.ok()) {
        f->problem = Format("manifest of %s: %s", Name(i), decoded.error().Text());
        return f;
      }
      decoded->ApplyDefaults();
      auto svc = std::make_shared<model::LoadedService>();
      svc->Name = Name(i);
      svc->Dir = svc_dir;
      svc->FromPath = true;
      svc->Manifest = std::make_shared<const model::Service>(std::move(*decoded));
      f->ws.Services[svc->Name] = std::move(svc);
    }
    f->ws.Workspace = workspace;
    corvinth::ParseOptions options;
    options.root = f->dir;
    for (int n = 0; n < kFiles; ++n) {
      std::string path = Format("%s/scenarios/team-%d/f%d.corvinth", f->dir, n % 20, n);
      std::string text = Scenario(n);
      Write(path, text);
      auto [file, diags] = corvinth::Parse(path, text, options);
      if (!diags.empty()) Note(diags.front().String());
      f->files.push_back(std::move(file));
    }
    f->problem = problem;
    return f;
  }();
  return *fixture;
}

// Set when a benchmark refused its input, so that the program ends with a failure.
bool refused = false;

void Refuse(benchmark::State& state, const std::string& why) {
  refused = true;
  std::fprintf(stderr, "check_bench: %s\n", why.c_str());
  state.SkipWithError(why.c_str());
}

// Discovery, parsing and checking from disk, as `morlisk check` does it. The "loads" of the
// cold run are the contract parses that an empty cache needs (one per contract document), those
// of the warm runs the ones that a warm cache still makes (none).
void BM_LoadAndCheck(benchmark::State& state) {
  const Fixture& f = Generated();
  if (!f.problem.empty()) return Refuse(state, "generated workspace is not clean: " + f.problem);
  size_t diagnostics = 0, errors = 0;
  size_t loads = contract::LoadCount();
  for (auto _ : state) {
    auto catalog = corvinth::Load(f.ws, {f.dir + "/scenarios"}, {}, {}, corvinth::Check);
    if (!catalog.ok()) return Refuse(state, catalog.error().Text());
    diagnostics = catalog->Diagnostics.size();
    errors = catalog->Errors("").size();
    if (diagnostics > 0) {
      state.counters["diagnostics"] = static_cast<double>(diagnostics);
      state.counters["errors"] = static_cast<double>(errors);
      return Refuse(state, Format("%d diagnostics (%d errors), the first: %s", diagnostics, errors,
                                  catalog->Diagnostics.front().String()));
    }
    if (!catalog->Strays.empty()) {
      return Refuse(state, "file joins no flow: " + catalog->Strays.front().Path);
    }
    if (catalog->Files.size() != static_cast<size_t>(kFiles)) {
      return Refuse(state,
                    Format("found %d of the %d scenario files", catalog->Files.size(), kFiles));
    }
  }
  state.counters["files"] = kFiles;
  state.counters["diagnostics"] = static_cast<double>(diagnostics);
  state.counters["errors"] = static_cast<double>(errors);
  state.counters["loads"] = static_cast<double>(contract::LoadCount() - loads);
}
BENCHMARK(BM_LoadAndCheck)->Name("LoadAndCheck/cold")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndCheck)
    ->Name("LoadAndCheck/warm")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

// The checker alone on the parsed files, the contract cache warm.
void BM_Check(benchmark::State& state) {
  const Fixture& f = Generated();
  if (!f.problem.empty()) return Refuse(state, "generated workspace is not clean: " + f.problem);
  // Once through with nothing timed, so that the figures never come from files with errors.
  for (const auto& file : f.files) {
    auto diags = corvinth::Check(f.ws, file);
    if (!diags.empty()) return Refuse(state, "checker reports: " + diags.front().String());
  }
  size_t steps = 0;
  for (const auto& file : f.files) steps += file.steps().size();
  size_t loads = contract::LoadCount();
  for (auto _ : state) {
    for (const auto& file : f.files) benchmark::DoNotOptimize(corvinth::Check(f.ws, file));
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["loads"] = static_cast<double>(contract::LoadCount() - loads);
}
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!Generated().dir.empty()) (void)base::RemoveAll(Generated().dir);
  return refused ? 1 : 0;
}
