/*
 * Runs the cluster handle against fake kind, kubectl and docker programs and checks what it asks
 * of them and what it makes of their answers. A test gives FakeTools rules that pair a program and
 * its arguments with a JSON answer (stdout, stderr, exit, write, sleep), calls the handle, and
 * then compares the result, the text echoed on Out and the journal of started programs. Rule
 * matches a whole argument list and PrefixRule its beginning, so a changed flag or flag order in
 * the handle shows up here. Rules have to be in place before the handle is called.
 */
#include "execx/cluster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/testing.h"
#include "execx/testing.h"

namespace morlisk::execx {
namespace {

using faketest::FakeTools;
using faketest::Rule;
using faketest::Str;

// The name and the namespace set here return in the expected texts as kind-morlisk,
// morlisk-control-plane and "-n shop". The handle keeps only a pointer to the stream, so the
// stream must outlive it; tests that do not look at the echo leave it null.
Cluster Handle(std::ostream* out = nullptr) {
  model::Cluster record;
  record.Name = "morlisk";
  record.Namespace = "shop";
  Cluster c = ClusterOf(record);
  c.Out = out;
  return c;
}

// The path lies under the cache folder of the given world, so it has to be computed from the world
// that the test runs in. The cluster's name gives the file name.
std::string OwnKubeconfig(const FakeTools& world) {
  return world.cache() + "/morlisk/kube/morlisk.yaml";
}

// kind names the kubectl context of a cluster by putting "kind-" before the cluster's name.
const std::string kCtx = "kind-morlisk";

// The kubeconfig holds credentials, so its folder must end up with access for the owner alone,
// even when it was there before with wider rights.
TEST(Cluster, DerivedNamesAndPrivateKubeconfigFolder) {
  FakeTools world;
  Cluster c = Handle();
  EXPECT_EQ(c.Context(), "kind-morlisk");
  EXPECT_EQ(c.node(), "morlisk-control-plane");
  // The context and the namespace come before the verb. The rules of the other tests repeat this
  // order word for word.
  EXPECT_EQ(c.Args({"get", "pods"}),
            (std::vector<std::string>{"--context", "kind-morlisk", "-n", "shop", "get", "pods"}));
  // The folder is made beforehand to test the tightening of an existing one. The chmod after it is
  // needed because the umask cuts modes at creation: 0777 under a umask of 022 would give 0755.
  ASSERT_TRUE(base::MakeDirs(world.cache() + "/morlisk/kube", 0777).ok());
  ::chmod((world.cache() + "/morlisk/kube").c_str(), 0777);
  // The file itself does not exist here: asking for the path succeeds without it and still brings
  // the folder's mode down to 0700.
  auto path = c.Kubeconfig();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, OwnKubeconfig(world));
  struct stat st;
  ASSERT_EQ(::stat((world.cache() + "/morlisk/kube").c_str(), &st), 0);
  // st_mode also carries the file type bits; the mask leaves the nine permission bits for the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Every program of the handle: its exact line, whether it carries the own kubeconfig, what
// it echoes. The user's own KUBECONFIG is set and must never reach a program.
TEST(Cluster, ProgramLinesAndTheirKubeconfig) {
  FakeTools world;
  // This file is never created, so its absence at the end shows that no call wrote to the user's
  // kubeconfig.
  std::string users = world.home() + "/.kube/config";
  ::setenv("KUBECONFIG", users.c_str(), 1);
  std::string own = OwnKubeconfig(world);
  // One namespace answer serves two queries: Active takes the flow and the shape from it, and
  // Entrypoint splits "gateway:8080" into the service gateway and the port 8080.
  std::string ns_json =
      R"({"metadata":{"annotations":{"morlisk.dev/flow":"orders","morlisk.dev/shape":"abc","morlisk.dev/entrypoint":"gateway:8080"}}})";
  // The export rule uses "write" to create the own kubeconfig, as kind would. The rule for
  // deleting the pods answers with exit 1 although DeleteNamespace is expected to succeed below: a
  // failure of that step is tolerated, and the wait that follows decides the outcome.
  world.Rules({
      Rule("kind", {"get", "clusters"}, R"({"stdout":"other\nmorlisk\n"})"),
      Rule("kind", {"export", "kubeconfig", "--name", "morlisk"},
           R"({"write":{)" + Str(own) + R"(:"apiVersion: v1\n"}})"),
      Rule("docker", {"port", "morlisk-control-plane", "30080/tcp"},
           R"({"stdout":"0.0.0.0:31234\n[::]:31234\n"})"),
      Rule("kind",
           {"create", "cluster", "--name", "morlisk", "--config", "/w/kind-config.yaml", "--wait",
            "120s"},
           R"({"stdout":"Creating cluster\n"})"),
      Rule("kubectl", {"--context", kCtx, "-n", "shop", "get", "namespace", "shop", "-o", "json"},
           "{\"stdout\":" + Str(ns_json) + "}"),
      Rule("kubectl",
           {"--context", kCtx, "apply", "--server-side", "--field-manager=morlisk",
            "--force-conflicts", "-f", "/w/resources.yaml"},
           R"({"stdout":"deployment.apps/x serverside-applied\n"})"),
      Rule("kubectl", {"--context", kCtx, "apply", "--server-side", "--force-conflicts", "-f", "-"},
           R"({"stdout":"secret/morlisk-secrets serverside-applied\n"})"),
      Rule("kubectl",
           {"--context", kCtx, "-n", "shop", "get", "deployments", "-o",
            "jsonpath={.items[*].spec.template.spec.containers[*].resources.limits.memory}"},
           R"({"stdout":"256Mi 1Gi\n512Mi"})"),
      Rule("kubectl",
           {"--context", kCtx, "-n", "shop", "get", "nodes", "-o",
            "jsonpath={.items[0].status.allocatable.memory}"},
           R"({"stdout":"8029912Ki"})"),
      Rule("kubectl",
           {"--context", kCtx, "-n", "shop", "get", "deployments,pods,services", "-o", "wide"},
           R"({"stdout":"NAME READY\n"})"),
      Rule("kubectl", {"--context", kCtx, "delete", "namespace", "shop", "--wait=false"},
           R"({"stdout":"namespace \"shop\" deleted\n"})"),
      Rule("kubectl",
           {"--context", kCtx, "-n", "shop", "delete", "pods", "--all", "--grace-period=1",
            "--wait=false"},
           R"({"exit":1})"),
      Rule("kubectl",
           {"--context", kCtx, "wait", "--for=delete", "namespace/shop", "--timeout=180s"}),
      Rule("kind", {"delete", "cluster", "--name", "morlisk"},
           R"({"stdout":"Deleting cluster\n"})"),
  });
  std::ostringstream out;
  Cluster c = Handle(&out);
  auto ctx = base::Context::Background();

