/*
 * Forwards one request to a target server and relays the answer while it is still arriving.
 * ReverseProxy builds the outgoing request from the filtered headers, wraps the body so that an
 * observer sees each piece, and hands two callbacks to the client: one starts the caller's answer
 * when the target's head is in, the other writes each chunk. Whether the caller's answer has
 * started decides how a failure is reported.
 */
#include "http/proxy.h"

#include "base/format.h"
#include "base/text.h"

namespace morlisk::http {

namespace {

bool HopByHop(std::string_view name, const std::vector<std::string>& named) {
  static const char* const kHop[] = {"Connection",
                                     "Keep-Alive",
                                     "Proxy-Connection",
                                     "Proxy-Authenticate",
                                     "Proxy-Authorization",
                                     "TE",
                                     "Trailer",
                                     "Transfer-Encoding",
                                     "Upgrade",
                                     "Content-Length"};
  for (const char* h : kHop) {
    if (base::EqualFold(name, h)) return true;
  }
  for (const std::string& n : named) {
    if (base::EqualFold(name, n)) return true;
  }
  return false;
}

// The headers to pass on: all but those of one hop.
Headers PassOn(const Headers& in) {
  // The names listed in Connection are gathered in a pass of their own, because a header they name
  // may stand before the Connection field. "close, X-Hop" gives "close" and "X-Hop".
  std::vector<std::string> named;
  for (const auto& [k, v] : in.Entries()) {
    if (!base::EqualFold(k, "Connection")) continue;
    for (const std::string& part : base::Split(v, ",")) {
      std::string name(base::TrimSpace(part));
      if (!name.empty()) named.push_back(name);
    }
  }
  Headers out;
  for (const auto& [k, v] : in.Entries()) {
    if (!HopByHop(k, named)) out.Add(k, v);
  }
  return out;
}

// The request body, shown to the observer as it passes.
class Observed : public BodySource {
 public:
  // Both arguments are kept as references, so the body and the observer must outlive this object;
  // in ReverseProxy they last until Stream has returned.
  Observed(BodySource& inner, const std::function<void(std::string_view)>& see)
      : inner_(inner), see_(see) {}
  std::optional<uint64_t> Length() const override { return inner_.Length(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    ASSIGN_OR_RETURN(size_t got, inner_.Read(buf, n));
    if (got > 0 && see_) see_(std::string_view(buf, got));
    return got;
  }

 private:
  BodySource& inner_;
  const std::function<void(std::string_view)>& see_;
};

}  // namespace

base::Result<int> ReverseProxy(Request& request, ResponseWriter& response,
                               const ProxyOptions& options) {
  std::string base = options.target;
  while (!base.empty() && base.back() == '/') base.pop_back();
  ClientRequest out;
  out.method = request.method;
  out.url = base + request.target;
  out.headers = PassOn(request.headers);
  out.headers.Remove("Host");
  std::string ip = request.remote_addr.substr(0, request.remote_addr.rfind(':'));
  if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  std::string forwarded = request.headers.Value("X-Forwarded-For");
  out.headers.Set("X-Forwarded-For", forwarded.empty() ? ip : forwarded + ", " + ip);
  Observed body(request.Body(), options.on_request_body);
  // An unknown length counts as 1, so a chunked body is forwarded; only a length known to be 0
  // leaves the source unset.
  bool has_body = request.Body().Length().value_or(1) > 0;
  if (has_body) out.source = &body;

  base::Context ctx = request.ctx;
  std::optional<base::CancelFunc> cancel;
  if (options.timeout) {
    auto [limited, stop] = request.ctx.WithTimeout(*options.timeout);
    ctx = limited;
    cancel = stop;
  }
  int status = 0;
  Client client(options.client);
  auto on_head = [&](const ClientResponse& head) -> base::Result<void> {
    status = head.status;
    if (options.on_response_head) options.on_response_head(head);
    Headers passed = PassOn(head.headers);
    // A known length goes on, so the caller's answer is not chunked needlessly.
    if (auto cl = head.headers.Get("Content-Length");
        cl && !head.headers.Has("Transfer-Encoding")) {
      passed.Add("Content-Length", *cl);
    }
    return response.Start(head.status, std::move(passed));
  };
  auto sink = [&](std::string_view chunk) -> base::Result<void> {
    // The observer runs before the write, so it may have seen a chunk that the caller did not get.
    if (options.on_response_body) options.on_response_body(chunk);
    return response.Write(chunk);
  };
  base::Result<ClientResponse> r = client.Stream(ctx, out, on_head, sink);
  if (cancel) (*cancel)();
  if (!r.ok()) {
    // Until the head is out a whole 502 can still take its place. Afterwards the status has been
    // sent, and only cutting the connection shows that the body is incomplete.
    if (!response.Started()) {
      response.Send(502, {{"Content-Type", "text/plain; charset=utf-8"}}, "502 Bad Gateway\n");
    } else {
      response.Abort();
    }
    return r.error();
  }
  return status;
}

}  // namespace morlisk::http
