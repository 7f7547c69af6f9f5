/*
 * Turns paths into a Catalog and answers questions about its flows. Load lists the files with
 * Discover, then parses, checks and groups them one at a time; blame puts the errors on scenarios
 * or on the file before the file is stored behind a const pointer. Broken and Get rely on those
 * attributed errors, while Errors reads the flat Diagnostics list. The Flow accessors walk Files,
 * directly or through collect, so their results follow the order of the files' paths.
 */
#include "corvinth/catalog.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "corvinth/parser.h"
#include "model/errors.h"

namespace morlisk::corvinth {
namespace {

// Compares the bare folder name. Walk asks it about subfolders alone, so a folder given by the
// caller is walked even when it is called testdata.
bool Skipped(const std::string& name) {
  return name == ".git" || name == "target" || name == ".morlisk" || name == "testdata" ||
         name == "node_modules";
}

// Walks a folder; folders reached through a link are not entered, so a link loop ends.
base::Result<void> Walk(const std::string& dir, std::vector<std::string>& found) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return model::Errorf("open %s: %s", dir, ec.message());
  std::vector<std::pair<std::string, bool>> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return model::Errorf("read %s: %s", dir, ec.message());
    std::string name = it->path().filename().string();
    // A link to a folder is listed as a plain entry, and so is a dangling link, so one named
    // x.corvinth still goes to the parser. An error in telling the type is dropped: the next
    // increment overwrites ec.
    bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
    entries.emplace_back(name, is_dir);
  }
  // An iterator whose increment fails becomes the end iterator, so the loop ends before its own
  // check and the error is seen here.
  if (ec) return model::Errorf("read %s: %s", dir, ec.message());
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    std::string path = base::JoinPath(dir, name);
    if (is_dir) {
      if (!Skipped(name)) TRY(Walk(path, found));
    } else if (name.ends_with(".corvinth")) {
      found.push_back(path);
    }
  }
  return base::Ok();
}

std::string Absolute(const std::string& path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return base::CleanPath(base::JoinPath(cwd, path));
}

// The file's errors go to the file or to the scenario whose block holds their line; an error of
// one Examples row only to that row's scenario.
void blame(File& file, const std::vector<Diagnostic>& diags) {
  const auto& scenarios = file.Scenarios;
  // The scenarios by their first line (the Scenario: line or a tag above it), each with the
  // greatest Line among those that start at or before it.
  std::vector<std::pair<int, int>> starts;
  // Scenarios made from the rows of one Examples table share a Line, hence a list of indexes.
  std::map<int, std::vector<size_t>> by_line;
  // Row holds the line of the table row, and is not positive for a scenario without one, so an
  // error on a row's line can be told from one elsewhere in the block.
  std::set<int> rows;
  for (size_t i = 0; i < scenarios.size(); ++i) {
    int first = scenarios[i]->Line;
    for (const Tag& t : scenarios[i]->Tags) first = std::min(first, t.Line);
    starts.emplace_back(first, scenarios[i]->Line);
    by_line[scenarios[i]->Line].push_back(i);
    if (scenarios[i]->Row > 0) rows.insert(scenarios[i]->Row);
  }
  std::sort(starts.begin(), starts.end());
  // After this pass the pair just before an error's position already holds the greatest Line so
  // far, with no need to search back.
  for (size_t i = 1; i < starts.size(); ++i) {
    starts[i].second = std::max(starts[i].second, starts[i - 1].second);
  }
  std::vector<std::vector<std::string>> errors(scenarios.size());
  for (const Diagnostic& d : diags) {
    if (d.Warning) continue;
    auto after = std::upper_bound(starts.begin(), starts.end(), std::make_pair(d.Line, INT_MAX));
    // The error stands above the first scenario, for example in a hook. The file takes it, and Get
    // then leaves the whole file out.
    if (after == starts.begin()) {
      file.Errors.push_back(d.String());
      continue;
    }
    int best = std::prev(after)->second;
    // An error on a table row's line belongs to that row. Otherwise d.row tells the row, and 0
    // means that no single row is to blame, so the error goes to all scenarios of the block.
    int row = rows.count(d.Line) ? d.Line : d.row;
    for (size_t i : by_line[best]) {
      if (row == 0 || scenarios[i]->Row == row) errors[i].push_back(d.String());
    }
  }
  for (size_t i = 0; i < errors.size(); ++i) {
    if (errors[i].empty()) continue;
    // The scenario is copied and replaced in place, so other holders of the old pointer see no
    // change.
    auto copy = std::make_shared<Scenario>(*file.Scenarios[i]);
    copy->Errors = std::move(errors[i]);
    file.Scenarios[i] = std::move(copy);
  }
}

