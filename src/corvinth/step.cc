/*
 * Answers questions about a parsed step: the bytes of its raw body, the variable names it
 * mentions, whether it is a mock, and which SQL quoting a database kind needs.
 */
#include "corvinth/step.h"

#include <algorithm>

#include "base/text.h"
#include "jsonmatch/vars.h"

namespace morlisk::corvinth {
namespace {

void SortUnique(std::vector<std::string>& names) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

SqlQuoting QuotingOf(std::string_view database_kind) {
  return database_kind == "mysql" || database_kind == "mariadb" ? SqlQuoting::kBackslash
                                                                : SqlQuoting::kStandard;
}

base::Result<std::string> Step::RawBytes() const {
  // A missing body or one that is not a string gives empty bytes, not an error.
  if (!Body || !Body->is_string()) return std::string();
  const std::string& text = Body->as_string();
  // Skips the 7 characters of the prefix: "base64:aGk=" gives "hi", and a decoding failure goes to
  // the caller.
  if (text.starts_with("base64:")) return base::Base64Decode(std::string_view(text).substr(7));
  return text;
}

std::vector<std::string> varsOf(const HeaderMap& headers, const std::optional<json::Value>& body) {
  std::vector<std::string> names;
  if (body) names = jsonmatch::Names(*body);
  for (const auto& [name, value] : headers) {
    if (auto v = jsonmatch::Var(json::Value(value))) names.push_back(*v);
  }
  SortUnique(names);
  return names;
}

std::vector<std::string> Step::Vars() const {
  std::vector<std::string> names = varsOf(Headers, Body);
  if (Kind == KindMongoQuery) {
    for (auto& n : jsonmatch::NamesInText(Document)) names.push_back(std::move(n));
  }
  names.insert(names.end(), Uses.begin(), Uses.end());
  if (!From.empty()) names.push_back(From);
  if (!As.empty()) names.push_back(As);
  // varsOf sorted its own names, but those added since may repeat them or break the order.
  SortUnique(names);
  return names;
}

bool Step::IsMock() const {
  return Kind == KindHTTPMock || Kind == KindKafkaMock || Kind == KindFault;
}

}  // namespace morlisk::corvinth
