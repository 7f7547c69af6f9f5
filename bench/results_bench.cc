// The results side at its largest: `history` over a full run store (300 runs of 500 cases,
// read cold by a new store as each command does) and the HTML report of a 5,000-case run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "history/store.h"
#include "report/view.h"

namespace morlisk {
namespace {

constexpr int64_t kMs = 1000000;

// Writes the files of `runs` runs of `cases` cases each, a tenth of them failing with a few
// kinds of failure text, as Save writes them but without waiting for the disk.
std::string FullStore(int runs, int cases) {
  std::string root = *base::MakeTempDir("results-bench");
  std::string dir = root + "/.morlisk/runs";
  (void)base::MakeDirs(dir);
  const char* failures[] = {"line %d: expected 200 (got 503)", "When (line %d): connection refused",
                            "line %d: no message on (orders) within 5s", "payment %d declined"};
  for (int r = 0; r < runs; ++r) {
    history::Run run;
    run.ID = base::Format("20270301-%06d.000", r);
    run.Status = history::StatusFailed;
    run.Request.Kind = "test";
    run.Started = base::Time{1803891600000000000 + r * 60000000000LL, 3600};
    for (int c = 0; c < cases; ++c) {
      bool ok = (c * 7 + r) % 10 != 0;
      history::Case k{base::Format("scenarios/f%02d.corvinth::scenario %d", c % 40, c),
                      base::Format("flow%d", c % 5),
                      c,
                      ok,
                      100 + (c * 13 + r) % 900,
                      {}};
      if (!ok) k.Failures = {base::Format(failures[c % 4], c % 50)};
      run.Cases.push_back(std::move(k));
    }
    run.Observed = {coverage::Point{"orders", "http", "GET /orders/{id}", "200"}};
    (void)base::WriteFile(dir + "/" + run.ID + ".sum",
                          agentapi::Encode(static_cast<const history::Record&>(run)));
    (void)base::WriteFile(dir + "/" + run.ID + ".json", agentapi::Encode(run));
  }
  return root;
}

void BM_HistoryOfAFullStore(benchmark::State& state) {
  std::string root = FullStore(300, 500);
  for (auto _ : state) {
    history::Store store(root);
    std::vector<history::Record> runs = store.Records();
    history::Insights in = history::insights(runs, {{"declined", "payments"}});
    benchmark::DoNotOptimize(in);
  }
  // MORLISK_BENCH_STORE names a folder that keeps the store, to time the history command on.
  if (const char* keep = std::getenv("MORLISK_BENCH_STORE")) {
    std::string to(keep);
    (void)base::RemoveAll(to);
    if (std::rename(root.c_str(), to.c_str()) == 0) {
      (void)base::WriteFile(to + "/morlisk-workspace.yaml", "name: bench\nservices: {}\n");
      return;
    }
  }
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_HistoryOfAFullStore)->Unit(benchmark::kMillisecond);

// The two halves of it: reading the records cold, and the insights over records in memory.
void BM_RecordsOfAFullStore(benchmark::State& state) {
  std::string root = FullStore(300, 500);
  for (auto _ : state) benchmark::DoNotOptimize(history::Store(root).Records());
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_RecordsOfAFullStore)->Unit(benchmark::kMillisecond);

void BM_ParseOfAFullStore(benchmark::State& state) {
  std::string root = FullStore(300, 500);
  std::vector<std::string> texts;
  for (int r = 0; r < 300; ++r) {
    texts.push_back(*base::ReadFile(base::Format("%s/.morlisk/runs/20270301-%06d.000.sum", root, r)));
  }
  bool decode = state.range(0) == 1;
  for (auto _ : state) {
    for (const std::string& t : texts) {
      auto v = json::Parse(t);
      if (decode) benchmark::DoNotOptimize(agentapi::FromValue<history::Record>(*v));
      benchmark::DoNotOptimize(v);
    }
  }
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_ParseOfAFullStore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_InsightsOfAFullStore(benchmark::State& state) {
  std::string root = FullStore(300, 500);
  std::vector<history::Record> runs = history::Store(root).Records();
  for (auto _ : state)
    benchmark::DoNotOptimize(history::insights(runs, {{"declined", "payments"}}));
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_InsightsOfAFullStore)->Unit(benchmark::kMillisecond);

runner::Result BigResult(int cases) {
  runner::Result r;
  for (int c = 0; c < cases; ++c) {
    runner::Case k;
    k.Flow = base::Format("flow%d", c / 1000);
    k.File = base::Format("scenarios/f%02d.corvinth", c % 40);
    k.Name = base::Format("scenario <%d> & more", c);
    k.Line = c;
    k.Duration = base::Duration((100 + c % 900) * kMs);
    for (int s = 0; s < 4; ++s) {
      runner::StepResult step;
      step.Line = c + s;
      step.Text = base::Format("Then [orders] [HTTP] responds %d", 200 + s);
      step.Role = s == 0 ? "when" : "then";
      step.OK = true;
      step.Seen = "{\"id\":1,\"items\":[1,2,3]}";
      k.Steps.push_back(step);
    }
    for (int e = 0; e < 3; ++e) {
      runner::Event ev;
      ev.Kind = e == 2 ? "kafka" : "http";
      ev.From = e == 0 ? "morlisk" : "orders";
      ev.To = e == 2 ? "(orders)" : "stock";
      ev.Topic = e == 2 ? "orders" : "";
      ev.Method = "GET";
      ev.Path = "/stock/7";
      ev.Status = 200;
      ev.Verdict = "verified";
      ev.Request = "{\"a\":1,\"b\":[true,false]}";
      ev.Response = "{\"ok\":true}";
      k.Events.push_back(ev);
    }
    if (c % 10 == 0) k.Failures = {"line 3: expected 200 (got 500)"};
    (k.Failures.empty() ? r.Passed : r.Failed)++;
    r.Cases.push_back(std::move(k));
  }
  return r;
}

void BM_ReportOfA5000CaseRun(benchmark::State& state) {
  runner::Result result = BigResult(5000);
  std::string dir = *base::MakeTempDir("report-bench");
  size_t bytes = 0;
  for (auto _ : state) {
    auto written = report::Write(dir + "/report.html", result, report::Meta{"shop", {}, {}});
    if (!written.ok()) state.SkipWithError(written.error().Text().c_str());
  }
  bytes = base::ReadFile(dir + "/report.html")->size();
  // MORLISK_BENCH_PAGE names a file that keeps the page, to look at it in a browser.
  if (const char* keep = std::getenv("MORLISK_BENCH_PAGE")) {
    (void)base::WriteFile(keep, *base::ReadFile(dir + "/report.html"));
  }
  state.counters["page_mb"] = static_cast<double>(bytes) / 1e6;
  (void)base::RemoveAll(dir);
}
BENCHMARK(BM_ReportOfA5000CaseRun)->Unit(benchmark::kMillisecond);

// The parts of the report on their own: the view, and the page rendered in memory.
void BM_ViewOfA5000CaseRun(benchmark::State& state) {
  runner::Result result = BigResult(5000);
  for (auto _ : state) benchmark::DoNotOptimize(report::Build(result, report::Meta{}));
}
BENCHMARK(BM_ViewOfA5000CaseRun)->Unit(benchmark::kMillisecond);

void BM_PageOfA5000CaseRun(benchmark::State& state) {
  report::View view = report::Build(BigResult(5000), report::Meta{});
  for (auto _ : state) benchmark::DoNotOptimize(report::page(view));
}
BENCHMARK(BM_PageOfA5000CaseRun)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morlisk

BENCHMARK_MAIN();
