/*
 * Checks the catalog on small .corvinth files written to a temporary folder: which files are
 * found, how they group into flows, which scenario or file an error lands on, and what the flow
 * accessors report. Text, Ok and Bad build the samples, MustLoad loads them, and Broken and Get
 * show the two sides of the same split. MustLoad passes no checker unless told to, so errors there
 * come from parsing alone; the tests about checks, cancelling and counts call Load themselves or
 * hand in a checker.
 */
#include "corvinth/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"

namespace morlisk::corvinth {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A workspace folder in a temporary folder, with scenario files written by the tests.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("corvinth-catalog");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    // The workspace file is named but never written. A non-empty File is enough for Load to give
    // the parser a root, which RefusesScenarioFilesThatLinkOutOfTheWorkspace depends on.
    ws_.File = root_ + "/morlisk-workspace.yaml";
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  std::string Write(const std::string& rel, const std::string& text) {
    std::string path = root_ + "/" + rel;
    EXPECT_TRUE(base::MakeDirs(base::DirName(path)).ok());
    EXPECT_TRUE(base::WriteFile(path, text).ok());
    return path;
  }

  // The empty default checker replaces Load's own default, so the unknown service [api] in the
  // samples raises no error.
  Catalog MustLoad(const std::vector<std::string>& flows = {}, const Checker& checker = {}) {
    // Paths in messages relative to the workspace, as the command line shows them.
    Namer namer = [this](const std::string& p) { return *base::RelPath(root_, p); };
    std::string cwd = std::filesystem::current_path().string();
    // The parser is given the namer's relative paths, so the working folder must be the workspace
    // during the load. It is put back before the result is looked at, so a load that returns an
    // error does not leave the next test elsewhere.
    std::filesystem::current_path(root_);
    auto c = Load(ws_, {root_}, namer, flows, checker);
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : Catalog{};
  }

  std::string root_;
  model::LoadedWorkspace ws_;
};

std::string Text(const std::string& flow, const std::vector<std::string>& scenarios) {
  std::string s = flow.empty() ? "" : "@flow('" + flow + "')\n";
  s += "\n";
  for (const std::string& sc : scenarios) s += sc + "\n";
  return s;
}

std::string Ok(const std::string& name) {
  return "Scenario: " + name +
         "\n  When [HTTP] GET /x inputs [api]\n  Then [api] [HTTP] responds 200\n";
}

std::string Bad(const std::string& name) {
  return "Scenario: " + name +
         "\n  When [HTTP] GET /x inputs [api]\n  Then [api] [HTTP] nonsense\n";
}

std::vector<std::string> Names(const FlowPtr& flow) {
  std::vector<std::string> out;
  for (const FilePtr& f : flow->Files) {
    for (const ScenarioPtr& sc : f->Scenarios) out.push_back(f->Path + ":" + sc->Name);
  }
  return out;
}

TEST_F(CatalogTest, DiscoverSkipsToolFoldersBelowTheGivenOnes) {
  Write("a.corvinth", "");
  Write("node_modules/b.corvinth", "");
  Write(".git/c.corvinth", "");
  Write("sub/d.corvinth", "");
  Write("sub/notes.txt", "");
  Write("sub/testdata/e.corvinth", "");
  Write("target/f.corvinth", "");
  Write(".morlisk/g.corvinth", "");
  // Entering this link would lead back to the root and round again.
  std::filesystem::create_directory_symlink(root_, root_ + "/sub/loop");

  auto found = Discover({root_});
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_THAT(*found, ElementsAre(root_ + "/a.corvinth", root_ + "/sub/d.corvinth"));

  // The skip list does not apply to a folder that is itself given, nor the extension to a file
  // that is.
  EXPECT_THAT(*Discover({root_ + "/node_modules"}),
              ElementsAre(root_ + "/node_modules/b.corvinth"));
  EXPECT_THAT(*Discover({root_ + "/sub/notes.txt"}), ElementsAre(root_ + "/sub/notes.txt"));
  // The same file twice is kept once, under its first spelling.
  EXPECT_THAT(*Discover({root_ + "/sub/../a.corvinth", root_}),
              ElementsAre(root_ + "/sub/../a.corvinth", root_ + "/sub/d.corvinth"));
  EXPECT_EQ(Discover({root_ + "/missing"}).error().Text(), root_ + "/missing: not found");
}

