// The web interface under load: "GET /api/workspace" on a workspace of 200 services and 50
// flows written to a temporary folder (each request loads and checks it all again), and one
// run followed by 100 event streams at once while it writes 2,000 pieces of log.
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "bench.h"
#include "http/client.h"
#include "http/server.h"
#include "json/value.h"
#include "ui/server.h"

namespace morlisk {
namespace {

using base::Format;
using namespace std::chrono_literals;

constexpr int kServices = 200;
constexpr int kFlows = 50;

std::string Name(int i) { return Format("svc-%03d", i % kServices); }

std::string Manifest(int i) {
  return Format(
      "apiVersion: morlisk.dev/v1alpha1\n"
      "kind: Service\n"
      "name: %s\n"
      "image: {repository: example/%s}\n"
      "port: 8080\n"
      "provides:\n"
      "  http: {openapi: openapi.yaml}\n"
      "  events:\n"
      "    - topic: %s.created\n"
      "    - rabbitmq: %s/done\n"
      "consumes:\n"
      "  - topic: %s.created\n    partitions: 3\n"
      "  - rabbitmq: %s.inbox\n"
      "    from: %s/*\n"
      "requires:\n"
      "  infra:\n"
      "    postgres: {database: db_%d}\n"
      "    kafka: {}\n"
      "  services:\n"
      "    %s: {}\n",
      Name(i), Name(i), Name(i), Name(i), Name(i + kServices - 1), Name(i), Name(i + 1), i,
      Name(i + 1));
}

constexpr char kOpenAPI[] =
    "openapi: 3.0.3\n"
    "info: {title: items, version: '1'}\n"
    "paths:\n"
    "  /items:\n"
    "    post:\n"
    "      requestBody:\n"
    "        content:\n"
    "          application/json:\n"
    "            schema: {type: object}\n"
    "      responses:\n"
    "        '201':\n"
    "          description: made\n"
    "          content:\n"
    "            application/json:\n"
    "              schema: {type: object}\n";

std::string Scenario(int f, const std::string& a, const std::string& b) {
  return Format(
      "@flow('flow-%d')\n\n"
      "Scenario: %s calls %s\n"
      "  When [HTTP] POST /items inputs [%s] with {\"n\": 1}\n"
      "  Then [%s] [HTTP] responds 201\n"
      "  Then [%s] [HTTP] POST /items inputs [%s]\n"
      "  Then [%s] [KAFKA_MESSAGE] outputs to (%s.created)\n",
      f, a, b, a, a, a, b, a, a);
}

// Runs that write a fixed log and end.
class QuietEngine : public ui::Operator {
 public:
  std::vector<std::string> CheckTools(const base::Context&) override { return {}; }
  base::Result<bool> Down(const base::Context&, const ui::EngineSetup&,
                          const model::LoadedWorkspace&) override {
    return false;
  }
  base::Result<void> Up(const base::Context&, const ui::EngineSetup&,
                        const model::LoadedWorkspace&, const plan::Plan&,
                        const ui::DeployOptions&) override {
    return base::Ok();
  }
  ui::TestOutcome Test(const base::Context&, const ui::EngineSetup&, const model::LoadedWorkspace&,
                       const corvinth::Catalog&, const std::vector<std::string>&,
                       const ui::TestOptions&) override {
    return {};
  }
};

struct World {
  std::string dir;
  std::shared_ptr<ui::Server> ui;
  std::unique_ptr<http::Server> http;
  std::string base;

  World() {
    dir = *base::MakeTempDir("morlisk-ui-bench-");
    std::string ws = "apiVersion: morlisk.dev/v1alpha1\nkind: Workspace\nname: big\nservices:\n";
    for (int i = 0; i < kServices; ++i) {
      std::string folder = dir + "/services/" + Name(i);
      (void)base::MakeDirs(folder);
      (void)base::WriteFile(folder + "/morlisk.yaml", Manifest(i));
      (void)base::WriteFile(folder + "/openapi.yaml", kOpenAPI);
      ws += Format("  %s: {path: services/%s}\n", Name(i), Name(i));
    }
    (void)base::WriteFile(dir + "/morlisk-workspace.yaml", ws);
    (void)base::MakeDirs(dir + "/flows");
    for (int f = 0; f < kFlows; ++f) {
      for (int k = 0; k < 3; ++k) {
        (void)base::WriteFile(Format("%s/flows/flow-%d-%d.corvinth", dir, f, k),
                              Scenario(f, Name(f * 4 + k), Name(f * 4 + k + 1)));
      }
    }
    ui = *ui::Server::New(dir + "/morlisk-workspace.yaml", "0.4.0", nullptr,
                          std::make_shared<QuietEngine>());
    http = std::make_unique<http::Server>(http::ServerOptions{.max_workers = 512});
    http->Handle("/{path...}", ui->Handler());
    (void)http->Start();
    base = "http://127.0.0.1:" + std::to_string(http->Port());
  }
  ~World() {
    http->Stop(1s);
    ui->Close();
    (void)base::RemoveAll(dir);
  }
};

World& world() {
  static World w;
  return w;
}

base::Context Limit() { return base::Context::Background().WithTimeout(120s).first; }

void BM_Workspace(benchmark::State& state) {
  World& w = world();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = http::Client().Do(Limit(), {.url = w.base + "/api/workspace"});
    if (!r.ok() || r->status != 200) return bench::Refuse(state, "ui_bench", "workspace failed");
    bytes = r->body.size();
  }
  auto map = json::Parse(http::Client().Do(Limit(), {.url = w.base + "/api/workspace"})->body);
  if (!map.ok() || map->Find("flows")->as_array().size() != kFlows ||
      !map->Find("errors")->as_array().empty()) {
    return bench::Refuse(state, "ui_bench", "the generated workspace is not the one meant");
  }
  state.counters["services"] = kServices;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Workspace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stream100(benchmark::State& state) {
  World& w = world();
  constexpr int kClients = 100;
  constexpr int kPieces = 2000;
  int64_t frames = 0;
  for (auto _ : state) {
    history::Request req;
    req.Kind = "test";
    history::RunPtr run = history::Run::New("ui", req);
    run->Queue();
    w.ui->history().Add(run);
    run->Start();
    std::atomic<int> connected{0}, ended{0};
    std::atomic<int64_t> received{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        (void)http::Client().Stream(
            Limit(), {.url = w.base + "/api/runs/" + run->ID + "/stream"},
            [&](const http::ClientResponse&) -> base::Result<void> {
              ++connected;
              return base::Ok();
            },
            [&](std::string_view chunk) -> base::Result<void> {
              for (size_t at = chunk.find("event: "); at != std::string_view::npos;
                   at = chunk.find("event: ", at + 1)) {
                ++received;
              }
              if (chunk.find("event: end") != std::string_view::npos) ++ended;
              return base::Ok();
            });
      });
    }
    while (connected < kClients) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < kPieces; ++i) run->Write(Format("line %d of the log of this run\n", i));
    run->Finish(std::nullopt);
    for (auto& t : clients) t.join();
    if (ended != kClients) return bench::Refuse(state, "ui_bench", "a stream missed its end");
    frames += received;
    (void)w.ui->history().Save(run);
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["clients"] = kClients;
}
BENCHMARK(BM_Stream100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace morlisk

int main(int argc, char** argv) { return morlisk::bench::Main(argc, argv); }
