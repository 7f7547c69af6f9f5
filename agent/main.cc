// morlisk-agent: the in-cluster agent ("agent") and the recording proxy ("proxy").
#include <signal.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "agent/config.h"
#include "agent/proxy.h"
#include "agent/service.h"
#include "base/context.h"
#include "http/server.h"

namespace {

using namespace morlisk;

// Blocks the stop signals in every thread, so that the main thread alone takes them.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A new thread inherits the mask of the one that creates it, so this must run before any thread
  // is started; a signal reaching a thread that does not block it would end the process without
  // the orderly stop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Starts the control server, then the Consul front if one is configured, and waits for a stop
// signal. Returns 0 after a signal and 1 when the configuration or a server fails.
int RunAgent() {
  sigset_t stop = StopSignals();
  auto config = agent::Config::FromEnv(agent::Environment());
  if (!config.ok()) {
    std::fprintf(stderr, "morlisk-agent: %s\n", config.error().Text().c_str());
    return 1;
  }
  agent::Service service(*config);
  http::ServerOptions options;
  options.address = config->listen_host;
  options.port = config->listen_port;
  http::Server control(options);
  service.Register(control);
  if (auto started = control.Start(); !started.ok()) {
    std::fprintf(stderr, "morlisk-agent: %s\n", started.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<http::Server> front;
  auto [bg, cancel] = base::Context::Background().WithCancel();
  std::thread registering;
  if (!config->consul.empty()) {
    http::ServerOptions front_options;
    front_options.address = config->consul_front_host;
    front_options.port = config->consul_front_port;
    front = std::make_unique<http::Server>(front_options);
    service.RegisterConsulFront(*front);
    // Checked before the registering thread exists: returning with a joinable std::thread would
    // terminate the process.
    if (auto started = front->Start(); !started.ok()) {
      std::fprintf(stderr, "morlisk-agent: the Consul front: %s\n", started.error().Text().c_str());
      return 1;
    }
    // Registration has its own thread so that a slow Consul does not hold up the wait for signals.
    // Its failure is only printed; the agent goes on serving.
    registering = std::thread([&service, ctx = bg] {
      if (auto r = service.RegisterConsulServices(ctx); !r.ok()) {
        std::fprintf(stderr, "morlisk-agent: %s\n", r.error().Text().c_str());
      }
    });
  }
  std::printf("morlisk-agent: serving on %s\n", control.Address().c_str());
  // Output to a pipe is buffered in full, so without the flush the line could stay unseen while
  // the agent runs.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  // Cancelled before the join, so that a registration still under way is told to end; the thread
  // uses `service` and must be finished before that is destroyed.
  cancel();
  if (registering.joinable()) registering.join();
  if (front != nullptr) front->Stop(std::chrono::seconds(2));
  control.Stop(std::chrono::seconds(5));
  return 0;
}

int RunProxy() {
  sigset_t stop = StopSignals();
  auto config = agent::ProxyConfig::FromEnv(agent::Environment());
  if (!config.ok()) {
    std::fprintf(stderr, "morlisk-agent proxy: %s\n", config.error().Text().c_str());
    return 1;
  }
  agent::Proxy proxy(*config);
  if (auto started = proxy.Start(); !started.ok()) {
    std::fprintf(stderr, "morlisk-agent proxy: %s\n", started.error().Text().c_str());
    return 1;
  }
  std::printf("morlisk-agent proxy: serving on %s for %s, admin on %s\n",
              proxy.ListenAddress().c_str(), config->target.c_str(),
              proxy.AdminAddress().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  proxy.Stop(std::chrono::seconds(5));
  return 0;
}

}  // namespace

// Exit status 2 marks a wrong or absent mode, apart from the 1 of a failed start.
int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "agent") return RunAgent();
  if (mode == "proxy") return RunProxy();
  std::fprintf(stderr, "usage: morlisk-agent agent|proxy\n");
  return 2;
}
