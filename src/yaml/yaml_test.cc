/*
 * Exercises the YAML reader, the strict decoding into records, the conversion to JSON values and
 * the writer through their public functions, mostly as tables of input text and expected value or
 * exact error text. The record types at the top stand in their own namespace with a Decode
 * overload for each, which Record::Field and the container templates find through the type of
 * their argument. Small helpers turn a result into one comparable string, so that success and
 * failure cases share a form. The last tests send written YAML back through the own reader and
 * through PyYAML in a python3 process. For the second way, numbers are tagged on both sides with
 * their kind, integer or float, before the values are compared.
 */
#include "yaml/yaml.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace morlisk::yaml_test_types {

// A field that may be written as a plain name or as a mapping with a name and tags.
struct Alias {
  std::string name;
  std::vector<std::string> tags;
};

// Tries the plain text form first and drops that error: a list or a map cannot be read as a text,
// so it falls through to the record, whose error is the one returned. A null counts as a text here
// and gives an empty name. Trying the record first would reject `consul: orders`.
base::Result<void> Decode(const yaml::Node& n, Alias& out) {
  if (yaml::Decode(n, out.name).ok()) return base::Ok();
  yaml::Record r(n);
  r.Field("name", out.name).Field("tags", out.tags);
  return r.Done();
}

// A record nested in another one. It has its own strict keys, so an unknown key below `limits` is
// refused at its own line and the error comes out unchanged through the outer record.
struct Limits {
  std::string memory;
};

// The fields together reach the scalar, container, node, JSON and custom overloads of Decode. A
// field whose key is absent is never written, so the initial values below are what a caller sees
// for it.
struct Server {
  std::string name;
  int64_t port = 0;
  bool local = false;
  double ratio = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Empty both when the key is absent and when its value is null. A written `registry: false`
  // gives an optional that holds false, which a bare bool could not tell from an absent key.
  std::optional<int> replicas;
  std::optional<bool> registry;
  Limits limits;
  std::vector<Alias> aliases;
  Alias consul;
  yaml::Node legacy;
  json::Value extra;
};

base::Result<void> Decode(const yaml::Node& n, Limits& out) {
  yaml::Record r(n);
  r.Field("memory", out.memory);
  return r.Done();
}

// Each Field call marks its key as known and reads the value if the key is there. Done must come
// last, since it refuses the keys that no call has named by then. A new member of Server needs its
// Field line here, or documents that use it fail with "unknown field".
base::Result<void> Decode(const yaml::Node& n, Server& out) {
  yaml::Record r(n);
  r.Field("name", out.name)
      .Field("port", out.port)
      .Field("local", out.local)
      .Field("ratio", out.ratio)
      .Field("args", out.args)
      .Field("env", out.env)
      .Field("replicas", out.replicas)
      .Field("registry", out.registry)
      .Field("limits", out.limits)
      .Field("aliases", out.aliases)
      .Field("consul", out.consul)
      .Field("legacy", out.legacy)
      .Field("extra", out.extra);
  return r.Done();
}

}  // namespace morlisk::yaml_test_types

namespace morlisk::yaml {
namespace {

using yaml_test_types::Alias;
using yaml_test_types::Server;

// The value under the key "v" of a one-line document.
Node ValueOf(const std::string& text) {
  auto doc = Parse("v: " + text);
  EXPECT_TRUE(doc.ok()) << doc.error().Text();
  if (!doc.ok()) return Node();
  // The returned node outlives `doc`, because a node shares ownership of the parsed tree.
  return doc->Entries().at(0).second;
}

// Hands back reading errors and decoding errors alike. They can be told apart by their start: the
// reader's begin with "yaml: line", those of decoding with "line".
base::Result<Server> DecodeServer(const std::string& text) {
  ASSIGN_OR_RETURN(Node n, Parse(text));
  Server s;
  TRY(Decode(n, s));
  return s;
}

// Success becomes the text "ok", so one string comparison checks both outcomes and a mismatch
// prints the message. For Result<void> this overload wins over the template below, as a
// non-template function is preferred when both match equally.
std::string ErrorOf(const base::Result<void>& r) { return r.ok() ? "ok" : r.error().Text(); }
template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  return r.ok() ? "ok" : r.error().Text();
}

// Decodes the value of each case into a T that holds `old` before, and compares what it gets.
template <class T, class Want, size_t N>
void ExpectDecodes(const std::pair<const char*, Want> (&cases)[N], const T& old) {
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Starting from `old` shows that decoding really writes the target. With 99 before, a null
    // must give 0; a Decode that left the target alone on null would be caught here.
    T v = old;
    // A failing ASSERT returns from this helper only: the remaining cases of the table are
    // skipped, but the calling test goes on.
    ASSERT_EQ(ErrorOf(Decode(ValueOf(text), v)), "ok");
    EXPECT_EQ(v, want);
  }
}

TEST(ParseTest, ReaderErrorsCarryTheLine) {
  // Just the start of each message is fixed, because the rest is the reader's own wording. The
  // size check in the loop makes sure that some complaint follows the prefix, and ParseAll has to
  // fail with the same text as Parse.
  const std::pair<const char*, const char*> cases[] = {
      {"a: [1, 2", "yaml: line 1: "},
      {"a: 1\n- b", "yaml: line 2: "},
      {"a: *nope", "yaml: line 1: "},
      {"a: 1\nb: \"x", "yaml: line 2: "},
  };
  for (const auto& [text, prefix] : cases) {
    SCOPED_TRACE(text);
    auto one = Parse(text);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().Text().rfind(prefix, 0), 0u) << one.error().Text();
    EXPECT_GT(one.error().Text().size(), std::string_view(prefix).size());
    auto all = ParseAll(text);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().Text(), one.error().Text());
  }
  // The brackets are balanced, so depth is the sole reason to refuse this text. It checks that
  // deep nesting ends in an ordinary error.
  std::string deep = std::string(3000, '[') + std::string(3000, ']');
  EXPECT_EQ(ErrorOf(Parse(deep)), "yaml: line 1: document nested too deeply");
}

