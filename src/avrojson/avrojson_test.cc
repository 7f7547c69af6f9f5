/*
 * Checks schema parsing, the JSON form of values and binary decoding, partly against fixed tables
 * and partly against Python's Avro library. For decoding, Python writes a datum and Decode must
 * read it back as the expected JSON; for the corpus, both sides parse the same schema texts and
 * must find the same type names. The helpers record a failure and return a stand-by value, so a
 * test goes on to its next check. Running it needs /usr/bin/python3 with the avro package, and the
 * directory named by MORLISK_CORPUS.
 */
#include "avrojson/avrojson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace morlisk::avrojson {
namespace {

// Uses EXPECT because ASSERT returns without a value and so works only in void functions. After a
// failure the caller gets the tree of "null", which it can still walk.
Tree MustParse(const std::string& text, const std::vector<std::string>& more = {}) {
  auto tree = Parse(text, more);
  EXPECT_TRUE(tree.ok()) << text << ": " << tree.error().Text();
  if (!tree.ok()) return *Parse("\"null\"");
  // A Tree can be moved but not copied. Its nodes keep their addresses in the move, so comparing
  // node pointers later is sound.
  return std::move(tree).value();
}

// Python's Avro library, the independent reader and writer here.
std::string Python(const std::string& script, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {"-c", script};
  // What follows the script on the command line appears to it as sys.argv[1] and onward.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto run = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(run.ok()) << run.error().Text();
  if (!run.ok()) return "";
  // The check above covers the run itself, this one the outcome of the command; the script's error
  // output explains a failure.
  EXPECT_TRUE(run->ok()) << run->err;
  // Takes off the line break that Python's print adds.
  return std::string(base::TrimSpace(run->out));
}

TEST(Parse, NamesAndNamespaces) {
  // Each field exercises one rule of name lookup. "Item" is found through the namespace of Order,
  // and "shop.Item" by its full name. Tag leaves the namespace with "", yet the plain name "Tag"
  // still finds it from inside shop. The dotted name of Hash wins over its namespace "z".
  Tree tree = MustParse(R"({"type": "record", "name": "Order", "namespace": "shop", "fields": [
      {"name": "first", "type": {"type": "record", "name": "Item", "fields": []}},
      {"name": "second", "type": "Item"},
      {"name": "third", "type": "shop.Item"},
      {"name": "next", "type": ["null", "Order"]},
      {"name": "tag", "type": {"type": "enum", "name": "Tag", "namespace": "", "symbols": ["A"]}},
      {"name": "other", "type": {"type": "fixed", "name": "x.y.Hash", "namespace": "z", "size": 4}},
      {"name": "list", "type": {"type": "array", "items": "Tag"}, "default": []}
  ]})");
  const Schema& order = tree.Root();
  EXPECT_EQ(order.Type, "record");
  EXPECT_EQ(order.Name, "shop.Order");
  ASSERT_EQ(order.Fields.size(), 7u);
  const Schema* item = order.Fields[0].Type;
  EXPECT_EQ(item->Name, "shop.Item");
  // Pointers are compared, not contents: each use of a named type must lead to the one shared
  // node.
  EXPECT_EQ(order.Fields[1].Type, item);
  EXPECT_EQ(order.Fields[2].Type, item);
  EXPECT_EQ(order.Fields[3].Type->Type, "union");
  // The reference leads back to the root itself, which closes a cycle in the graph.
  EXPECT_EQ(order.Fields[3].Type->Branches[1], &order);
  EXPECT_EQ(order.Fields[4].Type->Name, "Tag");
  EXPECT_EQ(order.Fields[5].Type->Name, "x.y.Hash");
  EXPECT_EQ(order.Fields[5].Type->Size, 4);
  EXPECT_EQ(order.Fields[6].Type->Of, order.Fields[4].Type);
  EXPECT_FALSE(order.Fields[0].HasDefault);
  // An empty list counts as a default, because only the key's presence matters.
  EXPECT_TRUE(order.Fields[6].HasDefault);
}

