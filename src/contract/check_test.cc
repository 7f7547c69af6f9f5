/*
 * Tests the contract check in two ways: tables written by hand fix the exact problem texts and
 * their order, while the cases of a JSON Schema test suite compare only acceptance with refusal.
 * Each table row has its schema read into a fresh arena, its value checked in the row's mode and
 * the whole problem list matched. The suite test walks two drafts, leaves out the listed
 * deliberate differences and finally demands that each listed name was met. One more test links
 * schema nodes directly to reach a nesting depth that would endanger the stack.
 */
#include "contract/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "contract/openapi.h"
#include "json/testing.h"

namespace morlisk::contract {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One table row. An empty `problems` list means the value must be accepted; otherwise the texts
// must match in full, in the order given.
struct Case {
  std::string schema;  // JSON; empty for no schema
  std::string value;   // JSON
  int mode;
  std::vector<std::string> problems;
};

// A schema that cannot be read ends this call through ASSERT_TRUE, so the later rows of the same
// table do not run. A mismatch in the problems is only recorded, and the loop goes on to the next
// row.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The schema pointer comes from this arena, so the arena has to outlive the Validate call. A
    // new one for each row keeps the rows independent of each other.
    SchemaArena arena;
    // Stays null for a row with an empty schema text, which tests the absent schema. The text "{}"
    // is different: it is read into a real node that carries no constraints.
    const Schema* s = nullptr;
    if (!c.schema.empty()) {
      auto read = ReadSchema(c.schema, arena);
      ASSERT_TRUE(read.ok()) << c.schema << ": " << read.error().Text();
      s = *read;
    }
    // The matcher compares length, order and text, so a row that lists no problems fails as soon
    // as one is reported.
    EXPECT_THAT(Validate(s, json::MustParse(c.value), c.mode), ElementsAreArray(c.problems))
        << c.schema << " / " << c.value << " / mode " << c.mode;
  }
}

TEST(ValidateTest, TypesAndNumbers) {
  const std::string integer = R"({"type": "integer"})";
  RunCases({
      {integer, "3", kFull, {}},
      {integer, "3.0", kFull, {}},
      {integer, "1e3", kFull, {}},
      {integer, "-0.0", kFull, {}},
      {integer, "3.5", kFull, {"$: expected integer, got number"}},
      {integer, "1e20", kFull, {"$: expected integer, got number"}},
      {integer, "99999999999999999999", kFull, {"$: expected integer, got number"}},
      {integer, "9223372036854775807", kFull, {}},
      {integer, R"("*")", kFull, {"$: expected integer, got string"}},
      {integer, R"("*")", kPartial, {}},
      {integer, R"("*")", kWithVariables, {}},
      {integer, R"("**")", kPartial, {"$: expected integer, got string"}},
      {R"({"type": "number"})", "3", kFull, {}},
      {R"({"type": ["string", "boolean"]})",
       "1",
       kFull,
       {"$: expected string|boolean, got integer"}},
      {R"({"type": "object"})", "[]", kFull, {"$: expected object, got array"}},
      {"", R"({"any": [1]})", kFull, {}},
      {"{}", R"({"any": [1]})", kFull, {}},
  });
}

// Null passes when the schema says so or names no type at all, even if it declares properties.
// Where null is refused, that is the only problem: the row with an enum reports "null is not
// allowed" and nothing about the enum values.
TEST(ValidateTest, Null) {
  RunCases({
      {R"({"type": "string", "nullable": true})", "null", kFull, {}},
      {R"({"type": ["string", "null"]})", "null", kFull, {}},
      {R"({"properties": {"a": {}}})", "null", kFull, {}},
      // An empty type list means any type, null included.
      {R"({"type": []})", "null", kFull, {}},
      {R"({"type": "string"})", "null", kFull, {"$: null is not allowed"}},
      {R"({"type": "string", "enum": ["a"]})", "null", kFull, {"$: null is not allowed"}},
  });
}

