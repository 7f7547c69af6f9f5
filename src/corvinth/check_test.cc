/*
 * Runs whole scenario files through Check and compares the line, severity, text and order of the
 * diagnostics. The first tests cover the lookup of services, 'invalid' steps, sorting, the merging
 * of example rows and the mode of a body. The later ones count how often contracts are read: they
 * take contract::LoadCount() before and after Check and compare the difference, so loads of
 * earlier tests do not matter. Tests that change files or need a workspace of their own work in a
 * temporary folder, and the last one goes through the catalog.
 */
#include "corvinth/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "contract/source.h"
#include "corvinth/catalog.h"
#include "corvinth/check_fixture_test.h"
#include "corvinth/check_state.h"

namespace morlisk::corvinth {
namespace {

using testing::checkCase;
using testing::CheckTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::kKnown;
using testing::unknown;

// The rules for who can be called, by whom, and what 'invalid' means. A step can break several
// rules at once, so the order of two errors on one line is part of what is tested.
TEST_F(CheckTest, Core) {
  const checkCase cases[] = {
      {"an unknown service lists the known ones",
       "  When [HTTP] GET /health inputs [orders]\n"
       "  Then [ghost] [METRICS] hits is 1\n",
       {unknown(5, "ghost")}},
      {"the target of a checked call is looked up before its caller",
       "  When [HTTP] GET /health inputs [orders]\n"
       "  Then [ghost] [HTTP] GET /x inputs [phantom]\n",
       {unknown(5, "phantom"), unknown(5, "ghost")}},
      {"a worker has no HTTP port to call or to fault",
       "  Fault [shipping] ends\n"
       "  When [HTTP] GET /x inputs [shipping]\n",
       {"4: error: [shipping] is a worker (worker: true): it has no HTTP port",
        "5: error: [shipping] is a worker (worker: true): it has no HTTP port"}},
      {"an External service is mocked, faulted and called by services, never sent to",
       "  Mock [mailer] [HTTP] POST /mails responds 202\n"
       "  Fault [mailer] delays 2s\n"
       "  When [HTTP] POST /mails inputs [mailer] with {\"to\": \"a\"}\n"
       "  Then [orders] [HTTP] POST /mails inputs [mailer] with {\"to\": \"a\"}\n",
       {"6: error: [mailer] is External: it does not run, so scenarios can only mock it and "
        "check the calls that it gets",
        "7: error: [orders] does not declare [mailer] in requires.services of its morlisk.yaml, "
        "so it cannot call it in the environment"}},
      {"an External caller is an error",
       "  When [HTTP] GET /health inputs [orders]\n"
       "  Then [mailer] [HTTP] GET /health inputs [orders]\n",
       {"5: error: [mailer] is External: it does not run, so scenarios can only mock it and "
        "check the calls that it gets",
        "5: error: [mailer] does not declare [orders] in requires.services of its morlisk.yaml, "
        "so it cannot call it in the environment"}},
      {"'invalid' with a body that breaks the contract records nothing",
       "  When [HTTP] POST /orders inputs invalid [orders] with {\"item\": 1}\n",
       {}},
      {"'invalid' to a path the document lacks records nothing",
       "  When [HTTP] POST /nowhere inputs invalid [orders] with {}\n",
       {}},
      {"'invalid' with a body that fits is a warning",
       "  When [HTTP] POST /orders inputs invalid [orders] with {\"item\": \"a\", \"qty\": 1}\n",
       {"4: warning: it says 'invalid', but nothing in it breaks the contract"}},
      {"'invalid' whose trial only warns keeps the one warning",
       "  When [HTTP] GET /status inputs invalid [billing] with {}\n",
       {"4: warning: it says 'invalid', but nothing in it breaks the contract"}},
  };
  for (const checkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty want list is a real expectation here: it fails on any diagnostic, warnings
    // included.
    EXPECT_THAT(check(scenario(c.steps)), ElementsAreArray(c.want));
  }
}

// Hooks are checked first, wherever they stand; the result is in line order all the same.
TEST_F(CheckTest, DiagnosticsComeSortedByLine) {
  auto [file, parsed] =
      Parse("t.corvinth", scenario("  Mock [ghost] [HTTP] GET /x responds 200\n"
                                   "  When [HTTP] GET /health inputs [orders]\n"
                                   "\n"
                                   "Before Scenario:\n"
                                   "  Mock [phantom] [HTTP] GET /x responds 200\n"));
  // Makes sure that the last mock was read as a hook. As a plain step it would be checked last
  // anyway, and the order would prove nothing.
  ASSERT_EQ(file.BeforeScenario.size(), 1u);
  std::vector<std::string> got;
  for (const Diagnostic& d : Check(testing::fixture(), file)) got.push_back(testing::brief(d));
  EXPECT_THAT(got, ElementsAre(unknown(4, "ghost"), unknown(8, "phantom")));
}

// The wanted text is written out because unknown() lists the services of the fixture, and here the
// list after "known:" must be empty.
TEST_F(CheckTest, AnEmptyWorkspaceKnowsNoService) {
  model::LoadedWorkspace empty;
  empty.File = testing::kCheckDir + "/morlisk-workspace.yaml";
  EXPECT_THAT(check(scenario("  When [HTTP] GET /x inputs [orders]\n"), empty),
              ElementsAre("4: error: service [orders] is not in the workspace catalog (known: )"));
}

TEST_F(CheckTest, NothingToCheckGivesNothing) {
  // A file with a path but no hooks and no scenarios: the walk has to cope with empty lists.
  File file;
  file.Path = "t.corvinth";
  EXPECT_THAT(Check(testing::fixture(), file), IsEmpty());
  // A line that did not parse keeps its place as a step of no kind; its error is the parser's.
  Step none;
  // Only the line is set, so the step keeps its default kind. It goes in as a hook, which is
  // checked although the file has no scenario.
  none.Line = 4;
  file.BeforeFlow.push_back(none);
  EXPECT_THAT(Check(testing::fixture(), file), IsEmpty());
}

// A problem that every row of an outline has is one diagnostic of no row; one that a single
// row has belongs to that row.
TEST_F(CheckTest, ExamplesRowsMerge) {
  File file = parse(
      "@flow('t')\n"
      "\n"
      "Scenario: pay <n>\n"
      "  When [HTTP] GET /health inputs [ghost]\n"
      "  Then [<svc>] [METRICS] hits is 1\n"
      "\n"
      "  Examples:\n"
      "  | n | svc    |\n"
      "  | 1 | orders |\n"
      "  | 2 | nobody |\n");
  std::vector<Diagnostic> diags = Check(testing::fixture(), file);
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].Line, 4);
  // Row 0 means that the diagnostic belongs to no single row.
  EXPECT_EQ(diags[0].row, 0);
  EXPECT_EQ(diags[1].Line, 5);
  // The message holds the value of the row, nobody, and not the placeholder <svc>.
  EXPECT_EQ(diags[1].Msg,
            base::Format("service [nobody] is not in the workspace catalog (known: %s)", kKnown));
  EXPECT_EQ(diags[1].row, 10);
  EXPECT_EQ(diags[1].File, testing::kCheckDir + "/scenarios/t.corvinth");
}

