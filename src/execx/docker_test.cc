/*
 * Checks the docker adapter against a fake docker program: engine detection, the choice of kind's
 * provider, image builds and queries of local images. Rules fix what the fake answers, and the
 * journal shows which command lines were really started, or that none was. Detection and provider
 * cases run in a fresh world each, so neither rules nor linked programs carry over from one case
 * to the next.
 */
#include "execx/docker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "base/files.h"
#include "base/testing.h"
#include "execx/testing.h"
#include "execx/timing.h"

namespace morlisk::execx {
namespace {

using namespace std::literals;
using faketest::FakeTools;
using faketest::Rule;
using faketest::Str;

// This and the next list must equal the argument lists in FindDaemon's table word for word, since
// Rule matches the whole line.
const std::vector<std::string> kDockerRow = {"version", "--format",
                                             "{{.Server.Version}} {{.Server.Arch}}"};
// Sent to the program docker too, because podman is detected through its docker-compatible
// command.
const std::vector<std::string> kPodmanRow = {"info", "--format",
                                             "{{.Version.Version}} {{.Host.Arch}}"};

// Builds the JSON answer of a rule. Str quotes the text, so newlines and quotes in it stay valid
// JSON.
std::string Answer(const std::string& out, int exit = 0) {
  return "{\"stdout\":" + Str(out) + ",\"exit\":" + std::to_string(exit) + "}";
}

TEST(Docker, FindDaemonRows) {
  struct Case {
    std::string name;
    std::string docker_out;
    int docker_exit;
    std::string podman_out;
    int podman_exit;
    std::optional<Daemon> want;
  };
  // "28.2.2 <nil>" exits with 0 and still has to fall through to podman. Three fields or a single
  // one are refused as well, and only then is the result nullopt.
  const Case cases[] = {
      {"docker answers", "28.2.2 x86_64\n", 0, "", 1, Daemon{"docker", "28.2.2", "amd64"}},
      {"docker without server, podman answers", "28.2.2 <nil>", 0, "5.0.1 aarch64", 0,
       Daemon{"podman", "5.0.1", "arm64"}},
      {"docker fails, podman answers", "Cannot connect", 1, "5.0.1 arm64/v8", 0,
       Daemon{"podman", "5.0.1", "arm64"}},
      {"neither answers with two fields", "a b c", 0, "one", 0, std::nullopt},
      {"both fail", "", 1, "", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeTools world;
    world.Rules({Rule("docker", kDockerRow, Answer(c.docker_out, c.docker_exit)),
                 Rule("docker", kPodmanRow, Answer(c.podman_out, c.podman_exit))});
    auto got = FindDaemon(base::Context::Background());
    // Both sides must agree on presence first; after that, a present result makes it valid to read
    // the wanted one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->engine, c.want->engine) << c.name;
      EXPECT_EQ(got->version, c.want->version) << c.name;
      EXPECT_EQ(got->arch, c.want->arch) << c.name;
    }
  }
}

// The last two pairs show that names without a translation come back unchanged.
TEST(Docker, ArchNames) {
  const std::pair<std::string, std::string> cases[] = {{"x86_64", "amd64"},
                                                       {"aarch64", "arm64"},
                                                       {"arm64/v8", "arm64"},
                                                       {"amd64", "amd64"},
                                                       {"s390x", "s390x"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(archOf(in), out) << in;
}

// The expected architecture depends on the machine that the test was built for, so the test only
// requires it to be non-empty and puts the returned value into the expected warning.
TEST(Docker, ArchFallsBackToThisMachineWithAWarning) {
  FakeTools world;
  world.Rules(
      {Rule("docker", kDockerRow, Answer("", 1)), Rule("docker", kPodmanRow, Answer("", 1))});
  std::ostringstream out;
  Docker d;
  d.Out = &out;
  std::string arch = d.arch(base::Context::Background());
  EXPECT_FALSE(arch.empty());
  EXPECT_EQ(out.str(),
            "  warning: docker does not say its architecture; taking the one of this machine, " +
                arch + "\n");
}

// The order of decision is the environment variable, then docker's banner, then the programs that
// can be found, then docker as the last resort.
TEST(Docker, KindProviderCases) {
  struct Case {
    std::string name;
    std::string env;
    std::string banner;
    std::vector<std::string> extra;
    std::string want;
    size_t calls;
  };
  // The last column counts started programs. It is 0 when the environment decides, and stays 1
  // when podman or nerdctl is picked, because those are looked up but not run.
  const Case cases[] = {
      {"chosen in the environment", "podman", "Docker version 28", {}, "podman", 0},
      {"docker's banner", "", "Docker version 28.2.2, build e6534b4", {}, "docker", 1},
      {"another banner, nothing else", "", "podman version 5.0.1", {}, "docker", 1},
      {"another banner and podman", "", "podman version 5.0.1", {"podman", "nerdctl"}, "podman", 1},
      {"another banner and nerdctl", "", "x", {"nerdctl"}, "nerdctl", 1},
  };
  for (const auto& c : cases) {
    FakeTools world;
    // Linking makes the extra program available to the lookup. With podman and nerdctl both there,
    // podman wins.
    for (const auto& e : c.extra) world.Link(e);
    ::setenv("KIND_EXPERIMENTAL_PROVIDER", c.env.c_str(), 1);
    world.Rules({Rule("docker", {"-v"}, Answer(c.banner))});
    EXPECT_EQ(KindProvider(base::Context::Background()), c.want) << c.name;
    EXPECT_EQ(world.Journal().size(), c.calls) << c.name;
  }
}

// Without a build the manifest has no Image at all, which Build must refuse. An empty model::Build
// is something else: it asks for the defaults. Root is left unset here, and the workspace test
// fills it in.
model::LoadedService ServiceIn(const std::string& dir, std::optional<model::Build> build) {
  auto manifest = std::make_shared<model::Service>();
  if (build) {
    manifest->Image = model::Image{"shop/orders", build};
  }
  model::LoadedService s;
  s.Name = "orders";
  s.Dir = dir;
  s.Manifest = manifest;
  return s;
}

// Empty fields become "Dockerfile" and the service's folder. The second build shows that the
// Dockerfile's path starts at the service's folder even when the context is src.
TEST(Docker, BuildResolvesTheDefaultsInTheServiceFolder) {
  FakeTools world;
  std::string dir = world.home() + "/orders";
  ASSERT_TRUE(base::MakeDirs(dir).ok());
  world.Rules({faketest::PrefixRule("docker", {"build"}, R"({"stdout":"built\n"})")});
  std::ostringstream out;
  Docker d;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(d.Build(ctx, &out, ServiceIn(dir, model::Build{}), "orders:morlisk-dev").ok());
  ASSERT_TRUE(d.Build(ctx, &out,
                      ServiceIn(dir, model::Build{"docker", "build/App.dockerfile", "src"}),
                      "orders:2")
                  .ok());
  auto journal = world.Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].Line(),
            "docker build -t orders:morlisk-dev -f " + dir + "/Dockerfile -- " + dir);
  // docker also runs inside the service's folder, not in that of the test.
  EXPECT_EQ(journal[0].cwd, dir);
  EXPECT_EQ(journal[1].Line(),
            "docker build -t orders:2 -f " + dir + "/build/App.dockerfile -- " + dir + "/src");
  EXPECT_EQ(out.str(),
            "  $ " + journal[0].Line() + "\nbuilt\n  $ " + journal[1].Line() + "\nbuilt\n");
}

// A workspace service builds from the workspace's folder at most: a context above it is sent
// to docker as a path that does not exist, never as the folder it names.
TEST(Docker, BuildKeepsTheContextInsideTheWorkspace) {
  FakeTools world;
  std::string dir = world.home() + "/ws/orders";
  ASSERT_TRUE(base::MakeDirs(dir).ok());
  world.Rules({faketest::PrefixRule("docker", {"build"}, R"({"stdout":"built\n"})")});
  std::ostringstream out;
  Docker d;
  auto ctx = base::Context::Background();
  // From ws/orders, ".." is ws itself, which equals Root and is still allowed; "../.." is the
  // folder above it and is replaced.
  for (const char* context : {"..", "../.."}) {
    model::LoadedService svc = ServiceIn(dir, model::Build{"", "", context});
    svc.Root = world.home() + "/ws";
    // Build succeeds for the replaced path too, because the fake accepts it. The method reports no
    // error of its own for a context out of reach.
    ASSERT_TRUE(d.Build(ctx, &out, svc, "orders:1").ok());
  }
  auto journal = world.Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].Line(),
            "docker build -t orders:1 -f " + dir + "/Dockerfile -- " + world.home() + "/ws");
  EXPECT_EQ(journal[1].Line(), "docker build -t orders:1 -f " + dir + "/Dockerfile -- " + dir +
                                   "/.git/outside of the service folder");
}

