// The five deploy stages (cluster, images, namespace, apply, rollout) with their console lines
// and events, the rules by which a flow's namespace is kept or replaced, and the flow work
// folder.
#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "engine/job.h"
#include "execx/ports.h"
#include "execx/registry.h"
#include "model/errors.h"
#include "model/workdir.h"
#include "render/kind_config.h"
#include "render/render.h"
#include "render/secrets.h"

namespace morlisk::engine {

base::Result<std::string> job::work() const { return model::WorkDir(lw->Root(), {p.Flow}); }

// Runs the stages strictly in order, since later ones use the agent_image and objects that earlier
// ones fill in, and stops at the first failure. The result is the path of the manifest file that
// apply wrote.
base::Result<std::string> job::deploy(const base::Context& ctx, const DeployOptions& options) {
  // The engine's time in milliseconds; one value serves the whole deploy, for identities and
  // secrets alike.
  std::string stamp = std::to_string(e->time().unix_nanos / 1000000);
  std::string agent_image;
  k8s::Objects objects;
  std::string path;
  // The lambdas capture the locals above by reference, so the table must not outlive this call.
  const std::vector<std::pair<std::string, std::function<base::Result<void>()>>> stages = {
      {"cluster", [&] { return e->alone([&] { return useCluster(ctx); }); }},
      {"images",
       [&]() -> base::Result<void> {
         ASSIGN_OR_RETURN(agent_image, loadImages(ctx, options));
         return base::Ok();
       }},
      {"namespace",
       [&]() -> base::Result<void> {
         std::map<std::string, std::string> identities;
         // A service without an id takes the stamp, so its identity changes with the time of the
         // deploy.
         for (const auto& [service, id] : ids) identities[service] = id.empty() ? stamp : id;
         ASSIGN_OR_RETURN(objects, render::Render(*lw, p, identities, agent_image,
                                                  e->Shared != nullptr));
         // Room is asked for before namespaceStage, which may delete the active flow; a refusal
         // therefore leaves that flow in place.
         TRY(room(ctx, render::Memory(objects)));
         // The namespace has to be the first of the rendered objects; apply relies on this too.
         return namespaceStage(ctx, objects.front());
       }},
      {"apply",
       [&]() -> base::Result<void> {
         ASSIGN_OR_RETURN(path, apply(ctx, objects, stamp, options.Timeout));
         return base::Ok();
       }},
      {"rollout", [&] { return rollouts(ctx, objects, options.Timeout); }},
  };
  for (size_t n = 0; n < stages.size(); ++n) {
    const std::string& name = stages[n].first;
    e->stage(p.Flow, name, static_cast<int>(n + 1));
    base::Result<void> r = stages[n].second();
    std::optional<base::Error> err;
    if (!r.ok()) err = cancelledOr(ctx, r.error());
    // Called on failure as well, so each stage that was announced is also closed.
    e->done(p.Flow, name, err);
    if (err) {
      // Only a failure of the first stage gets the mark, which lets callers tell a cluster problem
      // from one of the flow; the text stays the same.
      if (n == 0) return base::Error(err->Text(), *err).WithMark(ClusterFailure());
      return *err;
    }
  }
  return path;
}

base::Result<void> job::room(const base::Context& ctx, int64_t bytes) {
  // Without a shared engine or a Room hook there is no limit to ask about.
  if (e->Shared == nullptr || !e->Shared->Room) return base::Ok();
  return e->Shared->Room(ctx, *lw, bytes, [this](const std::string& m) { e->say("%s", m); });
}

base::Result<void> job::useCluster(const base::Context& ctx) {
  const model::Workspace& ws = workspace();
  const execx::DockerInterface& docker = e->dockerOf();
  if (ws.Registry.Local) TRY(docker.EnsureRegistry(ctx, static_cast<int>(ws.Registry.Port)));
  execx::Existence there = cl->Exists(ctx);
  if (there.error) return *there.error;
  if (there.exists) {
    e->say("reusing kind cluster '%s'", ws.Cluster.Name);
    int port = cl->HostPort(ctx, kEntrypointPort);
    // A port of 0 on either side means there is nothing to compare. A difference, say 8080 at
    // creation and 9090 now, only warns, and the cluster is reused with its old port.
    if (ws.Cluster.HostPort != 0 && port != 0 && port != ws.Cluster.HostPort)
      e->say(
          "warning: this cluster was created with the port %d, not %d (cluster.hostPort): "
          "'morlisk down' and run again to change it",
          port, ws.Cluster.HostPort);
  } else {
    ASSIGN_OR_RETURN(std::string folder, work());
    ASSIGN_OR_RETURN(int port, execx::FreePort(static_cast<int>(ws.Cluster.HostPort),
                                               kEntrypointPort, "cluster.hostPort"));
    if (e->Shared == nullptr) e->say("the entrypoint of the flows will be on http://localhost:%d", port);
    std::string config = base::JoinPath(folder, "kind-config.yaml");
    TRY(base::WriteFile(config, render::KindConfig(port, ws.Registry.Local), 0644));
    TRY(cl->Create(ctx, config));
  }
  // Image hosts are split into those on this machine and the rest, because the cluster is set up
  // differently for each. This runs for a reused cluster too, so hosts that are new in the catalog
  // are covered.
  Texts here, others;
  for (const auto& host : execx::ImageHosts(CatalogImages(*lw)))
    (execx::OnThisMachine(host) ? here : others).push_back(host);
  if (!here.empty()) TRY(cl->UseThisMachine(ctx, here));
  if (ws.Registry.Local) TRY(cl->UseRegistry(ctx, others));
  return base::Ok();
}

// Returns why the active flow must go, or an empty string. The flow is compared before the shape,
// so another flow is reported as such even if its shape differs too.
std::string replaces(const std::string& active_flow, const std::string& active_shape,
                     const k8s::Value& ns) {
  // Empty here means that nothing is active, not that something is kept; namespaceStage tells the
  // two apart by active.flow.
  if (active_flow.empty()) return "";
  if (active_flow != k8s::Annotation(ns, k8s::kFlowAnnotation))
    return base::Format("flow '%s' is active; replacing it (one flow per cluster for now)",
                        active_flow);
  if (active_shape != k8s::Annotation(ns, k8s::kShapeAnnotation))
    return base::Format(
        "flow '%s' has other services or infrastructure than the last time; starting it from "
        "scratch",
        active_flow);
  return "";
}

// Either keeps the namespace, with its agent token read back and its environment restored, or
// starts fresh with a new token and the seeding record forgotten.
base::Result<void> job::namespaceStage(const base::Context& ctx, const k8s::Value& ns) {
  execx::FlowShape active = cl->Active(ctx);
  std::string reason = replaces(active.flow, active.shape, ns);
  if (!active.flow.empty() && reason.empty()) {
    // A kept namespace keeps its agent: its token is the one in the namespace's Secret.
    auto token_read = readToken(ctx);
    if (token_read.ok()) {
      auto restored = cl->RestoreEnv(ctx);
      if (restored.error) return *restored.error;
      return base::Ok();
    }
    // The rules would keep this flow, but without its token the agent cannot be used, so it falls
    // through to a replacement.
    reason = base::Format(
        "the agent's token of flow '%s' cannot be read (%s); starting it from scratch",
        active.flow, token_read.error().Text());
  }
  fresh = true;
  ASSIGN_OR_RETURN(token, newToken());
  TRY(forgetSeeded());
  // At this point an empty reason can only mean that no flow was active, so there is no namespace
  // to delete.
  if (!reason.empty()) {
    e->say("%s", reason);
    TRY(cl->DeleteNamespace(ctx));
  }
  return base::Ok();
}

// Takes the list by value, as deploy still hands its own to the rollout stage.
base::Result<std::string> job::apply(const base::Context& ctx, k8s::Objects objects,
                                     const std::string& stamp, base::Duration timeout) {
  std::map<std::string, std::string> taken = render::TakeSecrets(objects, stamp);
  ASSIGN_OR_RETURN(std::string folder, work());
  const k8s::Value& ns = objects.front();
  // Logins and secrets go in before the first applyTo, so that they are present when the workloads
  // start.
  TRY(logins(ctx, ns, folder));
  TRY(putSecrets(ctx, ns, folder, taken));
  auto kinds = preparers();
  // With preparers the work takes two rounds: everything except mocks, proxies and services is
  // applied and awaited, then prepared, and only then do the rest follow. Services thus start
  // against infrastructure that is ready.
  if (!kinds.empty()) {
    k8s::Objects base_objects;
    for (const auto& o : objects) {
      std::string role = k8s::Role(o);
      if (role != "mock" && role != "proxy" && role != "service") base_objects.push_back(o);
    }
    TRY(applyTo(ctx, base::JoinPath(folder, "base.yaml"), base_objects));
    TRY(rollouts(ctx, base_objects, timeout));
    TRY(prepare(ctx, kinds));
  }
  std::string path = base::JoinPath(folder, "resources.yaml");
  // Applies the full list, including the objects of the first round, so resources.yaml describes
  // the whole flow.
  TRY(applyTo(ctx, path, objects));
  return path;
}

base::Result<void> job::applyTo(const base::Context& ctx, const std::string& path,
                                const k8s::Objects& objects) {
  ASSIGN_OR_RETURN(std::string text, k8s::ToYAML(objects));
  // The file must be written first, because the cluster is given its path and not the text.
  TRY(base::WriteFile(path, text, 0644));
  return cl->Apply(ctx, path);
}

base::Result<void> job::rollouts(const base::Context& ctx, const k8s::Objects& objects,
                                 base::Duration timeout) {
  // Only Deployments are awaited. During apply these are the ones of the first round, in the
  // rollout stage all of the flow's.
  Texts names;
  for (const auto& o : objects)
    if (k8s::Kind(o) == "Deployment") names.push_back(k8s::Name(o));
  e->say("waiting for %s", base::Join(names, ", "));
  return cl->WaitRollouts(ctx, names, timeout);
}

}  // namespace morlisk::engine