TEST_F(CatalogTest, GroupsFilesByFlowAndAttributesErrors) {
  Write("b.corvinth", Text("shop", {Ok("b1"), Bad("b2")}));
  Write("a.corvinth", Text("shop", {Ok("a1")}));
  Write("c.corvinth", Text("other", {Bad("c1")}));
  Write("none.corvinth", Text("", {Ok("n1")}));
  Write("two.corvinth", "@flow('x')\n@flow('y')\n\n" + Ok("t1"));
  // The target does not exist, so the link is no folder; its name gets it discovered, and reading
  // it fails.
  std::filesystem::create_symlink(root_ + "/gone", root_ + "/dangling.corvinth");
  Catalog c = MustLoad();

  EXPECT_THAT(c.Names(), ElementsAre("other", "shop"));
  EXPECT_EQ(c.Files.size(), 6u);
  const FlowPtr& shop = c.Flows.at("shop");
  ASSERT_EQ(shop->Files.size(), 2u);
  EXPECT_EQ(shop->Files[0]->Path, "a.corvinth");
  EXPECT_EQ(shop->Files[1]->Path, "b.corvinth");

  std::vector<corvinth::Broken> broken = c.Broken("shop");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].Scenario->Name, "b2");
  ASSERT_EQ(broken[0].Errors.size(), 1u);
  EXPECT_THAT(broken[0].Errors[0], ::testing::StartsWith("b.corvinth:9: error: cannot understand"));

  auto runnable = c.Get("shop");
  ASSERT_TRUE(runnable.ok());
  EXPECT_THAT(Names(*runnable), ElementsAre("a.corvinth:a1", "b.corvinth:b1"));
  // The catalog is not changed by narrowing.
  EXPECT_EQ(c.Flows.at("shop")->Files[1]->Scenarios.size(), 2u);

  auto other = c.Get("other");
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(other.error().Text(),
              ::testing::MatchesRegex("flow 'other' has 1 error\\(s\\); fix them first \\(morlisk "
                                      "check\\):\n  c\\.corvinth:5: error: cannot understand .*"));
  EXPECT_EQ(c.Get("nope").error().Text(),
            "flow 'nope' not found in 6 .corvinth file(s). Available: other, shop");

  // Files that join no flow are reported, never silently left out.
  std::vector<std::string> strays;
  for (const Stray& s : c.Strays) strays.push_back(s.Path + " " + std::to_string(s.Errors.size()));
  EXPECT_THAT(strays, ElementsAre("dangling.corvinth 1", "none.corvinth 1", "two.corvinth 1"));
  // Five errors: b2, c1 and one for each of the three strays, which belong to no flow and so are
  // counted under the empty name alone.
  EXPECT_EQ(c.Errors("").size(), 5u);
  EXPECT_EQ(c.Errors("shop").size(), 1u);
  EXPECT_THAT(c.Errors("nope"), IsEmpty());
}

TEST_F(CatalogTest, AFlowWithNothingBrokenIsGivenAsItIs) {
  Write("a.corvinth", Text("shop", {Ok("a1")}));
  Catalog c = MustLoad();
  EXPECT_EQ(c.Get("shop")->get(), c.Flows.at("shop").get());
  EXPECT_THAT(c.Broken("shop"), IsEmpty());

  Catalog empty;
  EXPECT_EQ(empty.Get("x").error().Text(),
            "flow 'x' not found in 0 .corvinth file(s). Available: none");
}

