// Running the built morlisk program in tests: in a folder of the test's choice, with a PATH,
// HOME and cache folder of its own so that the machine's tools and files never leak in.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"

namespace morlisk::cli::clitest {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The environment every run gets: only the system folders on PATH, and a home of its own.
inline std::map<std::string, std::string> Environment(const std::string& home) {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", home},
          {"XDG_CACHE_HOME", home + "/.cache"},
          {"GIT_CONFIG_GLOBAL", "/dev/null"},
          {"GIT_CONFIG_NOSYSTEM", "1"},
          {"LANG", "C"}};
}

inline base::Command MorliskCommand(const std::string& dir, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env) {
  base::Command cmd;
  cmd.program = MORLISK_BINARY;
  cmd.args = args;
  cmd.dir = dir;
  cmd.env = env;
  cmd.clear_env = true;
  return cmd;
}

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    auto d = base::MakeTempDir("morlisk-cli-");
    EXPECT_TRUE(d.ok());
    if (d.ok()) path_ = *d;
  }
  ~TempDir() {
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs morlisk in `dir` and gives its exit status and output.
inline Outcome RunMorlisk(const std::string& dir, const std::vector<std::string>& args,
                          std::map<std::string, std::string> env = {}) {
  TempDir home;
  std::map<std::string, std::string> all = Environment(home.path());
  for (auto& [k, v] : env) all[k] = v;
  auto r = base::Run(base::Context::Background(), MorliskCommand(dir, args, all));
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok()) return {};
  return {r->exit_code, r->out, r->err};
}

// Copies a fixture tree so that a test may change it or let the program write into it.
inline std::string CopyTree(const std::string& from, const std::string& to) {
  base::Command cp;
  cp.program = "/bin/cp";
  cp.args = {"-R", from + "/.", to};
  auto r = base::Run(base::Context::Background(), cp);
  EXPECT_TRUE(r.ok() && r->ok()) << from;
  return to;
}

}  // namespace morlisk::cli::clitest
