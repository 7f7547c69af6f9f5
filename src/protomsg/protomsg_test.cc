/*
 * Checks compiling of contracts, lookup of messages and conversion between JSON and wire bytes,
 * using fixture contracts, inline sources and a corpus of public ones. protoc serves as a second
 * opinion: it writes the bytes that the decode cases read, and prints the bytes that the encode
 * cases produce. Tables pair an input with the exact text wanted, error messages included, so a
 * change of wording in the library shows up here. protoc must be runnable by its bare name, and
 * MORLISK_TESTDATA and MORLISK_CORPUS must be defined when this is compiled.
 */
#include "protomsg/protomsg.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "json/testing.h"

namespace morlisk::protomsg {
namespace {

// A failed read is recorded and the test goes on without text. error() is reached only on failure,
// because gtest evaluates what is streamed into an expectation only then.
std::string Fixture(const std::string& name) {
  auto text = base::ReadFile(std::string(MORLISK_TESTDATA) + "/" + name);
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.ok() ? *text : "";
}

// Compiles with an empty import map, so a fixture can import only the standard files that come
// with the library. The compiled File is a local; the returned MessageType outlives it because it
// holds a share of the pool.
MessageType MustMessage(const std::string& file, const std::string& name) {
  auto compiled = Parse(Fixture(file), {});
  EXPECT_TRUE(compiled.ok()) << compiled.error().Text();
  auto message = Message(*compiled, name);
  EXPECT_TRUE(message.ok()) << message.error().Text();
  return *message;
}

// protoc is the independent reader and writer of the wire form.
std::string Protoc(const std::vector<std::string>& args, const std::string& input) {
  base::Command cmd;
  cmd.program = "protoc";
  // The include path lets callers name a fixture as plain "shop.proto". With --encode, protoc
  // reads text form from stdin and writes wire bytes to stdout; with --decode it goes the other
  // way.
  cmd.args = {"-I" + std::string(MORLISK_TESTDATA)};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdin_data = input;
  auto run = base::Run(base::Context::Background(), cmd);
  // The first check is that base::Run gave a result at all, since run-> may be used only then. The
  // second is that protoc itself succeeded, with its error output as the message.
  EXPECT_TRUE(run.ok()) << run.error().Text();
  if (!run.ok()) return "";
  EXPECT_TRUE(run->ok()) << run->err;
  return run->out;
}

// Positions count from one: "Missing" starts at column 32, after the 18 characters of the syntax
// statement, a space, the 11 of "message M {" and another space. An import that is not found has
// no position. A broken import is reported under its own path, not under that of the file
// importing it.
TEST(Parse, Errors) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> imports;
    std::string want;
  } cases[] = {
      {"syntax = \"proto3\"; enum E { A = 0; }", {}, "it has no message"},
      {"syntax = \"proto3\"; message M { Missing m = 1; }",
       {},
       "morlisk/schema.proto:1:32: \"Missing\" is not defined."},
      {"c3ludGF4ID0gInByb3RvMyI7",
       {},
       "morlisk/schema.proto:1:1: Expected top-level statement (e.g. \"message\")."},
      {"syntax = \"proto3\"; import \"other.proto\"; message M {}",
       {},
       "morlisk/schema.proto: Import \"other.proto\" was not found or had errors."},
      {"syntax = \"proto3\"; import \"other.proto\"; message M {}",
       {{"other.proto", "syntax = \"proto3\"; message { }"}},
       "other.proto:1:28: Expected message name."},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text, c.imports);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Hostile sources end with an error rather than exhausting the stack.
TEST(Parse, DeepNesting) {
  // Both depths must fail at the same place. The syntax statement takes 18 columns and each
  // "message M {" 11 more, so the 101st brace, the first beyond the limit of 100, stands at 18 +
  // 101 * 11 = 1129, however many follow.
  for (int depth : {1000, 100000}) {
    std::string text = "syntax = \"proto3\";";
    for (int i = 0; i < depth; ++i) text += "message M {";
    text += std::string(depth, '}');
    auto got = Parse(text, {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "morlisk/schema.proto:1:1129: nested deeper than 100 levels");
    // Braces can also nest inside an option's value. Here only the refusal is checked, not its
    // message.
    std::string nested = "syntax = \"proto3\"; message M { option (x) = ";
    for (int i = 0; i < depth; ++i) nested += "{a:";
    nested += "1" + std::string(depth, '}') + "; }";
    EXPECT_FALSE(Parse(nested, {}).ok());
    // Imports reads with the syntax parser alone and has to refuse the deep source as well.
    EXPECT_FALSE(Imports("deep.proto", text).ok());
  }
  // Braces inside texts and comments do not count.
  std::string text = "syntax = \"proto3\"; // " + std::string(200, '{') +
                     "\nmessage M { string s = 1 "
                     "[json_name = \"" +
                     std::string(200, '{') + "\"]; }";
  // Either run of 200 braces would pass the limit of 100 if it were counted, so success shows that
  // the depth check knows comments and string literals.
  EXPECT_TRUE(Parse(text, {}).ok());
}

TEST(Parse, ImportsFromTheMapAndTheStandardFiles) {
  // One compile draws on both sources: money.proto comes from the map and duration.proto from the
  // library.
  auto got = Parse(
      "syntax = \"proto3\"; import \"money.proto\"; import \"google/protobuf/duration.proto\";"
      "message M { Money m = 1; google.protobuf.Duration d = 2; }",
      {{"money.proto", "syntax = \"proto3\"; message Money { int64 cents = 1; }"}});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->descriptor()->name(), "morlisk/schema.proto");

  // A file of the map takes the place of the standard one.
  got = Parse(
      "syntax = \"proto3\"; import \"google/protobuf/timestamp.proto\";"
      "message M { google.protobuf.Timestamp t = 1; }",
      {{"google/protobuf/timestamp.proto",
        "syntax = \"proto3\"; package google.protobuf; message Timestamp { string at = 1; }"}});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The first field tells which Timestamp was linked: the library's begins with seconds, while the
  // one in the map has only "at".
  const auto* ts = got->descriptor()->message_type(0)->field(0)->message_type();
  EXPECT_EQ(ts->field(0)->name(), "at");
}

TEST(Message, ByFullOrRelativeName) {
  auto file = Parse(
      "syntax = \"proto3\"; package shop; message Order { message Item {} map<string, int32> m = "
      "1; } message Other {}",
      {});
  ASSERT_TRUE(file.ok()) << file.error().Text();
  // With the package shop, "Order" and "shop.Order" both lead to shop.Order. The empty name picks
  // the first top-level message, which is Order again.
  for (std::string name : {"Order", "shop.Order", "Order.Item", "shop.Order.Item", ""}) {
    auto got = Message(*file, name);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().Text();
    EXPECT_EQ(got->FullName(),
              name.empty() ? "shop.Order" : "shop." + std::string(base::TrimPrefix(name, "shop.")));
  }
  // A nested message needs its enclosing one in the name, so "Item" alone is not found. The list
  // in the error also leaves out the entry message that protobuf creates inside Order for the map
  // field m.
  auto got = Message(*file, "Item");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "it has no message 'Item' (it has: Order, Order.Item, Other)");
}

