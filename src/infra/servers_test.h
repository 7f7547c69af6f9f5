// Private database servers for the tests of the generated init scripts and connection URLs:
// Debian's PostgreSQL and MariaDB, each started in a temporary folder on a free loopback port
// and stopped again. PostgreSQL refuses to run as root, so under root it runs as "postgres".
#pragma once

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace morlisk::infra::testing {

// Runs a program to its end; a non-zero exit is an error that shows its output.
inline base::Result<std::string> run(const std::string& program, std::vector<std::string> args,
                                     std::map<std::string, std::string> env = {},
                                     std::optional<std::string> input = std::nullopt,
                                     const std::string& dir = "") {
  base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  cmd.stdin_data = std::move(input);
  cmd.dir = dir;
  ASSIGN_OR_RETURN(base::ProcessResult r, base::Run(base::Context::Background(), cmd));
  if (!r.ok()) {
    return base::Errorf("%s %s: exit %d: %s%s", program, base::Join(cmd.args, " "), r.exit_code,
                        r.out, r.err);
  }
  return r.out;
}

// Tries `attempt` until it succeeds, for up to a minute; the last failure otherwise.
template <class F>
base::Result<void> waitUntil(F attempt) {
  base::Result<std::string> last = base::Errorf("never tried");
  for (int i = 0; i < 600; ++i) {
    last = attempt();
    if (last.ok()) return base::Ok();
    (void)base::Context::Background().Sleep(std::chrono::milliseconds(100));
  }
  return last.error();
}

// The command that runs `program` as `user` when this process is root, else as itself.
inline std::pair<std::string, std::vector<std::string>> as(const std::string& user,
                                                           const std::string& program,
                                                           std::vector<std::string> args) {
  if (::geteuid() != 0) return {program, std::move(args)};
  std::vector<std::string> wrapped = {"-u", user, "--", program};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return {"runuser", wrapped};
}

// The newest installed PostgreSQL's program folder, or "".
inline std::string postgresBin() {
  glob_t found{};
  std::vector<std::string> dirs;
  if (::glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) dirs.push_back(base::DirName(found.gl_pathv[i]));
  }
  ::globfree(&found);
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(base::BaseName(base::DirName(a))) <
           std::stoi(base::BaseName(base::DirName(b)));
  });
  return dirs.empty() ? "" : dirs.back();
}

class postgresServer {
 public:
  explicit postgresServer(std::string bin) : bin_(std::move(bin)) {}

  // A new cluster whose superuser "morlisk" has the password; trusted on the socket, password
  // checked over TCP.
  base::Result<void> Start(const std::string& password) {
    ASSIGN_OR_RETURN(dir_, base::MakeTempDir("postgres"));
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) return base::Errorf("there is no user postgres to run PostgreSQL as");
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        return base::Errorf("chown %s: %s", dir_, base::ErrnoText(errno));
      }
    }
    TRY(base::WriteFile(dir_ + "/pw", password + "\n"));
    auto [init, init_args] =
        as("postgres", bin_ + "/initdb",
           {"-D", dir_ + "/data", "-U", "morlisk", "--pwfile=" + dir_ + "/pw", "--auth-local=trust",
            "--auth-host=scram-sha-256", "--no-locale", "-E", "UTF8", "--no-sync"});
    ASSIGN_OR_RETURN(std::string out, run(init, init_args, {}, std::nullopt, dir_));
    (void)out;

    port_ = base::FreeLoopbackPort();
    auto [server, server_args] = as("postgres", bin_ + "/postgres",
                                    {"-D", dir_ + "/data", "-p", std::to_string(port_), "-k", dir_,
                                     "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"});
    base::Command cmd;
    cmd.program = server;
    cmd.args = server_args;
    cmd.dir = dir_;
    ASSIGN_OR_RETURN(server_, base::Process::Start(base::Context::Background(), cmd));
    auto ready = waitUntil([&] { return Psql("postgres", {"-c", "select 1"}); });
    if (!ready.ok()) {
      server_->Kill();
      auto r = server_->Wait();
      return base::Errorf("PostgreSQL did not start: %v: %s", ready.error(), r.ok() ? r->err : "");
    }
    return base::Ok();
  }

  // psql as the superuser over the socket.
  base::Result<std::string> Psql(const std::string& database, std::vector<std::string> args,
                                 std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> all = {
        "-X", "-q",      "-At", "-v",    "ON_ERROR_STOP=1", "-h", dir_, "-p", std::to_string(port_),
        "-U", "morlisk", "-d",  database};
    all.insert(all.end(), args.begin(), args.end());
    return run(bin_ + "/psql", all, {}, std::move(input));
  }

  // psql with a connection URL (over TCP).
  base::Result<std::string> PsqlURL(const std::string& url, const std::string& sql) {
    return run(bin_ + "/psql", {"-X", "-At", url, "-c", sql}, {{"PGCONNECT_TIMEOUT", "10"}});
  }

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  ~postgresServer() {
    if (server_ != nullptr) {
      server_->Kill();
      (void)server_->Wait();
    }
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }

 private:
  std::string bin_, dir_;
  int port_ = 0;
  std::unique_ptr<base::Process> server_;
};

