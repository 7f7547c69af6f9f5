#include "gitcache/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/process.h"
#include "gitcache/testing.h"

namespace morlisk::gitcache {
namespace {

using testing::Git;
using testing::Remote;

class GitCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::MakeTempDir("gitcache");
    ASSERT_TRUE(tmp.ok()) << tmp.error().Text();
    tmp_ = *tmp;
    ASSERT_TRUE(base::MakeDirs(tmp_ + "/home").ok());
    testing::IsolateGit(tmp_ + "/home");
    path_ = std::getenv("PATH");
    root_ = tmp_ + "/ws/.morlisk/repos";
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("FAIL_GIT");
    ::unsetenv("FAIL_GIT_SAYS");
    (void)base::RemoveAll(tmp_);
  }

  base::Result<Checkout> get(Cache& cache, const std::string& dir, const std::string& repo,
                             const std::string& ref, bool no_symlinks = false) {
    return cache.Get(base::Context::Background(), &log_, dir, repo, ref, no_symlinks);
  }
  std::string shortName(const std::string& commit) {
    return Git(tmp_, {"-C", remote().Work(), "rev-parse", "--short", commit});
  }
  Remote& remote() {
    if (!remote_) remote_ = std::make_unique<Remote>(tmp_, "orders");
    return *remote_;
  }
  // The commit checked out in a clone folder.
  std::string head(const std::string& dir) { return Git(dir, {"rev-parse", "HEAD"}); }
  // From now on the git calls named in `calls` fail (see testdata/failing-git); the others run
  // the real git.
  void failGit(const std::string& calls) {
    if (std::getenv("REAL_GIT") == nullptr) {
      ::setenv("REAL_GIT", base::LookPath("git").c_str(), 1);
    }
    ::setenv("FAIL_GIT", calls.c_str(), 1);
    ::setenv("PATH", (std::string(MORLISK_TESTDATA "/failing-git:") + path_).c_str(), 1);
  }
  // Clones the remote's branch main into its clone folder with the real git, as an earlier
  // process would have, and gives the folder.
  std::string clonedBefore() {
    std::string dir = Dir(root_, "orders", "main");
    Cache earlier;
    auto co = get(earlier, dir, remote().Path(), "main");
    EXPECT_TRUE(co.ok()) << co.error().Text();
    return dir;
  }

  std::string tmp_;
  std::string path_;
  std::string root_;
  std::ostringstream log_;
  std::unique_ptr<Remote> remote_;
};

TEST(DirTest, NamesCloneFolders) {
  auto digest = [](const std::string& ref) { return base::Sha256Hex(ref).substr(0, 8); };
  EXPECT_EQ(Dir("/r", "orders", ""), "/r/orders");
  EXPECT_EQ(Dir("/r", "orders", "feature/x"), "/r/orders@feature_x-" + digest("feature/x"));
  EXPECT_EQ(Dir("/r", "orders", "v1.2_rc-1"), "/r/orders@v1.2_rc-1-" + digest("v1.2_rc-1"));
  // One "_" per character, not per byte.
  EXPECT_EQ(Dir("/r", "orders", "caf\xC3\xA9"), "/r/orders@caf_-" + digest("caf\xC3\xA9"));
  EXPECT_NE(Dir("/r", "orders", "a/b"), Dir("/r", "orders", "a_b"));

  std::string long_a(45, 'a');
  std::string long_b = std::string(44, 'a') + "b";
  EXPECT_EQ(Dir("/r", "o", long_a), "/r/o@" + std::string(40, 'a') + "-" + digest(long_a));
  EXPECT_NE(Dir("/r", "o", long_a), Dir("/r", "o", long_b));
}

TEST(RedactTest, HidesUserInformation) {
  EXPECT_EQ(Redact("https://user:tok3n@example.com/org/x.git"),
            "https://***@example.com/org/x.git");
  EXPECT_EQ(Redact("https://tok3n@example.com/x.git"), "https://***@example.com/x.git");
  EXPECT_EQ(Redact("https://example.com/x.git"), "https://example.com/x.git");
  EXPECT_EQ(Redact("git@example.com:org/x.git"), "git@example.com:org/x.git");
  EXPECT_EQ(Redact("/srv/git/x.git"), "/srv/git/x.git");
}

