#include "execx/logins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "execx/docker.h"
#include "execx/testing.h"
#include "execx/timing.h"

namespace morlisk::execx {
namespace {

using namespace std::literals;
using faketest::FakeTools;
using faketest::Rule;
using faketest::Str;

std::string Auth(const std::string& user_password) { return base::Base64Encode(user_password); }

void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::MakeDirs(base::DirName(path)).ok());
  ASSERT_TRUE(base::WriteFile(path, text).ok());
}

// A credential program answering for one key.
std::string Helper(const std::string& name, const std::string& key, const std::string& answer,
                   int exit = 0) {
  return "{\"tool\":" + Str("docker-credential-" + name) +
         ",\"args\":[\"get\"],\"stdout\":" + Str(answer) + ",\"exit\":" + std::to_string(exit) +
         "}";
}

TEST(Logins, FilesAndHelpers) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // relative to HOME, or absolute
    std::vector<std::string> helpers;          // credential programs on PATH
    std::vector<std::string> rules;
    std::vector<std::string> hosts;
    std::map<std::string, std::pair<std::string, std::string>> want;
    std::string error;
  };
  const std::string docker_file = ".docker/config.json";
  const std::string podman_file = ".config/containers/auth.json";
  const Case cases[] = {
      {"no file: the default store answers for every host",
       {},
       {"secretservice"},
       {Helper("secretservice", "ghcr.io", R"({"Username":"u","Secret":"s"})")},
       {"ghcr.io", "docker.io"},
       {{"ghcr.io", {"u", "s"}}, {"docker.io", {"u", "s"}}},
       ""},
      {"pass on PATH chooses the pass store",
       {},
       {"pass", "docker-credential-pass"},
       {Helper("pass", "ghcr.io", R"({"Username":"p","Secret":"q"})")},
       {"ghcr.io"},
       {{"ghcr.io", {"p", "q"}}},
       ""},
      {"a first file with only auths uses no default store",
       {{docker_file, R"({"auths":{"ghcr.io":{"auth":")" + Auth("a:b") + R"("}}})"}},
       {"secretservice"},
       {Helper("secretservice", "quay.io", R"({"Username":"u","Secret":"s"})")},
       {"ghcr.io", "quay.io"},
       {{"ghcr.io", {"a", "b"}}},
       ""},
      {"an entry under https:// is found; the default registry under its index key",
       {{docker_file, R"({"auths":{"https://quay.io":{"auth":")" + Auth("q:1") +
                          R"("},"https://index.docker.io/v1/":{"auth":")" + Auth("d:2") +
                          R"("}}})"}},
       {},
       {},
       {"quay.io", "docker.io"},
       {{"quay.io", {"q", "1"}}, {"docker.io", {"d", "2"}}},
       ""},
      {"docker's file wins over podman's, podman's fills the rest",
       {{docker_file, R"({"auths":{"ghcr.io":{"auth":")" + Auth("docker:1") + R"("}}})"},
        {podman_file, R"({"auths":{"ghcr.io":{"auth":")" + Auth("podman:2") +
                          R"("},"quay.io":{"auth":")" + Auth("podman:3") + R"("}}})"}},
       {},
       {},
       {"ghcr.io", "quay.io"},
       {{"ghcr.io", {"docker", "1"}}, {"quay.io", {"podman", "3"}}},
       ""},
      {"trailing zero bytes are no part of the password",
       {{docker_file,
         R"({"auths":{"ghcr.io":{"auth":")" + Auth(std::string("u:pw\0\0", 6)) + R"("}}})"}},
       {},
       {},
       {"ghcr.io"},
       {{"ghcr.io", {"u", "pw"}}},
       ""},
      {"an auth without a colon gives no login",
       {{docker_file, R"({"auths":{"ghcr.io":{"auth":")" + Auth("nocolon") + R"("}}})"}},
       {},
       {},
       {"ghcr.io"},
       {},
       ""},
      {"a helper with an empty secret leaves it to the stored entries",
       {{docker_file,
         R"({"credsStore":"desktop","auths":{"ghcr.io":{"auth":")" + Auth("a:b") + R"("}}})"}},
       {"desktop"},
       {Helper("desktop", "ghcr.io", R"({"Username":"x","Secret":""})")},
       {"ghcr.io"},
       {{"ghcr.io", {"a", "b"}}},
       ""},
      {"a failing helper leaves it to the stored entries",
       {{docker_file, R"({"credHelpers":{"ghcr.io":"gh"},"auths":{"ghcr.io":{"auth":")" +
                          Auth("a:b") + R"("}}})"}},
       {"gh"},
       {Helper("gh", "ghcr.io", "credentials not found", 1)},
       {"ghcr.io"},
       {{"ghcr.io", {"a", "b"}}},
       ""},
      {"a per-host helper wins over the store",
       {{docker_file, R"({"credsStore":"desktop","credHelpers":{"ghcr.io":"gh"}})"}},
       {"gh", "desktop"},
       {Helper("gh", "ghcr.io", R"({"Username":"g","Secret":"h"})")},
       {"ghcr.io"},
       {{"ghcr.io", {"g", "h"}}},
       ""},
      {"a named helper missing from PATH",
       {{docker_file, R"({"credsStore":"osxkeychain"})"}},
       {},
       {},
       {"ghcr.io"},
       {},
       "docker keeps its logins with 'docker-credential-osxkeychain', which is not in the PATH"},
      {"an identity token for Azure",
       {{docker_file, R"({"auths":{"team.azurecr.io":{"auth":")" + Auth("00000000:x") +
                          R"(","identitytoken":"tok"}}})"}},
       {},
       {},
       {"team.azurecr.io"},
       {{"team.azurecr.io", {"00000000-0000-0000-0000-000000000000", "tok"}}},
       ""},
      {"an identity token elsewhere",
       {{docker_file, R"({"auths":{"ghcr.io":{"auth":"","identitytoken":"tok"}}})"}},
       {},
       {},
       {"ghcr.io"},
       {},
       "the docker login of ghcr.io is an identity token, which Kubernetes cannot use: log in "
       "again with a "
       "user and an access token (docker login ghcr.io -u <user>)"},
      {"a file that is no JSON", {{podman_file, "{oops"}}, {}, {}, {"ghcr.io"}, {}, "cannot read "},
  };
  for (const auto& c : cases) {
    FakeTools world;
    for (const auto& h : c.helpers)
      world.Link(h.rfind("docker-credential-", 0) == 0 || h == "pass" ? h
                                                                      : "docker-credential-" + h);
    for (const auto& [path, text] : c.files) Write(world.home() + "/" + path, text);
    world.Rules(c.rules);
    // REGISTRY_AUTH_FILE and XDG_RUNTIME_DIR of the world name files that do not exist.
    auto got = Logins(base::Context::Background(), c.hosts);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    std::map<std::string, std::pair<std::string, std::string>> seen;
    for (const auto& [host, l] : *got) seen[host] = {l.Username, l.Password};
    EXPECT_EQ(seen, c.want) << c.name;
    for (const auto& call : world.Journal()) {
      if (call.tool.rfind("docker-credential-", 0) != 0) continue;
      EXPECT_TRUE(call.stdin_text == "ghcr.io" || call.stdin_text == "quay.io" ||
                  call.stdin_text == "https://index.docker.io/v1/")
          << c.name << ": " << call.stdin_text;
    }
  }
}