bool HasErrors(const File& f) {
  if (!f.Errors.empty()) return true;
  for (const auto& sc : f.Scenarios) {
    if (!sc->Errors.empty()) return true;
  }
  return false;
}

}  // namespace

base::Result<std::vector<std::string>> Discover(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    if (!base::Exists(path)) return model::Errorf("%s: not found", path);
    std::vector<std::string> found;
    if (base::IsDir(path)) {
      TRY(Walk(path, found));
    } else {
      found.push_back(path);
    }
    for (std::string& f : found) {
      if (seen.insert(Absolute(f)).second) kept.push_back(std::move(f));
    }
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Errors inside a file do not fail the load: they end up in Diagnostics and on a scenario, a file
// or a Stray. Files keeps the discovered paths, while parsing and messages use what namer gives.
base::Result<Catalog> Load(const model::LoadedWorkspace& ws, const std::vector<std::string>& paths,
                           const Namer& namer, const std::vector<std::string>& flows,
                           const Checker& checker, const base::Context& ctx, Keep keep) {
  Catalog c;
  ASSIGN_OR_RETURN(c.Files, Discover(paths));
  ParseOptions options;
  if (!ws.File.empty()) options.root = ws.Root();
  std::map<std::string, std::shared_ptr<Flow>> building;
  for (const std::string& discovered : c.Files) {
    if (ctx.Done()) return *ctx.Err();
    std::string path = namer ? namer(discovered) : discovered;
    auto [file, diags] = ParseFile(path, options);
    if (ctx.Done()) return *ctx.Err();
    // With no wanted flows, a file without a flow name is checked too, and those errors reach its
    // Stray.
    if (file && checker &&
        (flows.empty() || std::find(flows.begin(), flows.end(), file->Flow) != flows.end())) {
      std::vector<Diagnostic> checked = checker(ws, *file);
      diags.insert(diags.end(), checked.begin(), checked.end());
    }
    c.Diagnostics.insert(c.Diagnostics.end(), diags.begin(), diags.end());
    if (!file || file->Flow.empty()) {
      Stray stray{path, {}};
      for (const Diagnostic& d : diags) {
        if (!d.Warning) stray.Errors.push_back(d.String());
      }
      c.Strays.push_back(std::move(stray));
      continue;
    }
    // Must come after the checker, so that its errors are attributed as well, and before the file
    // is moved into a const File below.
    blame(*file, diags);
    auto& flow = building[file->Flow];
    if (!flow) {
      flow = std::make_shared<Flow>();
      flow->Name = file->Flow;
    }
    // The parsed file is freed at the end of this turn. Files stays empty, so Broken finds nothing
    // in such a catalog and Scenarios relies on this count.
    if (keep == Keep::kCounts) {
      flow->DroppedScenarios += static_cast<int>(file->Scenarios.size());
    } else {
      flow->Files.push_back(std::make_shared<const File>(std::move(*file)));
    }
  }
  for (auto& [name, flow] : building) {
    // Discovery sorted the discovered paths; the names from namer may sort otherwise.
    std::stable_sort(flow->Files.begin(), flow->Files.end(),
                     [](const FilePtr& a, const FilePtr& b) { return a->Path < b->Path; });
    c.Flows.emplace(name, std::move(flow));
  }
  return c;
}

std::vector<std::string> Catalog::Names() const { return base::SortedKeys(Flows); }

// With a name, errors are matched by file path, so those of strays show up only under the empty
// name.
std::vector<Diagnostic> Catalog::Errors(std::string_view flow) const {
  std::set<std::string> paths;
  if (!flow.empty()) {
    auto it = Flows.find(std::string(flow));
    if (it == Flows.end()) return {};
    for (const auto& f : it->second->Files) paths.insert(f->Path);
  }
  std::vector<Diagnostic> out;
  for (const Diagnostic& d : Diagnostics) {
    if (!d.Warning && (flow.empty() || paths.count(d.File))) out.push_back(d);
  }
  return out;
}

std::vector<corvinth::Broken> Catalog::Broken(std::string_view flow) const {
  std::vector<corvinth::Broken> out;
  auto it = Flows.find(std::string(flow));
  if (it == Flows.end()) return out;
  for (const FilePtr& f : it->second->Files) {
    // A file without scenarios has nothing to carry its errors, so it gets an entry of its own
    // with a null Scenario.
    if (f->Scenarios.empty() && !f->Errors.empty()) out.push_back({f, nullptr, f->Errors});
    for (const ScenarioPtr& sc : f->Scenarios) {
      if (f->Errors.empty() && sc->Errors.empty()) continue;
      // The file's errors come first and are repeated for each scenario: one hook error over two
      // scenarios gives two entries.
      std::vector<std::string> errors = f->Errors;
      errors.insert(errors.end(), sc->Errors.begin(), sc->Errors.end());
      out.push_back({f, sc, std::move(errors)});
    }
  }
  return out;
}

base::Result<FlowPtr> Catalog::Get(std::string_view name) const {
  auto it = Flows.find(std::string(name));
  if (it == Flows.end()) {
    std::vector<std::string> names = Names();
    return model::Errorf("flow '%s' not found in %d %s file(s). Available: %s", name, Files.size(),
                         ".corvinth", names.empty() ? "none" : base::Join(names, ", "));
  }
  const FlowPtr& flow = it->second;
  if (std::none_of(flow->Files.begin(), flow->Files.end(),
                   [](const FilePtr& f) { return HasErrors(*f); })) {
    return flow;
  }
  auto sound = std::make_shared<Flow>();
  sound->Name = flow->Name;
  for (const FilePtr& f : flow->Files) {
    // An error of the file itself stops all its scenarios, even those without errors of their own.
    if (!f->Errors.empty()) continue;
    auto copy = std::make_shared<File>(*f);
    copy->Scenarios.clear();
    for (const ScenarioPtr& sc : f->Scenarios) {
      if (sc->Errors.empty()) copy->Scenarios.push_back(sc);
    }
    if (!copy->Scenarios.empty()) sound->Files.push_back(std::move(copy));
  }
  if (sound->Files.empty()) {
    std::vector<Diagnostic> errors = Errors(name);
    std::vector<std::string> lines;
    for (const Diagnostic& d : errors) lines.push_back("  " + d.String());
    return model::Errorf("flow '%s' has %d error(s); fix them first (morlisk check):\n%s", name,
                         errors.size(), base::Join(lines, "\n"));
  }
  return FlowPtr(std::move(sound));
}

std::vector<std::string> Flow::collect(
    const std::function<std::vector<std::string>(const Step&)>& fn) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const FilePtr& f : Files) {
    for (const Step* s : f->steps()) {
      for (std::string& t : fn(*s)) {
        // Dropping empty texts here lets the accessors return a field without testing it. The set
        // takes a copy before out takes the text itself.
        if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
      }
    }
  }
  return out;
}