TEST(Docker, BuildRefusals) {
  FakeTools world;
  Docker d;
  auto ctx = base::Context::Background();
  // The null stream does no harm here, since both refusals come before anything is run or echoed.
  auto none = d.Build(ctx, nullptr, ServiceIn(world.home(), std::nullopt), "orders:1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "orders: image.build is not configured; cannot build locally");
  auto option = d.Build(ctx, nullptr, ServiceIn(world.home(), model::Build{}), "--push");
  ASSERT_FALSE(option.ok());
  EXPECT_EQ(option.error().Text(), "the image \"--push\" begins with \"-\"; image names never do");
  // Queries have no error to return, so a refused name looks like an image or a repository that
  // docker does not know.
  EXPECT_EQ(d.ImageID(ctx, "-q"), "");
  EXPECT_TRUE(d.Tags(ctx, "-a").empty());
  EXPECT_TRUE(world.Journal().empty()) << "no tool sees an option for an image";
}

TEST(Docker, ImageQueries) {
  FakeTools world;
  world.Rules({
      Rule("docker", {"image", "inspect", "-f", "{{.Id}}", "--", "orders:1"},
           Answer("sha256:abc\n")),
      Rule("docker", {"image", "inspect", "-f", "{{.Id}}", "--", "gone:1"},
           Answer("No such image", 1)),
      Rule("docker",
           {"image", "inspect", "-f", "{{range $p, $_ := .Config.ExposedPorts}}{{$p}} {{end}}",
            "--", "orders:1"},
           Answer("8080/tcp 9090/udp x/tcp 70 ")),
      Rule("docker", {"images", "--format", "{{.Tag}}", "--", "shop/orders"},
           Answer("morlisk-dev\n<none>\n1.2\nmorlisk-dev\n")),
  });
  Docker d;
  auto ctx = base::Context::Background();
  EXPECT_EQ(d.ImageID(ctx, "orders:1"), "sha256:abc");
  EXPECT_EQ(d.ImageID(ctx, "gone:1"), "");
  EXPECT_EQ(d.Ports(ctx, "orders:1"), (std::vector<int>{8080, 9090, 70}));
  EXPECT_TRUE(d.Ports(ctx, "gone:1").empty());
  EXPECT_EQ(d.Tags(ctx, "shop/orders"), (std::vector<std::string>{"morlisk-dev", "1.2"}));
}

TEST(Docker, TagsOfASilentDockerAreEmptyAfterTheLimit) {
  FakeTools world;
  Timing t;
  // Far shorter than the sleep of the fake docker, so the call can only end in time through the
  // limit.
  t.tags_limit = 200ms;
  SetTiming(t);
  world.Rules({faketest::PrefixRule("docker", {"images"}, R"({"stdout":"late\n","sleep":100})")});
  auto start = std::chrono::steady_clock::now();
  auto tags = Docker{}.Tags(base::Context::Background(), "shop/orders");
  auto took = std::chrono::steady_clock::now() - start;
  // The timing is shared by the whole process, so the defaults are put back before the
  // expectations and later tests do not inherit the short limit.
  SetTiming(Timing{});
  EXPECT_TRUE(tags.empty());
  // An empty list alone would not prove the limit; the time taken shows that the call did not sit
  // out the fake's sleep.
  EXPECT_LT(took, base::kPrompt);
}

}  // namespace
}  // namespace morlisk::execx
