/*
 * Serves several teams from one process and one cluster. New builds a site, an entry and a set of
 * hooks for each team; Run then takes the cluster lock, opens the listeners and blocks until its
 * context ends. A request under /t/<team>/ passes the login, the membership check and the
 * repository check before it reaches the team's site without that prefix, while a team's entry
 * port leads to its running environment. The sites call back through the hooks, which keep each
 * team in its own namespace and share the cluster's memory through rooms_. Shutdown closes the
 * sites and listeners before the lock is given back.
 */
#include "server/server.h"

#include <condition_variable>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "gitcache/cache.h"
#include "json/value.h"
#include "load/loader.h"
#include "model/errors.h"
#include "render/secrets.h"

namespace morlisk::server {
namespace {

constexpr int64_t kGiB = 1073741824;
// The largest login body in bytes; a longer one is answered like a wrong token, without being
// parsed.
constexpr size_t kLoginBody = 4096;
constexpr char kNoLogin[] = "log in, or send the token: Authorization: Bearer <token>";
constexpr char kNotInTeam[] = "you are not in this team";

// Parsed once in New and filled in by page. A non-empty User selects the team list, an empty one
// the login form, with Wrong and Blocked adding the line above it. The team links end in a slash,
// which spares the redirect in Handler.
constexpr char kPage[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Morlisk</title>
<style>
body { font-family: system-ui, sans-serif; margin: 0; background: #f6f7f9; color: #1d2330; }
main { max-width: 22rem; margin: 12vh auto; padding: 2rem; background: #fff; border-radius: 8px;
       box-shadow: 0 1px 4px rgba(0, 0, 0, .12); }
h1 { margin-top: 0; }
label, input, button { display: block; width: 100%; box-sizing: border-box; }
input { margin: .4rem 0 1rem; padding: .5rem; }
button { padding: .5rem; }
ul { padding-left: 1.2rem; }
.wrong { color: #b3261e; }
</style>
</head>
<body>
<main>
<h1>Morlisk</h1>
{{#User}}<p>{{User}}, choose a team:</p>
{{#Teams}}<ul>{{#Teams}}<li><a href="/t/{{.}}/">{{.}}</a></li>{{/Teams}}</ul>{{/Teams}}{{^Teams}}<p>You are in no team.</p>{{/Teams}}
<form method="post" action="/logout"><button type="submit">Log out</button></form>
{{/User}}{{^User}}{{#Wrong}}<p class="wrong">This token is not valid.</p>{{/Wrong}}{{#Blocked}}<p class="wrong">Too many failed logins from this address; try again in a minute.</p>{{/Blocked}}
<form method="post" action="/login">
<label for="token">Your token</label>
<input id="token" name="token" type="password" placeholder="Your token" autocomplete="current-password" required autofocus>
<button type="submit">Log in</button>
</form>
{{/User}}
</main>
</body>
</html>
)";

http::Headers plain() { return {{"Content-Type", "text/plain; charset=utf-8"}}; }

// Built with the JSON writer so that quotes and line breaks in an error text are escaped.
std::string errorBody(const std::string& text) {
  json::Value v = json::Value::EmptyObject();
  v["error"] = json::Value(text);
  return json::Write(v) + "\n";
}

// The cross-origin refusal: a request that changes something and that a browser marks as
// coming from another origin than the server's own (or the configured address).
bool crossOrigin(const http::Request& req, const std::string& trusted) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return false;
  std::string origin = req.headers.Value("Origin");
  if (!trusted.empty() && origin == trusted) return false;
  std::string site = req.headers.Value("Sec-Fetch-Site");
  // When the browser sends this header it decides alone: "same-origin" and "none" (a request the
  // user started directly) pass, "same-site" and "cross-site" are refused.
  if (!site.empty()) return site != "same-origin" && site != "none";
  // With neither header the request does not come from a current browser but from a client such as
  // a script, and passes.
  if (origin.empty()) return false;
  base::Result<base::Url> u = base::ParseUrl(origin);
  return !u.ok() || u->HostPort() != req.headers.Value("Host");
}

// The form value of a urlencoded body.
std::string formValue(const std::string& body, const std::string& key) {
  // A body that cannot be parsed and a missing key both give an empty string; of a repeated key
  // the first value counts, so token=a&token=b gives "a".
  base::Result<std::map<std::string, std::vector<std::string>>> q = base::ParseQuery(body);
  if (!q.ok()) return "";
  auto it = q->find(key);
  return it == q->end() || it->second.empty() ? "" : it->second.front();
}

// Removes the login cookie from a request that goes on to a team's own services.
void dropLogin(http::Request& req) {
  if (auth::bearer(req)) req.headers.Remove("Authorization");
  std::vector<std::string> kept;
  bool had = false;
  // A request may carry several Cookie headers. Their parts are gathered into one header without
  // the login, so "a=1; <login>; b=2" goes on as "a=1; b=2".
  for (const auto& [k, v] : req.headers.Entries()) {
    if (!base::EqualFold(k, "Cookie")) continue;
    had = true;
    for (const std::string& part : base::Split(v, ";")) {
      std::string_view p = base::TrimSpace(part);
      // The "=" is part of the comparison, so a cookie whose name merely begins like the login
      // cookie's is kept.
      if (!p.empty() && !p.starts_with(std::string(kCookie) + "=")) kept.emplace_back(p);
    }
  }
  if (!had) return;
  req.headers.Remove("Cookie");
  // If the login was the only cookie, the request goes on with no Cookie header at all.
  if (!kept.empty()) req.headers.Add("Cookie", base::Join(kept, "; "));
}

}  // namespace

// Updates the team's folder by fast-forward only: a local branch that has diverged makes git fail
// instead of creating a merge. What git prints is collected and used only in the error text.
base::Result<void> pull(const base::Context& ctx, const std::string& folder,
                        const std::function<void(std::string_view)>& log) {
  log("git pull\n");
  std::string merged;
  base::Command cmd{.program = "git", .args = {"-C", folder, "pull", "--ff-only", "--quiet"}};
  // Nobody sits at a terminal here; without this, git could wait for a user name or password
  // instead of failing.
  cmd.env["GIT_TERMINAL_PROMPT"] = "0";
  cmd.stdout_mode = base::Command::Output::kDiscard;
  cmd.stderr_mode = base::Command::Output::kDiscard;
  cmd.on_stdout = [&](std::string_view s) { merged += s; };
  cmd.on_stderr = [&](std::string_view s) { merged += s; };
  base::Result<base::ProcessResult> r = base::Run(ctx, cmd);
  // Here git could not be run to its end; the next check handles a git that ran and reported
  // failure.
  if (!r.ok()) {
    return model::Errorf("cannot update the workspace: git pull: %s", r.error().Text());
  }
  if (!r->ok()) {
    return model::Errorf("cannot update the workspace: git pull: %s", base::TrimSpace(merged));
  }
  return base::Ok();
}

Server::Server(Config cfg, std::string version) : cfg_(std::move(cfg)), version_(std::move(version)) {}

// Also covers a server that was never run or that New gave up halfway; after a finished Run it
// does nothing.
Server::~Server() { shutdown(); }

base::Result<std::unique_ptr<Server>> Server::New(Config cfg, std::string version, MakeSite make) {
  std::unique_ptr<Server> s(new Server(std::move(cfg), std::move(version)));
  // The login cookie is marked Secure when this server speaks TLS itself, and also when only the
  // public URL is https because something in front ends the TLS connection.
  bool secure = !s->cfg_.TLS.Cert.empty() || s->cfg_.URL.starts_with("https:");
  s->auth_ = std::make_unique<auth>(s->cfg_.Users, secure);
  // The callbacks keep this raw pointer. It stays valid when the unique_ptr is moved, since the
  // Server itself does not move.
  Server* self = s.get();
  s->rooms_ = std::make_unique<server::rooms>(
      [self](const base::Context& ctx) { return self->memory(ctx); },
      [self](const base::Context& ctx, const std::string& team) { return self->evict(ctx, team); },
      s->cfg_.Keep);
  ASSIGN_OR_RETURN(s->login_, report::Template::Parse("login", kPage));
  // Needs rooms_ to exist, because add registers the team there. The first team that fails ends
  // New.
  for (const auto& [name, t] : s->cfg_.Teams) TRY(s->add(name, t, make));
  return s;
}

// Team "alpha" gives the namespace "morlisk-alpha". An empty team is used for what concerns the
// whole cluster, such as the lock, the existence check and the node's memory.
execx::Cluster Server::cluster(const std::string& team) const {
  execx::Cluster c;
  c.Name = cfg_.Cluster;
  c.Namespace = "morlisk-" + team;
  return c;
}

base::Result<void> Server::add(const std::string& name, const Team& t, const MakeSite& make) {
  int64_t limit = t.Memory.empty() ? 0 : render::Bytes(t.Memory).first;
  rooms_->add(name, limit);
  team& tm = teams_[name];
  tm.entry = std::make_unique<server::entry>(
      [this, name](const base::Context& ctx) { return entrypoint(ctx, name); });
  std::string workspace = cfg_.path(t.Workspace);
  Hooks h;
  // Overrides whatever cluster and namespace the team's file names, so a workspace cannot be
  // deployed into another team's namespace. The change is made on a copy, because the loaded
  // workspace is held by a shared pointer that others may read.
  h.Prepare = [this, name](model::LoadedWorkspace& ws) {
    auto w = std::make_shared<model::Workspace>(*ws.Workspace);
    w->Cluster.Name = cfg_.Cluster;
    w->Cluster.Namespace = "morlisk-" + name;
    w->Cluster.HostPort = 0;
    ws.Workspace = w;
  };
  h.Room = [this](const base::Context& ctx, const std::string& ns, int64_t need,
                  const std::function<void(const std::string&)>& say) {
    return room(ctx, ns, need, say);
  };
  // The hooks keep this pointer, so the team's element must neither move nor be erased while its
  // site lives.
  team* tp = &tm;
  bool pulls = t.Pull;
  // The order matters: the team's turn in rooms_ comes first, then the entry to the old
  // environment is closed, then the folder is updated. The repository check is last because the
  // pull may have brought in other repositories.
  h.Before = [this, name, tp, pulls, workspace](
                 const base::Context& ctx,
                 const std::function<void(std::string_view)>& log) -> base::Result<void> {
    TRY(rooms_->begin(ctx, name));
    tp->began = true;
    tp->entry->close();
    if (pulls) TRY(pull(ctx, base::DirName(workspace), log));
    return confined(name);
  };
  // Ends only what Before began. If begin itself failed there is nothing to end, but after a
  // failed pull or check the flag is set and end still runs. Clearing it keeps a second call from
  // ending twice.
  h.After = [this, name, tp](const std::string& kind, bool ok) {
    if (tp->began) rooms_->end(name, kind, ok);
    tp->began = false;
  };
  h.LocalTag = "morlisk-dev-" + name;
  h.Builds = t.Builds;
  h.Secrets = t.Secrets.empty() ? "" : cfg_.path(t.Secrets);
  h.Timeout = cfg_.Timeout;
  h.HostPort = t.EntryPort;
  base::Result<std::unique_ptr<Site>> site = make(workspace, version_, std::move(h));
  if (!site.ok()) return base::Errorf("team %s: %w", name, site.error());
  tm.ui = std::move(*site);
  return base::Ok();
}

// Undoes the prefix that cluster() adds: "morlisk-alpha" becomes "alpha", the name under which
// rooms_ knows the team.
base::Result<void> Server::room(const base::Context& ctx, const std::string& ns, int64_t need,
                                const std::function<void(const std::string&)>& say) {
  std::string team(base::TrimPrefix(ns, "morlisk-"));
  return rooms_->take(ctx, team, need, say);
}

// Gives the bytes that the teams share: the remembered value, else the configured one as it
// stands, else the node's size less a reserve. The mutex is held during the query too, so callers
// arriving together ask the cluster once.
base::Result<int64_t> Server::memory(const base::Context& ctx) {
  std::lock_guard lock(memory_mu_);
  if (memory_ > 0) return memory_;
  if (auto [bytes, ok] = render::Bytes(cfg_.Memory); ok && bytes > 0) {
    memory_ = bytes;
    return memory_;
  }
  ASSIGN_OR_RETURN(std::string node, cluster("").NodeMemory(ctx));
  auto [bytes, ok] = render::Bytes(node);
  if (!ok) {
    return model::Errorf(
        "the cluster says that it has '%s' of memory: set 'memory' in the configuration of the "
        "server",
        node);
  }
  // One GiB of the node is held back: 8 GiB, 8589934592 bytes, leaves 7516192768. On a node of 1
  // GiB or less the result is zero or negative; it is returned but not remembered, so the next
  // call asks again.
  int64_t total = bytes - kGiB;
  if (total > 0) memory_ = total;
  return total;
}

// Closes the forwarding before the environment behind it goes. Where no flow is active, the
// namespace is left alone.
base::Result<void> Server::evict(const base::Context& ctx, const std::string& team) {
  teams_.at(team).entry->close();
  execx::Cluster c = cluster(team);
  if (c.Active(ctx).flow.empty()) return base::Ok();
  return c.DeleteNamespace(ctx);
}

base::Result<execx::Forwarding> Server::entrypoint(const base::Context& ctx,
                                                   const std::string& team) {
  execx::Cluster c = cluster(team);
  ASSIGN_OR_RETURN(execx::Entry e, c.Entrypoint(ctx));
  // The port-forward outlives the request that opened it.
  return c.Forward(ctx.WithoutCancel(), e.service, e.port);
}

// Tells rooms_ about the limits already set in the cluster. Run calls it before a listener opens,
// so the first request meets these figures. A team whose limits cannot be read is logged and
// skipped, and the others still count.
void Server::measure(const base::Context& ctx) {
  for (const auto& [name, t] : teams_) {
    base::Result<std::vector<std::string>> limits = cluster(name).Limits(ctx);
    if (!limits.ok()) {
      dated(base::Format("team %s: %v", name, limits.error().Text()));
      continue;
    }
    for (const std::string& l : *limits) rooms_->measured(name, render::Bytes(l).first);
  }
}

// Reads the workspace from disk at each call, since the file can change while the server runs.
// Services without a repository are not checked.
base::Result<void> Server::confined(const std::string& team) const {
  base::Result<model::LoadedWorkspace> ws = load::File(cfg_.path(cfg_.Teams.at(team).Workspace));
  // A workspace that does not load is the web interface's to report.
  if (!ws.ok()) return base::Ok();
  for (const auto& [name, ref] : ws->Workspace->Services) {
    if (!ref.Repo.empty() && !transportAllowed(ref.Repo, cfg_.Transports)) {
      return model::Errorf("services.%s: this server reaches repositories only by %s, not as %s",
                           name, base::Join(cfg_.Transports, ", "), gitcache::Redact(ref.Repo));
    }
  }
  return base::Ok();
}

http::Handler Server::Handler() {
  std::string trusted(base::TrimSuffix(cfg_.URL, "/"));
  return [this, trusted](http::Request& req, http::ResponseWriter& w) {
    w.SetDefaults({{"Content-Security-Policy", "frame-ancestors 'self'"},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Referrer-Policy", "same-origin"}});
    if (crossOrigin(req, trusted)) {
      w.Send(403, plain(), "cross-origin request refused\n");
      return;
    }
    const std::string& path = req.path;
    bool get = req.method == "GET" || req.method == "HEAD";
    if (path == "/healthz" && get) {
      w.Send(200, plain(), "ok\n");
    } else if (path == "/" && get) {
      page(req, w, 200, false);
    } else if (path == "/login" && req.method == "POST") {
      std::string address = auth::hostOf(req.remote_addr);
      // Comes before the token is looked at, so even a correct one gets 429 while the address is
      // blocked.
      if (auth_->blocked(address)) {
        page(req, w, 429, false);
        return;
      }
      std::optional<std::string> set;
      if (req.body.size() <= kLoginBody) set = auth_->login(formValue(req.body, "token"), address);
      if (!set) {
        page(req, w, 401, true);
        return;
      }
      // Status 303 makes the browser fetch / with GET, so reloading the page does not send the
      // token again.
      w.Send(303, {{"Location", "/"}, {"Set-Cookie", *set}}, "");
    } else if (path == "/logout" && req.method == "POST") {
      w.Send(303, {{"Location", "/"}, {"Set-Cookie", auth_->logout(req)}}, "");
    } else if (path.starts_with("/t/") && path.find('/', 3) != std::string::npos) {
      ofTeam(req, w);
    } else if (path.starts_with("/t/") && path.size() > 3) {
      // The search for the next slash starts behind "/t/": "/t/alpha/" went to ofTeam above,
      // "/t/alpha?x=1" is sent on to "/t/alpha/?x=1", and a bare "/t/" ends as 404. The added
      // slash lets relative links resolve below the team.
      w.Send(301, {{"Location", path + "/" + (req.raw_query.empty() ? "" : "?" + req.raw_query)}}, "");
    } else if (path == "/" || path == "/healthz" || path == "/login" || path == "/logout") {
      w.Send(405, plain(), "Method Not Allowed\n");
    } else {
      w.Send(404, plain(), "404 page not found\n");
    }
  };
}

void Server::page(const http::Request& req, http::ResponseWriter& w, int status, bool wrong) {
  // A blocked address sees the login form with the notice, even if its request carries a valid
  // cookie.
  std::string user = status == 429 ? "" : auth_->user(req);
  report::Data::List teams;
  if (!user.empty()) {
    const User& u = cfg_.Users.at(user);
    for (const auto& [name, t] : cfg_.Teams) {
      if (u.in(name)) teams.emplace_back(name);
    }
  }
  report::Data::Record data{{"User", report::Data(user)},
                            {"Teams", report::Data(std::move(teams))},
                            {"Wrong", report::Data(wrong)},
                            {"Blocked", report::Data(status == 429)}};
  base::Result<std::string> html = login_.Render(report::Data(std::move(data)));
  if (!html.ok()) {
    dated(html.error().Text());
    w.Send(500, plain(), "500 Internal Server Error\n");
    return;
  }
  // The page depends on who is logged in; a stored copy could still show the teams after logout.
  w.Send(status, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
         *html);
}

// Expects a path with a slash after the team's name, which Handler has checked. For
// /t/alpha/api/flows that slash is at index 8, so the name is "alpha" and the rest "/api/flows".
void Server::ofTeam(http::Request& req, http::ResponseWriter& w) {
  size_t slash = req.path.find('/', 3);
  base::Result<std::string> name = base::PathUnescape(req.path.substr(3, slash - 3));
  std::string rest = req.path.substr(slash);
  // Applies only to requests with a bearer token; someone already logged in by cookie is not shut
  // out by failed logins from the same address.
  if (auth::bearer(req) && auth_->blocked(auth::hostOf(req.remote_addr))) {
    w.Send(429, plain(), errorBody("too many failed logins from this address; try again in a minute"));
    return;
  }
  std::string user = auth_->user(req);
  if (user.empty()) {
    // A program calling the API needs a status it can act on, while a browser is sent to the login
    // form.
    if (rest.starts_with("/api/")) {
      w.Send(401, {{"Content-Type", "text/plain; charset=utf-8"}, {"WWW-Authenticate", "Bearer"}},
             errorBody(kNoLogin));
    } else {
      w.Send(303, {{"Location", "/"}}, "");
    }
    return;
  }
  auto it = name.ok() ? teams_.find(*name) : teams_.end();
  // An unknown team and a team the user is not in get the same answer, so it does not reveal which
  // teams exist. The test on it also keeps *name from being read when unescaping failed.
  if (it == teams_.end() || !cfg_.Users.at(user).in(*name)) {
    w.Send(403, plain(), errorBody(kNotInTeam));
    return;
  }
  if (base::Result<void> c = confined(*name); !c.ok()) {
    w.Send(403, plain(), errorBody(c.error().Text()));
    return;
  }
  // The target loses its prefix just as the path does, so the site sees both as if it were served
  // at the root.
  size_t cut = req.target.find('/', 3);
  req.target = cut == std::string::npos ? "/" : req.target.substr(cut);
  req.path = rest;
  it->second.ui->Serve(req, w, user);
}

// Checks login and membership as ofTeam does, but answers with plain text and no redirect to a
// login page, because the paths on this port belong to the team's own application.
http::Handler Server::entryHandler(const std::string& name) {
  return [this, name](http::Request& req, http::ResponseWriter& w) {
    // Only the team's own people reach its running environment.
    if (auth::bearer(req) && auth_->blocked(auth::hostOf(req.remote_addr))) {
      w.Send(429, plain(), "too many failed logins from this address; try again in a minute\n");
      return;
    }
    std::string user = auth_->user(req);
    if (user.empty()) {
      w.Send(401, {{"Content-Type", "text/plain; charset=utf-8"}, {"WWW-Authenticate", "Bearer"}},
             std::string(kNoLogin) + "\n");
      return;
    }
    if (!cfg_.Users.at(user).in(name)) {
      w.Send(403, plain(), std::string(kNotInTeam) + "\n");
      return;
    }
    // Must follow the checks above, which need the login, and precede the forwarding, so that the
    // team's application does not receive credentials for this server.
    dropLogin(req);
    teams_.at(name).entry->ServeHTTP(req, w);
  };
}

base::Result<void> Server::Run(const base::Context& ctx, std::ostream& out) {
  execx::Cluster all = cluster("");
  // Taken before anything else, so a second server on the same cluster stops here without having
  // opened a port.
  ASSIGN_OR_RETURN(execx::Release release, all.Lock(ctx, "morlisk server", nullptr));
  // Every failure after the lock goes through here: listeners already open are closed first, then
  // the lock is released.
  auto fail = [&](base::Error e) -> base::Result<void> {
    shutdown();
    release();
    return e;
  };
  execx::Existence exists = all.Exists(ctx);
  if (exists.error) return fail(*exists.error);
  if (exists.exists) measure(ctx);

  std::string host, port;
  splitHostPort(cfg_.Listen, host, port);
  if (reachable(cfg_.Listen) && cfg_.TLS.Cert.empty()) {
    dated(base::Format(
        "warning: tokens reach %s in the clear; only what stands in front of the server (plaintext: "
        "true) keeps them from the network",
        cfg_.Listen));
  }
  auto start = [&](const std::string& address, int p, http::Handler handler,
                   bool tls) -> base::Result<void> {
    http::ServerOptions o{.address = address, .port = p};
    o.idle_timeout = std::chrono::seconds(10);
    if (tls) {
      o.cert_file = cfg_.path(cfg_.TLS.Cert);
      o.key_file = cfg_.path(cfg_.TLS.Key);
    }
    auto srv = std::make_unique<http::Server>(o);
    srv->Handle("/{rest...}", std::move(handler));
    // An IPv6 address needs brackets to set it apart from the port: "::1" with 8080 is shown as
    // "[::1]:8080".
    std::string shown = address.find(':') != std::string::npos
                            ? base::Format("[%s]:%d", address, p)
                            : base::Format("%s:%d", address, p);
    if (base::Result<void> r = srv->Start(); !r.ok()) {
      return base::Errorf("cannot listen on %s: %v", shown, r.error().Text());
    }
    // Only a listener that has started is kept, so shutdown stops none that failed.
    listeners_.push_back(std::move(srv));
    return base::Ok();
  };
  if (base::Result<void> r = start(host, std::stoi(port), Handler(), !cfg_.TLS.Cert.empty());
      !r.ok()) {
    return fail(r.error());
  }
  for (const auto& [name, t] : cfg_.Teams) {
    // Port 0 means that the team has no entry listener.
    if (t.EntryPort == 0) continue;
    if (base::Result<void> r = start(host, t.EntryPort, entryHandler(name), false); !r.ok()) {
      return fail(r.error());
    }
  }
  std::string shown = cfg_.URL;
  if (shown.empty()) shown = (cfg_.TLS.Cert.empty() ? "http://" : "https://") + cfg_.Listen;
  std::vector<std::string> names;
  for (const auto& [name, t] : cfg_.Teams) names.push_back(name);
  out << base::Format("Morlisk server on %s  (cluster %s, teams: %s)\nCtrl+C to stop\n", shown,
                      cfg_.Cluster, base::Join(names, ", "))
      << std::flush;

  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // The predicate stays false and nothing else notifies cv, so the wait ends only when ctx is
  // cancelled.
  ctx.Wait(lock, cv, [] { return false; });
  lock.unlock();
  out << "\nstopping...\n" << std::flush;
  // The lock is released last, so another holder cannot start on the cluster while this server's
  // sites are still closing.
  shutdown();
  release();
  return base::Ok();
}

// Reached from Run, from its failure path and from the destructor; closed_ lets only the first
// call do the work.
void Server::shutdown() {
  if (closed_) return;
  closed_ = true;
  for (auto& [name, t] : teams_) {
    // The site may be missing: add creates the entry first, and a failing factory leaves the team
    // without a ui.
    if (t.ui) t.ui->Close();
    if (t.entry) t.entry->close();
  }
  for (auto& l : listeners_) l->Stop(std::chrono::seconds(1));
  listeners_.clear();
}

}  // namespace morlisk::server