TEST(Logins, PodmanFilesInTheirOrder) {
  FakeTools world;
  std::string run = world.root() + "/run";
  EXPECT_EQ(podmanFiles(world.home()),
            (std::vector<std::string>{world.home() + "/auth.json", run + "/containers/auth.json",
                                      world.home() + "/.config/containers/auth.json"}));
  ::setenv("REGISTRY_AUTH_FILE", "", 1);
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(podmanFiles("/h"), (std::vector<std::string>{"/h/.config/containers/auth.json"}));
}

TEST(Logins, HelperThatHangsIsBounded) {
  FakeTools world;
  world.Link("docker-credential-slow");
  Write(world.home() + "/.docker/config.json", R"({"credsStore":"slow"})");
  world.RulesJson(R"([{"tool":"docker-credential-slow","args":["get"],"sleep":100}])");
  Timing t;
  t.helper_limit = 200ms;
  SetTiming(t);
  auto start = std::chrono::steady_clock::now();
  auto got = Logins(base::Context::Background(), {"ghcr.io"});
  SetTiming(Timing{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "'docker-credential-slow' did not give the login of ghcr.io within 200ms");

  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto cancelled = Logins(ctx, {"ghcr.io"});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::ErrCancelled()));
}

TEST(Logins, HiddenAndPullConfig) {
  Login l{"u", "p"};
  std::ostringstream out;
  out << base::Format("%s %v", l, l);
  EXPECT_EQ(out.str(), "(hidden) (hidden)");
  EXPECT_EQ(PullConfig({}), R"({"auths":{}})");
  EXPECT_EQ(
      PullConfig({{"quay.io", {"q", "2"}}, {"docker.io", {"d", "p:w"}}, {"ghcr.io", {"u", "p"}}}),
      R"({"auths":{"ghcr.io":{"auth":"dTpw","password":"p","username":"u"},)"
      R"("https://index.docker.io/v1/":{"auth":"ZDpwOnc=","password":"p:w","username":"d"},)"
      R"("quay.io":{"auth":"cToy","password":"2","username":"q"}}})");
}

