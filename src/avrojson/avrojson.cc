/*
 * Turns Avro schema texts into a graph of shared nodes and decodes binary Avro data along it into
 * JSON values. Parse feeds the further texts and then the main one to a single Parser, whose table
 * of names lets later texts use types of earlier ones; the finished Tree takes over the nodes.
 * Decode walks a schema with a Decoder that eats the data from the front, and passes numbers and
 * bytes to IntValue, FloatValue, DoubleValue and BytesValue, which apply the logical types. An
 * error at any step ends the whole parse or decode.
 */
#include "avrojson/avrojson.h"

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "avrojson/unicode_table.h"
#include "base/format.h"
#include "base/text.h"

namespace morlisk::avrojson {

namespace {

// Names that stand for themselves: they resolve before any defined type, and a definition whose
// full name is one of them is refused.
const std::set<std::string, std::less<>> kPrimitives = {"null",  "boolean", "int",   "long",
                                                        "float", "double",  "bytes", "string"};

// Decodes the text rune by rune, since letters outside ASCII are allowed. A digit is accepted
// anywhere but first, so "a1" is a name and "1a" is not; the empty text is not a name.
bool IsName(std::string_view name) {
  if (name.empty()) return false;
  bool first = true;
  while (!name.empty()) {
    size_t len = 0;
    uint32_t rune = base::DecodeRune(name, &len);
    name.remove_prefix(len);
    bool ok = rune == '_' || IsLetter(rune) || (!first && IsDigit(rune));
    if (!ok) return false;
    first = false;
  }
  return true;
}

// A full name or namespace: names joined by "."; an empty namespace is allowed by the caller.
bool IsDottedName(std::string_view name) {
  // An empty part fails IsName, which is what refuses "a..b", ".a" and "a.".
  for (const auto& part : base::Split(name, ".")) {
    if (!IsName(part)) return false;
  }
  return true;
}

// A missing key, a value of another type and a fraction all give nullopt. A caller that must tell
// "missing" from "wrong" has to call Find itself, as Logical does for the scale.
std::optional<int64_t> IntMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  if (v == nullptr || !v->is_number() || !v->as_number().IsInteger()) return std::nullopt;
  return v->as_number().ToInt64();
}

// The pointer leads into `object`, so it must not be kept longer than that value.
const std::string* TextMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// The largest number of decimal digits that a two's-complement integer of `size` bytes holds.
int64_t MaxDecimalDigits(int64_t size) {
  if (size <= 0) return 0;
  // One bit is the sign, hence the - 1. For 2 bytes: log10(2) * 15 is about 4.5, so 4 digits, as
  // 9999 fits into 32767 but 99999 does not.
  return static_cast<int64_t>(std::floor(std::log10(2.0) * (8.0 * static_cast<double>(size) - 1)));
}

// A float or double whose shortest %g digits at its own width are `text`; NaN and the
// infinities, which JSON numbers cannot hold, become texts.
json::Value Float(double value, std::string text) {
  if (std::isnan(value)) return json::Value("NaN");
  if (std::isinf(value)) return json::Value(value > 0 ? "+Inf" : "-Inf");
  return json::Value::NumberText(std::move(text));
}

// Days since 1970-01-01 as a proleptic Gregorian date.
void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  // Moves day 0 to 0000-03-01. With years that begin in March the leap day is the last day of a
  // year, so the month arithmetic needs no special case. Day 19723 becomes 739191.
  z += 719468;
  // An era is 400 years, which always have 146097 days. The adjustment for negative z makes the
  // division round down instead of toward zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For day 19723 the era is 5 and the day of the
  // era 8706, so this is (8706 - 5) / 365 = 23.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, 0 to 11. In the example the day of the year is 306, which gives
  // month 10, that is January, and day 1. January and February belong to the next calendar year,
  // so the year is 23 + 2000 + 1 = 2024.
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

std::string DateText(int64_t days) {
  int64_t year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);
  // The sign is split off before padding, so that year -5 gives "-0005" and not "00-5".
  std::string y = std::to_string(year < 0 ? -year : year);
  if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
  return base::Format("%s%s-%02d-%02d", year < 0 ? "-" : "", y, month, day);
}

