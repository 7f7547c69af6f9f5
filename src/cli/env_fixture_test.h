// The depot workspace of the engine's tests with the fake tool kit in place of docker, kind and
// kubectl, for the tests that run the commands which drive the engine.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "cli/testing.h"
#include "execx/testing.h"

namespace morlisk::cli::envtest {

inline const std::string kDepot = std::string(MORLISK_SOURCE_ROOT) + "/src/engine/testdata/depot";
inline const std::vector<std::string> kInDepot = {"--context", "kind-morlisk", "-n", "depot"};

inline std::vector<std::string> InDepot(std::vector<std::string> args) {
  std::vector<std::string> all = kInDepot;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The depot workspace and the fake tools, with the cluster "morlisk" listed by kind.
struct Env {
  clitest::TempDir dir;
  execx::faketest::FakeTools world;
  std::string ws = clitest::CopyTree(kDepot, dir.path());

  Env() {
    (void)base::MakeDirs(world.cache() + "/morlisk/kube");
    (void)base::WriteFile(world.cache() + "/morlisk/kube/morlisk.yaml", "apiVersion: v1\n");
  }
  clitest::Outcome Run(const std::vector<std::string>& args) {
    std::map<std::string, std::string> env = world.Env();
    env.erase("KUBECONFIG");
    return clitest::RunMorlisk(ws, args, env);
  }
  std::vector<std::string> Tools(const std::string& tool) const {
    std::vector<std::string> out;
    for (const auto& c : world.Journal())
      if (c.tool == tool) out.push_back(c.Line());
    return out;
  }
};

inline std::string Listed() {
  return execx::faketest::Rule("kind", {"get", "clusters"}, R"({"stdout":"morlisk\n"})");
}

}  // namespace morlisk::cli::envtest
