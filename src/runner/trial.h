// The trial of one stage: its trigger, then looks at every Then step until each is decided,
// the scenario's time runs out or the trigger failed; each Then moves through a small state
// machine whose transitions stand in one table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/runner.h"

namespace morlisk::runner {

enum class state { pending = 0, holding = 1, passed = 2, failed = 3 };

struct trial {
  Runner* r = nullptr;
  const corvinth::Scenario* s = nullptr;
  const corvinth::Stage* stage = nullptr;
  Case* c = nullptr;
  base::Time start;
  base::Duration took{0};
  std::optional<agentapi::HTTPResult> resp;
  std::optional<base::Error> whenErr;
  // The scenario's variables themselves: captures go straight into them.
  Vars* vars = nullptr;
  std::map<std::string, size_t> owner;
  std::vector<runner::state> state;
  std::vector<std::string> msg;
  std::vector<std::string> seen;
  std::vector<base::Time> ended;
  std::vector<double> from;
  base::Time quiet;
  // The agent's last answer about its activity; none before the first one or after a failure.
  std::optional<agentapi::Activity> activity;

  base::Result<void> measure(const base::Context& ctx);
  void trigger(const base::Context& ctx);
  base::Result<void> watch(const base::Context& ctx);
  // Appends the step results of the When and the Thens and gives the stage's failure lines.
  Texts results();

  bool settled(const base::Context& ctx);
  base::Result<void> look(const base::Context& ctx, size_t i);
  void judge(size_t i, const found& f);
  Vars known(size_t i) const;
  std::optional<std::pair<std::string, size_t>> missingVar(size_t i) const;
  bool anyIn(runner::state st) const;
};

trial newTrial(Runner& r, const corvinth::Scenario& s, const corvinth::Stage& stage, Case& c,
               Vars& vars);

// "at least %d", "exactly %d" or "at most %d" of the step's bounds.
std::string expected(const Step& step);
// Why n matches are too many for the step.
std::string tooMany(int64_t n, const std::string& why, const Step& step);

}  // namespace morlisk::runner