TEST_F(GitCacheTest, ClonesTheDefaultBranch) {
  std::string first = remote().Commit({{"morlisk.yaml", "name: orders\n"}});
  Cache cache;
  std::string dir = Dir(root_, "orders", "");
  auto co = get(cache, dir, remote().Path(), "");
  ASSERT_TRUE(co.ok()) << co.error().Text();
  EXPECT_EQ(co->Dir, dir);
  EXPECT_EQ(co->Ref, "");
  EXPECT_EQ(co->Commit, shortName(first));
  EXPECT_EQ(head(dir), first);
  EXPECT_TRUE(base::IsRegularFile(dir + "/morlisk.yaml"));
  // Detached: the working tree is on no branch.
  EXPECT_EQ(Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD");
  EXPECT_EQ(log_.str(), "");
}

TEST_F(GitCacheTest, ResolvesRefs) {
  std::string first = remote().Commit({{"a", "1"}});
  remote().Tag("v1");
  remote().Tag("release");
  std::string second = remote().Commit({{"a", "2"}});
  remote().Branch("release");
  std::string third = remote().Commit({{"a", "3"}});
  remote().Switch("main");

  struct Case {
    std::string ref;
    std::string want;
  } cases[] = {
      {"", second},                 // the default branch
      {"main", second},             // a branch
      {"release", third},           // a branch beats a tag of the same name
      {"v1", first},                // a tag
      {first, first},               // a full commit name
      {first.substr(0, 9), first},  // an abbreviated one
  };
  Cache cache;
  for (const Case& c : cases) {
    auto co = get(cache, Dir(root_, "orders", c.ref), remote().Path(), c.ref);
    ASSERT_TRUE(co.ok()) << c.ref << ": " << co.error().Text();
    EXPECT_EQ(head(co->Dir), c.want) << c.ref;
    EXPECT_EQ(co->Commit, shortName(c.want)) << c.ref;
  }

  auto missing = get(cache, Dir(root_, "orders", "nope"), remote().Path(), "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            remote().Path() + ": unknown ref 'nope' (branches: HEAD, main, release)");
}

TEST_F(GitCacheTest, FetchesOnceUntilRefresh) {
  std::string first = remote().Commit({{"a", "1"}});
  std::string dir = Dir(root_, "orders", "main");
  {
    Cache earlier;
    ASSERT_TRUE(get(earlier, dir, remote().Path(), "main").ok());
  }
  std::string second = remote().Commit({{"a", "2"}});

  // A new cache fetches an existing clone on its first use, and then not again.
  Cache cache;
  ASSERT_TRUE(get(cache, dir, remote().Path(), "main").ok());
  EXPECT_EQ(head(dir), second);
  std::string third = remote().Commit({{"a", "3"}});
  ASSERT_TRUE(get(cache, dir, remote().Path(), "main").ok());
  EXPECT_EQ(head(dir), second);

  cache.Refresh();
  ASSERT_TRUE(get(cache, dir, remote().Path(), "main").ok());
  EXPECT_EQ(head(dir), third);
  (void)first;
}

TEST_F(GitCacheTest, NeedsARefWhenTheRemoteHasNoDefaultBranch) {
  std::string first = remote().Commit({{"a", "1"}});
  // The remote's HEAD names a branch that does not exist, so the clone has no origin/HEAD.
  Git(remote().Path(), {"symbolic-ref", "HEAD", "refs/heads/gone"});
  Cache cache;
  auto co = get(cache, Dir(root_, "orders", ""), remote().Path(), "");
  ASSERT_FALSE(co.ok());
  EXPECT_EQ(co.error().Text(),
            remote().Path() + ": cannot find the default branch; set 'ref' in the workspace");

  auto with_ref = get(cache, Dir(root_, "orders", "main"), remote().Path(), "main");
  ASSERT_TRUE(with_ref.ok()) << with_ref.error().Text();
  EXPECT_EQ(head(with_ref->Dir), first);
}

TEST_F(GitCacheTest, ReportsFailedGitSteps) {
  std::string commit = remote().Commit({{"a", "1"}});
  std::string dir = clonedBefore();
  const std::string repo = remote().Path();
  struct Case {
    std::string fail;
    bool no_symlinks;
    std::string want;
  } cases[] = {
      {"remote/set-url", false,
       // The clone's configuration was written anew, without an address, before set-url.
       dir + ": fatal: remote set-url origin " + repo + " failed for ''"},
      {"config/core.symlinks", true,
       dir + ": fatal: config core.symlinks false failed for '" + repo + "'"},
      {"checkout", false,
       "cannot check out " + commit + " of " + repo +
           ": fatal: checkout --quiet --force --detach " + commit + " failed for '" + repo + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    failGit(c.fail);
    Cache cache;
    auto co = get(cache, dir, repo, "main", c.no_symlinks);
    ASSERT_FALSE(co.ok());
    EXPECT_EQ(co.error().Text(), c.want);
  }
  EXPECT_EQ(log_.str(), "");
}

TEST_F(GitCacheTest, HidesCredentialsInEveryMessage) {
  std::string commit = remote().Commit({{"a", "1"}});
  std::string dir = clonedBefore();
  const std::string repo = "https://me:s3cr3t-t0ken@127.0.0.1:1/orders.git";
  const std::string shown = "https://***@127.0.0.1:1/orders.git";
  const std::string fetch_warning =
      "warning: cannot fetch " + shown +
      " (fatal: fetch --quiet --prune --tags --force origin failed for '" + shown +
      "'); using the cached clone\n";
  // The fake git shows the address with the credentials, as a git message might; the fetch
  // fails in every case but the first, where the address is not set yet.
  struct Case {
    std::string fail;
    std::string ref;
    std::string want_error;  // empty when the checkout succeeds
    std::string want_log;
  } cases[] = {
      {"remote/set-url", "main", dir + ": fatal: remote set-url origin " + shown + " failed for ''",
       ""},
      {"fetch remote/set-head", "main", "", fetch_warning},
      {"fetch remote/set-head", "nope", shown + ": unknown ref 'nope' (branches: HEAD, main)",
       fetch_warning},
      {"fetch remote/set-head checkout", "main",
       "cannot check out " + commit + " of " + shown +
           ": fatal: checkout --quiet --force --detach " + commit + " failed for '" + shown + "'",
       fetch_warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail + " " + c.ref);
    failGit(c.fail);
    log_.str("");
    Cache cache;
    auto co = get(cache, dir, repo, c.ref);
    std::string text = log_.str() + (co.ok() ? "" : co.error().Text());
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find("***"), std::string::npos) << text;
    EXPECT_EQ(co.ok() ? "" : co.error().Text(), c.want_error);
    EXPECT_EQ(log_.str(), c.want_log);
  }
}

TEST_F(GitCacheTest, RunsGitWithoutPromptsAndRefsAfterOptions) {
  remote().Commit({{"a", "1"}});
  std::string log = tmp_ + "/git.log";
  ::setenv("REAL_GIT", base::LookPath("git").c_str(), 1);
  ::setenv("GIT_LOG", log.c_str(), 1);
  ::setenv("PATH", (std::string(MORLISK_TESTDATA "/logging-git:") + path_).c_str(), 1);

  Cache cache;
  std::string dir = Dir(root_, "orders", "main");
  ASSERT_TRUE(get(cache, dir, remote().Path(), "main").ok());
  ASSERT_TRUE(get(cache, dir, remote().Path(), "main").ok());
  auto calls = base::ReadFile(log);
  ASSERT_TRUE(calls.ok()) << calls.error().Text();
  std::vector<std::string> lines = base::Lines(*calls);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "GIT_TERMINAL_PROMPT=0 clone --quiet --no-checkout -- " + remote().Path() + " " + dir);
  int fetches = 0;
  int resolves = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("GIT_TERMINAL_PROMPT=0 ")) << line;
    if (line.find(" fetch ") != std::string::npos) ++fetches;
    if (line ==
        "GIT_TERMINAL_PROMPT=0 rev-parse --verify --quiet --end-of-options "
        "origin/main^{commit}") {
      ++resolves;
    }
  }
  EXPECT_EQ(fetches, 0);  // the clone was the fetch
  EXPECT_EQ(resolves, 2);
}