  // This makes two calls: the listing contains morlisk, but the own kubeconfig is not there yet,
  // so it is exported. The kubectl calls below are then pointed at that file.
  Existence e = c.Exists(ctx);
  EXPECT_TRUE(e.exists);
  // The streamed text is evaluated only when the expectation fails, so an absent error is not
  // dereferenced in the good case.
  EXPECT_FALSE(e.error) << e.error->Text();
  // docker prints one line for IPv4 and one for IPv6; the port is read from the first.
  EXPECT_EQ(c.HostPort(ctx, 30080), 31234);
  EXPECT_TRUE(c.Create(ctx, "/w/kind-config.yaml").ok());
  // Active and Entrypoint each run their own namespace query, with nothing kept between them. That
  // is why the same line stands twice in the expected journal.
  FlowShape active = c.Active(ctx);
  EXPECT_EQ(active.flow, "orders");
  EXPECT_EQ(active.shape, "abc");
  auto entry = c.Entrypoint(ctx);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->service, "gateway");
  EXPECT_EQ(entry->port, 8080);
  EXPECT_TRUE(c.Apply(ctx, "/w/resources.yaml").ok());
  // The manifest travels on standard input ("-f -"), so the token appears neither in the arguments
  // nor in a file.
  EXPECT_TRUE(c.ApplySecret(ctx, "kind: Secret\nstringData: {token: s3cret}\n").ok());
  auto limits = c.Limits(ctx);
  ASSERT_TRUE(limits.ok());
  // The jsonpath answer mixes blanks and a newline, "256Mi 1Gi\n512Mi"; both separate values,
  // which gives three limits.
  EXPECT_EQ(*limits, (std::vector<std::string>{"256Mi", "1Gi", "512Mi"}));
  auto memory = c.NodeMemory(ctx);
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(*memory, "8029912Ki");
  EXPECT_TRUE(c.Status(ctx).ok());
  EXPECT_TRUE(c.DeleteNamespace(ctx).ok());
  EXPECT_TRUE(c.Delete(ctx).ok());
  // The fake "kind delete cluster" only prints a line, so the file is gone because Delete itself
  // removed it.
  EXPECT_FALSE(base::Exists(own)) << "the own kubeconfig goes with the cluster";

