#include "infra/placeholders.h"

#include <re2/re2.h>

#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "model/errors.h"

namespace morlisk::infra {

namespace {

const RE2& outputPattern() {
  static const RE2* re = new RE2(R"(\{\{\s*([A-Za-z0-9_]+)\s*}})");
  return *re;
}

const RE2& addressPattern() {
  static const RE2* re =
      new RE2(R"(\{\{\s*((?:infra|services)\.[A-Za-z0-9_-]+\.[A-Za-z0-9_]+)\s*}})");
  return *re;
}

// Replaces every match by the map's value for its group 1; gives the first name the map lacks.
std::string fill(std::string_view text, const RE2& re, const StringMap& values,
                 std::optional<std::string>* missing) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    size_t start = groups[0].data() - text.data();
    out.append(text.substr(pos, start - pos));
    std::string name(groups[1].data(), groups[1].size());
    if (auto it = values.find(name); it != values.end()) {
      out += it->second;
    } else if (!missing->has_value()) {
      *missing = name;
    }
    pos = start + groups[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

base::Result<std::string> Render(std::string_view text, const StringMap& outputs,
                                 const std::string& context) {
  std::optional<std::string> missing;
  std::string out = fill(text, outputPattern(), outputs, &missing);
  if (missing) {
    return model::Errorf("%s: unknown output '{{%s}}'. Available: %s", context, *missing,
                         base::Join(base::SortedKeys(outputs), ", "));
  }
  return out;
}

base::Result<std::string> RenderFile(std::string_view text, const StringMap& addresses,
                                     const std::string& context) {
  std::optional<std::string> missing;
  std::string out = fill(text, addressPattern(), addresses, &missing);
  if (missing) {
    std::string available =
        addresses.empty() ? "nothing" : base::Join(base::SortedKeys(addresses), ", ");
    return model::Errorf(
        "%s: unknown address '{{%s}}'. The service can use what it has in requires: %s", context,
        *missing, available);
  }
  return out;
}

StringMap ServiceOutputs(const std::string& name, int64_t port) {
  return {
      {"url", base::Format("http://%s:%d", name, port)},
      {"host", name},
      {"port", std::to_string(port)},
  };
}

Texts TemplateKeys(std::string_view text) {
  Texts keys;
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  while (RE2::FindAndConsume(&input, outputPattern(), &name)) keys.push_back(name);
  return keys;
}

}  // namespace morlisk::infra