TEST(Parse, RecursiveRecordAndError) {
  // Both references occur while Node is still being defined, so they resolve only because a record
  // is registered before its fields are read. "error" must come out as a record.
  Tree tree = MustParse(R"({"type": "error", "name": "Node", "fields": [
      {"name": "children", "type": {"type": "array", "items": "Node"}},
      {"name": "self", "type": "Node"}]})");
  EXPECT_EQ(tree.Root().Type, "record");
  EXPECT_EQ(tree.Root().Fields[0].Type->Of, &tree.Root());
  EXPECT_EQ(tree.Root().Fields[1].Type, &tree.Root());
}

TEST(Parse, LogicalTypes) {
  // An empty `logical` means that the annotation does not suit the type and is dropped without an
  // error. The two decimals on a fixed type sit on either side of the limit: 2 bytes hold 15 bits
  // and a sign, up to 32767, so 4 digits always fit and 5 do not.
  struct Case {
    std::string schema;
    std::string logical;
    int scale = 0;
  } cases[] = {
      {R"({"type": "int", "logicalType": "date"})", "date"},
      {R"({"type": "long", "logicalType": "date"})", ""},
      {R"({"type": "int", "logicalType": "time-millis"})", "time-millis"},
      {R"({"type": "long", "logicalType": "time-micros"})", "time-micros"},
      {R"({"type": "long", "logicalType": "timestamp-millis"})", "timestamp-millis"},
      {R"({"type": "int", "logicalType": "timestamp-millis"})", ""},
      {R"({"type": "long", "logicalType": "local-timestamp-micros"})", "local-timestamp-micros"},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 4, "scale": 2})", "decimal", 2},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 4})", "decimal", 0},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 2, "scale": 3})", ""},
      {R"({"type": "bytes", "logicalType": "decimal", "scale": 2})", ""},
      {R"({"type": "int", "logicalType": "decimal", "precision": 4, "scale": 2})", ""},
      {R"({"type": "fixed", "name": "D", "size": 2, "logicalType": "decimal", "precision": 4})",
       "decimal"},
      {R"({"type": "fixed", "name": "D", "size": 2, "logicalType": "decimal", "precision": 5})",
       ""},
      {R"({"type": "string", "logicalType": "uuid"})", "uuid"},
      {R"({"type": "fixed", "name": "U", "size": 16, "logicalType": "uuid"})", "uuid"},
      {R"({"type": "fixed", "name": "T", "size": 12, "logicalType": "duration"})", "duration"},
      {R"({"type": "string", "logicalType": "fixed-size-string"})", ""},
  };
  for (const auto& c : cases) {
    Tree tree = MustParse(c.schema);
    EXPECT_EQ(tree.Root().Logical, c.logical) << c.schema;
    // The scale must also stay 0 where a decimal was dropped, as with precision 2 and scale 3.
    EXPECT_EQ(tree.Root().Scale, c.scale) << c.schema;
  }
}

TEST(Parse, Errors) {
  // An empty `want` asks only that the parse fails. It is used for text after the end of the
  // schema, where the message comes from the JSON parser.
  struct Case {
    std::string schema;
    std::string want;
  } cases[] = {
      {R"({"type": "record", "name": "1st", "fields": []})", "invalid name '1st'"},
      {R"({"type": "record", "name": "a-b", "fields": []})", "invalid name 'a-b'"},
      {R"({"type": "enum", "name": "E", "symbols": ["ok", "not ok"]})",
       R"(enum E has the invalid symbol "not ok")"},
      {R"({"type": "record", "name": "R", "namespace": "a..b", "fields": []})",
       "invalid namespace 'a..b'"},
      {"{\"type\": \"record\", \"name\": \"x\xF0\x9F\x98\x80\", \"fields\": []}",
       "invalid name 'x\xF0\x9F\x98\x80'"},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "Missing"}]})",
       "unknown type 'Missing'"},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "int"},
          {"name": "a", "type": "int"}]})",
       "record R has the field a twice"},
      {R"(["int", ["null"]])", "a union cannot hold another union"},
      {R"(["int", "string", "int"])", "the union holds int twice"},
      {R"({"type": "array"})", "array schema has no items"},
      {R"({"type": "fixed", "name": "F"})", "fixed F has no valid size"},
      {R"({"type": "record", "name": "R", "fields": [], "x": 1} [])", ""},
      {R"({"type": "record", "name": "int", "fields": []})",
       "int cannot be the name of a defined type"},
      {R"([{"type": "enum", "name": "E", "symbols": []},
           {"type": "fixed", "name": "E", "size": 1}])",
       "type E is defined twice"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.schema);
    // ASSERT, because the error read below exists only if the parse failed.
    ASSERT_FALSE(got.ok()) << c.schema;
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  // Letters of any script of the plane are names.
  EXPECT_TRUE(Parse(R"({"type": "record", "name": "Bestellübersicht", "fields": [
      {"name": "größe", "type": "int"}, {"name": "_名前", "type": "string"}]})")
                  .ok());
}

