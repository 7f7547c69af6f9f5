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

  for (const std::string& db : kDatabases) {
    auto url = base::ParseUrl(mysql().Outputs("svc", db).at("url"));
    ASSERT_TRUE(url.ok()) << url.error().Text();
    EXPECT_EQ(url->host, "mysql");
    auto connected =
        server.As(url->user, url->password.value_or(""), url->path.substr(1), "select database()");
    ASSERT_TRUE(connected.ok()) << connected.error().Text();
    EXPECT_EQ(*connected, db + "\n");
  }

  // A password with every character that has a meaning in a URL.
  const std::string odd = "p@ss:w/rd?#%+ &'\"\\";
  auto created = server.Root("CREATE USER 'odd user'@'%' IDENTIFIED BY '" +
                             base::ReplaceAll(base::ReplaceAll(odd, "\\", "\\\\"), "'", "''") +
                             "'; GRANT ALL PRIVILEGES ON *.* TO 'odd user'@'%'");
  ASSERT_TRUE(created.ok()) << created.error().Text();
  auto url = base::ParseUrl(DatabaseURL("mysql", "odd user", odd, "mysql", 3306, "dash-name"));
  ASSERT_TRUE(url.ok()) << url.error().Text();
  auto connected = server.As(url->user, url->password.value_or(""), url->path.substr(1),
                             "select concat(current_user(), ' ', database())");
  ASSERT_TRUE(connected.ok()) << connected.error().Text();
  EXPECT_EQ(*connected, "odd user@% dash-name\n");
}

}  // namespace
}  // namespace morlisk::infra