// Pins the numbers that mode() returns: 0 checks the body in full, 1 partially and 2 with
// variables.
TEST_F(CheckTest, ModeFollowsTheStep) {
  File file = parse(
      scenario("  When [HTTP] POST /orders inputs [orders] with {\"item\": \"a\", \"qty\": 1}\n"
               "  Then [orders] [HTTP] responds 201 with {\"id\": \"$id\"} as $order\n"
               "  When [HTTP] PUT /orders/1 inputs [orders] with $order and {\"qty\": 2}\n"
               "  Then [orders] [HTTP] responds 200\n"
               "  When [HTTP] PUT /orders/1 inputs [orders] with {\"item\": \"$id\", \"qty\": 2}\n"
               "  Then [orders] [HTTP] responds 200\n"
               "  When [HTTP] PUT /orders/1 inputs [orders] from \"data/order.json\"\n"
               "  Then [orders] [HTTP] responds 200\n"));
  std::vector<int> modes;
  for (const Step* s : file.Scenarios[0]->Steps()) modes.push_back(mode(*s));
  // The steps alternate between a request and its answer, and the four answers are 1 with or
  // without a body. The requests give 0 for a plain body, 1 for the captured $order with changes,
  // 2 for a body holding $id, and 0 for a body from a file.
  EXPECT_THAT(modes, ElementsAre(0, 1, 1, 1, 2, 1, 0, 1));
}

