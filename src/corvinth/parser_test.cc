/*
 * Checks the parser by comparing the records and diagnostics it gives with what is expected. A
 * folder of corpus files drives the broad tests: each scenario file is parsed, dumped to text by
 * Render and compared with the expectation stored beside it, and a further test searches those
 * expectations for the wording of each listed message. The other tests mostly build their text in
 * code, to stand exactly on a limit of durations, table sizes, data files or tag lines. Those on
 * data files work in a temporary folder made and removed around each test.
 */
#include "corvinth/parser.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "corvinth/dump_test.h"
#include "corvinth/parse_state.h"

namespace morlisk::corvinth {
namespace {

const std::string kCorpus = std::string(MORLISK_TESTDATA) + "/parse";

// The dump of a parse with the corpus folder cut from every path.
std::string Render(const std::string& name, const std::string& text) {
  std::string path = kCorpus + "/" + name;
  // The corpus folder is the root here, so a corpus file can read data from anywhere below it,
  // while the testdata folder around it counts as outside.
  auto [file, diags] = Parse(path, text, ParseOptions{kCorpus});
  std::string out = testing::DumpFile(file);
  out += "--\n";
  for (const Diagnostic& d : diags) {
    out += d.String();
    // Row 0 stands for no single Examples row and prints nothing. CoversEveryMessage allows for
    // this suffix when it matches whole messages, so the two must change together.
    if (d.row) out += base::Format("  [row %d]", d.row);
    out += "\n";
  }
  // The longer prefix has to go first. Were the testdata folder replaced before it, a corpus path
  // would become "<testdata>/parse/basic.corvinth" and the corpus prefix would no longer be found
  // in it.
  out = base::ReplaceAll(out, kCorpus + "/", "");
  return base::ReplaceAll(out, std::string(MORLISK_TESTDATA) + "/", "<testdata>/");
}

// Gives the base names that name both the input and the expectation of a case. The expectation
// files and the data folder do not have the extension and are passed over.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kCorpus)) {
    std::string name = e.path().filename().string();
    // The extension with its dot is 9 characters, so "basic.corvinth" (14) is cut to its first 5,
    // "basic".
    if (name.ends_with(".corvinth")) names.push_back(name.substr(0, name.size() - 9));
  }
  // A directory is listed in no fixed order; sorting keeps the order of the tests the same from
  // run to run and from machine to machine.
  std::sort(names.begin(), names.end());
  return names;
}