  // True means that the program must see the own kubeconfig; false means that it inherits the
  // user's value unchanged.
  struct Expected {
    std::string line;
    bool kubeconfig;
  };
  // The beginning of commands that act inside the namespace. Applying, deleting the namespace and
  // waiting for its end name the context but carry no -n.
  const std::string q = "kubectl --context kind-morlisk -n shop ";
  // The order is that of the calls above. DeleteNamespace accounts for three entries: delete the
  // namespace without waiting, delete its pods with a grace period of one second, then wait up to
  // 180 seconds for the namespace to go.
  const Expected expected[] = {
      {"kind get clusters", false},
      {"kind export kubeconfig --name morlisk", true},
      {"docker port morlisk-control-plane 30080/tcp", false},
      {"kind create cluster --name morlisk --config /w/kind-config.yaml --wait 120s", true},
      {q + "get namespace shop -o json", true},
      {q + "get namespace shop -o json", true},
      {"kubectl --context kind-morlisk apply --server-side --field-manager=morlisk "
       "--force-conflicts -f /w/resources.yaml",
       true},
      {"kubectl --context kind-morlisk apply --server-side --force-conflicts -f -", true},
      {q + "get deployments -o "
           "jsonpath={.items[*].spec.template.spec.containers[*].resources.limits.memory}",
       true},
      {q + "get nodes -o jsonpath={.items[0].status.allocatable.memory}", true},
      {q + "get deployments,pods,services -o wide", true},
      {"kubectl --context kind-morlisk delete namespace shop --wait=false", true},
      {q + "delete pods --all --grace-period=1 --wait=false", true},
      {"kubectl --context kind-morlisk wait --for=delete namespace/shop --timeout=180s", true},
      {"kind delete cluster --name morlisk", true},
  };
  auto journal = world.Journal();
  // Equal sizes are required before the loop, because it indexes both lists with the same i.
  ASSERT_EQ(journal.size(), std::size(expected));
  for (size_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i].Line(), expected[i].line);
    // The lookup gives an optional: a variable missing from the program's environment reads as
    // nullopt, not as empty text.
    auto kubeconfig = journal[i].env["KUBECONFIG"];
    if (expected[i].kubeconfig) {
      EXPECT_EQ(kubeconfig, own) << expected[i].line;
    } else {
      EXPECT_EQ(kubeconfig, users) << expected[i].line << ": the user's value, untouched";
    }
    // This variable turns off the attestations that buildx adds to images by default. It is
    // expected for kind and kubectl as well as for docker.
    EXPECT_EQ(journal[i].env["BUILDX_NO_DEFAULT_ATTESTATIONS"], "1") << expected[i].line;
  }
  // Index 7 is the secret apply, counted from zero in the expected list; it must receive the
  // manifest byte for byte.
  EXPECT_EQ(journal[7].stdin_text, "kind: Secret\nstringData: {token: s3cret}\n");
  EXPECT_FALSE(base::Exists(users));

  // Only the watched programs are echoed, with their output; the secret apply is silent.
  EXPECT_EQ(out.str(),
            "  $ kind create cluster --name morlisk --config /w/kind-config.yaml --wait 120s\n"
            "Creating cluster\n"
            "  $ kubectl --context kind-morlisk apply --server-side --field-manager=morlisk "
            "--force-conflicts -f /w/resources.yaml\n"
            "deployment.apps/x serverside-applied\n"
            "  $ kubectl --context kind-morlisk -n shop get deployments,pods,services -o wide\n"
            "NAME READY\n"
            "  $ kubectl --context kind-morlisk delete namespace shop --wait=false\n"
            "namespace \"shop\" deleted\n"
            "  $ kind delete cluster --name morlisk\n"
            "Deleting cluster\n");
  ::unsetenv("KUBECONFIG");
}

