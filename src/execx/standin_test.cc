// The adapters against the cluster stand-in of tests/cluster: a real cluster's worth of programs
// (docker, kind, kubectl) played on this machine with pods as processes in network namespaces.
// Needs root (for the namespaces), ip, Python 3 and Redis; skipped without them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "execx/cluster.h"
#include "execx/ports.h"
#include "execx/tool.h"
#include "http/client.h"

namespace morlisk::execx {
namespace {

using namespace std::literals;

const std::string kStandin = std::string(MORLISK_SOURCE_ROOT) + "/tests/cluster";

// Why the stand-in cannot run here, or empty text.
std::string missing() {
  // The cheap checks come first; ip is started only when the user and the files are right. The
  // text returned becomes the skip message of the test.
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* p : {"/usr/bin/python3", "/usr/bin/redis-server", "/usr/sbin/nft"})
    if (!base::Exists(p)) return std::string(p) + " is missing";
  base::Command cmd;
  cmd.program = "ip";
  cmd.args = {"netns", "list"};
  auto r = base::Run(base::Context::Background(), cmd);
  // The outer result says whether the command could be run at all, the inner one whether it ended
  // well. Either failure skips the tests.
  if (!r.ok() || !r->ok()) return "ip netns does not work here";
  return "";
}

// A world of its own: the stand-in first on PATH, its state, cache and home folders, and its
// clean-up however the test ends.
class StandinWorld {
 public:
  // Sets up the folders' names and the environment that programs started by the test inherit. The
  // old values are kept for the destructor. The environment belongs to the whole process, so two
  // of these worlds must not overlap in time.
  StandinWorld() {
    auto d = base::MakeTempDir("morlisk-standin-");
    // EXPECT is used because gtest's fatal assertions return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(d.ok());
    root_ = *d;
    env_ = {{"PATH", kStandin + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
            {"MORLISK_STANDIN", root_ + "/state"},
            {"XDG_CACHE_HOME", root_ + "/cache"},
            {"HOME", root_ + "/home"},
            // The stand-in stops whatever it started when this test program ends, however.
            {"MORLISK_STANDIN_OWNER", std::to_string(::getpid())}};
    for (const auto& [k, v] : env_) {
      const char* old = std::getenv(k.c_str());
      // The value is copied before setenv runs, as the pointer from getenv need not stay valid
      // after it. An unset variable is kept as nullopt, which differs from one set to empty text.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(k.c_str(), v.c_str(), 1);
    }
    // KUBECONFIG is removed rather than replaced, so that the developer's own cluster
    // configuration is not picked up. HOME above already leads away from the one in the home
    // folder.
    const char* kube = std::getenv("KUBECONFIG");
    saved_["KUBECONFIG"] = kube ? std::optional<std::string>(kube) : std::nullopt;
    ::unsetenv("KUBECONFIG");
  }
  // The order matters: clean-up runs while MORLISK_STANDIN still points to this world's state,
  // then the environment is put back, and the folder that holds the state goes last.
  ~StandinWorld() {
    base::Command cmd;
    cmd.program = kStandin + "/standin.py";
    cmd.args = {"cleanup"};
    (void)base::Run(base::Context::Background(), cmd);
    // A variable that was not set before is unset again, not left as empty text.
    for (const auto& [k, v] : saved_) v ? (void)::setenv(k.c_str(), v->c_str(), 1)
                                        : (void)::unsetenv(k.c_str());
    (void)base::RemoveAll(root_);
  }
  const std::string& root() const { return root_; }

  // Makes the parent folders too, so a name such as "web/web.py" works at once. The full path is
  // returned, which lets a call to Create or Apply write its file and pass it on in one
  // expression.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = root_ + "/" + name;
    EXPECT_TRUE(base::MakeDirs(base::DirName(path)).ok());
    EXPECT_TRUE(base::WriteFile(path, text).ok());
    return path;
  }