TEST(Parse, FurtherTexts) {
  std::string money = R"({"type": "record", "name": "Money", "namespace": "com.acme",
      "fields": [{"name": "cents", "type": "long"}]})";
  std::string order = R"({"type": "record", "name": "Order", "namespace": "com.acme",
      "fields": [{"name": "total", "type": "Money"}]})";
  // The same further text is given twice. Without the skipping of repeats the second one would
  // fail, since com.acme.Money would be defined again. Order then finds "Money" through its own
  // namespace.
  Tree tree = MustParse(order, {money, money});
  EXPECT_EQ(tree.Root().Fields[0].Type->Name, "com.acme.Money");
  // A further text equal to the main text is not parsed twice.
  EXPECT_TRUE(Parse(money, {money}).ok());
  // One broken further text fails the whole parse, although the main text is well-formed JSON.
  auto failed = Parse(order, {"{"});
  EXPECT_FALSE(failed.ok());
}

// Calls the value functions directly, without binary data, so that a wrong form can be told from a
// wrong decoding.
TEST(Hooks, Values) {
  Tree date = MustParse(R"({"type": "int", "logicalType": "date"})");
  Tree millis = MustParse(R"({"type": "long", "logicalType": "timestamp-millis"})");
  Tree micros = MustParse(R"({"type": "long", "logicalType": "timestamp-micros"})");
  Tree time = MustParse(R"({"type": "int", "logicalType": "time-millis"})");
  Tree plain = MustParse(R"("long")");
  // The cases point at the trees above, which must stay alive through the loop. Day -1 and
  // millisecond -1 check that instants before 1970 round down rather than toward zero. Fractions
  // lose their trailing zeros, so 123, 100 and 0 milliseconds give ".123", ".1" and nothing. A
  // time of day stays a plain number, and 9007199254740993, which is 2^53 + 1, would change if it
  // passed through a double.
  struct IntCase {
    const Tree* schema;
    int64_t value;
    std::string want;
  } ints[] = {
      {&date, 19723, R"("2024-01-01")"},
      {&date, 0, R"("1970-01-01")"},
      {&date, -1, R"("1969-12-31")"},
      {&date, 2932896, R"("9999-12-31")"},
      {&millis, 1704067200123, R"("2024-01-01T00:00:00.123Z")"},
      {&millis, 1704067200000, R"("2024-01-01T00:00:00Z")"},
      {&millis, 1704067200100, R"("2024-01-01T00:00:00.1Z")"},
      {&millis, -1, R"("1969-12-31T23:59:59.999Z")"},
      {&micros, 1704067200000001, R"("2024-01-01T00:00:00.000001Z")"},
      {&time, 5000, "5000"},
      {&plain, 9007199254740993, "9007199254740993"},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(json::Write(IntValue(c.schema->Root(), c.value)), c.want) << c.value;
  }

  // `single` chooses the float function. The width matters: 0.1 as a float is not exactly 0.1 as a
  // double, and the digits must be the shortest for the narrower type. NaN and the infinities
  // become strings, as JSON has no numbers for them.
  struct FloatCase {
    double value;
    bool single;
    std::string want;
  } floats[] = {
      {1e6, false, "1e+06"},
      {2.5e-05, false, "2.5e-05"},
      {0.0001, false, "0.0001"},
      {123456, false, "123456"},
      {0.1, true, "0.1"},
      {3.4028234663852886e38, true, "3.4028235e+38"},
      {std::nan(""), false, R"("NaN")"},
      {std::numeric_limits<double>::infinity(), false, R"("+Inf")"},
      {-std::numeric_limits<double>::infinity(), true, R"("-Inf")"},
  };
  for (const auto& c : floats) {
    json::Value got = c.single ? FloatValue(static_cast<float>(c.value)) : DoubleValue(c.value);
    EXPECT_EQ(json::Write(got), c.want) << c.value;
  }

  Tree decimal = MustParse(R"({"type": "bytes", "logicalType": "decimal", "precision": 9,
      "scale": 2})");
  // Without a scale no point is written, and the large precision leaves room for values beyond 64
  // bits.
  Tree whole = MustParse(R"({"type": "bytes", "logicalType": "decimal", "precision": 40})");
  Tree bytes = MustParse(R"("bytes")");
  // FF 38 is -200 and 04 D2 is 1234, which scale 2 turns into -2.00 and 12.34. Empty bytes, 05 and
  // FF check the zeros put before short numbers. 7F with eight FF is 2^71 - 1, too long for a
  // 64-bit integer, and 80 is the lowest value of one byte. Among plain bytes, "base64:x" is valid
  // text but is encoded all the same, to keep the prefix unambiguous.
  struct BytesCase {
    const Tree* schema;
    std::string value;
    std::string want;
  } cases[] = {
      {&decimal, "\xFF\x38", "-2.00"},
      {&decimal, "\x04\xD2", "12.34"},
      {&decimal, "", "0.00"},
      {&decimal, "\x05", "0.05"},
      {&decimal, "\xFF", "-0.01"},
      {&whole, "\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "2361183241434822606847"},
      {&whole, "\x80", "-128"},
      {&bytes, "hello", R"("hello")"},
      {&bytes, std::string("\xFF\x00", 2), R"("base64:/wA=")"},
      {&bytes, "base64:x", R"("base64:YmFzZTY0Ong=")"},
  };
  for (const auto& c : cases) {
    auto got = BytesValue(c.schema->Root(), c.value);
    // ASSERT guards the dereference in the next line.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(json::Write(*got), c.want) << base::Base64Encode(c.value);
  }
}