// The parameter is a corpus base name without extension. Each test of this suite runs once for
// each name that CorpusFiles finds, so a new corpus file needs no registration here.
class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, MatchesExpected) {
  const std::string& name = GetParam();
  auto text = base::ReadFile(kCorpus + "/" + name + ".corvinth");
  ASSERT_TRUE(text.ok()) << text.error().Text();
  std::string got = Render(name + ".corvinth", *text);
  std::string expected_path = kCorpus + "/" + name + ".expected";
  // With the variable set, the fresh dump is written first and then read back below, so the
  // comparison passes. The changed expectation files have to be read through by a person, since
  // such a run proves nothing about the parser.
  if (std::getenv("MORLISK_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFile(expected_path, got).ok());
  }
  auto expected = base::ReadFile(expected_path);
  ASSERT_TRUE(expected.ok()) << expected.error().Text();
  EXPECT_EQ(got, *expected);
}

// Both sides are parsed here and neither is read from the expectation file, so this test can pass
// while MatchesExpected fails. Line numbers, joined JSON and messages must come out the same, with
// no carriage return left in a value.
TEST_P(Golden, WindowsLineEndsGiveTheSameResult) {
  const std::string& name = GetParam();
  auto text = base::ReadFile(kCorpus + "/" + name + ".corvinth");
  ASSERT_TRUE(text.ok());
  // This relies on corpus files stored with plain line feeds; one that already has "\r\n" would
  // get "\r\r\n".
  std::string crlf = base::ReplaceAll(*text, "\n", "\r\n");
  EXPECT_EQ(Render(name + ".corvinth", crlf), Render(name + ".corvinth", *text));
}

// Editors may begin a file with a byte order mark; it is no part of the first line.
TEST_P(Golden, AByteOrderMarkGivesTheSameResult) {
  const std::string& name = GetParam();
  auto text = base::ReadFile(kCorpus + "/" + name + ".corvinth");
  ASSERT_TRUE(text.ok());
  // The three bytes are the UTF-8 form of the mark. If they stayed in the text, a tag on the first
  // line would no longer begin with '@'.
  EXPECT_EQ(Render(name + ".corvinth", "\xEF\xBB\xBF" + *text), Render(name + ".corvinth", *text));
}

// GoogleTest takes only letters, digits and underscores in the name of a case, so the hyphens of
// file names are changed. Two corpus files that differ only in '-' against '_' would get the same
// name, which GoogleTest refuses.
INSTANTIATE_TEST_SUITE_P(Corpus, Golden, ::testing::ValuesIn(CorpusFiles()), [](const auto& info) {
  std::string n = info.param;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

// Every message that parsing can give, as written in the code; each must appear in the
// expectations of the corpus, so that a change of wording or a lost message shows.
const char* const kMessages[] = {
    "the file has no Scenario",
    "'Before Flow:' must come once, before 'Before Scenario:' and the scenarios",
    "'Before Scenario:' must come once, before the scenarios",
    "scenario name is empty",
    "two rows make the same scenario name '%s'",
    "duplicate scenario name '%s' (first at line %d)",
    "scenario '%s' has no When",
    "this line comes after the last When: it would do nothing",
    "tag @%s must be directly above a 'Scenario:' line",
    "@reset('%s'): use @reset, before every scenario, or @reset('flow'), once",
    "unknown file tag @%s (supported: @flow, @timeout, @settle, @reset)",
    "missing @flow('name') at the top of the file",
    "only one @flow per file",
    "@flow needs a name: @flow('checkout')",
    "invalid flow name '%s' (letters, digits, spaces, '.', '_' and '-', starting with a letter or "
    "digit)",
    "@flow belongs at the top of the file, not on a scenario",
    "@reset('%s') belongs at the top of the file",
    "unknown scenario tag @%s (supported: @timeout, @settle, @reset, @depends)",
    "@%s('%s'): expected a duration like '15s' or '1m'",
    "@depends('%s'): there is no scenario with this name above, in this file",
    "unexpected line before any 'Before ...:' or 'Scenario:' block: %s",
    "hooks take actions without Given/When/Then: %s",
    "a Then needs a When above it",
    "expected 'Given ...', 'When ...', 'Then ...', 'Wait until ...', 'Mock ...', 'Fault ...' or "
    "'Restart ...' inside a scenario: %s",
    "the When above has no Then: check something before the next When, or write Given for what "
    "only has to be done",
    "this line comes before the When (it must be in place when the trigger runs) or, for the next "
    "When, after the Then lines",
    "'Then not' works with HTTP calls, Kafka outputs, S3 outputs and Redis keys only",
    "'Then not' already says how many times: none",
    "'exactly', 'at least' and 'at most' are for the calls, messages and objects of a Then",
    "'Then not' has nothing to keep in a variable",
    "'Wait until' looks at what is there now: a database, a Redis key, a metric or an HTTP GET; "
    "calls and messages are checked after a When",
    "a metric changes after a When; here, use 'is', 'is at least' or 'is at most'",
    "Mock, Fault and Restart go by themselves, without '%s'",
    "Restart is for a scenario, not for the hooks",
    "'Then still' has nothing to keep in a variable",
    "'Then still' looks at what is there: a database, a Redis key or an HTTP GET; for calls and "
    "messages, use 'exactly 1 times'",
    "file not found: %s",
    "the file of 'from' must stay inside the workspace: %s",
    "%s is not JSON: %w",
    "'Examples:' goes at the end of a scenario",
    "Examples needs a table: a line with the names, | id | name |, and one for each time the "
    "scenario runs",
    "this row has %d value(s) and the table has %d column(s)",
    "invalid JSON after 'headers': %w",
    "the value of header '%s' must be a string",
    "expected 'with' after the headers: %s",
    "unexpected text after the JSON value",
    "database instructions have no headers",
    "'at least 0 times' is always true",
    "the number %s is out of range",
    "the file of 'from' is relative to the folder of the .corvinth file",
    "this instruction has no 'from'",
    "'with' or 'from', not both",
    "'exactly' compares: it is for what a Then or a Wait until looks at",
    "to compare with a variable, write it as a JSON string: \"$%s\"",
    "invalid JSON object after 'and': %w",
    "after 'without' goes a list of fields: without (\"debug\", \"customer.email\")",
    "cannot understand '%s' after $%s: use 'and {...}' to change fields and 'without (\"...\")' to "
    "take them away",
    "inside the JSON, 'exactly' is a field: { \"$exactly\": {...} }",
    "invalid JSON after 'with': %w",
    "'raw' is for the requests and messages that Morlisk sends, and the answers of Mock and Fault",
    "after 'raw' goes a text between double quotes; bytes that are not text are \"base64:...\"",
    "invalid base64 after 'raw': %w",
    "cannot understand instruction: %s (expected [HTTP] ... inputs [svc], [svc] [HTTP] responds "
    "NNN, [KAFKA_MESSAGE] inputs|outputs to (topic), [RABBITMQ] inputs|outputs to "
    "(exchange/routing.key) or (queue), [SQS] inputs|outputs to (queue), Mock [svc] [HTTP] ... "
    "responds NNN, Mock on (topic) ... outputs to (topic), [SQL] executes \"...\" on [svc], [svc] "
    "[SQL] query \"...\" (or [CRATE] for both), [MONGO] executes {...} on [svc], [svc] [MONGO] "
    "query (collection) {...}, [S3] inputs to (bucket/key) or [svc] [S3] outputs to (bucket/key), "
    "[REDIS] executes \"...\", [REDIS] key \"...\", [svc] [METRICS] name increases by N, [svc] "
    "[HTTP] GET /path responds NNN, Fault [svc] responds NNN|delays 3s|is unreachable|ends, "
    "Restart [svc] with env {...})",
    "Mock sets up a stub: write it before the When, without Then",
    "unknown HTTP method '%s' (use %s)",
    "HTTP path must start with '/': %s",
    "Fault makes a service fail: write it before the When, without Then",
    "'%s' is not a duration like 10s, 5m, 2h or 30d",
    "Restart is something Morlisk does: write it before the When, without Then",
    "'executes' is an action; to check Redis use: Then [REDIS] key \"...\" with ...",
    "invalid Redis command: %w",
    "a %c is not closed in the Redis command",
    "the Redis command is empty",
    "%s waits or changes the connection: it does not work here",
    "invalid Redis key: %w",
    "'key' is a check: use it with Then or Wait until (to change Redis, use [REDIS] executes "
    "\"SET ...\")",
    "cannot understand '%s': use 'expires in 30d', 'expires in 1h within 5m' or 'never expires'",
    "'no key' has only the key: there is nothing else to compare",
    "[METRICS] is a check: use it with Then or Wait until",
    "invalid label %s: %w",
    "cannot understand the labels {%s}: use {name=\"value\", ...}",
    "'does not change' has no value",
    "'%s' needs a number",
    "'increases by' needs a number above 0; for nothing, use 'does not change'",
    "'responds' is a check: use it with Then or Wait until",
    "Morlisk asks this many times, until it matches: it has to be a GET, not a %s",
    "invalid text after 'matching': %w",
    "invalid regular expression after 'matching': %w",
    "'executes' is an action: it goes in a hook, a Given or a When",
    "invalid SQL string: %w",
    "'executes' is an action; to check the database use: Then [svc] [%s] query \"SELECT ...\" "
    "with [...]",
    "'query' is a check: use it with Then (to change data, use [%s] executes \"...\" on [svc])",
    "'executes' is an action; to check the database use: Then [svc] [MONGO] query (collection) "
    "{filter} with [...]",
    "invalid JSON after 'executes': %w",
    "'query' is a check: use it with Then (to change data, use [MONGO] executes {...} on [svc])",
    "invalid JSON in the filter: %w",
    "'responds' is a check: use it with Then",
    "an action is performed by Morlisk; drop the caller [%s]",
    "a Then HTTP check needs the caller: Then [caller] [HTTP] METHOD /path inputs [target]",
    "'invalid' is for what Morlisk sends: a check is about what a service does",
    "'outputs' is a check: use it with Then (to write an object, use [S3] inputs to (bucket/key) "
    "with ...)",
    "an S3 output check needs the service: Then [svc] [S3] outputs to (bucket/key)",
    "'from' is for writing objects; a check compares the content with 'with'",
    "a Then S3 check uses 'outputs': Then [svc] [S3] outputs to (bucket/key) with ...",
    "an action is performed by Morlisk; drop the service [%s]",
    "an S3 object has one content: 'with' or 'from', not both",
    "writing an S3 object needs its content: with {...}, with \"text\" or from \"file\"",
    "the key of an object to write cannot have *",
    "a Then message check uses 'outputs': Then [svc] %s outputs to (%s) with {...}",
    "an action is performed by Morlisk; drop the publisher [%s]",
    "publishing a message needs 'with {...}'",
    "'outputs' is a check: use it with Then (to publish, use %s inputs to (%s))",
    "a message check needs the publisher: Then [svc] %s outputs to (%s)",
    "only a [RABBITMQ] check can have * in its name",
    "a Kafka mock is: Mock on (topic) with {...} outputs to (topic) with {...}",
    "a Kafka mock cannot answer on the topic it listens to",
    "publishing a Kafka message needs 'with {...}' after 'outputs to (topic)'",
    "%s is not captured above: it stays as it is",
    "$%s is not captured by the 'on' part of this mock",
    "$%s has no value here: variables are captured by the checks above",
    "$%s already has a value: choose another name after 'as'",
    "$%s is not captured by a Then above: a filter only uses variables",
    "$%s is not captured by a Then above: 'Then not' and 'Then still' only compare",
};

// The format as a pattern for one whole message.
std::string AsPattern(std::string_view format) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    // A '%' and the one character after it become ".*", whatever the verb is. "the number %s is
    // out of range" thus matches the message with any number in it. Verbs of more than one
    // character, such as a width, would leave their rest behind as literal text. A '%' at the very
    // end is quoted like other characters.
    if (format[i] == '%' && i + 1 < format.size()) {
      out += ".*";
      ++i;
    } else {
      // Brackets, dots, stars and parentheses are frequent in these messages and would otherwise
      // act as operators of the pattern.
      out += RE2::QuoteMeta(std::string(1, format[i]));
    }
  }
  return out;
}

// Reads the stored expectations and does not parse anything, so it depends on MatchesExpected to
// show that the parser still gives those messages. A message added to kMessages needs a corpus
// file that provokes it.
TEST(Corpus, CoversEveryMessage) {
  std::vector<std::string> messages;
  for (const std::string& name : CorpusFiles()) {
    auto text = base::ReadFile(kCorpus + "/" + name + ".expected");
    ASSERT_TRUE(text.ok()) << text.error().Text();
    for (const std::string& line : base::Split(*text, "\n")) {
      // Only diagnostic lines have a severity between colons; lines of the record dump without one
      // are passed over.
      size_t at = line.find(": error: ");
      if (at == std::string::npos) at = line.find(": warning: ");
      // The search starts one past the colon before the severity, so it finds the colon after it,
      // and 2 more skips ": ". From "a.corvinth:3: error: scenario name is empty" this leaves
      // "scenario name is empty".
      if (at != std::string::npos) messages.push_back(line.substr(line.find(": ", at + 1) + 2));
    }
  }
  for (const char* format : kMessages) {
    // The pattern must cover the whole message, so added or lost words at either end show too. The
    // optional group takes the row suffix that Render appends.
    RE2 re(base::Format("^%s(  \\[row \\d+\\])?$", AsPattern(format)));
    ASSERT_TRUE(re.ok()) << format;
    // A cause that others wrap (as %w) may stand at the end of a message.
    std::string cause = std::string(": ") + format;
    // The second way compares the format as plain text, so it helps only messages without a verb.
    // "invalid Redis command: the Redis command is empty" counts for "the Redis command is empty",
    // which never has to stand alone.
    bool found = std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
      return RE2::FullMatch(m, re) || m.ends_with(cause);
    });
    EXPECT_TRUE(found) << "no corpus file gives: " << format;
  }
}

