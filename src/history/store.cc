/*
 * Keeps each stored run as two main files: a .json with the whole run, whose presence makes the
 * run exist, and a smaller .sum with the record that listings need. Live runs sit in a map as
 * shared objects, and stored ones are cached as records that refresh brings in line with the
 * folder, which other processes may change too. Save claims an id, writes both files, and then
 * moves the run from the live map to the cache. One mutex guards both maps and the set of
 * warnings; the private helpers that touch them expect the caller to hold it.
 */
#include "history/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include "base/files.h"
#include "base/format.h"
#include "model/errors.h"
#include "model/workdir.h"

namespace morlisk::history {

namespace {

bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A random part for an id that another run already took.
std::string randomPart() {
  // Shared by all stores of the process, because claim runs without a store's own lock.
  static std::mutex mu;
  static std::random_device device;
  std::lock_guard<std::mutex> lock(mu);
  return base::Format("%04x", static_cast<unsigned>(device() & 0xFFFF));
}

// A cancelled run does not count, so a scenario that passed in it keeps its earlier failure in
// LastFailed.
bool finished(const Record& r) {
  return r.Status != StatusCancelled && r.Status != StatusRunning && r.Status != StatusQueued;
}

}  // namespace

Store::Store(std::string root, std::function<void(const std::string&)> warn)
    : root_(std::move(root)), warn_(std::move(warn)) {
  // Calling an empty std::function would throw, so a default is put in its place.
  if (!warn_) {
    warn_ = [](const std::string& s) { std::fprintf(stderr, "warning: %s\n", s.c_str()); };
  }
}

namespace {

// A stored file, which must be a regular one of a size that a run may reach: a link to a
// device or a pipe in the work folder is refused, never read without end.
base::Result<std::string> readStored(const std::string& path) {
  constexpr int64_t kMaxStored = int64_t{256} << 20;
  return base::ReadRegularFile(path, kMaxStored);
}

}  // namespace

std::string Store::dir() const { return base::JoinPath(base::JoinPath(root_, ".morlisk"), "runs"); }

std::string Store::file(const std::string& id, const std::string& ending) const {
  return base::JoinPath(dir(), id + ending);
}

// Remembers the id, not the reason: a second problem with the same run stays silent for the life
// of this store.
void Store::warnOnce(const std::string& id, const std::string& why) {
  if (warned_.insert(id).second) warn_(why);
}

// The caller holds mu_. An id already in the cache is not read again, so a listing costs file
// reads only for new runs. A missing folder gives an empty set, which empties the cache.
void Store::refresh() {
  std::set<std::string> present;
  if (DIR* d = ::opendir(dir().c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // Five is the length of ".json": "r1.json" gives the id "r1", and a file named just ".json"
      // has no id.
      if (!endsWith(name, ".json") || name.size() == 5) continue;
      present.insert(name.substr(0, name.size() - 5));
    }
    ::closedir(d);
  }
  for (const std::string& id : present) {
    if (seen_.count(id)) continue;
    std::optional<Record> record;
    auto sum = readStored(file(id, ".sum"));
    if (sum.ok()) {
      auto r = agentapi::Decode<Record>(*sum);
      if (r.ok()) record = std::move(*r);
    }
    // Without a usable .sum the whole run is read instead. A claimed but still empty .json is
    // neither cached nor warned about, so the next refresh tries it again.
    if (!record) {
      auto json = readStored(file(id, ".json"));
      // An empty file is the claim of a run that is being written right now.
      if (json.ok() && json->empty()) continue;
      auto run = read(id);
      if (!run.ok()) {
        warnOnce(id, base::Format("the run history skips %s: %v", file(id, ".json"), run.error()));
        continue;
      }
      record = (*run)->NowRecord();
    }
    // The cache key must equal the record's own id, because listings show the latter and Get and
    // Delete look up the former.
    if (record->ID != id) {
      warnOnce(id, base::Format("the run history skips %s: it holds the run %q", file(id, ".sum"),
                                record->ID));
      continue;
    }
    seen_.emplace(id, std::move(*record));
  }
  // Forgets runs whose .json has gone, for instance deleted by another process. erase returns the
  // next iterator, which keeps the loop valid.
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = present.count(it->first) ? std::next(it) : seen_.erase(it);
  }
}