// Existence and error are separate answers. A failed listing gives "does not exist" with an error,
// whereas a failed export gives "exists" with an error, so a caller has to look at both.
TEST(Cluster, ExistsCases) {
  struct Case {
    std::string name;
    std::string listing;
    int exit;
    bool kubeconfig_there;
    int export_exit;
    bool exists;
    std::string error;
    size_t calls;
  };
  // Lines of the listing are trimmed and compared as whole names: "  morlisk  " matches,
  // "morlisk-2" does not. The last column counts program starts: 2 when the listing has to be
  // followed by an export, otherwise 1.
  const Case cases[] = {
      {"listed with kubeconfig", "morlisk\n", 0, true, 0, true, "", 1},
      {"listed, kubeconfig exported", "  morlisk  \n", 0, false, 0, true, "", 2},
      {"only a longer name", "morlisk-2\nx\n", 0, false, 0, false, "", 1},
      {"none", "No kind clusters found.\n", 0, false, 0, false, "", 1},
      {"kind fails", "boom", 1, false, 0, false,
       "cannot list the kind clusters; is Docker running? (boom)", 1},
      {"export fails", "morlisk\n", 0, false, 1, true,
       "cannot get the kubeconfig of the cluster morlisk: no such container", 2},
  };
  for (const auto& c : cases) {
    FakeTools world;
    // This export rule writes no file, yet exit 0 is enough for success. The text on stderr counts
    // only when the exit code is not 0.
    world.Rules({
        Rule("kind", {"get", "clusters"},
             "{\"stdout\":" + Str(c.listing) + ",\"exit\":" + std::to_string(c.exit) + "}"),
        Rule("kind", {"export", "kubeconfig", "--name", "morlisk"},
             "{\"stderr\":\"no such container\",\"exit\":" + std::to_string(c.export_exit) + "}"),
    });
    // The content "x" is no valid kubeconfig; the file's presence alone is enough to skip the
    // export.
    if (c.kubeconfig_there) {
      ASSERT_TRUE(base::MakeDirs(world.cache() + "/morlisk/kube").ok());
      ASSERT_TRUE(base::WriteFile(OwnKubeconfig(world), "x").ok());
    }
    Existence e = Handle().Exists(base::Context::Background());
    EXPECT_EQ(e.exists, c.exists) << c.name;
    EXPECT_EQ(e.error ? e.error->Text() : "", c.error) << c.name;
    auto journal = world.Journal();
    ASSERT_EQ(journal.size(), c.calls) << c.name;
    EXPECT_EQ(journal[0].env["KUBECONFIG"], std::nullopt) << "never for the cluster listing";
    if (journal.size() > 1) EXPECT_EQ(journal[1].env["KUBECONFIG"], OwnKubeconfig(world));
  }
}

// The number after the colon of the first line counts, so 31234 wins over the 31235 of the second
// line. A text without a colon is read as a whole, and an empty or unreadable answer gives 0.
TEST(Cluster, HostPortReadsTheFirstLine) {
  const std::pair<std::string, int> cases[] = {
      {"0.0.0.0:31234\n[::]:31235\n", 31234},
      {"127.0.0.1:5001", 5001},
      {"8080", 8080},
      {"", 0},
      {"0.0.0.0:x", 0},
  };
  for (const auto& [answer, port] : cases) EXPECT_EQ(portOf(answer), port) << answer;
  FakeTools world;
  // A failing docker port also gives 0, so callers see one value for "not published" and "could
  // not ask".
  world.Rules({Rule("docker", {"port", "morlisk-control-plane", "30080/tcp"},
                    R"({"stderr":"no public port '30080/tcp' published","exit":1})")});
  EXPECT_EQ(Handle().HostPort(base::Context::Background(), 30080), 0);
}

