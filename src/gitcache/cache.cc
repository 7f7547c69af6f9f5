#include "gitcache/cache.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "model/errors.h"

namespace morlisk::gitcache {

namespace {

// What Dir makes: a service name, and for a ref its safe form and digest.
const RE2& cloneName() {
  static const RE2* re =
      new RE2(R"(^[a-z]([a-z0-9-]{0,48}[a-z0-9])?(@[A-Za-z0-9._-]{1,40}-[0-9a-f]{8})?$)");
  return *re;
}

// Written into a clone folder's lock file before the cache makes the folder: only such folders
// are ever removed.
constexpr char kOwnedMark[] = "clone\n";

bool safeRefChar(uint32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '.' ||
         r == '_' || r == '-';
}

// The user information of a URL as written ("user:token"), or empty.
std::string userInfo(const std::string& repo) {
  auto url = base::ParseUrl(repo);
  if (!url.ok() || (url->user.empty() && !url->password.has_value())) return "";
  size_t start = repo.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  size_t end = repo.find_first_of("/?#", start);
  std::string authority = repo.substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  return at == std::string::npos ? "" : authority.substr(0, at);
}

// Git's output with any credentials of the repository address hidden.
std::string scrub(std::string text, const std::string& repo) {
  std::string info = userInfo(repo);
  if (info.empty()) return text;
  return base::ReplaceAll(text, info + "@", "***@");
}

struct gitOutput {
  bool ok = false;
  // Standard output and standard error as they came, trimmed.
  std::string text;
};

// Settings that outrank every configuration file, so that no clone's own configuration runs
// a program: no hooks, no file system monitor, no upload program, only the transports of
// repositoryAddress.
const std::vector<std::pair<std::string, std::string>>& safeSettings() {
  static const auto* settings = new std::vector<std::pair<std::string, std::string>>{
      {"core.hooksPath", "/dev/null"},
      {"core.fsmonitor", "false"},
      {"remote.origin.uploadpack", "git-upload-pack"},
      {"protocol.allow", "never"},
      {"protocol.https.allow", "always"},
      {"protocol.ssh.allow", "always"},
      {"protocol.git.allow", "always"},
      {"protocol.file.allow", "always"},
  };
  return *settings;
}

std::map<std::string, std::string> safeEnv() {
  std::map<std::string, std::string> env = {{"GIT_TERMINAL_PROMPT", "0"}};
  const auto& settings = safeSettings();
  env["GIT_CONFIG_COUNT"] = std::to_string(settings.size());
  for (size_t i = 0; i < settings.size(); ++i) {
    env["GIT_CONFIG_KEY_" + std::to_string(i)] = settings[i].first;
    env["GIT_CONFIG_VALUE_" + std::to_string(i)] = settings[i].second;
  }
  return env;
}

// Runs git commands with one environment. A failing git command is an outcome; a call fails
// only when git cannot run or the context ended.
class gitRunner {
 public:
  explicit gitRunner(const base::Context& ctx) : ctx_(ctx) {}

  // Runs git in `dir` (the current folder when empty).
  base::Result<gitOutput> operator()(const std::string& dir,
                                     const std::vector<std::string>& args) const {
    std::string merged;
    base::Command cmd;
    cmd.program = "git";
    cmd.args = args;
    cmd.dir = dir;
    cmd.env = env_;
    cmd.stdout_mode = base::Command::Output::kDiscard;
    cmd.stderr_mode = base::Command::Output::kDiscard;
    cmd.on_stdout = [&merged](std::string_view s) { merged.append(s); };
    cmd.on_stderr = [&merged](std::string_view s) { merged.append(s); };
    ASSIGN_OR_RETURN(base::ProcessResult res, base::Run(ctx_, cmd));
    return gitOutput{res.ok(), std::string(base::TrimSpace(merged))};
  }

