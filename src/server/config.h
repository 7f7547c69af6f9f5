// The team server's configuration: one YAML file naming the cluster that the server uses alone,
// where it listens, the memory it hands out, its teams with their workspaces and its users with
// the hashes of their tokens. Read once at start; nothing writes it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"

namespace morlisk::server {

struct TLS {
  std::string Cert;
  std::string Key;
};

struct Team {
  std::string Workspace;
  bool Pull = false;
  std::string Memory;
  bool Builds = false;
  std::string Secrets;
  int EntryPort = 0;
};

struct User {
  // "sha256:" and 64 lowercase hexadecimal digits, as hashOf writes it.
  std::string Token;
  std::vector<std::string> Teams;

  // Whether the user may use the team: its list holds the name or "*".
  bool in(const std::string& team) const;
};

struct Config {
  std::string Cluster = "morlisk-server";
  std::string Listen = "127.0.0.1:7070";
  std::string URL;
  server::TLS TLS;
  bool Plaintext = false;
  std::string Memory;
  base::Duration Timeout = std::chrono::hours(1);
  base::Duration Keep = std::chrono::hours(2);
  // How the teams' `repo` entries may reach their repositories: "https", "ssh" (also the
  // host:path form), "git", "file" (also a plain folder).
  std::vector<std::string> Transports = {"https", "ssh"};
  std::map<std::string, server::Team> Teams;
  std::map<std::string, server::User> Users;

  // The folder of the configuration file's absolute path.
  std::string dir;

  // An absolute path as it is, a relative one joined to `dir`.
  std::string path(const std::string& p) const;
  // Every problem of the configuration, in a fixed order; empty when it is sound.
  std::vector<std::string> check() const;
};

// Reads, decodes strictly and checks the file; the only way to obtain a Config.
base::Result<Config> Load(const std::string& path);

// A new user token ("morlisk_" and 43 characters of URL-safe Base64, 256 random bits) and its
// hash.
base::Result<std::pair<std::string, std::string>> NewToken();
// "sha256:" and the lowercase hex SHA-256 of the token's bytes exactly as given.
std::string hashOf(const std::string& token);

// Whether the host:port address can be reached by other machines: anything but "localhost"
// and loopback IP addresses (also an empty host).
bool reachable(const std::string& listen);
// Splits host:port like a dialer does ("[::1]:80", ":80"); false when it is not of that form.
bool splitHostPort(const std::string& address, std::string& host, std::string& port);
// Whether a repository address uses one of the transports.
bool transportAllowed(const std::string& repo, const std::vector<std::string>& transports);

}  // namespace morlisk::server
