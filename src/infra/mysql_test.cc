#include "infra/mysql.h"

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

TEST(MySQLTest, InitScriptSortsACopyQuotesNamesAndGrants) {
  Texts contents = {"b", "a", "x`y", "Information_Schema", "performance_schema"};
  EXPECT_EQ(mysqlInitSQL(contents),
            "CREATE DATABASE IF NOT EXISTS `a`;\n"
            "CREATE DATABASE IF NOT EXISTS `b`;\n"
            "CREATE DATABASE IF NOT EXISTS `x``y`;\n"
            "GRANT ALL PRIVILEGES ON *.* TO 'morlisk'@'%';\n");
  EXPECT_EQ(contents, (Texts{"b", "a", "x`y", "Information_Schema", "performance_schema"}));
  EXPECT_EQ(mysqlInitSQL({}), "GRANT ALL PRIVILEGES ON *.* TO 'morlisk'@'%';\n");
}

// Connects with a connection URL the way a Python client would: Python's own URL reader
// takes it apart, PyMySQL connects over TCP and runs `sql`; the rows come back one a line,
// columns tab-separated.
constexpr char kPyMySQL[] = R"py(
import sys
from urllib.parse import urlsplit, unquote
try:
    import pymysql
except ImportError:
    sys.exit("python3-pymysql is missing: install it (scripts/setup)")

url, sql = sys.argv[1], sys.argv[2]
parts = urlsplit(url)
if parts.scheme != "mysql" or parts.query or parts.fragment or not parts.path.startswith("/"):
    sys.exit("not a mysql://user:password@host:port/database address: " + url)

def part(text):
    return unquote(text or "", errors="strict")

conn = pymysql.connect(host=parts.hostname, port=parts.port, user=part(parts.username),
                       password=part(parts.password), database=part(parts.path[1:]),
                       charset="utf8mb4", connect_timeout=10)
with conn.cursor() as cur:
    cur.execute(sql)
    for row in cur.fetchall():
        print("\t".join(str(column) for column in row))
conn.close()
)py";

base::Result<std::string> queryURL(const std::string& url, const std::string& sql) {
  base::Command cmd;
  cmd.program = "/usr/bin/python3";  // Debian's, with python3-pymysql
  cmd.args = {"-I", "-c", kPyMySQL, url, sql};
  ASSIGN_OR_RETURN(base::ProcessResult r, base::Run(base::Context::Background(), cmd));
  if (!r.ok()) {
    return base::Errorf("PyMySQL with %s: exit %d: %s%s", url, r.exit_code, r.out, r.err);
  }
  return r.out;
}

// Names that the server has already, and names that need quoting.
const Texts kDatabases = {"order_service", "mysql",          "sys",           "information_schema",
                          "dash-name",     "we\"ird`name's", "semi;colon\\x", "performance_schema"};

TEST(MariaDBServerTest, InitScriptAndURLsWorkOnARealServer) {
  if (base::LookPath("mariadbd").empty() && !base::IsRegularFile("/usr/sbin/mariadbd")) {
    if (std::getenv("MORLISK_SKIP_MARIADB") != nullptr) GTEST_SKIP() << "no MariaDB server";
    FAIL() << "mariadbd is missing: install mariadb-server (scripts/setup), or set "
              "MORLISK_SKIP_MARIADB";
  }
  testing::mariadbServer server;
  auto started = server.Start();
  ASSERT_TRUE(started.ok()) << started.error().Text();

  // The image's entry point makes the user before it runs the init scripts.
  const std::string password = secret::DatabasePassword();
  auto user =
      server.Root("CREATE USER 'morlisk'@'%' IDENTIFIED BY '" +
                  base::ReplaceAll(base::ReplaceAll(password, "\\", "\\\\"), "'", "''") + "'");
  ASSERT_TRUE(user.ok()) << user.error().Text();
  std::vector<json::Value> objects = mysql().Resources(kDatabases);
  const json::Value* sql = objects[0].Find("data")->Find("00-databases.sql");
  ASSERT_NE(sql, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    auto ran = server.Root(sql->as_string());
    ASSERT_TRUE(ran.ok()) << ran.error().Text();
  }

  auto listed = server.Root("SHOW DATABASES");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  Texts lines = base::Lines(*listed);
  std::set<std::string> have(lines.begin(), lines.end());
  for (const std::string& db : kDatabases) EXPECT_EQ(have.count(db), 1u) << db;

  // Only the host and port change, on the text, so that the escaping stays as generated.
  const std::string generated_at = "@mysql:3306/";
  const std::string loopback = "@127.0.0.1:" + std::to_string(server.port()) + "/";
  for (const std::string& db : kDatabases) {
    std::string url = mysql().Outputs("svc", db).at("url");
    ASSERT_NE(url.find(generated_at), std::string::npos) << url;
    url = base::ReplaceAll(url, generated_at, loopback);
    auto connected = queryURL(url, "SELECT DATABASE()");
    ASSERT_TRUE(connected.ok()) << connected.error().Text();
    EXPECT_EQ(*connected, db + "\n");
  }

  // A password with every character that has a meaning in a URL, and a user with a space.
  const std::string odd = "p@ss:w/rd?#%+ &'\"\\";
  auto created = server.Root("CREATE USER 'odd user'@'%' IDENTIFIED BY '" +
                             base::ReplaceAll(base::ReplaceAll(odd, "\\", "\\\\"), "'", "''") +
                             "'; GRANT ALL PRIVILEGES ON *.* TO 'odd user'@'%'");
  ASSERT_TRUE(created.ok()) << created.error().Text();
  std::string url = DatabaseURL("mysql", "odd user", odd, "127.0.0.1", server.port(), "dash-name");
  auto connected = queryURL(url, "SELECT CONCAT(CURRENT_USER(), ' ', DATABASE())");
  ASSERT_TRUE(connected.ok()) << connected.error().Text();
  EXPECT_EQ(*connected, "odd user@% dash-name\n");
}

}  // namespace
}  // namespace morlisk::infra