// An instant `units` of 1/`per_second` seconds after the epoch, in RFC 3339 form in UTC.
std::string InstantText(int64_t units, int64_t per_second, int fraction_digits) {
  int64_t seconds = units / per_second;
  int64_t fraction = units % per_second;
  // Division rounds toward zero, so instants before 1970 leave a negative remainder. For -1
  // millisecond the fraction becomes 999 and the seconds -1; the same step below turns that into
  // day -1 and second 86399, giving 1969-12-31T23:59:59.999Z.
  if (fraction < 0) {
    fraction += per_second;
    seconds -= 1;
  }
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  std::string text =
      base::Format("%sT%02d:%02d:%02d", DateText(days), rest / 3600, rest / 60 % 60, rest % 60);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Leading zeros carry the fraction's weight: 1 microsecond must read "000001". Trailing zeros
    // are dropped afterwards, so 100 milliseconds read ".1". This needs `fraction_digits` to match
    // `per_second`: 3 for 1000, 6 for 1000000.
    digits.insert(0, fraction_digits - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "Z";
}

// The decimal text of a big-endian two's-complement integer with `scale` digits after the point.
std::string DecimalText(std::string_view bytes, int scale) {
  std::vector<uint8_t> magnitude(bytes.begin(), bytes.end());
  // The top bit of the first byte is the sign. Empty input counts as zero.
  bool negative = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  if (negative) {
    // Negates by inverting each byte and adding one, the carry moving left while a byte wraps to
    // 0. FF 38 becomes 00 C7 and then 00 C8, which is 200. The lowest value works too, as the
    // result is read as unsigned: 80 stays 80, or 128.
    for (auto& b : magnitude) b = static_cast<uint8_t>(~b);
    for (size_t i = magnitude.size(); i-- > 0;) {
      if (++magnitude[i] != 0) break;
    }
  }
  std::string digits;
  size_t start = 0;
  // Long division by 10: each pass over the bytes yields one digit, lowest first, and leaves the
  // quotient in place. `start` skips bytes that have become zero. For 00 C8 the digits come out as
  // 0, 0, 2.
  while (start < magnitude.size()) {
    uint32_t remainder = 0;
    for (size_t i = start; i < magnitude.size(); ++i) {
      uint32_t cur = (remainder << 8) | magnitude[i];
      magnitude[i] = static_cast<uint8_t>(cur / 10);
      remainder = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + remainder));
    while (start < magnitude.size() && magnitude[start] == 0) ++start;
  }
  // The digits are still reversed, so zeros added here end up in front. At least one digit must
  // stand before the point: 5 with scale 2 becomes "005" and then "0.05", and empty input becomes
  // "0.00".
  if (static_cast<int>(digits.size()) <= scale) digits.append(scale + 1 - digits.size(), '0');
  std::string text(digits.rbegin(), digits.rend());
  if (scale > 0) text.insert(text.size() - scale, ".");
  return negative ? "-" + text : text;
}

// Decimals beyond this length are refused rather than converted digit by digit.
constexpr size_t kMaxDecimalBytes = 4096;

}  // namespace

// Builds the nodes of one or more schema texts. Names defined by one call of Text stay known to
// the next, so the order of the calls matters; Finish moves the nodes out and must come last.
class Parser {
 public:
  base::Result<const Schema*> Text(std::string_view text) {
    ASSIGN_OR_RETURN(json::Value value, json::Parse(text));
    return Node(value, "");
  }

  Tree Finish(const Schema* root) {
    Tree tree;
    tree.nodes_ = std::move(nodes_);
    tree.root_ = root;
    return tree;
  }

 private:
  Schema* New(std::string type) {
    // Nodes are held by pointer, so their addresses stay the same while the list grows and when it
    // moves into the Tree. Fields, branches and the name table all rely on that.
    nodes_.push_back(std::make_unique<Schema>());
    nodes_.back()->Type = std::move(type);
    return nodes_.back().get();
  }