TEST(ParseFile, UnreadableFileGivesNoFileAndOneDiagnosticAtLineZero) {
  // Two ways of failing: a path that does not exist, and a path that exists but is a folder.
  for (const std::string& path : {kCorpus + "/no-such.corvinth", kCorpus + "/data"}) {
    auto [file, diags] = ParseFile(path);
    EXPECT_FALSE(file.has_value()) << path;
    ASSERT_EQ(diags.size(), 1u) << path;
    EXPECT_EQ(diags[0].File, path);
    EXPECT_EQ(diags[0].Line, 0);
    EXPECT_FALSE(diags[0].Warning);
    EXPECT_FALSE(diags[0].Msg.empty());
  }
}

// A duration in a tag is counted in nanoseconds of 64 bits: the longest that fits is taken,
// and anything longer is refused, never wrapped round into a short or negative one.
TEST(Parse, TagDurationsThatOverflowAreRefused) {
  // An empty `want` means that the tag is accepted, and then the parsed value is checked as well.
  struct durationCase {
    std::string tag;
    std::vector<std::string> want;
  };
  // The limit is 2^63 - 1 nanoseconds, about 9223372036.85 seconds or 2562047.79 hours. So
  // 2562047h fits and 2562048h does not, and 9223372037s is the first whole second beyond it. In
  // '2562047h60m' each part fits alone and only the sum, 2562048 hours, is too long, so the
  // addition needs its own check.
  const durationCase cases[] = {
      {"@timeout('2562047h')", {}},
      {"@timeout('2562048h')",
       {"P:1: error: @timeout('2562048h'): expected a duration like '15s' or '1m'"}},
      {"@timeout('3000000h')",
       {"P:1: error: @timeout('3000000h'): expected a duration like '15s' or '1m'"}},
      {"@settle('9223372037s')",
       {"P:1: error: @settle('9223372037s'): expected a duration like '15s' or '1m'"}},
      {"@timeout('2562047h60m')",
       {"P:1: error: @timeout('2562047h60m'): expected a duration like '15s' or '1m'"}},
  };
  for (const durationCase& c : cases) {
    SCOPED_TRACE(c.tag);
    // Once for the file, once for a scenario (whose tag stands at line 3).
    for (const std::string& text :
         {c.tag + "\n@flow('f')\n\nScenario: s\n", "@flow('f')\n\n" + c.tag + "\nScenario: s\n"}) {
      // The two steps make the scenario complete; without them a missing When would add a
      // diagnostic of its own.
      std::string steps = "  When [HTTP] GET /x inputs [a]\n  Then [a] [HTTP] responds 200\n";
      auto [file, diags] = Parse("P", text + steps);
      std::vector<std::string> got;
      for (const Diagnostic& d : diags) got.push_back(d.String());
      std::vector<std::string> want = c.want;
      if (text.starts_with("@flow")) {
        for (std::string& w : want) w = base::ReplaceAll(w, "P:1:", "P:3:");
      }
      EXPECT_EQ(got, want) << text;
      // A refused tag leaves no value to look at; the check below is for the accepted one.
      if (!want.empty()) continue;
      const Scenario& sc = *file.Scenarios.at(0);
      // Both texts end in the same field: a timeout given for the file reaches a scenario that has
      // none of its own.
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(sc.Timeout).count(), 2562047);
    }
  }
}

