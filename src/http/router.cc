/*
 * Picks the handler for a method and path and answers 404 or 405 when there is none. Patterns
 * splits each pattern into segments once, then ranks every match of a request and keeps the lowest
 * rank. Router pairs the index that Patterns gives with a handler at the same position in its own
 * list. Under rewrites path and target before it calls the inner handler, so a router can be
 * mounted without knowing its prefix.
 */
#include "http/router.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace morlisk::http {

namespace {

std::string unescaped(const std::string& s) {
  base::Result<std::string> u = base::PathUnescape(s);
  // A malformed escape is matched as it stands instead of failing the request.
  return u.ok() ? *u : s;
}

bool sameMethod(const std::string& route, const std::string& request) {
  return route.empty() || route == request || (route == "GET" && request == "HEAD");
}

}  // namespace

std::vector<std::string> PathSegments(std::string_view path) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  return base::Split(path, "/");
}

size_t Patterns::Add(std::string_view pattern) {
  Pattern p;
  std::string_view path = base::TrimSpace(pattern);
  if (size_t sp = path.find(' '); sp != std::string_view::npos) {
    p.method = std::string(path.substr(0, sp));
    path = base::TrimSpace(path.substr(sp + 1));
  }
  for (const std::string& seg : PathSegments(path)) {
    // The braces and dots take 5 characters, so a rest segment needs a name of at least one:
    // "{rest...}" has 9 and gives "rest". In the same way "{id}" gives "id", while "{}" is a
    // literal.
    if (seg.size() > 5 && seg.front() == '{' && seg.ends_with("...}")) {
      p.segments.push_back({Segment::kRest, seg.substr(1, seg.size() - 5)});
    } else if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      p.segments.push_back({Segment::kParam, seg.substr(1, seg.size() - 2)});
    } else {
      p.segments.push_back({Segment::kLiteral, seg});
    }
  }
  patterns_.push_back(std::move(p));
  // Indexes follow the order of the calls. Owners keep a parallel list by them, so each Add needs
  // exactly one entry there.
  return patterns_.size() - 1;
}

// Fills rank with one number for each segment: 0 for a literal, 1 for a parameter, 2 for a rest.
// For "/runs/latest" the pattern "/runs/latest" gives {0, 0} and "/runs/{id}" gives {0, 1};
// compared from the left, the smaller wins. The outputs mean something only when the result is
// true.
bool Patterns::match(const Pattern& p, const std::vector<std::string>& segs,
                     std::map<std::string, std::string>& params, std::vector<int>& rank) {
  params.clear();
  rank.clear();
  for (size_t i = 0; i < p.segments.size(); ++i) {
    const Segment& s = p.segments[i];
    if (s.kind == Segment::kRest) {
      if (i > segs.size()) return false;
      std::vector<std::string> rest(segs.begin() + static_cast<long>(std::min(i, segs.size())),
                                    segs.end());
      // Joined first and unescaped afterwards, so "a%2Fb" and "a/b" read the same in a rest
      // parameter. When the path ends where the rest begins, the value is "".
      params[s.text] = unescaped(base::Join(rest, "/"));
      rank.push_back(2);
      return true;
    }
    if (i >= segs.size()) return false;
    if (s.kind == Segment::kLiteral) {
      // The path was split before unescaping, so an escaped "/" stays inside its segment and
      // cannot shift the others.
      if (unescaped(segs[i]) != s.text) return false;
      rank.push_back(0);
    } else {
      params[s.text] = unescaped(segs[i]);
      rank.push_back(1);
    }
  }
  return p.segments.size() == segs.size();
}

std::optional<size_t> Patterns::Find(const std::string& method, const std::string& path,
                                     std::map<std::string, std::string>& params,
                                     std::string& allow) const {
  std::vector<std::string> segs = PathSegments(path);
  std::optional<size_t> best;
  std::vector<int> best_rank;
  std::map<std::string, std::string> p;
  std::vector<int> rank;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const Pattern& r = patterns_[i];
    if (!match(r, segs, p, rank)) continue;
    if (!sameMethod(r.method, method)) {
      if (allow.find(r.method) == std::string::npos) {
        allow += allow.empty() ? r.method : ", " + r.method;
      }
      continue;
    }
    // Among equals, a route for the very method beats one for any method.
    if (!r.method.empty()) {
      // The method's rank goes last, so the path decides first: for GET "/a", the pattern "/a" has
      // {0, 2} and beats "GET /{x}" with {1, 0}.
      rank.push_back(r.method == method ? 0 : 1);
    } else {
      rank.push_back(2);
    }
    // The strict comparison lets the pattern added first win a tie. The caller's params change
    // only here, so a failed or worse match leaves them alone.
    if (!best || rank < best_rank) {
      best = i;
      best_rank = rank;
      params = p;
    }
  }
  return best;
}

void Router::Handle(std::string_view pattern, Handler handler) {
  patterns_.Add(pattern);
  handlers_.push_back(std::move(handler));
}

void Router::Serve(Request& request, ResponseWriter& response) const {
  std::string allow;
  // A match replaces request.params as a whole; parameters set by an outer route are gone once a
  // mounted router has matched.
  std::optional<size_t> i = patterns_.Find(request.method, request.path, request.params, allow);
  if (!i) {
    if (allow.empty()) {
      SendText(response, 404, StatusLine(404));
    } else {
      SendText(response, 405, StatusLine(405), {{"Allow", allow}});
    }
    return;
  }
  handlers_[*i](request, response);
}

Handler Router::AsHandler() const {
  return [this](Request& request, ResponseWriter& response) { Serve(request, response); };
}

Handler Under(std::string prefix, Handler inner) {
  return [prefix = std::move(prefix), inner = std::move(inner)](Request& request,
                                                                ResponseWriter& response) {
    std::string_view path = request.path;
    // The character after the prefix must be "/" or the end, so "/t/ab" does not pass for "/t/a".
    if (!path.starts_with(prefix) ||
        (path.size() > prefix.size() && path[prefix.size()] != '/')) {
      SendText(response, 404, StatusLine(404));
      return;
    }
    // The target is the path followed by the query, so cutting off the path's length leaves the
    // query: "/t/a/x?y=1" gives "?y=1". The bound keeps substr from throwing if the target is
    // shorter than the path.
    std::string query = request.target.substr(std::min(request.path.size(), request.target.size()));
    std::string rest = path.size() == prefix.size() ? std::string("/")
                                                    : std::string(path.substr(prefix.size()));
    // The view still points into request.path, so rest had to be copied out before this
    // assignment.
    request.path = rest;
    request.target = std::move(rest) + query;
    inner(request, response);
  };
}

void SendText(ResponseWriter& response, int status, std::string_view message, Headers extra) {
  Headers h{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  // Set rather than Add, so a caller's Content-Type replaces the default.
  for (const auto& [k, v] : extra.Entries()) h.Set(k, v);
  response.Send(status, std::move(h), std::string(message) + "\n");
}

}  // namespace morlisk::http