base::Result<RunPtr> Store::read(const std::string& id) const {
  ASSIGN_OR_RETURN(std::string text, readStored(file(id, ".json")));
  ASSIGN_OR_RETURN(json::Value value, json::Parse(text));
  auto run = std::make_shared<Run>();
  TRY(agentapi::Codec<Run>::Decode(value, *run, ""));
  if (run->ID != id) return base::Errorf("%s is not a run", id);
  // A stored run that claims to be going has no live object here, since Get looks there first.
  // Only the copy in memory is changed, not the file.
  if (run->going()) {
    run->Status = StatusFailed;
    run->Error = "interrupted";
  }
  // A run stored with a report but no cases gets them from the report, with keys in the form that
  // LastFailed looks up.
  if (run->Cases.empty() && run->Report) {
    for (const report::FlowView& flow : run->Report->Flows) {
      for (const report::CaseView& c : flow.Cases) {
        run->Cases.push_back(Case{c.File + "::" + c.Name, flow.Name, c.Line, c.OK, c.MS, c.Failures});
      }
    }
  }
  // The file is this run's own. Without the mark, saving it again would meet that file in claim
  // and store a second copy under a new id.
  run->claimed_ = true;
  return run;
}

void Store::Add(const RunPtr& run) {
  std::lock_guard<std::mutex> lock(mu_);
  live_[run->ID] = run;
}

RunPtr Store::Get(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto live = live_.find(id);
  if (live != live_.end()) return live->second;
  refresh();
  // Only an id found in the folder's listing goes on to be read; other text never becomes a path
  // here.
  if (!seen_.count(id)) return nullptr;
  auto run = read(id);
  return run.ok() ? *run : nullptr;
}

std::vector<Record> Store::records() {
  refresh();
  std::vector<Record> out;
  out.reserve(seen_.size() + live_.size());
  for (const auto& [id, r] : seen_) {
    // A live run wins over its stored record, so an id present in both maps is listed once, with
    // its current state.
    if (!live_.count(id)) out.push_back(r);
  }
  for (const auto& [id, run] : live_) out.push_back(run->NowRecord());
  // Ids begin with a fixed-width local time, so descending text order puts the newest first.
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.ID > b.ID; });
  return out;
}

std::vector<Record> Store::Records() {
  // The mutex is not recursive: code that already holds it must call records() instead.
  std::lock_guard<std::mutex> lock(mu_);
  return records();
}

std::vector<Summary> Store::List() {
  std::vector<Summary> out;
  for (const Record& r : Records()) out.push_back(r);
  return out;
}

base::Result<void> Store::claim(Run& run) {
  if (run.claimed_) return base::Ok();
  std::string id;
  {
    std::lock_guard<std::mutex> lock(run.mu_);
    id = run.ID;
  }
  std::string base_id = id;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = file(id, ".json");
    // O_EXCL lets exactly one process or thread create the file. The empty file then holds the id
    // until Save fills it, and if a write fails, a repeated Save goes on with the same id.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      std::lock_guard<std::mutex> lock(run.mu_);
      run.ID = id;
      run.claimed_ = true;
      return base::Ok();
    }
    if (errno != EEXIST) return base::Errorf("cannot create %s: %s", path, base::ErrnoText(errno));
    // Built from the first id, so that random parts do not pile up: "X-1a2b" is followed by
    // "X-9c0d", not "X-1a2b-9c0d".
    id = base_id + "-" + randomPart();
  }
  return base::Errorf("cannot find a free run id after %s", base_id);
}

base::Result<void> Store::Save(const RunPtr& run) {
  auto folder = model::WorkDir(root_, {"runs"});
  if (!folder.ok()) return folder.error();
  // Taken before claim, which may change the id, while the live map still has the run under the
  // old one.
  std::string live_id = run->Now().ID;
  TRY(claim(*run));
  // Taken after claim, so both files carry the final id, and encoded from a copy that the run no
  // longer changes.
  RunPtr snap = run->Snapshot();
  // The .sum goes first: once the .json has content, other readers find the short record beside
  // it.
  TRY(base::WriteFileAtomic(file(snap->ID, ".sum"),
                            agentapi::Encode(static_cast<const Record&>(*snap)), 0644));
  TRY(base::WriteFileAtomic(file(snap->ID, ".json"), agentapi::Encode(*snap), 0644));
  // Locked only after the slow writes. Dropping the live entry and refreshing under one lock means
  // no listing sees the run missing in between.
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(live_id);
  refresh();
  if (seen_.size() > kKeep) {
    std::vector<std::string> ids;
    // The map is sorted by id, so the oldest come first: with 301 stored runs, ids[0] goes. Copies
    // are needed because remove erases the map entry whose key it would otherwise refer to.
    for (const auto& [id, r] : seen_) ids.push_back(id);
    size_t extra = ids.size() - kKeep;
    for (size_t i = 0; i < extra; ++i) TRY(remove(ids[i]));
  }
  return base::Ok();
}

