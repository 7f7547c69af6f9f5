#include "infra/postgres.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "infra/init_script.h"
#include "infra/registry.h"
#include "infra/urls.h"
#include "secret/secret.h"

namespace morlisk::infra {

namespace {

constexpr char kHost[] = "postgres";
constexpr int64_t kPort = 5432;

std::string quoted(const std::string& text, char quote) {
  std::string q(1, quote);
  return q + base::ReplaceAll(text, q, q + q) + q;
}

}  // namespace

std::string postgresInitSQL(const Texts& databases) {
  Texts sorted = databases;
  std::sort(sorted.begin(), sorted.end());
  std::string sql;
  // psql runs the script; \gexec runs the statement that the query gives, when it gives one.
  for (const std::string& db : sorted) {
    sql += base::Format(
        "SELECT %s WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = %s)\\gexec\n",
        quoted("CREATE DATABASE " + quoted(db, '"'), '\''), quoted(db, '\''));
  }
  return sql;
}

postgres::postgres() : sqlServer(kHost, kPort, "postgres") {}

std::string postgres::jdbcURL(const std::string& database) const {
  return base::Format("jdbc:postgresql://%s:%d/%s", kHost, kPort, EscapeURLPart(database));
}

std::vector<json::Value> postgres::Resources(const Texts& contents) const {
  StringMap env = {{"POSTGRES_USER", kUser}, {"POSTGRES_PASSWORD", secret::DatabasePassword()}};
  return withInitScript(kHost, kPort,
                        container(kHost, "postgres:16-alpine", kPort, env, {}, "256Mi"),
                        postgresInitSQL(contents));
}

}  // namespace morlisk::infra
