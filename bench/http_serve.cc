// The facility's HTTP server answering one fixed body, for bench/http_bench.sh to load with wrk
// beside nginx. GET /1k answers on the I/O threads (a handler that never blocks), GET
// /1k-worker through the worker pool (the path of handlers that may block).
//
// Usage: http_serve PORT IO_THREADS BODY_FILE   (runs until SIGINT or SIGTERM)
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "http/server.h"

using namespace morlisk;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: http_serve PORT IO_THREADS BODY_FILE\n");
    return 2;
  }
  base::Result<std::string> body = base::ReadFile(argv[3]);
  if (!body.ok()) {
    std::fprintf(stderr, "http_serve: %s\n", body.error().Text().c_str());
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  http::ServerOptions options;
  options.port = std::atoi(argv[1]);
  options.io_threads = std::atoi(argv[2]);
  http::Server server(options);
  auto answer = [&](http::Request&, http::ResponseWriter& w) {
    w.Send(200, {{"Content-Type", "text/plain"}}, *body);
  };
  http::RouteOptions on_io;
  on_io.run_inline = true;
  server.Handle("GET /1k", answer, on_io);
  server.Handle("GET /1k-worker", answer);
  if (auto r = server.Start(); !r.ok()) {
    std::fprintf(stderr, "http_serve: %s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop(std::chrono::seconds(1));
  return 0;
}
