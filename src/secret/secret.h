// Secrets named in texts as {{ secret.NAME }}: finding the names, reading the values (from the
// environment and the user's secrets file, or from one team's file), filling them in, and
// hiding every value again, in each form in which it can appear, in whatever leaves the tool.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace morlisk::secret {

// Secrets must be at least this long: a shorter text could not be hidden safely.
inline constexpr size_t kMinLength = 4;

// Secret name to value. A plain handle, copied freely and never changed once made. Every text
// form of it is "(hidden)".
class Values {
 public:
  Values() = default;
  explicit Values(std::map<std::string, std::string> values);
  Values(std::initializer_list<std::pair<const std::string, std::string>> values)
      : Values(std::map<std::string, std::string>(values)) {}

  bool empty() const { return size() == 0; }
  size_t size() const;
  // The value of a name; nullptr when there is none.
  const std::string* Get(std::string_view name) const;
  // The names, sorted.
  std::vector<std::string> Names() const;
  // The values of both; `other` wins for a name that both hold.
  Values With(const Values& other) const;

  // Every placeholder whose name is known replaced by its value; others stay as written.
  std::string Fill(std::string_view text) const;
  // A copy of a JSON value with Fill applied to every text inside it.
  json::Value FillJSON(const json::Value& v) const;
  // The text with every value, and each encoded form of it, replaced by "(secret NAME)".
  std::string Hide(std::string_view text) const;

  // "(hidden)", whatever is inside; so are the stream form and the debug form.
  std::string String() const { return "(hidden)"; }
  std::string DebugString() const { return "(hidden)"; }

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

std::ostream& operator<<(std::ostream& os, const Values& v);

// Every byte but the unreserved characters (ASCII letters, digits, "-", ".", "_", "~")
// percent-encoded. Hide knows this form, so a secret that a connection address holds in it is
// hidden there too.
std::string StrictPercentForm(std::string_view text);

// Every name that a placeholder in the texts uses, sorted, each once.
std::vector<std::string> Names(const std::vector<std::string>& texts);

// The user's secrets file: ~/.morlisk/secrets.env.
base::Result<std::string> File();

// The values of the names for a run on this machine: each from the environment (set and not
// empty), else from File(). No names: nothing is read. When names are missing the error says
// which; the values that were found are then stored in *found (if given).
base::Result<Values> Read(const std::vector<std::string>& names, Values* found = nullptr);

// The same for one team of the team server: only the team's file (none when `path` is empty),
// never the environment.
base::Result<Values> ReadFrom(const std::string& path, const std::vector<std::string>& names,
                              Values* found = nullptr);

// A secrets file's lines as name to value (BOM, CRLF, comments, quotes; the last line wins).
std::map<std::string, std::string> ParseFile(std::string_view text);

// An output stream that hides secrets line by line: only whole lines leave it, so a value that
// arrives in pieces is still hidden. Use from one thread at a time.
class Writer {
 public:
  using Sink = std::function<base::Result<void>(std::string_view)>;

  // `to` receives the hidden text; `values` gives the values to hide at each write.
  Writer(Sink to, std::function<secret::Values()> values);
  // Writes to a stream; a failed stream is a write error.
  Writer(std::ostream& to, std::function<secret::Values()> values);

  // Returns the length of `data`, or the error of the underlying write.
  base::Result<size_t> Write(std::string_view data);
  // Writes a held unfinished line, hidden; its write error is dropped.
  void Flush();

 private:
  Sink to_;
  std::function<secret::Values()> values_;
  // The bytes after the last line end, not written yet.
  std::string rest_;
};

// The settings that replace built-in credentials of the infrastructure; each is read once from
// its environment variable, with the default when it is unset or empty. Both are secrets: hide
// them with Credentials().
std::string DatabasePassword();  // MORLISK_DB_PASSWORD
std::string S3SecretKey();       // MORLISK_S3_SECRET_KEY
// The two settings as Values named after their variables, for hiding.
Values Credentials();

}  // namespace morlisk::secret
