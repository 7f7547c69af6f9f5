/*
 * Runs a local image registry in a container and configures the containerd of kind nodes to pull
 * through it or from the host machine. SplitImage and the mirror functions are pure text work; the
 * Docker methods start and query the registry container, and the Cluster methods write one
 * hosts.toml per registry host on each node. EnsureRegistry has to come before UseRegistry, which
 * attaches the container to the network named kind. Host names are checked before a node is
 * touched, because they become folder names there.
 */
#include "execx/registry.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "execx/cluster.h"
#include "execx/docker.h"
#include "execx/logins.h"
#include "execx/ports.h"
#include "execx/timing.h"
#include "execx/tool.h"
#include "http/client.h"
#include "model/errors.h"
#include "re2/re2.h"

namespace morlisk::execx {
namespace {

constexpr char kMirrorRoot[] = "/etc/containerd/certs.d/";
// The container engine's name of the host machine inside containers.
constexpr char kHostMachine[] = "host.docker.internal";
constexpr int kDefaultRegistryPort = 5001;

// Nodes reach the registry by container name on the shared network, at the container's port 5000,
// whichever port is published on the host.
std::string mirrorURL() { return base::Format("http://%s:5000", kRegistryName); }

// The quoting of %q makes the URL a quoted table key. Nodes may pull and resolve through this
// host, but pushing is not among its capabilities.
std::string hostTable(const std::string& url) {
  return base::Format("[host.%q]\n  capabilities = [\"pull\", \"resolve\"]\n", url);
}

// Writes the mirror file of `host` on a node: the folder reaches the shell as a positional
// parameter and the content on standard input, so neither is ever read as shell text.
Captured writeMirror(const base::Context& ctx, const std::string& node, const std::string& host,
                     const std::string& content, std::string* failure) {
  // The second "sh" becomes $0 of the script, so the folder arrives as $1. The file is replaced as
  // a whole, so running this again with the same content changes nothing.
  Prepared p =
      command(ctx, "docker",
              {"exec", "-i", node, "sh", "-c", "mkdir -p \"$1\" && cat > \"$1/hosts.toml\"", "sh",
               std::string(kMirrorRoot) + host});
  p.cmd.stdin_data = content;
  std::string all;
  p.cmd.stdout_mode = base::Command::Output::kDiscard;
  p.cmd.stderr_mode = base::Command::Output::kDiscard;
  // Both streams go into one text, so a failure message shows what the shell printed on either.
  // `failure` is written only when the command fails.
  p.cmd.on_stdout = [&all](std::string_view c) { all.append(c); };
  p.cmd.on_stderr = [&all](std::string_view c) { all.append(c); };
  auto r = base::Run(p.ctx, p.cmd);
  bool ok = r.ok() && r->ok();
  if (!ok) *failure = failureText(r);
  return {std::string(base::TrimSpace(all)), ok};
}

base::Result<void> checkHosts(const std::vector<std::string>& hosts) {
  for (const auto& h : hosts)
    if (!registryHostOK(h))
      return model::Errorf("cannot configure the mirror of %q: it is not a registry host", h);
  return base::Ok();
}

bool safePathPart(const std::string& s, const re2::RE2& re) { return re2::RE2::FullMatch(s, re); }

}  // namespace

// Splits a reference the way docker reads it. "localhost:5001/shop/orders:dev" gives the host
// localhost:5001, the path shop/orders and the tag dev, while plain "redis" gives the default
// registry, library/redis and latest.
ImageParts SplitImage(const std::string& reference) {
  ImageParts parts;
  std::string rest = reference;
  size_t colon = rest.rfind(':');
  size_t slash = rest.rfind('/');
  // A colon before the last slash belongs to a port, not to a tag: "localhost:5001/orders" has the
  // tag latest.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    parts.tag = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  } else {
    parts.tag = "latest";
  }
  size_t first = rest.find('/');
  if (first != std::string::npos) {
    std::string head_part = rest.substr(0, first);
    // The first part is a host only if it has a dot or a colon or is "localhost"; otherwise it is
    // part of the path, as in "grafana/grafana".
    if (head_part.find_first_of(".:") != std::string::npos || head_part == "localhost") {
      parts.host = head_part;
      parts.path = rest.substr(first + 1);
      return parts;
    }
  }
  parts.host = kDefaultRegistry;
  parts.path = first == std::string::npos ? "library/" + rest : rest;
  return parts;
}

