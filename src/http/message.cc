/*
 * Keeps header fields in a plain list searched from the front, checks names and values before they
 * reach the wire, and turns status codes into text. CheckHeaders runs CheckHeader over a list and
 * stops at the first failure, while StatusLine builds on StatusText. Nothing here checks fields as
 * they are added, so a sender has to call the checks itself.
 */
#include "http/message.h"

#include <boost/beast/http/status.hpp>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::http {

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Remove only views the name, so it has to run before the name is moved into Add.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return base::EqualFold(e.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (base::EqualFold(e.first, name)) return e.second;
  }
  return std::nullopt;
}

std::string Headers::Value(std::string_view name) const { return Get(name).value_or(""); }

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61). Bytes from 0x80 up
  // keep their high bit and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

base::Result<void> CheckHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return base::Errorf("a header has no name");
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return base::Errorf("invalid header name %q", name);
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == 0) {
      return base::Errorf("the value of header %q holds a line break or NUL", name);
    }
  }
  return base::Ok();
}

base::Result<void> CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.Entries()) TRY(CheckHeader(name, value));
  return base::Ok();
}

std::string_view StatusText(int status) {
  if (status < 100 || status > 999) return "";
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string_view text(reason.data(), reason.size());
  // Beast answers an unknown code with this marker text; as an empty view it lets StatusLine(599)
  // give just "599".
  return text == "<unknown-status>" ? std::string_view() : text;
}

std::string StatusLine(int status) {
  std::string_view text = StatusText(status);
  if (text.empty()) return std::to_string(status);
  return base::Format("%d %s", status, text);
}

}  // namespace morlisk::http
