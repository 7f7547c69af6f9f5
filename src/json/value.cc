/*
 * Turns JSON text into a tree of values and back, and compares values, with numbers kept exact.
 * Parse runs a Reader, a recursive descent over one shared position, which stores each number as
 * the text it was written in. Comparisons and the integer tests bring such text into a normal
 * form, Decimal, so 1, 1.0 and 10e-1 are equal and no digits are lost to rounding. Write and
 * WriteIndented share one recursive writer, which puts out a number's text unchanged and escapes
 * strings. Failures are reported through return values: an error from Parse, an empty optional
 * from the number methods.
 */
#include "json/value.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace morlisk::json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a JSON number text, as views into it.
struct Parts {
  bool neg = false;
  std::string_view int_digits;
  std::string_view frac_digits;
  bool exp_neg = false;
  std::string_view exp_digits;
};

// Splits a text by the JSON number grammar; false when it is no JSON number.
bool SplitNumber(std::string_view s, Parts* p) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return s.substr(start, i - start);
  };
  if (i < s.size() && s[i] == '-') {
    p->neg = true;
    ++i;
  }
  if (i >= s.size() || !IsDigit(s[i])) return false;
  // A leading 0 stands alone: in "012" the digits after it are left over, and the check for the
  // end of the text then refuses it.
  if (s[i] == '0') {
    p->int_digits = s.substr(i, 1);
    ++i;
  } else {
    p->int_digits = digits();
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    p->frac_digits = digits();
    if (p->frac_digits.empty()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) p->exp_neg = s[i++] == '-';
    p->exp_digits = digits();
    if (p->exp_digits.empty()) return false;
  }
  return i == s.size();
}

// Magnitudes of any size as decimal digits without leading zeros ("" is zero). Exponents can
// be longer than any machine integer, and comparing them must still be exact.
int CompareMag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return (c > 0) - (c < 0);
}