// Both queries read the same namespace JSON. Active answers with empty texts where something is
// missing, while Entrypoint turns each such case into one and the same error.
TEST(Cluster, ActiveAndEntrypointCases) {
  struct Case {
    std::string name;
    std::string answer;
    int exit;
    std::string flow, shape, entry_error;
    std::string service;
    int port;
  };
  const std::string none = "no flow with an entrypoint is up in shop";
  // A deletion time empties the shape but keeps the flow, and a null one counts as not set. Keys
  // match whatever their case ("Metadata"). An annotation that is a number reads as empty, and an
  // entry point needs both parts: "web" and "web:x" are refused, "web:80" is taken.
  const Case cases[] = {
      {"deployed",
       R"({"metadata":{"annotations":{"morlisk.dev/flow":"f","morlisk.dev/shape":"s","morlisk.dev/entrypoint":"web:80"}}})",
       0, "f", "s", "", "web", 80},
      {"being deleted",
       R"({"metadata":{"deletionTimestamp":"2026-01-01T00:00:00Z","annotations":{"morlisk.dev/flow":"f","morlisk.dev/shape":"s"}}})",
       0, "f", "", none, "", 0},
      {"null deletion time and other key case",
       R"({"Metadata":{"deletionTimestamp":null,"Annotations":{"morlisk.dev/flow":"f","morlisk.dev/shape":"s"}}})",
       0, "f", "s", none, "", 0},
      {"annotations that are no texts",
       R"({"metadata":{"annotations":{"morlisk.dev/flow":3,"morlisk.dev/entrypoint":"web"}}})", 0,
       "", "", none, "", 0},
      {"port not a number", R"({"metadata":{"annotations":{"morlisk.dev/entrypoint":"web:x"}}})", 0,
       "", "", none, "", 0},
      {"no namespace", "Error from server (NotFound)", 1, "", "", none, "", 0},
      {"not an object", "[1]", 0, "", "", none, "", 0},
  };
  for (const auto& c : cases) {
    FakeTools world;
    // The same rule answers twice per case, once for Active and once for Entrypoint.
    world.Rules({Rule(
        "kubectl", {"--context", kCtx, "-n", "shop", "get", "namespace", "shop", "-o", "json"},
        "{\"stdout\":" + Str(c.answer) + ",\"exit\":" + std::to_string(c.exit) + "}")});
    FlowShape a = Handle().Active(base::Context::Background());
    EXPECT_EQ(a.flow, c.flow) << c.name;
    EXPECT_EQ(a.shape, c.shape) << c.name;
    auto e = Handle().Entrypoint(base::Context::Background());
    // An empty entry_error marks a row whose entry point must be readable; the service and the
    // port are compared only then.
    if (c.entry_error.empty()) {
      ASSERT_TRUE(e.ok()) << c.name;
      EXPECT_EQ(e->service, c.service);
      EXPECT_EQ(e->port, c.port);
    } else {
      ASSERT_FALSE(e.ok()) << c.name;
      EXPECT_EQ(e.error().Text(), c.entry_error) << c.name;
    }
  }
}

