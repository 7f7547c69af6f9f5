// The ui command: the web interface of the workspace on this machine, opened in the browser.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/format.h"
#include "base/process.h"
#include "cli/engine_cmds.h"
#include "cli/root.h"
#include "execx/ports.h"
#include "http/server.h"
#include "ui/engine_operator.h"
#include "ui/server.h"

namespace morlisk::cli {
namespace {

// The option itself is kept beside the port, because the value alone cannot tell a typed 7070 from
// the default.
struct Flags {
  int port = 7070;
  bool no_open = false;
  CLI::Option* port_option = nullptr;
};

// A single instance that lasts until the process ends: addUi binds the options to it, and serve
// reads it after the parsing.
Flags& flags() {
  static Flags f;
  return f;
}

// Starts the desktop's URL opener and leaves it alone: a browser that cannot be opened is no
// failure, the printed address tells where to go.
void openBrowser(const std::string& url) {
  // The thread has its own copy of the address and is detached, so a slow opener does not hold up
  // the command. The background context keeps Ctrl+C from cancelling the opener.
  std::thread([url] {
    base::Command cmd{.program = "xdg-open", .args = {url}};
    cmd.stdout_mode = base::Command::Output::kDiscard;
    cmd.stderr_mode = base::Command::Output::kDiscard;
    (void)base::Run(base::Context::Background(), cmd);
  }).detach();
}

// Runs until the context is cancelled, which counts as a normal end and returns success.
base::Result<void> serve(const base::Context& ctx, const std::vector<std::string>&) {
  ASSIGN_OR_RETURN(auto server, ui::Server::New(state().workspace, kVersion, nullptr,
                                                ui::NewEngineOperator(agentProgram())));
  int port = flags().port;
  // Only without --port is a free port searched for. A typed port is used as it is, so "--port
  // 8080" fails below when 8080 is taken, rather than moving elsewhere.
  if (flags().port_option->count() == 0) {
    ASSIGN_OR_RETURN(port, execx::FreePort(0, 7070, "--port"));
  }
  // Declared after the UI server whose handler it calls, and so destroyed before it. The loopback
  // address keeps other machines out.
  http::Server http(http::ServerOptions{.address = "127.0.0.1",
                                        .port = port,
                                        .max_body_bytes = ui::kMaxBody});
  http.Handle("/{path...}", server->Handler());
  if (base::Result<void> r = http.Start(); !r.ok()) {
    return base::Errorf("cannot listen on port %d (in use? try --port): %v", port, r.error());
  }
  // Asks the running server for its port, since with --port 0 the number is known only after the
  // start.
  std::string url = base::Format("http://localhost:%d", http.Port());
  Out(base::Format("Morlisk UI on %s  (workspace %s)\nCtrl+C to stop\n", url, state().workspace));
  // The command now blocks, and output to a pipe or file is buffered, so without this the address
  // could stay unseen.
  std::fflush(stdout);
  if (!flags().no_open) openBrowser(url);

  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  // The condition is never true and nothing notifies the variable, so only the cancellation of the
  // context ends the wait.
  ctx.Wait(lock, cv, [] { return false; });
  lock.unlock();
  Out("\nstopping...\n");
  std::fflush(stdout);
  server->Close();
  http.Stop(std::chrono::seconds(2));
  return base::Ok();
}

}  // namespace

void addUi(Root& root) {
  Command& cmd = root.Add("ui", "start",
                          "Open the Morlisk UI: workspace map, live runs and reports (local web app)",
                          Args::Unchecked());
  cmd.long_help =
      "Serve the Morlisk UI on http://localhost:<port> and open it in the browser.\n"
      "It listens on this machine only. Stop it with Ctrl+C.";
  cmd.examples = {"  morlisk ui", "  morlisk ui --port 8080 --no-open"};
  // serve uses this pointer without a check, so it has to be set here, before the command can run.
  flags().port_option =
      cmd.app
          ->add_option("--port", flags().port,
                       "port to listen on; 0: any. Without it, the first free one from 7070")
          ->capture_default_str()
          ->type_name("int");
  cmd.app->add_flag("--no-open", flags().no_open, "do not open the browser");
  cmd.run = serve;
}

}  // namespace morlisk::cli
