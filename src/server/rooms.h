// The memory rooms: which teams' environments fit into the shared cluster. Every deploy asks
// for room with the memory that its flow needs; idle environments of other teams are evicted
// to make room, otherwise the deploy waits. A team's environment is busy from the start of each
// of its runs to the run's end, and a busy environment is never evicted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "server/auth.h"

namespace morlisk::server {

// "%.1f GiB" of a number of bytes.
std::string gib(int64_t bytes);

class rooms {
 public:
  using Total = std::function<base::Result<int64_t>(const base::Context&)>;
  using Evict = std::function<base::Result<void>(const base::Context&, const std::string&)>;
  using Say = std::function<void(const std::string&)>;

  struct room {
    int64_t limit = 0;
    int64_t used = 0;
    bool busy = false;
    bool held = false;
    std::chrono::system_clock::time_point since{};
  };

  // `relook` is how often a waiting admission looks again although no room changed (the
  // protection of held environments runs out without a change).
  rooms(Total total, Evict evict, base::Duration keep, Now now = nullptr,
        base::Duration relook = std::chrono::seconds(30));

  // A room for a team, made at start; `used` is what its namespace already holds.
  void add(const std::string& team, int64_t limit, int64_t used = 0);
  // Adds deployed memory found at start.
  void measured(const std::string& team, int64_t bytes);

  // Marks the team's room busy, waiting while it is; fails only when the context ends.
  base::Result<void> begin(const base::Context& ctx, const std::string& team);
  // The end of a run of kind "up", "down" or "test".
  void end(const std::string& team, const std::string& kind, bool ok);
  // Admits a deploy of the team that needs `need` bytes, evicting idle environments or
  // waiting for room; `say` writes a line to the run's log.
  base::Result<void> take(const base::Context& ctx, const std::string& team, int64_t need,
                          const Say& say);

  // A copy of a team's room.
  room get(const std::string& team);

 private:
  bool idle(const room& r) const;
  void changed();

  Total total_;
  Evict evict_;
  base::Duration keep_;
  Now now_;
  base::Duration relook_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, room> teams_;
  // Counts the changes; a waiter wakes when it moves.
  uint64_t news_ = 0;
};

}  // namespace morlisk::server
