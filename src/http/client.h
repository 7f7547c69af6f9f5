// The HTTP client of the tool and the agent: one exchange per call, bounded as a whole by the
// caller's context (its deadline covers connecting, the headers and the whole body; cancelling
// it from another thread ends the exchange at once), with limits on what the answer may hold.
// A client is a plain value of settings and may be used from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/message.h"

namespace morlisk::http {

// A request body produced as it is sent (a file, another connection).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length, sent as Content-Length; none sends it chunked.
  virtual std::optional<uint64_t> Length() const = 0;
  // Fills up to `n` bytes of `buf`; 0 at the end of the body.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A body read from a file as it is sent, never held whole; fails with the opening error.
base::Result<std::unique_ptr<BodySource>> FileBody(const std::string& path);

struct ClientRequest {
  std::string method = "GET";
  // http:// or https://, with its path and query already escaped.
  std::string url;
  Headers headers;
  // The body, unless `source` is given.
  std::string body;
  BodySource* source = nullptr;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  // Empty for Stream, whose body goes to the sink.
  std::string body;
};

struct ClientOptions {
  // The status line and headers of an answer together.
  size_t max_header_bytes = 64 * 1024;
  // The body that Do holds in memory.
  uint64_t max_body_bytes = 64ull << 20;
  // Redirects are followed only when this is above 0 (and never for a streamed body).
  int max_redirects = 0;
  // Certificates (PEM) trusted for https besides the system's own.
  std::string ca_file;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // One exchange, its answer's body held in memory.
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& request) const;

  // One exchange whose answer's body goes to `sink` as it arrives; `on_head` sees the status
  // and headers first. An error of either ends the exchange with that error.
  using HeadFunc = std::function<base::Result<void>(const ClientResponse& head)>;
  using SinkFunc = std::function<base::Result<void>(std::string_view chunk)>;
  base::Result<ClientResponse> Stream(const base::Context& ctx, const ClientRequest& request,
                                      const HeadFunc& on_head, const SinkFunc& sink) const;

  const ClientOptions& Options() const { return options_; }

 private:
  struct Tls;
  ClientOptions options_;
  std::shared_ptr<Tls> tls_;
};

}  // namespace morlisk::http
