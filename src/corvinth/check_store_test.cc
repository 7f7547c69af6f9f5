#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "corvinth/check.h"
#include "corvinth/check_fixture_test.h"

namespace morlisk::corvinth {
namespace {

using testing::checkCase;
using testing::CheckTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::unknown;

constexpr char kWhen[] = "  When [HTTP] GET /health inputs [orders]\n";

TEST_F(CheckTest, Databases) {
  const checkCase cases[] = {
      {"blank SQL is an error, and the database is still checked",
       "  Given [SQL] executes \"  \" on [billing]\n",
       {"4: error: the SQL is empty",
        "4: error: [billing] has no database for [SQL]: it does not declare mysql or postgres in "
        "requires.infra"}},
      {"a service has a database of the step's language",
       std::string(kWhen) + "  Then [orders] [SQL] query \"SELECT 1\" with []\n"
                            "  Then [orders] [CRATE] query \"SELECT 1\" with []\n"
                            "  Then [orders] [MONGO] query (c) {}\n"
                            "  Then [reports] [CRATE] query \"SELECT 1\" with [{\"n\": 1}]\n"
                            "  Then [ghost] [SQL] query \"SELECT 1\" with 5\n",
       {"6: error: [orders] has no database for [CRATE]: it does not declare cratedb in "
        "requires.infra",
        "7: error: [orders] has no database for [MONGO]: it does not declare mongodb in "
        "requires.infra",
        unknown(9, "ghost")}},
      {"the expected result is rows or documents, alone or in a list",
       std::string(kWhen) + "  Then [orders] [SQL] query \"SELECT 1\" with 5\n"
                            "  Then [orders] [SQL] query \"SELECT 1\" with null\n"
                            "  Then [orders] [SQL] query \"SELECT 1\" with {\"$exactly\": 5}\n"
                            "  Then [orders] [SQL] query \"SELECT 1\" with exactly [{\"n\": 1}]\n"
                            "  Then [orders] [SQL] query \"SELECT 1\" with {\"n\": 1}\n"
                            "  Then [billing] [MONGO] query (c) {} with \"x\"\n",
       {"5: error: the expected result of a query is a list of rows [ {...} ] or one of them "
        "{...}",
        "6: error: the expected result of a query is a list of rows [ {...} ] or one of them "
        "{...}",
        "7: error: the expected result of a query is a list of rows [ {...} ] or one of them "
        "{...}",
        "10: error: the expected result of a query is a list of documents [ {...} ] or one of "
        "them {...}"}},
      {"MongoDB documents are extended JSON; a filter with variables is read once filled",
       "  Given [MONGO] executes {\"insert\": \"c\", \"documents\": [{\"_id\": {\"$oid\": "
       "\"zz\"}}]} on [billing]\n"
       "  When [HTTP] GET /orders/1 inputs [orders]\n"
       "  Then [orders] [HTTP] responds 200 with {\"id\": \"$id\"}\n"
       "  Then [billing] [MONGO] query (c) {\"a\": \"$id\", \"b\": {\"$oid\": \"zz\"}}\n"
       "  Then [billing] [MONGO] query (c) {\"b\": {\"$oid\": \"zz\"}}\n",
       {"4: error: invalid MongoDB document: Invalid input string \"zz\", looking for OID",
        "8: error: invalid MongoDB document: Invalid input string \"zz\", looking for OID"}},
  };
  // The loop goes on after a case that fails, and the trace puts the name of the case into the
  // failure text.
  for (const checkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // kWhen goes after the steps of the case so that it does not move their line numbers. The
    // match covers the whole list, so an extra diagnostic fails the case just as a missing one
    // does.
    EXPECT_THAT(check(scenario(c.steps + kWhen)), ElementsAreArray(c.want));
  }
}

// The same checks with the kinds that the program ships, so that the names a message offers
// are the ones a manifest can really declare.
TEST_F(CheckTest, DatabasesOfTheBuiltInKinds) {
  // A named local lives until the test ends and so covers the check below; a temporary would be
  // gone at the end of this statement.
  infra::ScopedRegistry built_in{infra::BuiltInKinds()};
  EXPECT_THAT(
      check(scenario("  Given [SQL] executes \"SELECT 1\" on [orders]\n"
                     "  Given [CRATE] executes \"SELECT 1\" on [reports]\n"
                     "  Given [MONGO] executes {\"find\": \"c\"} on [billing]\n"
                     "  Given [SQL] executes \"SELECT 1\" on [billing]\n"
                     "  Given [CRATE] executes \"SELECT 1\" on [orders]\n"
                     "  Given [MONGO] executes {\"find\": \"c\"} on [reports]\n" +
                     std::string(kWhen))),
      ElementsAre("7: error: [billing] has no database for [SQL]: it does not declare mysql or "
                  "postgres in requires.infra",
                  "8: error: [orders] has no database for [CRATE]: it does not declare cratedb in "
                  "requires.infra",
                  "9: error: [reports] has no database for [MONGO]: it does not declare mongodb "
                  "in requires.infra"));
}

// Covers the rules that look at more than the step itself: who declares a bucket, where an object
// file lies, whether some service uses redis, and whether a worker has a metrics port.
TEST_F(CheckTest, ObjectsRedisMetricsRestarts) {
  // The steps name their files relative to the scenario's folder, but the messages print the full
  // path, so the wanted texts are built from it. The step from "data" names the folder itself: it
  // exists, yet is reported as not found because it is no regular file. The file outside.json has
  // to exist in the test data, or its case would give that error and not the one about the
  // workspace.
  const std::string data = testing::kCheckDir + "/scenarios/data";
  const checkCase cases[] = {
      {"a service that writes an object declares its bucket",
       std::string(kWhen) + "  Then [orders] [S3] outputs to (invoices/a.json)\n"
                            "  Then [billing] [S3] outputs to (invoices/a.json)\n",
       {"6: error: [billing] does not declare bucket 'invoices' in requires.infra.s3.buckets"}},
      {"an object written from a file needs the file",
       "  Given [S3] inputs to (invoices/a.bin) from \"data/object.bin\"\n"
       "  Given [S3] inputs to (invoices/a.bin) from \"data/missing.bin\"\n"
       "  Given [S3] inputs to (invoices/a.bin) from \"data\"\n",
       {"5: error: file not found: " + data + "/missing.bin", "6: error: file not found: " + data}},
      {"an object file stays inside the workspace",
       "  Given [S3] inputs to (invoices/a.bin) from \"../../outside.json\"\n",
       {"4: error: the file of 'from' must stay inside the workspace: " +
        std::string(MORLISK_TESTDATA) + "/outside.json"}},
      {"some service declares the bucket written to",
       "  Given [S3] inputs to (nobucket/a) with {}\n",
       {"4: error: no service declares bucket 'nobucket' in requires.infra.s3.buckets"}},
      {"an object keeps its content type and metadata, nothing else",
       "  Given [S3] inputs to (invoices/a) headers {\"CONTENT-type\": \"text/plain\", "
       "\"X-Amz-Meta-Foo\": \"1\", \"Cache-Control\": \"no\", \"Expires\": \"0\"} with \"x\"\n",
       {"4: error: header 'Cache-Control' is not one an object keeps: use Content-Type or "
        "x-amz-meta-...",
        "4: error: header 'Expires' is not one an object keeps: use Content-Type or "
        "x-amz-meta-..."}},
      {"a Redis step passes when any service uses redis",
       "  Given [REDIS] executes \"SET k v\"\n" + std::string(kWhen) +
           "  Then [orders] [REDIS] key \"k\" with \"v\"\n"
           "  Then [ghost] [REDIS] key \"k\"\n",
       {unknown(7, "ghost")}},
      {"a worker's metrics need a port of their own",
       std::string(kWhen) + "  Then [shipping] [METRICS] hits is 1\n"
                            "  Then [reports] [METRICS] hits is 1\n"
                            "  Then [orders] [METRICS] hits is 1\n",
       {"5: error: [shipping] is a worker: set 'metrics: {port: ...}' in its morlisk.yaml to "
        "check its metrics"}},
      {"a restart sets variables to texts or takes them away",
       "  Restart [orders] with env {\"A\": \"x\", \"B\": null, \"C\": 1, \"D\": {}}\n"
       "  Restart [ghost]\n",
       {"4: error: the value of C must be a string, or null to take the variable away",
        "4: error: the value of D must be a string, or null to take the variable away",
        unknown(5, "ghost")}},
  };
  for (const checkCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(check(scenario(c.steps + kWhen)), ElementsAreArray(c.want));
  }
}

TEST_F(CheckTest, RedisNeedsAServiceThatUsesIt) {
  // Changes a workspace of its own. [billing] is the one service of the fixture with redis, so
  // taking it out leaves none, and the step fails although it names no service.
  model::LoadedWorkspace ws = testing::fixture();
  ws.Services.erase("billing");
  EXPECT_THAT(
      check(scenario("  Given [REDIS] executes \"SET k v\"\n" + std::string(kWhen)), ws),
      ElementsAre("4: error: no service has redis in requires.infra: nothing would read or write "
                  "this key"));
}

// Sizes in sparse files: 50 MiB is the most an object file may have. A pipe or a device is
// no object file, even through a link in the workspace.
TEST_F(CheckTest, ObjectFilesAreRegularFilesWithALimit) {
  auto dir = base::MakeTempDir("corvinth-check");
  ASSERT_TRUE(dir.ok());
  model::LoadedWorkspace ws = testing::fixture();
  // Moves the workspace to the temporary folder, so the files named by the steps are looked for
  // under its scenarios folder and count as inside the workspace.
  ws.File = *dir + "/morlisk-workspace.yaml";
  ASSERT_TRUE(base::MakeDirs(*dir + "/scenarios").ok());
  // The two sides of the limit: 50 * 1048576 = 52428800 passes, and 52428801 is one byte over.
  for (const auto& [name, size] : {std::pair{"max.bin", 52428800}, {"over.bin", 52428801}}) {
    std::string path = *dir + "/scenarios/" + name;
    // truncate() needs a file that exists, so an empty one is written first and then grown to its
    // size without writing the bytes.
    ASSERT_TRUE(base::WriteFile(path, "").ok());
    ASSERT_EQ(truncate(path.c_str(), size), 0);
  }
  // Opening a pipe to read it would wait for a writer, so the check has to tell from the kind of
  // file alone.
  ASSERT_EQ(mkfifo((*dir + "/scenarios/pipe.bin").c_str(), 0600), 0);
  // The target lies outside the workspace too, but the test for a regular file comes first, so the
  // error is "file not found".
  std::filesystem::create_symlink("/dev/null", *dir + "/scenarios/null.bin");
  EXPECT_THAT(check(scenario("  Given [S3] inputs to (invoices/a) from \"max.bin\"\n"
                             "  Given [S3] inputs to (invoices/b) from \"over.bin\"\n"
                             "  Given [S3] inputs to (invoices/c) from \"pipe.bin\"\n"
                             "  Given [S3] inputs to (invoices/d) from \"null.bin\"\n" +
                             std::string(kWhen)),
                    ws),
              ElementsAre("5: error: " + *dir + "/scenarios/over.bin has 50 MB: the limit is 50 MB",
                          "6: error: file not found: " + *dir + "/scenarios/pipe.bin",
                          "7: error: file not found: " + *dir + "/scenarios/null.bin"));
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace morlisk::corvinth
