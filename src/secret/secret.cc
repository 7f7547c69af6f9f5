/*
 * Collects secret values, puts them into texts in place of {{secret.NAME}} placeholders, and takes
 * them out again from what is printed. Names lists the placeholders in use, Read or ReadFrom looks
 * names up and returns a Values, Fill and FillJSON insert them, and Hide swaps the known forms of
 * a value for (secret NAME). Writer applies Hide to streamed output, line by line. The data of a
 * Values does not change after construction, so its list of forms is worked out once and kept.
 */
#include "secret/secret.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "model/errors.h"

namespace morlisk::secret {

namespace {

// The one group captures the name. Blanks inside the braces are allowed, so {{ secret.A }} and
// {{secret.A}} mean the same.
const RE2& placeholder() {
  static const RE2* re = new RE2(R"(\{\{\s*secret\.([A-Za-z_][A-Za-z0-9_]*)\s*\}\})");
  return *re;
}

// One replacement of Hide: a text to find and the name it stands for.
struct pair {
  std::string value;
  std::string name;
};

// The form a value takes inside a URL path written whole (slashes kept, as a path's escaping
// writes it).
std::string urlPathForm(const std::string& v) {
  base::Url u;
  u.path = "/" + v;
  return u.String().substr(1);
}

std::string trimQuotes(std::string s) {
  size_t start = s.find_first_not_of('"');
  if (start == std::string::npos) return "";
  size_t end = s.find_last_not_of('"');
  return s.substr(start, end - start + 1);
}

std::vector<pair> pairsOf(const std::map<std::string, std::string>& values) {
  std::set<std::pair<std::string, std::string>> seen;  // (name, text)
  std::vector<pair> pairs;
  auto add = [&](const std::string& name, std::string text) {
    if (text.empty()) return;
    if (!seen.emplace(name, text).second) return;
    pairs.push_back(pair{std::move(text), name});
  };
  for (const auto& [name, v] : values) {
    if (v.empty()) continue;
    add(name, v);
    add(name, trimQuotes(json::QuoteString(v)));
    add(name, base::QueryEscape(v));
    add(name, base::PathEscape(v));
    add(name, base::PathSegmentsEscape(v));
    add(name, urlPathForm(v));
    add(name, StrictPercentForm(v));
    add(name, base::ReplaceAll(v, "'", "''"));
    // Inside a MySQL or MariaDB string literal a backslash is doubled as well.
    add(name, base::ReplaceAll(base::ReplaceAll(v, "\\", "\\\\"), "'", "''"));
    add(name, base::Base64Encode(v));
    add(name, base::Base64UrlEncode(v, true));
    // Output may show a multi-line value one line at a time, and Writer can pass it on that way,
    // so its lines are forms of their own. Shorter lines are left out, as they could match
    // ordinary text.
    if (v.find('\n') != std::string::npos) {
      for (const std::string& line : base::Split(v, "\n")) {
        std::string_view trimmed = base::TrimSpace(line);
        if (trimmed.size() >= 16) add(name, std::string(trimmed));
      }
    }
  }
  // Longest first, so that a value is replaced whole before a shorter one inside it can match:
  // with abcdefgh and abcdefgh-1 both known, no -1 is left over. Name and text settle ties, which
  // keeps the result stable.
  std::sort(pairs.begin(), pairs.end(), [](const pair& a, const pair& b) {
    if (a.value.size() != b.value.size()) return a.value.size() > b.value.size();
    std::string ka = a.name + a.value;
    std::string kb = b.name + b.value;
    return ka < kb;
  });
  return pairs;
}

base::Error missingError(const std::vector<std::string>& missing, const std::string& hint) {
  return model::Errorf("missing secret(s): %s. %s", base::Join(missing, ", "), hint);
}

// Reads a secrets file: a missing one is empty, any other failure is returned as it is.
base::Result<std::map<std::string, std::string>> readFile(const std::string& path) {
  if (path.empty()) return std::map<std::string, std::string>{};
  struct stat st;
  bool stat_ok = ::stat(path.c_str(), &st) == 0;
  if (!stat_ok && errno == ENOENT) return std::map<std::string, std::string>{};
  ASSIGN_OR_RETURN(std::string text, base::ReadRegularFile(path));
  // Read permission for group or others only brings a warning on stderr, and the file is still
  // used: 0640 warns, 0600 does not.
  if (stat_ok && S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::cerr << base::Format(
        "warning: other users can read the secrets file %s; make it private with: chmod 600 %s\n",
        path, path);
  }
  return ParseFile(text);
}

base::Result<Values> readWith(const std::vector<std::string>& names, const std::string& path,
                              bool use_env, const std::string& hint, Values* found) {
  // Cleared before the file is read, so a failure leaves no old values with the caller.
  if (found != nullptr) *found = Values();
  ASSIGN_OR_RETURN(auto file, readFile(path));
  std::map<std::string, std::string> values;
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    std::string value;
    if (use_env) {
      // The environment wins over the file, but a variable set to nothing counts as unset and the
      // file is tried.
      if (const char* env = std::getenv(name.c_str()); env != nullptr) value = env;
    }
    if (value.empty()) {
      if (auto it = file.find(name); it != file.end()) value = it->second;
    }
    if (value.empty()) {
      // Missing names are gathered so that one error lists them all; a value that is too short
      // ends the call at once, and then found stays empty.
      missing.push_back(name);
    } else if (value.size() < kMinLength) {
      return model::Errorf("the secret %s has less than %d characters: Morlisk could not hide it",
                           name, kMinLength);
    } else {
      values[name] = value;
    }
  }
  Values result(std::move(values));
  if (!missing.empty()) {
    // The values that were found are handed out even though the call fails.
    if (found != nullptr) *found = result;
    return missingError(missing, hint);
  }
  return result;
}

std::string settingOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

}  // namespace

