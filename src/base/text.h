// Text helpers shared by every package: UTF-8, trimming and splitting, Base64, URL escapes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace morlisk::base {

inline constexpr uint32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the first rune of `s` and stores its byte length in `*len` (1 for an invalid byte,
// for which kInvalidRune is returned; 0 for an empty text).
uint32_t DecodeRune(std::string_view s, size_t* len);
// Appends the UTF-8 form of `rune` (U+FFFD for a value that is no scalar value).
void AppendRune(std::string& out, uint32_t rune);
// The backslash escape that C, JSON and YAML spell alike for `rune` (\" \\ \b \f \n \r \t);
// empty for any other rune, which each writer escapes in its own way.
std::string_view ShortEscape(uint32_t rune);
bool ValidUtf8(std::string_view s);
// Number of runes; an invalid byte counts as one.
size_t Utf8Length(std::string_view s);
// Replaces every invalid byte by U+FFFD.
std::string ToValidUtf8(std::string_view s);

std::string_view TrimSpace(std::string_view s);
// A text as a terminal may show it: line ends and tabs stay, every other control character
// (C0, DEL, C1), and every byte that is no UTF-8, becomes an escape ("\x1b", "\u009b"), so
// that input cannot move the cursor, set a title or hide text. A line longer than `max_line`
// bytes is cut there, with "... (%d bytes more)".
std::string Printable(std::string_view text, size_t max_line = 4096);
// The text without a UTF-8 byte order mark at its start.
std::string_view TrimBOM(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
// Splits at every occurrence of `sep` (an empty text gives one empty piece); an empty `sep`
// splits after every rune.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits at the first occurrence of `sep`; nullopt when there is none.
std::optional<std::pair<std::string, std::string>> Cut(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Case changes and comparison of ASCII letters; other bytes stay as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Lines of a text with LF or CRLF ends; a final line end gives no extra empty line.
std::vector<std::string> Lines(std::string_view s);
// A text cut to `max` bytes (at a rune boundary) followed by "..." when it is longer.
std::string Shorten(std::string_view s, size_t max);

// Base64, standard alphabet with padding, and the URL-safe alphabet (with padding unless
// `pad` is false). Decoding refuses characters of the other alphabet and wrong padding
// ("illegal base64 data at input byte %d") and skips line ends; URL-safe decoding takes the
// text with or without padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
std::string Base64UrlEncode(std::string_view data, bool pad = true);
Result<std::string> Base64UrlDecode(std::string_view text);

// URL escapes: QueryEscape writes a space as "+", PathEscape as "%20" and also escapes "/",
// PathSegmentsEscape keeps "/" between segments.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
std::string PathSegmentsEscape(std::string_view s);

// A parsed URL: scheme://[user[:password]@]host[:port]/path?query#fragment. A text without
// "//" after the scheme keeps the rest as its path ("mailto:x@y"); without a scheme the text
// is a path, whose first segment must not hold a colon. Errors are "invalid URL %q: ..."
// with any user information of the text replaced by "***".
struct Url {
  std::string scheme;
  std::string user;
  std::optional<std::string> password;
  std::string host;  // without the port; IPv6 without brackets
  std::string port;
  std::string path;  // unescaped
  std::string raw_query;
  std::string fragment;

  // The URL written back, with the user and password escaped; `redact` writes the user
  // information as "***".
  std::string String(bool redact = false) const;
  // host:port (brackets around IPv6).
  std::string HostPort() const;
};
Result<Url> ParseUrl(std::string_view s);
// Parses a query text into its values per key (keys sorted, values in order).
Result<std::map<std::string, std::vector<std::string>>> ParseQuery(std::string_view q);
// Writes values as a query text with sorted keys.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values);

}  // namespace morlisk::base