  // ssh asks for passwords and unknown host keys on the terminal, which GIT_TERMINAL_PROMPT
  // does not stop; in batch mode it fails instead of waiting, with the lock held. An ssh
  // command that the user chose (environment or the user's git configuration) is kept; a
  // clone's own configuration is not asked, since it may come with the workspace.
  base::Result<void> NoSshPrompts() {
    for (const char* name : {"GIT_SSH_COMMAND", "GIT_SSH"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return base::Ok();
    }
    ASSIGN_OR_RETURN(gitOutput own, (*this)("/", {"config", "--get", "core.sshCommand"}));
    env_["GIT_SSH_COMMAND"] = own.ok && !own.text.empty() ? own.text : "ssh -o BatchMode=yes";
    return base::Ok();
  }

 private:
  const base::Context& ctx_;
  std::map<std::string, std::string> env_ = safeEnv();
};

// Whether git reaches the repository through ssh: an ssh URL, or the scp-like host:path form
// (a ":" before any "/").
bool overSsh(const std::string& repo) {
  for (const char* scheme : {"ssh://", "git+ssh://", "ssh+git://"}) {
    if (repo.starts_with(scheme)) return true;
  }
  if (repo.find("://") != std::string::npos) return false;
  size_t colon = repo.find(':');
  return colon != std::string::npos && colon < repo.find('/');
}

// Whether git is to reach `repo` in a form that the workspace means: an https, ssh, git or file
// URL, the scp-like host:path form or a folder; never "<transport>::<address>", which runs a
// helper program, nor a text with control characters.
bool repositoryAddress(const std::string& repo) {
  for (unsigned char c : repo) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (size_t sep = repo.find("://"); sep != std::string::npos) {
    std::string scheme = base::ToLower(repo.substr(0, sep));
    for (const char* known : {"https", "ssh", "git", "file", "git+ssh", "ssh+git"}) {
      if (scheme == known) return true;
    }
    return false;
  }
  return repo.find("::") == std::string::npos;
}

// The configuration of a clone that the cache made, written anew before each use of a clone
// found on disk, so that nothing set there since (an alias of the address, a filter, an
// include) takes part; the address is set after it.
std::string cloneConfig() {
  return "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
         "\tlogallrefupdates = true\n[remote \"origin\"]\n"
         "\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
}

// Whether `dir` holds a clone in the form that git clone makes: a real ".git" folder that
// borrows nothing from another repository.
bool plainClone(const std::string& dir) {
  struct stat st;
  std::string git = base::JoinPath(dir, ".git");
  if (::lstat(git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return !base::Exists(base::JoinPath(git, "commondir"));
}

// An exclusive lock on a clone folder's lock file, seen by every process; released when
// dropped.
class folderLock {
 public:
  ~folderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  static base::Result<std::unique_ptr<folderLock>> Take(const base::Context& ctx,
                                                        const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, base::kFileMode);
    if (fd < 0) return base::Errorf("cannot lock %s: %s", path, base::ErrnoText(errno));
    std::unique_ptr<folderLock> lock(new folderLock(fd));
    // Polled rather than blocking, so that a cancelled load stops waiting.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        return base::Errorf("cannot lock %s: %s", path, base::ErrnoText(errno));
      }
      if (!ctx.Sleep(std::chrono::milliseconds(50))) return *ctx.Err();
    }
    return lock;
  }

  // Whether the cache made the clone folder of this lock.
  bool Owned() const {
    char buf[sizeof kOwnedMark] = {};
    ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    return n == static_cast<ssize_t>(sizeof kOwnedMark - 1) && std::string(buf) == kOwnedMark;
  }

  base::Result<void> MarkOwned(const std::string& path) {
    std::string_view mark = kOwnedMark;
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, mark.data(), mark.size(), 0) != static_cast<ssize_t>(mark.size())) {
      return base::Errorf("cannot write %s: %s", path, base::ErrnoText(errno));
    }
    return base::Ok();
  }

 private:
  explicit folderLock(int fd) : fd_(fd) {}
  int fd_;
};

bool emptyDir(const std::string& path) {
  if (!base::IsDir(path)) return false;
  return ::rmdir(path.c_str()) == 0;
}

