// A private RabbitMQ broker for tests: Debian's server on free loopback ports in a temporary
// folder, with its own Erlang name server, stopped again when the test is done.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/testing.h"

namespace morlisk::agentapi::testing {

constexpr char kServer[] = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr char kCtl[] = "/usr/lib/rabbitmq/bin/rabbitmqctl";

// Start fills dir_ and env_, and both Ctl and the destructor reuse them, so the server,
// rabbitmqctl and epmd agree on node name, ports and paths. The unique_ptr member bars copying, so
// one object owns the process and the folder.
class Broker {
 public:
  base::Result<void> Start() {
    ASSIGN_OR_RETURN(dir_, base::MakeTempDir("rabbitmq"));
    // The process ID tells test processes apart: 4321 gives morlisk-test-4321@localhost.
    node_ = "morlisk-test-" + std::to_string(::getpid()) + "@localhost";
    amqp_ = base::FreeLoopbackPort();
    int amqp = amqp_, dist = base::FreeLoopbackPort();
    // Set before the next step that can fail, so whenever dir_ is filled the destructor also has
    // the port of the private epmd.
    env_ = {
        {"HOME", dir_},
        {"ERL_EPMD_PORT", std::to_string(base::FreeLoopbackPort())},
        {"ERL_EPMD_ADDRESS", "127.0.0.1"},
        {"RABBITMQ_NODENAME", node_},
        {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
        {"RABBITMQ_NODE_PORT", std::to_string(amqp)},
        {"RABBITMQ_DIST_PORT", std::to_string(dist)},
        {"RABBITMQ_MNESIA_BASE", dir_ + "/mnesia"},
        {"RABBITMQ_LOG_BASE", dir_ + "/log"},
        {"RABBITMQ_PID_FILE", dir_ + "/pid"},
        {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_ + "/enabled_plugins"},
        {"RABBITMQ_CONF_ENV_FILE", dir_ + "/rabbitmq-env.conf"},
        {"RABBITMQ_CONFIG_FILE", dir_ + "/rabbitmq"},
    };
    // An empty Erlang list, closed by its full stop: no plugins are enabled.
    TRY(base::WriteFile(dir_ + "/enabled_plugins", "[].\n"));
    TRY(base::WriteFile(dir_ + "/rabbitmq-env.conf", ""));
    // RABBITMQ_CONFIG_FILE above gives this path without the .conf ending.
    TRY(base::WriteFile(dir_ + "/rabbitmq.conf",
                        "listeners.tcp.default = 127.0.0.1:" + std::to_string(amqp) + "\n"));
    base::Command cmd;
    cmd.program = kServer;
    cmd.dir = dir_;
    cmd.env = env_;
    cmd.stdout_mode = base::Command::Output::kDiscard;
    cmd.stderr_mode = base::Command::Output::kDiscard;
    ASSIGN_OR_RETURN(server_, base::Process::Start(base::Context::Background(), cmd));
    // Waits up to 120 seconds for the node behind the pid file. If this fails, server_ is already
    // set, so the destructor still stops the process.
    ASSIGN_OR_RETURN(auto waited, Ctl({"wait", "--timeout", "120", dir_ + "/pid"}));
    (void)waited;
    return base::Ok();
  }

  base::Result<std::string> Ctl(const std::vector<std::string>& args) {
    base::Command cmd;
    cmd.program = kCtl;
    cmd.args = {"-n", node_};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.dir = dir_;
    cmd.env = env_;
    ASSIGN_OR_RETURN(base::ProcessResult r, base::Run(base::Context::Background(), cmd));
    // The message reads args[0], so callers must pass at least one argument.
    if (!r.ok()) return base::Errorf("rabbitmqctl %s: %s%s", args[0], r.out, r.err);
    return r.out;
  }

  const std::string& dir() const { return dir_; }
  int amqp_port() const { return amqp_; }

  ~Broker() {
    // Null when Start failed before the launch. An orderly stop is tried first and its result
    // ignored; Kill then ends a server that did not obey, and Wait collects it before its folder
    // goes.
    if (server_ != nullptr) {
      (void)Ctl({"stop"});
      server_->Kill();
      (void)server_->Wait();
    }
    if (!dir_.empty()) {
      // The broker's own name server outlives it unless told to stop.
      base::Command cmd;
      // ERL_EPMD_PORT in env_ points this at the broker's own name server, not one on the default
      // port.
      cmd.program = "epmd";
      cmd.args = {"-kill"};
      cmd.env = env_;
      (void)base::Run(base::Context::Background(), cmd);
      (void)base::RemoveAll(dir_);
    }
  }

 private:
  std::string dir_, node_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<base::Process> server_;
  int amqp_ = 0;
};

}  // namespace morlisk::agentapi::testing
