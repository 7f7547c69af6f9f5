// Registry logins and image availability: the logins that docker and podman keep on this
// machine (read, never written), the pull secret made of them, and whether a registry has an
// image.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace morlisk::execx {

// One registry login. Both of its text forms are "(hidden)".
struct Login {
  std::string Username;
  std::string Password;
  std::string String() const { return "(hidden)"; }
};

enum ImageStatus { ImageFound = 0, ImageMissing = 1, ImageNoAccess = 2, ImageUnchecked = 3 };

// The answer of Ask: the status and its text (the digest when found, else docker's output).
struct ImageAnswer {
  ImageStatus status = ImageUnchecked;
  std::string text;
};

// The content of a login file in docker's format.
struct dockerConfig {
  struct entry {
    std::string auth;
    std::string identitytoken;
  };
  std::map<std::string, entry> Auths;
  std::string CredsStore;
  std::map<std::string, std::string> CredHelpers;

  bool empty() const { return Auths.empty() && CredsStore.empty() && CredHelpers.empty(); }
  // The login of one host, or nullopt; fails on a credential program missing from PATH or an
  // identity token that Kubernetes cannot use.
  base::Result<std::optional<Login>> login(const base::Context& ctx, const std::string& host) const;
};

// The default public registry in image references, its key in login files and its endpoint.
inline constexpr char kDefaultRegistry[] = "docker.io";
inline constexpr char kDefaultRegistryKey[] = "https://index.docker.io/v1/";
inline constexpr char kDefaultRegistryEndpoint[] = "https://registry-1.docker.io";

// The server key of a host in login files.
std::string loginKey(const std::string& host);
// The login files after docker's own: podman's, in their order.
std::vector<std::string> podmanFiles(const std::string& home);
// A missing file is empty; content that is no JSON fails with "cannot read %s: it is not
// valid JSON".
base::Result<dockerConfig> readLogins(const std::string& path);
// The credential store that docker uses when its file names none, or empty text.
std::string defaultStore();
// The login that "docker-credential-<name> get" gives for the key; nullopt when it fails or
// gives no secret. It runs with the plain environment, ends with `ctx` and has a time limit.
base::Result<std::optional<Login>> helperLogin(const base::Context& ctx, const std::string& name,
                                               const std::string& key);
// Applies the identity-token rule to a login found for `host`.
base::Result<std::optional<Login>> withToken(const std::string& host,
                                             base::Result<std::optional<Login>> found);

// The logins of the wanted hosts that this machine keeps; hosts without one are absent.
base::Result<std::map<std::string, Login>> Logins(const base::Context& ctx,
                                                  const std::vector<std::string>& hosts);
// The content of the pull secret (".dockerconfigjson").
std::string PullConfig(const std::map<std::string, Login>& logins);

std::string digestOf(const std::string& text);
ImageStatus imageStatus(const std::string& text);

}  // namespace morlisk::execx