// The full commit name of `ref` in the clone: a branch of the remote before a tag before
// anything else git reads (a commit name, full or abbreviated).
base::Result<std::string> resolve(const gitRunner& git, const std::string& dir,
                                  const std::string& ref) {
  std::vector<std::string> candidates;
  if (ref.empty()) {
    candidates = {"origin/HEAD"};
  } else {
    candidates = {"origin/" + ref, "refs/tags/" + ref, ref};
  }
  for (const std::string& candidate : candidates) {
    ASSIGN_OR_RETURN(gitOutput out, git(dir, {"rev-parse", "--verify", "--quiet",
                                              "--end-of-options", candidate + "^{commit}"}));
    if (out.ok) return out.text;
  }
  if (ref.empty()) {
    return model::Error("cannot find the default branch; set 'ref' in the workspace");
  }
  ASSIGN_OR_RETURN(gitOutput branches, git(dir, {"branch", "-r", "--format=%(refname:lstrip=3)"}));
  std::vector<std::string> names;
  if (branches.ok) {
    for (const std::string& line : base::Lines(branches.text)) {
      for (const std::string& word : base::Split(base::TrimSpace(line), " ")) {
        if (!word.empty()) names.push_back(word);
      }
    }
  }
  return model::Errorf("unknown ref '%s' (branches: %s)", ref, base::Join(names, ", "));
}

}  // namespace

std::string Dir(const std::string& root, const std::string& name, const std::string& ref) {
  if (ref.empty()) return base::JoinPath(root, name);
  std::string safe;
  std::string_view rest = ref;
  size_t kept = 0;
  while (!rest.empty() && kept < 40) {
    size_t len = 0;
    uint32_t r = base::DecodeRune(rest, &len);
    safe += safeRefChar(r) ? std::string(rest.substr(0, len)) : "_";
    rest.remove_prefix(len);
    ++kept;
  }
  std::string digest = base::Sha256Hex(ref).substr(0, 8);
  return base::JoinPath(root, name + "@" + safe + "-" + digest);
}

std::string Redact(const std::string& repo) {
  if (userInfo(repo).empty()) return repo;
  return base::ParseUrl(repo)->String(/*redact=*/true);
}

bool Cache::enter(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!ctx.Wait(lock, cv_, [this] { return !busy_; })) return false;
  busy_ = true;
  return true;
}

void Cache::leave() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

void Cache::Refresh() {
  (void)enter(base::Context::Background());
  fetched_.clear();
  leave();
}

base::Result<Checkout> Cache::Get(const base::Context& ctx, std::ostream* log,
                                  const std::string& dir, const std::string& repo,
                                  const std::string& ref, bool no_symlinks) {
  // Git would take either for an option.
  if (repo.starts_with("-") || ref.starts_with("-")) {
    return model::Errorf("invalid git repository or ref: %s %s", Redact(repo), ref);
  }
  if (!repositoryAddress(repo)) {
    return model::Errorf(
        "unsupported git repository %q: use an https, ssh, git or file URL, host:path or a "
        "folder",
        Redact(repo));
  }
  if (!enter(ctx)) return *ctx.Err();
  auto out = get(ctx, log != nullptr ? *log : std::cerr, dir, repo, ref, no_symlinks);
  leave();
  return out;
}

