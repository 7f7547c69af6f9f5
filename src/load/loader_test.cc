#include "load/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "gitcache/testing.h"

namespace morlisk::load {
namespace {

constexpr char kWorkspace[] = "morlisk-workspace.yaml";
const std::string kShop = MORLISK_SOURCE_ROOT "/src/model/testdata/shop";

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::MakeTempDir("load");
    ASSERT_TRUE(tmp.ok()) << tmp.error().Text();
    tmp_ = *tmp;
    ws_ = tmp_ + "/ws";
    ASSERT_TRUE(base::MakeDirs(tmp_ + "/home").ok());
    // A file outside the workspace that links may lead to.
    ASSERT_TRUE(base::WriteFile(tmp_ + "/private", "name: orders\n").ok());
    gitcache::testing::IsolateGit(tmp_ + "/home");
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  // Writes files below the workspace folder; a content beginning "->" makes a symbolic link.
  void write(const std::map<std::string, std::string>& files, const std::string& below = "") {
    std::string root = below.empty() ? ws_ : below;
    for (const auto& [path, content] : files) {
      std::string full = root + "/" + path;
      ASSERT_TRUE(base::MakeDirs(base::DirName(full)).ok());
      if (content.starts_with("->")) {
        ASSERT_EQ(::symlink(content.substr(2).c_str(), full.c_str()), 0);
      } else {
        ASSERT_TRUE(base::WriteFile(full, content).ok());
      }
    }
  }
  // "{ws}" in a text stands for the workspace folder, "{tmp}" for the test's folder.
  std::string expand(std::string text) {
    text = base::ReplaceAll(text, "{ws}", ws_);
    return base::ReplaceAll(text, "{tmp}", tmp_);
  }
  base::Result<model::LoadedWorkspace> load(const StringMap& refs = {},
                                            const StringMap& locals = {},
                                            Sources* sources = nullptr) {
    return WorkspaceWith(base::Context::Background(), ws_ + "/" + kWorkspace, refs, locals, sources,
                         false, &log_);
  }

  std::string tmp_;
  std::string ws_;
  std::ostringstream log_;
};

TEST_F(LoaderTest, FileAppliesTheDefaults) {
  write({{kWorkspace, "name: shop\n"}});
  auto lw = File(ws_ + "/" + kWorkspace);
  ASSERT_TRUE(lw.ok()) << lw.error().Text();
  EXPECT_EQ(lw->File, ws_ + "/" + kWorkspace);
  EXPECT_EQ(lw->Workspace->Name, "shop");
  EXPECT_EQ(lw->Workspace->Cluster.Name, "morlisk");
  EXPECT_EQ(lw->Workspace->Cluster.Namespace, "morlisk");
  EXPECT_EQ(lw->Workspace->Defaults.ImageTag, "latest");
  EXPECT_TRUE(lw->Workspace->Services.empty());
  EXPECT_TRUE(lw->Services.empty());
}

TEST_F(LoaderTest, FileMakesTheWorkspacePathAbsolute) {
  write({{kWorkspace, "apiVersion: morlisk.dev/v1alpha1\nkind: Workspace\nname: shop\n"}});
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(ws_.c_str()), 0);
  auto lw = File(kWorkspace);
  auto missing = File("nothing.yaml");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(lw.ok()) << lw.error().Text();
  EXPECT_EQ(lw->File, ws_ + "/" + kWorkspace);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "workspace file not found: " + ws_ +
                                        "/nothing.yaml (use -w <file> or run from the workspace "
                                        "directory)");
}

