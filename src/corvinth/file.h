// The records of a parsed scenario file: the file with its hooks and scenarios, each scenario
// with its stages, tags and the diagnostics that parsing and checking found.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvinth/step.h"

namespace morlisk::corvinth {

struct Tag {
  std::string Name;
  // What stands between the single quotes, untrimmed; empty without an argument.
  std::string Arg;
  int Line = 0;
};

struct Diagnostic {
  std::string File;
  // 1-based; 0 when the file could not be read.
  int Line = 0;
  bool Warning = false;
  std::string Msg;
  // For this package only: the Examples row line of the scenario it was found in, else 0.
  int row = 0;

  // "file:line: error|warning: message".
  std::string String() const;
};

// One trigger of a scenario with what must be in place before it and what is checked after.
struct Stage {
  std::vector<Step> Setup;
  std::optional<Step> When;
  std::vector<Step> Thens;
};

struct Scenario {
  std::string Name;
  int Line = 0;
  // The Examples row that produced it; 0 when it was not expanded.
  int Row = 0;
  std::vector<Tag> Tags;
  std::vector<Stage> Stages;
  Duration Timeout{0};
  Duration Settle{0};
  bool Fixed = false;
  bool Reset = false;
  std::vector<std::string> Depends;
  std::vector<std::string> Errors;

  // Every step in the order it runs: per stage the setup steps, the When, the Thens. The
  // pointers point into this scenario.
  std::vector<const Step*> Steps() const;
};

using ScenarioPtr = std::shared_ptr<const Scenario>;

struct File {
  std::string Path;
  std::string Flow;
  std::vector<Tag> Tags;
  Duration Timeout{0};
  Duration Settle{0};
  bool Fixed = false;
  bool Reset = false;
  bool ResetFlow = false;
  std::vector<Step> BeforeFlow;
  std::vector<Step> BeforeScenario;
  // Shared with the copies that narrowing makes; never changed once the file is loaded.
  std::vector<ScenarioPtr> Scenarios;
  std::vector<std::string> Errors;

  // Every step in the order it runs: Before Flow, Before Scenario, then each scenario's.
  std::vector<const Step*> steps() const;
};

using FilePtr = std::shared_ptr<const File>;

}  // namespace morlisk::corvinth