base::Result<Checkout> Cache::get(const base::Context& ctx, std::ostream& log,
                                  const std::string& dir, const std::string& repo,
                                  const std::string& ref, bool no_symlinks) {
  if (base::LookPath("git").empty()) {
    return model::Error("git is needed for services with 'repo' in the workspace");
  }
  // The folder is removed and replaced below: it must be one that Dir made.
  if (!base::IsAbsPath(dir) || base::CleanPath(dir) != dir ||
      !RE2::FullMatch(base::BaseName(dir), cloneName())) {
    return base::Errorf("invalid clone folder %s", dir);
  }
  const std::string shown = Redact(repo);

  TRY(base::MakeDirs(base::DirName(dir)));
  ASSIGN_OR_RETURN(auto lock, folderLock::Take(ctx, dir + ".lock"));

  // Each clone and fetch has a time limit: a remote that never answers would hold the lock.
  std::pair<base::Context, base::CancelFunc> window = ctx.WithTimeout(limit_);
  gitRunner git(window.first);
  auto timedOut = [&] { return window.first.Done() && !ctx.Done(); };
  // Only a clone that the cache made is used: one that came with the workspace may be
  // configured to run anything.
  bool cloned_before = base::Exists(base::JoinPath(dir, ".git"));
  if (cloned_before && (!lock->Owned() || !plainClone(dir))) {
    return model::Errorf("cannot clone %s: %s already exists and is not a clone; remove it", shown,
                         dir);
  }
  if (cloned_before) TRY(base::WriteFile(base::JoinPath(dir, ".git/config"), cloneConfig()));
  if (overSsh(repo)) TRY(git.NoSshPrompts());

  if (!cloned_before) {
    if (base::Exists(dir) && !emptyDir(dir)) {
      if (!lock->Owned()) {
        return model::Errorf("cannot clone %s: %s already exists and is not a clone; remove it",
                             shown, dir);
      }
      TRY(base::RemoveAll(dir));
    }
    TRY(lock->MarkOwned(dir + ".lock"));
    auto cloned = git("", {"clone", "--quiet", "--no-checkout", "--", repo, dir});
    if (!cloned.ok() || !cloned->ok) {
      (void)base::RemoveAll(dir);
      if (ctx.Done()) return *ctx.Err();
      if (timedOut()) {
        return model::Errorf("cannot clone %s: no answer within %s", shown,
                             base::FormatDuration(limit_));
      }
      if (!cloned.ok()) return cloned.error();
      return model::Errorf("cannot clone %s: %s", shown, scrub(cloned->text, repo));
    }
    fetched_.insert(dir);
  } else if (fetched_.count(dir) == 0) {
    ASSIGN_OR_RETURN(gitOutput set, git(dir, {"remote", "set-url", "origin", repo}));
    if (!set.ok) return model::Errorf("%s: %s", dir, scrub(set.text, repo));
    auto fetch = git(dir, {"fetch", "--quiet", "--prune", "--tags", "--force", "origin"});
    if (ctx.Done()) return *ctx.Err();
    if (timedOut() || !fetch.ok() || !fetch->ok) {
      std::string why = timedOut()   ? "no answer within " + base::FormatDuration(limit_)
                        : fetch.ok() ? scrub(fetch->text, repo)
                                     : fetch.error().Text();
      // The remote's own words: shown printably.
      log << base::Printable(
          base::Format("warning: cannot fetch %s (%s); using the cached clone\n", shown, why));
      log.flush();
    }
    ASSIGN_OR_RETURN(gitOutput head, git(dir, {"remote", "set-head", "origin", "--auto"}));
    (void)head;
    // Also after a failed fetch: the next loads use the cached clone without trying again.
    fetched_.insert(dir);
  }
  // The rest works on the clone alone, with a limit of its own.
  window.second();
  window = ctx.WithTimeout(limit_);

  auto commit = resolve(git, dir, ref);
  if (!commit.ok()) {
    if (ctx.Done()) return *ctx.Err();
    return model::Errorf("%s: %v", shown, commit.error());
  }
  if (no_symlinks) {
    ASSIGN_OR_RETURN(gitOutput cfg, git(dir, {"config", "core.symlinks", "false"}));
    if (!cfg.ok) return model::Errorf("%s: %s", dir, scrub(cfg.text, repo));
  }
  ASSIGN_OR_RETURN(gitOutput co, git(dir, {"checkout", "--quiet", "--force", "--detach", *commit}));
  if (!co.ok) {
    return model::Errorf("cannot check out %s of %s: %s", *commit, shown, scrub(co.text, repo));
  }
  ASSIGN_OR_RETURN(gitOutput short_name, git(dir, {"rev-parse", "--short", *commit}));
  return Checkout{dir, ref, short_name.ok ? short_name.text : ""};
}

}  // namespace morlisk::gitcache
