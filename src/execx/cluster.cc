/*
 * Drives one kind cluster by running kind, kubectl and docker and turning their output into values
 * or errors. Commands whose output the user should see go through run, which echoes them, while
 * queries and secret values are captured or fed silently. Both ways start from command, which
 * points the program at the tool's own kubeconfig. That file is written by kind on creation, or by
 * reach when Exists finds the cluster but no file, so one of these has to come before the kubectl
 * methods.
 */
#include "execx/cluster.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "base/files.h"
#include "base/text.h"
#include "execx/kubejson.h"
#include "json/value.h"
#include "k8s/objects.h"
#include "model/errors.h"

namespace morlisk::execx {
namespace {

// Passed to cut wherever a tool's own text is quoted in an error, so that a long answer does not
// swamp the message.
constexpr size_t kCut = 300;

// The whole text must be a number: "80a" leaves the "a" unread and gives nothing, as do empty text
// and a value too large for 64 bits. A minus sign is accepted, so callers check the range
// themselves.
std::optional<int64_t> wholeNumber(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// The namespace object's annotation, or empty text when absent or not a text.
std::string annotation(const json::Value& ns, std::string_view key) {
  const json::Value* annotations = field(field(&ns, "metadata"), "annotations");
  if (annotations == nullptr || !annotations->is_object()) return "";
  return textOf(annotations->Find(key));
}

}  // namespace

Cluster ClusterOf(const model::Cluster& record) {
  Cluster c;
  c.Name = record.Name;
  c.Namespace = record.Namespace;
  return c;
}

// Ensures the folder and names the file, but does not promise that the file exists.
base::Result<std::string> Cluster::Kubeconfig() const {
  ASSIGN_OR_RETURN(std::string cache, base::CacheDir());
  std::string dir = base::JoinPath(base::JoinPath(cache, "morlisk"), "kube");
  TRY(base::MakeDirs(dir, 0700));
  // The folder holds the cluster's credentials: private even when it was made before.
  if (::chmod(dir.c_str(), 0700) != 0)
    return model::Errorf("chmod %s: %s", dir, base::ErrnoText(errno));
  return base::JoinPath(dir, Name + ".yaml");
}

Prepared Cluster::command(const base::Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) const {
  Prepared p = execx::command(ctx, program, args);
  auto kubeconfig = Kubeconfig();
  if (kubeconfig.ok()) {
    // A failure to find the path is kept in p.error rather than returned, so whoever runs the
    // command must look there first. Started anyway, the program would fall back on its default
    // kubeconfig and could act on another cluster.
    p.cmd.env["KUBECONFIG"] = *kubeconfig;
  } else {
    p.error = kubeconfig.error();
  }
  return p;
}

base::Result<void> Cluster::run(const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) const {
  // The arguments are also handed over for the echo, so a secret value must never be among them.
  return show(Out, command(ctx, program, args), program, args);
}

std::vector<std::string> Cluster::Args(const std::vector<std::string>& args) const {
  // The flags come first, so get pods becomes --context kind-NAME -n NAMESPACE get pods. Commands
  // on the namespace object itself are built with --context alone.
  std::vector<std::string> all = {"--context", Context(), "-n", Namespace};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

Prepared Cluster::Kubectl(const base::Context& ctx, const std::vector<std::string>& args) const {
  return command(ctx, "kubectl", Args(args));
}

Captured Cluster::kubectl(const base::Context& ctx, const std::vector<std::string>& args) const {
  Prepared p = command(ctx, "kubectl", Args(args));
  if (p.error) return {"", false};
  auto r = base::Run(p.ctx, p.cmd);
  // The outer result fails when the program could not be run at all; the inner one fails when it
  // ran and reported an error, and then its standard error is worth passing on.
  if (!r.ok()) return {"", false};
  if (!r->ok()) return {std::string(base::TrimSpace(r->err)), false};
  return {std::string(base::TrimSpace(r->out)), true};
}

Existence Cluster::Exists(const base::Context& ctx) const {
  Captured listed = Capture(ctx, "kind", {"get", "clusters"});
  if (!listed.ok)
    return {false, model::Errorf("cannot list the kind clusters; is Docker running? (%s)",
                                 cut(listed.text, kCut))};
  for (const auto& line : base::Split(listed.text, "\n")) {
    if (base::TrimSpace(line) != Name) continue;
    auto reached = reach(ctx);
    // A cluster that is listed but has no obtainable kubeconfig is reported as existing with an
    // error, unlike a failed listing, which reports false with an error.
    if (!reached.ok()) return {true, reached.error()};
    return {true, std::nullopt};
  }
  return {false, std::nullopt};
}

base::Result<void> Cluster::reach(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(std::string path, Kubeconfig());
  // An existing file is taken as it is, without testing it against the cluster. Delete removes it
  // for that reason.
  if (base::Exists(path)) return base::Ok();
  Captured exported = capture(command(ctx, "kind", {"export", "kubeconfig", "--name", Name}));
  if (!exported.ok)
    return model::Errorf("cannot get the kubeconfig of the cluster %s: %s", Name,
                         cut(exported.text, kCut));
  return base::Ok();
}

int portOf(std::string_view answer) {
  std::string_view line = answer.substr(0, answer.find('\n'));
  size_t colon = line.rfind(':');
  if (colon != std::string_view::npos) line = line.substr(colon + 1);
  auto n = wholeNumber(base::TrimSpace(line));
  if (!n || *n < 0 || *n > 65535) return 0;
  return static_cast<int>(*n);
}

int Cluster::HostPort(const base::Context& ctx, int container_port) const {
  Captured answer =
      Capture(ctx, "docker", {"port", node(), base::Format("%d/tcp", container_port)});
  if (!answer.ok) return 0;
  return portOf(answer.text);
}

base::Result<void> Cluster::Create(const base::Context& ctx, const std::string& config_path) const {
  auto created =
      run(ctx, "kind",
          {"create", "cluster", "--name", Name, "--config", config_path, "--wait", "120s"});
  // Other failures are returned without any removal. The result of Delete is dropped, as created
  // already holds the error to report.
  if (!created.ok() && ctx.Done()) {
    // The half-made cluster goes, even though the run that made it was cancelled.
    (void)Delete(ctx.WithoutCancel());
  }
  return created;
}

base::Result<void> Cluster::Delete(const base::Context& ctx) const {
  TRY(run(ctx, "kind", {"delete", "cluster", "--name", Name}));
  auto path = Kubeconfig();
  // Reached only after kind has deleted the cluster. If the file stayed, reach would accept its
  // old credentials for a later cluster of the same name.
  if (path.ok()) ::unlink(path->c_str());
  return base::Ok();
}

FlowShape Cluster::Active(const base::Context& ctx) const {
  Captured answer = kubectl(ctx, {"get", "namespace", Namespace, "-o", "json"});
  // A missing namespace, a failed query and unreadable JSON all give an empty result, so callers
  // cannot tell them apart.
  if (!answer.ok) return {};
  auto ns = json::Parse(answer.text);
  if (!ns.ok() || !ns->is_object()) return {};
  FlowShape out;
  out.flow = annotation(*ns, k8s::kFlowAnnotation);
  // A namespace under deletion keeps its flow but loses its shape. It can then not match the shape
  // of a new deploy and is replaced instead of reused.
  if (field(field(&*ns, "metadata"), "deletionTimestamp") == nullptr)
    out.shape = annotation(*ns, k8s::kShapeAnnotation);
  return out;
}

base::Result<Entry> Cluster::Entrypoint(const base::Context& ctx) const {
  Captured answer = kubectl(ctx, {"get", "namespace", Namespace, "-o", "json"});
  auto ns = json::Parse(answer.text);
  if (ns.ok() && ns->is_object()) {
    // An annotation of orders:8080 gives the entry orders with port 8080. A failed query needs no
    // check of its own, because kubectl's error text is not a JSON object and ends in the same
    // error below.
    auto parts = base::Cut(annotation(*ns, k8s::kEntrypointAnnotation), ":");
    if (parts) {
      auto port = wholeNumber(parts->second);
      if (port && *port >= 0 && *port <= 65535) return Entry{parts->first, static_cast<int>(*port)};
    }
  }
  return model::Errorf("no flow with an entrypoint is up in %s", Namespace);
}

base::Result<void> Cluster::DeleteNamespace(const base::Context& ctx) const {
  // The namespace must exist, or kubectl fails here. This call only starts the deletion. The pods
  // then get a one-second grace period to shorten the wait, a step whose failure is ignored
  // because they go with the namespace anyway. Returning before the last wait has succeeded would
  // let a caller apply objects into a namespace that is still terminating.
  TRY(run(ctx, "kubectl",
          {"--context", Context(), "delete", "namespace", Namespace, "--wait=false"}));
  (void)kubectl(ctx, {"delete", "pods", "--all", "--grace-period=1", "--wait=false"});
  Captured waited = capture(command(ctx, "kubectl",
                                    {"--context", Context(), "wait", "--for=delete",
                                     "namespace/" + Namespace, "--timeout=180s"}));
  if (!waited.ok)
    return model::Errorf("the namespace %s of the cluster %s was not deleted: %s", Namespace, Name,
                         waited.text);
  return base::Ok();
}

// No -n is given, so the objects in the file have to name their own namespace. Forcing conflicts
// takes over fields that another manager has set, where the apply would otherwise fail.
base::Result<void> Cluster::Apply(const base::Context& ctx, const std::string& path) const {
  // Server-side: a client-side apply keeps a copy of each object in an annotation of at most
  // 256 KiB, too small for the ConfigMaps of mounted files.
  return run(ctx, "kubectl",
             {"--context", Context(), "apply", "--server-side", "--field-manager=morlisk",
              "--force-conflicts", "-f", path});
}

base::Result<void> Cluster::ApplySecret(const base::Context& ctx, std::string_view manifest) const {
  Prepared p =
      command(ctx, "kubectl",
              {"--context", Context(), "apply", "--server-side", "--force-conflicts", "-f", "-"});
  // The manifest holds secret values: on standard input only, never echoed or shown.
  std::string failure = fed(p, manifest);
  // An empty text from fed means success.
  if (!failure.empty())
    return model::Errorf(
        "cannot give the logins and secrets to the cluster %s: kubectl apply failed (%v)", Name,
        failure);
  return base::Ok();
}

base::Result<std::string> Cluster::SecretValue(const base::Context& ctx, const std::string& secret,
                                               const std::string& key) const {
  // Captured, never echoed: the answer is a secret value.
  Captured answer = kubectl(ctx, {"get", "secret", secret, "-o", "jsonpath={.data." + key + "}"});
  if (!answer.ok)
    return model::Errorf("cannot read %s of the Secret %s in the cluster %s: %s", key, secret, Name,
                         cut(answer.text, kCut));
  auto value = base::Base64Decode(answer.text);
  // Kubernetes stores the data in base64. An absent key makes kubectl succeed with empty output,
  // so an empty value is treated as missing.
  if (!value.ok() || value->empty())
    return model::Errorf("the Secret %s in the cluster %s has no %s", secret, Name, key);
  return *value;
}

base::Result<std::vector<std::string>> Cluster::Limits(const base::Context& ctx) const {
  // Gives one entry per container that sets a memory limit, as Kubernetes writes it, for example
  // 512Mi. Containers without a limit leave no trace, and replicas are not multiplied in.
  Captured answer = kubectl(
      ctx, {"get", "deployments", "-o",
            "jsonpath={.items[*].spec.template.spec.containers[*].resources.limits.memory}"});
  if (!answer.ok)
    return model::Errorf("cannot see what the namespace %s uses: %s", Namespace,
                         cut(answer.text, kCut));
  return fields(answer.text);
}

base::Result<std::string> Cluster::NodeMemory(const base::Context& ctx) const {
  Captured answer =
      kubectl(ctx, {"get", "nodes", "-o", "jsonpath={.items[0].status.allocatable.memory}"});
  if (!answer.ok)
    return model::Errorf("cannot see the memory of the cluster %s: %s", Name,
                         cut(answer.text, kCut));
  return answer.text;
}

base::Result<void> Cluster::Status(const base::Context& ctx) const {
  // run does not add the context and namespace itself, so Args has to be applied here.
  return run(ctx, "kubectl", Args({"get", "deployments,pods,services", "-o", "wide"}));
}

}  // namespace morlisk::execx