TEST(ParseTest, Documents) {
  // The two readers differ on a text without content: ParseAll gives an empty list, while Parse
  // gives one null document.
  auto none = ParseAll("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto empty = Parse("# only a comment\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->IsNull());

  auto docs = ParseAll("a: 1\n---\n- x\n---\n---\nplain\n");
  ASSERT_TRUE(docs.ok()) << docs.error().Text();
  ASSERT_EQ(docs->size(), 4u);
  EXPECT_TRUE((*docs)[0].IsMap());
  EXPECT_TRUE((*docs)[1].IsSequence());
  EXPECT_TRUE((*docs)[2].IsNull());
  EXPECT_EQ((*docs)[3].Scalar(), "plain");
  EXPECT_EQ((*docs)[3].Line(), 6);
}

TEST(NodeTest, KindsLinesTagsAndStyles) {
  auto doc = Parse(
      "plain: abc\n"
      "double: \"abc\"\n"
      "single: 'abc'\n"
      "block: |\n"
      "  abc\n"
      "tagged: !!str 12\n"
      "empty:\n"
      "list: [a, b]\n"
      "map: {k: v}\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  ASSERT_TRUE(doc->IsMap());
  EXPECT_EQ(doc->Line(), 1);
  auto entries = doc->Entries();
  ASSERT_EQ(entries.size(), 8u);
  struct Want {
    const char* key;
    Node::Kind kind;
    int line;
    const char* scalar;
    bool plain;
  };
  const Want want[] = {
      {"plain", Node::Kind::kScalar, 1, "abc", true},
      {"double", Node::Kind::kScalar, 2, "abc", false},
      {"single", Node::Kind::kScalar, 3, "abc", false},
      {"block", Node::Kind::kScalar, 4, "abc\n", false},
      {"tagged", Node::Kind::kScalar, 6, "12", false},
      {"empty", Node::Kind::kNull, 0, "", false},
      {"list", Node::Kind::kSequence, 8, "", false},
      {"map", Node::Kind::kMap, 9, "", false},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [k, v] = entries[i];
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(k.Scalar(), want[i].key);
    EXPECT_TRUE(k.IsPlain());
    EXPECT_EQ(v.kind(), want[i].kind);
    if (want[i].line > 0) {
      EXPECT_EQ(v.Line(), want[i].line);
    }
    EXPECT_EQ(v.Scalar(), want[i].scalar);
    EXPECT_EQ(v.IsPlain(), want[i].plain);
  }
  // A quoted scalar without a tag reports "!", while the shorthand `!!str` comes back expanded to
  // its full name. Code that compares tags has to use the long form.
  EXPECT_EQ(entries[1].second.Tag(), "!");
  EXPECT_EQ(entries[4].second.Tag(), "tag:yaml.org,2002:str");
  auto elements = entries[6].second.Elements();
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[1].Scalar(), "b");
  // Asking a scalar for elements or entries gives empty lists and no failure, so a caller that
  // must tell an empty list from a wrong kind has to check the kind first.
  EXPECT_TRUE(entries[0].second.Elements().empty());
  EXPECT_TRUE(entries[0].second.Entries().empty());

  // Copies share the document; assigning one handle never changes the other's node.
  Node a = entries[0].second;
  Node b = entries[1].second;
  a = b;
  EXPECT_EQ(a.Scalar(), "abc");
  EXPECT_FALSE(a.IsPlain());
  EXPECT_TRUE(doc->Entries()[0].second.IsPlain());
}

TEST(DecodeTest, Integers) {
  // The wording depends on what was found: a plain scalar is quoted as it stands, a quoted one is
  // called "the text", and lists and maps are named by kind. Numbers of valid form that are too
  // large get the separate "out of range" message. `1e3` is refused although its value is whole,
  // and `-0x1F` because hexadecimal takes no sign.
  const std::pair<const char*, const char*> errors[] = {
      {"abc", "line 1: cannot read 'abc' as an integer"},
      {"\"42\"", "line 1: cannot read the text '42' as an integer"},
      {"1.5", "line 1: cannot read '1.5' as an integer"},
      {"1e3", "line 1: cannot read '1e3' as an integer"},
      {"1_000", "line 1: cannot read '1_000' as an integer"},
      {"0x", "line 1: cannot read '0x' as an integer"},
      {"-0x1F", "line 1: cannot read '-0x1F' as an integer"},
      {"0o8", "line 1: cannot read '0o8' as an integer"},
      {"yes", "line 1: cannot read 'yes' as an integer"},
      {"[1]", "line 1: cannot read a list as an integer"},
      {"{a: 1}", "line 1: cannot read a map as an integer"},
      {"9223372036854775808", "line 1: '9223372036854775808' is out of range for an integer"},
      {"-9223372036854775809", "line 1: '-9223372036854775809' is out of range for an integer"},
      {"0xFFFFFFFFFFFFFFFFF", "line 1: '0xFFFFFFFFFFFFFFFFF' is out of range for an integer"},
  };
  for (const auto& [text, want] : errors) {
    SCOPED_TRACE(text);
    int64_t v = 0;
    EXPECT_EQ(ErrorOf(Decode(ValueOf(text), v)), want);
  }
  // A leading zero does not mean octal: `012` is 12, while `0o17` is 1*8+7 = 15 and `0x1F` is
  // 1*16+15 = 31. The tag `!!int` lets even a quoted text be read as an integer. The smallest
  // value comes from numeric_limits because C++ reads a minus sign and a literal apart, and
  // 9223372036854775808 alone does not fit into int64_t.
  const std::pair<const char*, int64_t> values[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"012", 12},
      {"0x1F", 31},
      {"0o17", 15},
      {"!!int \"5\"", 5},
      {"~", 0},
      {"", 0},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  ExpectDecodes(values, int64_t{99});
  // The int overload has its own bounds: 2147483648 is 2^31, one more than a 32-bit int holds, and
  // must be refused rather than wrap around to a negative number.
  int small = 0;
  EXPECT_EQ(ErrorOf(Decode(ValueOf("2147483647"), small)), "ok");
  EXPECT_EQ(small, 2147483647);
  EXPECT_EQ(ErrorOf(Decode(ValueOf("2147483648"), small)),
            "line 1: '2147483648' is out of range for an integer");
}

TEST(DecodeTest, BooleansNumbersAndTexts) {
  // No value means that the text must be refused. Lower case, capitalised and upper case spellings
  // are read, but not mixed ones such as `tRue`, and not the words `yes` and `on`, which a YAML
  // 1.1 reader would take for booleans.
  const std::pair<const char*, std::optional<bool>> bools[] = {
      {"true", true},         {"True", true},       {"TRUE", true},
      {"false", false},       {"FALSE", false},     {"~", false},
      {"yes", std::nullopt},  {"on", std::nullopt}, {"\"true\"", std::nullopt},
      {"tRue", std::nullopt}, {"1", std::nullopt},
  };
  for (const auto& [text, want] : bools) {
    SCOPED_TRACE(text);
    // Starts from the opposite of the wanted value, so a Decode that reports success without
    // writing fails the comparison: for `~`, which must give false, v is true beforehand.
    bool v = !want.value_or(false);
    auto r = Decode(ValueOf(text), v);
    if (want) {
      ASSERT_EQ(ErrorOf(r), "ok");
      EXPECT_EQ(v, *want);
    } else {
      EXPECT_NE(ErrorOf(r).find("as a boolean"), std::string::npos) << ErrorOf(r);
    }
  }
  bool b = false;
  EXPECT_EQ(ErrorOf(Decode(ValueOf("yes"), b)), "line 1: cannot read 'yes' as a boolean");

  const std::pair<const char*, double> doubles[] = {
      {"1.5", 1.5}, {"-2", -2},         {"1e3", 1000},        {".5", 0.5}, {"+1.", 1},
      {"0x10", 16}, {".inf", INFINITY}, {"-.Inf", -INFINITY}, {"~", 0},
  };
  ExpectDecodes(doubles, 99.0);
  // NaN is unequal even to itself, so it cannot stand in the table above and is checked with
  // isnan.
  double d = 0;
  ASSERT_EQ(ErrorOf(Decode(ValueOf(".nan"), d)), "ok");
  EXPECT_TRUE(std::isnan(d));
  // 1e400 is beyond the largest double, about 1.8e308. It is an error and does not silently become
  // infinity, which has to be written as `.inf`.
  EXPECT_EQ(ErrorOf(Decode(ValueOf("1e400"), d)), "line 1: '1e400' is out of range for a number");
  EXPECT_EQ(ErrorOf(Decode(ValueOf("abc"), d)), "line 1: cannot read 'abc' as a number");
  EXPECT_EQ(ErrorOf(Decode(ValueOf("'1.5'"), d)), "line 1: cannot read the text '1.5' as a number");

  // A text target takes any scalar as written, so `123` and `true` need no quotes here, and null
  // gives an empty text. `|` keeps the final line break and `|-` drops it.
  const std::pair<const char*, const char*> texts[] = {
      {"abc", "abc"},
      {"\"42\"", "42"},
      {"123", "123"},
      {"true", "true"},
      {"~", ""},
      {"", ""},
      {"'it''s'", "it's"},
      {"|\n  a\n  b\n", "a\nb\n"},
      {"|-\n  a\n  b\n", "a\nb"},
  };
  ExpectDecodes(texts, std::string("old"));
  std::string s;
  EXPECT_EQ(ErrorOf(Decode(ValueOf("[a]"), s)), "line 1: cannot read a list as a text");
  EXPECT_EQ(ErrorOf(Decode(ValueOf("{a: b}"), s)), "line 1: cannot read a map as a text");
  // Messages stay short and on one line whatever the document holds: 100 characters are cut to 60
  // with "..." added, and of a text with several lines just the first is shown.
  auto long_text = ValueOf(std::string(100, 'x') + "\n");
  EXPECT_EQ(ErrorOf(Decode(long_text, d)),
            "line 1: cannot read '" + std::string(60, 'x') + "...' as a number");
  EXPECT_EQ(ErrorOf(Decode(ValueOf("|\n  first\n  second"), d)),
            "line 1: cannot read the text 'first...' as a number");
}

TEST(DecodeTest, Containers) {
  auto n = Parse(
      "list: [a, b]\nmap: {x: '1', y: '2'}\nnone:\nnums: [1, x]\n"
      "dup:\n  x: 1\n  x: 2\n");
  ASSERT_TRUE(n.ok());
  auto e = n->Entries();
  // The element that is there before must vanish: decoding replaces a container and does not
  // append to it. The same list is later decoded from a null, which has to empty it again.
  std::vector<std::string> list{"old"};
  ASSERT_EQ(ErrorOf(Decode(e[0].second, list)), "ok");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  std::map<std::string, std::string> map;
  ASSERT_EQ(ErrorOf(Decode(e[1].second, map)), "ok");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
  ASSERT_EQ(ErrorOf(Decode(e[2].second, list)), "ok");
  EXPECT_TRUE(list.empty());
  std::vector<int64_t> nums;
  EXPECT_EQ(ErrorOf(Decode(e[3].second, nums)), "line 4: cannot read 'x' as an integer");
  EXPECT_EQ(ErrorOf(Decode(e[0].second, map)), "line 1: cannot read a list as a map");
  EXPECT_EQ(ErrorOf(Decode(e[1].second, list)), "line 2: cannot read a map as a list");
  std::map<std::string, int64_t> dup;
  EXPECT_EQ(ErrorOf(Decode(e[4].second, dup)), "line 7: mapping key 'x' already defined");
  // A null resets an optional that held a value, instead of storing a zero in it.
  std::optional<int64_t> opt = 5;
  ASSERT_EQ(ErrorOf(Decode(e[2].second, opt)), "ok");
  EXPECT_FALSE(opt.has_value());
}

TEST(RecordTest, ReadsFieldsStrictly) {
  auto s = DecodeServer(
      "name: orders\n"
      "port: 8080\n"
      "local: true\n"
      "ratio: 0.5\n"
      "args: [--verbose, '1']\n"
      "env:\n"
      "  A: x\n"
      "  B: '2'\n"
      "replicas: 3\n"
      "registry: false\n"
      "limits: {memory: 512Mi}\n"
      "legacy: [anything, {goes: here}]\n"
      "extra: {n: 1.50}\n");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->name, "orders");
  EXPECT_EQ(s->port, 8080);
  EXPECT_TRUE(s->local);
  EXPECT_EQ(s->ratio, 0.5);
  EXPECT_EQ(s->args, (std::vector<std::string>{"--verbose", "1"}));
  EXPECT_EQ(s->env, (std::map<std::string, std::string>{{"A", "x"}, {"B", "2"}}));
  EXPECT_EQ(s->replicas, 3);
  EXPECT_EQ(s->registry, false);
  EXPECT_EQ(s->limits.memory, "512Mi");
  EXPECT_TRUE(s->legacy.IsSequence());
  // The number keeps its digits: 1.50 is not shortened to 1.5 on the way through json::Value.
  EXPECT_EQ(json::Write(s->extra), "{\"n\":1.50}");

  // An empty text is a null document, and a record reads null as a mapping without entries. So it
  // succeeds, and the fields keep their initial values.
  auto empty = DecodeServer("");
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(empty->port, 0);
  EXPECT_FALSE(empty->registry.has_value());
  EXPECT_TRUE(empty->legacy.IsNull());
}

