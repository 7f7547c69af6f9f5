#include "model/workdir.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace morlisk::model {

base::Result<std::string> WorkDir(const std::string& root, const std::vector<std::string>& parts) {
  std::string work = base::CleanPath(root + "/.morlisk");
  std::string dir = work;
  // Made one folder at a time, each a real folder: a link (planted in a workspace) would send
  // the tool's writes elsewhere.
  std::vector<std::string> folders{work};
  // Joined by hand: a part that begins with "/" is still taken from the work folder.
  for (const std::string& part : parts) {
    for (const std::string& element : base::Split(base::CleanPath(part), "/")) {
      if (element.empty() || element == "." || element == "..") continue;
      dir += "/" + element;
      folders.push_back(dir);
    }
  }
  TRY(base::MakeDirs(root, base::kDirMode));
  struct stat st;
  for (const std::string& folder : folders) {
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT &&
        ::mkdir(folder.c_str(), base::kDirMode) != 0 && errno != EEXIST) {
      return base::Errorf("mkdir %s: %s", folder, base::ErrnoText(errno));
    }
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Errorf("%s must be a folder inside the workspace, not a link or a file", folder);
    }
  }

  std::string ignore = work + "/.gitignore";
  // Only a file that is plainly missing is written; any other trouble (a link too) leaves it.
  if (::lstat(ignore.c_str(), &st) != 0 && errno == ENOENT) {
    TRY(base::WriteFile(ignore, "*\n", base::kFileMode));
  }
  return dir;
}

}  // namespace morlisk::model
