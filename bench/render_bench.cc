// Speed of rendering: the objects of one flow whose plan runs every service of a generated
// workspace for real (each with env filled from Postgres, Kafka and a required neighbour, two
// extra ports and a metrics port), with the agent and a recording proxy in front of each, as the
// engine renders it; then the YAML text that is written. The flow grows from 50 to 400
// services, so the time per service shows how rendering grows.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "base/format.h"
#include "bench.h"
#include "k8s/objects.h"
#include "model/records.h"
#include "model/workspace.h"
#include "plan/plan.h"
#include "render/render.h"

namespace {

using morlisk::base::Format;
namespace k8s = morlisk::k8s;
namespace model = morlisk::model;
namespace plan = morlisk::plan;
namespace render = morlisk::render;

std::string Name(int i, int n) { return Format("svc-%03d", i % n); }

std::string Manifest(int i, int n) {
  return Format(
      "apiVersion: morlisk.dev/v1alpha1\n"
      "kind: Service\n"
      "name: %s\n"
      "image: {repository: example/%s}\n"
      "port: 8080\n"
      "morePorts: [9090, 9091]\n"
      "health: /health\n"
      "metrics: {port: 9100}\n"
      "resources: {memory: 256Mi, cpu: 100m}\n"
      "env: {LOG_LEVEL: info, TOKEN: \"{{secret.TOKEN}}\"}\n"
      "requires:\n"
      "  infra:\n"
      "    postgres: {database: db_%d, env: {DB_URL: \"{{url}}\"}}\n"
      "    kafka: {env: {BROKERS: \"{{bootstrapServers}}\"}}\n"
      "  services:\n"
      "    %s: {env: {NEXT_URL: \"{{url}}/v1\"}}\n",
      Name(i, n), Name(i, n), i, Name(i + 1, n));
}

struct Fixture {
  model::LoadedWorkspace ws;
  plan::Plan plan;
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
  plan::FlowNeeds needs{.Flow = "bench", .Origin = "generated"};
  for (int i = 0; i < n; ++i) needs.Participants.push_back(Name(i, n));
  needs.Target = Name(0, n);
  auto p = plan::Make(f->ws, needs, {});
  if (!p.ok()) {
    f->problem = p.error().Text();
    return *f;
  }
  f->plan = std::move(*p);
  return *f;
}

constexpr char kRuntime[] = "morlisk.local/runtime:0.4.0-0123456789ab";

void Refuse(benchmark::State& state, const std::string& why) {
  morlisk::bench::Refuse(state, "render_bench", why);
}

// Render alone: the object trees of the whole flow.
void BM_Render(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const Fixture& f = Generated(n);
  if (!f.problem.empty()) return Refuse(state, "generated workspace is not clean: " + f.problem);
  auto first = render::Render(f.ws, f.plan, {}, kRuntime, false);
  if (!first.ok()) return Refuse(state, first.error().Text());
  for (auto _ : state) benchmark::DoNotOptimize(render::Render(f.ws, f.plan, {}, kRuntime, false));
  state.counters["objects"] = static_cast<double>(first->size());
  state.counters["per_service"] = benchmark::Counter(
      static_cast<double>(state.iterations() * n),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_Render)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

// Render and the YAML text, as the render command and the apply stage write it.
void BM_RenderYAML(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const Fixture& f = Generated(n);
  if (!f.problem.empty()) return Refuse(state, "generated workspace is not clean: " + f.problem);
  size_t bytes = 0;
  for (auto _ : state) {
    auto objects = render::Render(f.ws, f.plan, {}, kRuntime, false);
    if (!objects.ok()) return Refuse(state, objects.error().Text());
    auto text = k8s::ToYAML(*objects);
    if (!text.ok()) return Refuse(state, text.error().Text());
    bytes = text->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["yaml_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderYAML)->Arg(50)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return morlisk::bench::Main(argc, argv); }