TEST(RecordTest, Errors) {
  // One error is reported per document, the first that was kept. With `port: abc` and `local:
  // maybe` it is the one for `port`, whose Field call comes first; the order of the Field calls
  // decides, not the order in the text. Repeated keys are refused rather than letting the later
  // one win.
  const std::pair<const char*, const char*> cases[] = {
      {"name: a\nprot: 80\n", "line 2: unknown field 'prot'"},
      {"name: a\nlimits:\n  memory: 1Gi\n  cpu: 2\n", "line 4: unknown field 'cpu'"},
      {"name: a\nname: b\n", "line 2: mapping key 'name' already defined"},
      {"- name: a\n", "line 1: cannot read a list as a map"},
      {"just text\n", "line 1: cannot read 'just text' as a map"},
      {"port: abc\nlocal: maybe\n", "line 1: cannot read 'abc' as an integer"},
      // A wrong value is reported before an unknown key.
      {"zzz: 1\nport: abc\n", "line 2: cannot read 'abc' as an integer"},
      {"limits: [1]\n", "line 1: cannot read a list as a map"},
      {"[a]: 1\n", "line 1: cannot read a list as a field name"},
      {"extra: {a: 1, a: 2}\n", "line 1: mapping key 'a' already defined"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ErrorOf(DecodeServer(text)), want);
  }
}