 private:
  std::string root_;
  // What the test's programs see, by variable name.
  std::map<std::string, std::string> env_;
  // What the variables held before; nullopt stands for one that was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Each field of the answer proves another route into the pod: greeting comes from the environment,
// token from a Secret, file from a mounted ConfigMap and redis from a connection through the
// Service's name. /health returns before any of that, so the pod can become ready while redis is
// still starting. The start line is flushed at once, because the log checks look for it and for
// the working folder in it.
constexpr char kWeb[] = R"(import http.server, os, socket

def redis_ping():
    s = socket.create_connection(("redis", 6379), timeout=5)
    s.sendall(b"PING\r\n")
    answer = s.recv(64).decode().strip()
    s.close()
    return answer

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/health":
            self.send_response(200)
            self.end_headers()
            return
        with open("/etc/web/message") as f:
            message = f.read().strip()
        body = "greeting=%s token=%s file=%s redis=%s\n" % (
            os.environ.get("GREETING"), os.environ.get("TOKEN"), message, redis_ping())
        self.send_response(200)
        self.end_headers()
        self.wfile.write(body.encode())

    def log_message(self, *args):
        pass

print("web listens on 8080 in " + os.getcwd(), flush=True)
http.server.HTTPServer(("0.0.0.0", 8080), Handler).serve_forever()
)";

// GREETING gets its default here, in the image and not in the Deployment. Restart can then
// override it, and RestoreEnv brings "world" back by taking the override away. WORKDIR is the
// folder that the web program prints when it starts.
constexpr char kDockerfile[] =
    "FROM python:3.11-slim\nWORKDIR /srv\nCOPY . /srv\nENV GREETING=world\n"
    "CMD [\"python3\", \"/srv/web.py\"]\n";

// All three tests apply this namespace. Active reads the flow and shape annotations, and
// Entrypoint splits "web:8080" into the service web and the port 8080.
constexpr char kNamespace[] = R"(apiVersion: v1
kind: Namespace
metadata:
  name: shop
  annotations:
    morlisk.dev/flow: checkout
    morlisk.dev/shape: abc
    morlisk.dev/entrypoint: web:8080
)";

// A request from the host passes the mapped host port, node port 30080, the web Service and port
// 8080 of the pod. The node port must therefore equal the containerPort in kindConfig.
// IfNotPresent lets the pod use the image that LoadImages put in the cluster, with no registry
// behind it. Recreate stops the old web pod before the new one starts, so the two do not answer
// side by side after a restart.
constexpr char kObjects[] = R"(apiVersion: v1
kind: ConfigMap
metadata: {name: web-files, namespace: shop}
data: {message: "from a file"}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: redis, namespace: shop, labels: {app.kubernetes.io/name: redis, morlisk.dev/role: infra}}
spec:
  selector: {matchLabels: {app.kubernetes.io/name: redis}}
  template:
    metadata: {labels: {app.kubernetes.io/name: redis, morlisk.dev/role: infra}}
    spec:
      containers:
      - name: redis
        image: redis:7-alpine
        ports: [{containerPort: 6379}]
        readinessProbe: {tcpSocket: {port: 6379}, periodSeconds: 3}
---
apiVersion: v1
kind: Service
metadata: {name: redis, namespace: shop}
spec:
  selector: {app.kubernetes.io/name: redis}
  ports: [{name: main, port: 6379, targetPort: 6379}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: shop, labels: {app.kubernetes.io/name: web, morlisk.dev/role: service}}
spec:
  selector: {matchLabels: {app.kubernetes.io/name: web}}
  strategy: {type: Recreate}
  template:
    metadata: {labels: {app.kubernetes.io/name: web, morlisk.dev/role: service}}
    spec:
      containers:
      - name: web
        image: morlisk.local/web:1
        imagePullPolicy: IfNotPresent
        env:
        - name: TOKEN
          valueFrom: {secretKeyRef: {name: morlisk-secrets, key: web.TOKEN}}
        ports: [{containerPort: 8080}]
        readinessProbe: {httpGet: {path: /health, port: 8080}, periodSeconds: 2}
        volumeMounts: [{name: files, mountPath: /etc/web}]
      volumes: [{name: files, configMap: {name: web-files}}]
---
apiVersion: v1
kind: Service
metadata: {name: web, namespace: shop}
spec:
  type: NodePort
  selector: {app.kubernetes.io/name: web}
  ports: [{name: main, port: 8080, targetPort: 8080, nodePort: 30080}]
)";

// stringData takes the value as plain text, where data would need base64. The key "web.TOKEN" is
// the one that the web Deployment's secretKeyRef names.
constexpr char kSecret[] = R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"morlisk-secrets","namespace":"shop"},"stringData":{"web.TOKEN":"s3cr3t"}})";

