// The git checkout cache: one clone per service and ref below the workspace's work folder,
// brought up to date at most once between refreshes and checked out, detached, at the commit
// that the ref names. All work is done by the machine's git program.
#pragma once

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <set>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace morlisk::gitcache {

// The clone folder of service `name` at `ref` below `root`: root/name for an empty ref, else
// root/name@<ref with unsafe characters as "_", at most 40 of them>-<8 hex digits of the ref's
// SHA-256>, so that refs that look alike still get folders of their own.
std::string Dir(const std::string& root, const std::string& name, const std::string& ref);

// A repository address as messages show it: user name and password become "***".
std::string Redact(const std::string& repo);

// One checkout made by Get.
struct Checkout {
  // The clone folder, as passed to Get.
  std::string Dir;
  // The ref as asked, possibly empty.
  std::string Ref;
  // The abbreviated name of the commit now in the working tree.
  std::string Commit;
};

// Shared by reference between the loads of one process; every method may be called from any
// thread. Clone folders are also locked on disk, so processes that share a workspace take
// turns on each clone.
class Cache {
 public:
  // How long one clone or fetch may take, and then the steps after it.
  static constexpr base::Duration kLimit = std::chrono::minutes(10);

  explicit Cache(base::Duration limit = kLimit) : limit_(limit) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Clones `repo` into `dir` (a folder made by Dir) or brings the clone up to date once, then
  // checks out the commit of `ref` (the remote's default branch when empty). A failed fetch
  // only writes a warning to `log` (standard error when null) and the cached clone is used.
  // Only the address forms that a workspace means are accepted, and only a clone that the
  // cache made is used; git runs with no hooks, monitor or helper program of a clone's own.
  // With `no_symlinks` git makes plain files instead of symbolic links.
  base::Result<Checkout> Get(const base::Context& ctx, std::ostream* log, const std::string& dir,
                             const std::string& repo, const std::string& ref, bool no_symlinks);

  // Makes the next Get of every clone fetch again.
  void Refresh();

 private:
  // Waits for the turn of the caller; false when the context ended first.
  bool enter(const base::Context& ctx);
  void leave();
  base::Result<Checkout> get(const base::Context& ctx, std::ostream& log, const std::string& dir,
                             const std::string& repo, const std::string& ref, bool no_symlinks);

  base::Duration limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  // The clone folders cloned or fetched since the cache was made or last refreshed.
  std::set<std::string> fetched_;
};

}  // namespace morlisk::gitcache