std::string StrictPercentForm(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127 could be negative as a plain char and index kHex
  // out of range. A slash, 0x2F, gives %2F.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The values must not change once Pairs has run, as the list is not built again. call_once lets
// several threads hide texts with the same object: one builds the list and the others wait for it.
struct Values::Shared {
  std::map<std::string, std::string> values;
  mutable std::once_flag once;
  mutable std::vector<pair> pairs;

  const std::vector<pair>& Pairs() const {
    std::call_once(once, [this] { pairs = pairsOf(values); });
    return pairs;
  }
};

Values::Values(std::map<std::string, std::string> values) {
  auto shared = std::make_shared<Shared>();
  shared->values = std::move(values);
  shared_ = std::move(shared);
}

size_t Values::size() const { return shared_ == nullptr ? 0 : shared_->values.size(); }

const std::string* Values::Get(std::string_view name) const {
  if (shared_ == nullptr) return nullptr;
  auto it = shared_->values.find(std::string(name));
  return it == shared_->values.end() ? nullptr : &it->second;
}

std::vector<std::string> Values::Names() const {
  if (shared_ == nullptr) return {};
  return base::SortedKeys(shared_->values);
}

Values Values::With(const Values& other) const {
  std::map<std::string, std::string> merged;
  if (shared_ != nullptr) merged = shared_->values;
  if (other.shared_ != nullptr) {
    for (const auto& [k, v] : other.shared_->values) merged[k] = v;
  }
  return Values(std::move(merged));
}

std::string Values::Fill(std::string_view text) const {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  // The pattern cannot match an empty text, so pos moves forward on each pass. With A set to xyz,
  // p={{secret.A}} matches from 2 to 14 and gives p=xyz.
  while (pos <= text.size() &&
         placeholder().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    size_t start = groups[0].data() - text.data();
    size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    const std::string* value = Get(std::string_view(groups[1].data(), groups[1].size()));
    if (value != nullptr) {
      out += *value;
    } else {
      out.append(text.substr(start, end - start));
    }
    // The search goes on in the input, not in the output, so a placeholder inside an inserted
    // value is not filled in turn.
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Works on the parsed tree, so a quote or backslash in a value cannot break the JSON around it.
// Object keys are copied as they are.
json::Value Values::FillJSON(const json::Value& v) const {
  switch (v.type()) {
    case json::Value::Type::kString:
      return json::Value(Fill(v.as_string()));
    case json::Value::Type::kArray: {
      json::Array a;
      a.reserve(v.as_array().size());
      for (const json::Value& e : v.as_array()) a.push_back(FillJSON(e));
      return json::Value(std::move(a));
    }
    case json::Value::Type::kObject: {
      json::Object o;
      for (const auto& [k, e] : v.as_object()) o.emplace(k, FillJSON(e));
      return json::Value(std::move(o));
    }
    default:
      return v;
  }
}

std::string Values::Hide(std::string_view text) const {
  if (empty() || text.empty()) return std::string(text);
  // Hidden parts are set apart, so that a shorter value never matches inside a replacement.
  struct Piece {
    std::string text;
    bool hidden;
  };
  std::vector<Piece> pieces = {{std::string(text), false}};
  for (const pair& p : shared_->Pairs()) {
    std::vector<Piece> next;
    for (Piece& piece : pieces) {
      if (piece.hidden || piece.text.find(p.value) == std::string::npos) {
        next.push_back(std::move(piece));
        continue;
      }
      size_t pos = 0;
      // With abcdefgh as the value of P, the text x=abcdefgh; splits into x=, (secret P) and the
      // semicolon. The search moves on each time because pairsOf adds no empty text.
      while (true) {
        size_t at = piece.text.find(p.value, pos);
        if (at == std::string::npos) break;
        if (at > pos) next.push_back({piece.text.substr(pos, at - pos), false});
        next.push_back({"(secret " + p.name + ")", true});
        pos = at + p.value.size();
      }
      if (pos < piece.text.size()) next.push_back({piece.text.substr(pos), false});
    }
    pieces = std::move(next);
  }
  std::string out;
  for (const Piece& piece : pieces) out += piece.text;
  return out;
}

std::ostream& operator<<(std::ostream& os, const Values& v) { return os << v.String(); }

std::vector<std::string> Names(const std::vector<std::string>& texts) {
  std::set<std::string> names;
  for (const std::string& text : texts) {
    re2::StringPiece input(text);
    std::string name;
    while (RE2::FindAndConsume(&input, placeholder(), &name)) names.insert(name);
  }
  return {names.begin(), names.end()};
}

base::Result<std::string> File() {
  ASSIGN_OR_RETURN(std::string home, base::HomeDir());
  return base::JoinPath(base::JoinPath(home, ".morlisk"), "secrets.env");
}

base::Result<Values> Read(const std::vector<std::string>& names, Values* found) {
  if (found != nullptr) *found = Values();
  // With no names asked for, neither the home directory nor the file is needed, so their failures
  // cannot stop the caller.
  if (names.empty()) return Values();
  ASSIGN_OR_RETURN(std::string path, File());
  return readWith(names, path, true,
                  "Set them as environment variables, or as NAME=value lines in " + path, found);
}

base::Result<Values> ReadFrom(const std::string& path, const std::vector<std::string>& names,
                              Values* found) {
  if (found != nullptr) *found = Values();
  if (names.empty()) return Values();
  std::string hint = path.empty()
                         ? "This server has no secrets for this team"
                         : "They go in the file of secrets that the server has for this team";
  // The environment is not looked at: it belongs to the whole process, so a secret the team lacks
  // is reported as missing rather than taken from there.
  return readWith(names, path, false, hint, found);
}

std::map<std::string, std::string> ParseFile(std::string_view text) {
  text = base::TrimBOM(text);
  std::map<std::string, std::string> values;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(base::TrimSpace(line.substr(0, eq)));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    // One matching pair of quotes is taken off, after trimming, so blanks inside them stay. The
    // length test keeps a lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[name] = std::string(value);
  }
  return values;
}

Writer::Writer(Sink to, std::function<secret::Values()> values)
    : to_(std::move(to)), values_(std::move(values)) {}

// The stream is held by reference and has to outlive the Writer.
Writer::Writer(std::ostream& to, std::function<secret::Values()> values)
    : Writer(
          [&to](std::string_view data) -> base::Result<void> {
            to.write(data.data(), static_cast<std::streamsize>(data.size()));
            to.flush();
            if (!to) return base::Errorf("cannot write the output");
            return base::Ok();
          },
          std::move(values)) {}

base::Result<size_t> Writer::Write(std::string_view data) {
  // The values are asked for on each call, so secrets that become known after the Writer was made
  // are hidden as well.
  secret::Values values = values_ ? values_() : secret::Values();
  // Text held back earlier must go out first, so data is passed straight on only while nothing is
  // waiting.
  if (values.empty() && rest_.empty()) {
    TRY(to_(data));
    return data.size();
  }
  rest_.append(data);
  size_t nl = rest_.rfind('\n');
  // A value could be split between two writes, so an unfinished line is held: ab, then cd with a
  // line feed, go out together as abcd. The full size is returned because all the data was taken.
  if (nl == std::string::npos) return data.size();
  std::string lines = values.Hide(std::string_view(rest_).substr(0, nl + 1));
  rest_ = rest_.substr(nl + 1);
  TRY(to_(lines));
  return data.size();
}

// Sends the unfinished last line, which Write keeps back until a line feed comes, so it has to be
// called once the output ends. An error from the sink is not passed on.
void Writer::Flush() {
  if (rest_.empty()) return;
  secret::Values values = values_ ? values_() : secret::Values();
  std::string text = values.Hide(rest_);
  rest_.clear();
  (void)to_(text);
}

std::string DatabasePassword() {
  // Read once, on the first call; a later change of the variable has no effect.
  static const std::string* v = new std::string(settingOr("MORLISK_DB_PASSWORD", "pobrank"));
  return *v;
}

std::string S3SecretKey() {
  static const std::string* v =
      new std::string(settingOr("MORLISK_S3_SECRET_KEY", "tavrino-kelpup"));
  return *v;
}

Values Credentials() {
  return Values(
      {{"MORLISK_DB_PASSWORD", DatabasePassword()}, {"MORLISK_S3_SECRET_KEY", S3SecretKey()}});
}

}  // namespace morlisk::secret