TEST_F(LoaderTest, LoadsServicesWithTheirDefaults) {
  write({{kWorkspace,
          "name: shop\n"
          "services:\n"
          "  orders: {path: services/orders}\n"
          "  jobs: {path: ./services/jobs/}\n"
          "  billing: {path: services/billing}\n"},
         {"services/orders/morlisk.yaml", ""},
         {"services/jobs/morlisk.yaml", "name: jobs\nworker: true\n"},
         {"services/billing/morlisk.yaml", "kind: External\nport: 9000\n"}});
  write({{"morlisk.yaml", "name: billing\nport: 7000\n"}}, tmp_ + "/billing-copy");

  // A working copy wins over the catalog entry and over a ref of the same service.
  auto lw = load({{"billing", "feature/x"}}, {{"billing", tmp_ + "/billing-copy"}});
  ASSERT_TRUE(lw.ok()) << lw.error().Text();
  EXPECT_EQ(lw->Names(), (std::vector<std::string>{"billing", "jobs", "orders"}));

  const auto& orders = *lw->Services.at("orders");
  EXPECT_EQ(orders.Name, "orders");
  EXPECT_EQ(orders.Dir, ws_ + "/services/orders");
  EXPECT_EQ(orders.Source, "services/orders");
  EXPECT_TRUE(orders.FromPath);
  EXPECT_EQ(orders.Repo, "");
  EXPECT_EQ(orders.Manifest->Name, "");
  EXPECT_EQ(orders.Manifest->Port, 8080);
  EXPECT_EQ(orders.Manifest->Resources.Memory, "512Mi");

  const auto& jobs = *lw->Services.at("jobs");
  EXPECT_EQ(jobs.Dir, ws_ + "/services/jobs");
  EXPECT_EQ(jobs.Source, "./services/jobs/");
  EXPECT_EQ(jobs.Manifest->Port, 0);

  const auto& billing = *lw->Services.at("billing");
  EXPECT_EQ(billing.Dir, tmp_ + "/billing-copy");
  EXPECT_EQ(billing.Source, "local " + tmp_ + "/billing-copy");
  EXPECT_FALSE(billing.FromPath);
  EXPECT_EQ(billing.Manifest->Port, 7000);
}

