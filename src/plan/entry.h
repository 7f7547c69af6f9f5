// The planning entry points: the plan of one parsed flow, of several flows run as one
// environment, and the plan as users see it and runs keep it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "corvinth/catalog.h"
#include "json/value.h"
#include "model/workspace.h"
#include "plan/plan.h"

namespace morlisk::plan {

// The name of the plan of several flows together.
inline constexpr char kTogether[] = "together";

struct PlanView {
  std::string Flow;
  std::string Entrypoint;
  // Service to the text of its mode.
  std::map<std::string, std::string> Services;
  Texts Skipped;
  // The infrastructure names, ascending.
  Texts Infra;
  Texts Warnings;
};

// What the flow's scenarios touch, as the planner reads it.
FlowNeeds NeedsOf(const corvinth::Flow& flow);

// The plan of one flow; the planner's error unchanged.
base::Result<Plan> PlanFor(const model::LoadedWorkspace& ws, const corvinth::Flow& flow,
                           const PlanChoices& choices);

// One flow: its own plan. Several: the plan of all their files as the flow "together", warned
// about services that are mocks in a flow's own plan but run for real here.
base::Result<Plan> PlanTogether(const model::LoadedWorkspace& ws,
                                const std::vector<corvinth::FlowPtr>& flows,
                                const PlanChoices& choices);

PlanView ViewOf(const Plan& plan);

// The view as the web API and run records carry it: "skipped" and "warnings" are null when
// empty, "infra" is always a list and "services" always an object.
json::Value ToJSON(const PlanView& view);

}  // namespace morlisk::plan