TEST(ValidateTest, Enums) {
  RunCases({
      {R"({"enum": ["a", "b"]})", R"("c")", kFull, {R"($: value "c" is not one of ["a", "b"])"}},
      {R"({"enum": ["a<b"]})",
       R"("&")",
       kFull,
       {R"($: value "\u0026" is not one of ["a\u003cb"])"}},
      {R"({"enum": [1, 2]})", "1.0", kFull, {}},
      {R"({"enum": [1, 2]})", "1e0", kFull, {}},
      {R"({"enum": [-5e-1]})", "-0.50", kFull, {}},
      // Large integers keep every digit: two that share a double are still different.
      {R"({"enum": [9007199254740993]})", "9007199254740993", kFull, {}},
      {R"({"enum": [9007199254740993]})",
       "9007199254740992",
       kFull,
       {"$: value 9007199254740992 is not one of [9007199254740993]"}},
      {R"({"enum": [1]})", R"("1")", kFull, {}},
      {R"({"enum": [true]})", R"("true")", kFull, {}},
      {R"({"enum": [null]})",
       R"("<nil>")",
       kFull,
       {R"($: value "\u003cnil\u003e" is not one of [null])"}},
      {R"({"enum": [{"a": 1}]})", R"({"a": 1.0})", kFull, {}},
      {R"({"enum": [[1]]})", R"("[1]")", kFull, {R"($: value "[1]" is not one of [[1]])"}},
      // A type mismatch is the only problem of its value.
      {R"({"type": "string", "enum": ["a"], "properties": {"x": {"type": "string"}}})",
       R"({"x": 1})",
       kFull,
       {"$: expected string, got object"}},
  });
}

// A required member counts as present even when its value is null; only an absent key is missing,
// and the partial mode does not ask for it. Unknown members are refused once properties are
// declared, unless additionalProperties is true or a schema. In the latter case the extra member
// is checked against that schema, while a declared member such as "a" keeps its own.
TEST(ValidateTest, Objects) {
  // The required list is deliberately not in alphabetical order: "id" before "b" in the expected
  // problems shows that the schema's order is kept, while the names after "contract has" come out
  // sorted. Among the value's keys, "B" precedes "a" because upper-case letters have the smaller
  // byte values.
  const std::string ab = R"({"type": "object", "required": ["id", "b"],
      "properties": {"a": {"type": "string"}, "b": {}, "id": {}}})";
  RunCases({
      {R"({"required": ["id"]})", "{}", kFull, {"$: missing required field 'id'"}},
      {R"({"required": ["id"]})", "{}", kWithVariables, {"$: missing required field 'id'"}},
      {R"({"required": ["id"]})", "{}", kPartial, {}},
      {R"({"required": ["id"]})", R"({"id": null})", kFull, {}},
      {R"({"properties": {"a": {}, "b": {}}})",
       R"({"x": 1})",
       kFull,
       {"$: unknown field 'x' (contract has: a, b)"}},
      {R"({"properties": {"a": {}}, "additionalProperties": true})", R"({"x": 1})", kFull, {}},
      {R"({"properties": {"a": {}}, "additionalProperties": {"type": "string"}})",
       R"({"x": 1, "a": 1})",
       kFull,
       {"$.x: expected string, got integer"}},
      {R"({"additionalProperties": false})", R"({"x": 1})", kFull, {}},
      {R"({"type": "object"})", R"({"x": 1})", kFull, {}},
      // Keys in byte order, then the missing required fields in their order.
      {ab,
       R"({"z": 1, "a": 1, "B": 2})",
       kFull,
       {"$: unknown field 'B' (contract has: a, b, id)", "$.a: expected string, got integer",
        "$: unknown field 'z' (contract has: a, b, id)", "$: missing required field 'id'",
        "$: missing required field 'b'"}},
      {R"({"properties": {"items": {"items": {"properties": {"price": {"type": "number"}}}}}})",
       R"({"items": [{"price": "1"}, {"price": 2}]})",
       kFull,
       {"$.items[0].price: expected number, got string"}},
      {R"({"properties": {"a": {"type": "integer"}}})", R"({"a": "*"})", kPartial, {}},
  });
}