std::string AddMag(std::string_view a, std::string_view b) {
  std::string out;
  int carry = 0;
  // Works from the last digit forward and reverses at the end; a remaining carry keeps the loop
  // going for one more digit. "95" + "7" collects 2, 0, 1 and gives "102".
  for (size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::string r(out.rbegin(), out.rend());
  return r;
}

// a - b for a >= b.
std::string SubMag(std::string_view a, std::string_view b) {
  std::string out;
  int borrow = 0;
  // Digits are collected from the last one, so leading zeros of the result end up at the back,
  // where they are popped. "102" - "7" collects 5, 9, 0 and gives "95"; equal inputs give "", the
  // form of zero.
  for (size_t i = 0; i < a.size(); ++i) {
    int d = (a[a.size() - 1 - i] - '0') - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    borrow = d < 0;
    if (d < 0) d += 10;
    out.push_back(static_cast<char>('0' + d));
  }
  while (!out.empty() && out.back() == '0') out.pop_back();
  return std::string(out.rbegin(), out.rend());
}

struct BigInt {
  // The sign has no meaning when mag is empty; CompareBig ignores it there, so a negative zero
  // equals zero.
  bool neg = false;
  std::string mag;
};

BigInt Add(const BigInt& a, const BigInt& b) {
  if (a.neg == b.neg) return {a.neg, AddMag(a.mag, b.mag)};
  // With opposite signs the smaller magnitude is taken from the larger, whose sign wins: -5 + 3
  // gives -2. The comparison comes first because SubMag needs its first argument to be the larger.
  int c = CompareMag(a.mag, b.mag);
  if (c == 0) return {};
  if (c > 0) return {a.neg, SubMag(a.mag, b.mag)};
  return {b.neg, SubMag(b.mag, a.mag)};
}

int CompareBig(const BigInt& a, const BigInt& b) {
  bool a_neg = a.neg && !a.mag.empty();
  bool b_neg = b.neg && !b.mag.empty();
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  int c = CompareMag(a.mag, b.mag);
  return a_neg ? -c : c;
}

BigInt FromInt(int64_t v) {
  BigInt b;
  b.neg = v < 0;
  // Negating as unsigned also works for the lowest int64_t, whose magnitude of 2^63 does not fit
  // the signed type.
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (m != 0) b.mag = std::to_string(m);
  return b;
}

// A number as 0.digits × 10^point, point = exponent + shift; digits have neither leading nor
// trailing zeros, and are empty for zero.
struct Decimal {
  bool neg = false;
  std::string digits;
  // The place of the point without the exponent. For "0.00120e5" the digits are "12", the shift is
  // 1 - 3 = -2 (one integer digit, three leading zeros) and the point is 5 - 2 = 3: 0.12 × 10^3 =
  // 120.
  int64_t shift = 0;
  bool exp_neg = false;
  std::string_view exp_mag;  // a view into the text, without leading zeros
};

std::optional<Decimal> ToDecimal(std::string_view text) {
  Parts p;
  if (!SplitNumber(text, &p)) return std::nullopt;
  Decimal d;
  d.neg = p.neg;
  std::string all;
  all.reserve(p.int_digits.size() + p.frac_digits.size());
  all.append(p.int_digits).append(p.frac_digits);
  size_t lz = all.find_first_not_of('0');
  // A zero keeps its sign but drops its exponent, so 0e999 is a plain zero. Users of a Decimal
  // test for empty digits before they rely on the point.
  if (lz == std::string::npos) return d;  // zero
  size_t end = all.find_last_not_of('0') + 1;
  d.digits = all.substr(lz, end - lz);
  d.shift = static_cast<int64_t>(p.int_digits.size()) - static_cast<int64_t>(lz);
  size_t ez = p.exp_digits.find_first_not_of('0');
  if (ez != std::string_view::npos) {
    d.exp_mag = p.exp_digits.substr(ez);
    d.exp_neg = p.exp_neg;
  }
  return d;
}

int ComparePoint(const Decimal& a, const Decimal& b) {
  // Exponents of up to 17 digits and the shifts (bounded by the text length) cannot overflow
  // a 128-bit sum.
  if (a.exp_mag.size() <= 17 && b.exp_mag.size() <= 17) {
    auto point = [](const Decimal& d) {
      __int128 e = 0;
      for (char c : d.exp_mag) e = e * 10 + (c - '0');
      return (d.exp_neg ? -e : e) + d.shift;
    };
    __int128 pa = point(a), pb = point(b);
    return (pa > pb) - (pa < pb);
  }
  // A longer exponent might not fit the 128-bit sum, so the same addition of exponent and shift is
  // done on decimal strings, which have no upper limit.
  BigInt pa = Add(BigInt{a.exp_neg, std::string(a.exp_mag)}, FromInt(a.shift));
  BigInt pb = Add(BigInt{b.exp_neg, std::string(b.exp_mag)}, FromInt(b.shift));
  return CompareBig(pa, pb);
}

int CompareDecimal(const Decimal& a, const Decimal& b) {
  bool a_zero = a.digits.empty(), b_zero = b.digits.empty();
  if (a_zero && b_zero) return 0;
  if (a_zero) return b.neg ? 1 : -1;
  if (b_zero) return a.neg ? -1 : 1;
  if (a.neg != b.neg) return a.neg ? -1 : 1;
  // Without leading zeros, a larger point means a larger magnitude whatever the digits are. With
  // equal points the digits compare as fractions, from the left: "12" is less than "123", as 0.12
  // is less than 0.123.
  int mag = ComparePoint(a, b);
  if (mag == 0) {
    int c = a.digits.compare(b.digits);
    mag = (c > 0) - (c < 0);
  }
  return a.neg ? -mag : mag;
}

// The sign of the point: whether the magnitude is at least 1 (> 0), below 0.1 (< 0) or between.
int PointSign(const Decimal& d) {
  // As constructed, its point is 0; the number 1 itself is 0.1 × 10^1 and has point 1.
  Decimal one;
  return ComparePoint(d, one);
}

// Shortest text of a double in the form JSON writers use: plain notation between 1e-6 and
// 1e21, exponent notation outside, "e-07" shortened to "e-7".
std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 and would otherwise get an exponent. These bounds
  // also keep the fixed form short enough for the buffer.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    size_t e = s.find('e');
    // Only a two-digit negative exponent that starts with 0 is shortened: "1e-07" becomes "1e-7"
    // and "1e-10" stays. Positive exponents start at 21 here and have no zero to drop.
    if (e != std::string::npos && s.size() == e + 4 && s[e + 1] == '-' && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

}  // namespace

// The text is not checked here; Valid tells whether it is a JSON number, and the conversions
// return nothing when it is not.
Number Number::FromText(std::string text) {
  Number n;
  n.form_ = Form::kText;
  n.text_ = std::move(text);
  return n;
}

std::string Number::Text() const {
  switch (form_) {
    case Form::kText:
      return text_;
    case Form::kDouble:
      return DoubleText(d_);
    case Form::kInt:
      return std::to_string(i_);
  }
  return text_;
}

bool Number::Valid() const {
  switch (form_) {
    case Form::kText: {
      Parts p;
      return SplitNumber(text_, &p);
    }
    case Form::kDouble:
      return std::isfinite(d_);
    case Form::kInt:
      return true;
  }
  return false;
}

std::optional<double> Number::ToDouble() const {
  if (form_ == Form::kDouble) return d_;
  if (form_ == Form::kInt) return static_cast<double>(i_);
  // The JSON grammar is checked first because from_chars alone also accepts texts such as "inf"
  // and "nan".
  auto dec = ToDecimal(text_);
  if (!dec) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // from_chars reports the same error for both ends of the range, so the point decides: "1e400"
  // has point 401 and gives nothing, "-1e-400" has point -399 and gives -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    // Too small a magnitude rounds to zero; too large a one has no double.
    if (PointSign(*dec) > 0) return std::nullopt;
    return dec->neg ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> Number::ToInt64() const {
  if (form_ == Form::kInt) return i_;
  if (form_ == Form::kDouble) {
    if (!std::isfinite(d_) || std::trunc(d_) != d_) return std::nullopt;
    // The upper bound is excluded because 2^63 is the first double past the range; the highest
    // int64_t has no double of its own. Casting a value outside the range would be undefined.
    if (d_ < -9223372036854775808.0 || d_ >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d_);
  }
  auto dec = ToDecimal(text_);
  if (!dec) return std::nullopt;
  if (dec->digits.empty()) return 0;
  // With more than 17 exponent digits the number is either far too large or a fraction, since the
  // shift is bounded by the text length and cannot make up for it.
  if (dec->exp_mag.size() > 17) return std::nullopt;
  __int128 point = dec->shift;
  __int128 e = 0;
  for (char c : dec->exp_mag) e = e * 10 + (c - '0');
  point += dec->exp_neg ? -e : e;
  // A point before the last digit leaves a fraction, and one past 19 means at least 20 digits, too
  // many for int64_t. "1.5" has point 1 for two digits and is refused; "1.5e1" has point 2 and
  // gives 15; "1200" has digits "12" and point 4, so the loop below adds two zeros.
  if (point < static_cast<__int128>(dec->digits.size()) || point > 19) return std::nullopt;
  unsigned __int128 m = 0;
  for (char c : dec->digits) m = m * 10 + (c - '0');
  for (__int128 i = dec->digits.size(); i < point; ++i) m *= 10;
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (dec->neg) {
    // The negative side reaches one further than the positive: 2^63 itself is allowed here and
    // refused below.
    if (m > limit) return std::nullopt;
    return static_cast<int64_t>(0 - static_cast<uint64_t>(m));
  }
  if (m >= limit) return std::nullopt;
  return static_cast<int64_t>(m);
}

bool Number::IsInteger() const {
  if (form_ == Form::kInt) return true;
  if (form_ == Form::kDouble) return std::isfinite(d_) && std::trunc(d_) == d_;
  auto dec = ToDecimal(text_);
  if (!dec) return false;
  if (dec->digits.empty()) return true;
  // Whole when the point lies at or after the last digit.
  Decimal at_end;
  // Unlike ToInt64, this has no size limit: 1e400 is an integer. "1.0" has the one digit "1" and
  // point 1, so it is whole; "1.5" has two digits and point 1, so it is not.
  at_end.shift = static_cast<int64_t>(dec->digits.size());
  return ComparePoint(*dec, at_end) >= 0;
}

std::optional<int> Number::Compare(const Number& a, const Number& b) {
  if (a.form_ == Form::kInt && b.form_ == Form::kInt) return (a.i_ > b.i_) - (a.i_ < b.i_);
  // The texts need names of their own because each Decimal holds a view of its exponent inside
  // them; a temporary would be gone before CompareDecimal reads it. A double takes part through
  // its shortest text, so the double 0.1 equals the text "0.1".
  std::string ta = a.Text(), tb = b.Text();
  auto da = ToDecimal(ta);
  auto db = ToDecimal(tb);
  if (!da || !db) return std::nullopt;
  return CompareDecimal(*da, *db);
}

bool Number::operator==(const Number& o) const {
  if (auto c = Compare(*this, o)) return *c == 0;
  // Reached when either side is no JSON number, such as a NaN or a malformed text; two of those
  // are equal when their texts are the same.
  return Text() == o.Text();
}

const Value* Value::Find(std::string_view key) const {
  // Null means no such member, or no object at all; a member that holds JSON null gives a pointer
  // to a null value instead.
  if (!is_object()) return nullptr;
  const Object& obj = as_object();
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &it->second;
}

Value& Value::operator[](const std::string& key) {
  // Whatever else the value held is lost here, which lets a fresh null value be filled member by
  // member.
  if (!is_object()) v_ = Object{};
  return std::get<Object>(v_)[key];
}

void Value::Push(Value v) {
  // Like operator[], anything else is replaced by a new container.
  if (!is_array()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
}

bool Value::operator==(const Value& o) const {
  if (type() != o.type()) return false;
  switch (type()) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return as_bool() == o.as_bool();
    case Type::kNumber:
      return as_number() == o.as_number();
    case Type::kString:
      return as_string() == o.as_string();
    case Type::kArray:
      return as_array() == o.as_array();
    case Type::kObject:
      return as_object() == o.as_object();
  }
  return false;
}

std::string_view Value::TypeName() const {
  switch (type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "null";
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character at the start of `s` as error messages show it, in single quotes.
std::string QuoteChar(std::string_view s) {
  // Needs at least one character; the calls of Invalid are made only after a check that the text
  // has not ended.
  unsigned char c = s[0];
  static const char kHex[] = "0123456789abcdef";
  auto hex_byte = [&](unsigned char b) {
    return std::string("'\\x") + kHex[b >> 4] + kHex[b & 15] + "'";
  };
  switch (c) {
    case '\'':
      return "'\\''";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  if (c < 0x80) return hex_byte(c);
  size_t len = 0;
  uint32_t r = base::DecodeRune(s, &len);
  if (r == base::kInvalidRune) return hex_byte(c);
  if (r < 0xA0 || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
    std::string q = "'\\u";
    for (int shift = 12; shift >= 0; shift -= 4) q += kHex[(r >> shift) & 15];
    return q + "'";
  }
  return "'" + std::string(s.substr(0, len)) + "'";
}

// The Read methods start with pos_ on the first character of their item and leave it just past the
// last. On failure they return false with err_ set, and each caller passes that false up at once,
// so the first error is the one reported.
class Reader {
 public:
  Reader(std::string_view s, const ParseOptions& options) : s_(s), options_(options) {}

  base::Result<Value> Run() {
    Value v;
    SkipSpace();
    if (!ReadValue(v, 0)) return base::Error(err_);
    if (!options_.allow_trailing) {
      SkipSpace();
      if (pos_ < s_.size()) {
        Invalid("after top-level value");
        return base::Error(err_);
      }
    }
    return v;
  }

 private:
  bool Eof() {
    err_ = "unexpected end of JSON input";
    return false;
  }
  bool Invalid(std::string_view context) {
    // The message quotes the character at pos_, so a caller must leave pos_ on the offending one.
    err_ = "invalid character " + QuoteChar(s_.substr(pos_)) + " " + std::string(context);
    return false;
  }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  bool ReadValue(Value& out, int depth) {
    if (pos_ >= s_.size()) return Eof();
    switch (s_[pos_]) {
      case '{':
      case '[':
        // The depth counts the containers already open, so a max_depth of 1 allows [1] and refuses
        // [[1]]. This also bounds the recursion.
        if (depth >= options_.max_depth) {
          err_ = "exceeded max depth";
          return false;
        }
        return s_[pos_] == '{' ? ReadObject(out, depth + 1) : ReadArray(out, depth + 1);
      case '"': {
        std::string s;
        if (!ReadString(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        // Set before the rest of the word is checked; if that fails, the callers drop the value.
        out = Value(true);
        return ReadLiteral("true");
      case 'f':
        out = Value(false);
        return ReadLiteral("false");
      case 'n':
        out = Value();
        return ReadLiteral("null");
      default:
        if (s_[pos_] == '-' || IsDigit(s_[pos_])) return ReadNumber(out);
        return Invalid("looking for beginning of value");
    }
  }

  bool ReadObject(Value& out, int depth) {
    ++pos_;
    Object obj;
    SkipSpace();
    // The empty object is accepted only here, before the loop. After a comma the loop insists on a
    // key, so {"a":1,} is an error; ReadArray refuses [1,] in the same way.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(obj));
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != '"') return Invalid("looking for beginning of object key string");
      std::string key;
      if (!ReadString(key)) return false;
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != ':') return Invalid("after object key");
      ++pos_;
      SkipSpace();
      Value v;
      if (!ReadValue(v, depth)) return false;
      // A repeated member replaces the earlier one, as the common decoders do.
      obj.insert_or_assign(std::move(key), std::move(v));
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        out = Value(std::move(obj));
        return true;
      }
      return Invalid("after object key:value pair");
    }
  }

  bool ReadArray(Value& out, int depth) {
    ++pos_;
    Array arr;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(arr));
      return true;
    }
    while (true) {
      SkipSpace();
      Value v;
      if (!ReadValue(v, depth)) return false;
      arr.push_back(std::move(v));
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        out = Value(std::move(arr));
        return true;
      }
      return Invalid("after array element");
    }
  }

  bool ReadLiteral(std::string_view word) {
    // Starts at 1 because ReadValue has matched the first letter. Letters after the word are left
    // to the caller: "truex" fails there, at the x.
    for (size_t i = 1; i < word.size(); ++i) {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != word[i]) {
        return Invalid("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    ++pos_;
    return true;
  }

  bool ReadNumber(Value& out) {
    size_t start = pos_;
    auto digits = [&] {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    };
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Invalid("in numeric literal");
    }
    // Nothing is read after a leading 0, so "01" gives 0 and leaves the 1, which the caller then
    // finds where a comma, a bracket or the end should be.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Invalid("after decimal point in numeric literal");
      digits();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!IsDigit(s_[pos_])) return Invalid("in exponent of numeric literal");
      digits();
    }
    // The text is kept rather than converted, so long integers and forms such as 1.0 are written
    // back as they were read.
    out = Value::NumberText(std::string(s_.substr(start, pos_ - start)));
    return true;
  }

  // Four hex digits after "\u".
  bool ReadHex4(uint32_t* r) {
    *r = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return Eof();
      int h = HexValue(s_[pos_]);
      if (h < 0) return Invalid("in \\u hexadecimal character escape");
      *r = *r * 16 + h;
      ++pos_;
    }
    return true;
  }

  // Reads a string literal; invalid UTF-8 and lone surrogates become U+FFFD.
  bool ReadString(std::string& out) {
    ++pos_;
    while (true) {
      size_t run = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = s_[pos_];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) return Eof();
      unsigned char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c >= 0x80) {
        size_t len = 0;
        uint32_t r = base::DecodeRune(s_.substr(pos_), &len);
        // Moves on by one byte only, so each undecodable byte gives a replacement of its own and
        // reading resumes at the next.
        if (r == base::kInvalidRune) {
          out.append(kReplacement);
          pos_ += 1;
        } else {
          out.append(s_.substr(pos_, len));
          pos_ += len;
        }
        continue;
      }
      ++pos_;  // the backslash
      if (pos_ >= s_.size()) return Eof();
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t r = 0;
          if (!ReadHex4(&r)) return false;
          if (r >= 0xD800 && r < 0xDC00) {
            size_t back = pos_;
            uint32_t low = 0;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (!ReadHex4(&low)) return false;
            }
            if (low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            } else {
              r = 0xFFFD;
              pos_ = back;  // the next escape stands on its own
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          base::AppendRune(out, r);
          break;
        }
        default:
          // Steps back onto the letter after the backslash, which the message is to quote.
          --pos_;
          return Invalid("in string escape code");
      }
    }
  }

  std::string_view s_;
  ParseOptions options_;
  size_t pos_ = 0;
  std::string err_;
};

}  // namespace

