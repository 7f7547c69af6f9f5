#include "base/text.h"

#include <algorithm>

#include "base/format.h"

namespace morlisk::base {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The white space of Unicode (the Zs, Zl and Zp runes and the controls that act as spaces).
bool IsSpaceRune(uint32_t r) {
  if (r < 0x80) return IsAsciiSpace(static_cast<unsigned char>(r));
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The start of the rune that ends just before `end`.
size_t LastRuneStart(std::string_view s, size_t end) {
  size_t start = end - 1;
  size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  size_t len = 0;
  DecodeRune(s.substr(start, end - start), &len);
  // An invalid sequence counts its last byte alone.
  return start + len == end ? start : end - 1;
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeBase64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

Error Base64Error(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

// Decodes in quanta of four symbols; line ends are skipped wherever they stand. Padding, when
// present, must complete the last quantum and may be followed only by line ends.
Result<std::string> DecodeBase64(std::string_view text, const char* alphabet,
                                 bool padding_required) {
  int8_t table[256];
  std::fill(std::begin(table), std::end(table), -1);
  for (int k = 0; k < 64; ++k) table[static_cast<uint8_t>(alphabet[k])] = static_cast<int8_t>(k);

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t quantum = 0;
  int count = 0;  // symbols in the current quantum
  size_t quantum_start = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int8_t v = table[c];
    if (v < 0) return Base64Error(i);
    if (count == 0) quantum_start = i;
    quantum = quantum << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(quantum >> 16 & 0xFF);
      out += static_cast<char>(quantum >> 8 & 0xFF);
      out += static_cast<char>(quantum & 0xFF);
      quantum = 0;
      count = 0;
    }
  }
  if (i == text.size()) {
    if (count == 0) return out;
    if (count == 1 || padding_required) return Base64Error(quantum_start);
  } else {
    // Padding at `i`: it must fill the quantum up to four symbols.
    if (count < 2) return Base64Error(i);
    int wanted = 4 - count;
    for (; i < text.size() && wanted > 0; ++i) {
      unsigned char c = text[i];
      if (c == '\r' || c == '\n') continue;
      if (c != '=') return Base64Error(i);
      --wanted;
    }
    if (wanted > 0) return Base64Error(text.size());
    for (; i < text.size(); ++i) {
      if (text[i] != '\r' && text[i] != '\n') return Base64Error(i);
    }
  }
  quantum <<= 6 * (4 - count);
  out += static_cast<char>(quantum >> 16 & 0xFF);
  if (count == 3) out += static_cast<char>(quantum >> 8 & 0xFF);
  return out;
}

enum class EscapeMode { kPath, kPathSegment, kUserPassword, kQueryComponent, kFragment };

bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case EscapeMode::kPath:
          return c == '?';
        case EscapeMode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case EscapeMode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case EscapeMode::kQueryComponent:
          return true;
        case EscapeMode::kFragment:
          return false;
      }
      return true;
    default:
      break;
  }
  if (mode == EscapeMode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape %q", s.substr(i, 3));
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The text with the user information of a "scheme://user:pass@host" form replaced, so that a
// refused URL never shows a password in its error.
std::string RedactRaw(std::string_view s) {
  size_t start = s.find("://");
  if (start == std::string_view::npos) return std::string(s);
  start += 3;
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = s.size();
  size_t at = s.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(s);
  return std::string(s.substr(0, start)) + "***" + std::string(s.substr(start + at));
}

Error UrlError(std::string_view raw, std::string_view why) {
  return Errorf("invalid URL %q: %s", RedactRaw(raw), why);
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool ValidHostByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '<':
    case '>':
    case '"':
    case '{':
    case '}':
    case '|':
    case '\\':
    case '^':
    case '`':
    case '/':
    case '?':
    case '#':
    case '@':
    case '[':
    case ']':
      return false;
    default:
      return true;
  }
}

