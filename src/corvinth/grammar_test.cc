/*
 * Holds the instruction grammar to exact results in two ways: tables of texts with the step, rest
 * or error text they must give, and comparisons of a reader with a reference, mostly a regular
 * expression, on the same generated texts. The generated texts come from hand-picked edges that
 * are cut short or lose or double one byte, and they are kept in a set so that duplicates run
 * once. Both sides must agree on refusals as well as on values. Where a test counts the texts that
 * were accepted, the lower bound at its end keeps it from passing on refusals alone.
 */
#include "corvinth/grammar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "corvinth/dump_test.h"
#include "corvinth/text.h"

namespace morlisk::corvinth {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// What the grammar makes of a line: the step's dump, or the error's text.
std::string Read(std::string_view text, int role) {
  auto step = parseInstruction(text, role, 1);
  // The error takes the place of the dump in the same string, so one table column can expect
  // either outcome. Returning here also keeps the dump from touching a result that holds no step.
  if (!step.ok()) return "error: " + step.error().Text();
  return testing::DumpStep(*step);
}

// The first row shows the whole way from the end of the line: "as $order" gives as=order, "with
// {...}" gives the body, "exactly 2 times" gives min=2 max=2, and what is left is read as method,
// path and target. The other rows mostly move one of these parts or change the role, which changes
// what may come off.
TEST(ParseInstruction, SuffixesComeOffInTheirOrder) {
  struct Case {
    std::string text;
    int role;
    std::string want;
  };
  // The Redis row names no "within", so the step gets a tenth of the expiry as its window: 30d is
  // 720h, and the window becomes 72h. The S3 row splits its place at the first slash only:
  // "bucket/a/b.json" gives the bucket "bucket" and the key "a/b.json".
  const Case cases[] = {
      {"[orders] [HTTP] GET /orders/1 inputs [api] exactly 2 times with {\"id\":1} as $order",
       RoleCheck,
       "1 kind=0 role=1 svc=orders target=api method=GET path=/orders/1 min=2 max=2 hasbody "
       "body={\"id\":1} as=order"},
      // An action keeps the capture in its body text.
      {"[HTTP] GET /orders/1 inputs [api] exactly 2 times with {\"id\":1} as $order", RoleAction,
       "error: invalid JSON after 'with': unexpected text after the JSON value"},
      // A count after the body is part of the body.
      {"[a] [HTTP] GET /x inputs [b] with {\"a\":1} exactly 2 times", RoleCheck,
       "error: invalid JSON after 'with': unexpected text after the JSON value"},
      // A data file may stand before the headers.
      {"[a] [KAFKA_MESSAGE] outputs to (t) from \"x.json\" headers {\"k\": \"v\"}", RoleCheck,
       "1 kind=3 role=1 svc=a broker=kafka topic=t file=x.json headers={\"k\":\"v\"}"},
      // The slot of a polled check sees a POST first and refuses it.
      {"[svc] [HTTP] POST /x responds 201", RoleCheck,
       "error: Morlisk asks this many times, until it matches: it has to be a GET, not a POST"},
      {"[S3] inputs to (bucket/a/b.json) with {\"a\": 1}", RoleAction,
       "1 kind=9 role=0 bucket=bucket key=a/b.json hasbody body={\"a\":1}"},
      {"[a] [REDIS] key \"k\" expires in 30d", RoleCheck,
       "1 kind=14 role=1 svc=a rediskey=\"k\" expires=720h0m0s within=72h0m0s"},
      {"[a] [HTTP] responds 200 with raw \"x\"", RoleCheck,
       "error: 'raw' is for the requests and messages that Morlisk sends, and the answers of "
       "Mock and Fault"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.text, c.role), c.want) << c.text;
}

// Every form is picked by its opening words before its pattern is tried; any blank of the
// patterns may stand between those words, not only a space.
TEST(ParseInstruction, EveryFormTakesAnyBlankBetweenItsWords) {
  struct Case {
    std::string text;
    int role;
    int kind;
  };
  // Close neighbours stand here on purpose. With a method and path, "responds 200 matching" in a
  // check is a poll, while "[s] [HTTP] responds 200" without them is KindHTTPResponds. SQL and
  // CRATE share one kind, and so do "key" and "no key" of Redis.
  const Case cases[] = {
      {"Mock [s] [HTTP] GET /x responds 200 with {}", RoleAction, KindHTTPMock},
      {"Fault [s] delays 2s", RoleAction, KindFault},
      {"Restart [s] with env {}", RoleAction, KindRestart},
      {"[REDIS] executes \"PING\" with \"x\"", RoleAction, KindRedisExec},
      {"[s] [REDIS] key \"k\" never expires", RoleCheck, KindRedisKey},
      {"[REDIS] no key \"k\"", RoleCheck, KindRedisKey},
      {"[s] [METRICS] m{a=\"1\"} is at least 2", RoleCheck, KindMetrics},
      {"[s] [HTTP] GET /h responds 200 matching \"ok\"", RoleCheck, KindHTTPPoll},
      {"[SQL] executes from \"a.sql\" on [db]", RoleAction, KindSQLExec},
      {"[CRATE] executes \"x\" on [db]", RoleAction, KindSQLExec},
      {"[db] [SQL] query \"x\" with []", RoleCheck, KindSQLQuery},
      {"[MONGO] executes {} on [db]", RoleAction, KindMongoExec},
      {"[db] [MONGO] query (c) {}", RoleCheck, KindMongoQuery},
      {"[s] [HTTP] responds 200 with {}", RoleCheck, KindHTTPResponds},
      {"[HTTP] GET /x inputs invalid [t] with {}", RoleAction, KindHTTPRequest},
      {"[c] [HTTP] GET /x inputs [t] exactly 2 times", RoleCheck, KindHTTPRequest},
      {"[S3] inputs to (b/k) with {}", RoleAction, KindS3Write},
      {"[s] [S3] outputs to (b/k) with {}", RoleCheck, KindS3Check},
      {"[SQS] inputs to (q) with {}", RoleAction, KindMessageIn},
      {"[s] [RABBITMQ] outputs to (e/*) as $m", RoleCheck, KindMessageOut},
  };
  for (const Case& c : cases) {
    // These are the five characters that \s stands for in RE2, and then a run that mixes three
    // blanks. A quick test of the opening words that looked for a plain space would fail on all
    // but the first.
    for (const char* blank : {" ", "\t", "\n", "\f", "\r", " \t\n "}) {
      // This replaces the spaces inside quotes and braces too. The table's quoted texts therefore
      // hold no space: a raw line end inside quotes is invalid to Unquote, and the row would fail
      // for a reason that has nothing to do with the form.
      std::string text = base::ReplaceAll(c.text, " ", blank);
      auto step = parseInstruction(text, c.role, 1);
      // An assertion and not an expectation, because the next line reads the step, which a failed
      // result does not have.
      ASSERT_TRUE(step.ok()) << base::Quote(text) << ": " << step.error().Text();
      EXPECT_EQ(step->Kind, c.kind) << base::Quote(text);
    }
  }
}

TEST(ParseInstruction, MultiLineFormsMatchAcrossLineEnds) {
  // Two kinds of line end are in this text. The one in the query is a backslash and an n, which
  // unquoting turns into a real line end in SQL; those in the body are real already, so the form's
  // pattern has to match across them.
  auto step =
      parseInstruction("[db] [SQL] query \"SELECT a,\\n b\" with [\n  {\"a\": 1}\n]", RoleCheck, 3);
  ASSERT_TRUE(step.ok()) << step.error().Text();
  EXPECT_EQ(step->SQL, "SELECT a,\n b");
  EXPECT_EQ(json::Write(*step->Body), "[{\"a\":1}]");
}

// The same words stand twice in the text and must land in different places: the headers and body
// before "outputs to" are the filter on the step itself, those after it belong to Reply. The
// blanks inside "( in )" are not part of the topic, and $h and $a stay as written, since parsing
// puts no values in.
TEST(ParseInstruction, KafkaMockKeepsFilterHeadersAndReply) {
  auto step = parseInstruction(
      "Mock on ( in ) headers {\"h\": \"$h\"} with {\"a\": \"$a\"} outputs to (out) headers "
      "{\"r\": \"x\"} with {\"a\": \"$a\"}",
      RoleAction, 2);
  ASSERT_TRUE(step.ok()) << step.error().Text();
  EXPECT_EQ(step->Kind, KindKafkaMock);
  EXPECT_EQ(step->Topic, "in");
  EXPECT_EQ(step->Headers, (HeaderMap{{"h", "$h"}}));
  EXPECT_EQ(json::Write(*step->Body), "{\"a\":\"$a\"}");
  // Stops the test here if there is no reply, since the checks below follow the pointer.
  ASSERT_NE(step->Reply, nullptr);
  EXPECT_EQ(step->Reply->Topic, "out");
  EXPECT_EQ(step->Reply->Headers, (HeaderMap{{"r", "x"}}));
  EXPECT_EQ(json::Write(*step->Reply->Body), "{\"a\":\"$a\"}");
}

TEST(ParseInstruction, MatchingPatternIsRE2) {
  auto step =
      parseInstruction("[a] [HTTP] GET /h responds 200 matching \"^ok(?:ay)?$\"", RoleCheck, 1);
  ASSERT_TRUE(step.ok()) << step.error().Text();
  ASSERT_NE(step->Pattern, nullptr);
  // "okay" passes through the optional group; "ok!" fails because nothing may follow "ok" or
  // "okay". The non-capturing group in the text must reach RE2 unchanged for both to hold.
  EXPECT_TRUE(RE2::FullMatch("okay", *step->Pattern));
  EXPECT_FALSE(RE2::FullMatch("ok!", *step->Pattern));
}

TEST(ParseInstruction, NamesAreUnicodeAndLabelsWithoutCommas) {
  auto step = parseInstruction("[api] [METRICS] http{method=\"GET\" code=\"Ü\"} is at least 2.5",
                               RoleCheck, 1);
  ASSERT_TRUE(step.ok()) << step.error().Text();
  // The map is ordered by key, so the comparison does not depend on the order of the labels in the
  // text, where method comes before code. A blank alone is enough to separate them.
  EXPECT_EQ(step->Labels, (std::map<std::string, std::string>{{"code", "Ü"}, {"method", "GET"}}));
  EXPECT_EQ(step->Change, ChangeIsAtLeast);
  // 2.5 has an exact binary form, so comparing with == is sound here.
  EXPECT_EQ(step->Value, 2.5);
}

TEST(ReadTimes, CountsAndTheirBounds) {
  struct Case {
    std::string text;
    int64_t min, max;
    std::string rest;
  };
  // Max -1 stands for no upper bound, and 1 with -1 is what a fresh Step holds. The last row has
  // no "exactly", "at least" or "at most", so "2 times" is not a suffix: the text comes back whole
  // and both fields keep their first values.
  const Case cases[] = {
      {"x exactly 0 times", 0, 0, "x"},    {"x exactly 3 time", 3, 3, "x"},
      {"x at  least 2 times", 2, -1, "x"}, {"x at most 4 times", 0, 4, "x"},
      {"x 2 times", 1, -1, "x 2 times"},
  };
  for (const Case& c : cases) {
    // A new step for each row: a row without a suffix leaves Min and Max alone, so a reused step
    // would show the counts of the row before.
    Step s;
    auto rest = readTimes(s, c.text);
    ASSERT_TRUE(rest.ok()) << c.text;
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(s.Min, c.min) << c.text;
    EXPECT_EQ(s.Max, c.max) << c.text;
  }
  Step s;
  EXPECT_EQ(readTimes(s, "x at least 0 times").error().Text(), "'at least 0 times' is always true");
  // One more than the largest signed 64-bit number has to be an error and not a wrapped or clamped
  // count; the next line shows that the largest itself is still accepted.
  EXPECT_FALSE(readTimes(s, "x exactly 9223372036854775808 times").ok());
  EXPECT_TRUE(readTimes(s, "x exactly 9223372036854775807 times").ok());
}

// The limit is that of nanoseconds in a signed 64-bit number, about 9.22e18, or 106751.99 days. So
// 106751d is the last whole number of days that fits and 106752d is refused, and 3000000h, about
// 1.08e19 nanoseconds, is refused as well.
TEST(LongDuration, DaysUnitsAndOverflow) {
  EXPECT_EQ(*longDuration("2d"), hours(48));
  EXPECT_EQ(*longDuration("1h30m"), minutes(90));
  EXPECT_EQ(*longDuration("1.5s"), std::chrono::milliseconds(1500));
  EXPECT_EQ(*longDuration("106751d"), hours(24 * 106751));
  // Zero, negative, overflowing and malformed texts share one message that quotes the input, so a
  // caller cannot tell them apart by the text. "1 d" shows that no blank may stand between number
  // and unit.
  for (const char* bad :
       {"0d", "0s", "-1s", "106752d", "99999999999999999999d", "3000000h", "1x", "d", "1 d"}) {
    auto d = longDuration(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().Text(),
              std::string("'") + bad + "' is not a duration like 10s, 5m, 2h or 30d");
  }
}

// Quotes do not end a word, they only protect what is inside: c'"d' becomes c"d and x"y"z becomes
// xyz. An empty pair of quotes still makes a word, the empty one, which a plain split at blanks
// would lose.
TEST(SplitArgs, QuotesJoinAndKeepText) {
  auto words = splitArgs("set key \"a b\" c'\"d' '' x\"y\"z");
  ASSERT_TRUE(words.ok());
  EXPECT_THAT(*words, ::testing::ElementsAre("set", "key", "a b", "c\"d", "", "xyz"));
  EXPECT_EQ(splitArgs("set 'open").error().Text(), "a ' is not closed in the Redis command");
  EXPECT_EQ(splitArgs("set \"open").error().Text(), "a \" is not closed in the Redis command");
}

TEST(Unquote, CFamilyEscapes) {
  // The expected text is split into pieces because a hex escape in C++ takes as many hex digits as
  // follow: without the break, the A after \xA9 would be read as part of the escape.
  EXPECT_EQ(*Unquote(R"("a\tb\n\\\"\x41\u00e9\101\U0001F600")"),
            "a\tb\n\\\"A\xC3\xA9"
            "A\xF0\x9F\x98\x80");
  // In order: an unknown escape, a raw line end, half of a surrogate pair, an octal value of 256
  // that no byte holds, a hex escape with one digit instead of two, and a missing closing quote.
  for (const char* bad : {R"("\q")", "\"a\nb\"", R"("\uD800")", R"("\400")", R"("\x4")", "\"a"}) {
    auto r = Unquote(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid syntax");
  }
}

// On a miss the first part is still the trimmed text, so a caller can go on with it whatever the
// flag says. The word at the very end of the text is a miss too, since no white space follows it.
TEST(Word, NeedsWhiteSpaceAfterTheWord) {
  EXPECT_EQ(word("  raw \"x\" ", "raw"), std::make_pair(std::string("\"x\""), true));
  EXPECT_EQ(word("raw", "raw"), std::make_pair(std::string("raw"), false));
  EXPECT_EQ(word("rawx", "raw"), std::make_pair(std::string("rawx"), false));
}

// Lengths are in bytes: 80 stay as they are, 81 become 77 and three dots. In the last case byte 77
// is the first half of the two-byte Ü, so the cut moves back to 76 and the result is 79 bytes
// long.
TEST(Cut80, ShortensLongTextsOnly) {
  EXPECT_EQ(Cut80(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(Cut80(std::string(81, 'a')), std::string(77, 'a') + "...");
  // Never inside a character.
  EXPECT_EQ(Cut80(std::string(76, 'a') + "Ü" + std::string(10, 'b')), std::string(76, 'a') + "...");
}

TEST(Lower, IsUnicode) { EXPECT_EQ(Lower("ZAHLUNG-Ü ÉTÉ Ωmega"), "zahlung-ü été ωmega"); }

// The instruction texts of the scenario files in the source tree, each line as it stands, with
// its keyword taken off.
std::vector<std::string> TreeInstructions() {
  std::vector<std::string> texts;
  for (const char* dir : {"src", "examples"}) {
    std::filesystem::path root = std::filesystem::path(MORLISK_SOURCE_ROOT) / dir;
    // The iterator throws if one of the two folders does not exist, so a wrong source root fails
    // the test instead of quietly giving no texts.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.path().extension() != ".corvinth") continue;
      auto text = base::ReadRegularFile(entry.path().string());
      if (!text.ok()) continue;
      // An instruction that runs over several lines comes out as separate pieces. That does no
      // harm, since the readers are compared on whatever text they get, complete or not.
      for (const std::string& line : base::Split(*text, "\n")) {
        std::string_view t = Trim(line);
        // The order matters because the first match ends the search: with "Then " ahead of "Then
        // not ", the text "Then not [a] ..." would keep "not " in front and no longer look like an
        // instruction.
        for (std::string_view kw :
             {"Given ", "When ", "Then not ", "Then still ", "Then ", "Wait until "}) {
          if (t.starts_with(kw)) {
            t = Trim(t.substr(kw.size()));
            break;
          }
        }
        if (!t.empty() && t[0] != '#' && t[0] != '@' && t[0] != '|') texts.emplace_back(t);
      }
    }
  }
  return texts;
}

// Each form's quick reader gives the answer and the groups of its pattern: on the texts of the
// scenario files, on a table of texts near the edges of each form, on every start of each of
// them, and on the table's texts with one byte taken out, made a blank or doubled.
TEST(Forms, QuickReadersAgreeWithThePatterns) {
  const std::vector<std::string> edges = {
      "Mock [users] [HTTP] GET /users/1 responds 200 with {\"id\": 1}",
      "Mock [u] [HTTP] get /x responds 2000",
      "Mock [u] [HTTP] GET /x responds 204",
      "Mock [u]  [HTTP]\tGET\n/x   responds 500 with   ",
      "Mock [u] [HTTP] GET /x y responds 200",
      "Mock [u] [HTTP] GET /x responds 200 withx {}",
      "Mock [u] [HTTP] G3T /x responds 200",
      "Fault [s] responds 503 with {}",
      "Fault [s] delays 2s",
      "Fault [s] is unreachable",
      "Fault [s] ends",
      "Restart [s] with env {\"A\": \"1\"}",
      "[REDIS] executes \"SET a 1\" with \"x\"",
      "[cache] [REDIS] key \"order:1\" expires in 1h with \"paid\"",
      "[cache] [REDIS] key \"k\" expires in 1h within 5m",
      "[cache] [REDIS] key \"k\" never expires",
      "[cache] [REDIS] key \"k\" never  expires   with  \"v\"",
      "[cache] [REDIS] key \"k\" expiresx with y",
      "[cache] [REDIS] key \"k\" expires with with with",
      "[cache] [REDIS] key \"k\" expires in 1h withx with",
      "[REDIS] no key \"k\"",
      "[REDIS] no  key \"a\\\"b\" with 1",
      "[REDIS] key \"k\\\"",
      "[REDIS] [REDIS] key \"k\"",
      "[REDIS] nokey \"k\"",
      "[pay] [METRICS] charges_total{status=\"ok\"} increases by 1",
      "[pay] [METRICS] m is 3",
      "[pay] [METRICS] m is at least 2.5",
      "[pay] [METRICS] m is at most 4",
      "[pay] [METRICS] m does not change",
      "[pay] [METRICS] m does not change 3",
      "[pay] [METRICS] m{a=\"1\"}is 3",
      "[pay] [METRICS] m {a=\"1\"} is",
      "[pay] [METRICS] m {a=\"1\"}x is 3",
      "[pay] [METRICS] m{ is 3",
      "[pay] [METRICS] m is at 5",
      "[pay] [METRICS] m is 3 ",
      "[pay] [METRICS] m increases byx 3",
      "[pay] [METRICS] a:b.c_1 is -1e3",
      "[pay] [METRICS] 1m is 3",
      "[svc] [HTTP] GET /health responds 200 matching \"ok\" with {}",
      "[svc] [HTTP] GET /health responds 200 matching \"ok",
      "[svc] [HTTP] GET /health responds 200 matching ok",
      "[svc] [HTTP] responds 200",
      "[SQL] executes from \"a.sql\" on [db]",
      "[CRATE] executes from \"a\nb.sql\" on [db]",
      "[SQL] executes from \"\" on [db]",
      "[SQL] executes \"DELETE FROM orders WHERE id = 1\" on [db]",
      "[SQL] executes \"a\\\" on [db]\" on [db] ",
      "[SQLITE] executes \"x\" on [db]",
      "[db] [SQL] query \"SELECT state FROM orders\" with [{\"state\": \"paid\"}]",
      "[db] [CRATE] query \"x\"",
      "[db] [SQL] query x",
      "[MONGO] executes {\"insert\": \"a\"} on [db]",
      "[db] [MONGO] query (c) {\"a\": 1}",
      "[orders] [HTTP] responds 201 with {\"id\": \"$id\"}",
      "[orders] [HTTP] responds 20",
      "[HTTP] POST /orders inputs [orders] with {\n  \"item\": \"book\"\n}",
      "[pay] [HTTP] POST /charges inputs [bank] exactly 1 times with {\"order\": 1}",
      "[HTTP] GET /x inputs invalid [t] with {}",
      "[HTTP] GET /x inputs invalid[t]",
      "[HTTP] GET /x inputs invalid  [t]",
      "[HTTP] [HTTP] GET /x inputs [t]",
      "[a] [HTTP] GET /x inputs [t] with",
      "[a][HTTP] GET /x inputs [t]",
      "[S3] inputs to (bucket/a/b.json) with {\"a\": 1}",
      "[s] [S3] outputs to ( b/k ) with {}",
      "[S3] inputs to (b /k)",
      "[S3] inputs to (b/k(x))",
      "[S3] inputs to (/k)",
      "[KAFKA_MESSAGE] inputs to (payment.requested) with {\"order\": 1}",
      "[orders] [KAFKA_MESSAGE] outputs to (order.created) with {\"id\": \"$id\"}",
      "[SQS] inputs invalid to (q) with {}",
      "[s] [RABBITMQ] outputs to (e/*)",
      "[s] [RABBITMQ] outputs to ()",
      "[s] [RABBITMQ] outputs to (a)b",
      "[s] [KAFKA] outputs to (a)",
      "[s] [SQS] outputs invalidto (a)",
      "[a] [HTTP] GET /caf\xc3\xa9 inputs [b]",
      "[a] [HTTP] GET /x inputs [b] with \"\xff\"",
      "",
      "[",
      "[]",
  };
  std::set<std::string> texts(edges.begin(), edges.end());
  for (const std::string& t : TreeInstructions()) texts.insert(t);
  // A copy, because the loop below adds to the set: walking the set itself would also visit the
  // new, shorter texts and cut them again. The whole text is in the set already, so the cuts stop
  // one byte short of it.
  std::vector<std::string> seeds(texts.begin(), texts.end());
  for (const std::string& t : seeds) {
    for (size_t n = 0; n < t.size(); ++n) texts.insert(t.substr(0, n));
  }
  // Only the table's texts are changed byte by byte, which keeps the number of runs bounded as
  // scenario files are added. Changes inside é leave broken UTF-8, on which both readers must
  // agree as well.
  for (const std::string& t : edges) {
    for (size_t i = 0; i < t.size(); ++i) {
      texts.insert(t.substr(0, i) + t.substr(i + 1));
      texts.insert(t.substr(0, i) + " " + t.substr(i + 1));
      texts.insert(t.substr(0, i + 1) + t.substr(i));
    }
  }
  std::vector<int> matched(formCount(), 0);
  for (const std::string& text : texts) {
    for (size_t slot = 0; slot < formCount(); ++slot) {
      std::vector<std::string> quick, pattern;
      int q = readForm(slot, text, true, &quick);
      int p = readForm(slot, text, false, &pattern);
      // A negative answer means that the quick reader gives no verdict, so there is nothing to
      // compare and the text does not count for the form.
      if (q < 0) continue;
      ASSERT_EQ(q, p) << "form " << slot << " on " << base::Quote(text);
      ASSERT_EQ(quick, pattern) << "form " << slot << " on " << base::Quote(text);
      // Here q is 0 or 1, so this adds up the matches of the form.
      matched[slot] += q;
    }
  }
  // Each quick reader has met texts of its form.
  for (size_t slot = 0; slot < formCount(); ++slot) {
    std::vector<std::string> groups;
    // The empty text serves as a probe: a form that answers -1 to it is taken to have no quick
    // reader and is not held to the minimum.
    if (readForm(slot, "", true, &groups) < 0) continue;
    EXPECT_GT(matched[slot], 3) << "form " << slot;
  }
}

// The count suffix and the number of a metric are read by hand; the patterns they follow stand
// here as the reference, on texts near their edges, every start of each and each with one byte
// taken out or doubled.
TEST(ReadTimes, AgreesWithItsPattern) {
  const RE2 count(R"re(\s+(exactly|at\s+least|at\s+most)\s+(\d+)\s+times?$)re");
  const std::vector<std::string> edges = {
      "x exactly 2 times", "x at  least\t3 time", "x at\nmost 4 times",       "x exactly 2 stimes",
      "xexactly 2 times",  "x inexactly 2 times", "x xat least 2 times",      "x at least2 times",
      "x exactly 2times",  "x exactly  times",    "x exactly -2 times",       "x most 2 times",
      "exactly 2 times",   " at least 02 times",  "x\xc3\xa9 exactly 1 time",
  };
  std::set<std::string> texts;
  for (const std::string& t : edges) {
    // Here i cuts from the front, which brings the suffix to the start of the text. " at least 02
    // times" matches with an empty rest, but without its first blank it does not match, since the
    // pattern wants white space before the word.
    for (size_t i = 0; i <= t.size(); ++i) {
      texts.insert(t.substr(i));
      if (i < t.size()) {
        texts.insert(t.substr(0, i) + t.substr(i + 1));
        texts.insert(t.substr(0, i + 1) + t.substr(i));
      }
    }
  }
  int counted = 0;
  for (const std::string& text : texts) {
    re2::StringPiece m[3];
    // m[0] covers the suffix with the blanks before it and points into text, so its offset is the
    // length of the expected rest. For "x exactly 2 times" it starts at 1, and the rest is "x".
    bool want = count.Match(text, 0, text.size(), RE2::UNANCHORED, m, 3);
    Step s;
    auto rest = readTimes(s, text);
    if (!want) {
      ASSERT_TRUE(rest.ok()) << base::Quote(text);
      EXPECT_EQ(*rest, text);
      EXPECT_EQ(s.Min, 1);
      EXPECT_EQ(s.Max, -1);
      continue;
    }
    ++counted;
    std::string word(m[1]);
    int64_t n = std::stoll(std::string(m[2]));
    // Zero turns up here through the changes: " at least 02 times" without its 2 asks for "at
    // least 0". It matches the pattern but is refused, as it would hold for any count.
    if (word.ends_with("least") && n == 0) {
      ASSERT_FALSE(rest.ok()) << base::Quote(text);
      EXPECT_EQ(rest.error().Text(), "'at least 0 times' is always true");
      continue;
    }
    ASSERT_TRUE(rest.ok()) << base::Quote(text);
    EXPECT_EQ(*rest, text.substr(0, static_cast<size_t>(m[0].data() - text.data())))
        << base::Quote(text);
    // "at most" counts from 0 and "at least" has no upper bound; "exactly" puts the same number in
    // both fields.
    EXPECT_EQ(s.Min, word.ends_with("most") ? 0 : n) << base::Quote(text);
    EXPECT_EQ(s.Max, word.ends_with("least") ? -1 : n) << base::Quote(text);
  }
  EXPECT_GT(counted, 30);
}

TEST(ParseInstruction, MetricNumbersAgreeWithTheirPattern) {
  const RE2 number(R"(^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$)");
  std::set<std::string> values;
  // The list mixes numbers with texts that strtod alone would accept, such as "0x10", "inf" and
  // "nan", and with 1e999, which has the right shape but is too large for a double.
  for (std::string v :
       {"1",  "-2.5", "+.5", "5.", "1e3", "1E-3", "2.5e+10", "0x10",  "inf", "nan",
        "1e", "1e+",  ".",   "-",  "+",   "..5",  "1.2.3",   "1e999", "--1", "1,5"}) {
    for (size_t i = 0; i <= v.size(); ++i) {
      values.insert(v.substr(i));
      values.insert(v.substr(0, i));
      if (i < v.size()) values.insert(v.substr(0, i) + v.substr(i + 1));
    }
  }
  // The cuts at both ends also give the empty text. The line would then stop after "is" and hold
  // no number to judge.
  values.erase("");
  for (const std::string& v : values) {
    // Both halves are needed: the pattern keeps out "inf" and hex numbers, and the finite check
    // keeps out 1e999, which strtod turns into infinity.
    bool want = RE2::FullMatch(v, number) && std::isfinite(std::strtod(v.c_str(), nullptr));
    auto step = parseInstruction("[s] [METRICS] m is " + v, RoleCheck, 1);
    if (want) {
      ASSERT_TRUE(step.ok()) << v << ": " << step.error().Text();
      EXPECT_EQ(step->Value, std::strtod(v.c_str(), nullptr)) << v;
    } else {
      ASSERT_FALSE(step.ok()) << v;
      EXPECT_EQ(step.error().Text(), "'is' needs a number") << v;
    }
  }
}

// The texts, every start of each, and each with one byte taken out or doubled.
std::set<std::string> Variants(const std::vector<std::string>& texts) {
  std::set<std::string> out;
  for (const std::string& t : texts) {
    // The last round, with i at the end, adds the whole text; it has no byte left to drop or
    // double, hence the check below.
    for (size_t i = 0; i <= t.size(); ++i) {
      out.insert(t.substr(0, i));
      if (i < t.size()) {
        out.insert(t.substr(0, i) + t.substr(i + 1));
        out.insert(t.substr(0, i + 1) + t.substr(i));
      }
    }
  }
  return out;
}

TEST(ReadLabels, HandReadingAgreesWithThePattern) {
  const std::vector<std::string> edges = {
      "status=\"ok\"",   "a=\"1\", b = \"2\"\tc=\"x\\\"y\"",
      "a=\"1\" b=\"2\"", "a b=\"2\"",
      "1a=\"x\"",        "a=\"\\q\"",
      "a=\"x",           "a=x",
      "a==\"x\"",        "_a9=\"\" , ,",
      "a=\"1\" junk",    "a=\"1\",a=\"2\"",
      "x-y=\"1\"",       "code=\"\xc3\x9c\"",
  };
  const std::set<std::string> texts = Variants(edges);
  // Puts the outcome and the labels into one string, so that labels stored before an error are
  // compared too: both readers must stop at the same place and leave the same map behind.
  auto show = [](const base::Result<void>& r, const std::map<std::string, std::string>& labels) {
    std::string out = r.ok() ? "ok" : r.error().Text();
    for (const auto& [k, v] : labels) out += base::Format(" %q=%q", k, v);
    return out;
  };
  int read = 0;
  for (const std::string& text : texts) {
    std::map<std::string, std::string> by_hand, by_pattern;
    auto hand = readLabels(text, by_hand);
    auto pattern = readLabels(text, by_pattern, true);
    ASSERT_EQ(show(hand, by_hand), show(pattern, by_pattern)) << base::Quote(text);
    // Counts the texts that gave at least one label, whether or not an error came after it.
    read += !by_hand.empty();
  }
  EXPECT_GT(read, 50);
}

// The expiry clause of a Redis key check is read by hand; its pattern stands here as the
// reference, with the durations and errors that the step takes from it.
TEST(ReadRedisKey, ExpiryAgreesWithItsPattern) {
  const RE2 expiry(R"(^(?:(never)\s+expires|expires\s+in\s+(\S+?)(?:\s+within\s+(\S+))?)$)");
  const std::vector<std::string> edges = {
      "expires in 30d",
      "expires in 1h within 5m",
      "never expires",
      "never  expires",
      "expires  in\t2h",
      "expires in",
      "expires 1h",
      "expiresin 1h",
      "expires in 1h within",
      "expires in 1h 5m",
      "never expires now",
      "expires in x",
      "expires in 0s",
      "expires in 1h within 0s",
      "expires in 3s within 1m",
      "never",
  };
  const std::set<std::string> clauses = Variants(edges);
  int read = 0;
  for (const std::string& raw : clauses) {
    // A cut can leave a blank at the end, such as "expires in ", and the error text quotes the
    // clause without it.
    std::string clause(Trim(raw));
    // The key check takes as its clause what starts with "expires" or "never expires".
    if (!RE2::PartialMatch(clause, R"(^(?:never\s+)?expires)")) continue;
    std::string want;
    std::string never, in, within;
    // RE2 sets a group that took no part to the empty string, so a filled never tells the first
    // alternative from the second, and an empty within means that the clause names none.
    if (!RE2::FullMatch(clause, expiry, &never, &in, &within)) {
      want = "error: cannot understand '" + Cut80(clause) +
             "': use 'expires in 30d', 'expires in 1h within 5m' or 'never expires'";
    } else if (!never.empty()) {
      want = "never";
    } else {
      // The expiry is checked before the window, so when both are bad the error is that of the
      // expiry.
      auto d = longDuration(in);
      if (!d.ok()) {
        want = "error: " + d.error().Text();
      } else {
        // The default window is a tenth of the expiry but at least one second: 1h gives 6m, while
        // 3s would give 0.3s and gets 1s. A window that is written out is taken as it is, even
        // when longer than the expiry, as in "expires in 3s within 1m".
        auto w = within.empty() ? base::Result<Duration>(std::max(*d / 10, Duration(seconds(1))))
                                : longDuration(within);
        want = w.ok() ? base::Format("in=%d within=%d", d->count(), w->count())
                      : "error: " + w.error().Text();
      }
    }
    auto step = parseInstruction("[r] [REDIS] key \"k\" " + clause, RoleCheck, 1);
    // Built in the same shape as want, so a single comparison covers refusals, "never" and both
    // durations.
    std::string got =
        !step.ok() ? "error: " + step.error().Text()
        : step->Expiry.Never
            ? "never"
            : base::Format("in=%d within=%d", step->Expiry.In.count(), step->Expiry.Within.count());
    EXPECT_EQ(got, want) << base::Quote(clause);
    read += step.ok();
  }
  EXPECT_GT(read, 20);
}

}  // namespace
}  // namespace morlisk::corvinth
