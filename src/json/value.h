// Decoded JSON values: null, booleans, numbers kept as their decimal text (or a double or a
// 64-bit integer when the program made them), texts, arrays and objects with sorted members.
// Numbers compare by exact decimal value: 1 == 1.0 == 1e0, and two different large integers
// never compare equal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace morlisk::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

// A JSON number in one of its three forms.
class Number {
 public:
  enum class Form { kText, kDouble, kInt };
  Number() : form_(Form::kInt) {}
  // `text` must be a JSON number; Value::Parse guarantees that. Other texts are kept as they
  // are and compare only by text.
  static Number FromText(std::string text);
  explicit Number(double d) : form_(Form::kDouble), d_(d) {}
  explicit Number(int64_t i) : form_(Form::kInt), i_(i) {}

  Form form() const { return form_; }
  // The decimal text: as read, or the shortest form of a double, or the integer.
  std::string Text() const;
  // Whether the text is a valid JSON number (always for doubles and integers, NaN and
  // infinities excepted).
  bool Valid() const;
  std::optional<double> ToDouble() const;
  // The value when it is a whole number that fits (1.0 and 1e2 count as whole).
  std::optional<int64_t> ToInt64() const;
  bool IsInteger() const;

  // Exact comparison of the decimal values; nullopt when either is not a valid number.
  static std::optional<int> Compare(const Number& a, const Number& b);
  bool operator==(const Number& o) const;

 private:
  Form form_;
  std::string text_;
  double d_ = 0;
  int64_t i_ = 0;
};

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() : v_(std::monostate{}) {}
  Value(std::nullptr_t) : v_(std::monostate{}) {}
  Value(bool b) : v_(b) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(int i) : v_(Number(static_cast<int64_t>(i))) {}
  Value(int64_t i) : v_(Number(i)) {}
  Value(double d) : v_(Number(d)) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // A number from its decimal text.
  static Value NumberText(std::string text) { return Value(Number::FromText(std::move(text))); }
  static Value EmptyObject() { return Value(Object{}); }
  static Value EmptyArray() { return Value(Array{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Accessors; calling one of the wrong type is a programming error (asserts).
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object; nullptr when absent or when this is no object.
  const Value* Find(std::string_view key) const;
  // The member of an object, made (and this turned into an object) when needed.
  Value& operator[](const std::string& key);
  // Appends to an array (turning null into an empty array first).
  void Push(Value v);

  // Deep equality: numbers by exact value, objects by members.
  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

  // The name of the type as users read it: "null", "boolean", "number", "string", "array",
  // "object".
  std::string_view TypeName() const;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct ParseOptions {
  // Text after a complete value is not examined (the matcher's Decode); otherwise only white
  // space may follow the value.
  bool allow_trailing = false;
  // Nesting deeper than this is refused.
  int max_depth = 1000;
};

// Reads one JSON value; numbers keep their decimal text. Errors are the reader's own, e.g.
// "unexpected end of JSON input" or "invalid character 'x' looking for beginning of value".
base::Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// The system's form: compact, members sorted, "<", ">", "&", U+2028 and U+2029 escaped,
// numbers written with their decimal text, invalid UTF-8 replaced by U+FFFD. A number that is
// not Valid() is written as its text, so callers that must send valid JSON check first.
std::string Write(const Value& v);
// The same with members on lines of their own, indented by `indent` spaces per level.
std::string WriteIndented(const Value& v, int indent = 2);
// A text as a JSON string in the system's form, with its quotes.
std::string QuoteString(std::string_view s);

}  // namespace morlisk::json