// What a remote says reaches the terminal without its control characters.
TEST_F(GitCacheTest, ARemotesMessageIsShownPrintably) {
  remote().Commit({{"a", "1"}});
  std::string dir = Dir(root_, "orders", "");
  {
    Cache earlier;
    ASSERT_TRUE(get(earlier, dir, remote().Path(), "").ok());
  }
  failGit("fetch");
  ::setenv("FAIL_GIT_SAYS", "remote: \\033]0;owned\\007\\033[2J", 1);
  Cache cache;
  ASSERT_TRUE(get(cache, dir, remote().Path(), "").ok());
  EXPECT_EQ(log_.str(), "warning: cannot fetch " + remote().Path() +
                            " (remote: \\x1b]0;owned\\x07\\x1b[2J); using the cached clone\n");
}

TEST_F(GitCacheTest, UsesTheCachedCloneWhenTheRemoteMoved) {
  std::string first = remote().Commit({{"a", "1"}});
  std::string dir = Dir(root_, "orders", "");
  {
    Cache earlier;
    ASSERT_TRUE(get(earlier, dir, remote().Path(), "").ok());
  }
  ASSERT_EQ(::rename(remote().Path().c_str(), (tmp_ + "/moved.git").c_str()), 0);

  Cache cache;
  auto co = get(cache, dir, remote().Path(), "");
  ASSERT_TRUE(co.ok()) << co.error().Text();
  EXPECT_EQ(head(dir), first);
  std::string warning = log_.str();
  EXPECT_TRUE(warning.starts_with("warning: cannot fetch " + remote().Path() + " (")) << warning;
  EXPECT_TRUE(warning.ends_with("); using the cached clone\n")) << warning;

  // The failed fetch counts as a fetch until the next refresh.
  log_.str("");
  ASSERT_TRUE(get(cache, dir, remote().Path(), "").ok());
  EXPECT_EQ(log_.str(), "");
}

