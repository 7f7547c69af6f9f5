/*
 * Writes small schema files into a temporary service folder, runs the Avro loading functions on
 * them and compares the text, the contract schema or the error that comes back. The AvroText tests
 * cover which types are written in, where they are searched for and when the search gives up. The
 * LoadAvro and SchemaFromAvro tests look at how Avro types turn into contract types, including
 * recursion and caching. A last test runs a corpus of schemas through both loading paths and has
 * Python's Avro library read the texts, so python3 with that library must be installed.
 */
#include "contract/avro.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "contract/testing.h"

namespace morlisk::contract {
namespace {

// The full name is com.acme.Money. A field may say just "Money" only inside a schema whose
// namespace is com.acme; elsewhere the short name resolves to another full name and the search
// does not find this definition.
const std::string kMoney =
    R"({"type": "record", "name": "Money", "namespace": "com.acme", "fields": [
        {"name": "cents", "type": "long"}]})";

// Python's Avro library reads every text that AvroText gives.
void ExpectPythonReads(const std::string& text) {
  // The schema travels as an argument of its own, sys.argv[1], so its quotes and line breaks need
  // no escaping inside the script. A parse error raises an exception, which makes Python exit with
  // a failure and leaves the reason on its error output.
  base::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {"-c", "import avro.schema, sys; avro.schema.parse(sys.argv[1])", text};
  auto run = base::Run(base::Context::Background(), cmd);
  // ASSERT_TRUE leaves only this helper, before run is dereferenced; the calling test goes on.
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_TRUE(run->ok()) << text << "\n" << run->err;
}

// Nothing is looked up here, so the contract stays the only file read and avroText returns its
// content untouched. The line breaks, the key order and the final newline must survive, which a
// rewrite through the JSON writer would not keep.
TEST(AvroText, SelfContainedFileAsItIs) {
  TempService svc;
  std::string text =
      "{\n  \"type\": \"record\",\n  \"name\": \"Order\",\n  \"fields\": [\n"
      "    {\"name\": \"id\", \"type\": \"string\"}\n  ]\n}\n";
  svc.Write("events/order.avsc", text);
  auto got = AvroText(svc.Of("events/order.avsc"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, text);
}

// The file names Money twice. The first use is replaced by the whole definition, which also enters
// the full name in the set of defined types; the second use then stays a plain name, as Avro does
// not allow one name to be defined twice.
TEST(AvroText, WritesInTypesOfOtherFiles) {
  TempService svc;
  svc.Write("events/order.avsc", R"({"type": "record", "name": "Order", "namespace": "com.acme",
      "doc": "a<b & c>", "fields": [
        {"name": "price", "type": "Money"},
        {"name": "tax", "type": "Money"},
        {"name": "lines", "type": {"type": "array", "items": "string"}}]})");
  svc.Write("types/money.avsc", kMoney);
  auto got = AvroText(svc.Of("events/order.avsc"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got,
            R"({"doc":"a<b & c>","fields":[{"name":"price","type":{"fields":[{"name":"cents",)"
            R"("type":"long"}],"name":"com.acme.Money","type":"record"}},{"name":"tax","type":)"
            R"("Money"},{"name":"lines","type":{"items":"string","type":"array"}}],"name":"Order",)"
            R"("namespace":"com.acme","type":"record"})");
  ExpectPythonReads(*got);
}

// Two files define com.acme.Money. Listed from the service's folder, a/money.avsc would come
// first, but the contract's own folder and what lies below it are searched before any folder
// above. The result must therefore be the fixed type of size 8, taken from the second element of
// its file.
TEST(AvroText, SearchOrder) {
  TempService svc;
  svc.Write("contracts/events/order.avsc", R"({"type": "record", "name": "Order",
      "namespace": "com.acme", "fields": [{"name": "price", "type": "Money"}]})");
  svc.Write("a/money.avsc", kMoney);
  svc.Write("contracts/events/near/money.avsc",
            R"([{"type": "enum", "name": "Other", "symbols": ["X"]},
                {"type": "fixed", "name": "Money", "namespace": "com.acme", "size": 8}])");
  auto got = AvroText(svc.Of("contracts/events/order.avsc"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_NE(got->find(R"({"name":"com.acme.Money","size":8,"type":"fixed"})"), std::string::npos)
      << *got;
}

// Each .avsc file is read at most once per load, whatever the number of types searched, and
// every read counts toward the limit of a load.
TEST(AvroText, SearchReadsEachFileOnceAndCountsTheReads) {
  // Both cases look up three types that only z.avsc defines, behind all the fillers in lexical
  // order. With 150 fillers, one pass stays under 200 reads, while a fresh pass for each type
  // would need more than 450. With 250 fillers, even the first pass crosses the limit.
  struct Case {
    int fillers;
    std::string want;  // empty: the load succeeds
  } cases[] = {
      {150, ""},
      {250, "cannot load Avro schema order.avsc of [orders]: it imports more than 200 files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fillers);
    TempService svc;
    svc.Write("order.avsc", R"({"type": "record", "name": "Order", "fields": [
        {"name": "a", "type": "A"}, {"name": "b", "type": "B"}, {"name": "c", "type": "C"}]})");
    for (int i = 0; i < c.fillers; ++i) {
      svc.Write(base::Format("filler/f%03d.avsc", i),
                R"({"type": "fixed", "name": "F", "size": 1})");
    }
    svc.Write("z.avsc", R"([{"type": "fixed", "name": "A", "size": 1},
        {"type": "fixed", "name": "B", "size": 1}, {"type": "fixed", "name": "C", "size": 1}])");
    auto got = AvroText(svc.Of("order.avsc"));
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_NE(got->find(R"("name":"C")"), std::string::npos) << *got;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// Both files start with the mark, so it has to go from the contract and from the files searched.
// Order has no namespace, hence the full name com.acme.Money in its field.
TEST(AvroText, AByteOrderMarkIsNoPartOfTheSchema) {
  TempService svc;
  svc.Write("order.avsc",
            "\xEF\xBB\xBF"
            R"({"type": "record", "name": "Order", "fields": [
      {"name": "price", "type": "com.acme.Money"}]})");
  svc.Write("money.avsc", "\xEF\xBB\xBF" + kMoney);
  auto got = AvroText(svc.Of("order.avsc"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->starts_with(R"({"fields":)")) << *got;
  EXPECT_NE(got->find("cents"), std::string::npos) << *got;
}

