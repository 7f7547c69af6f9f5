#include "agent/sql.h"

#include <gtest/gtest.h>

#include "agent/servers_test.h"
#include "json/value.h"

namespace morlisk::agent {
namespace {

using agentapi::SQLRequest;
using agentapi::Texts;

const base::Context& Bg() {
  static base::Context ctx = base::Context::Background();
  return ctx;
}

base::Result<agentapi::SQLResult> RunSQL(const std::string& url, const std::string& sql,
                                         bool query = false, bool script = false) {
  return SQL(Bg(), SQLRequest{url, sql, query, script});
}

std::string RowsJSON(const agentapi::SQLResult& r) {
  json::Array rows;
  for (const auto& row : r.Rows) rows.push_back(json::Value(row));
  return json::Write(json::Value(rows));
}

struct Dialect {
  const char* name;
  std::string (*url)();
  const char* create;
  const char* rows_json;
};

std::string PgShop() {
  if (testing::Postgres() == nullptr) return "";
  static bool made = testing::Postgres()->Psql("postgres", {"-c", "CREATE DATABASE shop"}).ok();
  (void)made;
  return testing::PostgresURL("shop");
}
std::string MyShop() { return testing::MariaDB() == nullptr ? "" : testing::MariaDBURL("shop"); }

const Dialect kDialects[] = {
    {"postgres", PgShop,
     "CREATE TABLE items (id int PRIMARY KEY, name text, price numeric(6,2), ok boolean, "
     "doc jsonb, raw bytea)",
     R"([{"doc":{"a":[1,2]},"id":1,"name":"x;y","ok":true,"price":2.50,"raw":"base64:AAH/"},)"
     R"({"doc":null,"id":2,"name":"it's","ok":null,"price":null,"raw":null}])"},
    {"mariadb", MyShop,
     "CREATE TABLE items (id int PRIMARY KEY, name text, price decimal(6,2), ok boolean, "
     "doc json, raw varbinary(8))",
     // MariaDB keeps JSON as text and booleans as numbers.
     R"([{"doc":"{\"a\": [1, 2]}","id":1,"name":"x;y","ok":1,"price":2.50,"raw":"base64:AAH/"},)"
     R"({"doc":null,"id":2,"name":"it's","ok":null,"price":null,"raw":null}])"},
};

class SQLTest : public ::testing::TestWithParam<Dialect> {};

TEST_P(SQLTest, ScriptQueryAndChangedRows) {
  std::string url = GetParam().url();
  ASSERT_FALSE(url.empty());
  std::string raw_literal = std::string(GetParam().name) == "postgres" ? "'\\x0001ff'" : "x'0001ff'";
  auto made = RunSQL(url,
                  std::string("DROP TABLE IF EXISTS items; ") + GetParam().create +
                      "; INSERT INTO items VALUES (1, 'x;y', 2.5, true, '{\"a\": [1, 2]}', " +
                      raw_literal + "); INSERT INTO items (id, name) VALUES (2, 'it''s')",
                  false, true);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(made->Affected, 2);

  auto rows = RunSQL(url, "SELECT * FROM items ORDER BY id", true);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(RowsJSON(*rows), GetParam().rows_json);

  auto changed = RunSQL(url, "UPDATE items SET name = 'z' WHERE id <= 2");
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_EQ(changed->Affected, 2);
  EXPECT_TRUE(changed->Rows.empty());

  auto bad = RunSQL(url, "SELECT * FROM no_such_table", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("no_such_table"), std::string::npos) << bad.error().Text();
}

TEST_P(SQLTest, SeededTablesKeepTheirRowsOnReset) {
  std::string url = GetParam().url();
  ASSERT_FALSE(url.empty());
  auto made = RunSQL(url,
                  "DROP TABLE IF EXISTS items; DROP TABLE IF EXISTS seed; DROP TABLE IF EXISTS "
                  "empty_one; CREATE TABLE seed (id int); CREATE TABLE items (id int); CREATE "
                  "TABLE empty_one (id int); INSERT INTO seed VALUES (1); INSERT INTO items "
                  "VALUES (7)",
                  false, true);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto seeded = SeededTables(Bg(), url);
  ASSERT_TRUE(seeded.ok()) << seeded.error().Text();
  EXPECT_EQ(*seeded, (Texts{"items", "seed"}));

  ASSERT_TRUE(EmptyTables(Bg(), url, {"seed"}).ok());
  auto after = SeededTables(Bg(), url);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(*after, (Texts{"seed"}));
}

INSTANTIATE_TEST_SUITE_P(Databases, SQLTest, ::testing::ValuesIn(kDialects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SQLErrorsTest, UnknownSchemeAndUnreachableServer) {
  auto scheme = RunSQL("oracle://u:p@h:1/db", "select 1");
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().Text(),
            "unknown database scheme \"oracle\": expected postgres, mysql or crate");
  int port = base::FreeLoopbackPort();
  auto refused = RunSQL("postgres://u:secret@127.0.0.1:" + std::to_string(port) + "/db", "select 1");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("cannot connect to 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(refused.error().Text().find("secret"), std::string::npos);
}

TEST(SQLStopTest, AStatementEndsWithItsContext) {
  ASSERT_NE(testing::Postgres(), nullptr);
  auto [ctx, cancel] = Bg().WithCancel();
  std::thread stopper([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto slept = SQL(ctx, SQLRequest{testing::PostgresURL(), "SELECT pg_sleep(30)", true, false});
  stopper.join();
  ASSERT_FALSE(slept.ok());
  EXPECT_NE(slept.error().Text().find("the statement was stopped"), std::string::npos)
      << slept.error().Text();
}

TEST(SplitStatementsTest, QuotesCommentsAndDollarQuotes) {
  EXPECT_EQ(SplitStatements("a; b;;\n c ;"), (Texts{"a", "b", "c"}));
  EXPECT_EQ(SplitStatements("insert 'x;y'; insert \"a;b\"; insert 'it''s;'"),
            (Texts{"insert 'x;y'", "insert \"a;b\"", "insert 'it''s;'"}));
  EXPECT_EQ(SplitStatements("a -- c;d\n; /* e;f */ b"), (Texts{"a -- c;d", "/* e;f */ b"}));
  EXPECT_EQ(SplitStatements("do $x$ a; b $x$; c"), (Texts{"do $x$ a; b $x$", "c"}));
}

}  // namespace
}  // namespace morlisk::agent
