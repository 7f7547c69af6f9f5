/*
 * Reads the server's YAML configuration, checks it as a whole, and makes the tokens whose hashes
 * it holds. Load parses the file, decodes it through the Decode overloads, sets the folder that
 * relative paths start from, and only then runs check, which needs that folder. Decoding stops at
 * its first error, while check gathers every problem it finds into one message. The helpers in
 * between judge addresses, names, hashes and folders.
 */
#include "server/config.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/text.h"
#include "model/errors.h"
#include "render/secrets.h"
#include "yaml/yaml.h"

namespace morlisk::server {
namespace {

// Durations are written with units ("45m", "1h30m"); a bare number is refused.
struct durationField {
  // Borrows the caller's duration, which is written only when the text parses.
  base::Duration& out;
};

base::Result<void> Decode(const yaml::Node& n, durationField& f) {
  if (!n.IsScalar()) return yaml::TypeError(n, "a duration");
  const std::string& text = n.Scalar();
  // Only an unquoted scalar of digits and "-" counts as a number here: 45 gets the message about
  // units, while 45m and a quoted "45" go on to ParseDuration.
  bool number = !text.empty() && n.IsPlain();
  // The cast matters because isdigit is undefined for negative char values, which bytes above 127
  // can be.
  for (char c : text) number = number && (std::isdigit(static_cast<unsigned char>(c)) || c == '-');
  if (number) {
    return base::Errorf("line %d: cannot read the number %s as a duration; give its unit, as in 45m",
                        n.Line(), text);
  }
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (!d.ok()) return base::Errorf("line %d: %s", n.Line(), d.error().Text());
  f.out = *d;
  return base::Ok();
}

base::Result<void> durationOf(yaml::Record& r, std::string_view key, base::Duration& out) {
  const yaml::Node* n = r.Take(key);
  // A key that is absent or null keeps the value already in out, which is how defaults survive.
  if (n == nullptr || n->IsNull()) return base::Ok();
  durationField f{out};
  return Decode(*n, f);
}

}  // namespace

base::Result<void> Decode(const yaml::Node& n, TLS& out) {
  yaml::Record r(n);
  r.Field("cert", out.Cert).Field("key", out.Key);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Team& out) {
  yaml::Record r(n);
  r.Field("workspace", out.Workspace)
      .Field("pull", out.Pull)
      .Field("memory", out.Memory)
      .Field("builds", out.Builds)
      .Field("secrets", out.Secrets)
      .Field("entryPort", out.EntryPort);
  return r.Done();
}

// Token is taken as any text here; check later insists that it is a hash.
base::Result<void> Decode(const yaml::Node& n, User& out) {
  yaml::Record r(n);
  r.Field("token", out.Token).Field("teams", out.Teams);
  return r.Done();
}

base::Result<void> Decode(const yaml::Node& n, Config& out) {
  yaml::Record r(n);
  r.Field("cluster", out.Cluster)
      .Field("listen", out.Listen)
      .Field("url", out.URL)
      .Field("tls", out.TLS)
      .Field("plaintext", out.Plaintext)
      .Field("memory", out.Memory)
      .Field("transports", out.Transports)
      .Field("teams", out.Teams)
      .Field("users", out.Users);
  TRY(durationOf(r, "timeout", out.Timeout));
  TRY(durationOf(r, "keep", out.Keep));
  return r.Done();
}

// Names are compared exactly, "*" stands for every team, and an empty list gives access to none.
bool User::in(const std::string& team) const {
  for (const std::string& t : Teams) {
    if (t == team || t == "*") return true;
  }
  return false;
}

// Relative paths start from the folder of the configuration file, not from the working directory,
// so dir has to be set before this is called.
std::string Config::path(const std::string& p) const {
  if (base::IsAbsPath(p)) return p;
  return base::JoinPath(dir, p);
}

// Splits at the last colon and leaves host and port untouched on failure. "[::1]:8080" gives "::1"
// and "8080", ":8080" gives an empty host, and "::1:8080" is refused because an IPv6 address needs
// its brackets.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string::npos) return false;
  } else if (h.find_first_of(":[]") != std::string::npos) {
    return false;
  }
  std::string p = address.substr(colon + 1);
  // At most five digits keeps the number at 99999 or below, so stoi cannot overflow; the range is
  // checked after it.
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  if (std::stoi(p) > 65535) return false;
  host = h;
  port = p;
  return true;
}

// Says whether machines other than this one could connect. Names are not looked up: apart from
// "localhost", a name counts as reachable, and so does an empty host. An address that does not
// split gives false, since check already reports it.
bool reachable(const std::string& listen) {
  std::string host, port;
  if (!splitHostPort(listen, host, port)) return false;
  if (host == "localhost") return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) != 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return false;
    // An IPv4 loopback address written in IPv6 form.
    return !(IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return true;
}

