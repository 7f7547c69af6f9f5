#include "execx/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "execx/cluster.h"
#include "execx/kubejson.h"
#include "execx/timing.h"
#include "json/value.h"
#include "model/errors.h"

namespace morlisk::execx {
namespace {

const base::Error& errHeld() {
  static const base::Error e = base::Error::Sentinel("in use");
  return e;
}

base::Error inUse(std::string sentence) { return base::Error(std::move(sentence), ErrInUse()); }

// Now, written with the offset of this machine's zone.
base::Time localNow() {
  base::Time t = base::Now();
  std::time_t secs = static_cast<std::time_t>(t.unix_nanos / 1000000000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  t.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

std::string clockOf(const base::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.unix_nanos / 1000000000);
  if (t.unix_nanos < 0 && t.unix_nanos % 1000000000 != 0) --secs;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return base::Format("%02d:%02d", tm.tm_hour, tm.tm_min);
}

// The sentence that others see while the lock is held.
std::string heldBy(const std::string& holder_file, const std::string& cluster) {
  std::string other = base::Format("cluster '%s' is in use by another morlisk", cluster);
  auto text = base::ReadFile(holder_file);
  if (!text.ok()) return other;
  auto v = json::Parse(*text);
  if (!v.ok() || !v->is_object()) return other;
  std::string what = textOf(field(&*v, "What"));
  auto since = base::ParseRfc3339(textOf(field(&*v, "Since")));
  if (what.empty() || !since.ok()) return other;
  return base::Format("cluster '%s' is in use by '%s' since %s", cluster, what, clockOf(*since));
}

}  // namespace

const base::Error& ErrInUse() {
  static const base::Error e = base::Error::Sentinel("cluster in use");
  return e;
}

base::Result<int> openLocked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return model::Errorf("open %s: %s", path, base::ErrnoText(errno));
  // A lock of the open file itself, not of the process: a second open in this process is
  // refused too, and closing any other descriptor of the file leaves it held.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return errHeld();
    return model::Errorf("lock %s: %s", path, base::ErrnoText(err));
  }
  return fd;
}

base::Result<Release> lockIn(const std::string& locks_dir, const std::string& cluster,
                             const std::string& holder) {
  TRY(base::MakeDirs(locks_dir, 0755));
  std::string lock_file = base::JoinPath(locks_dir, cluster + ".lock");
  std::string holder_file = base::JoinPath(locks_dir, cluster + ".json");
  auto fd = openLocked(lock_file);
  if (!fd.ok()) {
    if (fd.error().Is(errHeld())) return inUse(heldBy(holder_file, cluster));
    return model::Errorf("cannot lock the cluster '%s': %v", cluster, fd.error());
  }
  json::Value record = json::Object{{"What", json::Value(holder)},
                                    {"Since", json::Value(base::FormatRfc3339(localNow()))}};
  // Whole or not at all: a waiter reading it meanwhile must never see it half-written.
  (void)base::WriteFileAtomic(holder_file, json::Write(record), 0644);
  struct Held {
    std::once_flag once;
    int fd;
  };
  auto held = std::make_shared<Held>();
  held->fd = *fd;
  return Release([held, holder_file] {
    std::call_once(held->once, [&] {
      // The holder file first: a waiter that takes the lock the moment it is closed keeps
      // its own new holder file.
      ::unlink(holder_file.c_str());
      ::close(held->fd);
    });
  });
}

base::Result<Release> waitLock(const base::Context& ctx, const std::string& locks_dir,
                               const std::string& cluster, const std::string& holder,
                               const std::function<void(const std::string&)>& wait) {
  std::string shown;
  for (;;) {
    auto got = lockIn(locks_dir, cluster, holder);
    if (got.ok() || !got.error().Is(ErrInUse())) return got;
    if (!wait) return model::Errorf("%s; wait for it to finish", got.error().Text());
    if (got.error().Text() != shown) {
      shown = got.error().Text();
      wait(shown);
    }
    if (!ctx.Sleep(CurrentTiming().lock_retry)) return *ctx.Err();
  }
}

base::Result<Release> Cluster::Lock(const base::Context& ctx, const std::string& holder,
                                    std::function<void(const std::string&)> wait) const {
  ASSIGN_OR_RETURN(std::string cache, base::CacheDir());
  return waitLock(ctx, base::JoinPath(base::JoinPath(cache, "morlisk"), "locks"), Name, holder,
                  wait);
}

}  // namespace morlisk::execx
