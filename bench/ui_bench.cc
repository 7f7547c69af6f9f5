// The web interface under load: "GET /api/workspace" on the generated workspace of 200 services
// and 150 scenario files over 50 flows (bench/gen_workspace.py; each request loads and checks it
// all again), and one run followed by 100 event streams at once while it writes 1,000 pieces of
// log at once: as many as a subscriber's channel holds, so that a stream that keeps up loses
// nothing (a client that lost the end anyway connects again, counted as reconnects).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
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

// The first two numbers are passed to the generator. kFlows is not: it is only what BM_Workspace
// expects to find in the answer, so it has to follow the generator.
constexpr int kServices = 200;
constexpr int kFiles = 150;
constexpr int kFlows = 50;

// Runs that write a fixed log and end.
class QuietEngine : public ui::Operator {
 public:
  // Each method answers at once with an empty or false result and touches nothing, so the server
  // works without a cluster. The log that BM_Stream100 measures does not come from here; the
  // benchmark writes it straight into the run.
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

  // The order matters: the workspace must be on disk before the UI server is given its path, and
  // the port is read only after Start.
  World() {
    dir = *base::MakeTempDir("morlisk-ui-bench-");
    base::Command gen{.program = "python3",
                      .args = {MORLISK_BENCH_DIR "/gen_workspace.py", dir,
                               std::to_string(kServices), std::to_string(kFiles)}};
    // There is no benchmark state to refuse here, so a generator that cannot be started, or that
    // ends with a failure, ends the whole program.
    if (auto r = base::Run(base::Context::Background(), gen); !r.ok() || !r->ok()) {
      std::fprintf(stderr, "ui_bench: cannot generate the workspace\n");
      std::exit(1);
    }
    ui = *ui::Server::New(dir + "/morlisk-workspace.yaml", "0.4.0", nullptr,
                          std::make_shared<QuietEngine>());
    // The worker limit is far above the 100 streams that BM_Stream100 holds open at the same time.
    http = std::make_unique<http::Server>(http::ServerOptions{.max_workers = 512});
    http->Handle("/{path...}", ui->Handler());
    (void)http->Start();
    base = "http://127.0.0.1:" + std::to_string(http->Port());
  }
  ~World() {
    // The HTTP side stops first, so that no request reaches the UI server while it closes; the
    // folder goes last because both work on it.
    http->Stop(1s);
    ui->Close();
    (void)base::RemoveAll(dir);
  }
};

// Built on first use and shared by the benchmarks, so the workspace is generated once per process,
// and not at all when the filter selects none of them.
World& world() {
  static World w;
  return w;
}

// Each call starts a fresh 120 seconds, so every request, and every new try of a stream, has its
// own limit.
base::Context Limit() { return base::Context::Background().WithTimeout(120s).first; }

void BM_Workspace(benchmark::State& state) {
  World& w = world();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = http::Client().Do(Limit(), {.url = w.base + "/api/workspace"});
    if (!r.ok() || r->status != 200) return bench::Refuse(state, "ui_bench", "workspace failed");
    bytes = r->body.size();
  }
  // One more request after the timed loop checks what was measured: a workspace with errors, or
  // without its 50 flows, would give a time that means something else.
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
  constexpr int kPieces = 1000;
  int64_t frames = 0, reconnects = 0;
  for (auto _ : state) {
    history::Request req;
    req.Kind = "test";
    // The run is added to the history before any client starts, because the clients ask for it by
    // its ID.
    history::RunPtr run = history::Run::New("ui", req);
    run->Queue();
    w.ui->history().Add(run);
    run->Start();
    std::atomic<int> connected{0}, ended{0}, again{0};
    std::atomic<int64_t> received{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        // A client whose channel overflowed loses the end too; like the browser, it connects
        // again and gets the whole log and the end at once.
        bool first = true;
        // A client that has not seen the end after ten tries gives up without raising `ended`,
        // which the check after the join turns into a refusal.
        for (int tries = 0; tries < 10; ++tries) {
          std::string tail;
          bool end = false;
          (void)http::Client().Stream(
              Limit(), {.url = w.base + "/api/runs/" + run->ID + "/stream"},
              [&](const http::ClientResponse&) -> base::Result<void> {
                // Counts each client once, however often it connects again. A try that got no
                // response leaves `first` set, so a later one still counts.
                if (first) ++connected;
                first = false;
                return base::Ok();
              },
              [&](std::string_view chunk) -> base::Result<void> {
                std::string text = tail + std::string(chunk);
                for (size_t at = text.find("event: "); at != std::string::npos;
                     at = text.find("event: ", at + 1)) {
                  if (at >= tail.size()) ++received;
                }
                if (text.find("event: end\n") != std::string::npos) end = true;
                // The last 16 characters are carried into the next chunk. "event: end" with its
                // line break has 11, so an end split over two chunks is still found.
                tail = text.substr(text.size() > 16 ? text.size() - 16 : 0);
                return base::Ok();
              });
          if (end) {
            ++ended;
            return;
          }
          ++again;
        }
      });
    }
    while (connected < kClients) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < kPieces; ++i) run->Write(Format("line %d of the log of this run\n", i));
    run->Finish(std::nullopt);
    // The threads hold references to the run and the counters of this iteration, so they are
    // joined before anything is read or the function can return.
    for (auto& t : clients) t.join();
    if (ended != kClients) return bench::Refuse(state, "ui_bench", "a stream missed its end");
    frames += received;
    reconnects += again;
    (void)w.ui->history().Save(run);
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["clients"] = kClients;
  // The average per iteration: 10 reconnects over the 5 iterations show as 2.
  state.counters["reconnects"] = static_cast<double>(reconnects) / state.iterations();
}
// Real time counts because the work is spread over client and server threads, which the CPU time
// of the main thread would not show.
BENCHMARK(BM_Stream100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace morlisk

int main(int argc, char** argv) { return morlisk::bench::Main(argc, argv); }
