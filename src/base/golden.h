// Golden files for tests: the expected output lives in a file beside the test; running the
// tests with MORLISK_UPDATE_GOLDEN set writes the current output there instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.h"

namespace morlisk::base {

inline void ExpectGolden(const std::string& path, const std::string& got) {
  if (std::getenv("MORLISK_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(WriteFile(path, got).ok()) << path;
  }
  auto want = ReadFile(path);
  ASSERT_TRUE(want.ok()) << want.error().Text();
  EXPECT_EQ(got, *want) << "differs from " << path << " (MORLISK_UPDATE_GOLDEN=1 rewrites it)";
}

}  // namespace morlisk::base