// Only the host's side of the mapping varies. The node's side stays at 30080, the node port of the
// web and caller Services, and the listener is bound to the loopback address.
std::string kindConfig(int port) {
  return base::Format(
      "kind: Cluster\napiVersion: kind.x-k8s.io/v1alpha4\nnodes:\n  - role: control-plane\n"
      "    extraPortMappings:\n      - containerPort: 30080\n        hostPort: %d\n"
      "        listenAddress: \"127.0.0.1\"\n        protocol: TCP\n",
      port);
}

// Folds the outcome into one text, so that a single EXPECT_EQ covers status and body and prints
// the reason when a request fails. A 200 with the body "ok" gives "200 ok"; a request without an
// answer gives "failed: " and the error.
std::string get(const std::string& url) {
  http::ClientRequest request;
  request.url = url;
  // The limit keeps a server that accepts but does not answer from holding up the test. The
  // context is cancelled once the answer is there.
  auto [limited, cancel] = base::Context::Background().WithTimeout(30s);
  auto answer = http::Client().Do(limited, request);
  cancel();
  if (!answer.ok()) return "failed: " + answer.error().Text();
  return base::Format("%d %s", answer->status, answer->body);
}

// Each test passes a cluster name of its own, while the namespace is the same "shop" that the
// manifests carry. The stream receives the commands' output, which failed assertions print.
Cluster clusterNamed(const std::string& name, std::ostream* out) {
  Cluster c;
  c.Name = name;
  c.Namespace = "shop";
  c.Out = out;
  return c;
}

