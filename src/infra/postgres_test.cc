#include "infra/postgres.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "infra/servers_test.h"
#include "infra/urls.h"
#include "secret/secret.h"

namespace morlisk::infra {
namespace {

TEST(PostgresTest, InitScriptSortsACopyAndQuotesNames) {
  Texts contents = {"b", "a", "it's \"x\""};
  EXPECT_EQ(postgresInitSQL(contents),
            "SELECT 'CREATE DATABASE \"a\"' WHERE NOT EXISTS (SELECT FROM pg_database WHERE "
            "datname = 'a')\\gexec\n"
            "SELECT 'CREATE DATABASE \"b\"' WHERE NOT EXISTS (SELECT FROM pg_database WHERE "
            "datname = 'b')\\gexec\n"
            "SELECT 'CREATE DATABASE \"it''s \"\"x\"\"\"' WHERE NOT EXISTS (SELECT FROM "
            "pg_database WHERE datname = 'it''s \"x\"')\\gexec\n");
  EXPECT_EQ(contents, (Texts{"b", "a", "it's \"x\""}));
  EXPECT_EQ(postgresInitSQL({}), "");
}

// Names that the image has already, and names that need quoting.
const Texts kDatabases = {"order_service",  "postgres",      "morlisk",  "dash-name",
                          "we\"ird`name's", "semi;colon\\x", "template1"};

TEST(PostgresServerTest, InitScriptAndURLsWorkOnARealServer) {
  std::string bin = testing::postgresBin();
  if (bin.empty()) {
    if (std::getenv("MORLISK_SKIP_POSTGRES") != nullptr) GTEST_SKIP() << "no PostgreSQL server";
    FAIL() << "no PostgreSQL under /usr/lib/postgresql: install postgresql (scripts/setup), or set "
              "MORLISK_SKIP_POSTGRES";
  }
  testing::postgresServer server(bin);
  auto started = server.Start(secret::DatabasePassword());
  ASSERT_TRUE(started.ok()) << started.error().Text();

  // As the image's entry point runs it: psql stops at the first error.
  std::vector<json::Value> objects = postgres().Resources(kDatabases);
  const json::Value* sql = objects[0].Find("data")->Find("00-databases.sql");
  ASSERT_NE(sql, nullptr);
  std::string file = server.dir() + "/00-databases.sql";
  ASSERT_TRUE(base::WriteFile(file, sql->as_string()).ok());
  auto ran = server.Psql("postgres", {"-f", file});
  ASSERT_TRUE(ran.ok()) << ran.error().Text();
  // Run twice: every database is there already, and nothing fails.
  ran = server.Psql("postgres", {"-f", file});
  ASSERT_TRUE(ran.ok()) << ran.error().Text();

  auto listed = server.Psql("postgres", {"-c", "select datname from pg_database"});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  Texts lines = base::Lines(*listed);
  std::set<std::string> have(lines.begin(), lines.end());
  for (const std::string& db : kDatabases) EXPECT_EQ(have.count(db), 1u) << db;

  const std::string loopback = "@127.0.0.1:" + std::to_string(server.port()) + "/";
  for (const std::string& db : kDatabases) {
    std::string url = postgres().Outputs("svc", db).at("url");
    url = base::ReplaceAll(url, "@postgres:5432/", loopback);
    auto connected = server.PsqlURL(url, "select current_database()");
    ASSERT_TRUE(connected.ok()) << connected.error().Text();
    EXPECT_EQ(*connected, db + "\n");
  }

  // A password with every character that has a meaning in a URL.
  const std::string odd = "p@ss:w/rd?#%+ &'\"";
  auto role = server.Psql("postgres", {"-c", "CREATE ROLE \"odd user\" LOGIN PASSWORD '" +
                                                 base::ReplaceAll(odd, "'", "''") + "'"});
  ASSERT_TRUE(role.ok()) << role.error().Text();
  std::string url =
      DatabaseURL("postgres", "odd user", odd, "127.0.0.1", server.port(), "dash-name");
  auto connected = server.PsqlURL(url, "select current_user || ' ' || current_database()");
  ASSERT_TRUE(connected.ok()) << connected.error().Text();
  EXPECT_EQ(*connected, "odd user dash-name\n");
}

}  // namespace
}  // namespace morlisk::infra
