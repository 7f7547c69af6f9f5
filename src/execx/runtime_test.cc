/*
 * Checks how the agent image is named, built, reused and refused, with scripted answers in place
 * of a real docker. Each test sets rules for the docker calls it expects, runs the code under test
 * and compares results, error texts and the journal of commands. The expected tag is computed
 * separately, so a mistake in the hashing code cannot hide in the test. The fixture points TMPDIR
 * into the fake world, which lets a test see whether a build folder was left behind.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "execx/docker.h"
#include "execx/testing.h"

namespace morlisk::execx {
namespace {

using faketest::FakeTools;
using faketest::PrefixRule;
using faketest::Rule;
using faketest::Str;

const std::vector<std::string> kVersionRow = {"version", "--format",
                                              "{{.Server.Version}} {{.Server.Arch}}"};
// The literal is split because the hex escape would otherwise take the E as one more digit. The
// explicit length carries the text past its zero byte, where a plain C string would end.
const std::string kProgram = std::string(
    "\x7f"
    "ELF fake agent\0with a zero",
    26);

// The reference computed apart from the code: OpenSSL over the program and the Dockerfile.
std::string Expected(const std::string& version) {
  // The Dockerfile is spelled out here, so a change to the real one fails these tests until this
  // copy follows.
  std::string input = kProgram +
                      "FROM gcr.io/distroless/static-debian12:nonroot\n"
                      "COPY morlisk-runtime /morlisk-runtime\n"
                      "ENTRYPOINT [\"/morlisk-runtime\"]\n";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  // Twelve digits and the closing zero: the last round, i = 5, writes digits at 10 and 11 and the
  // zero at 12.
  char hex[13];
  for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return "morlisk.local/runtime:" + version + "-" + std::string(hex, 12);
}

Docker WithAgent(std::ostream* out) {
  Docker d;
  d.Out = out;
  d.Agent = [] {
    return base::Result<std::optional<std::string>>(std::optional<std::string>(kProgram));
  };
  return d;
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Build folders are made under TMPDIR, so they land in a folder that the test can inspect.
  void SetUp() override {
    tmp_ = world_.root() + "/tmp";
    ASSERT_TRUE(base::MakeDirs(tmp_).ok());
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  // Whether the temporary folder holds nothing (rmdir fails on a folder that is not empty).
  bool TmpEmpty() { return ::rmdir(tmp_.c_str()) == 0 && base::MakeDirs(tmp_).ok(); }
  FakeTools world_;
  std::string tmp_;
};

TEST_F(RuntimeTest, BuildsOnceWithTheHashTagAndLeavesNoFolder) {
  std::string ref = Expected("0.4.0");
  std::string capture = world_.root() + "/context";
  // Inspect fails the first time and succeeds the second, which plays an image that exists after
  // the build. The build rule copies its context to another folder, because BuildRuntime has
  // deleted the original by the time it returns.
  world_.Rules({
      Rule("docker", kVersionRow, R"({"stdout":"28.2.2 amd64"})"),
      Rule("docker", {"image", "inspect", ref}, "{\"seq\":[{\"exit\":1},{\"stdout\":\"[{}]\"}]}"),
      Rule("docker", {"build", "-q", "-t", ref, "."},
           "{\"run\":[\"sh\",\"-c\",\"mkdir -p \\\"$0\\\" && cp -p Dockerfile morlisk-runtime "
           "\\\"$0\\\"\"," +
               Str(capture) + "],\"stdout\":\"sha256:built\\n\"}"),
  });
  // The build rule's shell script calls these two programs.
  world_.LinkReal("mkdir");
  world_.LinkReal("cp");
  std::ostringstream out;
  auto built = WithAgent(&out).BuildRuntime(base::Context::Background(), "0.4.0");
  ASSERT_TRUE(built.ok()) << built.error().Text();
  EXPECT_EQ(*built, ref);
  EXPECT_EQ(
      *base::ReadFile(capture + "/Dockerfile"),
      "FROM gcr.io/distroless/static-debian12:nonroot\nCOPY morlisk-runtime /morlisk-runtime\n"
      "ENTRYPOINT [\"/morlisk-runtime\"]\n");
  EXPECT_EQ(*base::ReadFile(capture + "/morlisk-runtime"), kProgram);
  struct stat st;
  ASSERT_EQ(::stat((capture + "/morlisk-runtime").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((capture + "/Dockerfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(out.str(), "  $ docker build -q -t " + ref + " .\nsha256:built\n");
  auto journal = world_.Journal();
  // Version, inspect and build, in that order, so entry 2 is the build and its working folder is
  // the temporary one.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(base::DirName(journal[2].cwd), tmp_);
  EXPECT_EQ(base::BaseName(journal[2].cwd).rfind("morlisk-runtime-", 0), 0u);
  EXPECT_TRUE(TmpEmpty());

  world_.ClearJournal();
  auto again = WithAgent(nullptr).BuildRuntime(base::Context::Background(), "0.4.0");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, ref);
  // The second call stops after inspect: no build is run.
  EXPECT_EQ(world_.Lines(), (std::vector<std::string>{"docker " + base::Join(kVersionRow, " "),
                                                      "docker image inspect " + ref}));
}

TEST_F(RuntimeTest, AnotherVersionKeepsTheDigits) {
  std::string a = Expected("0.4.0"), b = Expected("0.5.0");
  EXPECT_EQ(a.substr(a.size() - 12), b.substr(b.size() - 12));
  EXPECT_EQ(runtimeReference("0.5.0", kProgram), b);
}

TEST_F(RuntimeTest, FailedBuildAndFailedWriteLeaveNoFolder) {
  // The prefix rules match whatever reference follows, so inspect and build fail for each tag.
  world_.Rules(
      {Rule("docker", kVersionRow, R"({"stdout":"28.2.2 amd64"})"),
       PrefixRule("docker", {"image", "inspect"}, R"({"exit":1})"),
       PrefixRule("docker", {"build"}, R"({"stderr":"no space left on device\n","exit":1})")});
  auto failed = WithAgent(nullptr).BuildRuntime(base::Context::Background(), "0.4.0");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(),
            "command failed (exit status 1): docker build -q -t " + Expected("0.4.0") + " .");
  EXPECT_TRUE(TmpEmpty());

  ::setenv("TMPDIR", (world_.root() + "/no/such/folder").c_str(), 1);
  // With TMPDIR naming a missing folder, the call fails when it makes the build folder, before any
  // build.
  auto no_folder = WithAgent(nullptr).BuildRuntime(base::Context::Background(), "0.4.0");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(RuntimeTest, ArchitectureAndDamage) {
  world_.Rules({Rule("docker", kVersionRow, R"({"stdout":"28.2.2 aarch64"})")});
  auto arm = WithAgent(nullptr).BuildRuntime(base::Context::Background(), "0.4.0");
  ASSERT_FALSE(arm.ok());
  EXPECT_EQ(arm.error().Text(),
            "this morlisk is for amd64 and Docker runs on arm64: download the one for arm64");
  // The one command is the version query: the architecture is checked before inspect.
  EXPECT_EQ(world_.Journal().size(), 1u) << "nothing is built";

  Docker damaged;
  damaged.Agent = [] {
    return base::Result<std::optional<std::string>>(base::Error("invalid gzip header"));
  };
  // The architecture is passed in directly, so this case needs no docker rule.
  auto bad = damaged.runtimeProgram("amd64");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "this morlisk is damaged; download it again: invalid gzip header");
}

}  // namespace
}  // namespace morlisk::execx