// Follows one cluster through its whole life. The steps build on each other: each needs what the
// earlier ones created, so most set-up steps are ASSERTs that end the test at the first failure.
TEST(Standin, TheAdaptersRunAWorkloadFromCreateToDelete) {
  if (std::string why = missing(); !why.empty()) GTEST_SKIP() << why;
  StandinWorld world;
  auto ctx = base::Context::Background();
  std::ostringstream out;
  Cluster c = clusterNamed("standin-a", &out);

  // The world starts with empty state, so the name must not be known yet.
  EXPECT_FALSE(c.Exists(ctx).exists);
  auto port = FreePort(0, 30080, "cluster.hostPort");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  // The configuration is written first, as the argument of Create. The port mapping is part of the
  // cluster's creation, so the port has to be chosen before this.
  ASSERT_TRUE(c.Create(ctx, world.Write("kind.yaml", kindConfig(*port))).ok()) << out.str();
  Existence e = c.Exists(ctx);
  EXPECT_TRUE(e.exists);
  EXPECT_FALSE(e.error);
  // Asked by the node's port, the cluster must name the host port that went into its
  // configuration.
  EXPECT_EQ(c.HostPort(ctx, 30080), *port);

  world.Write("web/web.py", kWeb);
  std::string dockerfile = world.Write("web/Dockerfile", kDockerfile);
  // The "--" ends the options, so the folder after it is read as the build context whatever it
  // starts with.
  ASSERT_TRUE(run(ctx, &out, world.root() + "/web", "docker",
                  {"build", "-t", "morlisk.local/web:1", "-f", dockerfile, "--",
                   world.root() + "/web"})
                  .ok())
      << out.str();
  ASSERT_TRUE(c.LoadImages(ctx, {"morlisk.local/web:1"}).ok()) << out.str();
  // Clearing the stream leaves only the second load's output to compare. That load must notice the
  // image and say so instead of copying it again.
  out.str("");
  ASSERT_TRUE(c.LoadImages(ctx, {"morlisk.local/web:1"}).ok());
  EXPECT_EQ(out.str(), "  morlisk.local/web:1 is in the cluster already\n");

  // The namespace comes first because the other objects live in it. The Secret comes before the
  // Deployments, as the web container takes TOKEN from it when it starts.
  ASSERT_TRUE(c.Apply(ctx, world.Write("ns.yaml", kNamespace)).ok()) << out.str();
  ASSERT_TRUE(c.ApplySecret(ctx, kSecret).ok());
  ASSERT_TRUE(c.Apply(ctx, world.Write("objects.yaml", kObjects)).ok()) << out.str();
  FlowShape active = c.Active(ctx);
  EXPECT_EQ(active.flow, "checkout");
  EXPECT_EQ(active.shape, "abc");
  auto entry = c.Entrypoint(ctx);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->service, "web");
  EXPECT_EQ(entry->port, 8080);

  // Taken before the wait and used below as the lower bound for LogSince.
  base::Time started = base::Now();
  out.str("");
  auto rolled = c.WaitRollouts(ctx, {"redis", "web"}, 120s);
  ASSERT_TRUE(rolled.ok()) << rolled.error().Text();
  EXPECT_NE(out.str().find("web is ready"), std::string::npos) << out.str();
  // The four fields come from the image's ENV, the Secret, the ConfigMap and redis. "+PONG" is the
  // plain reply of the Redis protocol, with its line end stripped by the web program.
  const std::string answer = "200 greeting=world token=s3cr3t file=from a file redis=+PONG\n";
  EXPECT_EQ(get(base::Format("http://127.0.0.1:%d/", *port)), answer);

  // The forward is a second way to the same service, beside the node port, and has to give the
  // same answer. It is stopped once it has been used.
  auto forward = c.Forward(ctx, "web", 8080);
  ASSERT_TRUE(forward.ok()) << forward.error().Text();
  EXPECT_EQ(get(forward->address + "/"), answer);
  forward->stop();

  // The image's WORKDIR, with the files that its Dockerfile copies there.
  std::string log = c.ServiceLog(ctx, "web", 15);
  EXPECT_NE(log.find("web listens on 8080 in /srv"), std::string::npos) << log;
  // The Z is the end of the UTC timestamp in front of the line, so this also shows that LogSince
  // returns stamped lines.
  EXPECT_NE(c.LogSince(ctx, "web", started).find("Z web listens"), std::string::npos);
  auto digests = c.Digests(ctx);
  ASSERT_TRUE(digests.ok());
  // rfind with position 0 tests for a prefix: the result is 0 when the text starts with "sha256:".
  EXPECT_EQ((*digests)["web"].rfind("sha256:", 0), 0u);
  auto pods = c.Pods(ctx);
  ASSERT_TRUE(pods.ok());
  // One pod for each Deployment. The indexes below rely on redis being listed before web.
  ASSERT_EQ(pods->size(), 2u);
  EXPECT_EQ((*pods)[0].Service, "redis");
  EXPECT_TRUE((*pods)[1].Ready);

  // The new value overrides the ENV of the image. The rollout is waited for before the request,
  // since until then the old pod may answer or none at all.
  ASSERT_TRUE(c.Restart(ctx, "web", {{"GREETING", "again"}}).ok());
  ASSERT_TRUE(c.WaitRollouts(ctx, {"web"}, 120s).ok());
  EXPECT_EQ(get(base::Format("http://127.0.0.1:%d/", *port)),
            "200 greeting=again token=s3cr3t file=from a file redis=+PONG\n");
  // Returns the names of the services it changed back. Redis was not restarted with other values,
  // so the list holds web alone.
  auto restored = c.RestoreEnv(ctx);
  ASSERT_FALSE(restored.error);
  EXPECT_EQ(restored.value, std::vector<std::string>{"web"});
  ASSERT_TRUE(c.WaitRollouts(ctx, {"web"}, 120s).ok());
  // With the override gone the image's own GREETING applies again, and the answer equals the first
  // one.
  EXPECT_EQ(get(base::Format("http://127.0.0.1:%d/", *port)), answer);

  // The namespace is deleted while the cluster still runs, so that Active can be asked about a
  // cluster without one: the flow is then empty.
  ASSERT_TRUE(c.DeleteNamespace(ctx).ok()) << out.str();
  EXPECT_EQ(c.Active(ctx).flow, "");
  ASSERT_TRUE(c.Delete(ctx).ok());
  EXPECT_FALSE(c.Exists(ctx).exists);
}

