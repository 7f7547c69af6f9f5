// The read routes of the web API: the workspace, a plan, the cluster, the image tags and the
// run history, and the one route that deletes a stored run.
#include "base/files.h"
#include "base/text.h"
#include "coverage/coverage.h"
#include "execx/cluster.h"
#include "execx/docker.h"
#if __has_include("execx/pods.h")
#include "execx/pods.h"
#endif
#include "history/insights.h"
#include "load/loader.h"
#include "model/errors.h"
#include "plan/entry.h"
#include "ui/answers.h"
#include "ui/server.h"

namespace morlisk::ui {

namespace {

// Where flows publish their entrypoint on the control-plane node.
constexpr int kEntryPort = 30080;

// Built at the first call and kept for the life of the process, which is why a reference can be
// returned. The routes that need the catalog answer with it when loading gave none.
const base::Error& workspaceHasErrors() {
  static const base::Error err = model::Error("the workspace has errors; see the map");
  return err;
}

}  // namespace

// In team mode the workspace is named without its folders: "/srv/shop/morlisk-workspace.yaml" is
// shown as "morlisk-workspace.yaml". Whether services can be built then comes from the team's
// settings.
void Server::info(call& c) {
  json::Object o;
  o["version"] = cfg_.Version;
  o["workspace"] = cfg_.WorkspaceFile;
  o["builds"] = true;
  if (team()) {
    o["workspace"] = base::BaseName(cfg_.WorkspaceFile);
    o["builds"] = cfg_.Team->Builds;
    o["user"] = c.user;
  }
  writeJSON(c.w, json::Value(std::move(o)));
}

// Does not ask for a catalog, unlike the plan and coverage routes, so the map can be shown where
// those two refuse.
void Server::workspace(call& c) {
  base::Result<loaded> l = loadAll(c.req.ctx, refsFrom(c.req), nullptr, {});
  if (!l.ok()) return writeError(c.w, 400, l.error());
  writeJSON(c.w, agentapi::ToValue(l->map));
}

void Server::plan(call& c) {
  base::Result<loaded> l = loadAll(c.req.ctx, refsFrom(c.req), nullptr, {});
  if (!l.ok()) return writeError(c.w, 400, l.error());
  // Must come before the catalog is used below: loading can succeed and still leave it empty.
  if (!l->catalog) return writeError(c.w, 400, workspaceHasErrors());
  base::Result<corvinth::FlowPtr> flow = l->catalog->Get(c.req.Query("flow"));
  if (!flow.ok()) return writeError(c.w, 400, flow.error());
  plan::PlanChoices choices;
  choices.Local = list(c.req.Query("local"));
  choices.With = list(c.req.Query("with"));
  choices.Mock = list(c.req.Query("mock"));
  choices.Tag = c.req.Query("tag");
  base::Result<plan::Plan> p = plan::PlanFor(l->ws, **flow, choices);
  if (!p.ok()) return writeError(c.w, 400, p.error());
  writeJSON(c.w, plan::ToJSON(plan::ViewOf(*p)));
}

void Server::cluster(call& c) {
  base::Result<model::LoadedWorkspace> ws = workspaceFile();
  if (!ws.ok()) return writeError(c.w, 400, ws.error());
  execx::Cluster k = execx::ClusterOf(ws->Workspace->Cluster);
  json::Object o;
  o["name"] = k.Name;
  std::vector<std::string> problems = engine_->CheckTools(c.req.ctx);
  execx::Existence e = k.Exists(c.req.ctx);
  // A failed look-up does not fail the request. Its text joins the problems and the cluster counts
  // as absent, so the answer has no "activeFlow" or "hostPort".
  if (e.error) {
    problems = engine_->CheckTools(c.req.ctx);
    problems.push_back(e.error->Text());
    e.exists = false;
  }
  o["problems"] = problems.empty() ? json::Value() : agentapi::ToValue(problems);
  o["exists"] = e.exists;
  if (e.exists) {
    o["activeFlow"] = k.Active(c.req.ctx).flow;
    // A team server reports the port from its settings; otherwise the cluster is asked which host
    // port leads to `kEntryPort`.
    o["hostPort"] = team() ? cfg_.Team->HostPort : k.HostPort(c.req.ctx, kEntryPort);
  }
  {
    // The worker leaves a run at the front of the queue until it has ended, so the front is the
    // busy one and the rest are waiting: with three entries "queued" is 2. `mu_` keeps the queue
    // from changing between the two reads.
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_.empty()) {
      o["busy"] = queue_.front()->run->ID;
      o["queued"] = static_cast<int64_t>(queue_.size() - 1);
    }
  }
  writeJSON(c.w, json::Value(std::move(o)));
}

