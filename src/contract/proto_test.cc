/*
 * Exercises protobuf contracts through the public functions, with contract files written into a
 * temporary service and real ones taken from a corpus. The early tests cover gathering: file
 * order, the folder search and load errors. Endpoint matching needs only a manifest built in
 * memory. The later tests share one contract text that mixes the field kinds the converter treats
 * differently, and check its schemas, failures and JSON round trip. The exact error texts are
 * compared, so rewording a message in the loader or the cache breaks cases here.
 */
#include "contract/proto.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/text.h"
#include "contract/testing.h"

namespace morlisk::contract {
namespace {

std::vector<std::string> Names(const std::vector<ProtoFile>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.Name);
  return names;
}

// c.proto is imported by both other files, yet must appear once and ahead of both.
TEST(ProtoFiles, ImportsComeFirst) {
  TempService svc;
  svc.Write("orders.proto",
            "syntax = \"proto3\"; import \"b.proto\"; import \"c.proto\";"
            "import \"google/protobuf/timestamp.proto\"; message Order { B b = 1; C c = 2; }");
  svc.Write("b.proto", "syntax = \"proto3\"; import \"c.proto\"; message B { C c = 1; }");
  svc.Write("c.proto", "syntax = \"proto3\"; message C {}");
  auto got = ProtoFiles(svc.Of("orders.proto"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Names(**got), (std::vector<std::string>{"c.proto", "b.proto", "orders.proto"}));
  // The timestamp import is left out of the list, and c.proto stays in it although b.proto had
  // already caused it to be loaded.
  EXPECT_EQ((*got)->back().Imports, (std::vector<std::string>{"b.proto", "c.proto"}));
  EXPECT_EQ((*got)->at(1).Imports, std::vector<std::string>{"c.proto"});
  // Compiling succeeds even though the standard timestamp file was not gathered.
  EXPECT_TRUE(LoadProto(svc.Of("orders.proto"), "Order").ok());
}

// The search visits contracts/orders/api, contracts/orders, contracts and the service folder, in
// that order. Both copies of money.proto can be found that way, and their field names tell which
// one was taken.
TEST(ProtoFiles, ImportSearchFromTheContractsFolder) {
  TempService svc;
  svc.Write("contracts/orders/api/orders.proto",
            "syntax = \"proto3\"; import \"common/money.proto\"; message Order { Money m = 1; }");
  svc.Write("common/money.proto", "syntax = \"proto3\"; message Money { int64 root = 1; }");
  svc.Write("contracts/common/money.proto",
            "syntax = \"proto3\"; message Money { int64 contracts = 1; }");
  Source source = svc.Of("contracts/orders/api/orders.proto");
  auto got = ProtoFiles(source);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The name is the import path as written, not the place where the file was found, so only the
  // text can show that the copy under contracts/ won over the one in the service folder.
  EXPECT_EQ((*got)->front().Name, "common/money.proto");
  EXPECT_NE((*got)->front().Text.find("contracts = 1"), std::string::npos);

  // A copy in the contract's own folder now comes first in the search. The cache key uses the path
  // as given, so the "./" spelling below forces a new load, while its cleaned name keeps the same
  // search folders.
  svc.Write("contracts/orders/api/common/money.proto",
            "syntax = \"proto3\"; message Money { int64 nearest = 1; }");
  // Another spelling of the path: the cache only notices changes of files it read.
  got = ProtoFiles(svc.Of("./contracts/orders/api/orders.proto"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_NE((*got)->front().Text.find("nearest = 1"), std::string::npos);
}

TEST(ProtoFiles, Failures) {
  struct Case {
    std::map<std::string, std::string> files;
    // Empty when only the start of the message is checked.
    std::string want;
  } cases[] = {
      {{{"x.proto", "syntax = \"proto3\"; import \"../money.proto\"; message X {}"}},
       "cannot load Protobuf x.proto of [orders]: invalid import \"../money.proto\""},
      {{{"x.proto", "syntax = \"proto3\"; import \"/etc/money.proto\"; message X {}"}},
       "cannot load Protobuf x.proto of [orders]: invalid import \"/etc/money.proto\""},
      {{{"x.proto", "syntax = \"proto3\"; import \"money.proto\"; message X {}"}},
       "cannot load Protobuf x.proto of [orders]: import \"money.proto\" is not in the service"},
      {{{"x.proto", "syntax = \"proto3\"; import \"a.proto\"; message X {}"},
        {"a.proto", "syntax = \"proto3\"; import \"b.proto\";"},
        {"b.proto", "syntax = \"proto3\"; import \"a.proto\";"}},
       "cannot load Protobuf x.proto of [orders]: b.proto and a.proto import each other"},
      {{{"x.proto", "syntax = \"proto3\"; import \"b.proto\"; message X {}"},
        {"b.proto", "syntax = \"proto3\"; import \"x.proto\";"}},
       "cannot load Protobuf x.proto of [orders]: x.proto and b.proto import each other"},
      {{{"x.proto", "c3ludGF4ID0gInByb3RvMyI7IG1lc3NhZ2UgWCB7fQ=="}},
       "cannot load Protobuf x.proto of [orders]: x.proto:1:1: Expected top-level statement "
       "(e.g. \"message\")."},
      {{{"x.proto", "syntax = \"proto3\"; import \"a.proto\"; message X {}"},
        {"a.proto", "syntax = \"proto3\"; message {"}},
       "cannot load Protobuf x.proto of [orders]: a.proto:1:28: Expected message name."},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // A new service for each case, so that no file of an earlier case can satisfy an import.
    TempService svc;
    for (const auto& [name, text] : c.files) svc.Write(name, text);
    auto got = ProtoFiles(svc.Of("x.proto"));
    ASSERT_FALSE(got.ok()) << c.want;
    // With no files written, the contract itself cannot be read, and the end of the message comes
    // from the system, so only the prefix is fixed.
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Text(), c.want);
    } else {
      EXPECT_TRUE(got.error().Text().starts_with("cannot load Protobuf x.proto of [orders]: "))
          << got.error().Text();
    }
  }
}

// A service with an endpoint list in its manifest.
std::shared_ptr<model::Service> Manifest(const std::vector<std::string>& operations) {
  auto manifest = std::make_shared<model::Service>();
  manifest->Provides.HTTP.emplace();
  for (const auto& op : operations) {
    // The request name carries the operation text, which lets a test see which entry was chosen.
    manifest->Provides.HTTP->Protobuf.push_back({op, "orders.proto", "Req" + op, "Resp"});
  }
  return manifest;
}

TEST(ProtoEndpoint, Matching) {
  model::LoadedService svc;
  // The first two entries match the same paths, so getting the {id} one proves that the first
  // match wins. The odd spaces in the third check that the path part is trimmed.
  svc.Manifest = Manifest({"POST /orders/{id}/items", "POST /orders/{x}/items", "GET  /health "});
  struct Case {
    std::string method;
    std::string path;
    std::string want;  // the request message of the entry, or empty for none
  } cases[] = {
      {"POST", "/orders/42/items?x=1", "ReqPOST /orders/{id}/items"},
      {"POST", "/orders/42/items", "ReqPOST /orders/{id}/items"},
      {"post", "/orders/42/items", ""},
      {"POST", "/orders//items", ""},
      {"POST", "/orders/42/items/", ""},
      {"POST", "orders/42/items", ""},
      {"GET", "/health", "ReqGET  /health "},
      {"GET", "/health?deep", "ReqGET  /health "},
  };
  // A method in lower case, an empty segment, a trailing slash and a missing leading slash must
  // each give no match; a query, with or without a value, must not matter.
  for (const auto& c : cases) {
    auto got = ProtoEndpoint(&svc, c.method, c.path);
    // An empty string stands for no endpoint, which is unambiguous because each request name here
    // begins with "Req".
    EXPECT_EQ(got.has_value() ? got->Request : "", c.want) << c.method << " " << c.path;
  }
  EXPECT_FALSE(ProtoEndpoint(nullptr, "GET", "/health").has_value());
  // A manifest without an HTTP section is a separate early exit from having no service.
  model::LoadedService plain;
  plain.Manifest = std::make_shared<model::Service>();
  EXPECT_FALSE(ProtoEndpoint(&plain, "GET", "/health").has_value());
}

// Order has one field for each rule of the converter: wrappers, well-known types, an enum, a list,
// a map, presence through `optional` and oneof, and a renamed JSON member. Node refers to itself
// both directly and through a list.
const char kShop[] = R"(syntax = "proto3";
package shop;
import "google/protobuf/timestamp.proto";
import "google/protobuf/wrappers.proto";
import "google/protobuf/struct.proto";
enum Status { NEW = 0; PAID = 1; }
message Order {
  string id = 1;
  int64 big = 2;
  google.protobuf.Timestamp at = 3;
  google.protobuf.Int32Value count = 4;
  Status status = 5;
  repeated string tags = 6;
  map<string, double> prices = 7;
  optional bool flag = 8;
  oneof pay { string card = 9; }
  google.protobuf.Value any = 10;
  google.protobuf.Struct meta = 11;
  google.protobuf.ListValue list = 12;
  google.protobuf.NullValue nothing = 13;
  bytes blob = 14 [json_name = "data"];
}
message Node {
  Node parent = 1;
  repeated Node children = 2;
  string name = 3;
}
)";

// Nullability follows presence: `at`, `count`, `flag` and `card` have it, while `id`, `big` and
// `status` do not. `nothing` is an enum field without presence, so null is its type and the flag
// stays false.
TEST(LoadProto, ContractSchemas) {
  TempService svc;
  svc.Write("orders.proto", kShop);
  auto got = LoadProto(svc.Of("orders.proto"), "shop.Order");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const Schema& s = **got;
  using Types = std::vector<std::string>;
  EXPECT_EQ(s.type, Types{"object"});
  // The converter marks no member as required, so a payload may leave out fields.
  EXPECT_TRUE(s.required.empty());
  auto prop = [&](const std::string& name) { return s.properties.at(name); };
  struct Case {
    std::string name;
    Types type;
    bool nullable;
  } cases[] = {
      {"id", {"string"}, false},     {"big", {"integer"}, false},
      {"at", {"string"}, true},      {"count", {"integer"}, true},
      {"status", {"string"}, false}, {"tags", {"array"}, false},
      {"prices", {"object"}, false}, {"flag", {"boolean"}, true},
      {"card", {"string"}, true},    {"any", {}, true},
      {"meta", {"object"}, true},    {"list", {"array"}, true},
      {"nothing", {"null"}, false},  {"data", {"string"}, false},
  };
  for (const auto& c : cases) {
    // Checked before prop(), whose at() would throw for a missing name. `blob` is looked up as
    // "data", since properties go by their JSON names.
    ASSERT_EQ(s.properties.count(c.name), 1u) << c.name;
    EXPECT_EQ(prop(c.name)->type, c.type) << c.name;
    EXPECT_EQ(prop(c.name)->nullable, c.nullable) << c.name;
  }
  EXPECT_EQ(prop("status")->enum_,
            (std::vector<json::Value>{json::Value("NEW"), json::Value("PAID")}));
  EXPECT_EQ(prop("tags")->items->type, Types{"string"});
  EXPECT_EQ(prop("prices")->additionalProperties.schema->type, Types{"number"});
  // The number of fields in Order, so an extra property under an unexpected name, such as "blob"
  // beside "data", would be noticed.
  EXPECT_EQ(s.properties.size(), 14u);
}

TEST(LoadProto, RecursiveMessage) {
  TempService svc;
  svc.Write("orders.proto", kShop);
  // The short name is enough, although the message belongs to package shop.
  auto got = LoadProto(svc.Of("orders.proto"), "Node");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const Schema* node = got->get();
  // Pointer equality: the list refers back to the root node itself, not to a copy.
  EXPECT_EQ(node->properties.at("children")->items, node);
  const Schema* parent = node->properties.at("parent");
  EXPECT_TRUE(parent->nullable);
  // `parent` is the first field of Node, so the shared node still had no properties when this one
  // was converted. Finding three shows that it ends up complete.
  EXPECT_EQ(parent->properties.size(), 3u);
}

// Converting the whole chain would recurse 20000 messages deep. Because of the depth limit, M101
// becomes an empty schema that accepts anything, while M1, checked here, is still an object.
TEST(LoadProto, LongChainOfMessages) {
  TempService svc;
  std::string text = "syntax = \"proto3\";";
  for (int i = 0; i < 20000; ++i) text += base::Format("message M%d { M%d next = 1; }", i, i + 1);
  // Closes the chain: the loop's last message, M19999, refers to M20000.
  text += "message M20000 { string end = 1; }";
  svc.Write("chain.proto", text);
  auto got = LoadProto(svc.Of("chain.proto"), "M0");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)->properties.at("next")->type, std::vector<std::string>{"object"});
}

