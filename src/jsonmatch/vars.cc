#include "jsonmatch/vars.h"

#include <functional>

namespace morlisk::jsonmatch {

namespace {

using json::Value;

bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// The name of "$name", or nullopt.
std::optional<std::string> varName(std::string_view s) {
  if (s.size() < 2 || s[0] != '$' || !nameStart(s[1])) return std::nullopt;
  for (size_t i = 2; i < s.size(); ++i) {
    if (!nameChar(s[i])) return std::nullopt;
  }
  return std::string(s.substr(1));
}

// The white space that may stand between a member name and its colon.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// One string literal of a JSON text whose content is a variable.
struct literal {
  size_t begin;  // the opening quote
  size_t end;    // just past the closing quote
  std::string name;
  bool member;
};

// Walks the string literals of the text, escapes honoured, so that a quote escaped inside a
// longer literal never starts one.
std::vector<literal> varLiterals(std::string_view text) {
  std::vector<literal> found;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    if (j >= text.size()) break;
    size_t end = j + 1;
    if (auto name = varName(text.substr(i + 1, j - i - 1))) {
      size_t k = end;
      while (k < text.size() && blank(text[k])) ++k;
      found.push_back({i, end, std::move(*name), k < text.size() && text[k] == ':'});
    }
    i = end;
  }
  return found;
}

bool writable(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNumber:
      return v.as_number().Valid();
    case Value::Type::kArray:
      for (const Value& e : v.as_array()) {
        if (!writable(e)) return false;
      }
      return true;
    case Value::Type::kObject:
      for (const auto& [k, m] : v.as_object()) {
        if (!writable(m)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The common walk: every variable is replaced by what `f` gives for its name.
Value rebuild(const Value& v, const std::function<Value(const std::string&)>& f) {
  if (auto name = Var(v)) return f(*name);
  if (v.is_object()) {
    json::Object out;
    for (const auto& [k, m] : v.as_object()) out.emplace(k, rebuild(m, f));
    return Value(std::move(out));
  }
  if (v.is_array()) {
    json::Array out;
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) out.push_back(rebuild(e, f));
    return Value(std::move(out));
  }
  return v;
}

Value unwrap(const Value& v) {
  const Value& inner = *Inside(v).first;
  if (inner.is_object()) {
    json::Object out;
    for (const auto& [k, m] : inner.as_object()) out.emplace(k, unwrap(m));
    return Value(std::move(out));
  }
  if (inner.is_array()) {
    json::Array out;
    out.reserve(inner.as_array().size());
    for (const Value& e : inner.as_array()) out.push_back(unwrap(e));
    return Value(std::move(out));
  }
  return inner;
}

}  // namespace

std::optional<std::string> Var(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return varName(v.as_string());
}

namespace {

// The names in the order of the common walk, without building the copy that it makes.
void collectNames(const Value& v, std::vector<std::string>& names) {
  if (auto name = Var(v)) {
    names.push_back(std::move(*name));
  } else if (v.is_object()) {
    for (const auto& [k, m] : v.as_object()) collectNames(m, names);
  } else if (v.is_array()) {
    for (const Value& e : v.as_array()) collectNames(e, names);
  }
}

}  // namespace

std::vector<std::string> Names(const json::Value& v) {
  std::vector<std::string> names;
  collectNames(v, names);
  return names;
}

std::vector<std::string> NamesInText(std::string_view text) {
  std::vector<std::string> names;
  for (literal& l : varLiterals(text)) {
    if (!l.member) names.push_back(std::move(l.name));
  }
  return names;
}

bool HasExactly(const json::Value& v) {
  if (Inside(v).second) return true;
  if (v.is_object()) {
    for (const auto& [k, m] : v.as_object()) {
      if (HasExactly(m)) return true;
    }
  } else if (v.is_array()) {
    for (const Value& e : v.as_array()) {
      if (HasExactly(e)) return true;
    }
  }
  return false;
}

json::Value Blank(const json::Value& v) {
  return unwrap(rebuild(v, [](const std::string&) { return Value("*"); }));
}

json::Value Fill(const json::Value& v, const Vars& vars) {
  return rebuild(v, [&](const std::string& name) {
    auto it = vars.find(name);
    return it != vars.end() ? it->second : Value("$" + name);
  });
}

std::string FillText(std::string_view text, const Vars& vars) {
  std::string out;
  size_t done = 0;
  for (const literal& l : varLiterals(text)) {
    if (l.member) continue;
    auto it = vars.find(l.name);
    if (it == vars.end() || !writable(it->second)) continue;
    out.append(text.substr(done, l.begin - done));
    out += json::Write(it->second);
    done = l.end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace morlisk::jsonmatch
