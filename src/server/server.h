// The team server: one kind cluster shared by several teams. Every team gets a web interface
// of its own under "/t/<team>/" over its own copy of a workspace, a namespace, a memory room
// and, when configured, an entry listener. People log in with a token; programs send it as a
// bearer token. The server holds the cluster lock for its whole life.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "execx/cluster.h"
#include "http/server.h"
#include "model/workspace.h"
#include "report/html.h"
#include "server/auth.h"
#include "server/config.h"
#include "server/entry.h"
#include "server/rooms.h"

namespace morlisk::server {

// The hooks through which the team server drives one team's web interface.
struct Hooks {
  // Changes the loaded workspace before anything reads it.
  std::function<void(model::LoadedWorkspace&)> Prepare;
  // Asks for room for a deploy into a namespace (the engine's shared room callback).
  std::function<base::Result<void>(const base::Context&, const std::string& ns, int64_t need,
                                   const std::function<void(const std::string&)>& say)>
      Room;
  // Before each run, with the run's context and its log; a failure fails the run.
  std::function<base::Result<void>(const base::Context&,
                                   const std::function<void(std::string_view)>& log)>
      Before;
  // After each run, with the request's kind and whether the run succeeded.
  std::function<void(const std::string& kind, bool ok)> After;
  std::string LocalTag;
  bool Builds = false;
  std::string Secrets;
  base::Duration Timeout{};
  int HostPort = 0;
};

// What the team server needs of one team's web interface.
class Site {
 public:
  virtual ~Site() = default;
  // Serves a request whose path no longer holds the team's prefix, for the user.
  virtual void Serve(http::Request& req, http::ResponseWriter& w, const std::string& user) = 0;
  // Cancels the running and queued runs and waits for them.
  virtual void Close() = 0;
};

// Makes a team's web interface from its workspace file, the version and the hooks.
using MakeSite = std::function<base::Result<std::unique_ptr<Site>>(
    const std::string& workspace, const std::string& version, Hooks hooks)>;

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(Config cfg, std::string version,
                                                   MakeSite make);
  ~Server();

  // Serves until the context ends (no error) or something fails; the banner goes to `out`.
  base::Result<void> Run(const base::Context& ctx, std::ostream& out);
  // The handler of the main listener.
  http::Handler Handler();
  // The handler of a team's entry listener.
  http::Handler entryHandler(const std::string& team);

  // The room callback of every team's engine.
  base::Result<void> room(const base::Context& ctx, const std::string& ns, int64_t need,
                          const std::function<void(const std::string&)>& say);
  server::rooms& rooms() { return *rooms_; }
  server::auth& logins() { return *auth_; }

 private:
  struct team {
    std::unique_ptr<Site> ui;
    std::unique_ptr<server::entry> entry;
    // Set while a run that has taken the team's room is under way.
    bool began = false;
  };

  Server(Config cfg, std::string version);
  base::Result<void> add(const std::string& name, const Team& t, const MakeSite& make);
  execx::Cluster cluster(const std::string& team) const;
  base::Result<int64_t> memory(const base::Context& ctx);
  base::Result<execx::Forwarding> entrypoint(const base::Context& ctx, const std::string& team);
  base::Result<void> evict(const base::Context& ctx, const std::string& team);
  void measure(const base::Context& ctx);
  // Whether the team's workspace keeps to what the server allows; the refusal otherwise.
  base::Result<void> confined(const std::string& team) const;
  void page(const http::Request& req, http::ResponseWriter& w, int status, bool wrong);
  void ofTeam(http::Request& req, http::ResponseWriter& w);
  void shutdown();

  Config cfg_;
  std::string version_;
  std::unique_ptr<auth> auth_;
  std::unique_ptr<server::rooms> rooms_;
  std::map<std::string, team> teams_;
  report::Template login_;
  std::mutex memory_mu_;
  int64_t memory_ = 0;
  std::vector<std::unique_ptr<http::Server>> listeners_;
  bool closed_ = false;
};

// git pull --ff-only in the folder, its line written to the run's log.
base::Result<void> pull(const base::Context& ctx, const std::string& folder,
                        const std::function<void(std::string_view)>& log);

}  // namespace morlisk::server