  base::Result<const Schema*> Node(const json::Value& v, const std::string& space) {
    if (v.is_string()) return Named(v.as_string(), space);
    if (v.is_array()) return Union(v.as_array(), space);
    if (!v.is_object()) return base::Errorf("invalid schema %s", json::Write(v));
    const json::Value* type = v.Find("type");
    if (type == nullptr) return base::Errorf("schema %s has no type", json::Write(v));
    // "type" may itself be a whole schema, an object or a union. It is then read in place of this
    // object, whose other keys are not looked at.
    if (!type->is_string()) return Node(*type, space);
    const std::string& t = type->as_string();
    if (kPrimitives.count(t) != 0) {
      Schema* node = New(t);
      Logical(v, node);
      return node;
    }
    if (t == "record" || t == "error" || t == "enum" || t == "fixed") return Define(v, t, space);
    if (t == "array" || t == "map") {
      const char* key = t == "array" ? "items" : "values";
      const json::Value* of = v.Find(key);
      if (of == nullptr) return base::Errorf("%s schema has no %s", t, key);
      Schema* node = New(t);
      ASSIGN_OR_RETURN(node->Of, Node(*of, space));
      return node;
    }
    // What remains is a reference written as an object, such as {"type": "Item"}.
    return Named(t, space);
  }

  base::Result<const Schema*> Named(const std::string& name, const std::string& space) {
    if (kPrimitives.count(name) != 0) return New(name);
    // A plain name is looked up in the enclosing namespace first and then as it stands. Inside
    // "shop", "Item" finds "shop.Item" if there is one, otherwise an "Item" without a namespace.
    if (name.find('.') == std::string::npos && !space.empty()) {
      if (auto it = named_.find(space + "." + name); it != named_.end()) return it->second;
    }
    if (auto it = named_.find(name); it != named_.end()) return it->second;
    return base::Errorf("unknown type '%s'", name);
  }

  base::Result<const Schema*> Union(const json::Array& branches, const std::string& space) {
    Schema* node = New("union");
    std::set<std::string> seen;
    for (const auto& b : branches) {
      ASSIGN_OR_RETURN(const Schema* branch, Node(b, space));
      if (branch->Type == "union") return base::Error("a union cannot hold another union");
      // Types with a name are told apart by it, others by their type. Two different records may
      // share a union, but two arrays may not, whatever their items are.
      const std::string& key = branch->Name.empty() ? branch->Type : branch->Name;
      if (!seen.insert(key).second) return base::Errorf("the union holds %s twice", key);
      node->Branches.push_back(branch);
    }
    return node;
  }

