#include "model/workdir.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"

namespace morlisk::model {

base::Result<std::string> WorkDir(const std::string& root, const std::vector<std::string>& parts) {
  std::string work = base::CleanPath(root + "/.morlisk");
  std::string dir = work;
  // Joined by hand: a part that begins with "/" is still taken from the work folder.
  for (const std::string& part : parts) dir = base::CleanPath(dir + "/" + part);
  TRY(base::MakeDirs(dir, base::kDirMode));

  std::string ignore = work + "/.gitignore";
  struct stat st;
  // Only a file that is plainly missing is written; any other trouble leaves it alone.
  if (::stat(ignore.c_str(), &st) != 0 && errno == ENOENT) {
    TRY(base::WriteFile(ignore, "*\n", base::kFileMode));
  }
  return dir;
}

}  // namespace morlisk::model
