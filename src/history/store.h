// The run history of one workspace, in ".morlisk/runs" of the workspace folder: finished runs
// written there and read back, listed newest first, the newest 300 kept, runs of this process
// that are still going, and what the stored runs answer: the scenarios a request selects, the
// contract points recent runs observed and the insights over past runs.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvinth/catalog.h"
#include "history/insights.h"
#include "history/run.h"

namespace morlisk::history {

// The newest this many runs are kept.
inline constexpr size_t kKeep = 300;
// Coverage looks at the newest this many runs that have cases.
inline constexpr int kObservedRuns = 30;

class Store {
 public:
  // Reads nothing until the first call. Warnings about files that cannot be read go to
  // standard error unless `warn` is given.
  explicit Store(std::string root, std::function<void(const std::string&)> warn = {});

  std::string JUnitFile(const std::string& id) const { return file(id, ".xml"); }
  std::string ReportFile(const std::string& id) const { return file(id, ".html"); }

  // Registers a run of this process that is queued or running.
  void Add(const RunPtr& run);
  // A live run as it is, or a stored one read afresh; none when unknown or unreadable.
  RunPtr Get(const std::string& id);
  // Stored and live runs, newest first.
  std::vector<Record> Records();
  std::vector<Summary> List();
  // Writes the run's files (never over another run's: a taken id gets a random part), forgets
  // it as live and keeps the newest 300 runs.
  base::Result<void> Save(const RunPtr& run);
  base::Result<void> Delete(const std::string& id);

  // The scenarios whose newest outcome was a failure, and how many of the catalog's they are.
  std::pair<corvinth::Selection, int> LastFailed(const corvinth::Catalog& catalog);
  // What a request runs: the selection (none for everything) and the flows to run.
  base::Result<std::pair<std::optional<corvinth::Selection>, std::vector<std::string>>> Choose(
      const corvinth::Catalog& catalog, const std::vector<std::string>& flows,
      const Request& request);
  // What the newest 30 runs with cases observed, newest run first.
  std::vector<coverage::Point> Observed();
  history::Insights Insights(const std::vector<model::FailureRule>& rules);

 private:
  std::string dir() const;
  std::string file(const std::string& id, const std::string& ending) const;
  void refresh();
  base::Result<RunPtr> read(const std::string& id) const;
  base::Result<void> remove(const std::string& id);
  base::Result<void> claim(Run& run);
  std::vector<Record> records();
  void warnOnce(const std::string& id, const std::string& why);

  std::string root_;
  std::function<void(const std::string&)> warn_;
  std::mutex mu_;
  std::map<std::string, RunPtr> live_;
  std::map<std::string, Record> seen_;
  std::set<std::string> warned_;
};

}  // namespace morlisk::history
