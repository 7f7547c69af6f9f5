/*
 * Turns a workspace path into a running web server object: it resolves the path, binds the routes,
 * loads and validates the workspace for them, and stops the worker at the end. Handler ties each
 * route to a Server method through a weak pointer and, without a team, puts guard in front.
 * loadAll goes from refs to a view in a fixed order: check the refs, load, let the team's Prepare
 * change the workspace, validate, and read scenarios only if there were no errors. Close cancels
 * life_ and then collects the worker thread; the destructor relies on it.
 */
#include "ui/server.h"

#include <filesystem>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "http/router.h"
#include "load/validate.h"
#include "model/errors.h"
#include "ui/answers.h"

namespace morlisk::ui {

// Pairs of path and content. staticFiles keeps these views in a static map, so the data behind
// them must live as long as the program.
std::vector<std::pair<std::string_view, std::string_view>> appFiles();

namespace {

// The host of a Host header: without its port, a bracketed address without its brackets.
std::string hostPart(std::string_view host) {
  if (host.starts_with("[")) {
    size_t end = host.find(']');
    // A port must follow the bracket: in "[::1]:7070" the bracket is at 4 and the colon at 5, so
    // the three characters from 1 on, "::1", are returned.
    if (end != std::string_view::npos && end + 1 < host.size() && host[end + 1] == ':') {
      return std::string(host.substr(1, end - 1));
    }
    return std::string(host);
  }
  size_t colon = host.find(':');
  // Only a single colon marks a port. "localhost:7070" is cut at 9, while a bare "::1" has a
  // second colon and is returned whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

// Serves only requests addressed to this machine: a page of another site, or a name of
// another machine that resolves here (DNS rebinding), gets nothing.
http::Handler guard(http::Handler inner) {
  return [inner = std::move(inner)](http::Request& req, http::ResponseWriter& w) {
    // Set before any check, so that the refusals below carry these headers too.
    w.SetDefaults({{"Content-Security-Policy", "frame-ancestors 'self'"},
                   {"X-Content-Type-Options", "nosniff"}});
    std::string host = req.headers.Value("Host");
    std::string part = hostPart(host);
    if (part != "localhost" && part != "127.0.0.1" && part != "::1") {
      http::SendText(w, 403, "forbidden host");
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      std::string origin = req.headers.Value("Origin");
      // Compared with the full Host value, port included, so a page on another port of this
      // machine is refused as well. A request without an Origin, as command line clients send,
      // passes.
      if (!origin.empty() && origin != "http://" + host) {
        http::SendText(w, 403, "forbidden origin");
        return;
      }
      // An HTML form cannot send this content type, and a script of another site needs a CORS
      // preflight for it. The prefix match lets "application/json; charset=utf-8" through. DELETE
      // is not held to it.
      if (req.method == "POST" && !req.headers.Value("Content-Type").starts_with("application/json")) {
        http::SendText(w, 415, "expected application/json");
        return;
      }
    }
    inner(req, w);
  };
}

}  // namespace

std::vector<std::string> list(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(text, ",")) {
    std::string t(base::TrimSpace(piece));
    // Drops what is empty after trimming: "a, ,b" gives "a" and "b".
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

load::StringMap refsFrom(const http::Request& request) {
  load::StringMap refs;
  for (const std::string& piece : list(request.Query("ref"))) {
    // Splits at the first equals sign, so a ref may contain more of them: "orders=a=b" gives "a=b"
    // for orders. A piece without one is skipped without an error, and a service named twice keeps
    // its last ref.
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    refs[piece.substr(0, eq)] = piece.substr(eq + 1);
  }
  return refs;
}

base::Result<void> checkRefs(const load::StringMap& refs) {
  for (const auto& [service, ref] : refs) {
    bool bad = ref.starts_with("-") || ref.find("..") != std::string::npos;
    // The unsigned type matters: as a signed char, a byte of a UTF-8 name above 0x7f would be
    // negative and count as a control character.
    for (unsigned char c : ref) {
      if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
          c == '[' || c == '\\') {
        bad = true;
      }
    }
    if (bad) return model::Errorf("%q is not a git ref (service %s)", ref, service);
  }
  return base::Ok();
}

base::Result<std::shared_ptr<Server>> Server::New(const std::string& workspace_file,
                                                  const std::string& version,
                                                  std::shared_ptr<const ui::Team> team,
                                                  std::shared_ptr<Operator> engine) {
  std::string abs = workspace_file;
  // The path is made absolute once, so a later change of the current folder does not move the
  // workspace. The error below still names the path as it was given.
  if (!base::IsAbsPath(abs)) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return base::Errorf("cannot find the current folder: %s", ec.message());
    abs = base::JoinPath(cwd.string(), abs);
  }
  abs = base::CleanPath(abs);
  if (!base::Exists(abs)) {
    return model::Errorf("workspace file %s not found (use -w)", workspace_file);
  }
  // The constructor is private, so std::make_shared cannot call it. The object must be owned by a
  // shared_ptr, or weak_from_this in Handler gives an empty pointer and each route answers 503.
  return std::shared_ptr<Server>(
      new Server(Config{abs, version, std::move(team)}, std::move(engine)));
}

Server::Server(Config cfg, std::shared_ptr<Operator> engine)
    : cfg_(std::move(cfg)),
      engine_(std::move(engine)),
      history_(std::make_unique<history::Store>(base::DirName(cfg_.WorkspaceFile))) {
  // Cancelling through end_ ends life_; Close does this.
  auto [life, end] = base::Context::Background().WithCancel();
  life_ = life;
  end_ = end;
}

// Without Close, destroying a worker_ that is still joinable would end the program through
// std::terminate.
Server::~Server() { Close(); }

http::Handler Server::Handler(std::string user) {
  auto router = std::make_shared<http::Router>();
  std::weak_ptr<Server> weak = weak_from_this();
  auto route = [&](std::string_view pattern, void (Server::*fn)(call&)) {
    // The closure copies weak, fn and user because it outlives this call. It does not keep the
    // server alive between requests; self does so while one is being answered.
    router->Handle(pattern, [weak, fn, user](http::Request& req, http::ResponseWriter& w) {
      std::shared_ptr<Server> self = weak.lock();
      if (self == nullptr) {
        http::SendText(w, 503, "morlisk is stopping");
        return;
      }
      call c{req, w, user};
      ((*self).*fn)(c);
    });
  };
  route("GET /api/info", &Server::info);
  route("GET /api/workspace", &Server::workspace);
  route("GET /api/plan", &Server::plan);
  route("GET /api/cluster", &Server::cluster);
  route("GET /api/pods", &Server::pods);
  route("GET /api/tags", &Server::tags);
  route("GET /api/runs", &Server::listRuns);
  route("POST /api/runs", &Server::startRun);
  route("GET /api/runs/{id}", &Server::getRun);
  route("DELETE /api/runs/{id}", &Server::deleteRun);
  route("POST /api/runs/{id}/cancel", &Server::cancelRun);
  route("GET /api/runs/{id}/stream", &Server::stream);
  route("GET /api/runs/{id}/report.html", &Server::reportHTML);
  route("GET /api/runs/{id}/junit.xml", &Server::junit);
  route("GET /api/runs/{id}/bug", &Server::bug);
  route("GET /api/insights", &Server::insights);
  route("GET /api/coverage", &Server::coverage);
  // Has no method and takes what no other route matches, so an unknown path under /api/ also ends
  // in staticFiles.
  route("/{path...}", &Server::staticFiles);
  http::Handler h = [router](http::Request& req, http::ResponseWriter& w) {
    router->Serve(req, w);
  };
  return team() ? h : guard(std::move(h));
}

void Server::staticFiles(call& c) {
  // Built on the first request and shared by later ones; the language makes this initialization
  // thread-safe, and the map is only read afterwards.
  static const std::map<std::string_view, std::string_view> files = [] {
    std::map<std::string_view, std::string_view> m;
    for (const auto& [path, data] : appFiles()) m.emplace(path, data);
    return m;
  }();
  if (files.count("index.html") == 0) {
    http::SendText(c.w, 404,
                   "the UI was not built into this binary: build the browser app (web/) with "
                   "the project's build and build morlisk again");
    return;
  }
  if (c.req.method != "GET" && c.req.method != "HEAD") {
    http::SendText(c.w, 405, http::StatusLine(405), {{"Allow", "GET, HEAD"}});
    return;
  }
  std::string path = c.req.Param("path");
  if (path.empty()) path = "index.html";
  // The path is only a key into the embedded files and never reaches the file system.
  auto it = files.find(path);
  if (it == files.end()) {
    http::SendText(c.w, 404, "404 page not found");
    return;
  }
  c.w.Send(200, {{"Content-Type", contentTypeOf(path)}}, std::string(it->second));
}

base::Result<model::LoadedWorkspace> Server::workspaceFile() {
  ASSIGN_OR_RETURN(model::LoadedWorkspace ws, load::File(cfg_.WorkspaceFile));
  if (team() && cfg_.Team->Prepare) cfg_.Team->Prepare(ws);
  return ws;
}

base::Result<Server::loaded> Server::loadAll(const base::Context& ctx,
                                             const load::StringMap& refs, std::ostream* log,
                                             const std::vector<std::string>& flows) {
  // Comes first, because the loader below is handed these refs.
  TRY(checkRefs(refs));
  bool no_symlinks = team() && !cfg_.Team->Builds;
  ASSIGN_OR_RETURN(model::LoadedWorkspace ws, load::WorkspaceWith(ctx, cfg_.WorkspaceFile, refs, {},
                                                                  &sources_, no_symlinks, log));
  if (team() && cfg_.Team->Prepare) cfg_.Team->Prepare(ws);
  loaded l;
  workspaceView& m = l.map;
  const model::Workspace& w = *ws.Workspace;
  m.name = w.Name;
  m.file = ws.File;
  m.cluster = w.Cluster.Name;
  m.hostPort = w.Cluster.HostPort;
  m.registry = w.Registry.Local;
  m.imageTag = w.Defaults.ImageTag;
  load::Result v = load::Validate(ws);
  m.errors = v.Errors;
  m.warnings = v.Warnings;
  routes r = routesOf(ws);
  for (const std::string& name : ws.Names()) {
    m.services.push_back(viewOfService(ws, r, *ws.Services.at(name)));
  }
  // Validation errors are not a failed Result: the caller gets the map with its errors and
  // services but an empty catalog, and has to check for that before using it.
  if (!v.Errors.empty()) {
    l.ws = std::move(ws);
    return l;
  }
  std::string root = ws.Root();
  base::Result<corvinth::Catalog> catalog =
      corvinth::Load(ws, {root}, [](const std::string& p) { return p; }, flows);
  if (!catalog.ok()) return catalog.error();
  addScenarios(m, *catalog, root);
  l.catalog = std::move(*catalog);
  // Moved last, since the catalog is loaded from ws and the map is filled from it above.
  l.ws = std::move(ws);
  return l;
}

void Server::Close() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    end_();
    // Moving the thread out under the lock means that only one caller gets to join it; a further
    // Close finds nothing joinable and returns. The join happens after the lock is released, so a
    // worker that needs mu_ to finish can still take it.
    worker = std::move(worker_);
  }
  if (!worker.joinable()) return;
  // The worker holds the server too: when it drops the last reference, it cannot wait for
  // itself.
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();
  } else {
    worker.join();
  }
}

}  // namespace morlisk::ui