TEST_F(CatalogTest, AHookErrorBreaksTheWholeFile) {
  // The bad hook line stands above the first scenario, so blame gives the error to the file, and
  // Broken repeats it for a1 and a2.
  Write("a.corvinth", "@flow('shop')\n\nBefore Flow:\n  Nonsense here\n\n" + Ok("a1") + Ok("a2"));
  Write("b.corvinth", "@flow('shop')\n@owner\n\n");
  Catalog c = MustLoad();
  std::vector<std::string> broken;
  for (const auto& b : c.Broken("shop")) {
    broken.push_back(b.File->Path + ":" + (b.Scenario ? b.Scenario->Name : "-") + ":" +
                     std::to_string(b.Errors.size()));
  }
  // There is no scenario in b.corvinth, so its entry has a null one, shown as a dash, with both of
  // the file's errors.
  EXPECT_THAT(broken, ElementsAre("a.corvinth:a1:1", "a.corvinth:a2:1", "b.corvinth:-:2"));
  EXPECT_FALSE(c.Get("shop").ok());
}

TEST_F(CatalogTest, ExamplesRowsBreakAlone) {
  // Two tables. In the first, 20x spoils the status of the cash row and the value "no" spoils the
  // timeout of the iou row, while card and gold stay sound. In the second, the bad line has no
  // placeholder and so is wrong for both rows.
  Write("a.corvinth",
        "@flow('shop')\n\n"
        "@timeout('<t>')\n"
        "Scenario: pay <m>\n"
        "  When [HTTP] POST /pay/<m> inputs [api]\n"
        "  Then [api] [HTTP] responds <s>\n"
        "Examples:\n"
        "  | m    | s   | t  |\n"
        "  | card | 201 | 1s |\n"
        "  | cash | 20x | 1s |\n"
        "  | iou  | 201 | no |\n"
        "  | gold | 201 | 1s |\n\n"
        "Scenario: all rows\n"
        "  When [HTTP] POST /<x> inputs [api]\n"
        "  Then [api] [HTTP] nonsense\n"
        "Examples:\n"
        "  | x |\n"
        "  | 1 |\n"
        "  | 2 |\n");
  Catalog c = MustLoad();
  std::vector<std::string> broken;
  for (const auto& b : c.Broken("shop")) broken.push_back(b.Scenario->Name);
  // The name "all rows" has no placeholder, so a number is added to tell the scenarios of its rows
  // apart.
  EXPECT_THAT(broken, ElementsAre("pay cash", "pay iou", "all rows (1)", "all rows (2)"));
  EXPECT_THAT(Names(*c.Get("shop")), ElementsAre("a.corvinth:pay card", "a.corvinth:pay gold"));
}

// The variable check and the @depends check run after the lines are read, on the scenarios
// that the rows made: what one row gets wrong there breaks that row's scenario alone.
TEST_F(CatalogTest, VariableAndDependsErrorsOfARowBreakThatRowAlone) {
  const std::string rows =
      "@depends('<dep>')\n"
      "Scenario: use <n>\n"
      "  When [HTTP] GET /orders inputs [api]\n"
      "  Then [api] [HTTP] responds 200 as $order\n"
      "  When [HTTP] POST /pay inputs [api] with {\"order\": \"$<var>\"}\n"
      "  Then [api] [HTTP] responds 201\n"
      "Examples:\n"
      "  | n | dep   | var   |\n"
      "  | 1 | first | order |\n"
      "  | 2 | ghost | nope  |\n"
      "  | 3 | first | order |\n";
  Write("a.corvinth", "@flow('shop')\n\n" + Ok("first") + "\n" + rows);
  Catalog c = MustLoad();
  std::vector<std::string> errors;
  for (const Diagnostic& d : c.Errors("shop")) errors.push_back(d.String());
  // Errors keeps the order of Diagnostics, which is not line order here: 11 comes before 8.
  EXPECT_THAT(errors, ElementsAre("a.corvinth:11: error: $nope has no value here: variables are "
                                  "captured by the checks above",
                                  "a.corvinth:8: error: @depends('ghost'): there is no scenario "
                                  "with this name above, in this file"));
  // Neither error stands on a table row's line, so it is the diagnostic's own row that ties both
  // to "use 2" and spares the other two.
  std::vector<Broken> broken = c.Broken("shop");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].Scenario->Name, "use 2");
  EXPECT_EQ(broken[0].Errors.size(), 2u);
  EXPECT_THAT(Names(*c.Get("shop")),
              ElementsAre("a.corvinth:first", "a.corvinth:use 1", "a.corvinth:use 3"));
}

