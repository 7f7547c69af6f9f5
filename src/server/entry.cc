/*
 * Passes a team's requests on through a port-forward that is opened on first need and kept for
 * later requests. ServeHTTP asks target for the address and hands it to forward; when that fails,
 * it closes the port-forward, so that the next request opens a fresh one. The mutex guards the
 * stored address and its stop function but is not held while a request is forwarded, so requests
 * run side by side and close can come while some are under way.
 */
#include "server/entry.h"

#include <ctime>
#include <iostream>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "http/client.h"
#include "server/auth.h"

namespace morlisk::server {

void dated(const std::string& message) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // Messages may quote what a peer or a team sent: shown printably.
  std::cerr << std::string(stamp) + " " + base::Printable(message) + "\n" << std::flush;
}

// The lock stays held while open_ runs, so requests that arrive together share one port-forward. A
// failed opening stores nothing, and the next call tries again.
base::Result<std::string> entry::target(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (to_) return *to_;
  ASSIGN_OR_RETURN(execx::Forwarding f, open_(ctx));
  base::Result<base::Url> u = base::ParseUrl(f.address);
  // The port-forward is already open here and close does not know of it yet, so a refused address
  // has to stop it at once.
  if (!u.ok() || u->scheme != "http" || u->host.empty()) {
    if (f.stop) f.stop();
    return u.ok() ? base::Errorf("invalid URL %q: not an http address", f.address) : u.error();
  }
  to_ = f.address;
  stop_ = f.stop;
  return *to_;
}

void entry::close() {
  std::lock_guard lock(mu_);
  if (stop_) stop_();
  stop_ = nullptr;
  to_.reset();
}

void entry::ServeHTTP(http::Request& req, http::ResponseWriter& w) {
  base::Result<std::string> to = target(req.ctx);
  if (!to.ok()) {
    w.Send(503, {{"Content-Type", "text/plain; charset=utf-8"}},
           "morlisk: nothing is up, or it has no entrypoint\n");
    return;
  }
  bool started = false;
  base::Result<void> r = forward(req, w, *to, started);
  if (r.ok()) return;
  log_(base::Format("entrypoint: %v", r.error().Text()));
  close();
  if (!started) {
    w.Send(502, {{"Content-Type", "text/plain; charset=utf-8"}},
           "morlisk: the entrypoint did not answer; try again\n");
  }
}

namespace {

// `named` holds the names listed in Connection: with "close, X-Trace" the header X-Trace is
// dropped too, once its leading space is trimmed.
bool hopByHop(std::string_view name, const std::vector<std::string>& named) {
  for (const char* h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                        "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade",
                        "Content-Length"}) {
    if (base::EqualFold(name, h)) return true;
  }
  for (const std::string& n : named) {
    if (base::EqualFold(name, base::TrimSpace(n))) return true;
  }
  return false;
}

http::Headers endToEnd(const http::Headers& in) {
  std::vector<std::string> named = base::Split(in.Value("Connection"), ",");
  http::Headers out;
  for (const auto& [k, v] : in.Entries()) {
    if (!hopByHop(k, named)) out.Add(k, v);
  }
  return out;
}

}  // namespace

base::Result<void> forward(http::Request& req, http::ResponseWriter& w, const std::string& target,
                           bool& started) {
  http::ClientRequest out;
  out.method = req.method;
  out.url = target + req.target;
  out.headers = endToEnd(req.headers);
  std::string client = auth::hostOf(req.remote_addr);
  std::string prior = req.headers.Value("X-Forwarded-For");
  out.headers.Set("X-Forwarded-For", prior.empty() ? client : prior + ", " + client);
  out.headers.Set("X-Forwarded-Host", req.headers.Value("Host"));
  out.headers.Set("X-Forwarded-Proto", "http");
  out.body = req.body;
  http::Client c;
  base::Result<http::ClientResponse> res = c.Stream(
      req.ctx, out,
      [&](const http::ClientResponse& head) -> base::Result<void> {
        // Set before the head is written, so that even a failure in Start keeps ServeHTTP from
        // sending a 502 on top of a begun answer.
        started = true;
        return w.Start(head.status, endToEnd(head.headers));
      },
      [&](std::string_view chunk) { return w.Write(chunk); });
  if (!res.ok()) return res.error();
  return w.End();
}

}  // namespace morlisk::server
