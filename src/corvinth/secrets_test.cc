/*
 * Checks WithSecrets from parsed text to filled flow. FlowOf parses a scenario into a one-file
 * flow, kValues supplies the secrets, and the tests compare single fields of the copy with the
 * escaped text expected there. Further tests cover the choice of SQL quoting per step, the refusal
 * of line breaks in headers and the flow that needs no copy.
 */
#include "corvinth/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "corvinth/dump_test.h"
#include "corvinth/parser.h"

namespace morlisk::corvinth {
namespace {

const std::string kCorpus = std::string(MORLISK_TESTDATA) + "/secrets";

// Parses the text as if it were a file in the corpus directory, so that a scenario can name files
// there, such as body.json. A diagnostic fails the test but does not stop it; the flow is returned
// all the same.
FlowPtr FlowOf(const std::string& text) {
  auto flow = std::make_shared<Flow>();
  flow->Name = "f";
  auto [file, diags] = Parse(kCorpus + "/s.corvinth", text, ParseOptions{kCorpus});
  for (const auto& d : diags) ADD_FAILURE() << d.String();
  flow->Files.push_back(std::make_shared<File>(std::move(file)));
  return flow;
}

// Writes the files of a flow as one text, so that two states of a flow can be compared.
std::string Dump(const Flow& flow) {
  std::string out;
  for (const FilePtr& f : flow.Files) out += testing::DumpFile(*f, kCorpus);
  return out;
}

// Each value needs care in some form: a space and a slash for paths, a single quote for SQL,
// double quotes for JSON. MISSING is left out on purpose, as the scenario below refers to it.
const secret::Values kValues(std::map<std::string, std::string>{
    {"TOKEN", "a b/c"}, {"NAME", "O'Brien"}, {"QUOTE", "say \"hi\""}, {"DATA", "from-file"}});

constexpr char kScenario[] =
    "@flow('f')\n\n"
    "Before Flow:\n"
    "  [SQL] executes \"INSERT INTO t VALUES ('{{ secret.NAME }}')\" on [db]\n\n"
    "Scenario: s\n"
    "  Mock on (in) outputs to (out) headers {\"k\": \"{{secret.TOKEN}}\"} with "
    "{\"t\": \"{{secret.TOKEN}}\"}\n"
    "  Given [REDIS] executes \"SET {{secret.TOKEN}} v\"\n"
    "  Given [S3] inputs to (b/{{ secret.TOKEN }}) with {\"k\": \"{{ secret.MISSING }}\"}\n"
    "  When [HTTP] POST /u/{{secret.TOKEN}} inputs [api] headers {\"Authorization\": "
    "\"Bearer {{ secret.TOKEN }}\"} with {\"token\": \"{{ secret.TOKEN }}\", \"n\": 5}\n"
    "  Then [db] [MONGO] query (c) {\"q\": \"{{ secret.QUOTE }}\"}\n"
    "  Then [api] [HTTP] responds 200 from \"body.json\"\n"
    "  Then [cache] [REDIS] key \"{{ secret.TOKEN }}\"\n";

TEST(WithSecrets, FillsACopyInTheFormOfEachText) {
  FlowPtr flow = FlowOf(kScenario);
  // DATA does not occur in the scenario text; it is found through the body loaded from body.json.
  // The names come back sorted, and MISSING is listed although it has no value.
  EXPECT_THAT(flow->Secrets(), ::testing::ElementsAre("DATA", "MISSING", "NAME", "QUOTE", "TOKEN"));
  std::string before = Dump(*flow);

  auto filled = WithSecrets(flow, kValues);
  ASSERT_TRUE(filled.ok()) << filled.error().Text();
  ASSERT_NE(filled->get(), flow.get());
  // The dump taken before the call must still match, which shows that filling did not write
  // through pointers shared with the copy.
  EXPECT_EQ(Dump(*flow), before);

  const File& f = *(*filled)->Files[0];
  EXPECT_EQ(f.BeforeFlow[0].SQL, "INSERT INTO t VALUES ('O''Brien')");
  const Scenario& sc = *f.Scenarios[0];
  const Stage& st = sc.Stages[0];
  EXPECT_EQ(st.Setup[0].Reply->Headers.at("k"), "a b/c");
  EXPECT_EQ(json::Write(*st.Setup[0].Reply->Body), "{\"t\":\"a b/c\"}");
  // The space inside the value does not split it into a further argument.
  EXPECT_THAT(st.Setup[1].Args, ::testing::ElementsAre("SET", "a b/c", "v"));
  // The key of an object stays as written; a missing secret stays as written too.
  EXPECT_EQ(st.Setup[2].Key, "{{ secret.TOKEN }}");
  EXPECT_EQ(json::Write(*st.Setup[2].Body), "{\"k\":\"{{ secret.MISSING }}\"}");
  EXPECT_EQ(st.When->Path, "/u/a%20b%2Fc");
  EXPECT_EQ(st.When->Headers.at("Authorization"), "Bearer a b/c");
  // Only the string is filled; the number 5 stays a number.
  EXPECT_EQ(json::Write(*st.When->Body), "{\"n\":5,\"token\":\"a b/c\"}");
  // Step texts keep the references, so that messages never show a value.
  EXPECT_THAT(st.When->Text, ::testing::HasSubstr("{{ secret.TOKEN }}"));
  // The quotes of say "hi" get backslashes because Document is kept as text.
  EXPECT_EQ(st.Thens[0].Document, "{\"q\": \"say \\\"hi\\\"\"}");
  EXPECT_EQ(json::Write(*st.Thens[1].Body), "{\"data\":\"from-file\"}");
  EXPECT_EQ(st.Thens[2].RedisKey, "a b/c");
}

TEST(WithSecrets, SqlOfMySqlAlsoDoublesBackslashes) {
  FlowPtr flow = FlowOf(
      "@flow('f')\n\nScenario: s\n  When [SQL] executes \"SELECT '{{secret.P}}'\" on [db]\n"
      "  Then [db] [SQL] query \"SELECT '{{secret.P}}'\"\n");
  // The value is a\'b once C++ has read the literal. Standard quoting doubles just the quote and
  // gives a\''b; backslash quoting doubles both characters and gives a\\''b.
  secret::Values values(std::map<std::string, std::string>{{"P", "a\\'b"}});
  auto standard = WithSecrets(flow, values);
  EXPECT_EQ((*standard)->Files[0]->Scenarios[0]->Stages[0].When->SQL, "SELECT 'a\\''b'");
  // The function is asked for each step, so one flow can mix both quotings: the exec step gets the
  // backslash form, the query the standard one.
  auto mysql = WithSecrets(flow, values, [](const Step& s) {
    return s.Kind == KindSQLExec ? SqlQuoting::kBackslash : SqlQuoting::kStandard;
  });
  const Stage& st = (*mysql)->Files[0]->Scenarios[0]->Stages[0];
  EXPECT_EQ(st.When->SQL, "SELECT 'a\\\\''b'");
  EXPECT_EQ(st.Thens[0].SQL, "SELECT 'a\\''b'");
}

TEST(WithSecrets, RefusesALineBreakInAHeader) {
  FlowPtr flow = FlowOf(
      "@flow('f')\n\nScenario: s\n  When [HTTP] GET /x inputs [api] headers {\"X-Key\": "
      "\"{{ secret.KEY }}\"}\n  Then [api] [HTTP] responds 200\n");
  secret::Values values(std::map<std::string, std::string>{{"KEY", "line1\r\nX-Evil: 1"}});
  auto filled = WithSecrets(flow, values);
  ASSERT_FALSE(filled.ok());
  EXPECT_EQ(filled.error().Text(),
            kCorpus +
                "/s.corvinth:4: header 'X-Key' cannot take the secret KEY: its value holds a "
                "line break");
}

TEST(WithSecrets, AFlowWithoutSecretsIsGivenBack) {
  FlowPtr flow = FlowOf(
      "@flow('f')\n\nScenario: s\n  When [HTTP] GET /x inputs [api]\n"
      "  Then [api] [HTTP] responds 200\n");
  EXPECT_THAT(flow->Secrets(), ::testing::IsEmpty());
  // Compares pointers, as an equal copy would not be enough here.
  EXPECT_EQ(WithSecrets(flow, kValues)->get(), flow.get());
}

}  // namespace
}  // namespace morlisk::corvinth
