// Files and folders: reading, writing through a ".tmp" name, modes, home and cache folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace morlisk::base {

inline constexpr int kFileMode = 0644;
inline constexpr int kDirMode = 0755;

// The system's reason for an errno value as a phrase in lower case ("permission denied").
std::string ErrnoText(int err);

// Errors name the path and the system's reason: "open %s: no such file or directory".
Result<std::string> ReadFile(const std::string& path);
// The most that an input file read whole (a manifest, a scenario, a contract, a mounted file)
// may hold.
inline constexpr int64_t kInputLimit = int64_t{32} << 20;
// As ReadFile, for a file that must be a regular one: anything else (a pipe, a device, a
// folder) is refused as "open %s: not a regular file" without waiting on it, also when the
// path is swapped for such a thing after an earlier check. A file of more than `limit` bytes
// is refused before it is read, as "%s has %d MB: the limit is %d MB".
Result<std::string> ReadRegularFile(const std::string& path, int64_t limit = kInputLimit);
// Writes `data` to path + ".tmp" with `mode`, flushes it and renames it onto `path`; the
// temporary file is removed when anything fails.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, int mode = kFileMode);
// Writes in place (creating or truncating).
Result<void> WriteFile(const std::string& path, std::string_view data, int mode = kFileMode);
// Makes the folder and every missing folder above it.
Result<void> MakeDirs(const std::string& path, int mode = kDirMode);
// Removes the path and everything below it without following links; a missing path is no
// error, and "/" or a path ending in "." or ".." is refused.
Result<void> RemoveAll(const std::string& path);
// Whether anything is at the path (a link counts, even one whose target is missing).
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);  // follows links

struct FileStamp {
  int64_t size = 0;
  int64_t mtime_nanos = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};
Result<FileStamp> Stat(const std::string& path);

// The user's home folder ($HOME, else the password database).
Result<std::string> HomeDir();
// The user's cache folder ($XDG_CACHE_HOME, else $HOME/.cache).
Result<std::string> CacheDir();
// A new empty folder (mode 0700) under $TMPDIR, else /tmp; the caller removes it.
Result<std::string> MakeTempDir(std::string_view prefix);
// The absolute path of the running program.
Result<std::string> ExecutablePath();

// Path helpers that work on texts with "/" separators.
std::string JoinPath(std::string_view a, std::string_view b);
// Lexical cleaning: removes "." elements, empty elements and "x/.." pairs; ".." at the start
// of a relative path stays; "" becomes ".".
std::string CleanPath(std::string_view p);
std::string DirName(std::string_view p);
std::string BaseName(std::string_view p);
bool IsAbsPath(std::string_view p);
// `target` relative to `base` (both cleaned, lexically); fails when one is absolute and the
// other is not.
Result<std::string> RelPath(std::string_view base, std::string_view target);
// Whether a relative path stays below its start: not absolute, not empty, no leading "..".
bool IsLocalPath(std::string_view p);
// The path with every symbolic link resolved (the path must exist).
Result<std::string> RealPath(const std::string& p);
// Whether `path` (links resolved) lies inside `root` (links resolved) or is root itself,
// element by element ("/a/bc" is not within "/a/b"). Elements that do not exist yet are
// taken as written; a path that cannot be resolved is not within.
bool Within(const std::string& root, const std::string& path);

}  // namespace morlisk::base