  base::Result<const Schema*> Define(const json::Value& v, const std::string& type,
                                     const std::string& space) {
    const std::string* name = TextMember(v, "name");
    if (name == nullptr) return base::Errorf("%s schema %s has no name", type, json::Write(v));
    // The enclosing namespace holds unless the definition gives its own. A "namespace" of ""
    // counts as given and puts the type in no namespace.
    std::string own_space = space;
    if (const std::string* ns = TextMember(v, "namespace")) own_space = *ns;
    std::string full = *name;
    // A name with a dot is already full, so the namespace is ignored: "x.y.Hash" with namespace
    // "z" stays "x.y.Hash".
    if (name->find('.') == std::string::npos) {
      if (!IsName(*name)) return base::Errorf("invalid name '%s'", *name);
      if (!own_space.empty()) {
        if (!IsDottedName(own_space)) return base::Errorf("invalid namespace '%s'", own_space);
        full = own_space + "." + *name;
      }
    } else if (!IsDottedName(*name)) {
      return base::Errorf("invalid name '%s'", *name);
    }
    if (kPrimitives.count(full) != 0) {
      return base::Errorf("%s cannot be the name of a defined type", full);
    }
    if (named_.count(full) != 0) return base::Errorf("type %s is defined twice", full);
    Schema* node = New(type == "error" ? "record" : type);
    node->Name = full;
    // Must come before the fields are read: a field that refers to the record itself finds this
    // node, still being filled.
    named_[full] = node;
    // Types inside the record are resolved in the namespace of its full name, not in the one that
    // surrounds the definition: for "x.y.Hash" that is "x.y".
    std::string inner = full.rfind('.') == std::string::npos ? "" : full.substr(0, full.rfind('.'));
    if (node->Type == "record") {
      const json::Value* fields = v.Find("fields");
      if (fields == nullptr || !fields->is_array()) {
        return base::Errorf("record %s has no list of fields", full);
      }
      std::set<std::string> names;
      for (const auto& f : fields->as_array()) {
        const std::string* field_name = f.is_object() ? TextMember(f, "name") : nullptr;
        if (field_name == nullptr) return base::Errorf("a field of %s has no name", full);
        if (!IsName(*field_name)) return base::Errorf("invalid name '%s'", *field_name);
        if (!names.insert(*field_name).second) {
          return base::Errorf("record %s has the field %s twice", full, *field_name);
        }
        const json::Value* field_type = f.Find("type");
        if (field_type == nullptr) {
          return base::Errorf("field %s of %s has no type", *field_name, full);
        }
        Field field;
        field.Name = *field_name;
        ASSIGN_OR_RETURN(field.Type, Node(*field_type, inner));
        // Only the presence of a default is recorded; its value is not checked against the field's
        // type.
        field.HasDefault = f.Find("default") != nullptr;
        node->Fields.push_back(std::move(field));
      }
    } else if (node->Type == "enum") {
      const json::Value* symbols = v.Find("symbols");
      if (symbols == nullptr || !symbols->is_array()) {
        return base::Errorf("enum %s has no list of symbols", full);
      }
      std::set<std::string> seen;
      for (const auto& s : symbols->as_array()) {
        if (!s.is_string() || !IsName(s.as_string())) {
          return base::Errorf("enum %s has the invalid symbol %s", full, json::Write(s));
        }
        if (!seen.insert(s.as_string()).second) {
          return base::Errorf("enum %s has the symbol %s twice", full, s.as_string());
        }
        node->Symbols.push_back(s.as_string());
      }
    } else {
      std::optional<int64_t> size = IntMember(v, "size");
      if (!size || *size < 0) return base::Errorf("fixed %s has no valid size", full);
      node->Size = *size;
      // Comes after the size is stored, since decimal, uuid and duration depend on it.
      Logical(v, node);
    }
    return node;
  }

  // Sets the logical type when the node's type admits it; others are left out.
  static void Logical(const json::Value& v, Schema* node) {
    const std::string* logical = TextMember(v, "logicalType");
    if (logical == nullptr) return;
    const std::string& t = node->Type;
    const std::string& l = *logical;
    if (l == "decimal") {
      if (t != "bytes" && t != "fixed") return;
      std::optional<int64_t> precision = IntMember(v, "precision");
      // A missing scale means 0, whereas a scale that is present but not an integer gives nullopt
      // and drops the logical type.
      std::optional<int64_t> scale = v.Find("scale") ? IntMember(v, "scale") : int64_t{0};
      if (!precision || *precision <= 0 || !scale || *scale < 0 || *scale > *precision) return;
      // The precision must fit the fixed size: 2 bytes admit 4 digits but not 5. Plain bytes have
      // no such limit.
      if (t == "fixed" && *precision > MaxDecimalDigits(node->Size)) return;
      node->Logical = l;
      node->Scale = static_cast<int>(*scale);
      return;
    }
    bool valid = false;
    if (l == "date" || l == "time-millis") {
      valid = t == "int";
    } else if (l == "time-micros" || l == "timestamp-millis" || l == "timestamp-micros" ||
               l == "timestamp-nanos" || l == "local-timestamp-millis" ||
               l == "local-timestamp-micros" || l == "local-timestamp-nanos") {
      valid = t == "long";
    } else if (l == "uuid") {
      valid = t == "string" || (t == "fixed" && node->Size == 16);
    } else if (l == "duration") {
      valid = t == "fixed" && node->Size == 12;
    } else if (l == "big-decimal") {
      valid = t == "bytes";
    }
    if (valid) node->Logical = l;
  }

  std::vector<std::unique_ptr<Schema>> nodes_;
  std::map<std::string, const Schema*> named_;
};

