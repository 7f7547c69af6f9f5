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
constexpr char kUser[] = "morlisk";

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
  sql += base::Format("GRANT ALL PRIVILEGES ON *.* TO '%s'@'%%';\n", kUser);
  return sql;
}

std::string mysql::jdbcURL(const std::string& database) const {
  return base::Format("jdbc:mysql://%s:%d/%s?allowPublicKeyRetrieval=true&useSSL=false", kHost,
                      kPort, EscapeURLPart(database));
}

std::string mariadb::jdbcURL(const std::string& database) const {
  return base::Format("jdbc:mariadb://%s:%d/%s", kHost, kPort, EscapeURLPart(database));
}

StringMap mysql::Outputs(const std::string& service, const std::string& database) const {
  std::string db = DatabaseName(service, database);
  return {
      {"host", kHost},
      {"port", std::to_string(kPort)},
      {"username", kUser},
      {"password", secret::DatabasePassword()},
      {"database", db},
      {"jdbcUrl", jdbcURL(db)},
      {"url", URL(service, database)},
  };
}

std::string mysql::URL(const std::string& service, const std::string& database) const {
  return DatabaseURL("mysql", kUser, secret::DatabasePassword(), kHost, kPort,
                     DatabaseName(service, database));
}

std::vector<json::Value> mysql::Resources(const Texts& contents) const {
  std::string password = secret::DatabasePassword();
  StringMap env = {
      {"MYSQL_USER", kUser}, {"MYSQL_PASSWORD", password}, {"MYSQL_ROOT_PASSWORD", password}};
  Texts args = {"--performance-schema=OFF", "--skip-log-bin", "--innodb-buffer-pool-size=64M"};
  return withInitScript(kHost, kPort, container(kHost, "mysql:8.4", kPort, env, args, "768Mi"),
                        mysqlInitSQL(contents));
}

Texts mysql::Contents(const ServiceList& services) const { return databasesOf(kHost, services); }

base::Result<void> mysql::Reset(const Flow& flow, agentapi::ResetRequest& request) const {
  for (const std::string& db : flow.Contents) request.Databases.push_back(URL("", db));
  return base::Ok();
}

}  // namespace morlisk::infra
