// The handler behind a team's entry listener: it opens a port-forward to the entrypoint of
// whatever environment the team has running on first need, forwards requests through it, and
// drops it whenever the environment may have changed.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "execx/interfaces.h"
#include "http/server.h"

namespace morlisk::server {

// Writes one dated line to standard error.
void dated(const std::string& message);

class entry {
 public:
  using Open = std::function<base::Result<execx::Forwarding>(const base::Context&)>;
  using Log = std::function<void(const std::string&)>;

  explicit entry(Open open, Log log = dated) : open_(std::move(open)), log_(std::move(log)) {}
  ~entry() { close(); }
  entry(const entry&) = delete;
  entry& operator=(const entry&) = delete;

  void ServeHTTP(http::Request& req, http::ResponseWriter& w);
  // Stops the open port-forward, if any, and forgets it.
  void close();
  // Where to forward to ("http://127.0.0.1:<port>"); opens the port-forward on first need.
  base::Result<std::string> target(const base::Context& ctx);

 private:
  Open open_;
  Log log_;
  std::mutex mu_;
  std::optional<std::string> to_;
  std::function<void()> stop_;
};

// Forwards a request to `target` (scheme and host) and streams the answer back, keeping the
// request's Host and adding the forwarding headers. Fails when no answer could be had; once
// the answer has begun, a failure cuts it short and is returned as well, with `started` set.
base::Result<void> forward(http::Request& req, http::ResponseWriter& w, const std::string& target,
                           bool& started);

}  // namespace morlisk::server