TEST(Cluster, FailureMessages) {
  FakeTools world;
  // Longer than the 300 characters that the message of Limits keeps, so the cut and its "..."
  // become visible.
  std::string long_text(400, 'x');
  // The secret apply prints the token on stdout to show that the error does not repeat it.
  // Deleting the namespace and the pods succeeds here, so that DeleteNamespace gets as far as the
  // failing wait.
  world.Rules({
      Rule("kubectl", {"--context", kCtx, "apply", "--server-side", "--force-conflicts", "-f", "-"},
           R"({"stdout":"the secret value s3cret echoed back","stderr":"error","exit":2})"),
      faketest::PrefixRule("kubectl", {"--context", kCtx, "-n", "shop", "get", "deployments"},
                           "{\"stderr\":" + Str(long_text) + ",\"exit\":1}"),
      faketest::PrefixRule("kubectl", {"--context", kCtx, "-n", "shop", "get", "nodes"},
                           R"({"stderr":"  refused  ","exit":1})"),
      Rule("kubectl", {"--context", kCtx, "delete", "namespace", "shop", "--wait=false"}),
      faketest::PrefixRule("kubectl", {"--context", kCtx, "-n", "shop", "delete", "pods"}),
      Rule("kubectl",
           {"--context", kCtx, "wait", "--for=delete", "namespace/shop", "--timeout=180s"},
           "{\"stdout\":\"timed out\",\"stderr\":" + Str(" " + long_text) + ",\"exit\":1}"),
      Rule("kind", {"delete", "cluster", "--name", "morlisk"}, R"({"exit":1})"),
  });
  auto ctx = base::Context::Background();
  std::ostringstream out;
  Cluster c = Handle(&out);
  auto secret = c.ApplySecret(ctx, "stringData: {token: s3cret}");
  ASSERT_FALSE(secret.ok());
  // Only the exit status is reported. The other messages in this test quote kubectl's output, but
  // here that output can contain the secret.
  EXPECT_EQ(secret.error().Text(),
            "cannot give the logins and secrets to the cluster morlisk: kubectl apply failed (exit "
            "status 2)");
  // Checked at this point because the later DeleteNamespace and Delete do echo on the same stream.
  EXPECT_EQ(out.str(), "");
  auto limits = c.Limits(ctx);
  ASSERT_FALSE(limits.ok());
  // 400 characters come in, and 300 of them plus "..." remain.
  EXPECT_EQ(limits.error().Text(),
            "cannot see what the namespace shop uses: " + std::string(300, 'x') + "...");
  auto memory = c.NodeMemory(ctx);
  ASSERT_FALSE(memory.ok());
  EXPECT_EQ(memory.error().Text(), "cannot see the memory of the cluster morlisk: refused");
  auto deleted = c.DeleteNamespace(ctx);
  ASSERT_FALSE(deleted.ok());
  // This message carries both streams, stdout first, and is not cut: all 400 characters are there.
  EXPECT_EQ(deleted.error().Text(),
            "the namespace shop of the cluster morlisk was not deleted: timed out " + long_text);

  // The file has to exist before Delete, otherwise the check at the end could not tell a kept
  // kubeconfig from one that never was.
  ASSERT_TRUE(base::MakeDirs(world.cache() + "/morlisk/kube").ok());
  ASSERT_TRUE(base::WriteFile(OwnKubeconfig(world), "x").ok());
  auto gone = c.Delete(ctx);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(),
            "command failed (exit status 1): kind delete cluster --name morlisk");
  EXPECT_TRUE(base::Exists(OwnKubeconfig(world))) << "a failed delete keeps the kubeconfig";
}

// Kubernetes keeps the values of a Secret in base64 under .data, so the text from kubectl has to
// be decoded before it is returned.
TEST(Cluster, SecretValueIsDecodedAndNeverShown) {
  FakeTools world;
  // The rule for the Secret "empty" has no output and no failure, which is how kubectl answers a
  // jsonpath for a missing key. SecretValue must turn that into an error of its own instead of an
  // empty token.
  world.Rules({
      Rule("kubectl",
           {"--context", kCtx, "-n", "shop", "get", "secret", "morlisk-secrets", "-o",
            "jsonpath={.data.agent-token}"},
           R"({"stdout":"czNjcmV0LXRva2Vu"})"),
      Rule("kubectl",
           {"--context", kCtx, "-n", "shop", "get", "secret", "other", "-o",
            "jsonpath={.data.agent-token}"},
           R"({"stderr":"secrets \"other\" not found","exit":1})"),
      Rule("kubectl",
           {"--context", kCtx, "-n", "shop", "get", "secret", "empty", "-o",
            "jsonpath={.data.agent-token}"}),
  });
  auto ctx = base::Context::Background();
  std::ostringstream out;
  Cluster c = Handle(&out);
  auto token = c.SecretValue(ctx, "morlisk-secrets", "agent-token");
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(*token, "s3cret-token");
  auto missing = c.SecretValue(ctx, "other", "agent-token");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "cannot read agent-token of the Secret other in the cluster morlisk: secrets \"other\" "
            "not found");
  auto empty = c.SecretValue(ctx, "empty", "agent-token");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "the Secret empty in the cluster morlisk has no agent-token");
  // Neither the command nor its output is echoed, for the found value and for both failures.
  EXPECT_EQ(out.str(), "");
}