TEST_F(LoaderTest, StopsAtTheFirstProblem) {
  const std::string head = "name: shop\nservices:\n";
  const std::string orders = head + "  orders: {path: services/orders}\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    StringMap refs;
    StringMap locals;
    std::string want;
  } cases[] = {
      {"a folder for the workspace file",
       {{kWorkspace + std::string("/x"), ""}},
       {},
       {},
       "workspace file not found: {ws}/morlisk-workspace.yaml (use -w <file> or run from the "
       "workspace directory)"},
      {"no workspace file",
       {{"other.yaml", ""}},
       {},
       {},
       "workspace file not found: {ws}/morlisk-workspace.yaml (use -w <file> or run from the "
       "workspace directory)"},
      {"an empty workspace file",
       {{kWorkspace, ""}},
       {},
       {},
       "{ws}/morlisk-workspace.yaml: 'name' is required"},
      {"another apiVersion",
       {{kWorkspace, "apiVersion: morlisk.dev/v2\nname: shop\n"}},
       {},
       {},
       "{ws}/morlisk-workspace.yaml: apiVersion 'morlisk.dev/v2' is not supported: this "
       "morlisk reads morlisk.dev/v1alpha1"},
      {"a manifest for a workspace",
       {{kWorkspace, "kind: Service\nname: shop\n"}},
       {},
       {},
       "{ws}/morlisk-workspace.yaml: kind is 'Service', but a Workspace is expected here"},
      {"an unknown workspace key",
       {{kWorkspace, "name: shop\ncolour: blue\n"}},
       {},
       {},
       "cannot parse {ws}/morlisk-workspace.yaml: line 2: unknown field 'colour'"},
      {"a workspace for a manifest",
       {{kWorkspace, orders}, {"services/orders/morlisk.yaml", "kind: Workspace\n"}},
       {},
       {},
       "{ws}/services/orders/morlisk.yaml: kind is 'Workspace', but a Service or External is "
       "expected here"},
      {"an unknown manifest key",
       {{kWorkspace, orders}, {"services/orders/morlisk.yaml", "name: orders\nreplicas: 2\n"}},
       {},
       {},
       "cannot parse {ws}/services/orders/morlisk.yaml: line 2: unknown field 'replicas'"},
      {"refs before locals",
       {{kWorkspace, orders + "  billing: {path: b}\n"}},
       {{"zeta", "main"}},
       {{"alpha", "x"}},
       "'zeta' is not in the workspace catalog (known: billing, orders)"},
      {"an empty catalog",
       {{kWorkspace, "name: shop\n"}},
       {},
       {{"orders", "x"}},
       "'orders' is not in the workspace catalog (known: )"},
      {"no manifest",
       {{kWorkspace, orders}, {"services/orders/README", ""}},
       {},
       {},
       "services.orders: {ws}/services/orders/morlisk.yaml not found"},
      {"no folder",
       {{kWorkspace, orders}},
       {},
       {},
       "services.orders: {ws}/services/orders/morlisk.yaml not found"},
      {"another name",
       {{kWorkspace, orders}, {"services/orders/morlisk.yaml", "name: billing\n"}},
       {},
       {},
       "{ws}/services/orders/morlisk.yaml: name 'billing' does not match catalog key 'orders'"},
      {"a missing working copy",
       {{kWorkspace, orders}},
       {},
       {{"orders", "nowhere/orders"}},
       "--local orders=nowhere/orders: folder not found"},
      {"path and repo",
       {{kWorkspace, head + "  orders: {path: o, repo: /srv/o.git}\n"}},
       {},
       {},
       "services.orders: use either 'path' or 'repo', not both"},
      {"a ref for a folder",
       {{kWorkspace, orders}},
       {{"orders", "main"}},
       {},
       "--ref orders=main: 'orders' is a folder of the workspace, not a git repo"},
      {"neither path nor repo",
       {{kWorkspace, head + "  orders: {ref: main}\n"}},
       {},
       {},
       "services.orders: 'path' or 'repo' is required"},
      {"the first broken service by key",
       {{kWorkspace, head + "  zed: {}\n  alpha: {path: nowhere}\n"}},
       {},
       {},
       "services.alpha: {ws}/nowhere/morlisk.yaml not found"},
      {"a path that leaves the workspace",
       {{kWorkspace, head + "  orders: {path: ../orders}\n"}},
       {},
       {},
       "services.orders: path '../orders' must be a folder inside the workspace"},
      {"a path through a link out of the workspace",
       {{kWorkspace, orders}, {"services/orders", "->{tmp}"}},
       {},
       {},
       "services.orders: path 'services/orders' must be a folder inside the workspace"},
      {"a manifest that links out of the workspace",
       {{kWorkspace, orders}, {"services/orders/morlisk.yaml", "->{tmp}/private"}},
       {},
       {},
       "services.orders: {ws}/services/orders/morlisk.yaml not found"},
      {"a key that cannot name a clone folder",
       {{kWorkspace, head + "  ../..: {repo: /srv/o.git}\n"}},
       {},
       {},
       "services.../..: invalid service name '../..' (up to 50 lowercase letters, digits and "
       "'-', starting with a letter)"},
      {"a dir that leaves the checkout",
       {{kWorkspace, head + "  orders: {repo: /srv/o.git, dir: ../../..}\n"}},
       {},
       {},
       "services.orders: dir '../../..' must be a folder inside the repository"},
      {"an absolute dir",
       {{kWorkspace, head + "  orders: {repo: /srv/o.git, dir: /etc}\n"}},
       {},
       {},
       "services.orders: dir '/etc' must be a folder inside the repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(ws_).ok());
    std::map<std::string, std::string> files;
    for (const auto& [path, content] : c.files) files[path] = expand(content);
    write(files);
    auto lw = load(c.refs, c.locals);
    ASSERT_FALSE(lw.ok());
    EXPECT_EQ(lw.error().Text(), expand(c.want));
  }
}

TEST_F(LoaderTest, LoadsServicesFromGitRepositories) {
  gitcache::testing::Remote remote(tmp_, "orders");
  std::string commit = remote.Commit({{"svc/morlisk.yaml", "name: orders\nport: 7000\n"},
                                      {"other/morlisk.yaml", "name: orders\n"}});
  std::string short_name = gitcache::testing::Git(remote.Work(), {"rev-parse", "--short", commit});
  write(
      {{kWorkspace, "name: shop\nservices:\n  orders: {repo: " + remote.Path() + ", dir: svc}\n"}});

  Sources sources;
  auto lw = load({}, {}, &sources);
  ASSERT_TRUE(lw.ok()) << lw.error().Text();
  const auto& orders = *lw->Services.at("orders");
  std::string clone = ws_ + "/.morlisk/repos/orders";
  EXPECT_EQ(orders.Source, "git " + remote.Path() + " @ default branch (" + short_name + ")");
  EXPECT_EQ(orders.Repo, clone);
  EXPECT_EQ(orders.Dir, clone + "/svc");
  EXPECT_FALSE(orders.FromPath);
  EXPECT_EQ(orders.Manifest->Port, 7000);
  EXPECT_TRUE(base::IsRegularFile(ws_ + "/.morlisk/.gitignore"));

  auto at_ref = load({{"orders", "main"}}, {}, &sources);
  ASSERT_TRUE(at_ref.ok()) << at_ref.error().Text();
  EXPECT_EQ(at_ref->Services.at("orders")->Source,
            "git " + remote.Path() + " @ main (" + short_name + ")");
  EXPECT_EQ(at_ref->Services.at("orders")->Repo,
            gitcache::Dir(ws_ + "/.morlisk/repos", "orders", "main"));

  auto unknown = load({{"orders", "nope"}}, {}, &sources);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(),
            "services.orders: " + remote.Path() + ": unknown ref 'nope' (branches: HEAD, main)");
}