// Three ways for a pod not to become ready: a program that exits, an image that cannot be played
// and a volume that cannot be set up. For each, WaitRollouts must return an error that names the
// cause.
TEST(Standin, ACrashingServiceAndAnUnplayableImageFailTheRollout) {
  if (std::string why = missing(); !why.empty()) GTEST_SKIP() << why;
  StandinWorld world;
  auto ctx = base::Context::Background();
  std::ostringstream out;
  Cluster c = clusterNamed("standin-b", &out);
  auto port = FreePort(0, 30180, "cluster.hostPort");
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(c.Create(ctx, world.Write("kind.yaml", kindConfig(*port))).ok()) << out.str();
  // The program prints two lines and ends with code 3; both the code and the lines are looked for
  // in the error below. The flush on the second print sends out the first line as well.
  world.Write("crash/main.py",
              "import sys\nprint('starting')\nprint('boom: cannot reach the database', "
              "flush=True)\nsys.exit(3)\n");
  // The entrypoint gives the full path of the script, so the image needs no WORKDIR.
  std::string dockerfile = world.Write(
      "crash/Dockerfile", "FROM python:3.11\nCOPY main.py /app/main.py\n"
                          "ENTRYPOINT [\"python3\", \"/app/main.py\"]\n");
  ASSERT_TRUE(run(ctx, &out, "", "docker",
                  {"build", "-t", "morlisk.local/crash:1", "-f", dockerfile, "--",
                   world.root() + "/crash"})
                  .ok());
  ASSERT_TRUE(c.LoadImages(ctx, {"morlisk.local/crash:1"}).ok());
  ASSERT_TRUE(c.Apply(ctx, world.Write("ns.yaml", kNamespace)).ok());
  // A pattern with four gaps: the name three times, since object, selector and pod label must
  // agree, and then the image. The probe asks port 8080, which the crashing program does not open.
  std::string deployment = R"(apiVersion: apps/v1
kind: Deployment
metadata: {name: %s, namespace: shop}
spec:
  selector: {matchLabels: {app.kubernetes.io/name: %s}}
  template:
    metadata: {labels: {app.kubernetes.io/name: %s}}
    spec:
      containers:
      - name: main
        image: "%s"
        imagePullPolicy: IfNotPresent
        readinessProbe: {tcpSocket: {port: 8080}, periodSeconds: 2}
)";
  // Both Deployments go in with one file, split by "---". The waits below name one service each,
  // so each error speaks of one cause.
  ASSERT_TRUE(
      c.Apply(ctx, world.Write("crash.yaml",
                               base::Format(deployment, "crash", "crash", "crash",
                                            "morlisk.local/crash:1") +
                                   "---\n" +
                                   base::Format(deployment, "broker", "broker", "broker",
                                                "docker.io/apache/kafka:3.8.0")))
          .ok())
      << out.str();

  auto crashed = c.WaitRollouts(ctx, {"crash"}, 120s);
  ASSERT_FALSE(crashed.ok());
  std::string text = crashed.error().Text();
  // Only the beginning is compared, because what follows the words "started again" depends on how
  // often that has happened.
  EXPECT_EQ(text.rfind("crash is not ready: it ended with exit code 3 and was started again ", 0),
            0u)
      << text;
  // The error carries the end of the pod's log, so a reader sees why the program ended. Its place
  // in the text varies, hence find.
  EXPECT_NE(text.find("--- end of its log ---\nstarting\nboom: cannot reach the database"),
            std::string::npos)
      << text;

  // The broker was applied together with the crashing service, yet its error must be about its own
  // image and not about the other's crash.
  auto unplayable = c.WaitRollouts(ctx, {"broker"}, 120s);
  ASSERT_FALSE(unplayable.ok());
  EXPECT_EQ(unplayable.error().Text().rfind(
                "broker is not ready: ErrImageNeverPull: the stand-in cannot play the image "
                "\"docker.io/apache/kafka:3.8.0\"",
                0),
            0u)
      << unplayable.error().Text();

  // A volume item whose path leaves the volume is refused, and nothing is written outside it.
  ASSERT_TRUE(c.Apply(ctx, world.Write("escape.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata: {name: escape, namespace: shop}
data: {x: "out"}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: escape, namespace: shop}
spec:
  selector: {matchLabels: {app.kubernetes.io/name: escape}}
  template:
    metadata: {labels: {app.kubernetes.io/name: escape}}
    spec:
      containers:
      - name: main
        image: "morlisk.local/crash:1"
        imagePullPolicy: IfNotPresent
        volumeMounts: [{name: files, mountPath: /etc/escape}]
      volumes: [{name: files, configMap: {name: escape, items: [{key: x, path: ../../escaped}]}}]
)")).ok());
  // The pod uses the image that was loaded above, so the volume's path is what stops it. The error
  // must name both the volume and the path.
  auto escaped = c.WaitRollouts(ctx, {"escape"}, 120s);
  ASSERT_FALSE(escaped.ok());
  EXPECT_NE(escaped.error().Text().find(
                "CreateContainerConfigError: volume \"files\": the path \"../../escaped\" leaves "
                "the volume"),
            std::string::npos)
      << escaped.error().Text();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(world.root()))
    EXPECT_NE(entry.path().filename(), "escaped") << entry.path();
  // The world's clean-up deletes the cluster: no process, namespace or mount point is left.
}