TEST(AvroText, FoldersThatAreNotSearched) {
  // Six of these names are in the list of skipped folders; .hidden is skipped for its leading dot.
  for (std::string folder : {"node_modules", "build", "dist", "target", "bin", "out", ".hidden"}) {
    TempService svc;
    svc.Write("order.avsc", R"({"type": "record", "name": "Order", "namespace": "com.acme",
        "fields": [{"name": "price", "type": "Money"}]})");
    svc.Write(folder + "/types/money.avsc", kMoney);
    auto got = AvroText(svc.Of("order.avsc"));
    ASSERT_FALSE(got.ok()) << folder;
    EXPECT_EQ(got.error().Text(),
              "cannot load Avro schema order.avsc of [orders]: type com.acme.Money is not in the "
              "schema, and no .avsc file of the service defines it");
    // A contract inside such a folder finds the files next to it.
    svc.Write(folder + "/order.avsc", R"({"type": "record", "name": "Order",
        "namespace": "com.acme", "fields": [{"name": "price", "type": "Money"}]})");
    // The skip rule applies to names met while listing a folder, not to the folder where the
    // search starts, so types/money.avsc below it is found.
    EXPECT_TRUE(AvroText(svc.Of(folder + "/order.avsc")).ok()) << folder;
  }
}

// The link events/loop points back to the service's folder, which contains events again. Followed,
// it would lead to events/loop/events/loop and so on; the ordinary "not in the schema" error shows
// that the walk came to its end.
TEST(AvroText, LinkedFolderLoopEnds) {
  TempService svc;
  svc.Write("events/order.avsc", R"({"type": "record", "name": "Order",
      "fields": [{"name": "price", "type": "Money"}]})");
  std::filesystem::create_directory_symlink(svc.Path("."), svc.Path("events/loop"));
  auto got = AvroText(svc.Of("events/order.avsc"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("type Money is not in the schema"), std::string::npos);
}

