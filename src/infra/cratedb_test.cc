/*
 * Checks the cratedb kind with small SQL files in a temporary folder and an agent that records
 * calls instead of running SQL. The recorded calls show order and address, and the flow's lines
 * show which scripts were reported as done.
 */
#include "infra/cratedb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "infra/recording_agent_test.h"

namespace morlisk::infra {
namespace {

using testing::loadedService;
using testing::loggedFlow;
using testing::recordingAgent;

class CrateDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("cratedb-kind");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    ASSERT_TRUE(base::WriteFile(dir_ + "/a.sql", "CREATE TABLE t (id INT);").ok());
    ASSERT_TRUE(base::WriteFile(dir_ + "/b.sql", "INSERT INTO t VALUES (1);").ok());
    // A folder with a script's name: it exists, so only a test for a regular file can turn it
    // down.
    ASSERT_TRUE(base::MakeDirs(dir_ + "/folder.sql").ok());
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::shared_ptr<const model::LoadedService> service(const std::string& name, Texts scripts) {
    model::Service m;
    model::InfraRequirement& req = m.Requires.Infra["cratedb"];
    // The same database for each service, so addresses end in /shop and not in the service's name.
    req.Database = "shop";
    req.Scripts = std::move(scripts);
    return loadedService(name, dir_, m);
  }

  std::string dir_;
};

TEST_F(CrateDBTest, PrepareRunsEachScriptInOrder) {
  recordingAgent agent;
  loggedFlow f;
  // plain has no cratedb requirement and must be passed over without a call or a line.
  f.flow.Real = {loadedService("plain", dir_, {}), service("orders", {"a.sql", "b.sql"})};
  ASSERT_TRUE(cratedb().Prepare(agent, f.flow).ok());
  EXPECT_EQ(
      agent.calls,
      (Texts{
          R"(SQL {"query":false,"script":true,"sql":"CREATE TABLE t (id INT);","url":"crate://crate@cratedb:5432/shop"})",
          R"(SQL {"query":false,"script":true,"sql":"INSERT INTO t VALUES (1);","url":"crate://crate@cratedb:5432/shop"})"}));
  EXPECT_EQ(f.lines, (Texts{"cratedb: a.sql of orders", "cratedb: b.sql of orders"}));
}

TEST_F(CrateDBTest, PrepareStopsAtTheFirstFailure) {
  struct Case {
    Texts scripts;
    bool agent_refuses_second;
    std::string want;
  };
  // Both rows fail at the second of three scripts, one at the agent and one while reading the
  // file. The third script must not run in either.
  std::vector<Case> cases = {
      {{"a.sql", "b.sql", "a.sql"}, true, "orders: b.sql: agent POST /sql: relation exists"},
      {{"a.sql", "missing.sql", "b.sql"},
       false,
       "orders: missing.sql: open " + dir_ + "/missing.sql: no such file or directory"},
  };
  for (const Case& c : cases) {
    recordingAgent agent;
    // The 2 is the number of the SQL call, counted from one: a.sql passes and b.sql is refused.
    if (c.agent_refuses_second) agent.failures["SQL"][2] = "agent POST /sql: relation exists";
    loggedFlow f;
    f.flow.Real = {service("orders", c.scripts)};
    auto prepared = cratedb().Prepare(agent, f.flow);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().Text(), c.want);
    // The first script stays applied and reported.
    EXPECT_EQ(f.lines, (Texts{"cratedb: a.sql of orders"}));
    // A refused script did reach the agent and counts as a call, while an unreadable one never
    // gets that far.
    EXPECT_EQ(agent.calls.size(), c.agent_refuses_second ? 2u : 1u);
  }
}

TEST_F(CrateDBTest, CheckReportsMissingScriptsAndFolders) {
  // a.sql exists and gives no message; the other two are both reported, in the order of the list.
  auto svc = service("orders", {"a.sql", "folder.sql", "missing.sql"});
  EXPECT_EQ(cratedb().Check(*svc, svc->Manifest->Requires.Infra.at("cratedb")),
            (Texts{"requires.infra.cratedb.scripts file not found: folder.sql",
                   "requires.infra.cratedb.scripts file not found: missing.sql"}));
}

}  // namespace
}  // namespace morlisk::infra