std::vector<std::string> Flow::Participants() const {
  return collect([](const Step& s) -> std::vector<std::string> {
    switch (s.Kind) {
      case KindHTTPRequest:
        // A step with Min 0 expects no call, so its target need not take part: "Then not [api]
        // [HTTP] GET /z inputs [never]" adds api but not never.
        if (s.Min != 0) return {s.Service, s.Target};
        return {s.Service};
      case KindHTTPMock:
      case KindKafkaMock:
      case KindFault:
        return {};
      default:
        return {s.Service};
    }
  });
}

std::vector<std::string> Flow::Topics(std::string_view broker) const {
  return collect([broker](const Step& s) -> std::vector<std::string> {
    if ((s.Kind == KindMessageIn || s.Kind == KindMessageOut) && s.Broker == broker)
      return {s.Topic};
    if (s.Kind == KindKafkaMock && broker == "kafka") {
      return {s.Topic, s.Reply ? s.Reply->Topic : std::string()};
    }
    return {};
  });
}

std::vector<std::string> Flow::Sent(std::string_view broker) const {
  return collect([broker](const Step& s) -> std::vector<std::string> {
    if (s.Kind == KindMessageIn && s.Broker == broker) return {s.Topic};
    return {};
  });
}

std::vector<std::string> Flow::Buckets() const {
  return collect([](const Step& s) -> std::vector<std::string> { return {s.Bucket}; });
}

