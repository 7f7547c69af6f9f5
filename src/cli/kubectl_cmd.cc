// kubectl on the workspace's cluster and namespace only, with the tool's own kubeconfig: the
// user's kubeconfig and current context are neither read nor changed, and options that would
// point kubectl at another cluster are refused before anything runs.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/engine_cmds.h"
#include "cli/root.h"
#include "load/loader.h"
#include "model/errors.h"

namespace morlisk::cli {

// What ownFlags splits the command line into: the workspace file to load, and the arguments left
// for kubectl in their given order.
struct owned {
  std::string file;
  std::vector<std::string> rest;
};

// Takes -w/--workspace options off the front of the arguments.
base::Result<owned> ownFlags(const std::vector<std::string>& args) {
  // Without -w the file stays the one already in state(). Only leading options are taken: '-w
  // a.yaml get pods -w' gives a.yaml and leaves 'get pods -w', so kubectl still gets its own -w.
  // When repeated, the last one wins.
  owned o{state().workspace, args};
  while (!o.rest.empty()) {
    const std::string& first = o.rest.front();
    auto cut = base::Cut(first, "=");
    std::string name = cut ? cut->first : first;
    if (name != "-w" && name != "--workspace") break;
    if (cut) {
      o.file = cut->second;
      o.rest.erase(o.rest.begin());
    } else if (o.rest.size() == 1) {
      return model::Errorf("%s needs a file", name);
    } else {
      // The file is copied out before the erase, which shifts the elements that rest[1] and first
      // refer to.
      o.file = o.rest[1];
      o.rest.erase(o.rest.begin(), o.rest.begin() + 2);
    }
  }
  return o;
}

base::Result<void> staysHere(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "config")
    return model::Error(
        "'morlisk kubectl' has its own kubeconfig, with one cluster: there is nothing to "
        "configure");
  for (const std::string& a : args) {
    // What follows '--' belongs to the program kubectl starts, so 'exec db -- psql --user=x'
    // passes.
    if (a == "--") break;
    auto cut = base::Cut(a, "=");
    std::string name = cut ? cut->first : a;
    for (const char* refused : {"-s", "--server", "--user", "--cluster", "--context", "--kubeconfig"}) {
      if (name == refused)
        return model::Errorf(
            "'morlisk kubectl' only works on the cluster of the workspace: %s is not allowed", name);
    }
    if (a.rfind("-s", 0) == 0 && a.find("://") != std::string::npos)
      return model::Error(
          "'morlisk kubectl' only works on the cluster of the workspace: -s is not allowed");
  }
  return base::Ok();
}

void addKubectl(Root& root) {
  Command& cmd = root.Add("kubectl", "run",
                          "Run kubectl on the cluster of the workspace, and never on another one",
                          Args::Unchecked());
  cmd.use = "kubectl <arguments of kubectl...>";
  cmd.long_help =
      "Run kubectl in the namespace of the flow. Morlisk has its own kubeconfig, with its cluster "
      "only: your\nkubeconfig and your current context are neither read nor changed.";
  cmd.examples = {"  morlisk kubectl get pods", "  morlisk kubectl logs -f deployment/orders",
                  "  morlisk kubectl port-forward svc/orders 8081:8080"};
  cmd.pass_through = true;
  Root* tree = &root;
  Command* self = &cmd;
  cmd.run = [tree, self](const base::Context& ctx,
                         const std::vector<std::string>& args) -> base::Result<void> {
    ASSIGN_OR_RETURN(owned o, ownFlags(args));
    // Help is answered here only in first place; 'get --help' goes on to kubectl.
    if (o.rest.empty() || o.rest[0] == "-h" || o.rest[0] == "--help") {
      Out(tree->Help(*self));
      return base::Ok();
    }
    // Comes after ownFlags, so that 'config' is still the first argument in '-w a.yaml config',
    // and before the workspace is loaded.
    TRY(staysHere(o.rest));
    ASSIGN_OR_RETURN(model::LoadedWorkspace ws, load::File(o.file));
    execx::Cluster c = clusterHandle(ws, nullptr);
    execx::Existence there = c.Exists(ctx);
    if (there.error) return *there.error;
    if (!there.exists) return model::Errorf("cluster '%s' does not exist (run 'morlisk up')", c.Name);
    execx::Prepared p = c.Kubectl(ctx, o.rest);
    if (p.error) return *p.error;
    p.cmd.share_stdin = true;
    p.cmd.stdout_mode = base::Command::Output::kShare;
    p.cmd.stderr_mode = base::Command::Output::kShare;
    // kubectl writes straight to the shared stdout, so text still buffered here has to go out
    // first to keep its place.
    std::fflush(stdout);
    auto r = base::Run(p.ctx, p.cmd);
    if (!r.ok()) return r.error();
    // kubectl ran but failed, and its message is already on the shared stderr. ErrSilent makes
    // main exit with 1 without adding a line.
    if (!r->ok()) return ErrSilent();
    return base::Ok();
  };
}

}  // namespace morlisk::cli
