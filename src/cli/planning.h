// The planning flags that the commands which plan share, the plan of the flow (or of all flows
// together) that they name, and the one terminal view of a plan.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/root.h"
#include "model/workspace.h"
#include "plan/plan.h"

namespace CLI {
class App;
class Option;
}

namespace morlisk::cli {

struct planFlags {
  std::string flow;
  // After useWorkingCopies, service names only.
  std::vector<std::string> local;
  std::vector<std::string> with;
  std::vector<std::string> mock;
  std::vector<std::string> tag;
  // --local as typed.
  std::vector<std::string> asked;
  bool together = false;

  // Adds the flags to the command, with the rule that exactly one of --flow and --together is
  // given. (`register` itself is a reserved word.)
  void Register(Command& cmd);
  // Service to tag; a bare tag is under the empty name.
  std::map<std::string, std::string> tags() const;
  plan::PlanChoices options() const;
  // Moves the name=folder entries of --local into the process's working copies.
  void useWorkingCopies();

  struct Planned {
    model::LoadedWorkspace ws;
    plan::Plan plan;
  };
  // The workspace and the plan of the flags' flow (or all flows) in the scenario files.
  base::Result<Planned> makePlan(const base::Context& ctx, const std::vector<std::string>& args);

 private:
  CLI::Option* flow_option_ = nullptr;
  CLI::Option* together_option_ = nullptr;
};

// A flag that takes a list of texts split at commas, repeatable.
CLI::Option* ListFlag(CLI::App& app, const std::string& name, std::vector<std::string>& into,
                      const std::string& help);
// The parser's refusal of flags of a group that exclude each other, given together.
base::Error exclusive(const std::string& group);

// The plan on standard output, as plan and up show it and test before deploying.
void printPlan(const model::LoadedWorkspace& ws, const plan::Plan& p);

}  // namespace morlisk::cli
