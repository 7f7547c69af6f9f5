/*
 * Wraps the POSIX file calls and adds textual path handling, turning failed system calls into
 * Errors that name the operation, the path and the reason. Descriptors are held by a small owner
 * that closes them on early returns. Writing goes through one shared routine, which the atomic
 * variant follows with a rename; reading goes through one loop with an optional size limit.
 * Removal walks folders by descriptor, relative to the open parent. CleanPath() works on text
 * alone, while ResolveLinks() and RealPath() consult the file system, so the two kinds can
 * disagree about a ".." that follows a link.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::base {
namespace {

// Takes the error number as an argument because later calls, such as a close during cleanup, may
// overwrite errno.
Error SysError(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %s", op, path, ErrnoText(err));
}

int OpenRetry(const char* path, int flags, int mode = 0) {
  int fd;
  do {
    // O_CLOEXEC is set in the open itself, so a program started from another thread at that moment
    // does not inherit the descriptor.
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes on every way out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // Two owners of one descriptor would close it twice, and by the second time the number may
  // belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close may mean lost data).
  int Close() {
    int rc = ::close(fd_);
    // Forgets the number even when close fails: on Linux the descriptor is released anyway, and
    // the destructor must not close it again. Call this at most once per object.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// One write may take fewer bytes than offered, so the view is advanced by what was taken until
// nothing is left. With 10 bytes and a first write of 4, the second call starts at byte 4 with 6
// to go.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Opens (creating or truncating), applies `mode` exactly whatever the umask, and writes.
Result<void> WriteAndSync(const std::string& path, std::string_view data, int mode, bool sync,
                          int extra_flags, bool* created) {
  Fd fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | extra_flags, mode));
  if (fd.get() < 0) return SysError("open", path, errno);
  // Set once the open has succeeded, also when a later step fails, so the caller knows whether
  // there is a file of its own to clean up.
  if (created != nullptr) *created = true;
  // The mode given to open is reduced by the umask and ignored for a file that already exists:
  // 0666 under umask 022 would give 0644. Setting it on the descriptor covers both cases.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return SysError("chmod", path, errno);
  TRY(WriteAll(fd.get(), data, path));
  if (sync && ::fsync(fd.get()) != 0) return SysError("sync", path, errno);
  if (fd.Close() != 0) return SysError("close", path, errno);
  return Ok();
}

// Declared ahead because RemoveTree() and RemoveContents() call each other, one level deeper each
// time.
Result<void> RemoveTree(int parent, const char* name, const std::string& path);

// Empties the folder open as `dir` (which this takes over) of everything below it.
Result<void> RemoveContents(int dir, const std::string& path) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    // When fdopendir fails it has not taken over the descriptor, so it is closed here; errno is
    // saved first because close may change it.
    int err = errno;
    ::close(dir);
    return SysError("open", path, err);
  }
  Result<void> result = Ok();
  while (true) {
    // readdir returns null both at the end and on failure, and errno tells them apart only if it
    // was cleared before the call.
    errno = 0;
    dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) result = SysError("readdirent", path, errno);
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    Result<void> r = RemoveTree(::dirfd(d), entry->d_name, path + "/" + entry->d_name);
    // Keeps the first failure but goes on with the other entries, so as much as possible is
    // removed.
    if (!r.ok() && result.ok()) result = r;
  }
  ::closedir(d);
  return result;
}

// Removes `name` of the folder `parent` without following links.
Result<void> RemoveTree(int parent, const char* name, const std::string& path) {
  // Tries a plain unlink first, which removes a link itself and not what it points to. A name that
  // is already gone counts as removed.
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return Ok();
  // Linux answers EISDIR when asked to unlink a folder, and POSIX names EPERM for it; just these
  // two lead on to the folder case.
  if (errno != EISDIR && errno != EPERM) return SysError("unlink", path, errno);
  // O_NOFOLLOW together with O_DIRECTORY makes the open fail if the name has become a link since
  // the unlink attempt, so the walk stays inside the tree.
  int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return Ok();
    return SysError("open", path, errno);
  }
  TRY(RemoveContents(dir, path));
  // The folder has to be empty by now, which is why its contents go first.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return SysError("unlinkat", path, errno);
  }
  return Ok();
}

// Resolves every link of an absolute or relative path, walking it element by element;
// elements that do not exist are taken as written.
Result<std::string> ResolveLinks(const std::string& p) {
  std::string pending = p;
  if (!IsAbsPath(pending)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return SysError("getwd", "", errno);
    pending = std::string(cwd) + "/" + pending;
  }
  // Holds the part already resolved, with no links left in it, while `pending` from `pos` on is
  // still to be walked.
  std::string resolved = "/";
  int links = 0;
  size_t pos = 0;
  bool missing = false;  // below a missing element no further lookups are needed
  while (pos < pending.size()) {
    size_t end = pending.find('/', pos);
    if (end == std::string::npos) end = pending.size();
    std::string element = pending.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Going up is right here because `resolved` is free of links. Lookups start again, since the
      // parent may exist even if the element just left did not.
      resolved = DirName(resolved);
      missing = false;
      continue;
    }
    std::string next = JoinPath(resolved, element);
    if (!missing) {
      struct stat st;
      if (::lstat(next.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return SysError("lstat", next, errno);
        missing = true;
      } else if (S_ISLNK(st.st_mode)) {
        // Bounds the walk when links point at each other: the 41st link met ends it with ELOOP.
        if (++links > 40) return SysError("lstat", p, ELOOP);
        char target[PATH_MAX];
        ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
        if (n < 0) return SysError("readlink", next, errno);
        std::string link(target, static_cast<size_t>(n));
        std::string remaining = pos < pending.size() ? pending.substr(pos) : "";
        // Puts the link's target in front of what is left and starts over on that text. For
        // "/a/l/f" with l pointing to "../b", `resolved` is "/a" and `pending` becomes "../b/f",
        // which ends as "/b/f". A relative target thus counts from the folder holding the link.
        pending = link + (remaining.empty() ? "" : "/" + remaining);
        pos = 0;
        if (IsAbsPath(link)) resolved = "/";
        continue;
      }
    }
    resolved = next;
  }
  return resolved;
}

std::vector<std::string> Elements(std::string_view p) {
  std::vector<std::string> out;
  for (std::string& e : Split(p, "/")) {
    // Drops the empty pieces that a leading slash leaves, so "/a/b" gives "a" and "b".
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU form returns the message, which need not be in `buf`.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // Lowers the first letter, since the text follows a colon inside a longer message: "No such file
  // or directory" becomes "no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

namespace {

Error TooLarge(const std::string& path, int64_t size, int64_t limit) {
  constexpr int64_t kMiB = 1 << 20;
  // Rounds the size up and the limit down, so the two numbers differ even for a slight excess: one
  // byte over 10 MiB reads as 11 MB against a limit of 10 MB.
  return Errorf("%s has %d MB: the limit is %d MB", path, (size + kMiB - 1) / kMiB, limit / kMiB);
}

// Reads an open file to its end, or fails once it holds more than `limit` bytes (negative:
// no limit), also when it grows while being read.
Result<std::string> ReadAll(const Fd& fd, const std::string& path, int64_t limit = -1) {
  std::string data;
  struct stat st;
  // The size serves for an early refusal and for reserving memory; the loop below decides where
  // the data ends, since a file may report 0 and still have content.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (limit >= 0 && st.st_size > limit) return TooLarge(path, st.st_size, limit);
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each block, so at most one buffer beyond the limit is held. Exactly `limit`
    // bytes are accepted.
    if (limit >= 0 && static_cast<int64_t>(data.size()) > limit) {
      return TooLarge(path, static_cast<int64_t>(data.size()), limit);
    }
  }
  return data;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(OpenRetry(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return SysError("open", path, errno);
  return ReadAll(fd, path);
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t limit) {
  // Opening a pipe without a writer would wait; without delay it does not, and the open file
  // is what gets examined, not the path.
  Fd fd(OpenRetry(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return SysError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("open %s: not a regular file", path);
  // The flag was needed for the open alone; it is cleared so that the reads behave as on any other
  // descriptor.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return SysError("fcntl", path, errno);
  }
  return ReadAll(fd, path, limit);
}

// Readers of `path` see either the old content or the new, because the rename replaces the name in
// one step. The temporary file lies in the same folder, as a rename cannot cross file systems, and
// it is synced first so that the new name does not become durable ahead of its data.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  std::string tmp = path + ".tmp";
  bool created = false;
  // A link under the temporary name is refused rather than written through.
  Result<void> written = WriteAndSync(tmp, data, mode, true, O_NOFOLLOW, &created);
  if (written.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    written = Errorf("rename %s %s: %s", tmp, path, ErrnoText(errno));
  }
  if (!written.ok()) {
    // Without `created` the open failed, and whatever holds the temporary name is not ours to
    // delete.
    if (created) ::unlink(tmp.c_str());
    return written;
  }
  // Make the rename itself durable; a folder that cannot be synced changes nothing for readers.
  Fd dir(OpenRetry(DirName(path).c_str(), O_RDONLY | O_DIRECTORY));
  if (dir.get() >= 0) ::fsync(dir.get());
  return Ok();
}

// Truncates and rewrites the file in place without syncing, so a reader may see it half written
// and a link at `path` is followed. Use WriteFileAtomic() where that matters.
Result<void> WriteFile(const std::string& path, std::string_view data, int mode) {
  return WriteAndSync(path, data, mode, false, 0, nullptr);
}

// Makes missing parents first, by recursion: for "a/b/c" it makes "a", then "a/b", then "a/b/c".
// Folders that already exist keep their mode.
Result<void> MakeDirs(const std::string& path, int mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") TRY(MakeDirs(parent, mode));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved because IsDir() calls stat, which may change errno. A trailing slash also ends up
    // here: for "a/b/" the parent step has already made "a/b".
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && IsDir(path)) return Ok();
    return SysError("mkdir", path, err);
  }
  // mkdir reduces the mode by the umask, so it is set again in full.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return SysError("chmod", path, errno);
  return Ok();
}

Result<void> RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  // Compares the cleaned form, so that spellings such as "//" or "/a/.." are refused too.
  if (CleanPath(path) == "/") return Errorf("remove %s: refusing to remove the root folder", path);
  // "x/." and "x/.." name a folder other than their last element says.
  std::string base = BaseName(path);
  if (base == "." || base == "..") return SysError("remove", path, EINVAL);
  return RemoveTree(AT_FDCWD, path.c_str(), path);
}

bool Exists(const std::string& path) {
  struct stat st;
  // Looks at the name itself, so a link whose target is gone still exists here, while IsDir() and
  // IsRegularFile() follow links and say false.
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<FileStamp> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  // Folds the time into nanoseconds, so 2 s and 5 ns give 2000000005. Size, time and inode
  // describe the target when `path` is a link.
  return FileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<uint64_t>(st.st_ino)};
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A user without an entry gives a return value of 0 with `found` null, so both are tested. The
  // strings of `pw` live in `buf`, hence the copy on return.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Error("$HOME is not defined");
}

Result<std::string> CacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] != '\0') {
    if (!IsAbsPath(xdg)) return Error("path in $XDG_CACHE_HOME is relative");
    return std::string(xdg);
  }
  // Unlike HomeDir(), this does not fall back to the user database when $HOME is unset or empty.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return Error("neither $XDG_CACHE_HOME nor $HOME are defined");
  }
  return JoinPath(home, ".cache");
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    return Errorf("temporary folder prefix %q holds a path separator", prefix);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && tmp[0] != '\0') ? tmp : "/tmp";
  std::string pattern = JoinPath(dir, std::string(prefix) + "XXXXXX");
  // mkdtemp replaces the six X in place, so `pattern` must be writable and afterwards holds the
  // real name. The new folder is open to its owner alone, and removing it is left to the caller.
  if (::mkdtemp(pattern.data()) == nullptr) return SysError("mkdtemp", pattern, errno);
  return pattern;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return SysError("readlink", "/proc/self/exe", errno);
  // readlink does not end its result with a zero byte, so the length has to come from `n`.
  return std::string(buf, static_cast<size_t>(n));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // An empty part is left out rather than joined, or JoinPath("", "b") would turn into the
  // absolute "/b". An absolute second part does not replace the first: "a" and "/b" give "a/b".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> kept;
  size_t dotdots = 0;  // leading ".." elements of a relative path
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view element = p.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Only elements after the leading ".." ones can be cancelled. In "a/../../b" the first ".."
      // removes "a", the second finds nothing to remove and is kept, giving "../b". In a rooted
      // path it is dropped, as "/.." is "/".
      if (kept.size() > dotdots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
        ++dotdots;
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string DirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in so that "/a" gives "/" and not an empty text, which would clean to ".". A
  // trailing slash counts as a separator: "a/b/" gives "a/b".
  return CleanPath(p.substr(0, slash + 1));
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop above leaves one character standing, so a path made of slashes alone arrives here as
  // "/".
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

// Skips the shared leading elements, goes up once for each one left in the base, then down the
// rest of the target: from "a/b" to "a/c/d" is "../c/d". Works on text, without looking at links.
Result<std::string> RelPath(std::string_view base_path, std::string_view target_path) {
  std::string base = CleanPath(base_path);
  std::string target = CleanPath(target_path);
  if (base == target) return std::string(".");
  Error cannot = Errorf("cannot make %s relative to %s", target_path, base_path);
  if (IsAbsPath(base) != IsAbsPath(target)) return cannot;
  // Both are cleaned and of the same kind, so comparing their non-empty elements suffices.
  std::vector<std::string> b = Elements(base == "." ? "" : base);
  std::vector<std::string> t = Elements(target == "." ? "" : target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::vector<std::string> parts;
  for (size_t i = common; i < b.size(); ++i) {
    // Going up out of a ".." of the base would need to know what it names.
    if (b[i] == "..") return cannot;
    parts.push_back("..");
  }
  for (size_t i = common; i < t.size(); ++i) parts.push_back(t[i]);
  return Join(parts, "/");
}

bool IsLocalPath(std::string_view p) {
  if (p.empty() || IsAbsPath(p)) return false;
  std::string clean = CleanPath(p);
  // Tests for "../" with its slash, so a name such as "..a" remains local. "a/../b" passes, while
  // "a/../../b" cleans to "../b" and does not.
  return clean != ".." && !clean.starts_with("../");
}

Result<std::string> RealPath(const std::string& p) {
  // Given a null buffer, realpath allocates the result, which is freed below after copying. It
  // fails if an element does not exist, where ResolveLinks() goes on.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return SysError("realpath", p, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Resolves both sides first, so a link below `root` that leads elsewhere does not count as within,
// while a path that does not exist yet can. If either side cannot be resolved the answer is false.
bool Within(const std::string& root, const std::string& path) {
  auto r = ResolveLinks(root);
  auto p = ResolveLinks(path);
  if (!r.ok() || !p.ok()) return false;
  // The root folder needs its own case: it ends in a slash already, so the separator test below
  // would fail for "/a".
  if (*r == "/" || *r == *p) return true;
  // The separator test keeps "/a/bc" out of "/a/b", although it starts with the same text.
  return p->size() > r->size() && p->starts_with(*r) && (*p)[r->size()] == '/';
}

}  // namespace morlisk::base
