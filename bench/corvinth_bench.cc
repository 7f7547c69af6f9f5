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
      "  Given [db] [SQL] executes \"DELETE FROM orders WHERE id = %d\" on [db]\n"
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

int64_t TotalBytes() {
  int64_t n = 0;
  for (const auto& t : Texts()) n += static_cast<int64_t>(t.size());
  return n;
}

void BM_Parse(benchmark::State& state) {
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
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Load(benchmark::State& state) {
  auto dir = morlisk::base::MakeTempDir("corvinth-bench");
  if (!dir.ok()) {
    state.SkipWithError(dir.error().Text().c_str());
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
    auto catalog = morlisk::corvinth::Load(ws, {*dir});
    if (!catalog.ok()) {
      state.SkipWithError(catalog.error().Text().c_str());
      break;
    }
    flows = catalog->Flows.size();
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["flows"] = static_cast<double>(flows);
  (void)morlisk::base::RemoveAll(*dir);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
