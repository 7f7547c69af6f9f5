/*
 * Implements the byte-level text work behind the parser: shortening, unquoting, lower-casing and
 * pattern matching. All of it treats text as UTF-8 held in byte strings, so sizes and offsets are
 * in bytes. Unquote reports bad input to its caller as an error, while Compile and Match end the
 * process when a fixed pattern itself is unusable. Compile makes the patterns that callers keep
 * and then hand to Match.
 */
#include "corvinth/text.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::corvinth {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Surrogates, D800 to DFFF, are no characters of their own and have no valid UTF-8 form.
bool ValidRune(uint32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

}  // namespace

std::string Cut80(std::string_view s) {
  if (s.size() <= 80) return std::string(s);
  // 77 bytes and the three dots make 80, so the result is never longer than the limit. With a
  // three-byte character at bytes 75 to 77, s[77] and s[76] are continuation bytes, end stops at
  // 75 and the result has 78 bytes.
  size_t end = 77;
  // Never cut inside a character, so that the message stays valid UTF-8.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

base::Result<std::string> Unquote(std::string_view q) {
  auto syntax = [] { return base::Error("invalid syntax"); };
  // The size check also refuses a lone quote, which would otherwise count as both the opening and
  // the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return syntax();
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\n' || c == '"') return syntax();
    if (c != '\\') {
      // The plain bytes up to the next escape, at once.
      size_t end = i + 1;
      while (end < s.size() && s[end] != '\\' && s[end] != '"' && s[end] != '\n') ++end;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    // A backslash as the last inner byte means that the closing quote was itself escaped, as in
    // "a\", so the literal never ended.
    if (i + 1 >= s.size()) return syntax();
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // Checked before the digits are read, so that s[i + k] stays inside the text.
        if (i + n > s.size()) return syntax();
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = HexValue(s[i + k]);
          if (h < 0) return syntax();
          v = v << 4 | static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (!ValidRune(v)) return syntax();
          base::AppendRune(out, v);
        }
        break;
      }
      default: {
        // What remains is octal with exactly three digits, the first of them already in e. \101
        // gives 1, 8, 65, which is 'A'; \400 gives 256 and is refused, as it does not fit in a
        // byte.
        if (e < '0' || e > '7') return syntax();
        if (i + 2 > s.size()) return syntax();
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return syntax();
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return syntax();
        i += 2;
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

// The result can differ in length from the input, so offsets into one do not hold for the other:
// the Kelvin sign takes three bytes and its lower case, 'k', one.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t r = base::DecodeRune(s.substr(i), &n);
    if (r == base::kInvalidRune) {
      out += s[i];
      ++i;
      continue;
    }
    base::AppendRune(out, static_cast<uint32_t>(u_tolower(static_cast<UChar32>(r))));
    i += n;
  }
  return out;
}

bool Match(const re2::RE2& re, std::string_view text, std::vector<std::string>* groups,
           size_t* start, size_t* end) {
  // The fixed patterns have few groups: no allocation for a line that does not match.
  constexpr int kMax = 16;
  int n = re.NumberOfCapturingGroups();
  // Without `groups` only the whole match is asked for, which spares RE2 the work of finding the
  // groups. With it, a pattern may have at most 15 groups, as group 0 takes one of the 16 places.
  int want = groups != nullptr ? n + 1 : 1;
  if (want > kMax) {
    std::fprintf(stderr, "corvinth: pattern with too many groups: %s\n", re.pattern().c_str());
    std::abort();
  }
  re2::StringPiece pieces[kMax];
  re2::StringPiece input(text.data(), text.size());
  // On a failed match `groups`, `start` and `end` keep their earlier contents, so callers must
  // look at the result first.
  if (!re.Match(input, 0, input.size(), re2::RE2::UNANCHORED, pieces, want)) return false;
  if (groups != nullptr) {
    // The strings of `groups` are reused: callers that match line after line allocate less.
    groups->resize(static_cast<size_t>(n) + 1);
    for (int i = 0; i <= n; ++i) {
      if (pieces[i].data() != nullptr) {
        (*groups)[i].assign(pieces[i].data(), pieces[i].size());
      } else {
        (*groups)[i].clear();
      }
    }
  }
  // The pieces point into `text` itself, so the difference of the pointers is a byte offset. The
  // end is exclusive: digits matched in "ab12" give 2 and 4.
  size_t at = static_cast<size_t>(pieces[0].data() - text.data());
  if (start != nullptr) *start = at;
  if (end != nullptr) *end = at + pieces[0].size();
  return true;
}

// The caller owns the result. Patterns kept in function-local statics are compiled on first use
// and live until the process ends.
const re2::RE2* Compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto* re = new re2::RE2(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    std::fprintf(stderr, "corvinth: bad fixed pattern %s: %s\n", std::string(pattern).c_str(),
                 re->error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace morlisk::corvinth
