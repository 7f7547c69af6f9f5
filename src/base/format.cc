#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace morlisk::base {
namespace {

struct Spec {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
};

// Widths and precisions beyond this are refused, so that a stray number in a format cannot
// ask for gigabytes of padding.
constexpr int kMaxWidth = 1000000;

bool IsNumber(const Arg& a) {
  return a.kind() == Arg::Kind::kSigned || a.kind() == Arg::Kind::kUnsigned ||
         a.kind() == Arg::Kind::kFloat;
}

bool IsFinite(const Arg& a) { return a.kind() != Arg::Kind::kFloat || std::isfinite(a.d()); }

std::string Pad(std::string s, const Spec& spec, bool number, bool finite) {
  if (spec.width < 0) return s;
  size_t len = Utf8Length(s);
  if (len >= static_cast<size_t>(spec.width)) return s;
  size_t fill = spec.width - len;
  if (spec.minus) return s + std::string(fill, ' ');
  if (spec.zero && finite) {
    // Zeros go after the sign of a number.
    size_t at = (number && !s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(at, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + s;
}

// The first `runes` runes of `s`.
std::string_view Truncate(std::string_view s, int runes) {
  if (runes < 0) return s;
  size_t at = 0;
  for (int k = 0; k < runes && at < s.size(); ++k) {
    size_t n = 0;
    DecodeRune(s.substr(at), &n);
    at += n;
  }
  return s.substr(0, at);
}

std::string Printf(const char* format, int precision, double d) {
  int n = std::snprintf(nullptr, 0, format, precision, d);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, precision, d);
  out.resize(static_cast<size_t>(n));
  return out;
}

// A float for %f, %e, %g and %v: the printf forms when a precision or %f/%e asks for digits,
// else the shortest form. Infinities and NaN are always written as words.
std::string Float(double d, char verb, const Spec& spec) {
  if (!std::isfinite(d)) return FormatFloat(d);
  std::string s;
  if (verb == 'f' || verb == 'F') {
    s = Printf("%.*f", spec.precision < 0 ? 6 : spec.precision, d);
  } else if (verb == 'e') {
    s = Printf("%.*e", spec.precision < 0 ? 6 : spec.precision, d);
  } else if (spec.precision >= 0) {
    s = Printf("%.*g", spec.precision == 0 ? 1 : spec.precision, d);
  } else {
    s = FormatFloat(d, 6);  // %v of a float is its %g form
  }
  if (spec.plus && s[0] != '-') s = "+" + s;
  return s;
}

std::string Plain(const Arg& a, char verb, const Spec& spec) {
  bool float_verb = verb == 'f' || verb == 'F' || verb == 'e' || verb == 'g';
  switch (a.kind()) {
    case Arg::Kind::kText:
    case Arg::Kind::kError:
      return std::string(Truncate(a.text(), spec.precision));
    case Arg::Kind::kSigned: {
      if (float_verb) return Float(static_cast<double>(a.i()), verb, spec);
      std::string s = std::to_string(a.i());
      if (spec.plus && a.i() >= 0) s = "+" + s;
      return s;
    }
    case Arg::Kind::kUnsigned: {
      if (float_verb) return Float(static_cast<double>(a.u()), verb, spec);
      std::string s = std::to_string(a.u());
      return spec.plus ? "+" + s : s;
    }
    case Arg::Kind::kFloat:
      return Float(a.d(), verb, spec);
    case Arg::Kind::kBool:
      return a.u() ? "true" : "false";
    case Arg::Kind::kList: {
      std::string s = "[";
      for (size_t i = 0; i < a.list().size(); ++i) {
        if (i) s += ' ';
        s += verb == 'q' ? Quote(a.list()[i]) : a.list()[i];
      }
      return s + "]";
    }
  }
  return "";
}

std::string Hex(const Arg& a, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  auto hex = [digits](uint64_t v) {
    std::string out;
    do {
      out.insert(out.begin(), digits[v & 15]);
      v >>= 4;
    } while (v != 0);
    return out;
  };
  switch (a.kind()) {
    case Arg::Kind::kSigned:
      // The magnitude in unsigned arithmetic, so that the most negative value has one too.
      if (a.i() < 0) return "-" + hex(0 - static_cast<uint64_t>(a.i()));
      return hex(static_cast<uint64_t>(a.i()));
    case Arg::Kind::kUnsigned:
    case Arg::Kind::kBool:
      return hex(a.u());
    case Arg::Kind::kFloat:
      return FormatFloat(a.d());  // hex floats are never wanted in messages
    default: {
      std::string out;
      for (unsigned char c : a.text()) {
        out += digits[c >> 4];
        out += digits[c & 15];
      }
      return out;
    }
  }
}

// Reads a decimal number at `*j`; false when it is too large.
bool Number(std::string_view f, size_t* j, int* out) {
  int v = 0;
  bool ok = true;
  while (*j < f.size() && f[*j] >= '0' && f[*j] <= '9') {
    if (ok) v = v * 10 + (f[*j] - '0');
    if (v > kMaxWidth) ok = false;
    ++*j;
  }
  *out = v;
  return ok;
}

// A width or precision given by an argument ("*"); nullopt when it is no fitting number.
std::optional<int> StarArg(const Arg& a) {
  int64_t v;
  if (a.kind() == Arg::Kind::kSigned) {
    v = a.i();
  } else if (a.kind() == Arg::Kind::kUnsigned && a.u() <= static_cast<uint64_t>(kMaxWidth)) {
    v = static_cast<int64_t>(a.u());
  } else {
    return std::nullopt;
  }
  if (v > kMaxWidth || v < -kMaxWidth) return std::nullopt;
  return static_cast<int>(v);
}

std::string Run(std::string_view f, const std::vector<Arg>& args, std::optional<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    size_t j = i + 1;
    for (; j < f.size(); ++j) {
      if (f[j] == '-')
        spec.minus = true;
      else if (f[j] == '0')
        spec.zero = true;
      else if (f[j] == '+')
        spec.plus = true;
      else if (f[j] == ' ' || f[j] == '#')
        continue;
      else
        break;
    }
    bool bad_width = false, bad_precision = false;
    if (j < f.size() && f[j] == '*') {
      ++j;
      std::optional<int> w = next < args.size() ? StarArg(args[next++]) : std::nullopt;
      if (!w) {
        bad_width = true;
      } else if (*w < 0) {
        spec.minus = true;
        spec.width = -*w;
      } else {
        spec.width = *w;
      }
    } else if (j < f.size() && f[j] >= '0' && f[j] <= '9') {
      bad_width = !Number(f, &j, &spec.width);
    }
    if (j < f.size() && f[j] == '.') {
      ++j;
      if (j < f.size() && f[j] == '*') {
        ++j;
        std::optional<int> p = next < args.size() ? StarArg(args[next++]) : std::nullopt;
        if (!p) {
          bad_precision = true;
        } else {
          // A negative precision counts as none.
          spec.precision = *p < 0 ? -1 : *p;
        }
      } else {
        bad_precision = !Number(f, &j, &spec.precision);
      }
    }
    if (bad_width) {
      out += "%!(BADWIDTH)";
      spec.width = -1;
    }
    if (bad_precision) {
      out += "%!(BADPREC)";
      spec.precision = -1;
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    std::string piece;
    switch (verb) {
      case 'q':
        piece = (a.kind() == Arg::Kind::kText || a.kind() == Arg::Kind::kError)
                    ? Quote(Truncate(a.text(), spec.precision))
                    : Plain(a, verb, spec);
        break;
      case 'x':
      case 'X':
        piece = Hex(a, verb == 'X');
        break;
      case 'w':
        if (wrapped != nullptr && !wrapped->has_value() && a.err().has_value()) *wrapped = a.err();
        piece = Plain(a, verb, spec);
        break;
      default:
        piece = Plain(a, verb, spec);
    }
    out += Pad(std::move(piece), spec, IsNumber(a) && verb != 'q', IsFinite(a));
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += Plain(args[k], 'v', Spec{});
    }
    out += ")";
  }
  return out;
}

// Runes that print as nothing or can disguise the text around them: C1 controls, spaces other
// than the ASCII one, format characters (zero-width and direction marks), separators, private
// use and noncharacters. They are written as \u escapes so that a quoted value shows what it is.
bool Invisible(uint32_t r) {
  if (r < 0xA0) return r >= 0x80;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x61C:
    case 0x1680:
    case 0x180E:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  return (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
         (r >= 0x205F && r <= 0x206F) || (r >= 0xE000 && r <= 0xF8FF) ||
         (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000 ||
         (r & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string FormatArgs(std::string_view format, const std::vector<Arg>& args) {
  return Run(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, const std::vector<Arg>& args) {
  std::optional<Error> wrapped;
  std::string text = Run(format, args, &wrapped);
  if (wrapped) return Error(std::move(text), *wrapped);
  return Error(std::move(text));
}

std::string Quote(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = 0;
    uint32_t rune = DecodeRune(s.substr(i), &n);
    if (rune == kInvalidRune) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
      i += 1;
      continue;
    }
    i += n;
    std::string_view escape = ShortEscape(rune);
    if (rune == '\a') escape = "\\a";
    if (rune == '\v') escape = "\\v";
    if (!escape.empty()) {
      out += escape;
      continue;
    }
    if (rune < 0x20 || rune == 0x7f) {
      out += "\\x";
      out += digits[rune >> 4];
      out += digits[rune & 15];
    } else if (Invisible(rune)) {
      char buf[16];
      if (rune < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", rune);
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", rune);
      }
      out += buf;
    } else {
      out.append(s.substr(i - n, n));
    }
  }
  out += '"';
  return out;
}

namespace {

// FormatFloat at the width of F: to_chars gives the shortest digits that read back to an F.
template <class F>
std::string FloatText(F d, int exp_limit) {
  if (d != d) return "NaN";
  if (d == 1.0 / 0.0) return "+Inf";
  if (d == -1.0 / 0.0) return "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like [-]D[.DDD]e[+-]XX
  bool neg = sci[0] == '-';
  std::string body = neg ? sci.substr(1) : sci;
  size_t e = body.find('e');
  std::string mant = body.substr(0, e);
  int exp = std::stoi(body.substr(e + 1));
  std::string digs;
  for (char c : mant)
    if (c != '.') digs += c;
  std::string out;
  if (d == 0) {
    out = "0";
  } else if (exp < -4 || exp >= exp_limit) {
    out = digs.substr(0, 1);
    if (digs.size() > 1) out += "." + digs.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    out = "0." + std::string(-exp - 1, '0') + digs;
  } else if (static_cast<int>(digs.size()) <= exp + 1) {
    out = digs + std::string(exp + 1 - digs.size(), '0');
  } else {
    out = digs.substr(0, exp + 1) + "." + digs.substr(exp + 1);
  }
  if (neg) out = "-" + out;
  return out;
}

}  // namespace

std::string FormatFloat(double d, int exp_limit) { return FloatText(d, exp_limit); }

std::string FormatFloat32(float f, int exp_limit) { return FloatText(f, exp_limit); }

}  // namespace morlisk::base