TEST_F(LoaderTest, HidesCredentialsOfRepositories) {
  gitcache::testing::Remote remote(tmp_, "orders");
  std::string commit = remote.Commit({{"morlisk.yaml", "name: orders\n"}});
  std::string short_name = gitcache::testing::Git(remote.Work(), {"rev-parse", "--short", commit});
  write({{kWorkspace, "name: shop\nservices:\n  orders: {repo: 'file://me:s3cret@localhost" +
                          remote.Path() + "'}\n"}});
  auto lw = load();
  ASSERT_TRUE(lw.ok()) << lw.error().Text();
  EXPECT_EQ(lw->Services.at("orders")->Source,
            "git file://***@localhost" + remote.Path() + " @ default branch (" + short_name + ")");
}

TEST_F(LoaderTest, KeepsRepositoryServicesInsideTheirCheckout) {
  write({{"morlisk.yaml", "name: orders\n"}}, tmp_ + "/elsewhere");
  gitcache::testing::Remote remote(tmp_, "orders");
  remote.Commit({{"linked", "->" + tmp_ + "/elsewhere"},
                 {"svc/morlisk.yaml", "->" + tmp_ + "/elsewhere/morlisk.yaml"}});

  struct Case {
    std::string dir;
    std::string want;
  } cases[] = {
      {"linked", "services.orders: dir 'linked' must be a folder inside the repository"},
      {"svc", "services.orders: {ws}/.morlisk/repos/orders/svc/morlisk.yaml not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    write({{kWorkspace, "name: shop\nservices:\n  orders: {repo: " + remote.Path() +
                            ", dir: " + c.dir + "}\n"}});
    auto lw = load();
    ASSERT_FALSE(lw.ok());
    EXPECT_EQ(lw.error().Text(), expand(c.want));
    ASSERT_TRUE(base::RemoveAll(ws_ + "/" + kWorkspace).ok());
  }
}