base::Result<Tree> Parse(std::string_view text, const std::vector<std::string>& more) {
  Parser parser;
  // The views point into `more`, which outlives this call. A repeated text has to be skipped
  // because parsing it again would fail with "defined twice".
  std::vector<std::pair<std::string_view, const Schema*>> done;
  for (const auto& t : more) {
    bool seen = false;
    for (const auto& [earlier, root] : done) seen = seen || earlier == t;
    if (seen) continue;
    ASSIGN_OR_RETURN(const Schema* root, parser.Text(t));
    done.emplace_back(t, root);
  }
  // The main text may also be among the further ones; its existing root is then used, for the same
  // reason.
  for (const auto& [earlier, root] : done) {
    if (earlier == text) return parser.Finish(root);
  }
  ASSIGN_OR_RETURN(const Schema* root, parser.Text(text));
  return parser.Finish(root);
}

json::Value IntValue(const Schema& schema, int64_t value) {
  // Dates are ints; the bound only keeps the calendar arithmetic inside 64 bits.
  constexpr int64_t kMaxDays = int64_t{1} << 40;
  if (schema.Logical == "date" && value > -kMaxDays && value < kMaxDays) {
    return json::Value(DateText(value));
  }
  if (schema.Type == "long" && schema.Logical == "timestamp-millis") {
    return json::Value(InstantText(value, 1000, 3));
  }
  if (schema.Type == "long" && schema.Logical == "timestamp-micros") {
    return json::Value(InstantText(value, 1000000, 6));
  }
  // Also reached by the time types, the nanosecond and local timestamps and dates out of bounds.
  // The number is kept as text, so 64-bit values stay exact.
  return json::Value::NumberText(std::to_string(value));
}

json::Value FloatValue(float value) { return Float(value, base::FormatFloat32(value, 6)); }
json::Value DoubleValue(double value) { return Float(value, base::FormatFloat(value, 6)); }

base::Result<json::Value> BytesValue(const Schema& schema, std::string_view bytes) {
  if (schema.Logical == "decimal") {
    // Each digit costs a pass over the bytes, so the work grows with the square of the length.
    if (bytes.size() > kMaxDecimalBytes) {
      return base::Errorf("a decimal of %d bytes is too long", bytes.size());
    }
    return json::Value::NumberText(DecimalText(bytes, schema.Scale));
  }
  // Bytes that happen to begin with "base64:" are encoded as well, so a result with that prefix
  // always means encoded bytes.
  if (base::ValidUtf8(bytes) && !bytes.starts_with("base64:")) return json::Value(bytes);
  return json::Value("base64:" + base::Base64Encode(bytes));
}

namespace {

// Reads the binary encoding within bounds: nesting depth and the number of values decoded are
// limited, so that hostile data cannot exhaust the stack or memory.
class Decoder {
 public:
  // The data's size covers values that take at least one byte each; the extra 2^20 is for those
  // that take none, such as nulls and empty records.
  explicit Decoder(std::string_view data) : data_(data), budget_((1 << 20) + data.size()) {}

