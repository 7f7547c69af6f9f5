// The preparation of infrastructure through the agent, between the base objects and the
// services of the apply stage, and the view of the deploy that each kind is given.
#include <algorithm>

#include "engine/job.h"
#include "infra/client_agent.h"
#include "infra/registry.h"
#include "runner/runner.h"

namespace morlisk::engine {

// The callbacks capture the engine pointer and a shared copy of the workspace, not this job. They
// may outlive the job, but not the engine.
infra::Flow job::flowFor(const std::string& name) const {
  infra::Flow f = p.ForInfra(*lw, name);
  Engine* engine = e;
  f.Secrets = [engine](const std::string& text) { return engine->secrets.Fill(text); };
  f.Log = [engine](const std::string& line) { engine->say("%s", line); };
  auto ws = lw;
  f.Schemas.Of = [ws](const std::string& topic) { return runner::SchemaOf(*ws, topic); };
  // Planned topics come first, then those of events that real services provide, without repeats: a
  // plan with "orders" and a service providing "orders" and "paid" give "orders", "paid".
  Texts topics;
  for (const auto& [topic, partitions] : p.Topics) topics.push_back(topic);
  for (const auto& service : f.Real)
    for (const auto& event : service->Manifest->Provides.Events)
      if (!event.Topic.empty() && std::find(topics.begin(), topics.end(), event.Topic) == topics.end())
        topics.push_back(event.Topic);
  f.Schemas.Topics = std::move(topics);
  return f;
}

// Infrastructure that cannot be looked up, or whose kind has no preparation step, is left out
// without an error.
std::map<std::string, std::shared_ptr<const infra::Preparer>> job::preparers() const {
  std::map<std::string, std::shared_ptr<const infra::Preparer>> kinds;
  for (const auto& [name, contents] : p.Infra) {
    auto kind = infra::In(*lw, name);
    if (!kind.ok()) continue;
    if (auto preparer = infra::As<infra::Preparer>(*kind)) kinds[name] = preparer;
  }
  return kinds;
}

base::Result<void> job::prepare(
    const base::Context& ctx,
    const std::map<std::string, std::shared_ptr<const infra::Preparer>>& kinds) {
  ASSIGN_OR_RETURN(connection c, agent(ctx));
  // TRY returns from this inner function only, so the port-forward is stopped below after a
  // failure as well as after success. The first failing kind ends the loop.
  auto result = [&]() -> base::Result<void> {
    TRY(c.client->Reach(infraAddresses(*lw, p)));
    infra::ClientAgent through(*c.client);
    for (const auto& [name, kind] : kinds) TRY(kind->Prepare(through, flowFor(name)));
    return base::Ok();
  }();
  c.stop();
  return result;
}

}  // namespace morlisk::engine