// A caller that a Service leads to: it asks a WireMock mock, a Prism mock, the cluster's API (its
// pod list, with its service account), Postgres and RabbitMQ, and answers what each said.
constexpr char kCaller[] = R"py(import http.client, http.server, json, os, socket, ssl

ACCOUNT = "/var/run/secrets/kubernetes.io/serviceaccount"

def ask(host, port, path):
    c = http.client.HTTPConnection(host, port, timeout=10)
    c.request("GET", path)
    r = c.getresponse()
    return "%d %s" % (r.status, r.read().decode().strip())

def pods(namespace):
    token = open(ACCOUNT + "/token").read()
    tls = ssl.create_default_context(cafile=ACCOUNT + "/ca.crt")
    c = http.client.HTTPSConnection(os.environ["KUBERNETES_SERVICE_HOST"],
                                    int(os.environ["KUBERNETES_SERVICE_PORT"]), context=tls)
    c.request("GET", "/api/v1/namespaces/%s/pods" % namespace,
              headers={"Authorization": "Bearer " + token})
    r = c.getresponse()
    body = json.loads(r.read())
    if r.status != 200:
        return "%d %s" % (r.status, body["message"])
    return sorted(p["metadata"]["labels"]["app.kubernetes.io/name"] + "@" +
                  ("ip" if p["status"]["podIP"].startswith("10.244.") else "?")
                  for p in body["items"])

def database():
    import psycopg2
    c = psycopg2.connect(host="db", user="shop", password="pw1", dbname="orders", connect_timeout=5)
    cur = c.cursor()
    cur.execute("SELECT current_user, current_database()")
    answer = "%s@%s" % cur.fetchone()
    c.close()
    return answer

def broker():
    import pika
    c = pika.BlockingConnection(pika.ConnectionParameters(
        "broker", credentials=pika.PlainCredentials("shop", "pw2"), socket_timeout=5))
    ch = c.channel()
    ch.queue_declare("q")
    ch.basic_publish("", "q", b"hello")
    for _ in range(50):
        method, _, body = ch.basic_get("q", auto_ack=True)
        if method:
            break
    c.close()
    return body.decode()

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        # A Service hands the pod its caller's own address, as kube-proxy's translation does.
        me = socket.gethostbyname(os.environ["HOSTNAME"])
        answer = {"wiremock": ask("pay", 80, "/ping").replace(me, "the caller"), "prism": ask("stock.shop.svc.cluster.local", 80, "/items"),
                  "pods": pods(open(ACCOUNT + "/namespace").read()), "other": pods("other"),
                  "postgres": database(), "rabbitmq": broker()}
        body = json.dumps(answer, sort_keys=True).encode()
        self.send_response(200)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

http.server.HTTPServer(("0.0.0.0", 8080), Handler).serve_forever()
)py";

// The manifests have to fit kCaller. Its hosts are the Services pay, stock, db and broker, and the
// first two lead from port 80 to 8080 and 4010. The user names and the broker's password must
// equal those it logs in with. The items entry stores the mapping as mappings/ping.json and
// subPath mounts that folder, so WireMock finds ping.json directly under its own mappings folder.
// The Role lets the reader account list pods in shop alone, so the same question about "other" is
// refused.
constexpr char kMocks[] = R"(apiVersion: v1
kind: ConfigMap
metadata: {name: pay-mock, namespace: shop}
data:
  file-0: '{"request": {"method": "GET", "url": "/ping"}, "response": {"status": 200, "body": "pong {{request.path}} from {{request.clientIp}}"}}'
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: pay-mock, namespace: shop}
spec:
  selector: {matchLabels: {app.kubernetes.io/name: pay-mock}}
  template:
    metadata: {labels: {app.kubernetes.io/name: pay-mock}}
    spec:
      containers:
      - name: wiremock
        image: wiremock/wiremock:3.9.1
        imagePullPolicy: IfNotPresent
        args: ["--port", "8080", "--global-response-templating", "--disable-banner"]
        ports: [{containerPort: 8080}]
        readinessProbe: {tcpSocket: {port: 8080}, periodSeconds: 3}
        volumeMounts: [{name: files, mountPath: /home/wiremock/mappings, subPath: mappings}]
      volumes:
      - name: files
        configMap: {name: pay-mock, items: [{key: file-0, path: mappings/ping.json}]}
