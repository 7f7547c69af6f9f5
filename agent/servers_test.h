// Real servers for the agent's tests, each started on first use in a test process on a free
// loopback port and stopped when the process ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "infra/servers_test.h"

namespace morlisk::agent::testing {

inline constexpr char kPassword[] = "agent-test-pw";

// PostgreSQL with the superuser "morlisk"; nullptr (and a test failure) when it cannot start.
inline infra::testing::postgresServer* Postgres() {
  static std::unique_ptr<infra::testing::postgresServer> server = [] {
    std::string bin = infra::testing::postgresBin();
    if (bin.empty()) {
      ADD_FAILURE() << "no PostgreSQL under /usr/lib/postgresql: run scripts/setup";
      return std::unique_ptr<infra::testing::postgresServer>();
    }
    auto s = std::make_unique<infra::testing::postgresServer>(bin);
    auto started = s->Start(kPassword);
    if (!started.ok()) {
      ADD_FAILURE() << started.error().Text();
      return std::unique_ptr<infra::testing::postgresServer>();
    }
    return s;
  }();
  return server.get();
}

inline std::string PostgresURL(const std::string& db = "postgres") {
  return "postgres://morlisk:" + std::string(kPassword) + "@127.0.0.1:" +
         std::to_string(Postgres()->port()) + "/" + db;
}

// MariaDB with a user "morlisk" that owns the database "shop".
inline infra::testing::mariadbServer* MariaDB() {
  static std::unique_ptr<infra::testing::mariadbServer> server = [] {
    auto s = std::make_unique<infra::testing::mariadbServer>();
    auto started = s->Start();
    if (started.ok()) {
      auto made = s->Root(std::string("CREATE DATABASE shop; CREATE USER 'morlisk'@'%' IDENTIFIED BY '") +
                          kPassword + "'; GRANT ALL ON *.* TO 'morlisk'@'%';");
      if (!made.ok()) started = made.error();
    }
    if (!started.ok()) {
      ADD_FAILURE() << started.error().Text();
      return std::unique_ptr<infra::testing::mariadbServer>();
    }
    return s;
  }();
  return server.get();
}

inline std::string MariaDBURL(const std::string& db = "shop") {
  return "mysql://morlisk:" + std::string(kPassword) + "@127.0.0.1:" +
         std::to_string(MariaDB()->port()) + "/" + db;
}

}  // namespace morlisk::agent::testing
