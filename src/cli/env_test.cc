// The environment commands and the doctor, run as the built program with the fake tool kit in
// place of docker, kind and kubectl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cli/env_fixture_test.h"

namespace morlisk::cli {
namespace {

using clitest::Outcome;
using envtest::Env;
using envtest::InDepot;
using envtest::kInDepot;
using envtest::Listed;
using execx::faketest::PrefixRule;
using execx::faketest::Rule;

// Runs the built program against a scratch copy of the depot workspace and checks three things:
// the exit status, the exact text or telling parts of the output, and the journal of tool calls.
// Rules script what the fake tools answer, and a test may call Rules again to change the situation
// between two runs in the same Env. An empty journal is the proof that a command stopped before it
// started a tool.
TEST(Kubectl, WorkspaceOptionsAndThePassedArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kubectl;  // what kubectl receives after the context and namespace
  };
  // The position of an option decides who gets it. -w ahead of the kubectl words names the
  // workspace file and is consumed, while -w after "get pods" is kubectl's own and passes through.
  // Likewise "config" is an ordinary resource name after "get", and --server after the double dash
  // belongs to the command run in the pod.
  const std::vector<Case> cases = {
      {{"kubectl", "get", "pods"}, {"get", "pods"}},
      {{"kubectl", "get", "pods", "-w"}, {"get", "pods", "-w"}},
      {{"kubectl", "get", "config"}, {"get", "config"}},
      {{"kubectl", "exec", "pod", "--", "sh", "-c", "x", "--server"},
       {"exec", "pod", "--", "sh", "-c", "x", "--server"}},
      {{"-w", "morlisk-workspace.yaml", "kubectl", "get", "pods"}, {"get", "pods"}},
      {{"kubectl", "--workspace=morlisk-workspace.yaml", "get", "pods"}, {"get", "pods"}},
  };
  for (const auto& c : cases) {
    // A fresh Env for each case starts with an empty journal, which the count of two calls below
    // relies on.
    Env env;
    env.world.Rules({Listed(), PrefixRule("kubectl", kInDepot, R"({"stdout":"pods here\n"})")});
    Outcome o = env.Run(c.args);
    EXPECT_EQ(o.status, 0) << base::Join(c.args, " ") << "\n" << o.err;
    EXPECT_EQ(o.out, "pods here\n");
    auto calls = env.world.Journal();
    // The first call is kind listing its clusters, the second is kubectl. This is an ASSERT
    // because the next lines index calls[1].
    ASSERT_EQ(calls.size(), 2u) << base::Join(c.args, " ");
    EXPECT_EQ(calls[1].args, InDepot(c.kubectl));
    // Env::Run removes KUBECONFIG from the environment, so the value seen here was set by morlisk
    // itself.
    EXPECT_EQ(calls[1].Env("KUBECONFIG"), env.world.cache() + "/morlisk/kube/morlisk.yaml");
  }
}

// The refusals cover the spellings of an option: separate value, value after an equals sign, and
// value glued to a short option, where -s is named without its value.
TEST(Kubectl, OtherClustersAndTheOwnConfigAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    // The expected end of the message. The text for a missing workspace file has a path in front
    // that changes with the scratch directory, so the start and the end are checked separately.
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"kubectl", "config", "view"},
       "error: 'morlisk kubectl' has its own kubeconfig, with one cluster: there is nothing to "
       "configure\n"},
      {{"kubectl", "get", "pods", "--context", "x"},
       "error: 'morlisk kubectl' only works on the cluster of the workspace: --context is not "
       "allowed\n"},
      {{"kubectl", "get", "pods", "--kubeconfig=x"},
       "error: 'morlisk kubectl' only works on the cluster of the workspace: --kubeconfig is not "
       "allowed\n"},
      {{"kubectl", "get", "pods", "-shttps://elsewhere:6443"},
       "error: 'morlisk kubectl' only works on the cluster of the workspace: -s is not allowed\n"},
      {{"kubectl", "-w"}, "error: -w needs a file\n"},
      {{"kubectl", "-w", "other.yaml", "get", "pods"},
       "/other.yaml (use -w <file> or run from the workspace directory)\n"},
  };
  for (const auto& c : cases) {
    Env env;
    env.world.Rules({Listed()});
    Outcome o = env.Run(c.args);
    EXPECT_EQ(o.status, 1) << base::Join(c.args, " ");
    EXPECT_TRUE(o.err.starts_with("error: ") && o.err.ends_with(c.err)) << o.err;
    // Not even kind was asked for its clusters, although Listed() would have answered.
    EXPECT_TRUE(env.world.Journal().empty()) << base::Join(c.args, " ");
  }
}