TEST(DecodeRaw, SystemForm) {
  MessageType order = MustMessage("shop.proto", "Order");
  // The cases favour values that are easily lost. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, and 18446744073709551615 is the largest uint64. A wrapper that is set without a
  // value gives 0, an unset one null. Status 7 has no name and stays a number. In the first Any
  // the payload is tag 0x0a (field 1, length-delimited), length 1 and "a", which opens as sku; an
  // Any of an unknown type keeps its payload as base64.
  struct Case {
    std::string text_format;  // written into the wire form by protoc
    std::string want;         // members that the decoded value must hold
  } cases[] = {
      {"big: 9007199254740993", R"({"big":9007199254740993})"},
      {"", R"({"id":"","first":null,"limit":null,"note":null,"items":[],"counts":{},)"
           R"("status":"NEW","nothing":null,"serialNo":0,"labels":{},"deltas":[]})"},
      {"limit { value: 5 }", R"({"limit":5})"},
      {"limit { }", R"({"limit":0})"},
      {"price: 1000000 weight: 0.1", R"({"price":1e+06,"weight":0.1})"},
      {"price: 0.0001", R"({"price":0.0001})"},
      {"price: 0.000015", R"({"price":1.5e-05})"},
      {"price: 123456", R"({"price":123456})"},
      {"price: inf", R"({"price":"Infinity"})"},
      {"price: -inf", R"({"price":"-Infinity"})"},
      {"price: nan", R"({"price":"NaN"})"},
      {"card: \"x\"", R"({"card":"x"})"},
      {"status: 7", R"({"status":7})"},
      {"note: \"\"", R"({"note":""})"},
      {"status: PAID blob: \"\\377\\000\"", R"({"status":"PAID","blob":"/wA="})"},
      {"items { sku: \"a\" } items { }", R"({"items":[{"sku":"a"},{"sku":""}]})"},
      {"counts { key: \"b\" value: 2 } counts { key: \"a\" value: 1 }",
       R"({"counts":{"a":1,"b":2}})"},
      {"labels { key: -3 value: \"x\" }", R"({"labels":{"-3":"x"}})"},
      {"at { seconds: 1704067200 nanos: 5000000 }", R"({"at":"2024-01-01T00:00:00.005Z"})"},
      {"meta { fields { key: \"k\" value { number_value: 2 } } }", R"({"meta":{"k":2}})"},
      {"extra { type_url: \"type.googleapis.com/shop.Order.Item\" value: \"\\n\\001a\" }",
       R"({"extra":{"@type":"type.googleapis.com/shop.Order.Item","sku":"a"}})"},
      {"extra { type_url: \"type.googleapis.com/x.Unknown\" value: \"\\001\\002\" }",
       R"({"extra":{"@type":"type.googleapis.com/x.Unknown","value":"AQI="}})"},
      {"serial: 18446744073709551615 deltas: [-1, 2]",
       R"({"serialNo":18446744073709551615,"deltas":[-1,2]})"},
  };
  for (const auto& c : cases) {
    // The bytes come from protoc and not from EncodeRaw, so a mistake common to both directions of
    // the library cannot cancel itself out.
    std::string wire = Protoc({"--encode=shop.Order", "shop.proto"}, c.text_format);
    auto got = DecodeRaw(order, wire);
    ASSERT_TRUE(got.ok()) << c.text_format << ": " << got.error().Text();
    json::Value wanted = json::MustParse(c.want);
    // Only the members named in the case are compared, by their written JSON. A case can thus
    // ignore the defaults that DecodeRaw adds for the other fields; the case with empty input
    // checks those.
    for (const auto& [key, want] : wanted.as_object()) {
      const json::Value* member = got->Find(key);
      ASSERT_NE(member, nullptr) << c.text_format << ": no member " << key;
      EXPECT_EQ(json::Write(*member), json::Write(want)) << c.text_format << ": " << key;
    }
    // Only one member of the oneof can be present; unset ones are absent.
    if (c.text_format.find("card") == std::string::npos) EXPECT_EQ(got->Find("card"), nullptr);
    // No case sets cash, so it must be absent throughout: an unset member of the oneof gets
    // neither a default nor null.
    EXPECT_EQ(got->Find("cash"), nullptr);
  }
}