TEST_F(LoaderTest, NameInReadsLeniently) {
  struct Case {
    std::string manifest;  // empty: no manifest
    std::string name;
    bool found;
  } cases[] = {
      {"name: orders\nport: 8080\nunknown: {x: 1}\n", "orders", true},
      {"port: 8080\n", "", true},
      {"name: [not, closed\n", "", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    ASSERT_TRUE(base::RemoveAll(ws_).ok());
    ASSERT_TRUE(base::MakeDirs(ws_).ok());
    if (!c.manifest.empty()) write({{"morlisk.yaml", c.manifest}});
    EXPECT_EQ(NameIn(ws_), std::make_pair(c.name, c.found));
  }
}

// Every record of the workspace file and of a manifest refuses a key that it does not declare,
// at any depth, with the file and the line of that key. Each row changes one file of a copy of
// the shop workspace, which otherwise loads.
TEST_F(LoaderTest, RefusesAnUnknownKeyOfEveryRecordWithFileAndLine) {
  std::filesystem::copy(kShop, ws_, std::filesystem::copy_options::recursive);
  // Its catalog takes this one from git; it is read from the checkout beside it instead.
  const std::string inventory = "checkouts/inventory/services/api";
  const StringMap locals = {{"inventory", ws_ + "/" + inventory}};
  {
    auto untouched = load({}, locals);
    ASSERT_TRUE(untouched.ok()) << untouched.error().Text();
  }
  const std::string orders = "services/orders/morlisk.yaml";
  struct Case {
    std::string name;
    std::string file;    // below the workspace folder
    std::string after;   // text that occurs once in the file
    std::string insert;  // placed right after it: the unknown key, maybe indented
    std::string key;
  } cases[] = {
      {"the workspace", kWorkspace, "name: Shop\n", "colour: blue\n", "colour"},
      {"cluster, a key without a value", kWorkspace, "  hostPort: 30090\n", "  zone:\n", "zone"},
      {"defaults", kWorkspace, "  imageTag: \"1.4\"\n", "  pullPolicy: Always\n", "pullPolicy"},
      {"registry", kWorkspace, "  port: 5005\n", "  insecure: true\n", "insecure"},
      {"a catalog entry with a path", kWorkspace, "    path: services/orders\n",
       "    branch: main\n", "branch"},
      {"a catalog entry with a repo", kWorkspace, "    dir: services/api\n", "    depth: 1\n",
       "depth"},
      {"infrastructure of the workspace's own", kWorkspace, "    memory: 1Gi\n",
       "    replicas: 2\n", "replicas"},
      {"settings over a built-in kind", kWorkspace, "    memory: 2Gi\n", "    retention: 7d\n",
       "retention"},
      {"a topic", kWorkspace, "    registry: false\n", "    partitions: 3\n", "partitions"},
      {"a failure rule", kWorkspace, "    cause: out of memory\n", "    severity: high\n",
       "severity"},
      {"a manifest", orders, "name: orders\n", "replicas: 2\n", "replicas"},
      {"image", orders, "  repository: registry.example.com/shop/orders\n", "  tag: v1\n", "tag"},
      {"image build", orders, "    type: dockerfile\n", "    target: prod\n", "target"},
      {"resources", orders, "  cpu: 500m\n", "  gpu: \"1\"\n", "gpu"},
      {"metrics", orders, "  path: /actuator/prometheus\n", "  interval: 15s\n", "interval"},
      {"provides", orders, "provides:\n", "  grpc:\n    proto: api/orders.proto\n", "grpc"},
      {"provides.http", orders, "    openapi: contracts/openapi.yaml\n", "    basePath: /api\n",
       "basePath"},
      {"consul as a mapping", orders, "    tags: [http, v2]\n", "    port: 8500\n", "port"},
      {"the first event", orders, "      avro: contracts/order-created.avsc\n",
       "      key: orderId\n", "key"},
      {"the last event", orders, "      channel: order-created\n", "      exchange: orders\n",
       "exchange"},
      {"a consumption", orders, "    partitions: 3\n", "    group: orders\n", "group"},
      {"requires", orders, "requires:\n", "  secrets: [JWT_KEY]\n", "secrets"},
      {"an infrastructure requirement", orders, "      database: orders\n", "      user: app\n",
       "user"},
      {"a required service", orders, "  services:\n    payments:\n", "      optional: true\n",
       "optional"},
      {"an infrastructure requirement in flow style", "services/catalog/morlisk.yaml",
       "    postgres: {", "schema: app", "schema"},
      {"a protobuf endpoint", "services/payments/morlisk.yaml", "        response: Payment\n",
       "        stream: true\n", "stream"},
      {"mock of an external service", "external/stripe/morlisk.yaml", "  wiremock: mappings\n",
       "  delay: 100ms\n", "delay"},
      {"a working copy's manifest", inventory + "/morlisk.yaml", "healthPort: 8001\n",
       "healthPath: /ready\n", "healthPath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = ws_ + "/" + c.file;
    auto original = base::ReadFile(path);
    ASSERT_TRUE(original.ok()) << original.error().Text();
    size_t at = original->find(c.after);
    ASSERT_NE(at, std::string::npos) << c.after;
    ASSERT_EQ(original->find(c.after, at + 1), std::string::npos) << c.after;
    ASSERT_EQ(c.insert.substr(c.insert.find_first_not_of(' '), c.key.size() + 1), c.key + ":");
    at += c.after.size();
    std::string text = *original;
    text.insert(at, c.insert);
    ASSERT_TRUE(base::WriteFile(path, text).ok());

    int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + at, '\n'));
    auto lw = load({}, locals);
    ASSERT_FALSE(lw.ok());
    EXPECT_EQ(lw.error().Text(),
              base::Format("cannot parse %s: line %d: unknown field '%s'", path, line, c.key));
    ASSERT_TRUE(base::WriteFile(path, *original).ok());
  }
}

}  // namespace
}  // namespace morlisk::load
