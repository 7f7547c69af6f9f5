/*
 * Checks the stored form of run records and the operations on them. fullCase supplies one filled
 * sample, which is written to JSON, compared with a golden file and read back, and later passed
 * through Hide with its expected changes listed by hand. The remaining tests cover the JSON keys
 * of Result and Progress, the merging of results, the wording of a reset's wait and the formatting
 * of notes. The golden file is found under MORLISK_TESTDATA and is rewritten when
 * MORLISK_UPDATE_GOLDEN is set.
 */
#include "runner/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "json/value.h"

namespace morlisk::runner {
namespace {

// The text must be a valid RFC 3339 time, because the parse result is dereferenced unchecked.
base::Time at(const char* text) { return *base::ParseRfc3339(text); }

// A case that fills every field, so that a key left out or renamed shows in the golden file.
Case fullCase() {
  Case c;
  c.Flow = "checkout";
  c.File = "scenarios/checkout.corvinth";
  c.Name = "an order is paid";
  c.Line = 12;
  // The offset is deliberate: this is 09:11:12.5 in UTC, 100 ms before the first step, and reading
  // back must keep the +01:00 as well as the instant.
  c.Started = at("2026-03-04T10:11:12.5+01:00");
  // Travels as 1500000000, the whole number of nanoseconds.
  c.Duration = std::chrono::milliseconds(1500);
  c.Failures = {"line 15: [billing] did not call [payments] with POST /charges; closest:\nPOST"};
  c.Steps = {
      {.Line = 13,
       .Text = "When [web] calls POST /orders",
       .Role = "when",
       .OK = true,
       .Msg = "answered 201",
       .Seen = "201 {\"id\":7}",
       .At = at("2026-03-04T09:11:12.6Z"),
       .Took = std::chrono::microseconds(2500)},
      {.Line = 15, .Text = "Then [billing] calls [payments]", .Role = "then", .Skipped = true},
  };
  // The offset 9007199254740993 is 2^53 + 1, which a double cannot hold; a codec that went through
  // floating point would give back 9007199254740992 and fail the comparison.
  c.Events = {{.Time = at("2026-03-04T09:11:12.7Z"),
               .Kind = "kafka",
               .From = "orders or shop",
               .To = "(orders.created)",
               .Method = "",
               .Path = "",
               .Status = 0,
               .Headers = {{"trace", "a1"}},
               .Request = "{\"id\":7}",
               .Topic = "orders.created",
               .Partition = 2,
               .Offset = 9007199254740993,
               .Key = "order-7",
               .Stubbed = true,
               .Error = "",
               .Verdict = VerdictVerified,
               .Lines = {15, 16}},
              {.Time = at("2026-03-04T09:11:12.7Z"),
               .Kind = "http",
               .From = "morlisk",
               .To = "web",
               .Method = "POST",
               .Path = "/orders?x=1",
               .Status = 201,
               .Response = "{\"id\":7}",
               .Error = "timeout",
               .Verdict = VerdictTrigger,
               .Lines = {13}}};
  c.Logs = {{.Service = "billing", .Text = "started\nfailed\n"}};
  c.Notes = {"it watched for all of the 2s: 1 request in flight"};
  return c;
}

TEST(RecordsTest, CaseJSONMatchesGoldenAndReadsBack) {
  Case c = fullCase();
  std::string text = json::WriteIndented(agentapi::ToValue(c)) + "\n";
  std::string file = std::string(MORLISK_TESTDATA) + "/case.json";
  // In update mode the file is written before it is read, so the text comparison then holds by
  // construction; decoding it back is still a real check.
  if (std::getenv("MORLISK_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFile(file, text).ok());
  }
  auto want = base::ReadFile(file);
  ASSERT_TRUE(want.ok()) << want.error().Text();
  EXPECT_EQ(text, *want);

  auto back = agentapi::Decode<Case>(*want);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, c);
  // Checked on its own, so that a loss of the offset is caught even if times compare by instant.
  EXPECT_EQ(back->Started.offset_seconds, 3600);
}

// The expected texts also fix that keys are written in alphabetical order and that zeros, empty
// texts and empty lists are written rather than left out.
TEST(RecordsTest, ResultAndProgressKeysAreFieldNames) {
  Result r{.Passed = 1,
           .Failed = 0,
           .Versions = {
               {"checkout", {{"web", {.Image = "web:1", .Digest = "sha256:ab", .Source = "."}}}}}};
  EXPECT_EQ(
      agentapi::Encode(r),
      R"({"Cases":[],"Failed":0,"Passed":1,"Versions":{"checkout":{"web":{"Digest":"sha256:ab","Image":"web:1","Source":"."}}}})");
  Progress p{.Flow = "f",
             .File = "a.corvinth",
             .Scenario = "s",
             .Line = 0,
             .Role = "scenario",
             .Status = StatusCancelled,
             .Msg = ""};
  EXPECT_EQ(
      agentapi::Encode(p),
      R"({"File":"a.corvinth","Flow":"f","Line":0,"Msg":"","Role":"scenario","Scenario":"s","Status":"cancelled"})");
  // Lists written by other writers as null read as empty.
  auto back = agentapi::Decode<Case>(R"({"Name":"n","Steps":null,"Events":null,"Duration":7})");
  // Keys missing from the input, such as Flow and Logs, are no error either.
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_TRUE(back->Steps.empty());
  EXPECT_EQ(back->Duration.count(), 7);
}

// Hide must change nothing of its own accord, whatever the function given to it returns.
TEST(RecordsTest, HideWithIdentityLeavesTheCase) {
  Case c = fullCase();
  c.Hide([](const std::string& s) { return s; });
  EXPECT_EQ(c, fullCase());
}

TEST(RecordsTest, HideRewritesEveryFreeTextButNamesLinesAndStepTexts) {
  Case c = fullCase();
  // Empty texts stay empty here, so fields such as the first event's Path need no entry in the
  // expected case.
  c.Hide([](const std::string& s) { return s.empty() ? s : "<" + s + ">"; });
  // Starts from the untouched sample and marks just the fields that Hide rewrites; a field it
  // newly touches or forgets makes the two cases differ.
  Case want = fullCase();
  want.Failures[0] = "<" + want.Failures[0] + ">";
  want.Steps[0].Msg = "<answered 201>";
  want.Steps[0].Seen = "<201 {\"id\":7}>";
  want.Logs[0].Text = "<started\nfailed\n>";
  want.Notes[0] = "<" + want.Notes[0] + ">";
  want.Events[0].Request = "<{\"id\":7}>";
  want.Events[0].Topic = "<orders.created>";
  want.Events[0].Key = "<order-7>";
  want.Events[0].Headers["trace"] = "<a1>";
  want.Events[1].Path = "</orders?x=1>";
  want.Events[1].Response = "<{\"id\":7}>";
  want.Events[1].Error = "<timeout>";
  EXPECT_EQ(c, want);
}

// Counts are summed, 1 + 2 and 1 + 0, and cases are appended in order. The versions of flow f are
// replaced as a whole, so db disappears, while g stays because the other result does not have it.
TEST(RecordsTest, AddSumsAppendsAndReplacesVersionsOfAFlow) {
  Result a{.Passed = 1,
           .Failed = 1,
           .Cases = {{.Name = "a"}},
           .Versions = {{"f", {{"web", {.Image = "web:1"}}, {"db", {.Image = "db:1"}}}},
                        {"g", {{"x", {.Image = "x:1"}}}}}};
  Result b{.Passed = 2,
           .Failed = 0,
           .Cases = {{.Name = "b"}, {.Name = "c"}},
           .Versions = {{"f", {{"web", {.Image = "web:2"}}}}}};
  a.Add(b);
  EXPECT_EQ(a.Passed, 3);
  EXPECT_EQ(a.Failed, 1);
  ASSERT_EQ(a.Cases.size(), 3u);
  EXPECT_EQ(a.Cases[2].Name, "c");
  EXPECT_EQ(a.Versions["f"], (std::map<std::string, Version>{{"web", {.Image = "web:2"}}}));
  EXPECT_EQ(a.Versions["g"].at("x").Image, "x:1");

  // A flow unknown to the receiver is added.
  Result empty;
  empty.Add(b);
  EXPECT_EQ(empty.Versions.at("f").at("web").Image, "web:2");
}

// Waits are rounded before they are shown or compared with 10 s: 2349 + 50 gives 2300 and 2350 +
// 50 gives 2400. The hint needs strictly more than 10 s after rounding, so 10049 becomes 10000 and
// has none, while 10100 has it.
TEST(RecordsTest, Waited) {
  const std::string hint =
      ". If it uses Kafka Streams, a shorter commit.interval.ms makes it faster";
  struct Row {
    int64_t ms;
    Texts behind;
    std::string want;
  } rows[] = {
      {10000, {"billing"}, "the reset waited 10s until every message was read: billing"},
      {10049, {"billing"}, "the reset waited 10s until every message was read: billing"},
      {10100,
       {"billing", "mailer"},
       "the reset waited 10.1s until every message was read: billing, mailer" + hint},
      {2349, {"a"}, "the reset waited 2.3s until every message was read: a"},
      {2350, {"a"}, "the reset waited 2.4s until every message was read: a"},
      {61000, {"a"}, "the reset waited 1m1s until every message was read: a" + hint},
      {3000, {}, "the reset waited 3s until every message was read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ms);
    EXPECT_EQ(waited({.WaitedMs = row.ms, .Behind = row.behind}), row.want);
  }
}

// Arguments fill the %s places in order, and the finished text is appended to Notes.
TEST(RecordsTest, NoteFormats) {
  Case c;
  c.note("it watched for all of the %s: %s", "2s", "busy");
  EXPECT_EQ(c.Notes, (Texts{"it watched for all of the 2s: busy"}));
}

}  // namespace
}  // namespace morlisk::runner