TEST(RecordTest, PresenceAndTake) {
  auto n = Parse("a: 0\nb: x\n");
  ASSERT_TRUE(n.ok());
  Record r(*n);
  int64_t a = 7, missing = 7;
  bool a_present = false, missing_present = false;
  // The key `a` holds 0, which the value alone could not tell from a default; the flag shows that
  // it was written. For the absent `c`, both the target and its flag stay as they were.
  r.Field("a", a, &a_present).Field("c", missing, &missing_present);
  // Known keys belong to one Record and not to the node: a second Record on the same node has seen
  // no Field call, so it refuses `a` even though `r` has already read it.
  EXPECT_EQ(ErrorOf(Record(*n).Done()), "line 1: unknown field 'a'");
  // Take counts as declaring the key. Without this call, Done on `r` below would refuse `b`.
  // Asking for a key that is not in the mapping gives nullptr and is no error.
  const Node* b = r.Take("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Scalar(), "x");
  EXPECT_EQ(r.Take("nope"), nullptr);
  EXPECT_EQ(ErrorOf(r.Done()), "ok");
  EXPECT_TRUE(a_present);
  EXPECT_EQ(a, 0);
  EXPECT_FALSE(missing_present);
  EXPECT_EQ(missing, 7);
}

TEST(RecordTest, CustomDecodingOfAField) {
  auto text = DecodeServer("consul: orders\n");
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(text->consul.name, "orders");
  EXPECT_TRUE(text->consul.tags.empty());

  // The list mixes both forms: the vector template calls the custom Decode for each element, so
  // `a` is read as a name and the next element as a mapping.
  auto mapping = DecodeServer(
      "consul:\n  name: orders\n  tags: [v1, blue]\n"
      "aliases:\n- a\n- {name: b, tags: [t]}\n");
  ASSERT_TRUE(mapping.ok()) << mapping.error().Text();
  EXPECT_EQ(mapping->consul.name, "orders");
  EXPECT_EQ(mapping->consul.tags, (std::vector<std::string>{"v1", "blue"}));
  ASSERT_EQ(mapping->aliases.size(), 2u);
  EXPECT_EQ(mapping->aliases[0].name, "a");
  EXPECT_EQ(mapping->aliases[1].tags, (std::vector<std::string>{"t"}));

  // The mapping reader's error is the field's error.
  EXPECT_EQ(ErrorOf(DecodeServer("consul: [a, b]\n")), "line 1: cannot read a list as a map");
  EXPECT_EQ(ErrorOf(DecodeServer("consul:\n  name: a\n  tag: [x]\n")),
            "line 3: unknown field 'tag'");
}

base::Result<json::Value> JsonOf(std::string_view yaml_text) {
  ASSIGN_OR_RETURN(Node n, Parse(yaml_text));
  return ToJson(n);
}

TEST(ToJsonTest, CoreSchema) {
  // Plain `yes` and `1_000` stay texts, unlike in YAML 1.1. Infinity and NaN become texts too,
  // since JSON has no such numbers. Forms that JSON does not allow are rewritten, as `.5` to 0.5,
  // `1.` to 1, `+12` to 12 and `0x1F` to 31, while `1.50`, `1e3` and the 30-digit integer keep
  // their digits.
  auto v = JsonOf(
      "int: 1\n"
      "float: 1.50\n"
      "exp: 1e3\n"
      "bool: true\n"
      "BOOL: TRUE\n"
      "null1: ~\n"
      "null2:\n"
      "null3: Null\n"
      "quoted: \"1\"\n"
      "single: 'true'\n"
      "yes: yes\n"
      "inf: .inf\n"
      "nan: .NaN\n"
      "hex: 0x1F\n"
      "octal: 0o17\n"
      "plus: +12\n"
      "lead: 012\n"
      "half: .5\n"
      "dot: 1.\n"
      "under: 1_000\n"
      "big: 123456789012345678901234567890\n"
      "str: !!str 12\n"
      "tagint: !!int \"12\"\n"
      "block: |\n  7\n"
      "200: ok\n"
      "list: [1, two, [], {}]\n");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(json::Write(*v),
            "{\"200\":\"ok\",\"BOOL\":true,\"big\":123456789012345678901234567890,"
            "\"block\":\"7\\n\",\"bool\":true,\"dot\":1,\"exp\":1e3,\"float\":1.50,"
            "\"half\":0.5,\"hex\":31,\"inf\":\".inf\",\"int\":1,\"lead\":12,"
            "\"list\":[1,\"two\",[],{}],\"nan\":\".NaN\",\"null1\":null,\"null2\":null,"
            "\"null3\":null,\"octal\":15,\"plus\":12,\"quoted\":\"1\",\"single\":\"true\","
            "\"str\":\"12\",\"tagint\":12,\"under\":\"1_000\",\"yes\":\"yes\"}");

  // An alias becomes a full copy of what its anchor holds, as JSON has no references. This is why
  // the size limits count expanded trees.
  auto aliases = JsonOf("a: &x {b: [1, 2]}\nc: *x\n");
  ASSERT_TRUE(aliases.ok());
  EXPECT_EQ(json::Write(*aliases), "{\"a\":{\"b\":[1,2]},\"c\":{\"b\":[1,2]}}");

  EXPECT_EQ(ErrorOf(JsonOf("a: 1\nb: 2\na: 3\n")), "line 3: mapping key 'a' already defined");
  EXPECT_EQ(ErrorOf(JsonOf("? [a]\n: 1\n")), "line 1: cannot read a list as a mapping key");
}

TEST(ToJsonTest, ExpansionIsBounded) {
  // Each level refers nine times to the one before: 9^9 texts once expanded.
  std::string bomb = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  // Refused as soon as it is read, so that records never copy the expanded tree either.
  EXPECT_EQ(ErrorOf(Parse(bomb)), "yaml: document too large");
  // One oversized document fails the whole stream: the small first one is not handed back.
  EXPECT_EQ(ErrorOf(ParseAll("x: 1\n---\n" + bomb)), "yaml: document too large");

  auto small = Parse("[a, b, c]");
  ASSERT_TRUE(small.ok());
  // The list itself counts as a node, so three elements make 4. The limit is inclusive: 4 passes
  // and 3 fails. Unlike the reader's message, the one from ToJson has no "yaml: " in front.
  EXPECT_EQ(ErrorOf(ToJson(*small, 4)), "ok");
  EXPECT_EQ(ErrorOf(ToJson(*small, 3)), "document too large");

  // An anchor that contains its own alias never ends.
  EXPECT_EQ(ErrorOf(Parse("a: &x [*x]\n")),
            "yaml: line 1: an alias refers to a node that contains it");
}

// Few nodes, but each alias of one long text copies it: bounded in bytes, keys included.
TEST(ParseTest, AliasesOfLongTextsAreBoundedInBytes) {
  // One MiB, against a limit kMaxBytes of 64 MiB. The anchored text counts as well: 60 aliases
  // make 61 MiB with it and pass, 64 make 65 MiB and are refused.
  const std::string text(1 << 20, 'x');
  auto aliases = [&](int values, int keys) {
    std::string doc = "a: &a " + text + "\nb:\n";
    for (int i = 0; i < values; ++i) doc += "  k" + std::to_string(i) + ": *a\n";
    // Uses the explicit `? key` form to put the alias in the place of a key. The keys are all
    // equal, yet the error is the one about size, because Parse refuses the document before
    // anything looks for repeated keys.
    for (int i = 0; i < keys; ++i) doc += "  ? *a\n  : " + std::to_string(i) + "\n";
    return doc;
  };
  EXPECT_EQ(ErrorOf(Parse(aliases(60, 0))), "ok");
  EXPECT_EQ(ErrorOf(Parse(aliases(64, 0))), "yaml: document too large");
  EXPECT_EQ(ErrorOf(Parse(aliases(0, 64))), "yaml: document too large");
}

TEST(ParseTest, RefusesTextAfterTheDocument) {
  // The wording tells where the stray text stands: "unexpected" while no node has been read yet,
  // "text after the end" once there is one. A marker followed by nothing, as in `a: 1` and `---`,
  // adds just an empty document and is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"a: 1\n---\nb: 2\n", "yaml: line 3: text after the end of the document"},
      {"{a: 1} x\n", "yaml: line 1: text after the end of the document"},
      {"[1, 2]\n- 3\n", "yaml: line 2: text after the end of the document"},
      {"a: 1\n...\nfoo\n", "yaml: line 3: text after the end of the document"},
      {"a: 1\n---\n", "ok"},
      // Text that begins no node ends the read instead of repeating an empty document.
      {",a", "yaml: line 1: unexpected ','"},
      {"\n,", "yaml: line 2: unexpected ','"},
      {"[a],", "yaml: line 1: text after the end of the document"},
      {"a: 1\n---\n,\n", "yaml: line 3: text after the end of the document"},
      {"a: 1\n...\n# done\n", "ok"},
      {"---\na: 1\n", "ok"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ErrorOf(Parse(text)), want);
  }
}