// The cache holds a parsed contract until a file read for it changes: checking many steps,
// and the same file again, loads each contract once.
TEST_F(CheckTest, ContractsLoadOncePerFileStamp) {
  // The test changes a contract further down, so it works on a copy and leaves the shared test
  // data as it is.
  auto dir = base::MakeTempDir("corvinth-check");
  ASSERT_TRUE(dir.ok());
  std::filesystem::copy(testing::kCheckDir + "/services", *dir + "/services",
                        std::filesystem::copy_options::recursive);
  model::LoadedWorkspace ws = testing::fixture();
  ws.File = *dir + "/morlisk-workspace.yaml";
  // The services of the fixture point to the original folders. These two are loaded again from the
  // copy, or the change below would be made to a file that nobody reads.
  for (const char* name : {"orders", "billing"}) {
    ws.Services[name] = testing::loadService(name, *dir + "/services/" + name,
                                             *dir + "/services/" + name + "/morlisk.yaml");
  }
  std::string steps;
  // Five rounds of five steps use four contracts between them, so a load per step or per round
  // would show in the count.
  for (int i = 0; i < 5; ++i) {
    steps += base::Format(
        "  When [HTTP] POST /orders inputs [orders] with {\"item\": \"a\", \"qty\": %d}\n"
        "  Then [orders] [HTTP] responds 201\n"
        "  Then [orders] [KAFKA_MESSAGE] outputs to (order.created) with {\"id\": \"%d\"}\n"
        "  Then [orders] [KAFKA_MESSAGE] outputs to (order.paid) with {\"order\": \"%d\"}\n"
        "  Then [billing] [KAFKA_MESSAGE] outputs to (charge.settled) with {\"id\": \"%d\"}\n",
        i, i, i, i);
  }
  File file = parse(scenario(steps), ws);
  size_t before = contract::LoadCount();
  EXPECT_THAT(Check(ws, file), IsEmpty());
  // The list above must be empty as well: a failed load also counts as one, so the number alone
  // would not show that the contracts were read.
  EXPECT_EQ(contract::LoadCount() - before, 4u);  // OpenAPI, AsyncAPI, Avro, protobuf
  EXPECT_THAT(Check(ws, file), IsEmpty());
  // The second run adds no load, so the parsed contracts outlive a single call of Check.
  EXPECT_EQ(contract::LoadCount() - before, 4u);

  // A changed file is read again, and only the contract that read it.
  std::string openapi = *dir + "/services/orders/openapi.yaml";
  // The added line is a YAML comment. The file changes but the contract says the same, so the
  // steps still pass and the count alone shows the new load.
  ASSERT_TRUE(base::WriteFile(openapi, *base::ReadFile(openapi) + "\n# changed\n").ok());
  EXPECT_THAT(Check(ws, file), IsEmpty());
  // Four loads from before and one for the OpenAPI document; the other three contracts are still
  // taken from the cache.
  EXPECT_EQ(contract::LoadCount() - before, 5u);
  (void)base::RemoveAll(*dir);
}