std::vector<std::string> Flow::MockedOn() const {
  return collect([](const Step& s) -> std::vector<std::string> {
    if (s.Kind == KindKafkaMock) return {s.Topic};
    return {};
  });
}

std::vector<std::string> Flow::MockedTo() const {
  return collect([](const Step& s) -> std::vector<std::string> {
    if (s.Kind == KindKafkaMock && s.Reply) return {s.Reply->Topic};
    return {};
  });
}

// Narrower than Participants: the target of an HTTP call and a service that is merely waited for
// are left out.
std::vector<std::string> Flow::Observed() const {
  return collect([](const Step& s) -> std::vector<std::string> {
    switch (s.Kind) {
      case KindHTTPRequest:
      case KindMessageOut:
      case KindS3Check:
      case KindMetrics:
      case KindRestart:
        return {s.Service};
      default:
        return {};
    }
  });
}

// For kafka, rabbitmq and redis the list stays empty and the key alone is the answer.
std::map<std::string, std::vector<std::string>> Flow::Uses() const {
  std::map<std::string, std::vector<std::string>> uses;
  if (!Topics("kafka").empty()) uses["kafka"] = {};
  if (!Topics("rabbitmq").empty()) uses["rabbitmq"] = {};
  if (auto queues = Topics("sqs"); !queues.empty()) uses["sqs"] = std::move(queues);
  if (auto buckets = Buckets(); !buckets.empty()) uses["s3"] = std::move(buckets);
  for (const FilePtr& f : Files) {
    for (const Step* s : f->steps()) {
      // One step settles it. Returning here loses nothing because the other kinds are already
      // filled in; a kind added later must go above this loop.
      if (!s->Args.empty() || !s->RedisKey.empty()) {
        uses["redis"] = {};
        return uses;
      }
    }
  }
  return uses;
}

std::string Flow::Entrypoint() const {
  for (const FilePtr& f : Files) {
    for (const ScenarioPtr& sc : f->Scenarios) {
      for (const Stage& st : sc->Stages) {
        // Stages alone are searched, so a request in a hook is not the entrypoint. A stage may
        // have no When.
        if (st.When && st.When->Kind == KindHTTPRequest) return st.When->Target;
      }
    }
  }
  return "";
}

int Flow::Scenarios() const {
  // Load fills one of the two parts: it either counts the files' scenarios here or keeps the
  // files.
  int n = DroppedScenarios;
  for (const FilePtr& f : Files) n += static_cast<int>(f->Scenarios.size());
  return n;
}

std::string Flow::Origin() const {
  std::vector<std::string> paths;
  for (const FilePtr& f : Files) paths.push_back(f->Path);
  return base::Format("%s (%d scenario(s))", base::Join(paths, ", "), Scenarios());
}

}  // namespace morlisk::corvinth