// Values written by Python's Avro library (with the logical types left out, since the wire form
// is the same) decode to the system's JSON form.
TEST(Decode, WhatPythonWrites) {
  // Takes the schema and a Python expression, writes the datum in Avro's binary form and prints it
  // in hex, so that zero and other unprintable bytes pass through standard output intact.
  const std::string script = R"(
import avro.io, avro.schema, io, sys
schema = avro.schema.parse(sys.argv[1])
out = io.BytesIO()
avro.io.DatumWriter(schema).write(eval(sys.argv[2]), avro.io.BinaryEncoder(out))
print(out.getvalue().hex())
)";
  // An empty `plain` means that the schema has no logical types and serves both sides. The record
  // case covers each kind of nested type at once, including a reference to itself that ends in
  // null. Its map is given as b, a and expected as a, b, because the JSON is written with sorted
  // keys.
  struct Case {
    std::string schema;  // with logical types
    std::string plain;   // the same without them, for Python
    std::string datum;   // a Python expression
    std::string want;
  } cases[] = {
      {R"({"type": "int", "logicalType": "date"})", R"("int")", "19723", R"("2024-01-01")"},
      {R"({"type": "long", "logicalType": "timestamp-millis"})", R"("long")", "1704067200123",
       R"("2024-01-01T00:00:00.123Z")"},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 5, "scale": 2})", R"("bytes")",
       R"(b'\xff\x38')", "-2.00"},
      {R"({"type": "fixed", "name": "D", "size": 2, "logicalType": "decimal", "precision": 4,
           "scale": 2})",
       R"({"type": "fixed", "name": "D", "size": 2})", R"(b'\x04\xd2')", "12.34"},
      {R"("float")", R"("float")", "0.1", "0.1"},
      {R"("double")", R"("double")", "1e6", "1e+06"},
      {R"("double")", R"("double")", "float('-inf')", R"("-Inf")"},
      {R"("bytes")", R"("bytes")", R"(b'\xff\x00')", R"("base64:/wA=")"},
      {R"({"type": "record", "name": "R", "fields": [
           {"name": "id", "type": "long"},
           {"name": "tags", "type": {"type": "array", "items": "string"}},
           {"name": "counts", "type": {"type": "map", "values": "int"}},
           {"name": "kind", "type": {"type": "enum", "name": "K", "symbols": ["A", "B"]}},
           {"name": "next", "type": ["null", "R"]}]})",
       "", R"({"id": 9007199254740993, "tags": ["x", "y"], "counts": {"b": 2, "a": 1},
           "kind": "B", "next": {"id": 1, "tags": [], "counts": {}, "kind": "A", "next": None}})",
       R"({"counts":{"a":1,"b":2},"id":9007199254740993,"kind":"B","next":)"
       R"({"counts":{},"id":1,"kind":"A","next":null,"tags":[]},"tags":["x","y"]})"},
  };
  for (const auto& c : cases) {
    // Python gets the schema without logical types and so accepts plain numbers and bytes as data.
    std::string hex = Python(script, {c.plain.empty() ? c.schema : c.plain, c.datum});
    std::string data;
    // Two hex digits make one byte; the condition i + 1 < size also ends the loop at once when
    // Python failed and returned nothing.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    Tree tree = MustParse(c.schema);
    // Decoding uses the schema with its logical types, which is where the dates and decimals come
    // from.
    auto got = Decode(tree.Root(), data);
    ASSERT_TRUE(got.ok()) << c.datum << ": " << got.error().Text();
    EXPECT_EQ(json::Write(*got), c.want) << c.datum;
  }
}

