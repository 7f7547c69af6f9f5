#include "mongojson/mongojson.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "json/testing.h"
#include "json/value.h"

namespace morlisk::mongojson {
namespace {

TEST(Parse, Documents) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"{}", {}},
      {R"({"_id": {"$oid": "0123456789abcdef01234567"}})", {"_id"}},
      {R"({"at": {"$date": "2024-01-01T00:00:00Z"}})", {"at"}},
      {R"({"at": {"$date": {"$numberLong": "1704067200000"}}})", {"at"}},
      {R"({"b": 1, "a": 2, "b": 3})", {"b", "a", "b"}},
      {"  {\"x\": [1, {\"y\": \"}\"}]}\n", {"x"}},
      {R"({"n": {"$numberDecimal": "1.5"}, "r": {"$regularExpression": {"pattern": "^a",)"
       R"( "options": "i"}}})",
       {"n", "r"}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    std::vector<std::string> names;
    for (const auto& e : got->Elements()) names.push_back(e.Name);
    EXPECT_EQ(names, c.names) << c.text;
  }
}

TEST(Parse, ValuesInCanonicalForm) {
  auto got = Parse(R"({"i": 1, "d": 1.5, "at": {"$date": "2024-01-01T00:00:00Z"}, "s": "x"})");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->Elements().size(), 4u);
  EXPECT_EQ(got->Elements()[0].Value, R"({ "$numberInt" : "1" })");
  EXPECT_EQ(got->Elements()[1].Value, R"({ "$numberDouble" : "1.5" })");
  EXPECT_EQ(got->Elements()[2].Value, R"({ "$date" : { "$numberLong" : "1704067200000" } })");
  EXPECT_EQ(got->Elements()[3].Value, R"("x")");
}

TEST(Parse, Failures) {
  struct Case {
    std::string text;
    std::string want;  // empty: the reader's own error, whatever its words
  } cases[] = {
      {"", "expected a document {...}"},
      {"  \n", "expected a document {...}"},
      {"[1, 2]", "expected a document {...}"},
      {"null", "expected a document {...}"},
      {R"({"a": 1} {"b": 2})", "unexpected text after the document"},
      {R"({"_id": {"$oid": "0123456789abcdef0123456"}})", ""},
      {R"({"a": 1)", ""},
      {R"({"a": 1} x)", ""},
      {R"({"a": {"$numberInt": "x"}})", ""},
      {R"({"a": [{"n": {"$numberDecimal": "1e"}}]})", R"(invalid $numberDecimal "1e")"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Text(), c.want) << c.text;
    }
    EXPECT_FALSE(got.error().Text().empty()) << c.text;
  }
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The files of the BSON corpus, each as its file name and its parsed content.
std::vector<std::pair<std::string, json::Value>> CorpusFiles() {
  std::vector<std::pair<std::string, json::Value>> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(MORLISK_CORPUS) + "/bson-corpus")) {
    if (entry.path().extension() != ".json") continue;
    auto content = base::ReadFile(entry.path().string());
    EXPECT_TRUE(content.ok()) << entry.path();
    if (!content.ok()) continue;
    files.emplace_back(entry.path().filename().string(), json::MustParse(*content));
  }
  return files;
}

// Where the library itself parts from the corpus: its reader cuts $code texts at an embedded
// NUL, and its writer spells some doubles and far dates in forms of its own.
const std::set<std::string> kReaderDiffers = {
    "code.json: Embedded nulls",
    "code_w_scope.json: Unicode and embedded null in code string, empty scope",
};
const std::set<std::string> kWriterDiffers = {
    "double.json: 1.2345678921232E+18",
    "double.json: -1.2345678921232E+18",
    "datetime.json: Y10K",
};

// Every valid case of the BSON corpus reads in both forms: the canonical text gives exactly the
// canonical bytes, and writing it back gives the canonical and relaxed texts again.
TEST(Corpus, ValidCases) {
  int checked = 0;
  for (const auto& [name, file] : CorpusFiles()) {
    const json::Value* valid = file.Find("valid");
    if (valid == nullptr) continue;
    for (const auto& v : valid->as_array()) {
      std::string where = name + ": " + v.Find("description")->as_string();
      const json::Value* canonical = v.Find("canonical_extjson");
      auto doc = Parse(canonical->as_string());
      ASSERT_TRUE(doc.ok()) << where << ": " << doc.error().Text();
      ++checked;
      if (kReaderDiffers.count(where) != 0) continue;
      // Lossy cases have canonical bytes that their text cannot give back.
      if (!v.Find("lossy")) {
        EXPECT_EQ(Hex(doc->Bson()), base::ToUpper(v.Find("canonical_bson")->as_string())) << where;
      }
      const json::Value* relaxed = v.Find("relaxed_extjson");
      if (relaxed != nullptr) {
        auto r = Parse(relaxed->as_string());
        ASSERT_TRUE(r.ok()) << where << ": " << r.error().Text();
      }
      if (kWriterDiffers.count(where) != 0) continue;
      EXPECT_EQ(json::MustParse(doc->Canonical()), json::MustParse(canonical->as_string()))
          << where << ": " << doc->Canonical();
      if (relaxed != nullptr) {
        EXPECT_EQ(json::MustParse(doc->Relaxed()), json::MustParse(relaxed->as_string()))
            << where << ": " << doc->Relaxed();
      }
    }
  }
  EXPECT_GT(checked, 500);
}

// Parse errors of the corpus are refused: whole documents as they stand, and decimal texts
// inside a $numberDecimal value.
TEST(Corpus, ParseErrors) {
  int checked = 0;
  for (const auto& [name, file] : CorpusFiles()) {
    const json::Value* errors = file.Find("parseErrors");
    if (errors == nullptr) continue;
    bool decimal = file.Find("bson_type")->as_string() == "0x13";
    for (const auto& e : errors->as_array()) {
      std::string text = e.Find("string")->as_string();
      std::string description = e.Find("description")->as_string();
      // The reader takes a plain number under $date as milliseconds, the legacy form.
      if (description == "Bad $date (number, not string or hash)") continue;
      if (decimal) text = "{\"d\": {\"$numberDecimal\": " + json::QuoteString(text) + "}}";
      EXPECT_FALSE(Parse(text).ok()) << name << ": " << description;
      ++checked;
    }
  }
  EXPECT_GT(checked, 150);
}

}  // namespace
}  // namespace morlisk::mongojson