class mariadbServer {
 public:
  base::Result<void> Start() {
    ASSIGN_OR_RETURN(dir_, base::MakeTempDir("mariadb"));
    // Temporary tables go to a folder of this server's own: the installer's tables in a shared
    // /tmp were seen to vanish while several servers were set up at once.
    TRY(base::MakeDirs(dir_ + "/tmp"));
    std::vector<std::string> user = {"--tmpdir=" + dir_ + "/tmp"};
    if (::geteuid() == 0) user.push_back("--user=root");
    std::vector<std::string> install = {"--no-defaults", "--datadir=" + dir_ + "/data",
                                        "--auth-root-authentication-method=normal",
                                        "--skip-test-db"};
    install.insert(install.end(), user.begin(), user.end());
    ASSIGN_OR_RETURN(std::string out, run("mariadb-install-db", install, {}, std::nullopt, dir_));
    (void)out;

    port_ = base::FreeLoopbackPort();
    base::Command cmd;
    cmd.program = "mariadbd";
    cmd.args = {"--no-defaults",
                "--datadir=" + dir_ + "/data",
                "--socket=" + socket(),
                "--port=" + std::to_string(port_),
                "--bind-address=127.0.0.1",
                "--skip-name-resolve",
                "--pid-file=" + dir_ + "/pid",
                "--log-error=" + dir_ + "/error.log",
                "--innodb-buffer-pool-size=16M"};
    cmd.args.insert(cmd.args.end(), user.begin(), user.end());
    cmd.dir = dir_;
    ASSIGN_OR_RETURN(server_, base::Process::Start(base::Context::Background(), cmd));
    auto ready = waitUntil([&] { return Root("select 1"); });
    if (!ready.ok()) {
      auto log = base::ReadFile(dir_ + "/error.log");
      return base::Errorf("MariaDB did not start: %v: %s", ready.error(), log.ok() ? *log : "");
    }
    return base::Ok();
  }

  // SQL as root over the socket, the way the image's entry point runs its init scripts.
  base::Result<std::string> Root(const std::string& sql) {
    return run("mariadb",
               {"--no-defaults", "-uroot", "--socket=" + socket(), "--comments", "-N", "-r", "-B"},
               {}, sql);
  }

  int port() const { return port_; }

  ~mariadbServer() {
    if (server_ != nullptr) {
      server_->Kill();
      (void)server_->Wait();
    }
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }

 private:
  std::string socket() const { return dir_ + "/mysqld.sock"; }

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<base::Process> server_;
};

}  // namespace morlisk::infra::testing