// Each duplicate is told once, naming the first scenario of its name, however many came
// before it.
TEST(Parse, DuplicateScenarioNamesAreToldOnceEach) {
  const std::string steps = "  When [HTTP] GET /x inputs [a]\n  Then [a] [HTTP] responds 200\n";
  std::string text = "@flow('f')\n";
  for (int i = 0; i < 4; ++i) text += "\nScenario: s\n" + steps;
  auto [file, diags] = Parse("P", text);
  std::vector<std::string> got;
  for (const Diagnostic& d : diags) got.push_back(d.String());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "P:7: error: duplicate scenario name 's' (first at line 3)",
                     "P:11: error: duplicate scenario name 's' (first at line 3)",
                     "P:15: error: duplicate scenario name 's' (first at line 3)"}));

  // Rows that make one name: one error per repeated row.
  std::string rows = "@flow('f')\n\nScenario: s <n>\n" + steps + "Examples:\n| n |\n";
  for (int i = 0; i < 20'000; ++i) rows += "| 1 |\n";
  auto [table, row_diags] = Parse("P", rows);
  EXPECT_EQ(row_diags.size(), 19'999u);
  EXPECT_EQ(row_diags.front().String(), "P:9: error: two rows make the same scenario name 's 1'");
}

// What one Examples table makes is bounded in lines and in bytes, with one error at the table.
TEST(Parse, ExamplesTablesAreBounded) {
  const std::string steps = "  When [HTTP] GET /x inputs [a]\n  Then [a] [HTTP] responds 200\n";
  const std::string error =
      "P:1003: error: this Examples table makes more than 100000 lines or 16 MB of scenarios: "
      "split it into smaller tables";
  // Comment lines count as lines that a row makes: 1000 lines per row.
  std::string comments;
  // The scenario line and two steps bring the 997 up to 1000 lines per row, so 100 rows make
  // exactly 100,000 and 101 rows go over.
  for (int i = 0; i < 997; ++i) comments += "  # step notes\n";
  auto table = [&](const std::string& name, int rows, const std::string& cell) {
    std::string text =
        "@flow('f')\n\nScenario: " + name + "\n" + steps + comments + "Examples:\n| n | c |\n";
    for (int i = 0; i < rows; ++i) text += "| " + std::to_string(i) + " | " + cell + " |\n";
    return text;
  };
  // The name repeats the cell 2000 times. A cell of 1000 bytes makes 2,000,000 bytes per row, so
  // ten rows give 20 million, over 16 MB with only 10,000 lines. A cell of 10,000 bytes gets there
  // in a single row, which shows that size is bounded within a row and not only between rows.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "<c>";
  struct Case {
    std::string name;
    std::string text;
    bool refused;
  } cases[] = {
      {"lines within the bound", table("s <n>", 100, "x"), false},
      {"too many lines", table("s <n>", 101, "x"), true},
      {"too many bytes", table("s <n> " + wide, 10, std::string(1000, 'x')), true},
      {"too many bytes in the first row", table("s <n> " + wide, 1, std::string(10000, 'x')), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [file, diags] = Parse("P", c.text);
    std::vector<std::string> errors;
    for (const Diagnostic& d : diags) errors.push_back(d.String());
    if (c.refused) {
      // Exactly one error is expected, at the table and not at the row that went over.
      EXPECT_EQ(errors, std::vector<std::string>{error});
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{});
      EXPECT_EQ(file.Scenarios.size(), 100u);
    }
  }
}

// A temporary workspace folder with a scenario file that reads data files.
class DataFiles : public ::testing::Test {
 protected:
  // The workspace is a subfolder, so that a test can put files beside it, outside the workspace
  // but still inside what TearDown removes.
  void SetUp() override {
    auto dir = base::MakeTempDir("corvinth-data");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    ASSERT_TRUE(base::MakeDirs(root_ + "/ws/data").ok());
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  // The diagnostics of a check that reads `name` from the folder of ws/s.corvinth.
  std::vector<std::string> Read(const std::string& name) {
    // Parse is given the text itself, so no scenario file is written; its path only says which
    // folder the name in 'from' is relative to.
    std::string text =
        "@flow('f')\n\nScenario: s\n  When [HTTP] GET /x inputs [a]\n"
        "  Then [a] [HTTP] responds 200 from \"" +
        name + "\"\n";
    auto [file, diags] = Parse(root_ + "/ws/s.corvinth", text, ParseOptions{root_ + "/ws"});
    std::vector<std::string> out;
    // The temporary folder has a different name each run, so it is cut from the messages before
    // they are compared.
    for (const auto& d : diags) out.push_back(base::ReplaceAll(d.Msg, root_ + "/", ""));
    return out;
  }

  std::string root_;
};

TEST_F(DataFiles, FiveMebibytesAreReadAndOneByteMoreIsRefused) {
  // The two quotes complete the size to exactly 5,242,880 bytes and make the content one valid
  // JSON string, so neither the limit nor the decoding may complain.
  std::string body = "\"" + std::string(5 * 1024 * 1024 - 2, 'a') + "\"";
  ASSERT_TRUE(base::WriteFile(root_ + "/ws/data/limit.json", body).ok());
  EXPECT_THAT(Read("data/limit.json"), ::testing::IsEmpty());

  std::filesystem::path big = root_ + "/ws/data/big.json";
  std::ofstream(big).put('x');
  // Growing the file sets its size without writing five mebibytes. The content is not JSON, but
  // the size is checked first. 5,242,881 bytes divided by a mebibyte is 5 in whole numbers, hence
  // the number in the message.
  std::filesystem::resize_file(big, 5 * 1024 * 1024 + 1);
  EXPECT_THAT(Read("data/big.json"),
              ::testing::ElementsAre("ws/data/big.json has 5 MB: the limit is 5 MB"));
}

TEST_F(DataFiles, LinksMayNotLeadOutOfTheWorkspace) {
  // The target outside must exist as a regular file. Otherwise the answer would be "file not
  // found" and the workspace check would not be reached.
  ASSERT_TRUE(base::WriteFile(root_ + "/secret.json", "{\"key\": 1}").ok());
  ASSERT_TRUE(base::WriteFile(root_ + "/ws/data/in.json", "{\"key\": 2}").ok());
  std::filesystem::create_symlink(root_ + "/secret.json", root_ + "/ws/data/out-link.json");
  std::filesystem::create_symlink(root_ + "/ws/data/in.json", root_ + "/ws/data/in-link.json");
  EXPECT_THAT(Read("data/out-link.json"),
              ::testing::ElementsAre(
                  "the file of 'from' must stay inside the workspace: ws/data/out-link.json"));
  // The message names "secret.json" and not "ws/../secret.json", since the path is joined and
  // shortened before it is checked.
  EXPECT_THAT(
      Read("../secret.json"),
      ::testing::ElementsAre("the file of 'from' must stay inside the workspace: secret.json"));
  // A link is not refused for being one: what counts is where it leads.
  EXPECT_THAT(Read("data/in-link.json"), ::testing::IsEmpty());
}

// A pipe or a device is no data file: it is refused by its kind, before anything opens it,
// since opening a pipe that nobody writes would wait for ever.
TEST_F(DataFiles, PipesAndDevicesAreRefusedUnread) {
  std::string pipe = root_ + "/ws/data/pipe.json";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The device lies outside the workspace, yet "file not found" is expected below. That fixes the
  // order of the checks: the kind of file comes before its place.
  std::filesystem::create_symlink("/dev/null", root_ + "/ws/data/null.json");
  // The reading runs on a thread of its own so that the test can notice a block and report it
  // instead of hanging.
  auto reading = std::async(std::launch::async, [&] {
    return std::vector{Read("data/pipe.json"), Read("data/null.json")};
  });
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // A writer that comes and goes lets a blocked reader see the end of the pipe.
    int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    // This failure does not end the test, so the result is still collected below. Leaving early
    // would not help, as the future of std::async waits for its thread when it is destroyed.
    ADD_FAILURE() << "reading a pipe named by 'from' blocked";
  }
  std::vector<std::vector<std::string>> got = reading.get();
  EXPECT_THAT(got[0], ::testing::ElementsAre("file not found: ws/data/pipe.json"));
  EXPECT_THAT(got[1], ::testing::ElementsAre("file not found: ws/data/null.json"));
}

TEST(Parse, WithoutARootDataFilesStayInTheScenarioFolder) {
  auto [file, diags] = Parse(
      kCorpus + "/data/x.corvinth",
      "@flow('f')\n\nScenario: s\n  When [HTTP] POST /x inputs [a] from \"../data/order.json\"\n"
      "  Then [a] [HTTP] responds 200 from \"../basic.corvinth\"\n");
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].Line, 5);
  EXPECT_THAT(diags[0].Msg,
              ::testing::StartsWith("the file of 'from' must stay inside the workspace"));
}