TEST(DecodeRaw, Failures) {
  MessageType order = MustMessage("shop.proto", "Order");
  // Tag 0x0a and length 5 announce five bytes for field 1, but only "x" follows, so the data ends
  // too early.
  EXPECT_FALSE(DecodeRaw(order, std::string("\x0a\x05x", 3)).ok());
  MessageType account = MustMessage("legacy.proto", "Account");
  // The Protoc helper expects protoc to succeed here although id is missing, so the refusal
  // checked below is DecodeRaw's own.
  auto got = DecodeRaw(account, Protoc({"--encode=legacy.Account", "legacy.proto"}, "level: 1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "missing required fields: id");
  got = DecodeRaw(account, Protoc({"--encode=legacy.Account", "legacy.proto"}, "id: \"a\""));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // An unset level is null here and not 0, unlike serialNo of the Order message, and a repeated
  // field without elements is an empty array.
  EXPECT_EQ(json::Write(*got), R"({"id":"a","level":null,"tags":[]})");
}

TEST(EncodeRaw, ProtocReadsWhatWeWrite) {
  MessageType order = MustMessage("shop.proto", "Order");
  // Members given as null leave the field unset: with first and note null, only limit is printed.
  // The keys of labels are numbers and come out as such, 9 before 10, though as text "10" would
  // sort first.
  struct Case {
    std::string json;
    std::string want;  // protoc's text form
  } cases[] = {
      {R"({"id":"a<&>","big":9007199254740993})", "id: \"a<&>\"\nbig: 9007199254740993\n"},
      {R"({"limit":5,"first":null,"note":null})", "limit {\n  value: 5\n}\n"},
      {R"({"price":"Infinity","status":"PAID"})", "price: inf\nstatus: PAID\n"},
      {R"({"counts":{"b":2,"a":1}})",
       "counts {\n  key: \"a\"\n  value: 1\n}\ncounts {\n  key: \"b\"\n  value: 2\n}\n"},
      {R"({"labels":{"10":"x","9":"y"}})",
       "labels {\n  key: 9\n  value: \"y\"\n}\nlabels {\n  key: 10\n  value: \"x\"\n}\n"},
      {R"({"at":"2024-01-01T00:00:00Z","blob":"/wA="})",
       "at {\n  seconds: 1704067200\n}\nblob: \"\\377\\000\"\n"},
  };
  for (const auto& c : cases) {
    auto wire = EncodeRaw(order, json::MustParse(c.json));
    ASSERT_TRUE(wire.ok()) << c.json << ": " << wire.error().Text();
    EXPECT_EQ(Protoc({"--decode=shop.Order", "shop.proto"}, *wire), c.want) << c.json;
  }
}

TEST(EncodeRaw, DecodedFormReadsBack) {
  MessageType order = MustMessage("shop.proto", "Order");
  // The input gathers forms that EncodeRaw must accept back from DecodeRaw: nulls for unset
  // message fields, "NaN" as text, a bare number for a wrapper, a timestamp text, a oneof member
  // and a free-form struct.
  std::string wire = Protoc({"--encode=shop.Order", "shop.proto"},
                            "id: \"x\" big: -5 price: nan limit { value: 7 } items { sku: \"s\" } "
                            "counts { key: \"k\" value: 3 } at { seconds: 10 } cash: 4 "
                            "meta { fields { key: \"a\" value { bool_value: true } } }");
  auto decoded = DecodeRaw(order, wire);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  auto again = EncodeRaw(order, *decoded);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto round = DecodeRaw(order, *again);
  ASSERT_TRUE(round.ok()) << round.error().Text();
  // The JSON forms are compared and not the bytes, since two writers may order the same message
  // differently on the wire, map entries for example.
  EXPECT_EQ(json::Write(*round), json::Write(*decoded));
}

TEST(EncodeRaw, SameBytesEveryTime) {
  MessageType order = MustMessage("shop.proto", "Order");
  // Protobuf maps have no fixed iteration order, so ordinary serialization may give equal messages
  // different bytes. Several keys per map, given out of order, are needed to exercise the
  // deterministic form.
  json::Value v =
      json::MustParse(R"({"counts":{"z":1,"a":2,"m":3},"labels":{"3":"c","1":"a","2":"b"}})");
  auto first = EncodeRaw(order, v);
  auto second = EncodeRaw(order, v);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
}

TEST(EncodeRaw, Failures) {
  MessageType order = MustMessage("shop.proto", "Order");
  // The error says where the trouble lies: an unknown member of the root stands alone, while one
  // inside first has its path in brackets ahead of it.
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"nope":1})", "nope: Cannot find field."},
      {R"({"first":{"x":1}})", "(first) x: Cannot find field."},
      {R"({"big":"many"})", "(big): invalid value \"many\" for type TYPE_INT64"},
      {R"([1])", "Root element must be a message."},
  };
  for (const auto& c : cases) {
    auto got = EncodeRaw(order, json::MustParse(c.json));
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error().Text(), c.want);
  }

  MessageType account = MustMessage("legacy.proto", "Account");
  // Required fields are enforced on writing as on reading, but in other words: DecodeRaw says
  // "missing required fields: id" for the same gap.
  auto got = EncodeRaw(account, json::MustParse(R"({"level":1})"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "missing field id");
}