TEST_F(CatalogTest, TheCheckerRunsOnTheWantedFlowsOnly) {
  Write("a.corvinth", Text("shop", {Ok("a1"), Ok("a2")}));
  Write("b.corvinth", Text("other", {Ok("b1")}));
  std::vector<std::string> checked;
  Checker checker = [&](const model::LoadedWorkspace& ws, const File& f) {
    EXPECT_EQ(&ws, &ws_);
    checked.push_back(f.Path);
    Diagnostic d;
    d.File = f.Path;
    d.Line = 8;
    d.Msg = "service [api] is not in the workspace catalog (known: )";
    return std::vector<Diagnostic>{d};
  };
  Catalog c = MustLoad({"shop"}, checker);
  // The other file is still parsed and grouped; the wanted flows limit the checker and nothing
  // else.
  EXPECT_THAT(checked, ElementsAre("a.corvinth"));
  ASSERT_EQ(c.Diagnostics.size(), 1u);
  std::vector<std::string> broken;
  for (const auto& b : c.Broken("shop")) broken.push_back(b.Scenario->Name);
  EXPECT_THAT(broken, ElementsAre("a2"));
  EXPECT_THAT(c.Broken("other"), IsEmpty());
}

// A link to a file outside the workspace is refused unread: no line of it reaches a message.
TEST_F(CatalogTest, RefusesScenarioFilesThatLinkOutOfTheWorkspace) {
  auto outside = base::MakeTempDir("corvinth-outside");
  ASSERT_TRUE(outside.ok());
  ASSERT_TRUE(base::WriteFile(*outside + "/id_rsa", "@flow('x')\nPRIVATE KEY\n").ok());
  ASSERT_EQ(::symlink((*outside + "/id_rsa").c_str(), (root_ + "/key.corvinth").c_str()), 0);
  // Loaded while the outside folder still exists; otherwise the link would merely dangle.
  Catalog c = MustLoad();
  (void)base::RemoveAll(*outside);
  ASSERT_EQ(c.Strays.size(), 1u);
  EXPECT_THAT(c.Strays[0].Errors,
              ElementsAre("key.corvinth:0: error: a scenario file must stay inside the workspace"));
  EXPECT_THAT(c.Flows, IsEmpty());
}

// A load looks at its context before each file: an interrupt ends it with the cause.
TEST_F(CatalogTest, ACancelledLoadStopsWithTheCause) {
  Write("a.corvinth", Text("shop", {Ok("a1")}));
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  // One file is needed: Load looks at the context inside its loop over the files, so an empty
  // folder would load without the error.
  auto c = Load(ws_, {root_}, {}, {}, {}, ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(base::ErrCancelled())) << c.error().Text();
}

// Keeping only counts gives the same diagnostics, strays and counts, and no parsed file.
TEST_F(CatalogTest, KeepingCountsGivesTheSameDiagnosticsWithoutTheFiles) {
  Write("b.corvinth", Text("shop", {Ok("b1"), Bad("b2")}));
  Write("a.corvinth", Text("shop", {Ok("a1")}));
  Write("c.corvinth", Text("other", {Bad("c1")}));
  Write("none.corvinth", Text("", {Ok("n1")}));
  auto whole = Load(ws_, {root_});
  auto counted = Load(ws_, {root_}, {}, {}, Check, base::Context::Background(), Keep::kCounts);
  ASSERT_TRUE(whole.ok() && counted.ok());
  auto shown = [](const Catalog& c) {
    std::vector<std::string> out;
    for (const Diagnostic& d : c.Diagnostics) out.push_back(d.String());
    for (const Stray& s : c.Strays) out.push_back(s.Path);
    for (const auto& [name, flow] : c.Flows) {
      out.push_back(name + " " + std::to_string(flow->Scenarios()));
    }
    return out;
  };
  EXPECT_EQ(shown(*counted), shown(*whole));
  // Broken scenarios count as well: a1, b1 and b2 make 3.
  EXPECT_THAT(shown(*counted), ::testing::Contains("shop 3"));
  EXPECT_EQ(counted->Files, whole->Files);
  for (const auto& [name, flow] : counted->Flows) EXPECT_THAT(flow->Files, IsEmpty()) << name;
}