// Works out how git would reach the repository and looks that up in the list; an empty list allows
// nothing. A scheme is compared in lower case, and both combined ssh spellings count as "ssh".
bool transportAllowed(const std::string& repo, const std::vector<std::string>& transports) {
  std::string transport;
  if (size_t sep = repo.find("://"); sep != std::string::npos) {
    transport = base::ToLower(repo.substr(0, sep));
    if (transport == "git+ssh" || transport == "ssh+git") transport = "ssh";
  } else {
    size_t colon = repo.find(':');
    // Without a scheme, a colon before the first slash marks the short ssh form: "host:team/repo"
    // is ssh, while "/srv/repo" and "./a:b" are files. If there is no slash, find gives npos, so
    // "host:repo" is ssh too.
    transport = colon != std::string::npos && colon < repo.find('/') ? "ssh" : "file";
  }
  for (const std::string& t : transports) {
    if (t == transport) return true;
  }
  return false;
}

namespace {

bool teamName(const std::string& name) {
  // The test for empty has to stand first, because front and back are undefined on an empty
  // string.
  if (name.empty() || name.size() > 30 || name.front() < 'a' || name.front() > 'z') return false;
  if (name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool tokenHash(const std::string& token) {
  // The prefix has 7 characters and a SHA-256 in hex has 64, which makes 71. Only lowercase digits
  // pass, so one hash has one spelling and check can find duplicates by comparing text.
  if (token.size() != 71 || !token.starts_with("sha256:")) return false;
  for (char c : token.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Zero is refused along with text that does not parse. An empty value means unset, and callers
// test for it beforehand.
bool badMemory(const std::string& memory) {
  auto [bytes, ok] = render::Bytes(memory);
  return !ok || bytes == 0;
}

bool urlLike(const std::string& text) {
  base::Result<base::Url> u = base::ParseUrl(text);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return false;
  return u->path.find_first_not_of('/') == std::string::npos;
}

// The folder with its links resolved, so that two spellings of one folder compare equal.
std::string folderOf(const std::string& file) {
  std::string dir = base::CleanPath(base::DirName(file));
  base::Result<std::string> real = base::RealPath(dir);
  // Links cannot be resolved in a folder that does not exist. The cleaned path then stands in, so
  // check can go on and report the missing file.
  return real.ok() ? *real : dir;
}

// The character after the root has to be a slash, so "/srv/ab" is not inside "/srv/a". The root
// "/" already ends in its slash and needs the exception. A folder is not inside itself.
bool inside(const std::string& root, const std::string& path) {
  return path.size() > root.size() && path.starts_with(root) &&
         (root == "/" || path[root.size()] == '/');
}

}  // namespace

// Returns one line for each problem, and an empty list means that the configuration can be used.
// It also looks at the disk, so the answer depends on which files exist at the time.
std::vector<std::string> Config::check() const {
  std::vector<std::string> p;
  std::string host, port;
  if (!splitHostPort(Listen, host, port)) p.push_back(base::Format("listen: '%s' is not host:port", Listen));
  if (TLS.Cert.empty() != TLS.Key.empty()) p.push_back("tls: it needs both cert and key");
  // Looking at the certificate alone is enough, as a key without one was reported just above.
  if (reachable(Listen) && TLS.Cert.empty() && !Plaintext) {
    p.push_back(base::Format(
        "listen: other machines can connect to '%s', and the tokens would go in the clear: set "
        "tls (cert and key), or plaintext: true if something in front of the server has it",
        Listen));
  }
  if (!URL.empty() && !urlLike(URL)) {
    p.push_back(base::Format("url: '%s' is not like https://morlisk.example.com", URL));
  }
  if (!Memory.empty() && badMemory(Memory)) {
    p.push_back(base::Format("%s: invalid memory '%s' (as in 8Gi)", "memory", Memory));
  }
  for (const std::string& t : Transports) {
    if (t != "https" && t != "ssh" && t != "git" && t != "file") {
      p.push_back(base::Format("transports: '%s' is not one of https, ssh, git and file", t));
    }
  }
  if (Teams.empty()) p.push_back("teams: there is none");
  if (Users.empty()) p.push_back("users: there is none; 'morlisk server token <name>' makes one");

  std::map<std::string, std::string> folders;  // folder -> the last team with it
  std::map<int, std::string> ports;
  for (const auto& [name, team] : Teams) {
    if (!teamName(name)) {
      p.push_back(base::Format(
          "teams.%s: invalid name (up to 30 lowercase letters, digits and '-', starting with a "
          "letter)",
          name));
    }
    if (!team.Memory.empty() && badMemory(team.Memory)) {
      p.push_back(base::Format("%s: invalid memory '%s' (as in 8Gi)", "teams." + name + ".memory",
                               team.Memory));
    }
    if (team.Workspace.empty()) {
      p.push_back(base::Format("teams.%s: workspace is required", name));
      // The checks below need the workspace's folder, so the team's secrets and port are looked at
      // only once it has a workspace.
      continue;
    }
    std::string workspace = path(team.Workspace);
    std::string folder = folderOf(workspace);
    if (auto it = folders.find(folder); it != folders.end()) {
      p.push_back(base::Format(
          "teams.%s: %s has the same workspace folder; each team needs a copy of its own", name,
          it->second));
    } else {
      // A folder inside another team's folder would let one team's services read the other's.
      for (const auto& [other, other_team] : folders) {
        // Teams come in the order of their names, not of their folders, so the outer folder may be
        // met first or second and both directions are tested.
        if (inside(other, folder) || inside(folder, other)) {
          p.push_back(base::Format(
              "teams.%s: its workspace folder and that of %s lie one inside the other; each team "
              "needs a folder of its own",
              name, other_team));
          // One message per team is enough, even if its folder overlaps several others.
          break;
        }
      }
    }
    folders[folder] = name;
    if (!base::Exists(workspace)) {
      p.push_back(base::Format("teams.%s: workspace file not found: %s", name, workspace));
    }
    if (!team.Secrets.empty() && !base::Exists(path(team.Secrets))) {
      p.push_back(base::Format("teams.%s: file of secrets not found: %s", name, path(team.Secrets)));
    }
    // Zero means that no port was set. Only a valid port that is still free is recorded, so when
    // two teams share one, the first by name keeps it and the second is reported.
    if (team.EntryPort != 0) {
      if (team.EntryPort < 0 || team.EntryPort > 65535 || ports.count(team.EntryPort) != 0) {
        p.push_back(base::Format("teams.%s: entryPort %d is invalid, or of another team", name,
                                 team.EntryPort));
      } else {
        ports[team.EntryPort] = name;
      }
    }
  }

  std::map<std::string, std::string> tokens;  // hash -> the last user with it
  for (const auto& [name, user] : Users) {
    // Only well-formed hashes are compared, so a malformed token gets the one message about its
    // form.
    if (tokenHash(user.Token)) {
      if (auto it = tokens.find(user.Token); it != tokens.end()) {
        p.push_back(base::Format("users.%s: %s has the same token", name, it->second));
      }
      tokens[user.Token] = name;
    } else {
      p.push_back(base::Format(
          "users.%s: token has to be the sha256:... that 'morlisk server token %s' prints, not the "
          "token itself",
          name, name));
    }
    for (const std::string& t : user.Teams) {
      // Every name other than "*" has to be a configured team, which catches a misspelt one at
      // load.
      if (t != "*" && Teams.count(t) == 0) {
        p.push_back(base::Format("users.%s: there is no team '%s'", name, t));
      }
    }
  }
  return p;
}

base::Result<Config> Load(const std::string& path) {
  base::Result<std::string> text = base::ReadRegularFile(path);
  if (!text.ok()) {
    return model::Errorf("cannot read the configuration of the server: %v", text.error().Text());
  }
  Config cfg;
  base::Result<yaml::Node> doc = yaml::Parse(*text);
  if (!doc.ok()) return model::Errorf("%s: %v", path, doc.error().Text());
  // An empty document parses without error, so it is turned away here before decoding.
  if (doc->IsNull()) return model::Errorf("%s: %v", path, "end of input");
  base::Result<void> decoded = Decode(*doc, cfg);
  if (!decoded.ok()) return model::Errorf("%s: %v", path, decoded.error().Text());
  std::string abs = path;
  if (!base::IsAbsPath(abs)) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Errorf("cannot make %s absolute: %s", path, base::ErrnoText(errno));
    }
    abs = base::JoinPath(buf, path);
  }
  // Made absolute, so that a later change of the working directory does not move the paths of the
  // configuration. It has to be set before check, which resolves workspaces and files of secrets
  // through it.
  cfg.dir = base::DirName(base::CleanPath(abs));
  std::vector<std::string> problems = cfg.check();
  if (!problems.empty()) return model::Errorf("%s:\n  %s", path, base::Join(problems, "\n  "));
  return cfg;
}

// Returns the token itself and its hash. The configuration takes only the hash, and the token
// cannot be worked out from it, so the caller has to hand the token on.
base::Result<std::pair<std::string, std::string>> NewToken() {
  unsigned char raw[32];
  // RAND_bytes returns 1 only on success; after any other result the buffer must not become a
  // token.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return base::Errorf("cannot make a token: the random source failed");
  }
  // 32 bytes are 256 bits, which take 43 characters of base64 without padding. With the 8 of the
  // prefix, a token has 51.
  std::string token =
      "morlisk_" + base::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw),
                                         /*pad=*/false);
  return std::make_pair(token, hashOf(token));
}

// Hashes the whole token, its "morlisk_" prefix included. The result has to keep the form that
// tokenHash accepts, or check would refuse newly made tokens.
std::string hashOf(const std::string& token) { return "sha256:" + base::Sha256Hex(token); }

}  // namespace morlisk::server