// Three of the files load and fail later, in the compile or the message lookup, so their errors
// start with "Protobuf". missing.proto fails in the load itself and carries the "cannot load"
// prefix of the cache.
TEST(LoadProto, Failures) {
  TempService svc;
  svc.Write("orders.proto", kShop);
  svc.Write("enums.proto", "syntax = \"proto3\"; enum E { A = 0; }");
  // Gathering succeeds here, as the file imports nothing; the undefined type shows up only when
  // the contract is compiled.
  svc.Write("broken.proto", "syntax = \"proto3\"; message M { Missing m = 1; }");
  struct Case {
    std::string file;
    std::string message;
    std::string want;
  } cases[] = {
      {"orders.proto", "Item",
       "Protobuf orders.proto of [orders]: it has no message 'Item' (it has: Order, Node)"},
      {"enums.proto", "", "Protobuf enums.proto of [orders]: it has no message"},
      {"broken.proto", "M",
       "Protobuf broken.proto of [orders]: morlisk/schema.proto:1:32: \"Missing\" is not "
       "defined."},
      {"missing.proto", "M", ""},
  };
  for (const auto& c : cases) {
    auto got = LoadProto(svc.Of(c.file), c.message);
    ASSERT_FALSE(got.ok()) << c.file;
    if (c.want.empty()) {
      EXPECT_TRUE(
          got.error().Text().starts_with("cannot load Protobuf missing.proto of [orders]: "))
          << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(ProtoEncode, RoundTrip) {
  TempService svc;
  svc.Write("orders.proto", kShop);
  Source source = svc.Of("orders.proto");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: it would come back as
  // 9007199254740992 if the number passed through floating point.
  auto value = json::Parse(R"({"id":"a","big":9007199254740993,"count":5,"tags":["x"]})");
  ASSERT_TRUE(value.ok());
  auto wire = ProtoEncode(source, "Order", *value);
  ASSERT_TRUE(wire.ok()) << wire.error().Text();
  auto back = ProtoDecode(source, "Order", *wire);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(json::Write(*back->Find("big")), "9007199254740993");
  // The wrapper is invisible in JSON: `count` goes in and comes out as a bare number.
  EXPECT_EQ(json::Write(*back->Find("count")), "5");
  // A message field that was not set decodes to an explicit null, not to a missing member.
  EXPECT_EQ(json::Write(*back->Find("at")), "null");

  // The error uses the message's short name even though the full one was asked for.
  auto bad = ProtoEncode(source, "shop.Order", *json::Parse(R"({"nope":1})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "it is not a Order of orders.proto: nope: Cannot find field.");
  // The lookup comes before the encoding, so an unknown message gives the "Protobuf" error and not
  // "it is not a".
  auto unknown = ProtoEncode(source, "Nope", *value);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Text().starts_with("Protobuf orders.proto of [orders]: "));
  // Both bytes have the varint continuation bit set, so the field tag is cut off before it ends.
  EXPECT_FALSE(ProtoDecode(source, "Order", "\xff\xff").ok());
}

// Every protobuf file of the corpus loads from a service whose folder is the corpus: imports
// are found from the file's folder up, the standard files come from the library.
TEST(Corpus, EveryProtoLoads) {
  model::LoadedService svc = CorpusService("corpus", "protobuf");
  int loaded = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(svc.Dir)) {
    if (entry.path().extension() != ".proto") continue;
    std::string ref = entry.path().lexically_relative(svc.Dir).string();
    // The source keeps a pointer to `svc`, which therefore has to live through the whole loop.
    Source source = Of(svc, ref);
    auto files = ProtoFiles(source);
    ASSERT_TRUE(files.ok()) << files.error().Text();
    auto schema = LoadProto(source, "");
    // Gathering has already succeeded, so the one error accepted here is the lookup finding no
    // message; a compile error fails the test.
    if (!schema.ok()) {
      // Files of options and enums alone have no message to check against.
      EXPECT_EQ(schema.error().Text(),
                base::Format("Protobuf %s of [corpus]: it has no message", ref));
      continue;
    }
    ++loaded;
  }
  // Guards against a walk that finds nothing, which would pass the loop without a check. Adding a
  // corpus file that has a message means raising this number.
  EXPECT_EQ(loaded, 16);
  auto book = LoadProto(Of(svc, "google/example/library/v1/library.proto"), "Book");
  ASSERT_TRUE(book.ok()) << book.error().Text();
  EXPECT_EQ((*book)->properties.count("author"), 1u);
}

}  // namespace
}  // namespace morlisk::contract
