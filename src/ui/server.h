// The web interface of one workspace: a JSON API under "/api/" over the workspace, the cluster
// and the run history, a queue of runs carried out one at a time by one worker, the live event
// stream of a run, and the browser app built into the program. Locally (`ui`) a guard in front
// of every route serves only requests addressed to this machine; the team server makes one
// server per team, mounts its handler under "/t/<team>" and steers it through `Team`.
//
//   ASSIGN_OR_RETURN(auto server, ui::Server::New(file, version, nullptr, engine));
//   http_server.Handle("/{path...}", server->Handler());
//   ...
//   server->Close();  // cancels every run and waits for the worker
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "corvinth/catalog.h"
#include "history/run.h"
#include "history/store.h"
#include "http/server.h"
#include "load/loader.h"
#include "model/workspace.h"
#include "ui/operator.h"
#include "ui/workspace_map.h"

namespace morlisk::ui {

// The team server's hooks for one team.
struct Team {
  // Called with every workspace a request or run loads, before anything is read from it; may
  // change it (the cluster name, the team's namespace).
  std::function<void(model::LoadedWorkspace&)> Prepare;
  // Put into every engine this server makes.
  std::shared_ptr<engine::Shared> Shared;
  // Called by the worker before a run's operation, with the run's context; an error ends the
  // run with it.
  std::function<base::Result<void>(const base::Context& ctx, history::Run& run)> Before;
  // Called by the worker after a run, before it is finished and saved: the request's kind and
  // whether the run ended without error.
  std::function<void(const std::string& kind, bool ok)> After;
  std::string LocalTag;
  // Whether the team may build services from local sources.
  bool Builds = false;
  std::string Secrets;
  // Above zero: the longest time one run may take.
  base::Duration Timeout{0};
  // The port that the cluster route reports as `hostPort`.
  int HostPort = 0;
};

struct Config {
  // Absolute.
  std::string WorkspaceFile;
  std::string Version;
  std::shared_ptr<const ui::Team> Team;
};

// The queue holds at most this many runs, the running one included.
inline constexpr size_t kMaxQueue = 51;
// The keep-alive period of an event stream.
inline constexpr base::Duration kPingEvery = std::chrono::seconds(20);
// The largest request body the API reads (the run requests are small).
inline constexpr uint64_t kMaxBody = 1 << 20;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // A server for the workspace file (only its existence is checked). `team` is absent in local
  // mode; `engine` carries out the runs.
  static base::Result<std::shared_ptr<Server>> New(const std::string& workspace_file,
                                                   const std::string& version,
                                                   std::shared_ptr<const ui::Team> team,
                                                   std::shared_ptr<Operator> engine);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler of every route, over a new route table, wrapped in the local guard without a
  // team. `user` is the logged-in user of the team server (who the info route names and who
  // starts a run); the team server asks for a handler per request.
  http::Handler Handler(std::string user = "");
  // Cancels every queued and running run and waits for the worker to end. The HTTP listener
  // is the caller's to stop.
  void Close();

  const Config& config() const { return cfg_; }
  // The keep-alive period of the event streams (tests shorten it).
  void SetPingEvery(base::Duration d) { ping_every_ = d; }
  history::Store& history() { return *history_; }

  // The loaded workspace, the catalog (none when the workspace has validation errors) and the
  // map, loading the scenarios of `flows` (empty: all) with the full check.
  struct loaded {
    model::LoadedWorkspace ws;
    std::optional<corvinth::Catalog> catalog;
    workspaceView map;
  };
  base::Result<loaded> loadAll(const base::Context& ctx, const load::StringMap& refs,
                               std::ostream* log, const std::vector<std::string>& flows);

 private:
  struct turn {
    history::RunPtr run;
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
  };
  // One request to a route: the request, its answer, and the user of the team server.
  struct call {
    http::Request& req;
    http::ResponseWriter& w;
    const std::string& user;
  };

  Server(Config cfg, std::shared_ptr<Operator> engine);
  bool team() const { return cfg_.Team != nullptr; }
  base::Result<model::LoadedWorkspace> workspaceFile();

  // Read routes.
  void info(call& c);
  void workspace(call& c);
  void plan(call& c);
  void cluster(call& c);
  void pods(call& c);
  void tags(call& c);
  void listRuns(call& c);
  void getRun(call& c);
  void deleteRun(call& c);
  void reportHTML(call& c);
  void junit(call& c);
  void bug(call& c);
  void insights(call& c);
  void coverage(call& c);
  void staticFiles(call& c);
  void runFile(call& c, const std::string& path);
  // The run queue.
  void startRun(call& c);
  void cancelRun(call& c);
  void work();
  void execute(const std::shared_ptr<turn>& t);
  base::Result<void> operate(const base::Context& ctx, history::Run& run);
  base::Result<void> test(const base::Context& ctx, history::Run& run, const loaded& l,
                          const EngineSetup& setup, const plan::PlanChoices& choices);
  void finish(const history::RunPtr& run, const std::optional<base::Error>& err);
  // The event stream.
  void stream(call& c);

  Config cfg_;
  std::shared_ptr<Operator> engine_;
  std::unique_ptr<history::Store> history_;
  load::Sources sources_;
  base::Context life_ = base::Context::Background();
  base::CancelFunc end_;

  base::Duration ping_every_ = kPingEvery;

  std::mutex mu_;
  std::deque<std::shared_ptr<turn>> queue_;
  std::thread worker_;
};

// The pieces of a comma-separated list, trimmed, without empty ones.
std::vector<std::string> list(const std::string& text);
// The git refs of a request's first `ref` parameter: "service=ref" pieces.
load::StringMap refsFrom(const http::Request& request);
// Refuses git refs that git could read as something else than a ref (an option, a range, a
// control character), naming the service.
base::Result<void> checkRefs(const load::StringMap& refs);

}  // namespace morlisk::ui