  base::Result<json::Value> Value(const Schema& s, int depth) {
    // A record that holds itself directly reads no bytes on its way down, so running out of data
    // would not end the recursion.
    if (depth > 500) return base::Error("the value is nested too deeply");
    if (budget_-- == 0) return base::Error("the data holds too many values");
    const std::string& t = s.Type;
    if (t == "null") return json::Value();
    if (t == "boolean") {
      ASSIGN_OR_RETURN(std::string_view b, Take(1));
      if (b[0] != 0 && b[0] != 1) return base::Error("invalid boolean");
      return json::Value(b[0] == 1);
    }
    if (t == "int" || t == "long") {
      ASSIGN_OR_RETURN(int64_t v, Long());
      // Both types share one wire form, so the narrower range has to be checked here.
      if (t == "int" && (v < INT32_MIN || v > INT32_MAX)) return base::Error("int out of range");
      return IntValue(s, v);
    }
    if (t == "float") {
      ASSIGN_OR_RETURN(std::string_view b, Take(4));
      float f;
      std::memcpy(&f, b.data(), 4);
      return FloatValue(f);
    }
    if (t == "double") {
      ASSIGN_OR_RETURN(std::string_view b, Take(8));
      double d;
      std::memcpy(&d, b.data(), 8);
      return DoubleValue(d);
    }
    if (t == "bytes" || t == "string") {
      ASSIGN_OR_RETURN(std::string_view b, Sized());
      if (t == "string") return json::Value(b);
      return BytesValue(s, b);
    }
    if (t == "fixed") {
      ASSIGN_OR_RETURN(std::string_view b, Take(s.Size));
      return BytesValue(s, b);
    }
    if (t == "enum") {
      ASSIGN_OR_RETURN(int64_t i, Long());
      if (i < 0 || i >= static_cast<int64_t>(s.Symbols.size())) {
        return base::Errorf("enum index %d is out of range", i);
      }
      return json::Value(s.Symbols[i]);
    }
    if (t == "union") {
      ASSIGN_OR_RETURN(int64_t i, Long());
      if (i < 0 || i >= static_cast<int64_t>(s.Branches.size())) {
        return base::Errorf("union index %d is out of range", i);
      }
      return Value(*s.Branches[i], depth + 1);
    }
    if (t == "record") {
      json::Object object;
      for (const auto& f : s.Fields) {
        // The wire carries neither names nor tags: fields are read strictly in the schema's order.
        ASSIGN_OR_RETURN(object[f.Name], Value(*f.Type, depth + 1));
      }
      return json::Value(std::move(object));
    }
    if (t == "array" || t == "map") {
      json::Array items;
      json::Object members;
      // Items come in blocks, each led by its count, until a count of 0.
      while (true) {
        ASSIGN_OR_RETURN(int64_t count, Long());
        if (count == 0) break;
        if (count < 0) {
          // Its negation does not fit int64_t, so it is refused before the sign is turned.
          if (count == INT64_MIN) return base::Error("invalid block count");
          count = -count;
          // A negative count is followed by the block's size in bytes. It has to be read to reach
          // the items, but is not needed, as each item is decoded.
          ASSIGN_OR_RETURN(int64_t block_size, Long());
          (void)block_size;
        }
        // Nothing is reserved from `count`, which the data can set to any size; a false claim ends
        // at the budget or at the end of the data.
        for (int64_t i = 0; i < count; ++i) {
          if (t == "array") {
            ASSIGN_OR_RETURN(json::Value item, Value(*s.Of, depth + 1));
            items.push_back(std::move(item));
          } else {
            ASSIGN_OR_RETURN(std::string_view key, Sized());
            // A key that comes twice keeps its last value.
            ASSIGN_OR_RETURN(members[std::string(key)], Value(*s.Of, depth + 1));
          }
        }
      }
      if (t == "array") return json::Value(std::move(items));
      return json::Value(std::move(members));
    }
    return base::Errorf("cannot decode the type %s", t);
  }

  size_t left() const { return data_.size(); }

 private:
  base::Result<std::string_view> Take(int64_t n) {
    // Lengths come from the data and may be negative; testing that first makes the cast to
    // unsigned valid.
    if (n < 0 || static_cast<uint64_t>(n) > data_.size()) {
      return base::Error("unexpected end of the data");
    }
    std::string_view out = data_.substr(0, n);
    data_.remove_prefix(n);
    return out;
  }

  base::Result<std::string_view> Sized() {
    ASSIGN_OR_RETURN(int64_t n, Long());
    return Take(n);
  }

  base::Result<int64_t> Long() {
    uint64_t v = 0;
    // Seven bits per byte, lowest group first, a set top bit meaning that more follow; ten bytes
    // are the most.
    for (int shift = 0; shift < 64; shift += 7) {
      if (data_.empty()) return base::Error("unexpected end of the data");
      uint8_t b = static_cast<uint8_t>(data_[0]);
      data_.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      // Undoes the zigzag form, where the lowest bit is the sign: 16 gives 8, 1 gives -1, 3 gives
      // -2.
      if ((b & 0x80) == 0) return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
    }
    return base::Error("invalid variable-length integer");
  }

  // The part not read yet. Views handed out by Take point into the caller's data, not into a copy.
  std::string_view data_;
  size_t budget_;
};

}  // namespace

base::Result<json::Value> Decode(const Schema& schema, std::string_view data) {
  Decoder decoder(data);
  ASSIGN_OR_RETURN(json::Value value, decoder.Value(schema, 0));
  // A value must use up the data; bytes left over usually mean that the data was written with
  // another schema.
  if (decoder.left() != 0) return base::Errorf("%d bytes follow the value", decoder.left());
  return value;
}

}  // namespace morlisk::avrojson
