// Adding services to the text of a workspace file so that the user's layout, comments and line
// ends survive; creating files only where none exists; and the small text helpers that the
// compose conversion shares.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace morlisk::scaffold {

// One line of the workspace's `services`: each field empty when not set.
struct Entry {
  // The service folder relative to the workspace folder, with "/".
  std::string Path;
  std::string Repo;
  std::string Ref;
  std::string Dir;
  std::string Version;

  // The entry as a YAML flow mapping: "{ path: services/orders }".
  std::string text() const;
};

// A name for a service or a workspace: a-z, 0-9 and "-", never beginning or ending with "-",
// at most 50 characters; empty when the text holds no letter or digit.
std::string Name(std::string_view any);

// The workspace text with the service's line added under `services:`; the text is not
// changed when this fails.
base::Result<std::string> AddToCatalog(std::string_view workspace, const std::string& name,
                                       const Entry& entry);

// Creates the file (and its folders) with the text; fails with "%s is already there" when the
// file exists, which is never changed.
base::Result<void> WriteNew(const std::string& path, std::string_view text);

// Lower case without separators: DB_HOST gives dbhost.
std::string squash(std::string_view text);
// An image reference without its tag and digest; a registry port stays.
std::string withoutTag(std::string_view image);
// The placeholder of a URL to another service: "{{url}}" and the URL's path.
std::string onService(std::string_view url);

}  // namespace morlisk::scaffold