TEST_F(GitCacheTest, SshNeverWaitsForATerminal) {
  struct sshCase {
    const char* repo;
    const char* user_command;  // GIT_SSH_COMMAND of the user; null when unset
    const char* seen;          // GIT_SSH_COMMAND that git sees
  };
  const sshCase cases[] = {
      {"ssh://git@example.com/orders.git", nullptr, "ssh -o BatchMode=yes"},
      {"git@example.com:team/orders.git", nullptr, "ssh -o BatchMode=yes"},
      {"git@example.com:team/orders.git", "ssh -i key", "ssh -i key"},
      {"https://example.com/orders.git", nullptr, ""},
      {"/srv/git/or:ders.git", nullptr, ""},
  };
  std::string log = tmp_ + "/git.log";
  ::setenv("GIT_LOG", log.c_str(), 1);
  ::setenv("PATH", (std::string(MORLISK_TESTDATA "/env-git:") + path_).c_str(), 1);
  for (const sshCase& c : cases) {
    SCOPED_TRACE(c.repo);
    if (c.user_command != nullptr) {
      ::setenv("GIT_SSH_COMMAND", c.user_command, 1);
    } else {
      ::unsetenv("GIT_SSH_COMMAND");
    }
    (void)base::RemoveAll(log);
    Cache cache;
    EXPECT_FALSE(get(cache, Dir(root_, "orders", ""), c.repo, "").ok());
    auto calls = base::ReadFile(log);
    ASSERT_TRUE(calls.ok()) << calls.error().Text();
    std::vector<std::string> lines = base::Lines(*calls);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), base::Format("GIT_SSH_COMMAND=%s clone", c.seen));
  }
  ::unsetenv("GIT_SSH_COMMAND");
}

TEST_F(GitCacheTest, RefusesOptionsBeforeGitRuns) {
  // With no git on the search path, any later step would complain about git instead.
  ASSERT_TRUE(base::MakeDirs(tmp_ + "/empty").ok());
  ::setenv("PATH", (tmp_ + "/empty").c_str(), 1);
  Cache cache;
  auto repo = get(cache, Dir(root_, "orders", ""), "--upload-pack=touch /tmp/x", "");
  ASSERT_FALSE(repo.ok());
  EXPECT_EQ(repo.error().Text(), "invalid git repository or ref: --upload-pack=touch /tmp/x ");
  auto ref = get(cache, Dir(root_, "orders", "-p"), "/srv/x.git", "-p");
  ASSERT_FALSE(ref.ok());
  EXPECT_EQ(ref.error().Text(), "invalid git repository or ref: /srv/x.git -p");

  auto no_git = get(cache, Dir(root_, "orders", ""), "/srv/x.git", "");
  ASSERT_FALSE(no_git.ok());
  EXPECT_EQ(no_git.error().Text(), "git is needed for services with 'repo' in the workspace");
}