// Tag lines are read by hand; the patterns they follow must give the same tags, on a table of
// lines near the edges, on every start of each and on each with one byte taken out or doubled.
TEST(ReadTags, HandReadingAgreesWithThePatterns) {
  const std::vector<std::string> edges = {
      "@flow('flow 1')",
      "@timeout('30s') @settle( ' 2s '  )\t@reset",
      "@a@b",
      "@a #comment ('x') @b",
      "@a('x#y') # c",
      "@a('x')b",
      "@a('x'",
      "@a( x)",
      "@a('it''s')",
      "@a-b_c9('')",
      "@1a",
      "@",
      "@ a",
      "@a\v@b",
      "@a\r",
      "@a('caf\xc3\xa9') @b",
      "@a # caf\xc3\xa9",
      "@a # \xff",
      "@a # x\n@b",
      "@a\n@b # x",
  };
  // A set, since cutting and doubling give the same line in many ways; each is tried once.
  std::set<std::string> lines(edges.begin(), edges.end());
  for (const std::string& t : edges) {
    // Three variants for each byte: the start up to it, the line without it, and the line with it
    // twice. For "@a" at i = 0 these are "@", "a" and "@@a". Working on bytes also cuts the
    // two-byte letters in half, so invalid UTF-8 is covered too.
    for (size_t i = 0; i < t.size(); ++i) {
      lines.insert(t.substr(0, i + 1));
      lines.insert(t.substr(0, i) + t.substr(i + 1));
      lines.insert(t.substr(0, i + 1) + t.substr(i));
    }
  }
  // Puts the answer and the whole tag list into one string, so that tags left behind by a refused
  // line are compared as well.
  auto show = [](bool ok, const std::vector<Tag>& tags) {
    std::string out = ok ? "tags" : "no tag line";
    for (const Tag& t : tags) out += base::Format(" %q=%q@%d", t.Name, t.Arg, t.Line);
    return out;
  };
  int read = 0;
  for (const std::string& line : lines) {
    // Both lists begin with a tag from an earlier line, so that a reader that clears or changes
    // what was already collected is noticed.
    std::vector<Tag> by_hand = {Tag{"before", "", 1}}, by_pattern = by_hand;
    bool hand = readTags(line, 7, by_hand);
    // The last argument chooses the reading by patterns, which is the reference here.
    bool pattern = readTags(line, 7, by_pattern, true);
    ASSERT_EQ(show(hand, by_hand), show(pattern, by_pattern)) << base::Quote(line);
    read += hand;
  }
  // If both readings refused nearly each line, they would agree without showing anything; this
  // asks for more than 50 accepted lines.
  EXPECT_GT(read, 50);
}

}  // namespace
}  // namespace morlisk::corvinth
