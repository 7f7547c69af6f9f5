// What the benchmark programs share: refusing input that would time the wrong path, and a
// main that fails the program when a benchmark refused.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace morlisk::bench {

// Set when a benchmark refused its input.
inline bool refused = false;

inline void Refuse(benchmark::State& state, const char* program, const std::string& why) {
  refused = true;
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  state.SkipWithError(why.c_str());
}

inline int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return refused ? 1 : 0;
}

}  // namespace morlisk::bench
