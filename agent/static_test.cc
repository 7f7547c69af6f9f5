// The agent program is one static executable that serves from an empty root.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/running_test.h"
#include "base/files.h"

namespace morlisk::agent {
namespace {

#if MORLISK_AGENT_STATIC
TEST(StaticAgentTest, NeedsNoSharedLibrary) {
  base::Command cmd;
  cmd.program = "ldd";
  cmd.args = {MORLISK_AGENT_BINARY};
  auto r = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE((r->out + r->err).find("not a dynamic executable"), std::string::npos)
      << r->out << r->err;
}

TEST(StaticAgentTest, AnswersHealthFromAnEmptyRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  auto dir = base::MakeTempDir("agent-root");
  ASSERT_TRUE(dir.ok());
  auto binary = base::ReadFile(MORLISK_AGENT_BINARY);
  ASSERT_TRUE(binary.ok());
  ASSERT_TRUE(base::WriteFile(*dir + "/morlisk-agent", *binary).ok());
  ASSERT_EQ(::chmod((*dir + "/morlisk-agent").c_str(), 0755), 0);
  {
    testing::Child child;
    auto line = child.Start("chroot", {*dir, "/morlisk-agent", "agent"},
                            {{"MORLISK_AGENT_TOKEN", "tok"}, {"MORLISK_AGENT_PORT", "0"}});
    ASSERT_TRUE(line.ok()) << line.error().Text();
    std::string address(base::TrimPrefix(*line, "morlisk-agent: serving on "));
    http::ClientRequest req;
    req.url = "http://" + address + "/health";
    auto r = http::Client().Do(base::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
  (void)base::RemoveAll(*dir);
}
#endif

TEST(AgentProgramTest, RefusesToServeWithoutItsToken) {
  base::Command cmd;
  cmd.program = MORLISK_AGENT_BINARY;
  cmd.args = {"agent"};
  cmd.env = {{"MORLISK_AGENT_TOKEN", ""}};
  auto r = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1);
  // The MongoDB driver may say first, on a machine short of shared memory, that it keeps its
  // counters in the heap; the agent's own line comes last.
  EXPECT_TRUE(r->err.ends_with(
      "morlisk-agent: MORLISK_AGENT_TOKEN is not set: the agent serves only with its token\n"))
      << r->err;
  cmd.args = {"other"};
  r = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 2);
}

}  // namespace
}  // namespace morlisk::agent