base::Result<void> Store::remove(const std::string& id) {
  seen_.erase(id);
  // The .json goes last. If an earlier unlink fails, the run still exists on disk, the next
  // refresh finds it again and the deletion can be repeated.
  for (const char* ending : {".html", ".xml", ".sum", ".json"}) {
    std::string path = file(id, ending);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Errorf("cannot remove %s: %s", path, base::ErrnoText(errno));
    }
  }
  return base::Ok();
}

base::Result<void> Store::Delete(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (live_.count(id)) return base::Errorf("run %s is still going", id);
  refresh();
  if (seen_.count(id)) return remove(id);
  return base::Errorf("run %s not found", id);
}

std::pair<corvinth::Selection, int> Store::LastFailed(const corvinth::Catalog& catalog) {
  auto newest = std::make_shared<std::map<std::string, bool>>();
  for (const Record& r : Records()) {
    if (!finished(r)) continue;
    // Records come newest first and emplace never overwrites, so the newest outcome of a scenario
    // stands.
    for (const Case& c : r.Cases) newest->emplace(c.Key, c.OK);
  }
  std::string root = root_;
  // The selection may outlive this call and the store, so it holds its own root and a shared map;
  // copies of it share that map.
  corvinth::Selection pick = [newest, root](const corvinth::File& f, const corvinth::Scenario& s) {
    auto it = newest->find(relative(root, f.Path) + "::" + s.Name);
    return it != newest->end() && !it->second;
  };
  // Counts over the catalog, so a failed scenario that has since been renamed or removed does not
  // add to it.
  int count = 0;
  for (const std::string& name : catalog.Names()) {
    for (const corvinth::FilePtr& f : catalog.Flows.at(name)->Files) {
      for (const corvinth::ScenarioPtr& s : f->Scenarios) count += pick(*f, *s) ? 1 : 0;
    }
  }
  return {pick, count};
}

base::Result<std::pair<std::optional<corvinth::Selection>, std::vector<std::string>>>
Store::Choose(const corvinth::Catalog& catalog, const std::vector<std::string>& flows,
              const Request& request) {
  std::optional<corvinth::Selection> selection;
  if (!request.Scenarios.empty()) {
    ASSIGN_OR_RETURN(corvinth::Selection named, catalog.Select(request.Scenarios));
    selection = std::move(named);
  }
  if (request.Failed) {
    corvinth::Selection failed = LastFailed(catalog).first;
    if (selection) {
      // Copied first, because the variable is about to be replaced by the function that has to
      // call the old selection.
      corvinth::Selection named = *selection;
      selection = [failed, named](const corvinth::File& f, const corvinth::Scenario& s) {
        return failed(f, s) && named(f, s);
      };
    } else {
      selection = failed;
    }
  }
  std::pair<std::optional<corvinth::Selection>, std::vector<std::string>> out;
  if (!selection) {
    out.second = flows;
    return out;
  }
  for (const std::string& name : flows) {
    auto flow = catalog.Flows.find(name);
    // A flow the catalog does not know is kept, since nothing can be said about its scenarios.
    if (flow == catalog.Flows.end() || flow->second->Only(*selection)->Scenarios() > 0) {
      out.second.push_back(name);
    }
  }
  // With Failed set, an empty list is a valid answer: nothing failed that the request covers.
  if (out.second.empty() && !request.Failed) {
    return model::Error("the flow has no such scenario");
  }
  out.first = std::move(selection);
  return out;
}

std::vector<coverage::Point> Store::Observed() {
  std::vector<coverage::Point> out;
  int runs = 0;
  for (const Record& r : Records()) {
    if (r.Cases.empty()) continue;
    out.insert(out.end(), r.Observed.begin(), r.Observed.end());
    // Counted after the points are added, so the 30th run still contributes. Runs without cases
    // were passed over and use up no place.
    if (++runs == kObservedRuns) break;
  }
  return out;
}

history::Insights Store::Insights(const std::vector<model::FailureRule>& rules) {
  return insights(Records(), rules);
}

}  // namespace morlisk::history