// A failed oneOf or anyOf gives a single problem that quotes what the first variant found, its
// texts joined by "; ". The two lists act as one pool of variants: with a string in oneOf and an
// integer in anyOf, the value 1 is accepted. Entries of allOf are merged through nested levels,
// and where their types disagree the first one wins, so 1 against string and integer yields one
// problem.
TEST(ValidateTest, Combinations) {
  // The second entry forbids additional members but declares only "b". Checked alone it would
  // refuse "a"; merged with the first entry the declared names are a and b, so only "c" is
  // unknown. The required lists are joined in the order of the entries.
  const std::string both = R"({"allOf": [
      {"type": "object", "required": ["a"], "properties": {"a": {}}},
      {"required": ["b"], "properties": {"b": {"type": "string"}},
       "additionalProperties": false}]})";
  RunCases({
      {R"({"oneOf": [{"type": "string"}, {"type": "integer"}]})",
       "true",
       kFull,
       {"$: matches none of the oneOf/anyOf variants (first: $: expected string, got boolean)"}},
      {R"({"oneOf": [{"type": "number"}, {"type": "integer"}]})", "1", kFull, {}},
      {R"({"anyOf": [{"required": ["a", "b"]}]})",
       "{}",
       kFull,
       {"$: matches none of the oneOf/anyOf variants (first: $: missing required field 'a'; "
        "$: missing required field 'b')"}},
      {R"({"oneOf": [{"type": "string"}], "anyOf": [{"type": "integer"}]})", "1", kFull, {}},
      {both, R"({"a": 1, "b": "x"})", kFull, {}},
      {both, "{}", kFull, {"$: missing required field 'a'", "$: missing required field 'b'"}},
      {both,
       R"({"a": 1, "b": 2, "c": 3})",
       kFull,
       {"$.b: expected string, got integer", "$: unknown field 'c' (contract has: a, b)"}},
      // The entries' type is taken when the schema has none.
      {R"({"allOf": [{"type": "string"}, {"type": "integer"}]})",
       "1",
       kFull,
       {"$: expected string, got integer"}},
      {R"({"allOf": [{"allOf": [{"required": ["x"]}]}]})",
       "{}",
       kFull,
       {"$: missing required field 'x'"}},
  });
}

// Builds the reason for a case that depends on a keyword the check ignores.
std::string kNo(std::string_view keyword) { return base::Format("the check reads no %s", keyword); }
// These reasons are copied into kSkipped while it is being initialized. Objects at namespace scope
// in one source file are initialized in the order of their definitions, so a new reason has to be
// defined above the map.
const std::string kUnknown =
    "a member that properties does not declare is refused unless additionalProperties allows it";
// The Objects table holds the matching row: additionalProperties false on its own accepts {"x":
// 1}.
const std::string kFlagNeedsProperties =
    "additionalProperties false refuses members only when properties are declared";
const std::string kMerged = "allOf entries are merged in, so their properties count as declared";
// By this rule a schema of type string whose oneOf has an integer variant accepts 1, since the
// variant fits and the outer type is not consulted.
const std::string kVariantsDecide =
    "a schema with oneOf or anyOf is decided by its variants alone; its own type is not checked";
// The Combinations table shows it with 1, which fits both the number and the integer variant.
const std::string kSeveral = "a value that fits several oneOf variants is accepted";
const std::string kNullFirst = "null is decided before enum: a schema without type accepts it";
const std::string kEmptyEnum = "an empty enum places no restriction";
// While a schema is built, true and false both become the same shared node without constraints, so
// nothing is left to refuse a value by.
const std::string kBoolean = "boolean schemas are not modelled: false accepts anything";
// A list under items leaves the element schema unset when the node is filled, so elements of any
// type pass.
const std::string kTuple = "a list of item schemas (one per position) is not modelled";

