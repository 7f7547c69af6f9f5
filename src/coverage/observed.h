// The contract points that one test run exercised, from its recorded events.
#pragma once

#include <vector>

#include "coverage/coverage.h"
#include "runner/records.h"

namespace morlisk::coverage {

// Sorted, without duplicates. A service counts only where it ran for real in the case's flow
// (Versions of the result names it); mocked answers and messages count for nothing.
std::vector<Point> Observed(const model::LoadedWorkspace& ws, const runner::Result& result);

}  // namespace morlisk::coverage