TEST(WellKnown, WrappersAndOthers) {
  auto file = Parse(
      "syntax = \"proto3\"; import \"google/protobuf/wrappers.proto\";"
      "import \"google/protobuf/struct.proto\"; import \"google/protobuf/timestamp.proto\";"
      "message M { google.protobuf.Int64Value a = 1; google.protobuf.StringValue b = 2;"
      "google.protobuf.Value c = 3; google.protobuf.ListValue d = 4;"
      "google.protobuf.Timestamp e = 5; Value f = 6; }"
      "message Value { int32 value = 1; }",
      {});
  ASSERT_TRUE(file.ok()) << file.error().Text();
  const auto* m = file->descriptor()->message_type(0);
  // The field is an index in declaration order, so 5 means the field numbered 6, whose type is the
  // file's own Value. That type looks like a wrapper, with a single field called value, and only
  // its package sets it apart. google.protobuf.Value at index 2 is well known but no wrapper.
  struct Case {
    int field;
    bool well_known;
    bool wrapper;
  } cases[] = {{0, true, true},  {1, true, true},  {2, true, false},
               {3, true, false}, {4, true, false}, {5, false, false}};
  for (const auto& c : cases) {
    const auto* type = m->field(c.field)->message_type();
    EXPECT_EQ(WellKnown(type), c.well_known) << type->full_name();
    EXPECT_EQ(Wrapped(type) != nullptr, c.wrapper) << type->full_name();
  }
}

