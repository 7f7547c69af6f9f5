// Real git repositories for tests: a git configuration of the test's own, so that the
// machine's never leaks in, and bare remotes filled through a working clone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace morlisk::gitcache::testing {

// Points HOME and git's global and system configuration away from the user's, for the whole
// test program; `home` must exist.
inline void IsolateGit(const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
}

// Runs the real git in `dir` and gives its trimmed standard output; a failure fails the test.
inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  static const std::string real = base::LookPath("git");
  base::Command cmd;
  cmd.program = real;
  cmd.args = {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = dir;
  auto res = base::Run(base::Context::Background(), cmd);
  if (!res.ok()) {
    ADD_FAILURE() << res.error().Text();
    return "";
  }
  if (!res->ok()) ADD_FAILURE() << "git " << base::Join(args, " ") << ": " << res->err;
  return std::string(base::TrimSpace(res->out));
}

// A bare repository `<parent>/<name>.git` whose branch main and other refs are made through the
// working clone `<parent>/<name>-work`.
class Remote {
 public:
  Remote(const std::string& parent, const std::string& name)
      : bare_(parent + "/" + name + ".git"), work_(parent + "/" + name + "-work") {
    Git(parent, {"init", "--quiet", "--bare", "-b", "main", bare_});
    Git(parent, {"init", "--quiet", "-b", "main", work_});
    Git(work_, {"remote", "add", "origin", bare_});
  }

  const std::string& Path() const { return bare_; }
  const std::string& Work() const { return work_; }

  // Writes the files (path to content; a content beginning "->" makes a symbolic link to the
  // rest), commits them on the current branch, pushes it and gives the commit's full name.
  std::string Commit(const std::map<std::string, std::string>& files,
                     const std::string& message = "change") {
    for (const auto& [path, content] : files) {
      std::string full = work_ + "/" + path;
      EXPECT_TRUE(base::MakeDirs(base::DirName(full)).ok());
      if (content.starts_with("->")) {
        (void)base::RemoveAll(full);
        EXPECT_EQ(::symlink(content.substr(2).c_str(), full.c_str()), 0) << full;
      } else {
        EXPECT_TRUE(base::WriteFile(full, content).ok());
      }
    }
    Git(work_, {"add", "--all"});
    Git(work_, {"commit", "--quiet", "--allow-empty", "-m", message});
    std::string branch = Git(work_, {"symbolic-ref", "HEAD"});
    Git(work_, {"push", "--quiet", "--force", "origin", branch + ":" + branch});
    return Git(work_, {"rev-parse", "HEAD"});
  }

  // Starts a branch at the current commit and switches to it.
  void Branch(const std::string& name) {
    Git(work_, {"checkout", "--quiet", "-b", name});
    Git(work_, {"push", "--quiet", "origin", "refs/heads/" + name + ":refs/heads/" + name});
  }
  void Switch(const std::string& name) { Git(work_, {"checkout", "--quiet", name}); }
  // A lightweight tag at the current commit.
  void Tag(const std::string& name) {
    Git(work_, {"tag", name});
    Git(work_, {"push", "--quiet", "--force", "origin", "refs/tags/" + name});
  }

 private:
  std::string bare_;
  std::string work_;
};

}  // namespace morlisk::gitcache::testing