Result<void> ParseAuthority(std::string_view raw, std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    host = authority.substr(at + 1);
    size_t colon = info.find(':');
    auto user = Unescape(info.substr(0, colon), false);
    if (!user.ok()) return UrlError(raw, user.error().Text());
    u.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = Unescape(info.substr(colon + 1), false);
      if (!pass.ok()) return UrlError(raw, pass.error().Text());
      u.password = std::move(*pass);
    }
  }
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return UrlError(raw, "missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return UrlError(raw, Format("invalid port %q after host", rest));
      port = rest.substr(1);
      has_port = true;
    }
    host = host.substr(1, close - 1);
    for (char c : host) {
      if (HexValue(c) < 0 && c != ':' && c != '.' && c != '%') {
        return UrlError(raw, Format("invalid IPv6 host %q", host));
      }
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      has_port = true;
      host = host.substr(0, colon);
    }
    for (char c : host) {
      if (!ValidHostByte(static_cast<unsigned char>(c))) {
        return UrlError(raw, Format("invalid character %q in host name", std::string(1, c)));
      }
    }
  }
  if (has_port) {
    bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
      return UrlError(raw, Format("invalid port %q after host", ":" + std::string(port)));
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return Ok();
}

}  // namespace

uint32_t DecodeRune(std::string_view s, size_t* len) {
  if (s.empty()) {
    *len = 0;
    return kInvalidRune;
  }
  *len = 1;
  unsigned char c0 = s[0];
  if (c0 < 0x80) return c0;
  size_t n;
  uint32_t rune;
  uint32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, rune = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, rune = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, rune = c0 & 0x07, min = 0x10000;
  } else {
    return kInvalidRune;
  }
  if (s.size() < n) return kInvalidRune;
  for (size_t k = 1; k < n; ++k) {
    unsigned char c = s[k];
    if (!IsContinuation(c)) return kInvalidRune;
    rune = rune << 6 | (c & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalidRune;
  *len = n;
  return rune;
}

std::string_view ShortEscape(uint32_t rune) {
  switch (rune) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

void AppendRune(std::string& out, uint32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = 0xFFFD;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | rune >> 6);
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | rune >> 12);
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | rune >> 18);
    out += static_cast<char>(0x80 | (rune >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (rune >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    if (DecodeRune(s.substr(i), &n) == kInvalidRune) return false;
    i += n;
  }
  return true;
}

size_t Utf8Length(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 0;
    DecodeRune(s.substr(i), &n);
    i += n;
    ++count;
  }
  return count;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 0;
    if (DecodeRune(s.substr(i), &n) == kInvalidRune) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string Printable(std::string_view text, size_t max_line) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  size_t line_start = 0;  // in `out`
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      out += '\n';
      line_start = out.size();
      ++i;
      continue;
    }
    if (out.size() - line_start >= max_line) {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      out += Format("... (%d bytes more)", end - i);
      i = end;
      continue;
    }
    size_t len = 0;
    uint32_t r = DecodeRune(text.substr(i), &len);
    if (r == kInvalidRune || (r < 0x20 && r != '\t') || r == 0x7f) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else if (r >= 0x80 && r < 0xa0) {
      out += "\\u00";
      out += kHex[r >> 4];
      out += kHex[r & 15];
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

std::string_view TrimBOM(std::string_view s) {
  return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s;
}

std::string_view TrimSpace(std::string_view s) {
  // ASCII, the common case, needs no decoding.
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  size_t start = 0;
  while (start < s.size()) {
    if (ascii(s[start])) {
      if (!IsSpaceRune(static_cast<unsigned char>(s[start]))) break;
      ++start;
      continue;
    }
    size_t n = 0;
    uint32_t r = DecodeRune(s.substr(start), &n);
    if (!IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    if (ascii(s[end - 1])) {
      if (!IsSpaceRune(static_cast<unsigned char>(s[end - 1]))) break;
      --end;
      continue;
    }
    size_t rune_start = LastRuneStart(s, end);
    size_t n = 0;
    uint32_t r = DecodeRune(s.substr(rune_start, end - rune_start), &n);
    if (!IsSpaceRune(r)) break;
    end = rune_start;
  }
  return s.substr(start, end - start);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      size_t n = 0;
      DecodeRune(s.substr(i), &n);
      parts.emplace_back(s.substr(i, n));
      i += n;
    }
    return parts;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

std::optional<std::pair<std::string, std::string>> Cut(std::string_view s, std::string_view sep) {
  size_t at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(s.substr(0, at)), std::string(s.substr(at + sep.size())));
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Like an empty separator: `to` goes before every rune and at the end.
    for (const std::string& rune : Split(s, "")) {
      out += to;
      out += rune;
    }
    out += to;
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::string Shorten(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = 0;
  while (cut < s.size()) {
    size_t n = 0;
    DecodeRune(s.substr(cut), &n);
    if (cut + n > max) break;
    cut += n;
  }
  return std::string(s.substr(0, cut)) + "...";
}

std::string Base64Encode(std::string_view data) { return EncodeBase64(data, kStdAlphabet, true); }

Result<std::string> Base64Decode(std::string_view text) {
  return DecodeBase64(text, kStdAlphabet, true);
}

std::string Base64UrlEncode(std::string_view data, bool pad) {
  return EncodeBase64(data, kUrlAlphabet, pad);
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  return DecodeBase64(text, kUrlAlphabet, false);
}

std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::kPathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string PathSegmentsEscape(std::string_view s) {
  std::vector<std::string> segments = Split(s, "/");
  for (std::string& segment : segments) segment = PathEscape(segment);
  return Join(segments, "/");
}

std::string Url::String(bool redact) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  bool has_user = !user.empty() || password.has_value();
  if (!scheme.empty() && host.empty() && !has_user && port.empty() && !path.empty() &&
      path[0] != '/') {
    // No authority: the rest stands after the scheme as it is (as in "mailto:x@y").
    return out + Escape(path, EscapeMode::kPath) + (raw_query.empty() ? "" : "?" + raw_query) +
           (fragment.empty() ? "" : "#" + Escape(fragment, EscapeMode::kFragment));
  }
  if (!scheme.empty() || !host.empty() || has_user) {
    if (!host.empty() || !path.empty() || has_user) out += "//";
    if (has_user) {
      if (redact) {
        out += "***";
      } else {
        out += Escape(user, EscapeMode::kUserPassword);
        if (password) out += ":" + Escape(*password, EscapeMode::kUserPassword);
      }
      out += "@";
    }
    out += HostPort();
  }
  if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
  out += Escape(path, EscapeMode::kPath);
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, EscapeMode::kFragment);
  return out;
}

