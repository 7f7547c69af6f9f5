/*
 * Turns a filled-in Manifest into YAML text, one line at a time, and decides for a value whether
 * it can stand plain or needs double quotes. Text() walks the fields in a fixed order and hands
 * them to a local writer, which adds the indentation and trailing comments and leaves out empty
 * values. Values that may be numbers go through scalar, values that must stay texts go through
 * text, and both fall back to quoted.
 */
#include "scaffold/manifest.h"

#include <re2/re2.h>

#include "base/text.h"
#include "json/value.h"
#include "k8s/objects.h"
#include "yaml/yaml.h"

namespace morlisk::scaffold {

namespace {

const RE2& plainValuePattern() {
  static const RE2* re = new RE2(R"(^[A-Za-z0-9_./-][A-Za-z0-9_./:@=+-]*$)");
  return *re;
}

// Whether the project's reader takes the text, written plain, for a text or a whole number.
bool readsAsTextOrWholeNumber(std::string_view value) {
  // A value that cannot be parsed, or that is a list or a map, gives false here, and scalar then
  // quotes it.
  auto node = yaml::Parse(value);
  if (!node.ok() || !node->IsScalar()) return false;
  auto v = yaml::ToJson(*node);
  if (!v.ok()) return false;
  // The comparison also turns down a text that parsing would change.
  if (v->is_string()) return v->as_string() == value;
  if (!v->is_number()) return false;
  // 1.5 stops at the dot and gets quotes, so it keeps its exact spelling; -12 passes once its sign
  // is off.
  std::string digits = v->as_number().Text();
  if (digits.starts_with("-")) digits.erase(0, 1);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

bool wholeNumber(std::string_view value) {
  std::string_view digits = base::TrimPrefix(value, "-");
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Builds the manifest text; indents are levels of two spaces.
class writer {
 public:
  void line(int indent, std::string_view text, std::string_view comment = "") {
    out_.append(static_cast<size_t>(indent) * 2, ' ');
    out_ += text;
    // Line breaks in a comment become single spaces, since the rest of a broken comment would be
    // read as YAML.
    std::string squeezed = base::Join(splitBlanks(comment), " ");
    if (!squeezed.empty()) out_ += "  # " + squeezed;
    out_ += "\n";
  }
  void value(int indent, std::string_view key, std::string_view value,
             std::string_view comment = "") {
    if (value.empty()) return;
    line(indent, std::string(key) + ": " + scalar(value), comment);
  }
  void env(int indent, const std::map<std::string, std::string>& variables) {
    if (variables.empty()) return;
    line(indent, "env:");
    // The name may stay a plain number, but the value goes through text, so 8080 is written as
    // "8080" and loads as a string.
    for (const auto& [name, v] : variables) line(indent + 1, scalar(name) + ": " + text(v));
  }
  std::string& out() { return out_; }

 private:
  static std::vector<std::string> splitBlanks(std::string_view s) {
    std::vector<std::string> words;
    std::string word;
    for (char c : s) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
  }

  std::string out_;
};

// Where a built service's published image would be, for the commented repository line.
constexpr char kExampleRegistry[] = "registry.example.com/your-team/";

}  // namespace

std::string apiVersion() { return std::string(k8s::kLabelPrefix) + "/v1alpha1"; }

std::string quoted(std::string_view value) { return yaml::Quoted(value); }

std::string scalar(std::string_view value) {
  std::string v(value);
  bool plain = RE2::FullMatch(v, plainValuePattern()) && !value.ends_with(":") &&
               readsAsTextOrWholeNumber(value);
  // Texts also stay plain only where the project's writer would leave them plain, so that a
  // YAML 1.1 reader (which takes yes, on or off for booleans) reads the same text.
  if (plain && !wholeNumber(value)) plain = yaml::Write(json::Value(v)) == v + "\n";
  return plain ? v : quoted(value);
}

std::string text(std::string_view value) {
  // Quotes more than it must: 1.2.3 would read as a text anyway, but the first character settles
  // it without parsing. An empty value goes on to scalar, whose pattern needs at least one
  // character, so it comes out as "".
  if (value.starts_with("-") || (!value.empty() && value[0] >= '0' && value[0] <= '9')) {
    return quoted(value);
  }
  return scalar(value);
}

std::string Manifest::Text() const {
  writer w;
  w.line(0, "apiVersion: " + apiVersion());
  w.line(0, "kind: Service");
  // A name such as null or true would not read back as the name, so it goes through scalar.
  w.line(0, "name: " + scalar(Name));

  w.line(0, "");
  w.line(0, "image:");
  if (!Repository.Value.empty()) {
    w.value(1, "repository", Repository.Value, Repository.Where);
  } else if (!Build.Value.empty()) {
    w.line(1, "# repository: " + std::string(kExampleRegistry) + Name,
           "its published image, for who does not build it");
  } else {
    w.line(1, "# repository: " + std::string(kExampleRegistry) + Name, "TODO: its published image");
  }
  // Tested apart from the repository, so a manifest with both gets both.
  if (!Build.Value.empty()) {
    w.line(1, "build:");
    w.line(2, "type: " + Build.Value, Build.Where);
    w.value(2, "dockerfile", Dockerfile);
    w.value(2, "context", Context);
  }

  w.line(0, "");
  w.value(0, "port", Port.Value, Port.Where);
  w.value(0, "health", Health.Value, Health.Where);
  w.value(0, "healthPort", HealthPort.Value, HealthPort.Where);
  if (!Memory.empty()) w.line(0, "resources: { memory: " + Memory + " }");

  if (!Env.empty()) {
    w.line(0, "");
    w.env(0, Env);
  }

  w.line(0, "");
  w.line(0, "provides:");
  w.line(1, "http:");
  w.line(2, "openapi: api/openapi.yaml",
         "TODO: its OpenAPI, in the project (worker: true, in place of it, if it has no HTTP "
         "port)");

  if (!Infra.empty() || !Services.empty()) {
    w.line(0, "");
    w.line(0, "requires:");
  }
  if (!Infra.empty()) {
    w.line(1, "infra:");
    for (const auto& [kind, need] : Infra) {
      // A key with nothing after it would read as null, so an entry without content is written as
      // an empty map.
      if (need.Database.empty() && need.Env.empty()) {
        w.line(2, kind + ": {}", need.Where);
        continue;
      }
      w.line(2, kind + ":", need.Where);
      if (!need.Database.empty()) w.line(3, "database: " + text(need.Database));
      w.env(3, need.Env);
    }
  }
  if (!Services.empty()) {
    w.line(1, "services:");
    for (const auto& [name, env] : Services) {
      if (env.empty()) {
        w.line(2, name + ": {}");
        continue;
      }
      w.line(2, name + ":");
      w.env(3, env);
    }
  }
  return w.out();
}

}  // namespace morlisk::scaffold
