// Speed of planning: every flow of a generated workspace planned alone, as `morlisk plan` and
// the test road do it. Each service has an image, an OpenAPI contract (so it can be a mock),
// two required neighbours, databases, a bucket, events and Kafka and RabbitMQ consumers; each
// flow has three scenario files over eight services with a Kafka mock. The workspace grows from
// 50 to 400 services with 50 flows, so the time per flow shows how planning grows with it.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench.h"
#include "corvinth/catalog.h"
#include "corvinth/parser.h"
#include "model/records.h"
#include "model/workspace.h"
#include "plan/entry.h"

namespace {

using morlisk::base::Format;
namespace corvinth = morlisk::corvinth;
namespace model = morlisk::model;
namespace plan = morlisk::plan;

constexpr int kFlows = 50;
constexpr int kPerFlow = 8;

std::string Name(int i, int services) { return Format("svc-%03d", i % services); }

std::string Manifest(int i, int n) {
  return Format(
      "apiVersion: morlisk.dev/v1alpha1\n"
      "kind: Service\n"
      "name: %s\n"
      "image: {repository: example/%s}\n"
      "port: 8080\n"
      "provides:\n"
      "  http: {openapi: api/openapi.yaml}\n"
      "  events:\n"
      "    - topic: %s.created\n"
      "    - rabbitmq: %s/done\n"
      "consumes:\n"
      "  - topic: %s.created\n    partitions: 3\n"
      "  - rabbitmq: %s/done\n"
      "  - sqs: %s-jobs\n"
      "requires:\n"
      "  infra:\n"
      "    postgres: {database: %s}\n"
      "    kafka: {}\n"
      "    s3: {buckets: [bucket-%03d]}\n"
      "  services:\n"
      "    %s: {}\n"
      "    %s: {}\n",
      Name(i, n), Name(i, n), Name(i, n), Name(i, n), Name(i + n - 1, n), Name(i + n - 2, n),
      Name(i, n), Format("db_%d", i), i, Name(i + 1, n), Name(i + 2, n));
}

// One scenario file of flow f over the services a and b.
std::string Scenario(int f, const std::string& a, const std::string& b) {
  return Format(
      "@flow('flow-%d')\n\n"
      "Scenario: %s calls %s\n"
      "  Mock on (%s.created) with {} outputs to (%s.created) with {\"ok\": true}\n"
      "  When [HTTP] POST /items inputs [%s] with {\"n\": 1}\n"
      "  Then [%s] [HTTP] responds 201\n"
      "  Then [%s] [HTTP] POST /items inputs [%s]\n"
      "  Then [%s] [KAFKA_MESSAGE] outputs to (%s.created) with {\"n\": 1}\n"
      "  Then [%s] [SQL] query \"SELECT 1\" with [{\"1\": 1}]\n",
      f, a, b, b, a, a, a, a, b, b, b, a);
}

struct Fixture {
  model::LoadedWorkspace ws;
  std::vector<corvinth::FlowPtr> flows;
  std::string problem;
};

const Fixture& Generated(int n) {
  static std::map<int, Fixture*> made;
  if (auto it = made.find(n); it != made.end()) return *it->second;
  auto* f = new Fixture;
  made[n] = f;
  f->problem = morlisk::bench::Workspace(
      f->ws, n, [n](int i) { return Name(i, n); }, [n](int i) { return Manifest(i, n); });
  if (!f->problem.empty()) return *f;
  for (int k = 0; k < kFlows; ++k) {
    auto flow = std::make_shared<corvinth::Flow>();
    flow->Name = Format("flow-%d", k);
    for (int j = 0; j < kPerFlow; j += 2) {
      int first = k * kPerFlow + j;
      std::string path = Format("/bench/flows/flow-%d/f%d.corvinth", k, j);
      auto [file, diags] = corvinth::Parse(path, Scenario(k, Name(first, n), Name(first + 1, n)));
      if (!diags.empty() && f->problem.empty()) f->problem = diags.front().String();
      flow->Files.push_back(std::make_shared<const corvinth::File>(std::move(file)));
    }
    f->flows.push_back(std::move(flow));
  }
  return *f;
}

void Refuse(benchmark::State& state, const std::string& why) {
  morlisk::bench::Refuse(state, "plan_bench", why);
}

// Each flow's own plan; the time shown is per flow.
void BM_PlanEveryFlow(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const Fixture& f = Generated(n);
  if (!f.problem.empty()) return Refuse(state, "generated workspace is not clean: " + f.problem);
  size_t services = 0;
  for (const corvinth::FlowPtr& flow : f.flows) {
    auto p = plan::PlanFor(f.ws, *flow, {});
    if (!p.ok()) return Refuse(state, p.error().Text());
    services += p->Services.size();
  }
  for (auto _ : state) {
    for (const corvinth::FlowPtr& flow : f.flows) {
      benchmark::DoNotOptimize(plan::PlanFor(f.ws, *flow, {}));
    }
  }
  state.SetItemsProcessed(state.iterations() * kFlows);
  state.counters["per_flow"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFlows),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
  state.counters["planned_per_flow"] = static_cast<double>(services) / kFlows;
}
BENCHMARK(BM_PlanEveryFlow)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

// All flows as one environment: the combined plan and each flow's own plan again.
void BM_PlanTogether(benchmark::State& state) {
  const Fixture& f = Generated(200);
  if (!f.problem.empty()) return Refuse(state, "generated workspace is not clean: " + f.problem);
  auto p = plan::PlanTogether(f.ws, f.flows, {});
  if (!p.ok()) return Refuse(state, p.error().Text());
  for (auto _ : state) benchmark::DoNotOptimize(plan::PlanTogether(f.ws, f.flows, {}));
  state.counters["planned"] = static_cast<double>(p->Services.size());
}
BENCHMARK(BM_PlanTogether)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

int main(int argc, char** argv) { return morlisk::bench::Main(argc, argv); }
