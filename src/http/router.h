// Method-and-path routing: the pattern table behind the server, and a router that a handler can
// use on its own, so that a whole set of routes can be mounted under a prefix of another
// server (the team server serves each team's web API below "/t/<team>").
//
//   http::Router api;
//   api.Handle("GET /api/runs/{id}", ...);
//   server.Handle("/t/{team}/{rest...}", http::Under("/t/a", api.AsHandler()));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace morlisk::http {

// The segments of an escaped path, without its leading "/".
std::vector<std::string> PathSegments(std::string_view path);

// Patterns of an optional method and a path whose segments are literal, "{name}" (one
// segment) or, last, "{name...}" (the rest of the path, possibly empty). The most specific
// match wins: segment by segment a literal over a parameter over a rest, then a route for the
// very method over one for GET serving HEAD over one for any method.
class Patterns {
 public:
  // Adds a pattern; gives its index.
  size_t Add(std::string_view pattern);
  // The index of the best pattern for the method and path, with its parameters (unescaped);
  // none when nothing matches, and then `allow` lists the methods that match the path.
  std::optional<size_t> Find(const std::string& method, const std::string& path,
                             std::map<std::string, std::string>& params, std::string& allow) const;
  size_t size() const { return patterns_.size(); }

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kRest } kind;
    std::string text;
  };
  struct Pattern {
    std::string method;  // empty: any
    std::vector<Segment> segments;
  };
  static bool match(const Pattern& p, const std::vector<std::string>& segs,
                    std::map<std::string, std::string>& params, std::vector<int>& rank);
  std::vector<Pattern> patterns_;
};

// A route table that serves requests itself: the request's path is matched, its parameters
// are set and the route's handler called; no match answers a plain 404, or 405 with "Allow"
// when only other methods match.
class Router {
 public:
  void Handle(std::string_view pattern, Handler handler);
  void Serve(Request& request, ResponseWriter& response) const;
  // A handler that serves through this router (which must outlive it).
  Handler AsHandler() const;

 private:
  Patterns patterns_;
  std::vector<Handler> handlers_;
};

// A handler that serves requests whose path lies below `prefix` (no trailing "/") with the
// prefix taken off the path and the target ("/t/a/api/info" reaches `inner` as "/api/info",
// "/t/a" as "/"); any other path gets a plain 404.
Handler Under(std::string prefix, Handler inner);

// A plain-text answer: the message and a line end, UTF-8, not to be sniffed.
void SendText(ResponseWriter& response, int status, std::string_view message,
              Headers extra = {});

}  // namespace morlisk::http
