/*
 * Turns parsed flows into plans, and plans into what users read. NeedsOf copies a flow's facts
 * into the planner's input and PlanFor hands that to Make. PlanTogether plans the joined files
 * first, then each flow alone, and compares the two results. ViewOf flattens a finished plan and
 * ToJSON renders that view.
 */
#include "plan/entry.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::plan {

FlowNeeds NeedsOf(const corvinth::Flow& flow) {
  FlowNeeds needs;
  needs.Flow = flow.Name;
  needs.Origin = flow.Origin();
  needs.Participants = flow.Participants();
  needs.Uses = flow.Uses();
  needs.Sent = {{"kafka", flow.Sent("kafka")}, {"sqs", flow.Sent("sqs")}};
  needs.MockedOn = flow.MockedOn();
  needs.MockedTo = flow.MockedTo();
  needs.Target = flow.Entrypoint();
  needs.Observed = flow.Observed();
  return needs;
}

base::Result<Plan> PlanFor(const model::LoadedWorkspace& ws, const corvinth::Flow& flow,
                           const PlanChoices& choices) {
  return Make(ws, NeedsOf(flow), choices);
}

base::Result<Plan> PlanTogether(const model::LoadedWorkspace& ws,
                                const std::vector<corvinth::FlowPtr>& flows,
                                const PlanChoices& choices) {
  // A lone flow keeps its own name and skips the comparison, which would only set its plan against
  // itself.
  if (flows.size() == 1) return PlanFor(ws, *flows[0], choices);
  corvinth::Flow all;
  all.Name = kTogether;
  for (const corvinth::FlowPtr& flow : flows) {
    // Files are appended as they come, so a file that two flows share is listed twice.
    all.Files.insert(all.Files.end(), flow->Files.begin(), flow->Files.end());
  }
  ASSIGN_OR_RETURN(Plan together, PlanFor(ws, all, choices));
  // Service to the flows in whose own plan it is a mock, in the order of the flows.
  std::map<std::string, Texts> mocked;
  for (const corvinth::FlowPtr& flow : flows) {
    auto alone = PlanFor(ws, *flow, choices);
    // The combined plan already stands, so a flow that cannot be planned alone only drops out of
    // the comparison.
    if (!alone.ok()) continue;
    for (const Service& s : alone->Services) {
      // Real() is false for an absent service as well as for a mocked one, so neither is recorded.
      if (IsMock(s.Mode) && together.Real(s.Name)) mocked[s.Name].push_back(flow->Name);
    }
  }
  // The map gives one warning per service, in name order, after the planner's own warnings.
  for (const auto& [service, names] : mocked) {
    together.Warnings.push_back(base::Format(
        "%s is a mock in %s when run alone, but runs for real here: what a Mock line does not "
        "answer, the service does",
        service, base::Join(names, ", ")));
  }
  return together;
}

PlanView ViewOf(const Plan& plan) {
  PlanView view;
  view.Flow = plan.Flow;
  view.Entrypoint = plan.Entrypoint;
  // Keying by name gives up the plan's order of real services before mocks.
  for (const Service& s : plan.Services) view.Services[s.Name] = String(s.Mode);
  view.Skipped = plan.Skipped;
  for (const auto& [name, contents] : plan.Infra) view.Infra.push_back(name);
  view.Warnings = plan.Warnings;
  return view;
}

namespace {

json::Value List(const Texts& texts, bool null_when_empty) {
  if (texts.empty() && null_when_empty) return nullptr;
  json::Array out(texts.begin(), texts.end());
  return out;
}

}  // namespace

json::Value ToJSON(const PlanView& view) {
  json::Object services;
  for (const auto& [name, mode] : view.Services) services[name] = mode;
  return json::Object{{"flow", view.Flow},
                      {"entrypoint", view.Entrypoint},
                      {"services", std::move(services)},
                      {"skipped", List(view.Skipped, true)},
                      {"infra", List(view.Infra, false)},
                      {"warnings", List(view.Warnings, true)}};
}

}  // namespace morlisk::plan