TEST(Kubectl, HelpMissingClusterAndKubectlsOwnFailure) {
  Env env;
  // A bare kubectl counts as a request for help, so it succeeds and needs no cluster.
  for (const auto& args : std::vector<std::vector<std::string>>{{"kubectl"}, {"kubectl", "--help"}}) {
    Outcome o = env.Run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("Run kubectl in the namespace of the flow."), std::string::npos) << o.out;
  }
  EXPECT_TRUE(env.world.Journal().empty());
  // kind does list a cluster here, but under another name: a list that is not empty is not enough.
  env.world.Rules({Rule("kind", {"get", "clusters"}, R"({"stdout":"other\n"})")});
  Outcome missing = env.Run({"kubectl", "get", "pods"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: cluster 'morlisk' does not exist (run 'morlisk up')\n");
  env.world.Rules(
      {Listed(), PrefixRule("kubectl", kInDepot,
                            R"({"stderr":"Error from server (NotFound): pods \"x\" not found\n","exit":1})")});
  Outcome failed = env.Run({"kubectl", "get", "pod", "x"});
  EXPECT_EQ(failed.status, 1);
  // kubectl's own message comes through unchanged, without the "error: " that morlisk puts before
  // its own errors.
  EXPECT_EQ(failed.err, "Error from server (NotFound): pods \"x\" not found\n");
}

TEST(Status, LayoutAndAMissingCluster) {
  Env env;
  // The flow name comes from an annotation on the namespace, and the entrypoint's port from
  // docker's mapping of 30080, answered as 30081 to show that the number is looked up.
  env.world.Rules({
      Listed(),
      Rule("kubectl", InDepot({"get", "namespace", "depot", "-o", "json"}),
           R"({"stdout":"{\"metadata\":{\"annotations\":{\"morlisk.dev/flow\":\"checkout\",\"morlisk.dev/shape\":\"s\"}}}"})"),
      Rule("docker", {"port", "morlisk-control-plane", "30080/tcp"},
           R"({"stdout":"127.0.0.1:30081\n"})"),
      Rule("kubectl", InDepot({"get", "deployments,pods,services", "-o", "wide"}),
           R"({"stdout":"NAME READY\n"})"),
  });
  Outcome o = env.Run({"status"});
  EXPECT_EQ(o.status, 0) << o.err;
  // There is no registry row, because status prints one just for a workspace with a local
  // registry. Of the commands that ran, the final kubectl listing is the one echoed.
  EXPECT_EQ(o.out,
            "active flow: checkout\n"
            "entrypoint:  http://localhost:30081\n"
            "  $ kubectl --context kind-morlisk -n depot get deployments,pods,services -o wide\n"
            "NAME READY\n");

  // A blank line from kind stands for no clusters.
  env.world.Rules({Rule("kind", {"get", "clusters"}, R"({"stdout":"\n"})")});
  Outcome missing = env.Run({"status"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "cluster 'morlisk' does not exist (run 'morlisk up')\n");
  // The explanation is on standard output, and the silent error adds nothing here.
  EXPECT_EQ(missing.err, "");
}

TEST(Down, NothingToDoAndDeleted) {
  Env env;
  env.world.Rules({Rule("kind", {"get", "clusters"}, R"({"stdout":"\n"})")});
  Outcome none = env.Run({"down"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "cluster 'morlisk' does not exist; nothing to do\n");
  // The delete rule gives no reply text; the fake then succeeds without output, so what is printed
  // comes from morlisk.
  env.world.Rules({Listed(), Rule("kind", {"delete", "cluster", "--name", "morlisk"})});
  Outcome gone = env.Run({"down"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "  $ kind delete cluster --name morlisk\nOK cluster deleted\n");
}

// The flow does not exist either, so an error about kind alone shows that the tools are checked
// before planning. docker answers the daemon query to keep it out of the message.
TEST(Up, AMissingToolStopsBeforeAnythingIsLoaded) {
  Env env;
  env.world.Unlink("kind");
  env.world.Rules({Rule("docker", {"version", "--format", "{{.Server.Version}} {{.Server.Arch}}"},
                        R"({"stdout":"27.1.1 amd64\n"})")});
  Outcome o = env.Run({"up", "--flow", "nosuch"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: kind not found (run 'morlisk doctor')\n");
}

TEST(Doctor, ABarePathListsEveryProblem) {
  Env env;
  for (const char* t : {"docker", "kind", "kubectl"}) env.world.Unlink(t);
  Outcome o = env.Run({"doctor"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.out.find("Required tools\n  [x]  docker           not found: https://"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  [x]  kind             not found: winget install Kubernetes.kind  |  brew "
                       "install kind  |  https://kind.sigs.k8s.io/\n"),
            std::string::npos)
      << o.out;
  // Without the docker program there is no daemon row, so its absence is not counted twice.
  EXPECT_EQ(o.out.find("docker daemon"), std::string::npos);
  EXPECT_NE(o.out.find("\nOptional tools\n  [!]  git              not found; reads services from "
                       "git repositories (repo: in the workspace)\n"),
            std::string::npos);
  EXPECT_NE(o.out.find("\nWorkspace\n  [ok] depot            3 service(s) in morlisk-workspace.yaml\n"),
            std::string::npos);
  EXPECT_NE(o.out.find("  [x]  scenarios        1 error(s): run 'morlisk check'\n"), std::string::npos);
  // The workspace was loaded, but with tools missing the cluster section is left out.
  EXPECT_EQ(o.out.find("Environment"), std::string::npos);
  // Three missing tools and one scenario row make 4. git is missing too, but its [!] row is not
  // counted, and a row counts once however many errors it mentions.
  EXPECT_TRUE(o.out.ends_with("\n\n4 problem(s) to fix.\n")) << o.out;
}

// Removing the broken directory takes away the scenario error that the previous test expects, and
// linking git fills the optional row.
TEST(Doctor, AllGoodWithTheFakes) {
  Env env;
  (void)base::RemoveAll(env.ws + "/broken");
  env.world.Link("git");
  env.world.Rules({
      Rule("docker", {"version", "--format", "{{.Server.Version}} {{.Server.Arch}}"},
           R"({"stdout":"27.1.1 x86_64\n"})"),
      Rule("docker", {"-v"}, R"({"stdout":"Docker version 27.1.1, build x\n"})"),
      Rule("kind", {"get", "clusters"}, R"({"stdout":"\n"})"),
  });
  Outcome o = env.Run({"doctor"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // The fake docker answers x86_64, and the row shows it as amd64.
  EXPECT_NE(o.out.find("  [ok] docker daemon    docker 27.1.1 is running (amd64); kind uses docker\n"),
            std::string::npos)
      << o.out;
  // The cluster row follows the heading directly, as the depot has no local registry. Its [--]
  // mark does not prevent the "All good" ending.
  EXPECT_NE(o.out.find("\nEnvironment\n  [--] cluster          kind-morlisk does not exist yet; "
                       "'morlisk up' or 'test' creates it\n"),
            std::string::npos)
      << o.out;
  EXPECT_TRUE(
      o.out.ends_with("\n\nAll good. Next: 'morlisk check', then 'morlisk test' (or 'morlisk ui').\n"))
      << o.out;
}

}  // namespace
}  // namespace morlisk::cli