void Server::pods(call& c) {
  base::Result<model::LoadedWorkspace> ws = workspaceFile();
  if (!ws.ok()) return writeError(c.w, 400, ws.error());
  execx::Cluster k = execx::ClusterOf(ws->Workspace->Cluster);
  execx::Existence e = k.Exists(c.req.ctx);
  // No cluster, or one that cannot be looked up, is answered as no pods. A cluster that exists but
  // fails to list its pods gives a 502 instead.
  if (e.error || !e.exists) return writeJSON(c.w, json::Value::EmptyArray());
#if __has_include("execx/pods.h")
  base::Result<std::vector<execx::Pod>> pods = k.Pods(c.req.ctx);
  if (!pods.ok()) return writeError(c.w, 502, pods.error());
  writeJSON(c.w, execx::ToJson(*pods));
#else
  writeJSON(c.w, json::Value::EmptyArray());
#endif
}

void Server::tags(call& c) {
  json::Object o;
  o["tags"] = json::Value::EmptyArray();
  o["problem"] = "";
  // In team mode the list stays empty: neither the workspace nor Docker is asked.
  if (!team()) {
    base::Result<loaded> l = loadAll(c.req.ctx, refsFrom(c.req), nullptr, {});
    if (!l.ok()) return writeError(c.w, 400, l.error());
    auto s = l->ws.Service(c.req.Query("service"));
    if (!s.ok()) return writeError(c.w, 404, s.error());
    const auto& m = (*s)->Manifest;
    // A service without a manifest, an image or a repository name is no error; its tag list is
    // just empty. An unknown service is a 404.
    if (m != nullptr && m->Image && !m->Image->Repository.empty()) {
      o["tags"] = agentapi::ToValue(execx::Docker{}.Tags(c.req.ctx, m->Image->Repository));
    }
  }
  writeJSON(c.w, json::Value(std::move(o)));
}

void Server::listRuns(call& c) {
  writeJSON(c.w, json::Value(agentapi::ToValue(history_->List())));
}

void Server::getRun(call& c) {
  history::RunPtr run = history_->Get(c.req.Param("id"));
  if (run == nullptr) return notFound(c.w);
  writeJSON(c.w, agentapi::ToValue(*run->Snapshot()));
}

void Server::deleteRun(call& c) {
  base::Result<void> r = history_->Delete(c.req.Param("id"));
  if (!r.ok()) return writeError(c.w, 400, r.error());
  c.w.Send(204, {}, "");
}

void Server::reportHTML(call& c) {
  std::string id = c.req.Param("id");
  // The id comes from the URL, so it must name a run in the history before a file path is made
  // from it. The JUnit route does the same.
  if (history_->Get(id) == nullptr) return notFound(c.w);
  serveFile(c.req, c.w, history_->ReportFile(id));
}

void Server::junit(call& c) {
  std::string id = c.req.Param("id");
  if (history_->Get(id) == nullptr) return notFound(c.w);
  serveFile(c.req, c.w, history_->JUnitFile(id));
}

void Server::bug(call& c) {
  history::RunPtr run = history_->Get(c.req.Param("id"));
  if (run == nullptr) return notFound(c.w);
  auto [markdown, found] = run->Snapshot()->Bug(c.req.Query("scenario"));
  // An unknown run and a scenario for which the run has no bug text both end in a 404.
  if (!found) return notFound(c.w);
  json::Object o;
  o["markdown"] = markdown;
  writeJSON(c.w, json::Value(std::move(o)));
}

void Server::insights(call& c) {
  // Needs just the failures section of the workspace file, so the services are not loaded.
  base::Result<model::LoadedWorkspace> ws = workspaceFile();
  if (!ws.ok()) return writeError(c.w, 400, ws.error());
  writeJSON(c.w, agentapi::ToValue(history_->Insights(ws->Workspace->Failures)));
}

void Server::coverage(call& c) {
  // Loaded with no refs, unlike the map and the plan, which take them from the request.
  base::Result<loaded> l = loadAll(c.req.ctx, {}, nullptr, {});
  if (!l.ok()) return writeError(c.w, 400, l.error());
  if (!l->catalog) return writeError(c.w, 400, workspaceHasErrors());
  // Sets the loaded workspace and its flows against what the stored runs observed.
  writeJSON(c.w, agentapi::ToValue(coverage::Of(l->ws, *l->catalog, history_->Observed())));
}

}  // namespace morlisk::ui
