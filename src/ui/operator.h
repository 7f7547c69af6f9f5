// What the web interface asks of the environment engine: the tool check, and bringing an
// environment up, taking it down and testing flows, each with the settings of one run. The
// server holds the engine behind this interface, so that its own tests can put a fake in its
// place; the command line hands in the real engine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "corvinth/catalog.h"
#include "engine/engine.h"
#include "json/value.h"
#include "model/workspace.h"
#include "plan/plan.h"
#include "runner/records.h"

namespace morlisk::ui {

// The settings of the engine of one run.
struct EngineSetup {
  std::string Version;
  // Shown to another process that waits for the cluster lock.
  std::string What;
  // Everything the engine prints (the run's log).
  std::ostream* Out = nullptr;
  // Each engine event, in its JSON form, on the engine's thread.
  std::function<void(json::Value event)> OnEvent;
  // Team mode: the team server's shared state (the engine then skips the cluster lock) and
  // the team's secrets file.
  std::shared_ptr<engine::Shared> Shared;
  std::string Secrets;
};

// A run's settings and outcome are the engine's own.
using DeployOptions = engine::DeployOptions;
using TestOptions = engine::TestOptions;
using TestOutcome = engine::TestOutcome;

class Operator {
 public:
  virtual ~Operator() = default;
  // The problems of the tools the engine needs; empty when all are there.
  virtual std::vector<std::string> CheckTools(const base::Context& ctx) = 0;
  // Takes the workspace's environment down; false when nothing was up. Waits for the cluster
  // lock unless `setup` shares it.
  virtual base::Result<bool> Down(const base::Context& ctx, const EngineSetup& setup,
                                  const model::LoadedWorkspace& ws) = 0;
  virtual base::Result<void> Up(const base::Context& ctx, const EngineSetup& setup,
                                const model::LoadedWorkspace& ws, const plan::Plan& plan,
                                const DeployOptions& deploy) = 0;
  // Tests the flows; a cancelled context ends it with ErrCancelled in `Error`.
  virtual TestOutcome Test(const base::Context& ctx, const EngineSetup& setup,
                           const model::LoadedWorkspace& ws, const corvinth::Catalog& catalog,
                           const std::vector<std::string>& flows, const TestOptions& options) = 0;
};

}  // namespace morlisk::ui