// A contract that cannot be loaded is one error at every step that needs it, but is read once
// per file.
TEST_F(CheckTest, AFailedLoadIsTriedOncePerFile) {
  File file =
      parse(scenario("  When [HTTP] GET /a inputs [broken]\n"
                     "  Then [broken] [HTTP] responds 200\n"
                     "  When [HTTP] GET /b inputs [broken]\n"
                     "  Then [broken] [HTTP] responds 200\n"));
  size_t before = contract::LoadCount();
  std::vector<Diagnostic> diags = Check(testing::fixture(), file);
  // The failed attempt counts as a load, and the second request is answered from the failure kept
  // for this file.
  EXPECT_EQ(contract::LoadCount() - before, 1u);
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].Line, 4);
  EXPECT_EQ(diags[1].Line, 6);
  // The kept failure gives the same text again; only the line differs.
  EXPECT_EQ(diags[0].Msg, diags[1].Msg);
}

// Each contract that cannot be loaded is read once per file, and every step that needs it
// still gets the loader's own text at its line: also when a quiet lookup met the failure first.
TEST_F(CheckTest, AFailedLoadIsReportedAtEveryStepThatNeedsIt) {
  // Builds the wanted text of a contract of [broken] that is missing. The file stands in it twice:
  // as the manifest names it, and with its full path in the loader's own words.
  auto cannot = [](int line, const char* kind, const char* file) {
    return base::Format(
        "%d: error: cannot load %s %s of [broken]: open %s/services/broken/%s: "
        "no such file or directory",
        line, kind, file, testing::kCheckDir, file);
  };
  // Like checkCase, with the number of loads that the whole file may cause.
  struct loadCase {
    std::string name;
    std::string steps;
    std::vector<std::string> want;
    size_t loads;
  };
  const loadCase cases[] = {
      {"an OpenAPI document first looked up quietly by a poll",
       "  When [SQS] inputs to (order-audit) with {}\n"
       "  Then [broken] [HTTP] GET /a responds 200\n"
       "  When [HTTP] GET /b inputs [broken]\n"
       "  Then [broken] [HTTP] responds 200\n"
       "  When [HTTP] GET /c inputs [broken]\n",
       {"4: warning: [orders] declares (order-audit) without asyncapi, avro or proto; the message "
        "cannot be validated",
        cannot(6, "OpenAPI", "missing.yaml"), cannot(8, "OpenAPI", "missing.yaml")},
       1},
      {"the protobuf files of an endpoint and of an event",
       "  Given [KAFKA_MESSAGE] inputs to (broken.proto) with {}\n"
       "  When [HTTP] POST /charges inputs [broken] with {}\n",
       {cannot(4, "Protobuf", "missing.proto"), cannot(5, "Protobuf", "missing.proto")},
       1},
      {"an Avro schema",
       "  Given [KAFKA_MESSAGE] inputs to (broken.events) with {}\n"
       "  When [KAFKA_MESSAGE] inputs to (broken.events) with {\"a\": 1}\n",
       {cannot(4, "Avro", "missing.avsc"), cannot(5, "Avro", "missing.avsc")},
       1},
      {"an AsyncAPI document",
       "  Given [KAFKA_MESSAGE] inputs to (broken.async) with {}\n"
       "  When [KAFKA_MESSAGE] inputs to (broken.async) with {\"a\": 1}\n",
       {cannot(4, "AsyncAPI", "missing-asyncapi.yaml"),
        cannot(5, "AsyncAPI", "missing-asyncapi.yaml")},
       1},
  };
  for (const loadCase& c : cases) {
    SCOPED_TRACE(c.name);
    File file = parse(scenario(c.steps));
    // Taken anew for each case, after parsing, so that only the loads of Check are counted.
    size_t before = contract::LoadCount();
    std::vector<std::string> got;
    for (const Diagnostic& d : Check(testing::fixture(), file)) got.push_back(testing::brief(d));
    EXPECT_THAT(got, ElementsAreArray(c.want));
    EXPECT_EQ(contract::LoadCount() - before, c.loads);
  }
}

