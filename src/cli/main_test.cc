/*
 * Runs the built program with --version and checks that it exits with 0 and that its standard
 * output is exactly the version line.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "cli/version.h"

namespace {

TEST(Main, PrintsVersion) {
  morlisk::base::Command cmd;
  cmd.program = MORLISK_BINARY;
  cmd.args = {"--version"};
  auto r = morlisk::base::Run(morlisk::base::Context::Background(), cmd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, std::string("morlisk version ") + MORLISK_VERSION + "\n");
}

}  // namespace