TEST(WriteTest, Layout) {
  // The keys are given out of order on purpose, as the output must be sorted. The items of a list
  // stand at the same indent as the key that holds it, and a list inside a list begins on the line
  // of its own dash, as `- - b`.
  json::Value v = json::Object{
      {"metadata", json::Object{{"name", "orders"}, {"labels", json::Object{{"app", "x"}}}}},
      {"apiVersion", "v1"},
      {"spec",
       json::Object{
           {"containers",
            json::Array{json::Object{{"name", "app"},
                                     {"ports", json::Array{json::Object{{"containerPort", 8080}}}},
                                     {"args", json::Array{"a", json::Array{"b", "c"}}}}}},
           {"empty", json::Value::EmptyObject()},
           {"none", json::Value::EmptyArray()},
           {"flag", true},
           {"nothing", nullptr},
       }},
  };
  EXPECT_EQ(yaml::Write(v),
            "apiVersion: v1\n"
            "metadata:\n"
            "  labels:\n"
            "    app: x\n"
            "  name: orders\n"
            "spec:\n"
            "  containers:\n"
            "  - args:\n"
            "    - a\n"
            "    - - b\n"
            "      - c\n"
            "    name: app\n"
            "    ports:\n"
            "    - containerPort: 8080\n"
            "  empty: {}\n"
            "  flag: true\n"
            "  none: []\n"
            "  nothing: null\n");
  EXPECT_EQ(yaml::Write(json::Value("x")), "x\n");
  EXPECT_EQ(yaml::Write(json::Value::EmptyObject()), "{}\n");
  EXPECT_EQ(yaml::Write(json::Array{json::Object{{"a", 1}, {"b", 2}}, 3}), "- a: 1\n  b: 2\n- 3\n");
}