// The workspace's own topics share their folder with a service at the workspace's root: a
// contract of the same name that neither can load is reported with the name of each.
TEST_F(CheckTest, AFailedLoadNamesTheServiceThatNeedsIt) {
  // The service has the path "." and so shares its folder with the workspace. Both name
  // missing.avsc, which gives two owners one and the same full path.
  auto dir = base::MakeTempDir("corvinth-check");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(base::WriteFile(*dir + "/morlisk-workspace.yaml",
                              "apiVersion: morlisk.dev/v1alpha1\n"
                              "kind: Workspace\n"
                              "name: solo\n"
                              "services:\n"
                              "  solo:\n"
                              "    path: .\n"
                              "topics:\n"
                              "  partner.events:\n"
                              "    avro: missing.avsc\n")
                  .ok());
  // The service's side of the clash: its own topic, solo.events, with the same schema name as
  // partner.events of the workspace.
  ASSERT_TRUE(base::WriteFile(*dir + "/morlisk.yaml",
                              "apiVersion: morlisk.dev/v1alpha1\n"
                              "kind: Service\n"
                              "name: solo\n"
                              "image:\n"
                              "  repository: example/solo\n"
                              "provides:\n"
                              "  events:\n"
                              "    - topic: solo.events\n"
                              "      avro: missing.avsc\n")
                  .ok());
  model::LoadedWorkspace ws;
  ws.File = *dir + "/morlisk-workspace.yaml";
  // The fixture is not used, so the workspace file is decoded here. Its topics are what makes
  // partner.events known.
  auto decoded = model::DecodeWorkspace(*base::ReadFile(ws.File));
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  // Has to come before the move below: from there on the workspace is shared as const and can no
  // longer be changed.
  decoded->ApplyDefaults();
  ws.Workspace = std::make_shared<const model::Workspace>(std::move(*decoded));
  ws.Services["solo"] = testing::loadService("solo", *dir, *dir + "/morlisk.yaml");
  std::string open = "open " + *dir + "/missing.avsc: no such file or directory";
  EXPECT_THAT(check(scenario("  Given [KAFKA_MESSAGE] inputs to (solo.events) with {}\n"
                             "  Given [KAFKA_MESSAGE] inputs to (partner.events) with {}\n"
                             "  When [KAFKA_MESSAGE] inputs to (solo.events) with {}\n"),
                    ws),
              ElementsAre("4: error: cannot load Avro missing.avsc of [solo]: " + open,
                          "5: error: cannot load Avro missing.avsc of [workspace topics]: " + open,
                          "6: error: cannot load Avro missing.avsc of [solo]: " + open));
  (void)base::RemoveAll(*dir);
}

// The catalog checks the files of the wanted flows through Check, after the parser.
TEST_F(CheckTest, TheCatalogChecksThroughIt) {
  auto dir = base::MakeTempDir("corvinth-check");
  ASSERT_TRUE(dir.ok());
  model::LoadedWorkspace ws = testing::fixture();
  // Only the place of the workspace changes; its services stay those of the fixture, so the known
  // names in the wanted text are the usual ones.
  ws.File = *dir + "/morlisk-workspace.yaml";
  ASSERT_TRUE(
      base::WriteFile(*dir + "/a.corvinth", scenario("  When [HTTP] GET /health inputs [ghost]\n"))
          .ok());
  // Check is handed to the catalog as a function, so this covers the way from a file on disk
  // through the parser to the diagnostics.
  auto catalog = Load(ws, {*dir}, {}, {}, Check);
  ASSERT_TRUE(catalog.ok()) << catalog.error().Text();
  ASSERT_EQ(catalog->Diagnostics.size(), 1u);
  // String() puts the full path and the line before the text, where the other tests compare a
  // short form without the file.
  EXPECT_EQ(catalog->Diagnostics[0].String(),
            base::Format("%s/a.corvinth:4: error: service [ghost] is not in the workspace "
                         "catalog (known: %s)",
                         *dir, kKnown));
  // The error is found by the name of the flow too, not only in the list of the whole catalog.
  EXPECT_EQ(catalog->Broken("t").size(), 1u);
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace morlisk::corvinth
