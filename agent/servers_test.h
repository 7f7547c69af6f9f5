// Real servers for the agent's tests, each started on first use in a test process on a free
// loopback port and stopped when the process ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "agentapi/rabbitmq_server_test.h"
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

// A Redis server without persistence; its "host:port".
class RedisServer {
 public:
  base::Result<void> Start() {
    ASSIGN_OR_RETURN(dir_, base::MakeTempDir("redis"));
    port_ = base::FreeLoopbackPort();
    base::Command cmd;
    cmd.program = "redis-server";
    cmd.args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", dir_};
    cmd.dir = dir_;
    cmd.stdout_mode = base::Command::Output::kDiscard;
    ASSIGN_OR_RETURN(server_, base::Process::Start(base::Context::Background(), cmd));
    return infra::testing::waitUntil([&]() -> base::Result<std::string> {
      return infra::testing::run("redis-cli", {"-p", std::to_string(port_), "ping"});
    });
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  base::Result<std::string> Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"-p", std::to_string(port_)});
    return infra::testing::run("redis-cli", args);
  }
  ~RedisServer() {
    if (server_ != nullptr) {
      server_->Kill();
      (void)server_->Wait();
    }
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<base::Process> server_;
};

inline RedisServer* Redis() {
  static std::unique_ptr<RedisServer> server = [] {
    auto s = std::make_unique<RedisServer>();
    auto started = s->Start();
    if (!started.ok()) {
      ADD_FAILURE() << "Redis did not start: " << started.error().Text();
      return std::unique_ptr<RedisServer>();
    }
    return s;
  }();
  return server.get();
}

// RabbitMQ with its trace of routed messages turned on, as the broker's start-up does.
inline agentapi::testing::Broker* Broker() {
  static std::unique_ptr<agentapi::testing::Broker> broker = [] {
    auto b = std::make_unique<agentapi::testing::Broker>();
    auto started = b->Start();
    if (started.ok()) {
      auto on = b->Ctl({"trace_on"});
      if (!on.ok()) started = on.error();
    }
    if (!started.ok()) {
      ADD_FAILURE() << "RabbitMQ did not start: " << started.error().Text();
      return std::unique_ptr<agentapi::testing::Broker>();
    }
    return b;
  }();
  return broker.get();
}

}  // namespace morlisk::agent::testing