// Without a checker of its own, a load checks the files against the workspace.
TEST_F(CatalogTest, LoadChecksAgainstTheWorkspaceByDefault) {
  Write("a.corvinth", Text("shop", {Ok("a1")}));
  auto c = Load(ws_, {root_ + "/a.corvinth"});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE(c->Diagnostics.empty());
  EXPECT_EQ(c->Diagnostics.front().Msg, "service [api] is not in the workspace catalog (known: )");
  // The unknown service is charged to the file's one scenario, which makes it broken.
  EXPECT_EQ(c->Broken("shop").size(), 1u);
}

TEST_F(CatalogTest, AccessorsWalkEveryStep) {
  // The steps are chosen so that the accessors give different answers: mocks in a hook, a "not"
  // check with its own target, a wait, and messages in both directions on several brokers.
  Write("a.corvinth",
        "@flow('shop')\n\n"
        "Before Flow:\n"
        "  Mock [users] [HTTP] GET /u responds 200\n"
        "  Mock on (pay.req) with {} outputs to (pay.done) with {}\n\n"
        "Scenario: s\n"
        "  Wait until [cache] [REDIS] key \"k\"\n"
        "  When [HTTP] POST /x inputs [api]\n"
        "  Then [api] [HTTP] GET /y inputs [db]\n"
        "  Then not [api] [HTTP] GET /z inputs [never]\n"
        "  Then [api] [KAFKA_MESSAGE] outputs to (orders) with {}\n"
        "  Then [api] [S3] outputs to (files/a.json)\n"
        "  Then [api] [METRICS] hits is 1\n"
        "  Given [SQS] inputs to (jobs) with {}\n"
        "  When [RABBITMQ] inputs to (ex/key) with {}\n"
        "  Then [worker] [SQS] outputs to (done) with {}\n");
  Write("b.corvinth", Text("shop", {Ok("b1")}));
  Catalog c = MustLoad();
  ASSERT_THAT(c.Errors(""), IsEmpty());
  const Flow& f = *c.Flows.at("shop");
  // The service users is merely mocked, and [never] is the target of a "not" check, so neither
  // takes part; db is the target of an expected call and does.
  EXPECT_THAT(f.Participants(), ElementsAre("cache", "api", "db", "worker"));
  // Hook steps come first, and the mock gives both its own topic and its reply's.
  EXPECT_THAT(f.Topics("kafka"), ElementsAre("pay.req", "pay.done", "orders"));
  EXPECT_THAT(f.Topics("sqs"), ElementsAre("jobs", "done"));
  EXPECT_THAT(f.Sent("sqs"), ElementsAre("jobs"));
  EXPECT_THAT(f.Sent("kafka"), IsEmpty());
  EXPECT_THAT(f.Buckets(), ElementsAre("files"));
  EXPECT_THAT(f.MockedOn(), ElementsAre("pay.req"));
  EXPECT_THAT(f.MockedTo(), ElementsAre("pay.done"));
  // The service cache is only waited for and db only called, so neither is observed.
  EXPECT_THAT(f.Observed(), ElementsAre("api", "worker"));
  std::map<std::string, std::vector<std::string>> uses = {
      {"kafka", {}}, {"rabbitmq", {}}, {"redis", {}}, {"s3", {"files"}}, {"sqs", {"jobs", "done"}}};
  EXPECT_EQ(f.Uses(), uses);
  EXPECT_EQ(f.Entrypoint(), "api");
  // The hook's steps are no scenario: one scenario from each file makes 2.
  EXPECT_EQ(f.Origin(), "a.corvinth, b.corvinth (2 scenario(s))");
  EXPECT_EQ(f.Scenarios(), 2);
}

}  // namespace
}  // namespace morlisk::corvinth