// Money exists, but only inside a field of Wrap. The index of a file holds just its outermost
// definitions, here Wrap alone, so the lookup fails as if the file were not there.
TEST(AvroText, OnlyTopLevelDefinitionsAreFound) {
  TempService svc;
  svc.Write("order.avsc", R"({"type": "record", "name": "Order",
      "fields": [{"name": "price", "type": "Money"}]})");
  svc.Write("types.avsc", R"([{"type": "record", "name": "Wrap", "fields": [
      {"name": "m", "type": {"type": "record", "name": "Money", "fields": []}}]}])");
  auto got = AvroText(svc.Of("order.avsc"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "cannot load Avro schema order.avsc of [orders]: type Money is not in the schema, and "
            "no .avsc file of the service defines it");
}

// Only the start of the message is compared, since the rest is the JSON parser's own wording.
TEST(AvroText, NotJson) {
  TempService svc;
  svc.Write("order.avsc", "type: record");
  auto got = AvroText(svc.Of("order.avsc"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Text().starts_with("cannot load Avro schema order.avsc of [orders]: "))
      << got.error().Text();
}

// A null schema gives an empty list, so a missing conversion shows up as a failed comparison
// instead of a crash.
std::vector<std::string> Types(const Schema* s) {
  return s == nullptr ? std::vector<std::string>{} : s->type;
}

// One record takes the conversion through its scalar, logical, enum, map, array and union cases;
// nested and repeated records are left to the next test.
TEST(LoadAvro, ContractSchemas) {
  TempService svc;
  svc.Write("order.avsc", R"({"type": "record", "name": "Order", "fields": [
      {"name": "note", "type": ["null", "string"]},
      {"name": "either", "type": ["string", "int"]},
      {"name": "three", "type": ["null", "string", "int"], "default": null},
      {"name": "price", "type": {"type": "bytes", "logicalType": "decimal", "precision": 9,
                                 "scale": 2}},
      {"name": "day", "type": {"type": "int", "logicalType": "date"}},
      {"name": "at", "type": {"type": "long", "logicalType": "timestamp-micros"}},
      {"name": "kind", "type": {"type": "enum", "name": "Kind", "symbols": ["A", "B"]}},
      {"name": "counts", "type": {"type": "map", "values": "long"}},
      {"name": "tags", "type": {"type": "array", "items": "string"}},
      {"name": "ok", "type": "boolean", "default": true},
      {"name": "ratio", "type": "float"},
      {"name": "hash", "type": {"type": "fixed", "name": "H", "size": 4}}]})");
  auto got = LoadAvro(svc.Of("order.avsc"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const Schema& s = **got;
  EXPECT_EQ(s.type, std::vector<std::string>{"object"});
  // Being required depends on the default alone. note may be null but has no default, so it is
  // listed; three and ok have defaults, so they are not. A default of null counts as a default.
  EXPECT_EQ(s.required, (std::vector<std::string>{"note", "either", "price", "day", "at", "kind",
                                                  "counts", "tags", "ratio", "hash"}));
  auto prop = [&](const std::string& name) { return s.properties.at(name); };
  // A union of null and one other type becomes that type marked nullable, not a choice of two.
  EXPECT_EQ(Types(prop("note")), std::vector<std::string>{"string"});
  EXPECT_TRUE(prop("note")->nullable);
  EXPECT_TRUE(prop("either")->type.empty());
  ASSERT_EQ(prop("either")->oneOf.size(), 2u);
  EXPECT_EQ(Types(prop("either")->oneOf[0]), std::vector<std::string>{"string"});
  EXPECT_EQ(Types(prop("either")->oneOf[1]), std::vector<std::string>{"integer"});
  // With three branches the shortcut for null no longer applies, so null stays a variant of its
  // own.
  ASSERT_EQ(prop("three")->oneOf.size(), 3u);
  EXPECT_EQ(Types(prop("three")->oneOf[0]), std::vector<std::string>{"null"});
  // The logical type is looked at before the base type; judged by its bytes alone, price would be
  // a string.
  EXPECT_EQ(Types(prop("price")), std::vector<std::string>{"number"});
  EXPECT_EQ(Types(prop("day")), (std::vector<std::string>{"string", "integer"}));
  EXPECT_EQ(Types(prop("at")), (std::vector<std::string>{"string", "integer"}));
  EXPECT_EQ(Types(prop("kind")), std::vector<std::string>{"string"});
  EXPECT_EQ(prop("kind")->enum_, (std::vector<json::Value>{json::Value("A"), json::Value("B")}));
  EXPECT_EQ(Types(prop("counts")), std::vector<std::string>{"object"});
  EXPECT_EQ(Types(prop("counts")->additionalProperties.schema),
            std::vector<std::string>{"integer"});
  EXPECT_EQ(Types(prop("tags")->items), std::vector<std::string>{"string"});
  EXPECT_EQ(Types(prop("ok")), std::vector<std::string>{"boolean"});
  EXPECT_EQ(Types(prop("ratio")), std::vector<std::string>{"number"});
  // fixed has no case of its own and ends in the fallback, string.
  EXPECT_EQ(Types(prop("hash")), std::vector<std::string>{"string"});
}

TEST(LoadAvro, RecursiveRecords) {
  TempService svc;
  svc.Write("node.avsc", R"({"type": "record", "name": "Node", "fields": [
      {"name": "children", "type": {"type": "array", "items": "Node"}},
      {"name": "next", "type": ["null", "Node"]},
      {"name": "label", "type": "string"}]})");
  auto got = LoadAvro(svc.Of("node.avsc"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const Schema* node = got->get();
  // The record is registered before its fields are converted, so the inner mention of Node yields
  // the same pointer and the conversion ends.
  EXPECT_EQ(node->properties.at("children")->items, node);
  // The nullable copy of the record holds every field, also those after the one that refers back.
  const Schema* next = node->properties.at("next");
  EXPECT_TRUE(next->nullable);
  // next is converted before label is added. A copy taken at that moment would hold fewer than
  // three fields, and its required list would lack label.
  EXPECT_EQ(next->properties.size(), 3u);
  EXPECT_EQ(next->required, node->required);
}

// The first half shows the parser's error wrapped with the file and the service, the second that a
// repeated load is answered from the cache.
TEST(LoadAvro, ParserErrorsAndCache) {
  TempService svc;
  svc.Write("bad.avsc", R"({"type": "record", "name": "1st", "fields": []})");
  auto got = LoadAvro(svc.Of("bad.avsc"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "cannot load Avro bad.avsc of [orders]: invalid name '1st'");

  svc.Write("ok.avsc", R"("string")");
  auto first = LoadAvro(svc.Of("ok.avsc"));
  auto second = LoadAvro(svc.Of("ok.avsc"));
  ASSERT_TRUE(first.ok() && second.ok());
  // Equal pointers, not just equal content, prove that the second load built nothing new.
  EXPECT_EQ(first->get(), second->get());
}

// No file is involved: the value is parsed directly and the result lives in the caller's arena,
// which must outlive it.
TEST(SchemaFromAvro, AsyncApiPayloads) {
  auto value = json::Parse(R"({"type": "record", "name": "Lightning", "fields": [
      {"name": "kind", "type": {"type": "enum", "name": "K", "symbols": ["X"]}},
      {"name": "at", "type": ["null", "long"], "default": null}]})");
  ASSERT_TRUE(value.ok());
  SchemaArena arena;
  auto got = SchemaFromAvro(*value, arena);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)->required, std::vector<std::string>{"kind"});
  EXPECT_TRUE((*got)->properties.at("at")->nullable);
  auto bad = SchemaFromAvro(*json::Parse(R"({"type": "record", "name": "R"})"), arena);
  ASSERT_FALSE(bad.ok());
  // The parser's message comes back bare, without the "cannot load" prefix that loading from a
  // source adds.
  EXPECT_EQ(bad.error().Text(), "record R has no list of fields");
}

// Every Avro schema of the corpus loads as a contract of a service whose folder is the corpus,
// with the types of its neighbour files written in; Python reads every text.
TEST(Corpus, EverySchemaLoads) {
  model::LoadedService svc = CorpusService("corpus", "avro");
  int loaded = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(svc.Dir)) {
    if (entry.path().extension() != ".avsc") continue;
    // A source names its file relative to the service's folder, so the absolute path is cut down
    // first.
    std::string ref = entry.path().lexically_relative(svc.Dir).string();
    Source source = Of(svc, ref);
    auto text = AvroText(source);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    ExpectPythonReads(*text);
    auto schema = LoadAvro(source);
    ASSERT_TRUE(schema.ok()) << schema.error().Text();
    ++loaded;
  }
  // The exact count keeps the test from passing on an empty or misplaced corpus; it changes
  // whenever an .avsc file is added or removed.
  EXPECT_EQ(loaded, 20);
}

}  // namespace
}  // namespace morlisk::contract