TEST(Corpus, EveryFileCompiles) {
  // The folder is one import root; its google/protobuf files come from the library instead.
  std::string root = std::string(MORLISK_CORPUS) + "/protobuf/";
  std::vector<std::string> files = {
      "examples/addressbook.proto",
      "google/api/annotations.proto",
      "google/api/client.proto",
      "google/api/field_behavior.proto",
      "google/api/http.proto",
      "google/api/launch_stage.proto",
      "google/api/resource.proto",
      "google/example/library/v1/library.proto",
      "google/longrunning/operations.proto",
      "google/rpc/status.proto",
      "grpc/binlog/v1/binarylog.proto",
      "grpc/health/v1/health.proto",
      "grpc/reflection/v1/reflection.proto",
  };
  // Every text is loaded before the first compile, because a file may import others from anywhere
  // in the list.
  std::map<std::string, std::string> imports;
  for (const auto& f : files) {
    auto text = base::ReadFile(root + f);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    imports[f] = *text;
  }
  int compiled = 0;
  for (const auto& f : files) {
    // The text compiles under the name kSchemaFile, although the map also holds it under its own
    // path.
    auto got = Parse(imports[f], imports);
    if (!got.ok()) {
      // Files made only of options and enums declare no message.
      EXPECT_EQ(got.error().Text(), "it has no message") << f;
      continue;
    }
    ++compiled;
    EXPECT_TRUE(Message(*got, "").ok()) << f;
  }
  // Of the 13 files, 3 have no message. The exact count keeps the branch above from excusing a
  // file whose messages went missing.
  EXPECT_EQ(compiled, 10);
  auto library = Parse(imports["google/example/library/v1/library.proto"], imports);
  ASSERT_TRUE(library.ok());
  // The full name follows the package declared in the text, not the file name under which it was
  // compiled.
  auto book = Message(*library, "google.example.library.v1.Book");
  ASSERT_TRUE(book.ok()) << book.error().Text();
  auto wire = EncodeRaw(*book, json::MustParse(R"({"name":"shelves/1/books/2","read":true})"));
  ASSERT_TRUE(wire.ok()) << wire.error().Text();
  auto back = DecodeRaw(*book, *wire);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // The strings that were not given come back as empty texts, since every declared field is
  // present in the decoded form.
  EXPECT_EQ(json::Write(*back),
            R"({"author":"","name":"shelves/1/books/2","read":true,"title":""})");
}

}  // namespace
}  // namespace morlisk::protomsg
