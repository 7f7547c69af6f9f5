// Parsing speed of the scenario language: a generated set of 5,000 .corvinth files with 50,000
// steps, parsed from memory and loaded from disk through the catalog. Run it under
// /usr/bin/time -v for the peak memory.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "corvinth/catalog.h"
#include "corvinth/parser.h"
#include "model/workspace.h"

namespace {

using morlisk::base::Format;

constexpr int kFiles = 5000;

// Ten steps in two scenarios, with the forms that real files use most.
std::string Generate(int n) {
  std::string s = Format("@flow('flow %d')\n@timeout('30s')\n\n", n % 50);
  s += "Before Flow:\n  Mock [users] [HTTP] GET /users/1 responds 200 with {\"id\": 1}\n\n";
  s += Format(
      "Scenario: order %d is placed\n"
      "  Given [SQL] executes \"DELETE FROM orders WHERE id = %d\" on [db]\n"
      "  When [HTTP] POST /orders inputs [orders] with {\n"
      "    \"item\": \"book-%d\",\n"
      "    \"qty\": %d,\n"
      "    \"price\": 12.50\n"
      "  }\n"
      "  Then [orders] [HTTP] responds 201 with {\"id\": \"$id\"}\n"
      "  Then [orders] [KAFKA_MESSAGE] outputs to (order.created) with {\"id\": \"$id\"}\n\n",
      n, n, n, n % 7 + 1);
  s += Format(
      "@depends('order %d is placed')\n"
      "Scenario: order %d is paid\n"
      "  When [KAFKA_MESSAGE] inputs to (payment.requested) headers {\"trace\": \"t-%d\"} with "
      "{\"order\": %d}\n"
      "  Then [pay] [HTTP] POST /charges inputs [bank] exactly 1 times with {\"order\": %d}\n"
      "  Then [db] [SQL] query \"SELECT state FROM orders WHERE id = %d\" with [{\"state\": "
      "\"paid\"}]\n"
      "  Then [cache] [REDIS] key \"order:%d\" expires in 1h with \"paid\"\n"
      "  Then [pay] [METRICS] charges_total{status=\"ok\"} increases by 1\n",
      n, n, n, n, n, n, n);
  return s;
}

const std::vector<std::string>& Texts() {
  static const auto* texts = [] {
    auto* t = new std::vector<std::string>;
    for (int i = 0; i < kFiles; ++i) t->push_back(Generate(i));
    return t;
  }();
  return *texts;
}

// The first diagnostic that parsing the generated files gives, or "" when they are all clean.
// Figures from files that do not parse would measure the error path, so both benchmarks refuse
// to run on them.
const std::string& FirstDiagnostic() {
  static const std::string* first = [] {
    const auto& texts = Texts();
    for (size_t i = 0; i < texts.size(); ++i) {
      auto [file, diags] = morlisk::corvinth::Parse(Format("f%d.corvinth", i), texts[i]);
      if (!diags.empty()) return new std::string(diags.front().String());
    }
    return new std::string;
  }();
  return *first;
}

// Set when a benchmark refused its input, so that the program ends with a failure.
bool refused = false;

void Refuse(benchmark::State& state, const std::string& why) {
  refused = true;
  state.SkipWithError(why.c_str());
}

int64_t TotalBytes() {
  int64_t n = 0;
  for (const auto& t : Texts()) n += static_cast<int64_t>(t.size());
  return n;
}

void BM_Parse(benchmark::State& state) {
  if (!FirstDiagnostic().empty()) {
    Refuse(state, "generated file does not parse: " + FirstDiagnostic());
    return;
  }
  const auto& texts = Texts();
  int64_t steps = 0;
  for (auto _ : state) {
    steps = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      auto [file, diags] = morlisk::corvinth::Parse(Format("f%d.corvinth", i), texts[i]);
      steps += static_cast<int64_t>(file.BeforeFlow.size());
      for (const auto& sc : file.Scenarios) steps += static_cast<int64_t>(sc->Steps().size());
      benchmark::DoNotOptimize(diags);
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["files"] = static_cast<double>(texts.size());
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["bytes"] = static_cast<double>(TotalBytes());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Discovery, reading, parsing and grouping into flows; the check against a workspace is the
// check bench's business, so it is left out here.
std::vector<morlisk::corvinth::Diagnostic> NoCheck(const morlisk::model::LoadedWorkspace&,
                                                   const morlisk::corvinth::File&) {
  return {};
}

void BM_Load(benchmark::State& state) {
  if (!FirstDiagnostic().empty()) {
    Refuse(state, "generated file does not parse: " + FirstDiagnostic());
    return;
  }
  auto dir = morlisk::base::MakeTempDir("corvinth-bench");
  if (!dir.ok()) {
    Refuse(state, dir.error().Text());
    return;
  }
  const auto& texts = Texts();
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string sub = Format("%s/team-%d", *dir, i % 20);
    (void)morlisk::base::MakeDirs(sub);
    (void)morlisk::base::WriteFile(Format("%s/f%d.corvinth", sub, i), texts[i]);
  }
  morlisk::model::LoadedWorkspace ws;
  ws.File = *dir + "/morlisk-workspace.yaml";
  size_t flows = 0;
  for (auto _ : state) {
    auto catalog = morlisk::corvinth::Load(ws, {*dir}, {}, {}, NoCheck);
    if (!catalog.ok()) {
      Refuse(state, catalog.error().Text());
      break;
    }
    if (catalog->Files.size() != texts.size()) {
      Refuse(state,
             Format("found %d of the %d files written", catalog->Files.size(), texts.size()));
      break;
    }
    flows = catalog->Flows.size();
    if (!catalog->Diagnostics.empty()) {
      Refuse(state, "loaded file has a diagnostic: " + catalog->Diagnostics.front().String());
      break;
    }
    if (!catalog->Strays.empty()) {
      Refuse(state, "file joins no flow: " + catalog->Strays.front().Path);
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["flows"] = static_cast<double>(flows);
  (void)morlisk::base::RemoveAll(*dir);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return refused ? 1 : 0;
}