// An interrupted create can leave a partly built cluster behind, so Create runs a delete before it
// returns the cancellation error.
TEST(Cluster, CancelledCreateDeletesTheHalfMadeCluster) {
  FakeTools world;
  // The fake kind writes this file and then sleeps, so the file's presence means that the create
  // is under way. Cancelling earlier could stop the call before kind had started.
  std::string started = world.root() + "/create-started";
  world.Rules({
      Rule("kind",
           {"create", "cluster", "--name", "morlisk", "--config", "k.yaml", "--wait", "120s"},
           "{\"write\":{" + Str(started) + ":\"\"},\"sleep\":100}"),
      Rule("kind", {"delete", "cluster", "--name", "morlisk"}),
  });
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Create blocks the test's own thread, so the cancellation has to come from another one. The
  // init capture copies cancel because a structured binding cannot be captured directly before
  // C++20.
  std::thread interrupt([&, cancel = cancel] {
    base::Eventually([&] { return base::Exists(started); });
    cancel();
  });
  std::ostringstream out;
  auto r = Handle(&out).Create(ctx, "k.yaml");
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  interrupt.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().Text(),
      "command failed (cancelled): kind create cluster --name morlisk --config k.yaml --wait 120s");
  // The delete starts after ctx was cancelled, so the cancellation must not carry over to it.
  EXPECT_EQ(world.Lines(), (std::vector<std::string>{
                               "kind create cluster --name morlisk --config k.yaml --wait 120s",
                               "kind delete cluster --name morlisk"}));
}

// The counterpart of the test above: only a cancellation triggers the cleanup. With a plain exit 1
// the journal holds the create alone and no delete.
TEST(Cluster, FailedCreateWithoutCancellationKeepsTheCluster) {
  FakeTools world;
  world.Rules({faketest::PrefixRule("kind", {"create"}, R"({"exit":1})")});
  std::ostringstream out;
  auto r = Handle(&out).Create(base::Context::Background(), "k.yaml");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(world.Journal().size(), 1u) << out.str() << r.error().Text();
}

// On success the text is the trimmed stdout and stderr is dropped; on failure it is the trimmed
// stderr and stdout is dropped.
TEST(Cluster, KubectlQueryAnswers) {
  FakeTools world;
  world.Rules({
      Rule("kubectl", {"--context", kCtx, "-n", "shop", "a"},
           R"({"stdout":" out \n","stderr":"e"})"),
      Rule("kubectl", {"--context", kCtx, "-n", "shop", "b"},
           R"({"stdout":"out","stderr":" err\n","exit":1})"),
  });
  Cluster c = Handle();
  Captured a = c.kubectl(base::Context::Background(), {"a"});
  EXPECT_EQ(a.text, "out");
  EXPECT_TRUE(a.ok);
  Captured b = c.kubectl(base::Context::Background(), {"b"});
  EXPECT_EQ(b.text, "err");
  EXPECT_FALSE(b.ok);
  // With the program gone, the start itself fails. That gives empty text and ok false, so empty
  // text alone does not tell a quiet success from a missing kubectl.
  world.Unlink("kubectl");
  Captured missing = c.kubectl(base::Context::Background(), {"a"});
  EXPECT_EQ(missing.text, "");
  EXPECT_FALSE(missing.ok);
}

}  // namespace
}  // namespace morlisk::execx
