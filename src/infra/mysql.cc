#include "infra/mysql.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "infra/init_script.h"
#include "infra/registry.h"
#include "infra/urls.h"
#include "secret/secret.h"

namespace morlisk::infra {

namespace {

constexpr char kHost[] = "mysql";
constexpr int64_t kPort = 3306;

}  // namespace

std::string mysqlInitSQL(const Texts& databases) {
  Texts sorted = databases;
  std::sort(sorted.begin(), sorted.end());
  std::string sql;
  for (const std::string& db : sorted) {
    // The server's own schemas always exist, and refuse CREATE even with IF NOT EXISTS.
    if (base::EqualFold(db, "information_schema") || base::EqualFold(db, "performance_schema")) {
      continue;
    }
    sql += "CREATE DATABASE IF NOT EXISTS `" + base::ReplaceAll(db, "`", "``") + "`;\n";
  }
  sql += base::Format("GRANT ALL PRIVILEGES ON *.* TO '%s'@'%%';\n", sqlServer::kUser);
  return sql;
}

mysql::mysql() : sqlServer(kHost, kPort, "mysql") {}

std::string mysql::jdbcURL(const std::string& database) const {
  return base::Format("jdbc:mysql://%s:%d/%s?allowPublicKeyRetrieval=true&useSSL=false", kHost,
                      kPort, EscapeURLPart(database));
}

std::string mariadb::jdbcURL(const std::string& database) const {
  return base::Format("jdbc:mariadb://%s:%d/%s", kHost, kPort, EscapeURLPart(database));
}

std::vector<json::Value> mysql::Resources(const Texts& contents) const {
  std::string password = secret::DatabasePassword();
  StringMap env = {
      {"MYSQL_USER", kUser}, {"MYSQL_PASSWORD", password}, {"MYSQL_ROOT_PASSWORD", password}};
  Texts args = {"--performance-schema=OFF", "--skip-log-bin", "--innodb-buffer-pool-size=64M"};
  return withInitScript(kHost, kPort, container(kHost, "mysql:8.4", kPort, env, args, "768Mi"),
                        mysqlInitSQL(contents));
}

}  // namespace morlisk::infra