TEST(WriteTest, ScalarForms) {
  // Quotes depend on what a reader could make of the text: `a#b` and `nginx:1.25` stay bare
  // because `#` needs a space before it and `:` one after it to have a meaning, while `12:30:00`
  // would be a base 60 number in YAML 1.1. The number 1e3 is written 1.0e+3, since PyYAML takes an
  // exponent for a float only with a dot and a sign. The text with a zero byte needs its length,
  // or it would end before that byte.
  const std::pair<json::Value, const char*> cases[] = {
      {"abc", "abc"},
      {"hello world", "hello world"},
      {"nginx:1.25", "nginx:1.25"},
      {"http://h:80/a?b=c", "http://h:80/a?b=c"},
      {"/usr/bin/env", "/usr/bin/env"},
      {"say \"hi\"", "say \"hi\""},
      {"a#b", "a#b"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"1", "\"1\""},
      {"0", "\"0\""},
      {"512Mi", "\"512Mi\""},
      {"1e3", "\"1e3\""},
      {"0755", "\"0755\""},
      {"0x1F", "\"0x1F\""},
      {"1_000", "\"1_000\""},
      {"12:30:00", "\"12:30:00\""},
      {"2001-12-14", "\"2001-12-14\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"on", "\"on\""},
      {"OFF", "\"OFF\""},
      {"y", "\"y\""},
      {"N", "\"N\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"", "\"\""},
      {".inf", "\".inf\""},
      {"-x", "\"-x\""},
      {"- x", "\"- x\""},
      {"---", "\"---\""},
      {"+1", "\"+1\""},
      {"a: b", "\"a: b\""},
      {"a:", "\"a:\""},
      {"#x", "\"#x\""},
      {"a #b", "\"a #b\""},
      {" x", "\" x\""},
      {"x ", "\"x \""},
      {"a,b", "\"a,b\""},
      {"[", "\"[\""},
      {"{", "\"{\""},
      {"*", "\"*\""},
      {"&", "\"&\""},
      {"!", "\"!\""},
      {"|", "\"|\""},
      {">", "\">\""},
      {"%", "\"%\""},
      {"@", "\"@\""},
      {"`", "\"`\""},
      {"'", "\"'\""},
      {"\"q\"", "\"\\\"q\\\"\""},
      {"<<", "\"<<\""},
      {"=", "\"=\""},
      {"?", "\"?\""},
      {"back\\slash", "back\\slash"},
      {"two\nlines\n", "\"two\\nlines\\n\""},
      {"tab\there", "\"tab\\there\""},
      {"cr\r", "\"cr\\r\""},
      {std::string("nul\0", 4), "\"nul\\u0000\""},
      {"sep\u2028", "\"sep\\u2028\""},
      {"nel\u0085", "\"nel\\u0085\""},
      {"bad\xFF", "\"bad\\uFFFD\""},
      {json::Value(int64_t{42}), "42"},
      {json::Value::NumberText("9007199254740993"), "9007199254740993"},
      {json::Value::NumberText("1.50"), "1.50"},
      {json::Value::NumberText("1e3"), "1.0e+3"},
      {json::Value::NumberText("-2.5E-7"), "-2.5E-7"},
      {json::Value(1e21), "1.0e+21"},
      {json::Value(std::nan("")), ".nan"},
      {json::Value(-INFINITY), "-.inf"},
      {json::Value::NumberText("abc"), "\"abc\""},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(yaml::Write(v), std::string(want) + "\n");
  }
  // Keys follow the same quoting rules as values: a bare `1:` would be read back as an integer
  // key.
  EXPECT_EQ(yaml::Write(json::Object{{"1", "on"}, {"a: b", 1}}), "\"1\": \"on\"\n\"a: b\": 1\n");
}