TEST(Ask, StatusTable) {
  const std::pair<std::string, ImageStatus> cases[] = {
      {"unauthorized: authentication required", ImageNoAccess},
      {"denied: requested access to the resource is denied; manifest not found", ImageNoAccess},
      {"Forbidden", ImageNoAccess},
      {"no such manifest: docker.io/library/x:1", ImageMissing},
      {"MANIFEST UNKNOWN", ImageMissing},
      {"name unknown", ImageMissing},
      {"dial tcp: i/o timeout", ImageUnchecked},
  };
  for (const auto& [text, status] : cases) EXPECT_EQ(imageStatus(text), status) << text;
  std::string digest = "sha256:" + std::string(64, 'b');
  EXPECT_EQ(digestOf("Name: x\nDigest: " + digest + "\n"), digest);
  // The SHA-256 of the text, computed apart.
  EXPECT_EQ(digestOf("abc"),
            "text:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Ask, QueriesInOrder) {
  FakeTools world;
  std::string digest = "sha256:" + std::string(64, 'c');
  world.Rules({
      Rule("docker", {"buildx", "imagetools", "inspect", "--", "ghcr.io/a:1"},
           "{\"stdout\":" + Str("Name: ghcr.io/a:1\nDigest:   " + digest + "\n") + "}"),
      Rule("docker", {"buildx", "imagetools", "inspect", "--", "ghcr.io/b:1"},
           R"({"stderr":"unknown command","exit":1})"),
      Rule("docker", {"manifest", "inspect", "--", "ghcr.io/b:1"},
           R"({"stdout":"{\"schemaVersion\":2}\n"})"),
      faketest::PrefixRule("docker", {"buildx"}, R"({"exit":1})"),
      Rule("docker", {"manifest", "inspect", "--", "ghcr.io/c:1"},
           R"({"stderr":"  no such manifest: ghcr.io/c:1 \n","exit":1})"),
  });
  Docker d;
  auto ctx = base::Context::Background();
  ImageAnswer a = d.Ask(ctx, "ghcr.io/a:1");
  EXPECT_EQ(a.status, ImageFound);
  EXPECT_EQ(a.text, digest);
  ImageAnswer b = d.Ask(ctx, "ghcr.io/b:1");
  EXPECT_EQ(b.status, ImageFound);
  EXPECT_EQ(b.text, "text:" + base::Sha256Hex("{\"schemaVersion\":2}"));
  ImageAnswer c = d.Ask(ctx, "ghcr.io/c:1");
  EXPECT_EQ(c.status, ImageMissing);
  EXPECT_EQ(c.text, "no such manifest: ghcr.io/c:1");
  EXPECT_EQ(world.Journal().size(), 5u);
}

}  // namespace
}  // namespace morlisk::execx