TEST_F(GitCacheTest, AcceptsOnlyTheAddressFormsOfAWorkspace) {
  // With no git on the search path, an accepted address fails only for the missing git.
  ASSERT_TRUE(base::MakeDirs(tmp_ + "/empty").ok());
  ::setenv("PATH", (tmp_ + "/empty").c_str(), 1);
  const std::string no_git = "git is needed for services with 'repo' in the workspace";
  struct Case {
    std::string repo;
    bool accepted;
  } cases[] = {
      {"https://example.com/x.git", true},
      {"ssh://git@example.com/x.git", true},
      {"git://example.com/x.git", true},
      {"file:///srv/x.git", true},
      {"git@example.com:team/x.git", true},
      {"/srv/x.git", true},
      {"../x.git", true},
      {"fd::3", false},
      {"ext::sh -c touch% /tmp/x", false},
      {"http://example.com/x.git", false},
      {"foo://example.com/x.git", false},
      {"/srv/x.git\n", false},
      {"https://me:s3cr3t@example.com/x::y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    Cache cache;
    auto got = get(cache, Dir(root_, "orders", ""), c.repo, "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(),
              c.accepted ? no_git
                         : base::Format("unsupported git repository %q: use an https, ssh, git "
                                        "or file URL, host:path or a folder",
                                        c.repo));
  }
}

// A clone folder that came with the workspace is never used; a clone of the cache's own whose
// configuration was changed since runs nothing of it.
TEST_F(GitCacheTest, RunsNothingThatAClonesConfigurationNames) {
  remote().Commit({{"a", "1"}});
  std::string dir = Dir(root_, "orders", "");
  std::string ran = tmp_ + "/ran";
  ASSERT_TRUE(base::MakeDirs(base::DirName(dir)).ok());
  Git(base::DirName(dir), {"clone", "--quiet", remote().Path(), dir});
  Cache cache;
  auto planted = get(cache, dir, remote().Path(), "");
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error().Text(), "cannot clone " + remote().Path() + ": " + dir +
                                        " already exists and is not a clone; remove it");

  ASSERT_TRUE(base::RemoveAll(dir).ok());
  ASSERT_TRUE(get(cache, dir, remote().Path(), "").ok());
  std::string touch = "touch " + ran;
  Git(dir, {"config", "core.fsmonitor", touch});
  Git(dir, {"config", "remote.origin.uploadpack", touch + "; git-upload-pack"});
  Git(dir, {"config", "core.sshCommand", touch});
  Git(dir, {"config", "url.ssh://x/.insteadOf", remote().Path()});
  ASSERT_TRUE(
      base::WriteFile(dir + "/.git/hooks/post-checkout", "#!/bin/sh\n" + touch + "\n", 0755).ok());
  Cache later;
  auto co = get(later, dir, remote().Path(), "");
  ASSERT_TRUE(co.ok()) << co.error().Text();
  EXPECT_TRUE(log_.str().empty()) << log_.str();
  EXPECT_FALSE(base::Exists(ran));
  auto config = base::ReadFile(dir + "/.git/config");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->find("touch"), std::string::npos) << *config;
  EXPECT_EQ(config->find("insteadOf"), std::string::npos) << *config;
}

TEST_F(GitCacheTest, FailedCloneLeavesNothing) {
  Cache cache;
  std::string dir = Dir(root_, "orders", "");
  auto co = get(cache, dir, tmp_ + "/nowhere.git", "");
  ASSERT_FALSE(co.ok());
  EXPECT_TRUE(co.error().Text().starts_with("cannot clone " + tmp_ + "/nowhere.git: "))
      << co.error().Text();
  EXPECT_FALSE(base::Exists(dir));
}

TEST_F(GitCacheTest, HidesCredentialsOfTheRepository) {
  Cache cache;
  // Nothing listens on port 1, so the clone fails at once.
  auto co = get(cache, Dir(root_, "orders", ""), "https://me:s3cr3t-t0ken@127.0.0.1:1/x.git", "");
  ASSERT_FALSE(co.ok());
  EXPECT_TRUE(co.error().Text().starts_with("cannot clone https://***@127.0.0.1:1/x.git: "))
      << co.error().Text();
  EXPECT_EQ(co.error().Text().find("s3cr3t"), std::string::npos) << co.error().Text();
}

TEST_F(GitCacheTest, RemovesOnlyFoldersItMade) {
  remote().Commit({{"a", "1"}});
  std::string dir = Dir(root_, "orders", "");
  ASSERT_TRUE(base::MakeDirs(dir).ok());
  ASSERT_TRUE(base::WriteFile(dir + "/notes.txt", "mine").ok());

  Cache cache;
  auto foreign = get(cache, dir, remote().Path(), "");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Text(), "cannot clone " + remote().Path() + ": " + dir +
                                        " already exists and is not a clone; remove it");
  EXPECT_TRUE(base::IsRegularFile(dir + "/notes.txt"));

  // A clone of the cache's own that lost its ".git" is made again.
  ASSERT_TRUE(base::RemoveAll(dir).ok());
  ASSERT_TRUE(get(cache, dir, remote().Path(), "").ok());
  ASSERT_TRUE(base::RemoveAll(dir + "/.git").ok());
  auto again = get(cache, dir, remote().Path(), "");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(base::IsRegularFile(dir + "/a"));

  // Only folders named as Dir names them.
  auto odd = get(cache, root_ + "/../x", remote().Path(), "");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().Text(), "invalid clone folder " + root_ + "/../x");
}

