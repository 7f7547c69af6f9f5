// A reverse proxy for a route of the server: the request goes on to another server with its
// method, target, headers and body, and the answer comes back, both bodies streamed as they
// arrive. Observers see each piece on the way (the recording proxy keeps what it records).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client.h"
#include "http/server.h"

namespace morlisk::http {

struct ProxyOptions {
  // Where requests go: "http://host:port" (no path).
  std::string target;
  ClientOptions client;
  // A time limit for the whole exchange; none leaves it to the server's stop.
  std::optional<base::Duration> timeout;
  // Observers, each called on the handler's thread.
  std::function<void(std::string_view chunk)> on_request_body;
  std::function<void(const ClientResponse& head)> on_response_head;
  std::function<void(std::string_view chunk)> on_response_body;
};

// Forwards `request` and streams the answer into `response`. Headers that belong to one hop
// (Connection and those it names, Keep-Alive, Transfer-Encoding, Upgrade and the like) stay
// behind; X-Forwarded-For gets the caller's address. When the target cannot be reached the
// answer is 502 and the error is returned; when it fails half-way, the connection is cut so
// that the caller never takes a part for the whole. Gives the target's status.
base::Result<int> ReverseProxy(Request& request, ResponseWriter& response,
                               const ProxyOptions& options);

}  // namespace morlisk::http