---
apiVersion: v1
kind: Service
metadata: {name: pay, namespace: shop}
spec:
  selector: {app.kubernetes.io/name: pay-mock}
  ports: [{name: main, port: 80, targetPort: 8080}]
---
apiVersion: v1
kind: ConfigMap
metadata: {name: stock-mock, namespace: shop}
data:
  openapi.yaml: |
    openapi: 3.0.3
    info: {title: stock, version: "1"}
    paths:
      /items:
        get:
          responses:
            "200":
              description: the items
              content:
                application/json:
                  example: [{"sku": "a1"}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: stock-mock, namespace: shop}
spec:
  selector: {matchLabels: {app.kubernetes.io/name: stock-mock}}
  template:
    metadata: {labels: {app.kubernetes.io/name: stock-mock}}
    spec:
      containers:
      - name: prism
        image: stoplight/prism:5
        imagePullPolicy: IfNotPresent
        args: ["mock", "-h", "0.0.0.0", "-p", "4010", "--multiprocess=false", "/spec/openapi.yaml"]
        ports: [{containerPort: 4010}]
        readinessProbe: {tcpSocket: {port: 4010}, periodSeconds: 3}
        volumeMounts: [{name: spec, mountPath: /spec}]
      volumes: [{name: spec, configMap: {name: stock-mock}}]
---
apiVersion: v1
kind: Service
metadata: {name: stock, namespace: shop}
spec:
  selector: {app.kubernetes.io/name: stock-mock}
  ports: [{name: main, port: 80, targetPort: 4010}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: db, namespace: shop}
spec:
  selector: {matchLabels: {app.kubernetes.io/name: db}}
  template:
    metadata: {labels: {app.kubernetes.io/name: db}}
    spec:
      containers:
      - name: postgres
        image: postgres:16-alpine
        env:
        - {name: POSTGRES_USER, value: shop}
        - {name: POSTGRES_DB, value: orders}
        - name: POSTGRES_PASSWORD
          valueFrom: {secretKeyRef: {name: morlisk-secrets, key: db.PASSWORD}}
        readinessProbe: {exec: {command: [pg_isready, -h, 127.0.0.1, -U, shop]}, periodSeconds: 2}
---
apiVersion: v1
kind: Service
metadata: {name: db, namespace: shop}
spec:
  selector: {app.kubernetes.io/name: db}
  ports: [{name: main, port: 5432, targetPort: 5432}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: broker, namespace: shop}
spec:
  selector: {matchLabels: {app.kubernetes.io/name: broker}}
  template:
    metadata: {labels: {app.kubernetes.io/name: broker}}
    spec:
      containers:
      - name: rabbitmq
        image: rabbitmq:3.13-management
        env: [{name: RABBITMQ_DEFAULT_USER, value: shop}, {name: RABBITMQ_DEFAULT_PASS, value: pw2}]
        ports: [{containerPort: 5672}]
        readinessProbe: {tcpSocket: {port: 5672}, periodSeconds: 3}
---
apiVersion: v1
kind: Service
metadata: {name: broker, namespace: shop}
spec:
  selector: {app.kubernetes.io/name: broker}
  ports: [{name: amqp, port: 5672, targetPort: 5672}]
---
apiVersion: v1
kind: ServiceAccount
metadata: {name: reader, namespace: shop}
---
apiVersion: rbac.authorization.k8s.io/v1
kind: Role
metadata: {name: reader, namespace: shop}
rules: [{apiGroups: [""], resources: [pods], verbs: [get, list]}]
---
apiVersion: rbac.authorization.k8s.io/v1
kind: RoleBinding
metadata: {name: reader, namespace: shop}
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: reader}
subjects: [{kind: ServiceAccount, name: reader, namespace: shop}]
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: caller, namespace: shop}
spec:
  selector: {matchLabels: {app.kubernetes.io/name: caller}}
  template:
    metadata: {labels: {app.kubernetes.io/name: caller}}
    spec:
      serviceAccountName: reader
      containers:
      - name: caller
        image: morlisk.local/caller:1
        imagePullPolicy: IfNotPresent
        ports: [{containerPort: 8080}]
        readinessProbe: {tcpSocket: {port: 8080}, periodSeconds: 2}