TEST(WriteTest, WriteAll) {
  // The marker stands between documents only, so a single document has none and no documents give
  // an empty text.
  EXPECT_EQ(WriteAll({}), "");
  EXPECT_EQ(WriteAll({json::Object{{"a", 1}}}), "a: 1\n");
  EXPECT_EQ(WriteAll({json::Object{{"a", 1}}, json::Object{{"b", 2}}}), "a: 1\n---\nb: 2\n");
}

// A number as {"!int": n} or {"!float": n}, so that comparing two values also compares the
// kind of every number: JSON's own rule makes a number with a fraction or an exponent a float.
// Infinities and NaN, which JSON cannot hold, become the texts "inf", "-inf" and "nan".
json::Value TagNumbers(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNumber: {
      const json::Number& n = v.as_number();
      if (n.form() == json::Number::Form::kDouble && !std::isfinite(*n.ToDouble())) {
        double d = *n.ToDouble();
        // NaN has to be tested first: it compares false with everything, so `d > 0` alone would
        // label it "-inf".
        return json::Object{{"!float", std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf"}};
      }
      // Decided by the text and not by the value: 1.50 and 1e3 are floats, 1000 is an integer,
      // although 1e3 and 1000 are equal as numbers.
      bool is_float = n.Text().find_first_of(".eE") != std::string::npos;
      return json::Object{{is_float ? "!float" : "!int", v}};
    }
    case json::Value::Type::kArray: {
      json::Array out;
      for (const json::Value& e : v.as_array()) out.push_back(TagNumbers(e));
      return out;
    }
    case json::Value::Type::kObject: {
      json::Object out;
      for (const auto& [k, e] : v.as_object()) out.emplace(k, TagNumbers(e));
      return out;
    }
    default:
      return v;
  }
}

// What a YAML 1.1 reader (PyYAML) makes of a stream, as one JSON array of its documents, with
// every number tagged by its Python type the way TagNumbers tags them.
// `libyaml` uses PyYAML's C scanner where present (same resolver, faster on big inputs).
base::Result<json::Value> ReadWithPyYaml(const std::string& yaml_text, bool libyaml = false) {
  // mkstemp overwrites the six X's in place, so this must be a writable array. It also creates the
  // file, whose descriptor is closed at once because the text goes in through a stream.
  char path[] = "/tmp/morlisk_yaml_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return base::Error("cannot create a temporary file");
  close(fd);
  {
    // The block ends the life of the stream before python3 starts. Without it, the text could
    // still sit in the buffer when the file is read.
    std::ofstream out(path, std::ios::binary);
    out << yaml_text;
  }
  // The shell gets the program between single quotes, so the Python text must not contain one.
  // `type(x) is int` is used since a bool is also an int to isinstance. A date, which PyYAML makes
  // of a bare 2001-12-14, has no JSON form and fails the run. With `2>&1` the traceback lands in
  // the output and so in the error message.
  std::string cmd = std::string("/usr/bin/python3 -c '") +
                    "import sys, json, math, yaml\n"
                    "loader = yaml.SafeLoader\n"
                    "if sys.argv[2] == \"c\": loader = getattr(yaml, \"CSafeLoader\", loader)\n"
                    "def tag(x):\n"
                    "    if type(x) is int: return {\"!int\": x}\n"
                    "    if type(x) is float:\n"
                    "        if math.isfinite(x): return {\"!float\": x}\n"
                    "        return {\"!float\": \"nan\" if math.isnan(x) else\n"
                    "                \"inf\" if x > 0 else \"-inf\"}\n"
                    "    if type(x) is list: return [tag(e) for e in x]\n"
                    "    if type(x) is dict: return {k: tag(e) for k, e in x.items()}\n"
                    "    return x\n"
                    "with open(sys.argv[1], encoding=\"utf-8\") as f:\n"
                    "    docs = [tag(d) for d in yaml.load_all(f, Loader=loader)]\n"
                    "print(json.dumps(docs, sort_keys=True, allow_nan=False))\n" +
                    "' " + path + (libyaml ? " c" : " py") + " 2>&1";
  std::string output;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return base::Error("cannot start python3");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  // Called after the output has been read to its end; waiting earlier could hang on a child
  // blocked by a full pipe. It also waits for python3 to finish, so the file can be removed
  // afterwards.
  int status = pclose(p);
  std::remove(path);
  // This is the raw wait status and not the exit code: on Linux, an exit code of 1 shows as 256 in
  // the message.
  if (status != 0) {
    return base::Error("python3 with PyYAML (python3-yaml) failed, status " +
                       std::to_string(status) + ": " + output);
  }
  auto v = json::Parse(output);
  if (!v.ok()) return base::Error("python3 wrote no JSON: " + v.error().Text() + ": " + output);
  return v;
}

std::vector<json::Value> TrickyValues() {
  std::vector<json::Value> docs;
  json::Object texts;
  int i = 0;
  for (const char* t : {"1",
                        "0",
                        "-1",
                        "1.5",
                        "true",
                        "True",
                        "yes",
                        "no",
                        "on",
                        "off",
                        "y",
                        "n",
                        "null",
                        "~",
                        "",
                        "1e3",
                        "1.0e+3",
                        "0755",
                        "0x1F",
                        "0b101",
                        "1_000",
                        "12:30:00",
                        "190:20:30",
                        "2001-12-14",
                        "2001-12-14t21:59:43.10-05:00",
                        ".inf",
                        "-.inf",
                        ".nan",
                        "-x",
                        "- x",
                        "---",
                        "...",
                        "a: b",
                        "a:",
                        "#x",
                        "a #b",
                        "a#b",
                        " lead",
                        "trail ",
                        "[a]",
                        "{a}",
                        "*a",
                        "&a",
                        "!a",
                        "|",
                        ">",
                        "%a",
                        "@a",
                        "`a",
                        "'a'",
                        "\"a\"",
                        "<<",
                        "=",
                        "?",
                        "? a",
                        "a,b",
                        "back\\slash",
                        "nginx:1.25",
                        "caf\u00e9 \u65e5\u672c \U0001F600",
                        "line one\nline two\n\n  indented\n",
                        "\ttab",
                        "cr\r\n",
                        "sep\u2028par\u2029",
                        "nel\u0085",
                        "\u00a0nbsp",
                        "bom\ufeff",
                        "ctl\x01\x7f"}) {
    // Each text is used twice, as a value under a numbered key and as a key itself, because both
    // places must survive the trip. None of the texts looks like `k0`, so no entry overwrites
    // another.
    texts["k" + std::to_string(i++)] = t;
    texts[t] = "as key";
  }
  docs.push_back(json::Value(std::move(texts)));
  // 9007199254740993 is 2^53+1, which a double cannot hold: a path through floating point would
  // give back ...992. The 30-digit integer exceeds 64 bits, so it is kept as text.
  docs.push_back(json::Object{
      {"ints", json::Array{0, 1, -1, int64_t{9007199254740993}, int64_t{-9223372036854775807},
                           json::Value::NumberText("123456789012345678901234567890")}},
      {"floats", json::Array{1.5, json::Value::NumberText("1e3"),
                             json::Value::NumberText("-2.5E-7"), json::Value::NumberText("1.50")}},
      {"bools", json::Array{true, false, nullptr}},
      {"nested",
       json::Array{json::Value(json::Array{json::Value(json::Array{"deep"})}),
                   json::Object{{"a", json::Array{}}},
                   json::Object{{"b", json::Object{{"c", json::Array{1, json::Object{}}}}}}}},
  });
  docs.push_back(json::Value("single text"));
  docs.push_back(json::Value::EmptyArray());
  // YAML allows a key written simply before its colon no more than 1024 characters, so 1100 need
  // the explicit form with `?`.
  docs.push_back(json::Object{{std::string(1100, 'k'), "a key longer than 1024 characters"}});
  return docs;
}

TEST(WriteTest, Yaml11ReaderReadsTheSameValues) {
  std::vector<json::Value> docs = TrickyValues();
  std::string text = WriteAll(docs);
  auto back = ReadWithPyYaml(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_TRUE(back->is_array());
  // Stops the test on a wrong number of documents, as the loop uses the index of one list for
  // both.
  ASSERT_EQ(back->as_array().size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    json::Value want = TagNumbers(docs[i]);
    EXPECT_EQ(back->as_array()[i], want) << json::Write(back->as_array()[i]) << "\n"
                                         << json::Write(want) << "\n"
                                         << text;
  }
}

// The check above is only as good as its comparison: an integer that a YAML 1.1 reader takes
// for a float (or the other way round) must count as a difference.
TEST(WriteTest, Yaml11ComparisonTellsIntegersFromFloats) {
  auto back = ReadWithPyYaml("a: 1\nb: 1.0\nc: 1.0e+3\nd: .inf\n");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_EQ(back->as_array().size(), 1u);
  const json::Value& got = back->as_array()[0];
  // Builds the expected document with a choice of number for `a`, `b` and `c`. Of the four
  // comparisons below, the first must match and the others change the kind of one number each, so
  // they must differ; 1000 against 1e3 is the same value with another kind.
  auto doc = [](json::Value a, json::Value b, json::Value c) {
    return TagNumbers(json::Object{{"a", a}, {"b", b}, {"c", c}, {"d", INFINITY}});
  };
  json::Value one_float = json::Value::NumberText("1.0");
  json::Value thousand_float = json::Value::NumberText("1e3");
  EXPECT_EQ(got, doc(1, one_float, thousand_float)) << json::Write(got);
  EXPECT_NE(got, doc(one_float, one_float, thousand_float));
  EXPECT_NE(got, doc(1, 1, thousand_float));
  EXPECT_NE(got, doc(1, one_float, 1000));
}

TEST(WriteTest, OwnReaderReadsTheSameValues) {
  // Written and read back one document at a time, and compared without tags. The values hold no
  // infinity or NaN as numbers: ToJson gives those back as texts, which would not equal the
  // original.
  for (const json::Value& v : TrickyValues()) {
    std::string text = yaml::Write(v);
    auto back = JsonOf(text);
    ASSERT_TRUE(back.ok()) << back.error().Text() << "\n" << text;
    EXPECT_EQ(*back, v) << text;
  }
}

// The real documents of the corpus: every one reads, converts, and what the writer makes of it
// reads back to the same values both here and in a YAML 1.1 reader.
TEST(CorpusTest, ReadConvertWriteRoundTrip) {
  namespace fs = std::filesystem;
  std::vector<json::Value> all;
  for (const auto& entry : fs::recursive_directory_iterator(MORLISK_CORPUS)) {
    auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".yaml" && ext != ".yml")) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto docs = ParseAll(ss.str());
    ASSERT_TRUE(docs.ok()) << docs.error().Text();
    for (const Node& d : *docs) {
      auto v = ToJson(d);
      ASSERT_TRUE(v.ok()) << v.error().Text();
      // Reads back the writer's output with the own reader while *v is still whole. Moving it into
      // `all` has to remain the last step of the loop.
      auto again = JsonOf(yaml::Write(*v));
      ASSERT_TRUE(again.ok()) << again.error().Text();
      EXPECT_EQ(*again, *v);
      all.push_back(std::move(*v));
    }
  }
  // Guards against passing without having checked anything, for instance when the directory holds
  // no YAML. It counts documents, not files.
  ASSERT_GT(all.size(), 40u);
  // One python3 run reads the whole corpus as a single stream. The order of the documents is kept,
  // so index i means the same document on both sides.
  auto back = ReadWithPyYaml(WriteAll(all), /*libyaml=*/true);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_EQ(back->as_array().size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(back->as_array()[i], TagNumbers(all[i])) << i;
}

}  // namespace
}  // namespace morlisk::yaml