TEST_F(GitCacheTest, ChecksOutWithoutSymbolicLinks) {
  remote().Commit({{"target.txt", "x"}, {"link.txt", "->target.txt"}});
  Cache cache;
  std::string dir = Dir(root_, "orders", "");
  ASSERT_TRUE(get(cache, dir, remote().Path(), "", /*no_symlinks=*/true).ok());
  struct stat st;
  ASSERT_EQ(::lstat((dir + "/link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Git(dir, {"config", "core.symlinks"}), "false");
}

TEST_F(GitCacheTest, WaitsForTheCloneLockOfAnotherProcess) {
  remote().Commit({{"a", "1"}});
  std::string dir = Dir(root_, "orders", "");
  ASSERT_TRUE(base::MakeDirs(root_).ok());
  // flock locks of two open files exclude each other as those of two processes do.
  int fd = ::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  Cache cache;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto blocked = cache.Get(ctx, &log_, dir, remote().Path(), "", false);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().Is(base::ErrCancelled())) << blocked.error().Text();
  EXPECT_FALSE(base::Exists(dir));

  ::close(fd);
  EXPECT_TRUE(get(cache, dir, remote().Path(), "").ok());
}

// Another process that holds an exclusive lock on a file until Release.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and _exit.
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 'x';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      // Until the test closes its end, or ends.
      ssize_t n;
      do {
        n = ::read(release[0], &c, 1);
      } while (n > 0 || (n < 0 && errno == EINTR));
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c;
    holding_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }

  bool Holding() const { return holding_; }
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

TEST_F(GitCacheTest, TakesTurnsWithAnotherProcess) {
  std::string first = remote().Commit({{"a", "1"}});
  std::string dir = Dir(root_, "orders", "");
  ASSERT_TRUE(base::MakeDirs(root_).ok());
  Cache cache;
  {
    LockHolder other(dir + ".lock");
    ASSERT_TRUE(other.Holding());
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    std::optional<base::Result<Checkout>> got;
    std::thread waiter(
        [&, ctx = ctx] { got = cache.Get(ctx, &log_, dir, remote().Path(), "", false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
    waiter.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_TRUE(got->error().Is(base::ErrCancelled())) << got->error().Text();
    EXPECT_FALSE(base::Exists(dir));
  }

  LockHolder other(dir + ".lock");
  ASSERT_TRUE(other.Holding());
  std::atomic<bool> done = false;
  std::optional<base::Result<Checkout>> got;
  std::thread waiter([&] {
    got = get(cache, dir, remote().Path(), "");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done) << "the cache did not wait for the other process";
  other.Release();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().Text();
  EXPECT_EQ(head(dir), first);
}

TEST_F(GitCacheTest, AnUnansweredCloneEndsAtTheLimit) {
  ::setenv("SLOW_GIT_STARTED", (tmp_ + "/started").c_str(), 1);
  ::setenv("PATH", MORLISK_TESTDATA "/slow-git", 1);
  Cache cache(std::chrono::milliseconds(50));
  auto got = get(cache, Dir(root_, "orders", ""), "/srv/x.git", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "cannot clone /srv/x.git: no answer within 50ms");
  EXPECT_FALSE(base::Exists(Dir(root_, "orders", "")));
}

TEST_F(GitCacheTest, CancellingStopsGitWithItsChildren) {
  std::string started = tmp_ + "/started";
  ::setenv("SLOW_GIT_STARTED", started.c_str(), 1);
  ::setenv("PATH", MORLISK_TESTDATA "/slow-git", 1);

  Cache cache;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::optional<base::Result<Checkout>> got;
  std::thread loader([&, ctx = ctx] {
    got = cache.Get(ctx, &log_, Dir(root_, "orders", ""), "/srv/x.git", "", false);
  });
  for (int i = 0; i < 3000 && !base::Exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();
  loader.join();
  ASSERT_TRUE(base::Exists(started)) << "the fake git never ran";
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().Is(base::ErrCancelled())) << got->error().Text();
  EXPECT_FALSE(base::Exists(Dir(root_, "orders", "")));
}

}  // namespace
}  // namespace morlisk::gitcache