// Where the check deliberately differs from JSON Schema, or meets a keyword it does not read,
// in the test suite's cases below: "draft/file: group" skips a whole group,
// "draft/file: group / case" one case.
const std::map<std::string, std::string> kSkipped = {
    {"draft2020-12/additionalProperties: additionalProperties are allowed by default / additional "
     "properties are allowed",
     kUnknown},
    {"draft2020-12/additionalProperties: additionalProperties being false does not allow other "
     "properties / patternProperties are not additional properties",
     kNo("patternProperties")},
    {"draft2020-12/additionalProperties: additionalProperties does not look in applicators / "
     "properties defined in allOf are not examined",
     kMerged},
    {"draft2020-12/additionalProperties: non-ASCII pattern with additionalProperties / not "
     "matching the pattern is invalid",
     kFlagNeedsProperties},
    {"draft2020-12/allOf: allOf combined with anyOf, oneOf", kNo("multipleOf")},
    {"draft2020-12/allOf: allOf simple types / mismatch one", kNo("maximum")},
    {"draft2020-12/anyOf: anyOf / neither anyOf valid", kNo("minimum")},
    {"draft2020-12/anyOf: anyOf complex types / both anyOf valid (complex)", kUnknown},
    {"draft2020-12/anyOf: anyOf with base schema / both anyOf invalid", kNo("maxLength")},
    {"draft2020-12/anyOf: anyOf with base schema / mismatch base schema", kVariantsDecide},
    {"draft2020-12/enum: heterogeneous enum validation / something else is invalid", kNullFirst},
    {"draft2020-12/items: items and subitems", kNo("prefixItems")},
    {"draft2020-12/oneOf: oneOf / both oneOf valid", kSeveral},
    {"draft2020-12/oneOf: oneOf / neither oneOf valid", kNo("minimum")},
    {"draft2020-12/oneOf: oneOf with base schema / both oneOf valid", kSeveral},
    {"draft2020-12/oneOf: oneOf with base schema / mismatch base schema", kVariantsDecide},
    {"draft2020-12/oneOf: oneOf with empty schema / both valid - invalid", kSeveral},
    {"draft2020-12/oneOf: oneOf with required / both valid - invalid", kSeveral},
    {"draft2020-12/properties: object properties validation / doesn't invalidate other properties",
     kUnknown},
    {"draft2020-12/properties: properties, patternProperties, additionalProperties interaction",
     kNo("patternProperties")},
    {"draft2020-12/allOf: allOf with boolean schemas, all false / any value is invalid", kBoolean},
    {"draft2020-12/allOf: allOf with boolean schemas, some false / any value is invalid", kBoolean},
    {"draft2020-12/anyOf: anyOf with boolean schemas, all false / any value is invalid", kBoolean},
    {"draft2020-12/enum: empty enum", kEmptyEnum},
    {"draft2020-12/items: items does not look in applicators, valid case / prefixItems in allOf "
     "does not constrain items, invalid case",
     kNo("minimum")},
    {"draft2020-12/items: items with boolean schema (false) / any non-empty array is invalid",
     kBoolean},
    {"draft2020-12/items: items with heterogeneous array / heterogeneous invalid instance",
     kNo("prefixItems")},
    {"draft2020-12/items: prefixItems validation adjusts the starting index for items / valid "
     "items",
     kNo("prefixItems")},
    {"draft2020-12/items: prefixItems with no additional items allowed / additional items are not "
     "permitted",
     kNo("prefixItems")},
    {"draft2020-12/oneOf: oneOf with boolean schemas, all false / any value is invalid", kBoolean},
    {"draft2020-12/oneOf: oneOf with boolean schemas, all true / any value is invalid", kSeveral},
    {"draft2020-12/oneOf: oneOf with boolean schemas, more than one true / any value is invalid",
     kSeveral},
    {"draft2020-12/properties: properties with boolean schema / both properties present is invalid",
     kBoolean},
    {"draft2020-12/properties: properties with boolean schema / only 'false' property present is "
     "invalid",
     kBoolean},
    {"draft4/additionalProperties: additionalProperties are allowed by default / additional "
     "properties are allowed",
     kUnknown},
    {"draft4/additionalProperties: additionalProperties being false does not allow other "
     "properties / patternProperties are not additional properties",
     kNo("patternProperties")},
    {"draft4/additionalProperties: additionalProperties does not look in applicators / properties "
     "defined in allOf are not examined",
     kMerged},
    {"draft4/additionalProperties: non-ASCII pattern with additionalProperties / not matching the "
     "pattern is invalid",
     kFlagNeedsProperties},
    {"draft4/allOf: allOf combined with anyOf, oneOf", kNo("multipleOf")},
    {"draft4/allOf: allOf simple types / mismatch one", kNo("maximum")},
    {"draft4/anyOf: anyOf / neither anyOf valid", kNo("minimum")},
    {"draft4/anyOf: anyOf complex types / both anyOf valid (complex)", kUnknown},
    {"draft4/anyOf: anyOf with base schema / both anyOf invalid", kNo("maxLength")},
    {"draft4/anyOf: anyOf with base schema / mismatch base schema", kVariantsDecide},
    {"draft4/enum: heterogeneous enum validation / something else is invalid", kNullFirst},
    {"draft4/items: items and subitems", kNo("prefixItems")},
    {"draft4/oneOf: oneOf / both oneOf valid", kSeveral},
    {"draft4/oneOf: oneOf / neither oneOf valid", kNo("minimum")},
    {"draft4/oneOf: oneOf with base schema / both oneOf valid", kSeveral},
    {"draft4/oneOf: oneOf with base schema / mismatch base schema", kVariantsDecide},
    {"draft4/oneOf: oneOf with empty schema / both valid - invalid", kSeveral},
    {"draft4/oneOf: oneOf with required / both valid - invalid", kSeveral},
    {"draft4/properties: object properties validation / doesn't invalidate other properties",
     kUnknown},
    {"draft4/properties: properties, patternProperties, additionalProperties interaction",
     kNo("patternProperties")},
    {"draft4/items: an array of schemas for items / wrong types", kTuple},
};

