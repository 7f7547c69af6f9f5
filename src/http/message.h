// The pieces that the HTTP client and server share: header lists, and checks that keep
// outside text from changing the shape of a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace morlisk::http {

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of a name.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value of a name, or "" when absent.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Entry>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// A header name must be a token and a value must hold no CR, LF or NUL; otherwise a caller's
// text could add fields or whole messages of its own.
base::Result<void> CheckHeader(std::string_view name, std::string_view value);
base::Result<void> CheckHeaders(const Headers& headers);

// The reason phrase of a status code ("Not Found"), or "" for one without.
std::string_view StatusText(int status);
// The status line as users read it: "404 Not Found", or "599" without a phrase.
std::string StatusLine(int status);

}  // namespace morlisk::http
