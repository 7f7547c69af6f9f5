/*
 * Checks how texts select scenarios and how a flow is cut down to a selection. Make builds a
 * catalog of two parsed flows in memory, Selected lists the scenario names that a selection
 * accepts, and Kept lists those left in a flow after Only. The expected results rest on the line
 * numbers of kShop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvinth/catalog.h"
#include "corvinth/parser.h"

namespace morlisk::corvinth {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kShop[] =
    "@flow('shop')\n"                        // 1
    "\n"                                     // 2
    "Scenario: Pay by card\n"                // 3
    "  When [HTTP] GET /x inputs [api]\n"    // 4
    "  Then [api] [HTTP] responds 200\n"     // 5
    "@depends('Pay by card')\n"              // 6
    "Scenario: Refund the card payment\n"    // 7
    "  When [HTTP] GET /x inputs [api]\n"    // 8
    "  Then [api] [HTTP] responds 200\n"     // 9
    "\n"                                     // 10
    "@depends('Refund the card payment')\n"  // 11
    "Scenario: Zahlung mit Überweisung\n"    // 12
    "  When [HTTP] GET /<n> inputs [api]\n"  // 13
    "  Then [api] [HTTP] responds 200\n"     // 14
    "Examples:\n"                            // 15
    "  | n |\n"                              // 16
    "  | 1 |\n"                              // 17
    "  | 2 |\n"                              // 18
    "\n"                                     // 19
    "Scenario: card\n"                       // 20
    "  When [HTTP] GET /x inputs [api]\n"    // 21
    "  Then [api] [HTTP] responds 200\n";    // 22

// A catalog of two flows made in memory, as Load makes it.
Catalog Make() {
  Catalog c;
  auto shop = std::make_shared<Flow>();
  shop->Name = "shop";
  // The directories in this path let the tests select by a tail of it, such as
  // "pay/shop.corvinth".
  auto [file, diags] = Parse("teams/pay/shop.corvinth", kShop);
  EXPECT_THAT(diags, IsEmpty());
  shop->Files.push_back(std::make_shared<File>(std::move(file)));
  auto other = std::make_shared<Flow>();
  other->Name = "other";
  auto [file2, diags2] =
      Parse("other.corvinth",
            "@flow('other')\n\nScenario: pay by card twice\n"
            "  When [HTTP] GET /x inputs [api]\n  Then [api] [HTTP] responds 200\n");
  other->Files.push_back(std::make_shared<File>(std::move(file2)));
  c.Flows["shop"] = shop;
  c.Flows["other"] = other;
  return c;
}

std::vector<std::string> Selected(const Catalog& c, const std::vector<std::string>& texts) {
  auto sel = c.Select(texts);
  EXPECT_TRUE(sel.ok()) << sel.error().Text();
  std::vector<std::string> out;
  // The failure is already recorded above; returning here avoids reading a selection that does not
  // exist.
  if (!sel.ok()) return out;
  for (const auto& [name, flow] : c.Flows) {
    for (const FilePtr& f : flow->Files) {
      for (const ScenarioPtr& sc : f->Scenarios) {
        if ((*sel)(*f, *sc)) out.push_back(sc->Name);
      }
    }
  }
  return out;
}

TEST(Select, ByNamePartPatternAndPlace) {
  Catalog c = Make();
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"PAY BY CARD"}, {"Pay by card"}},           // a full name wins over parts
      {{"card pay"}, {"Refund the card payment"}},  // a part, when no name is whole
      {{"zahlung mit überweisung"}, {"Zahlung mit Überweisung (1)", "Zahlung mit Überweisung (2)"}},
      {{"Zahlung mit ÜBERWEISUNG (2)"}, {"Zahlung mit Überweisung (2)"}},
      {{"pay*"}, {"pay by card twice", "Pay by card"}},
      {{"shop.corvinth:8"}, {"Refund the card payment"}},
      {{"pay/shop.corvinth:6"}, {"Pay by card"}},  // a tag line belongs to the one above
      {{".\\pay\\shop.corvinth:17"}, {"Zahlung mit Überweisung (1)"}},
      {{"./teams/pay/shop.corvinth:15"},
       {"Zahlung mit Überweisung (1)", "Zahlung mit Überweisung (2)"}},
      {{"shop.corvinth:99"}, {"card"}},
      {{"card", "refund"}, {"Refund the card payment", "card"}},
  };
  for (const Case& cs : cases) {
    EXPECT_THAT(Selected(c, cs.texts), ::testing::UnorderedElementsAreArray(cs.want))
        << cs.texts[0];
  }
  // No texts is not an error; the selection simply accepts nothing.
  EXPECT_THAT(Selected(c, {}), IsEmpty());
}

TEST(Select, FailsForATextThatSelectsNothing) {
  Catalog c = Make();
  for (const char* text : {"shop.corvinth:2", "shop.corvinth:0", "ops.corvinth:3", "nothing"}) {
    // "card" alone would succeed; one text without a match fails the whole call, and the message
    // names that text.
    auto sel = c.Select({"card", text});
    ASSERT_FALSE(sel.ok()) << text;
    EXPECT_EQ(sel.error().Text(),
              std::string("no scenario is '") + text +
                  "': use its name, a part of it or file:line (morlisk flows lists the files)");
  }
}

std::vector<std::string> Kept(const FlowPtr& flow) {
  std::vector<std::string> out;
  for (const FilePtr& f : flow->Files) {
    for (const ScenarioPtr& sc : f->Scenarios) out.push_back(sc->Name);
  }
  return out;
}

TEST(Only, KeepsWhatTheSelectedDependOn) {
  Catalog c = Make();
  const FlowPtr& shop = c.Flows.at("shop");
  // Row (2) depends on the refund, which in turn depends on the payment, so the whole chain is
  // kept. Row (1) is left out, as nothing kept depends on it.
  EXPECT_THAT(Kept(shop->Only(*c.Select({"Zahlung mit Überweisung (2)"}))),
              ElementsAre("Pay by card", "Refund the card payment", "Zahlung mit Überweisung (2)"));
  EXPECT_THAT(Kept(shop->Only(*c.Select({"Pay by card"}))), ElementsAre("Pay by card"));
  // "twice" occurs only in the other flow, so the shop file keeps no scenario and is dropped.
  EXPECT_TRUE(shop->Only(*c.Select({"twice"}))->Files.empty());
  // The scenarios are shared with the catalog, which keeps all of its own.
  EXPECT_EQ(shop->Only(*c.Select({"card"}))->Files[0]->Scenarios[0].get(),
            shop->Files[0]->Scenarios[4].get());
  EXPECT_EQ(shop->Files[0]->Scenarios.size(), 5u);
}

}  // namespace
}  // namespace morlisk::corvinth
