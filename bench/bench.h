// What the benchmark programs share: refusing input that would time the wrong path, and a
// main that fails the program when a benchmark refused.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "model/records.h"
#include "model/workspace.h"

namespace morlisk::bench {

// Set when a benchmark refused its input.
inline bool refused = false;

inline void Refuse(benchmark::State& state, const char* program, const std::string& why) {
  refused = true;
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  state.SkipWithError(why.c_str());
}

// Adds a service read from its manifest's text to a workspace held in memory (folder
// /bench/services/<name>); gives the manifest's decoding error.
inline std::string AddService(morlisk::model::LoadedWorkspace& ws, const std::string& name,
                              const std::string& manifest) {
  auto decoded = morlisk::model::DecodeService(manifest);
  if (!decoded.ok()) return decoded.error().Text();
  decoded->ApplyDefaults();
  auto svc = std::make_shared<morlisk::model::LoadedService>();
  svc->Name = name;
  svc->Dir = "/bench/services/" + name;
  svc->FromPath = true;
  svc->Manifest = std::make_shared<const morlisk::model::Service>(std::move(*decoded));
  ws.Services[name] = std::move(svc);
  return "";
}

// A workspace held in memory at /bench (namespace "bench", default tag "latest") with n
// services named name(i) and read from manifest(i); gives the first problem, "" for none.
inline std::string Workspace(morlisk::model::LoadedWorkspace& ws, int n,
                             const std::function<std::string(int)>& name,
                             const std::function<std::string(int)>& manifest) {
  ws.File = "/bench/morlisk-workspace.yaml";
  auto workspace = std::make_shared<morlisk::model::Workspace>();
  workspace->Cluster.Namespace = "bench";
  workspace->Defaults.ImageTag = "latest";
  ws.Workspace = workspace;
  for (int i = 0; i < n; ++i) {
    std::string problem = AddService(ws, name(i), manifest(i));
    if (!problem.empty()) return problem;
  }
  return "";
}

inline int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return refused ? 1 : 0;
}

}  // namespace morlisk::bench