// The set removes repeats and gives a sorted order, so the same images lead to the same sequence
// of hosts.
std::vector<std::string> ImageHosts(const std::vector<std::string>& references) {
  std::set<std::string> hosts;
  for (const auto& r : references) hosts.insert(SplitImage(r).host);
  return {hosts.begin(), hosts.end()};
}

bool OnThisMachine(const std::string& host) {
  // Without a colon, find returns npos and substr keeps the whole name.
  std::string name = host.substr(0, host.find(':'));
  return name == "localhost" || name == "127.0.0.1";
}

bool registryHostOK(const std::string& host) {
  // The pattern allows no slash, quote or blank, so an accepted host stays a single folder name
  // and fits into the TOML text. "a..b" passes the pattern and is refused by the loop below.
  static const re2::RE2 re(R"([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]{1,5})?)");
  if (!re2::RE2::FullMatch(host, re)) return false;
  for (const auto& part : base::Split(host.substr(0, host.find(':')), "."))
    if (part.empty()) return false;  // no "..", no leading or trailing dot
  return true;
}

std::string registryServer(const std::string& host) {
  if (host == kDefaultRegistry) return kDefaultRegistryEndpoint;
  return "https://" + host;
}

std::string ownMirror() { return hostTable(mirrorURL()); }

// The "server" line names the real registry, which containerd falls back to when the mirror cannot
// deliver.
std::string upstreamMirror(const std::string& host) {
  return base::Format("server = %q\n\n", registryServer(host)) + hostTable(mirrorURL());
}

// On a node "localhost" is the node itself, so the host part is replaced by an address of this
// machine and the port is kept: "localhost:5000" is fetched from port 5000 there, and a host
// without a port from 80.
std::string thisMachineMirror(const std::string& host, const std::string& address) {
  auto parts = base::Cut(host, ":");
  std::string port = parts ? parts->second : "80";
  return base::Format("server = %q\n\n", "http://" + host) +
         hostTable(base::Format("http://%s:%s", address, port));
}

// Lists image indexes and single manifests in both OCI and Docker form, because a registry chooses
// its answer by the types a client accepts.
std::string manifestAccept() {
  return "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json, "
         "application/vnd.docker.distribution.manifest.list.v2+json, "
         "application/vnd.docker.distribution.manifest.v2+json";
}

// Asks docker for the published port, since the container may have been created with another one
// than the default. If docker fails or no port is found, the default is assumed.
std::string Docker::RegistryHost(const base::Context& ctx) const {
  Captured answer = Capture(ctx, "docker", {"port", kRegistryName, "5000/tcp"});
  int port = answer.ok ? portOf(answer.text) : 0;
  return base::Format("localhost:%d", port == 0 ? kDefaultRegistryPort : port);
}

bool Docker::RegistryRunning(const base::Context& ctx) const {
  Captured answer = Capture(ctx, "docker", {"inspect", "-f", "{{.State.Running}}", kRegistryName});
  return answer.ok && answer.text == "true";
}

base::Result<void> Docker::EnsureRegistry(const base::Context& ctx, int port) const {
  Captured state = Capture(ctx, "docker", {"inspect", "-f", "{{.State.Running}}", kRegistryName});
  if (state.ok && state.text == "true") {
    say(Out, "local registry %s is running (%s)", kRegistryName, RegistryHost(ctx));
    return base::Ok();
  }
  // An inspect that succeeds without "true" means that the container exists but is not running. It
  // is started with the port it was created with, so `port` has no effect here.
  if (state.ok) return run(ctx, Out, "", "docker", {"start", kRegistryName});
  ASSIGN_OR_RETURN(int chosen, FreePort(port, kDefaultRegistryPort, "registry.port"));
  say(Out, "local registry on localhost:%d", chosen);
  return run(ctx, Out, "", "docker",
             {"run", "-d", "--restart=always", "--name", kRegistryName, "-p",
              base::Format("127.0.0.1:%d:5000", chosen), "registry:2"});
}

RegistryCopy Docker::RegistryHas(const base::Context& ctx, const std::string& image) const {
  static const re2::RE2 path_re(R"([a-z0-9]+([._/-][a-z0-9]+)*)");
  static const re2::RE2 tag_re(R"([A-Za-z0-9_][A-Za-z0-9_.-]{0,127})");
  ImageParts parts = SplitImage(image);
  // Only names that the registry could hold go into the request line.
  if (!safePathPart(parts.path, path_re) || !safePathPart(parts.tag, tag_re)) return {};
  auto [limited, cancel] = ctx.WithTimeout(CurrentTiming().probe_limit);
  http::ClientRequest request;
  // HEAD returns the digest header without transferring the manifest.
  request.method = "HEAD";
  request.url =
      base::Format("http://%s/v2/%s/manifests/%s", RegistryHost(ctx), parts.path, parts.tag);
  request.headers.Set("Accept", manifestAccept());
  auto answer = http::Client().Do(limited, request);
  cancel();
  if (!answer.ok()) return {};
  // The digest is passed on whatever the status was; only status 200 counts as present.
  return {answer->headers.Value("Docker-Content-Digest"), answer->status == 200};
}