---
apiVersion: v1
kind: Service
metadata: {name: caller, namespace: shop}
spec:
  type: NodePort
  selector: {app.kubernetes.io/name: caller}
  ports: [{name: main, port: 8080, targetPort: 8080, nodePort: 30080}]
)";

// One request to the caller makes it ask each server in turn, from inside a pod. That covers name
// lookup, Services, the service account's files and the API's access rules with a single answer to
// compare.
TEST(Standin, ServersMocksAndTheApiAnswerInsideTheCluster) {
  if (std::string why = missing(); !why.empty()) GTEST_SKIP() << why;
  // These programs are needed by this test only, so their absence skips it and leaves the other
  // two running.
  for (const char* tool : {"/usr/bin/java", "/opt/morlisk-standin/node_modules/.bin/prism",
                           "/usr/lib/rabbitmq/bin/rabbitmq-server", "/usr/bin/pg_isready"})
    if (!base::Exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
  StandinWorld world;
  auto ctx = base::Context::Background();
  std::ostringstream out;
  Cluster c = clusterNamed("standin-c", &out);
  auto port = FreePort(0, 30280, "cluster.hostPort");
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(c.Create(ctx, world.Write("kind.yaml", kindConfig(*port))).ok()) << out.str();
  world.Write("caller/caller.py", kCaller);
  // COPY has a relative target, so the script lands in /app, and the relative name in CMD is found
  // there as well.
  std::string dockerfile = world.Write(
      "caller/Dockerfile", "FROM python:3.11-slim\nWORKDIR /app\nCOPY caller.py .\n"
                           "CMD [\"python3\", \"caller.py\"]\n");
  ASSERT_TRUE(run(ctx, &out, "", "docker",
                  {"build", "-t", "morlisk.local/caller:1", "-f", dockerfile, "--",
                   world.root() + "/caller"})
                  .ok());
  // The build folder may go once the image is built: the image keeps its files.
  ASSERT_TRUE(base::RemoveAll(world.root() + "/caller").ok());
  ASSERT_TRUE(c.LoadImages(ctx, {"morlisk.local/caller:1"}).ok());
  ASSERT_TRUE(c.Apply(ctx, world.Write("ns.yaml", kNamespace)).ok());
  // The value becomes POSTGRES_PASSWORD through the key db.PASSWORD, and it must be the password
  // that kCaller connects with.
  ASSERT_TRUE(c.ApplySecret(ctx, R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"morlisk-secrets","namespace":"shop"},"stringData":{"db.PASSWORD":"pw1"}})").ok());
  ASSERT_TRUE(c.Apply(ctx, world.Write("mocks.yaml", kMocks)).ok()) << out.str();
  // All five are waited for, not only the caller. Its probe just checks that port 8080 is open,
  // which says nothing about the servers it will ask, and a request made too early would fail.
  auto rolled = c.WaitRollouts(ctx, {"pay-mock", "stock-mock", "db", "broker", "caller"}, 120s);
  ASSERT_TRUE(rolled.ok()) << rolled.error().Text();
  // The text can be compared whole because the caller removes what varies: the keys are sorted, a
  // pod address becomes "ip" when it starts with 10.244., and the caller's own address becomes
  // "the caller". The 403 under "other" is an expected result: it shows that the Role ends at its
  // namespace. The sku value has escaped quotes, since Prism's JSON is carried as text inside the
  // caller's JSON.
  EXPECT_EQ(get(base::Format("http://127.0.0.1:%d/", *port)),
            "200 {\"other\": \"403 pods is forbidden: User \\\"system:serviceaccount:shop:reader\\\" "
            "cannot list resource \\\"pods\\\" in API group \\\"\\\" in the namespace \\\"other\\\"\", "
            "\"pods\": [\"broker@ip\", \"caller@ip\", \"db@ip\", \"pay-mock@ip\", \"stock-mock@ip\"], "
            "\"postgres\": \"shop@orders\", "
            "\"prism\": \"200 [{\\\"sku\\\":\\\"a1\\\"}]\", \"rabbitmq\": \"hello\", "
            "\"wiremock\": \"200 pong /ping from the caller\"}");
}

}  // namespace
}  // namespace morlisk::execx
