/*
 * Runs the image reference parser, the mirror texts and the Docker and Cluster registry calls
 * against scripted command answers instead of a real docker or kind. A test gives FakeTools its
 * rules, makes the call, then compares the result, the printed text and the journal of commands
 * that were run. The HTTP probes go to ProbeServer, a real loopback socket, and its port reaches
 * RegistryHas through the scripted answer of `docker port`. Rules therefore have to be set before
 * the call, and the server has to be listening before its port is put in a rule.
 */
#include "execx/registry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/testing.h"
#include "base/text.h"
#include "execx/cluster.h"
#include "execx/docker.h"
#include "execx/testing.h"

namespace morlisk::execx {
namespace {

using faketest::FakeTools;
using faketest::PrefixRule;
using faketest::Rule;
using faketest::Str;

// The first segment counts as a host when it holds a dot or a colon or is "localhost". So
// "bitnami/redis:7" stays on docker.io in spite of its slash, and a bare "postgres" also gains
// "library/". A colon before the last slash belongs to the port: "localhost:5000/api" has the tag
// "latest", not "5000/api".
TEST(Registry, SplitImage) {
  struct Case {
    std::string ref, host, path, tag;
  };
  const Case cases[] = {
      {"postgres", "docker.io", "library/postgres", "latest"},
      {"bitnami/redis:7", "docker.io", "bitnami/redis", "7"},
      {"localhost:5000/team/api:1.2", "localhost:5000", "team/api", "1.2"},
      {"localhost/api", "localhost", "api", "latest"},
      {"localhost:5000/api", "localhost:5000", "api", "latest"},
      {"ghcr.io/org/app:v1", "ghcr.io", "org/app", "v1"},
      {"morlisk.local/runtime:0.4.0-abc", "morlisk.local", "runtime", "0.4.0-abc"},
  };
  for (const auto& c : cases) {
    ImageParts p = SplitImage(c.ref);
    EXPECT_EQ(p.host, c.host) << c.ref;
    EXPECT_EQ(p.path, c.path) << c.ref;
    EXPECT_EQ(p.tag, c.tag) << c.ref;
  }
  // Both bare names resolve to docker.io, so three references give two hosts. Comparing whole
  // vectors fixes the ascending order as well.
  EXPECT_EQ(ImageHosts({"postgres", "redis", "localhost:5000/api"}),
            (std::vector<std::string>{"docker.io", "localhost:5000"}));
}

TEST(Registry, HostsOnThisMachineAndHostNames) {
  for (const char* h : {"localhost:5000", "127.0.0.1:5000", "localhost", "127.0.0.1"})
    EXPECT_TRUE(OnThisMachine(h)) << h;
  // The first two would pass a plain prefix test; the name has to match in full once a port is
  // taken off.
  for (const char* h : {"localhostx:5000", "localhost.example.com", "ghcr.io", "10.0.0.1:5000"})
    EXPECT_FALSE(OnThisMachine(h)) << h;
  for (const char* h : {"ghcr.io", "localhost:5001", "10.0.0.1", "my-registry.example.com:8443"})
    EXPECT_TRUE(registryHostOK(h)) << h;
  // An accepted host becomes a folder name on a node, so dot names, slashes, quotes, spaces, shell
  // syntax and a leading dash are refused. "host:" fails because a colon needs a port after it.
  for (const char* h : {"..", ".", "a..b", "x'y", "a/b", "$(id)", "-x", "host:", "a b", ""})
    EXPECT_FALSE(registryHostOK(h)) << h;
}

TEST(Registry, MirrorTexts) {
  // This form has no server line. It names kind-registry:5000 because localhost inside a node is
  // the node itself, not the machine that publishes the registry's port.
  EXPECT_EQ(ownMirror(),
            "[host.\"http://kind-registry:5000\"]\n  capabilities = [\"pull\", \"resolve\"]\n");
  EXPECT_EQ(upstreamMirror("ghcr.io"),
            "server = \"https://ghcr.io\"\n\n[host.\"http://kind-registry:5000\"]\n"
            "  capabilities = [\"pull\", \"resolve\"]\n");
  // References say docker.io, but the registry API answers at registry-1.docker.io, so this host
  // is not copied into the URL as ghcr.io is.
  EXPECT_EQ(upstreamMirror("docker.io"),
            "server = \"https://registry-1.docker.io\"\n\n[host.\"http://kind-registry:5000\"]\n"
            "  capabilities = [\"pull\", \"resolve\"]\n");
  // The server line keeps the host as the image reference spells it; the host line swaps in an
  // address that a node can reach and carries port 5000 over.
  EXPECT_EQ(thisMachineMirror("localhost:5000", "172.18.0.1"),
            "server = \"http://localhost:5000\"\n\n[host.\"http://172.18.0.1:5000\"]\n"
            "  capabilities = [\"pull\", \"resolve\"]\n");
  // Without a port in the host, the address gets 80, the HTTP default, and the server line stays
  // as written.
  EXPECT_EQ(thisMachineMirror("localhost", "host.docker.internal"),
            "server = \"http://localhost\"\n\n[host.\"http://host.docker.internal:80\"]\n"
            "  capabilities = [\"pull\", \"resolve\"]\n");
}

TEST(Registry, HostAndRunning) {
  FakeTools world;
  world.Rules(
      {Rule("docker", {"port", "kind-registry", "5000/tcp"}, R"({"stdout":"127.0.0.1:5007\n"})"),
       Rule("docker", {"inspect", "-f", "{{.State.Running}}", "kind-registry"},
            R"({"stdout":"true\n"})")});
  Docker d;
  auto ctx = base::Context::Background();
  EXPECT_EQ(d.RegistryHost(ctx), "localhost:5007");
  EXPECT_TRUE(d.RegistryRunning(ctx));
  world.Rules({Rule("docker", {"port", "kind-registry", "5000/tcp"}, R"({"exit":1})"),
               Rule("docker", {"inspect", "-f", "{{.State.Running}}", "kind-registry"},
                    R"({"stdout":"false"})")});
  // When `docker port` fails, the address falls back to localhost:5001, so a caller gets a host
  // even if there is no container.
  EXPECT_EQ(d.RegistryHost(ctx), "localhost:5001");
  EXPECT_FALSE(d.RegistryRunning(ctx));
}

// Three states of the container: running, stopped and absent. Each block has its own FakeTools,
// destroyed before the next block sets up, so rules and journals do not mix.
TEST(Registry, EnsureRegistryCases) {
  const std::vector<std::string> inspect = {"inspect", "-f", "{{.State.Running}}", "kind-registry"};
  auto ctx = base::Context::Background();
  {
    FakeTools world;
    world.Rules(
        {Rule("docker", inspect, R"({"stdout":"true"})"),
         Rule("docker", {"port", "kind-registry", "5000/tcp"}, R"({"stdout":"127.0.0.1:5003"})")});
    std::ostringstream out;
    Docker d;
    d.Out = &out;
    EXPECT_TRUE(d.EnsureRegistry(ctx, 0).ok());
    // The port printed is the one docker reports, 5003, not the 0 passed in.
    EXPECT_EQ(out.str(), "  local registry kind-registry is running (localhost:5003)\n");
  }
  {
    FakeTools world;
    world.Rules({Rule("docker", inspect, R"({"stdout":"false"})"),
                 Rule("docker", {"start", "kind-registry"}, R"({"stdout":"kind-registry\n"})")});
    std::ostringstream out;
    Docker d;
    d.Out = &out;
    EXPECT_TRUE(d.EnsureRegistry(ctx, 0).ok());
    EXPECT_EQ(out.str(), "  $ docker start kind-registry\nkind-registry\n");
    // The two commands are the inspect and the start. A stopped container keeps the port mapping
    // it was created with, so the port argument plays no part here.
    EXPECT_EQ(world.Journal().size(), 2u) << "no port is chosen again";
  }
  {
    FakeTools world;
    int port = base::FreeLoopbackPort();
    world.Rules(
        {Rule("docker", inspect, R"({"stderr":"Error: No such object: kind-registry","exit":1})"),
         PrefixRule("docker", {"run"}, R"({"stdout":"3f2a\n"})")});
    std::ostringstream out;
    Docker d;
    d.Out = &out;
    EXPECT_TRUE(d.EnsureRegistry(ctx, port).ok());
    std::string line = base::Format(
        "docker run -d --restart=always --name kind-registry -p 127.0.0.1:%d:5000 registry:2",
        port);
    EXPECT_EQ(out.str(),
              base::Format("  local registry on localhost:%d\n  $ %s\n3f2a\n", port, line));
    // The command that ran has to be the same text that was shown to the user after the "$".
    EXPECT_EQ(world.Lines().back(), line);
  }
}

// A registry stand-in on loopback that checks the request and answers one HEAD.
class ProbeServer {
 public:
  // The port in addr is zero, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a client that connects before the thread
  // reaches accept waits in the backlog instead of being refused.
  ProbeServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // On Linux the shutdown wakes a thread still blocked in accept, which then gets a negative
  // descriptor and returns. Without it, the join would hang in a test whose probe never connected.
  ~ProbeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Serves one exchange with this answer; the request is kept.
  void Serve(const std::string& answer) {
    // The answer is captured by value because the thread outlives this call. A second Serve needs
    // request() in between: assigning to a thread that is still joinable ends the program.
    thread_ = std::thread([this, answer] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // The request may arrive in several pieces, so the blank line that ends the headers is
      // looked for in all the text gathered so far. A HEAD has no body to read after it.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      request_ = got;
      (void)::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  // Joining first waits for the exchange to end and makes the thread's write to request_ visible
  // here without a lock. It blocks if Serve ran but no client connects. Later calls find nothing
  // to join and return the same text.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(Registry, RegistryHasAsksTheManifestEndpoint) {
  FakeTools world;
  ProbeServer server;
  // The scripted answer is itself JSON, so the port line with its newline goes through Str to
  // become a quoted string.
  world.Rules({Rule("docker", {"port", "kind-registry", "5000/tcp"},
                    "{\"stdout\":" + Str(base::Format("127.0.0.1:%d\n", server.port())) + "}")});
  std::string digest = "sha256:" + std::string(64, 'd');
  server.Serve("HTTP/1.1 200 OK\r\nDocker-Content-Digest: " + digest +
               "\r\nContent-Length: 10\r\n\r\n");
  // The reference names ghcr.io, yet the probe goes to the local registry: only the path and the
  // tag enter the request.
  RegistryCopy copy = Docker{}.RegistryHas(base::Context::Background(), "ghcr.io/team/api:1.2");
  EXPECT_TRUE(copy.present);
  EXPECT_EQ(copy.digest, digest);
  std::vector<std::string> lines = base::Split(server.request(), "\r\n");
  // An ASSERT, because the next check reads lines[0].
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "HEAD /v2/team/api/manifests/1.2 HTTP/1.1");
  // The header may stand on any line, but its value must match whole, with the media types in this
  // order.
  bool accept = false;
  for (const auto& l : lines)
    if (l ==
        "Accept: application/vnd.oci.image.index.v1+json, "
        "application/vnd.oci.image.manifest.v1+json, "
        "application/vnd.docker.distribution.manifest.list.v2+json, "
        "application/vnd.docker.distribution.manifest.v2+json")
      accept = true;
  EXPECT_TRUE(accept) << server.request();
}

TEST(Registry, RegistryHasWithoutACopy) {
  FakeTools world;
  ProbeServer server;
  world.Rules({Rule("docker", {"port", "kind-registry", "5000/tcp"},
                    "{\"stdout\":" + Str(base::Format("127.0.0.1:%d\n", server.port())) + "}")});
  server.Serve("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  // The short name is expanded before the request, hence library/postgres and latest in the path
  // below.
  RegistryCopy missing = Docker{}.RegistryHas(base::Context::Background(), "postgres");
  EXPECT_FALSE(missing.present);
  EXPECT_EQ(base::Split(server.request(), "\r\n")[0],
            "HEAD /v2/library/postgres/manifests/latest HTTP/1.1");
  // Nothing listens any more: no copy, no failure.
  world.Rules(
      {Rule("docker", {"port", "kind-registry", "5000/tcp"},
            "{\"stdout\":" + Str(base::Format("127.0.0.1:%d\n", base::FreeLoopbackPort())) + "}")});
  // A different port is needed because the first server still listens until the test ends; a probe
  // there would connect and get no answer, as no thread accepts any more.
  EXPECT_FALSE(Docker{}.RegistryHas(base::Context::Background(), "postgres").present);
}

Cluster Handle(std::ostream* out = nullptr) { return faketest::ShopCluster(out); }

// The folder comes in as "$1" rather than being pasted into the script, so it needs no quoting.
// The file's text arrives on standard input, and "&&" skips the write when the folder cannot be
// made.
const std::string kMirrorScript = "mkdir -p \"$1\" && cat > \"$1/hosts.toml\"";

TEST(Registry, UseRegistryWritesEveryMirrorThroughStandardInput) {
  FakeTools world;
  // The connect command exits with 1, but its message says that the registry is already on the
  // network, and the call must still succeed. This lets UseRegistry run again on the same cluster.
  world.Rules({
      Rule(
          "docker", {"network", "connect", "kind", "kind-registry"},
          R"({"stderr":"Error: endpoint with name kind-registry already exists in network kind","exit":1})"),
      Rule("kind", {"get", "nodes", "--name", "morlisk"},
           R"({"stdout":"morlisk-control-plane\nmorlisk-worker\n"})"),
      Rule("docker", {"port", "kind-registry", "5000/tcp"}, R"({"stdout":"127.0.0.1:5001"})"),
      PrefixRule("docker", {"exec", "morlisk-control-plane", "grep"}),
      PrefixRule("docker", {"exec", "morlisk-worker", "grep"}),
      PrefixRule("docker", {"exec", "-i"}),
  });
  std::ostringstream out;
  ASSERT_TRUE(Handle(&out).UseRegistry(base::Context::Background(), {"docker.io", "ghcr.io"}).ok());
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& c : world.Journal()) {
    if (c.args.size() < 2 || c.args[1] != "-i") continue;
    // The eight arguments are exec, -i, node, sh, -c, script, sh and folder. The second "sh" fills
    // $0, so that the folder lands in $1.
    ASSERT_EQ(c.args.size(), 8u);
    EXPECT_EQ(c.args[3], "sh");
    EXPECT_EQ(c.args[5], kMirrorScript);
    EXPECT_EQ(c.args[6], "sh");
    written.push_back({c.args[2] + " " + c.args[7], c.stdin_text});
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (const char* node : {"morlisk-control-plane", "morlisk-worker"}) {
    // Each node gets three files, six in all, and the order counts. The registry's own folder is
    // named after the port published on the machine, 5001, since that is how image references
    // spell it.
    want.push_back({std::string(node) + " /etc/containerd/certs.d/localhost:5001", ownMirror()});
    want.push_back(
        {std::string(node) + " /etc/containerd/certs.d/docker.io", upstreamMirror("docker.io")});
    want.push_back(
        {std::string(node) + " /etc/containerd/certs.d/ghcr.io", upstreamMirror("ghcr.io")});
  }
  EXPECT_EQ(written, want);
  // Commands 0 to 2 are the network connect, the node list and the port. The grep follows, before
  // any write, because containerd ignores the folder unless its config names it.
  EXPECT_EQ(world.Lines()[3],
            "docker exec morlisk-control-plane grep -q /etc/containerd/certs.d "
            "/etc/containerd/config.toml");
  EXPECT_EQ(out.str(),
            "  morlisk-control-plane pulls docker.io, ghcr.io through kind-registry\n"
            "  morlisk-worker pulls docker.io, ghcr.io through kind-registry\n");
}

TEST(Registry, UseRegistryFailures) {
  auto ctx = base::Context::Background();
  {
    FakeTools world;
    // The exit status is the same 1 as for a registry already connected, so only the message tells
    // this real failure apart.
    world.Rules({Rule("docker", {"network", "connect", "kind", "kind-registry"},
                      R"({"stderr":"Error: No such network: kind","exit":1})")});
    auto r = Handle(nullptr).UseRegistry(ctx, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              "cannot connect kind-registry to the kind network: Error: No such network: kind");
  }
  {
    FakeTools world;
    world.Rules({PrefixRule("docker", {"network"}),
                 Rule("kind", {"get", "nodes", "--name", "morlisk"},
                      R"({"stdout":"morlisk-control-plane"})"),
                 PrefixRule("docker", {"port"}, R"({"stdout":"127.0.0.1:5001"})"),
                 PrefixRule("docker", {"exec", "morlisk-control-plane", "grep"}, R"({"exit":1})")});
    auto r = Handle(nullptr).UseRegistry(ctx, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              "cluster 'morlisk' was created without registry support (); recreate it: morlisk "
              "down, then "
              "up/test again");
    // The grep found no certs.d setting, so the call has to stop before the first mirror file.
    for (const auto& c : world.Journal()) EXPECT_NE(c.args[1], "-i") << "no file is written";
  }
  {
    FakeTools world;
    auto r = Handle(nullptr).UseRegistry(ctx, {"evil'$(touch /x)'"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              "cannot configure the mirror of \"evil'$(touch /x)'\": it is not a registry host");
    // Hosts are checked before anything runs, so a bad one leaves even the network untouched.
    EXPECT_TRUE(world.Journal().empty());
  }
}

TEST(Registry, UseThisMachine) {
  auto ctx = base::Context::Background();
  {
    FakeTools world;
    // The node cannot resolve host.docker.internal, so the gateway of the kind network is used
    // instead. Docker lists an IPv4 and an IPv6 gateway, and the IPv4 one is chosen.
    world.Rules(
        {Rule("kind", {"get", "nodes", "--name", "morlisk"},
              R"({"stdout":"morlisk-control-plane"})"),
         Rule("docker",
              {"exec", "morlisk-control-plane", "getent", "hosts", "host.docker.internal"},
              R"({"exit":2})"),
         Rule("docker",
              {"network", "inspect", "kind", "-f", "{{range .IPAM.Config}}{{.Gateway}} {{end}}"},
              R"({"stdout":"172.18.0.1 fc00:f853:ccd:e793::1 \n"})"),
         PrefixRule("docker", {"exec", "-i"})});
    std::ostringstream out;
    ASSERT_TRUE(Handle(&out).UseThisMachine(ctx, {"localhost:5000", "127.0.0.1"}).ok());
    auto journal = world.Journal();
    // Three commands find the address (node list, getent, network inspect), then one write follows
    // per host, at 3 and 4.
    ASSERT_EQ(journal.size(), 5u);
    EXPECT_EQ(journal[3].args.back(), "/etc/containerd/certs.d/localhost:5000");
    EXPECT_EQ(journal[3].stdin_text, thisMachineMirror("localhost:5000", "172.18.0.1"));
    EXPECT_EQ(journal[4].stdin_text, thisMachineMirror("127.0.0.1", "172.18.0.1"));
    EXPECT_EQ(
        out.str(),
        "  morlisk-control-plane pulls localhost:5000, 127.0.0.1 from this machine (172.18.0.1)\n");
  }
  {
    FakeTools world;
    // The only gateway is IPv6, which is not taken, so no address is left.
    world.Rules({Rule("kind", {"get", "nodes", "--name", "morlisk"}, R"({"stdout":"n1"})"),
                 PrefixRule("docker", {"exec", "n1", "getent"}, R"({"exit":2})"),
                 PrefixRule("docker", {"network", "inspect"}, R"({"stdout":"fc00::1"})")});
    auto r = Handle(nullptr).UseThisMachine(ctx, {"localhost:5000"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              "the nodes of morlisk cannot reach this machine, to pull localhost:5000");
  }
  {
    FakeTools world;
    // Here getent succeeds, so no rule for the network is needed. The write then fails, and the
    // error names the node, the host, the exit status and docker's message.
    world.Rules({Rule("kind", {"get", "nodes", "--name", "morlisk"}, R"({"stdout":"n1"})"),
                 PrefixRule("docker", {"exec", "n1", "getent"}),
                 PrefixRule("docker", {"exec", "-i"}, R"({"stderr":"no space left","exit":1})")});
    auto r = Handle(nullptr).UseThisMachine(ctx, {"localhost"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "cannot tell n1 where localhost is: exit status 1: no space left");
  }
  {
    FakeTools world;
    world.Rules({Rule("kind", {"get", "nodes", "--name", "morlisk"},
                      R"({"stderr":"no cluster","exit":1})")});
    auto r = Handle(nullptr).UseThisMachine(ctx, {"localhost"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "cannot list the nodes of morlisk: no cluster");
  }
}

}  // namespace
}  // namespace morlisk::execx
