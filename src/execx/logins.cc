#include "execx/logins.h"

#include <cstdlib>

#include "base/context.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/text.h"
#include "execx/docker.h"
#include "execx/kubejson.h"
#include "execx/timing.h"
#include "execx/tool.h"
#include "json/value.h"
#include "model/errors.h"

namespace morlisk::execx {
namespace {

constexpr char kAzureSuffix[] = ".azurecr.io";
constexpr char kTokenUser[] = "<token>";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::map<std::string, std::string> textMap(const json::Value* v) {
  std::map<std::string, std::string> out;
  if (v == nullptr || !v->is_object()) return out;
  for (const auto& [k, e] : v->as_object())
    if (e.is_string()) out[k] = e.as_string();
  return out;
}

}  // namespace

std::string loginKey(const std::string& host) {
  return host == kDefaultRegistry ? kDefaultRegistryKey : host;
}

std::vector<std::string> podmanFiles(const std::string& home) {
  std::vector<std::string> files;
  if (std::string auth = env("REGISTRY_AUTH_FILE"); !auth.empty()) files.push_back(auth);
  if (std::string run = env("XDG_RUNTIME_DIR"); !run.empty())
    files.push_back(base::JoinPath(run, "containers/auth.json"));
  files.push_back(base::JoinPath(home, ".config/containers/auth.json"));
  return files;
}

base::Result<dockerConfig> readLogins(const std::string& path) {
  dockerConfig config;
  if (!base::Exists(path)) return config;
  ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  auto v = json::Parse(text);
  if (!v.ok() || !v->is_object())
    return model::Errorf("cannot read %s: it is not valid JSON", path);
  // Docker reads its file with exact keys.
  if (const json::Value* auths = v->Find("auths"); auths != nullptr && auths->is_object()) {
    for (const auto& [server, e] : auths->as_object())
      config.Auths[server] = {textOf(field(&e, "auth")), textOf(field(&e, "identitytoken"))};
  }
  config.CredsStore = textOf(v->Find("credsStore"));
  config.CredHelpers = textMap(v->Find("credHelpers"));
  return config;
}

std::string defaultStore() {
#if defined(_WIN32)
  std::string store = "wincred";
#elif defined(__APPLE__)
  std::string store = "osxkeychain";
#else
  std::string store = Which("pass") ? "pass" : "secretservice";
#endif
  return Which("docker-credential-" + store) ? store : "";
}

base::Result<std::optional<Login>> helperLogin(const base::Context& ctx, const std::string& name,
                                               const std::string& key) {
  std::string program = "docker-credential-" + name;
  if (!Which(program))
    return model::Errorf("docker keeps its logins with '%s', which is not in the PATH", program);
  // The plain environment, but with a time limit: a helper waiting on a locked keyring or a
  // passphrase prompt must not hold the whole run.
  base::Command cmd;
  cmd.program = program;
  cmd.args = {"get"};
  cmd.stdin_data = key;
  cmd.stderr_mode = base::Command::Output::kDiscard;
  cmd.wait_delay = CurrentTiming().wait_delay;
  base::Duration limit = CurrentTiming().helper_limit;
  auto [limited, cancel] = ctx.WithTimeout(limit);
  auto r = base::Run(limited, cmd);
  cancel();
  if (auto err = ctx.Err()) return *err;
  if (!r.ok() && r.error().Is(base::ErrDeadline()))
    return model::Errorf("'%s' did not give the login of %s within %s", program, key,
                         base::FormatDuration(limit));
  if (!r.ok() || !r->ok()) return std::optional<Login>();
  auto v = json::Parse(r->out);
  if (!v.ok() || !v->is_object()) return std::optional<Login>();
  std::string secret = textOf(v->Find("Secret"));
  if (secret.empty()) return std::optional<Login>();
  return std::optional<Login>(Login{textOf(v->Find("Username")), secret});
}

base::Result<std::optional<Login>> withToken(const std::string& host,
                                             base::Result<std::optional<Login>> found) {
  if (!found.ok() || !found->has_value() || (*found)->Username != kTokenUser) return found;
  if (endsWith(host, kAzureSuffix))
    return std::optional<Login>(Login{"00000000-0000-0000-0000-000000000000", (*found)->Password});
  return model::Errorf(
      "the docker login of %s is an identity token, which Kubernetes cannot use: log in again "
      "with a user and an access token (docker login %s -u <user>)",
      host, host);
}

base::Result<std::optional<Login>> dockerConfig::login(const base::Context& ctx,
                                                       const std::string& host) const {
  std::string key = loginKey(host);
  std::string helper;
  if (auto it = CredHelpers.find(key); it != CredHelpers.end()) {
    helper = it->second;
  } else if (auto ih = CredHelpers.find(host); ih != CredHelpers.end()) {
    helper = ih->second;
  } else {
    helper = CredsStore;
  }
  if (!helper.empty()) {
    auto got = helperLogin(ctx, helper, key);
    if (!got.ok() || got->has_value()) return withToken(host, got);
  }
  const entry* stored = nullptr;
  for (const std::string& k : {key, host, "https://" + host}) {
    if (auto it = Auths.find(k); it != Auths.end()) {
      stored = &it->second;
      break;
    }
  }
  if (stored == nullptr) return std::optional<Login>();
  auto decoded = base::Base64Decode(stored->auth);
  if (!decoded.ok()) return std::optional<Login>();
  std::string text = *decoded;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  auto parts = base::Cut(text, ":");
  if (!parts && stored->identitytoken.empty()) return std::optional<Login>();
  Login l;
  if (!stored->identitytoken.empty()) {
    l = {kTokenUser, stored->identitytoken};
  } else {
    l = {parts->first, parts->second};
  }
  return withToken(host, std::optional<Login>(l));
}

base::Result<std::map<std::string, Login>> Logins(const base::Context& ctx,
                                                  const std::vector<std::string>& hosts) {
  ASSIGN_OR_RETURN(std::string home, base::HomeDir());
  std::string docker_dir = env("DOCKER_CONFIG");
  if (docker_dir.empty()) docker_dir = base::JoinPath(home, ".docker");
  std::vector<std::string> files = {base::JoinPath(docker_dir, "config.json")};
  for (const auto& f : podmanFiles(home)) files.push_back(f);
  std::map<std::string, Login> found;
  for (size_t i = 0; i < files.size(); ++i) {
    ASSIGN_OR_RETURN(dockerConfig config, readLogins(files[i]));
    if (i == 0 && config.empty()) config.CredsStore = defaultStore();
    for (const auto& host : hosts) {
      if (found.count(host)) continue;
      ASSIGN_OR_RETURN(std::optional<Login> l, config.login(ctx, host));
      if (l) found[host] = *l;
    }
  }
  return found;
}

std::string PullConfig(const std::map<std::string, Login>& logins) {
  json::Object auths;
  for (const auto& [host, l] : logins) {
    auths[loginKey(host)] =
        json::Object{{"auth", json::Value(base::Base64Encode(l.Username + ":" + l.Password))},
                     {"password", json::Value(l.Password)},
                     {"username", json::Value(l.Username)}};
  }
  return json::Write(json::Object{{"auths", json::Value(std::move(auths))}});
}

ImageAnswer Docker::Ask(const base::Context& ctx, const std::string& image) const {
  if (auto bad = checkReference(image); !bad.ok()) return {ImageUnchecked, bad.error().Text()};
  Captured first = Capture(ctx, "docker", {"buildx", "imagetools", "inspect", "--", image});
  if (first.ok) return {ImageFound, digestOf(first.text)};
  Captured second = Capture(ctx, "docker", {"manifest", "inspect", "--", image});
  if (second.ok) return {ImageFound, digestOf(second.text)};
  return {imageStatus(second.text), second.text};
}

base::Result<std::map<std::string, Login>> Docker::Logins(
    const base::Context& ctx, const std::vector<std::string>& hosts) const {
  return execx::Logins(ctx, hosts);
}

std::string digestOf(const std::string& text) {
  std::string digest;
  if (re2::RE2::PartialMatch(text, digestPattern(), &digest)) return digest;
  return "text:" + base::Sha256Hex(text);
}

ImageStatus imageStatus(const std::string& text) {
  std::string lower = base::ToLower(text);
  auto any = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  if (any({"unauthorized", "denied", "authentication required", "no basic auth", "forbidden"}))
    return ImageNoAccess;
  if (any({"no such manifest", "manifest unknown", "not found", "name unknown"}))
    return ImageMissing;
  return ImageUnchecked;
}

}  // namespace morlisk::execx