std::string Url::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

Result<Url> ParseUrl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return UrlError(s, "invalid control character in URL");
  }
  Url u;
  std::string_view rest = s;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto fragment = Unescape(rest.substr(hash + 1), false);
    if (!fragment.ok()) return UrlError(s, fragment.error().Text());
    u.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  size_t colon = rest.find(':');
  if (colon == 0) return UrlError(s, "missing protocol scheme");
  if (colon != std::string_view::npos && ValidScheme(rest.substr(0, colon))) {
    u.scheme = ToLower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    TRY(ParseAuthority(s, authority, u));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (u.scheme.empty()) {
    size_t first_colon = rest.find(':');
    if (first_colon != std::string_view::npos && first_colon < rest.find('/')) {
      return UrlError(s, "first path segment in URL cannot contain colon");
    }
  }
  auto path = Unescape(rest, false);
  if (!path.ok()) return UrlError(s, path.error().Text());
  u.path = std::move(*path);
  return u;
}

Result<std::map<std::string, std::vector<std::string>>> ParseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> values;
  for (const std::string& pair : Split(q, "&")) {
    if (pair.empty()) continue;
    if (pair.find(';') != std::string::npos) return Error("invalid semicolon separator in query");
    auto kv = Cut(pair, "=");
    std::string_view raw_key = kv ? std::string_view(kv->first) : std::string_view(pair);
    std::string_view raw_value = kv ? std::string_view(kv->second) : std::string_view();
    ASSIGN_OR_RETURN(std::string key, QueryUnescape(raw_key));
    ASSIGN_OR_RETURN(std::string value, QueryUnescape(raw_value));
    values[key].push_back(std::move(value));
  }
  return values;
}

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string escaped_key = QueryEscape(key);
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += escaped_key + "=" + QueryEscape(value);
    }
  }
  return out;
}

}  // namespace morlisk::base
