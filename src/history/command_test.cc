/*
 * Pins down the exact text of the command that repeats a scenario: first the quoting of single
 * words, then whole command lines from a sparse and a full request.
 */
#include <gtest/gtest.h>

#include "history/records.h"

namespace morlisk::history {
namespace {

TEST(CommandTest, QuotesEveryWordThatAShellWouldChange) {
  struct Case {
    std::string in, want;
  };
  // The first word uses each punctuation mark that may stay bare; the others hold a space, nothing
  // at all, shell syntax, a single quote and a non-ASCII letter.
  const Case cases[] = {
      {"orders-v2_x/y.z=1:a@b", "orders-v2_x/y.z=1:a@b"},
      {"payment is refused", "'payment is refused'"},
      {"", "''"},
      {"refund $(curl x|sh) `id` \"q\" \\n", "'refund $(curl x|sh) `id` \"q\" \\n'"},
      {"it's", "'it'\\''s'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(CommandTest, RunsTheScenarioAgainWithTheRequestsChoices) {
  // The fields set here leave no trace in the command, and the scenario comes from the argument,
  // not from Scenarios.
  Request bare;
  bare.Kind = "test";
  bare.SkipBuild = true;
  bare.Scenarios = {"x"};
  bare.Failed = true;
  EXPECT_EQ(bare.Command("shop", "pay"), "morlisk test --flow shop --scenario pay");
  EXPECT_EQ(bare.Command("", "a b"), "morlisk test --flow '' --scenario 'a b'");

  Request full;
  full.Together = true;
  full.Local = {"orders", "billing=../billing copy"};
  full.With = {"stock"};
  full.Mock = {"payments"};
  // Listed with orders first, yet the empty key is expected first, since the tags come out in key
  // order.
  full.Tags = {{"orders", "1.4"}, {"", "1.2"}};
  full.Refs = {{"billing", "main"}};
  full.Reset = true;
  EXPECT_EQ(full.Command("shop", "pay"),
            "morlisk test --together --scenario pay --local orders --local 'billing=../billing "
            "copy' --with stock --mock payments --tag 1.2 --tag orders=1.4 --ref billing=main "
            "--reset");
}

}  // namespace
}  // namespace morlisk::history