base::Result<std::vector<std::string>> Cluster::nodes(const base::Context& ctx) const {
  Captured listed = Capture(ctx, "kind", {"get", "nodes", "--name", Name});
  if (!listed.ok) return model::Errorf("cannot list the nodes of %s: %s", Name, listed.text);
  return fields(listed.text);
}

base::Result<void> Cluster::UseRegistry(const base::Context& ctx,
                                        const std::vector<std::string>& hosts) const {
  // Checked before the first docker call, so a bad host name leaves the network and the nodes
  // unchanged.
  TRY(checkHosts(hosts));
  Captured joined = Capture(ctx, "docker", {"network", "connect", "kind", kRegistryName});
  // Being connected already is the normal case on a repeated call and counts as success.
  if (!joined.ok && joined.text.find("already exists") == std::string::npos)
    return model::Errorf("cannot connect %s to the kind network: %s", kRegistryName, joined.text);
  ASSIGN_OR_RETURN(std::vector<std::string> names, nodes(ctx));
  std::string own = Docker{}.RegistryHost(ctx);
  for (const auto& node : names) {
    // containerd reads the mirror files only if its configuration names this folder, which is
    // settled when the cluster is created. Without the check the files would be written but have
    // no effect.
    Captured grep = Capture(
        ctx, "docker",
        {"exec", node, "grep", "-q", "/etc/containerd/certs.d", "/etc/containerd/config.toml"});
    if (!grep.ok)
      return model::Errorf(
          "cluster '%s' was created without registry support (%s); recreate it: morlisk down, "
          "then up/test again",
          Name, grep.text);
    // The registry's own host is added to the given ones, so images named localhost:5001/... are
    // fetched from the container and not from the node itself.
    std::vector<std::pair<std::string, std::string>> files = {{own, ownMirror()}};
    for (const auto& h : hosts) files.push_back({h, upstreamMirror(h)});
    for (const auto& [host, content] : files) {
      std::string failure;
      Captured wrote = writeMirror(ctx, node, host, content, &failure);
      if (!wrote.ok)
        return model::Errorf("cannot configure the mirror of %s on %s: %v: %s", host, node, failure,
                             wrote.text);
    }
    say(Out, "%s pulls %s through %s", node, base::Join(hosts, ", "), kRegistryName);
  }
  return base::Ok();
}

base::Result<void> Cluster::UseThisMachine(const base::Context& ctx,
                                           const std::vector<std::string>& hosts) const {
  TRY(checkHosts(hosts));
  ASSIGN_OR_RETURN(std::vector<std::string> names, nodes(ctx));
  for (const auto& node : names) {
    std::string address;
    // Preferred where the node can resolve the name; whether it can depends on the container
    // engine, so each node is asked.
    if (Capture(ctx, "docker", {"exec", node, "getent", "hosts", kHostMachine}).ok) {
      address = kHostMachine;
    } else {
      Captured gateways = Capture(
          ctx, "docker",
          {"network", "inspect", "kind", "-f", "{{range .IPAM.Config}}{{.Gateway}} {{end}}"});
      if (gateways.ok)
        for (const auto& g : fields(gateways.text))
          if (g.find(':') == std::string::npos) address = g;
      if (address.empty())
        return model::Errorf("the nodes of %s cannot reach this machine, to pull %s", Name,
                             base::Join(hosts, ", "));
    }
    // An existing hosts.toml for the same host is replaced, so the latest call decides where the
    // node pulls from.
    for (const auto& host : hosts) {
      std::string failure;
      Captured wrote = writeMirror(ctx, node, host, thisMachineMirror(host, address), &failure);
      if (!wrote.ok)
        return model::Errorf("cannot tell %s where %s is: %v: %s", node, host, failure, wrote.text);
    }
    say(Out, "%s pulls %s from this machine (%s)", node, base::Join(hosts, ", "), address);
  }
  return base::Ok();
}

}  // namespace morlisk::execx