base::Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  return Reader(text, options).Run();
}

namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Characters from start to i are accepted but not yet copied. Each escape must flush them first
  // and then move start past the escaped character, or text would be lost or written twice.
  size_t start = 0, i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      if (std::string_view escape = base::ShortEscape(c); !escape.empty()) {
        out += escape;
      } else {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    size_t len = 0;
    uint32_t r = base::DecodeRune(s.substr(i), &len);
    // U+2028 and U+2029 may stand unescaped in JSON, but older JavaScript takes them for line ends
    // inside a string literal. An invalid sequence becomes an escaped U+FFFD, so the output stays
    // valid UTF-8.
    if (r == base::kInvalidRune || r == 0x2028 || r == 0x2029) {
      flush();
      out += r == base::kInvalidRune ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

void WriteValue(std::string& out, const Value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * lvl, ' ');
  };
  switch (v.type()) {
    case Value::Type::kNull:
      out += "null";
      return;
    case Value::Type::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Type::kNumber:
      out += v.as_number().Text();
      return;
    case Value::Type::kString:
      AppendQuoted(out, v.as_string());
      return;
    case Value::Type::kArray: {
      const Array& a = v.as_array();
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (indent > 0) newline(level + 1);
        WriteValue(out, a[i], indent, level + 1);
      }
      // The closing bracket gets its own line only after elements, so an empty array stays [] even
      // in indented output.
      if (indent > 0 && !a.empty()) newline(level);
      out.push_back(']');
      return;
    }
    case Value::Type::kObject: {
      const Object& o = v.as_object();
      out.push_back('{');
      bool first = true;
      for (const auto& [k, m] : o) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(level + 1);
        AppendQuoted(out, k);
        out.push_back(':');
        if (indent > 0) out.push_back(' ');
        WriteValue(out, m, indent, level + 1);
      }
      if (indent > 0 && !o.empty()) newline(level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string Write(const Value& v) {
  std::string out;
  WriteValue(out, v, 0, 0);
  return out;
}

std::string WriteIndented(const Value& v, int indent) {
  std::string out;
  // An indent of 0 or less gives the same single line as Write, without a space after the colons.
  WriteValue(out, v, indent < 0 ? 0 : indent, 0);
  return out;
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace morlisk::json