TEST(Decode, HostileData) {
  Tree nulls = MustParse(R"({"type": "array", "items": "null"})");
  // A block that claims 2^62 items of nothing.
  auto got = Decode(nulls.Root(), "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "the data holds too many values");
  Tree loop =
      MustParse(R"({"type": "record", "name": "R", "fields": [{"name": "r", "type": "R"}]})");
  // The record holds itself with no way to end and needs no bytes to do so, so the limit on depth
  // has to stop it.
  EXPECT_FALSE(Decode(loop.Root(), "").ok());
  Tree text = MustParse(R"("string")");
  // 10 is hex for 16, in zigzag form a length of 8, but only two bytes follow. The literal is
  // split because "ab" would otherwise be read as part of the hex escape.
  EXPECT_FALSE(Decode(text.Root(),
                      "\x10"
                      "ab")
                   .ok());
  // A length of 1 reads "a" and leaves "b" over, which Decode refuses.
  EXPECT_FALSE(Decode(text.Root(),
                      "\x02"
                      "ab")
                   .ok());
}

// Gives one text for each file in the same order, with an empty text for a file that cannot be
// read, so positions in the result still match `files`.
std::vector<std::string> Corpus(const std::vector<std::string>& files) {
  std::vector<std::string> texts;
  for (const auto& f : files) {
    auto text = base::ReadFile(std::string(MORLISK_CORPUS) + "/avro/" + f);
    EXPECT_TRUE(text.ok()) << f;
    texts.push_back(text.ok() ? *text : "");
  }
  return texts;
}

// Collects the full names of the types that can be reached from `s`.
void Names(const Schema* s, std::set<const Schema*>& seen, std::set<std::string>& out) {
  // Recursive types make cycles, so a node already seen must end the walk; without this the
  // recursion would not stop.
  if (!seen.insert(s).second) return;
  if (!s->Name.empty()) out.insert(s->Name);
  for (const auto& f : s->Fields) Names(f.Type, seen, out);
  for (const auto* b : s->Branches) Names(b, seen, out);
  if (s->Of != nullptr) Names(s->Of, seen, out);
}

// Every schema of the corpus parses, those that use types of other files after them, and its
// named types are the ones that Python's Avro library finds.
TEST(Corpus, EverySchema) {
  // The names object is shared by the texts, so each may use the types of those before it, just as
  // the further texts of Parse do.
  const std::string script = R"(
import avro.schema, json, sys
names = avro.schema.Names()
for text in sys.argv[1:]:
    avro.schema.make_avsc_object(json.loads(text), names)
print("\n".join(sorted(names.names)))
)";
  // In each set the last file is the main text and the ones before it are its further texts, in
  // the order in which they need each other.
  std::vector<std::vector<std::string>> sets = {
      {"apache-avro/baseball/position.avsc", "apache-avro/baseball/player.avsc"},
      {"apache-avro/maven-imports/imports/PrivacyImport.avsc",
       "apache-avro/maven-imports/directImport/PrivacyDirectImport.avsc",
       "apache-avro/maven-imports/User.avsc"},
      {"apache-avro/multipleSchemas/DocumentInfo.avsc",
       "apache-avro/multipleSchemas/ApplicationEvent.avsc"},
      {"apache-avro/multipleSchemas/MyResponse.avsc"},
      {"apache-avro/single/RecordWithRequiredFields.avsc"},
      {"apache-avro/single/SchemaBuilder.avsc"},
      {"apache-avro/single/TestRecordWithLogicalTypes.avsc"},
      {"apache-avro/single/TestUnionRecord.avsc"},
      {"apache-avro/single/custom_conversion.avsc"},
      {"apache-avro/single/fieldtest.avsc"},
      {"apache-avro/single/fooBar.avsc"},
      {"apache-avro/single/interop.avsc"},
      {"apache-avro/single/logical-uuid.avsc"},
      {"apache-avro/single/nested_logical_types_union_fixed.avsc"},
      {"confluent-schema-registry/AvroMessage.avsc"},
      {"confluent-schema-registry/MultiTypeUnionMessage.avsc"},
  };
  for (const auto& set : sets) {
    std::vector<std::string> texts = Corpus(set);
    // Everything but the last text; for a set of one file this is empty.
    std::vector<std::string> more(texts.begin(), texts.end() - 1);
    auto tree = Parse(texts.back(), more);
    ASSERT_TRUE(tree.ok()) << set.back() << ": " << tree.error().Text();
    std::set<std::string> ours;
    std::set<const Schema*> seen;
    Names(&tree->Root(), seen, ours);
    // The types of the further texts that the main text does not reach count too.
    for (const auto& m : more) {
      auto t = Parse(m);
      if (t.ok()) Names(&t->Root(), seen, ours);
    }
    // Python prints its names sorted, and a std::set iterates in sorted order, so the two lists
    // can be compared directly.
    std::vector<std::string> theirs = base::Split(Python(script, texts), "\n");
    // Splitting an empty output gives one empty text, which would not match an empty set of names.
    if (theirs.size() == 1 && theirs[0].empty()) theirs.clear();
    EXPECT_EQ(std::vector<std::string>(ours.begin(), ours.end()), theirs) << set.back();
  }
  // The same name defined in two texts is refused.
  std::vector<std::string> twice = Corpus({"apache-avro/multipleSchemas/MyResponse.avsc",
                                           "apache-avro/multipleSchemas/DocumentInfo.avsc",
                                           "apache-avro/multipleSchemas/ApplicationEvent.avsc"});
  // These texts differ from each other, so none is skipped as a repeat, and the second definition
  // of the name reaches the parser's table.
  auto got = Parse(twice[2], {twice[0], twice[1]});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "type model.MyResponse is defined twice");
}

}  // namespace
}  // namespace morlisk::avrojson
