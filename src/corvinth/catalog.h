// The scenario catalog: the .corvinth files found under some paths, parsed, checked and
// grouped into flows by their @flow name, with every error attributed to its scenario or file.
// A catalog is made once and then only read; narrowing it (Get, Only, WithSecrets) gives
// copies that share the unchanged scenarios.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "corvinth/check.h"
#include "corvinth/file.h"
#include "model/workspace.h"

namespace morlisk::corvinth {

// Whether a scenario of a file takes part.
using Selection = std::function<bool(const File&, const Scenario&)>;

struct Flow {
  std::string Name;
  // Sorted by Path; empty when the catalog keeps only counts (Keep::kCounts).
  std::vector<FilePtr> Files;
  // The scenarios of the files that were counted and then let go (Keep::kCounts).
  int DroppedScenarios = 0;

  // The flow's services and what it touches, each a list of distinct texts in first-seen order.
  std::vector<std::string> Participants() const;
  std::vector<std::string> Topics(std::string_view broker) const;
  std::vector<std::string> Sent(std::string_view broker) const;
  std::vector<std::string> Buckets() const;
  std::vector<std::string> MockedOn() const;
  std::vector<std::string> MockedTo() const;
  std::vector<std::string> Observed() const;
  // Infrastructure kind to the names it needs ("sqs" its queues, "s3" its buckets).
  std::map<std::string, std::vector<std::string>> Uses() const;
  // The target of the first HTTP trigger; empty when there is none.
  std::string Entrypoint() const;
  // "a.corvinth, b.corvinth (3 scenario(s))".
  std::string Origin() const;
  int Scenarios() const;

  // A new flow with only the selected scenarios and those they depend on; files that keep
  // none are left out.
  std::shared_ptr<const Flow> Only(const Selection& selection) const;
  // The names of the secrets the steps refer to, sorted, each once.
  std::vector<std::string> Secrets() const;

  // The texts that `fn` gives for every step, in run order, distinct and non-empty.
  std::vector<std::string> collect(
      const std::function<std::vector<std::string>(const Step&)>& fn) const;
};

using FlowPtr = std::shared_ptr<const Flow>;

// A scenario that cannot run, or a whole file without scenarios that cannot.
struct Broken {
  FilePtr File;
  // None when the whole file is broken and has no scenario.
  ScenarioPtr Scenario;
  std::vector<std::string> Errors;
};

// A discovered file that joins no flow: it could not be read, or it names no flow or two.
// Its scenarios never run, so callers must report it.
struct Stray {
  std::string Path;
  std::vector<std::string> Errors;
};

// From a discovered path to the path to read and to show in messages.
using Namer = std::function<std::string(const std::string&)>;
// The static check of one parsed file against the workspace: its diagnostics, sorted.
using Checker = std::function<std::vector<Diagnostic>(const model::LoadedWorkspace&, const File&)>;

struct Catalog {
  // Sorted, as discovered.
  std::vector<std::string> Files;
  std::map<std::string, FlowPtr> Flows;
  // For each file in order: its parse diagnostics, then the checker's.
  std::vector<Diagnostic> Diagnostics;
  std::vector<Stray> Strays;

  // The flow names, sorted.
  std::vector<std::string> Names() const;
  // The errors of the files of a flow; with the empty name, all of them.
  std::vector<Diagnostic> Errors(std::string_view flow) const;
  std::vector<corvinth::Broken> Broken(std::string_view flow) const;
  // The flow without its broken scenarios; fails for an unknown flow or one where nothing runs.
  base::Result<FlowPtr> Get(std::string_view flow) const;
  // The scenarios that the texts name: by name, part of a name, pattern, or "file:line".
  base::Result<Selection> Select(const std::vector<std::string>& texts) const;
};

// The scenario files under the paths: folders walked (skipping .git, target, .morlisk,
// testdata and node_modules below them), files kept whatever their name; sorted, each once.
base::Result<std::vector<std::string>> Discover(const std::vector<std::string>& paths);

// Discovers, parses and groups the files; the files of the wanted flows (all when `flows` is
// empty) also go through `checker`, the full check against the workspace unless the caller
// gives another one. Data files must lie inside the workspace's folder. Fails only when
// discovery fails, or with the context's cause once `ctx` is cancelled (looked at before each
// file and each check).
// What a catalog keeps of each file once it is parsed and checked: the whole file, or only its
// diagnostics and counts (for a caller that reports the diagnostics and nothing else, so that
// memory does not grow with the files' text).
enum class Keep { kFiles, kCounts };

base::Result<Catalog> Load(const model::LoadedWorkspace& ws, const std::vector<std::string>& paths,
                           const Namer& namer = {}, const std::vector<std::string>& flows = {},
                           const Checker& checker = Check,
                           const base::Context& ctx = base::Context::Background(),
                           Keep keep = Keep::kFiles);

}  // namespace morlisk::corvinth