// Base names of the suite's files, looked up under both drafts. Each name must exist in each
// draft, because an unreadable file ends the test. A name added here may also need entries in
// kSkipped for the cases on which the check differs.
const char* const kSuiteFiles[] = {
    "type",  "enum",  "required", "properties", "additionalProperties",
    "items", "allOf", "anyOf",    "oneOf"};

// A long allOf chain is combined within the depth of a walk; a longer one is a problem, not a
// stack overflow.
TEST(ValidateTest, AllOfChainsAreBounded) {
  // One length on each side of the limit. With 100 links the type at the far end still reaches the
  // top and refuses the integer; with 50,000 the only problem is the one about depth.
  for (int links : {100, 50'000}) {
    SCOPED_TRACE(links);
    SchemaArena arena;
    std::vector<Schema*> chain;
    // There is one node more than there are links, so each link has a successor and the last node
    // is free to carry the type.
    for (int i = 0; i <= links; ++i) chain.push_back(arena.New());
    // Linking nodes by pointer keeps the JSON reader out of this test, so the depth falls on the
    // check alone.
    for (int i = 0; i < links; ++i) chain[i]->allOf = {chain[i + 1]};
    chain.back()->type = {"string"};
    EXPECT_THAT(Validate(chain.front(), json::Value(1), kFull),
                ElementsAre(links < 1000 ? "$: expected string, got integer"
                                         : "$: the schema nests too deeply to check"));
  }
}

// A failed ASSERT_TRUE leaves the whole test, so the closing checks on kSkipped run only when all
// files and schemas could be read.
TEST(ValidateSuiteTest, JsonSchemaTestSuite) {
  // Names from kSkipped that matched a group or a case, for the comparison after the walk.
  std::set<std::string> used;
  int checked = 0;
  for (const char* draft : {"draft2020-12", "draft4"}) {
    for (const char* file : kSuiteFiles) {
      std::string path = base::Format("%s/jsonschema/%s/%s.json", MORLISK_CORPUS, draft, file);
      auto text = base::ReadFile(path);
      ASSERT_TRUE(text.ok()) << path;
      json::Value groups = json::MustParse(*text);
      for (const json::Value& group : groups.as_array()) {
        // This text is the key into kSkipped, so it must match the suite's description letter for
        // letter.
        std::string name =
            base::Format("%s/%s: %s", draft, file, group.Find("description")->as_string());
        // A group entry takes effect before its cases are looked at. An entry for a single case of
        // the same group would then never be marked as used and would fail the closing loop, so
        // list either the group or its cases.
        if (kSkipped.count(name) > 0) {
          used.insert(name);
          continue;
        }
        // One arena serves all cases of a group, since they share the schema built from it.
        SchemaArena arena;
        auto schema = SchemaFromValue(*group.Find("schema"), arena);
        ASSERT_TRUE(schema.ok()) << name << ": " << schema.error().Text();
        for (const json::Value& test : group.Find("tests")->as_array()) {
          std::string full = name + " / " + test.Find("description")->as_string();
          if (kSkipped.count(full) > 0) {
            used.insert(full);
            continue;
          }
          // The full mode keeps required members enforced and gives "*" in the test data no
          // special meaning.
          std::vector<std::string> problems = Validate(*schema, *test.Find("data"), kFull);
          // The suite only says valid or not, so the problem texts are printed on failure but not
          // compared.
          EXPECT_EQ(problems.empty(), test.Find("valid")->as_bool())
              << full << "\n  " << base::Join(problems, "\n  ");
          ++checked;
        }
      }
    }
  }
  // An entry that matched nothing is misspelled or its case no longer exists. Failing on it keeps
  // the list of differences from going stale.
  for (const auto& [name, reason] : kSkipped) {
    EXPECT_EQ(used.count(name), 1u) << "no such case: " << name;
  }
  // A lower bound on the cases really run. Without it, files that parse to empty lists, or too
  // many skipped groups, would let the test pass while checking almost nothing.
  EXPECT_GT(checked, 200);
}

}  // namespace
}  // namespace morlisk::contract
