/*
 * Shares the server's memory among the teams by counting what each environment uses. A run calls
 * begin, then take if it deploys, then end; between begin and end the room is busy, and other
 * teams' calls of take leave it alone. One mutex guards all the rooms. The end of a run and an
 * eviction raise news_ and wake the waiters, which then look at the rooms afresh.
 */
#include "server/rooms.h"

#include <optional>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "model/errors.h"

namespace morlisk::server {

std::string gib(int64_t bytes) {
  return base::Format("%.1f GiB", static_cast<double>(bytes) / 1073741824.0);
}

rooms::rooms(Total total, Evict evict, base::Duration keep, Now now, base::Duration relook)
    : total_(std::move(total)),
      evict_(std::move(evict)),
      keep_(keep),
      now_(std::move(now)),
      relook_(relook) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void rooms::add(const std::string& team, int64_t limit, int64_t used) {
  std::lock_guard lock(mu_);
  teams_[team] = room{.limit = limit, .used = used};
}

void rooms::measured(const std::string& team, int64_t bytes) {
  std::lock_guard lock(mu_);
  teams_[team].used += bytes;
}

rooms::room rooms::get(const std::string& team) {
  std::lock_guard lock(mu_);
  return teams_[team];
}

// With a keep of two hours, an environment held for exactly two hours is still protected; any
// longer and it is idle.
bool rooms::idle(const room& r) const {
  return !r.busy && (!r.held || now_() - r.since > keep_);
}

void rooms::changed() {
  ++news_;
  cv_.notify_all();
}

base::Result<void> rooms::begin(const base::Context& ctx, const std::string& team) {
  std::unique_lock lock(mu_);
  while (teams_[team].busy) {
    uint64_t noted = news_;
    ctx.Wait(lock, cv_, [&] { return news_ != noted; });
    if (ctx.Done()) return *ctx.Err();
  }
  teams_[team].busy = true;
  return base::Ok();
}

void rooms::end(const std::string& team, const std::string& kind, bool ok) {
  std::lock_guard lock(mu_);
  room& r = teams_[team];
  r.busy = false;
  r.since = now_();
  r.held = kind == "up" && ok;
  if (kind == "down" && ok) r.used = 0;
  changed();
}

base::Result<void> rooms::take(const base::Context& ctx, const std::string& team, int64_t need,
                               const Say& say) {
  ASSIGN_OR_RETURN(int64_t total, total_(ctx));
  std::string said;
  std::unique_lock lock(mu_);
  for (;;) {
    room& r = teams_[team];
    if (r.limit > 0 && need > r.limit) {
      return model::Errorf("this needs %s of memory, and the limit of the team %s is %s", gib(need),
                           team, gib(r.limit));
    }
    if (total < need) {
      return model::Errorf("this needs %s of memory, and the server has %s", gib(need), gib(total));
    }
    // The team's own use is not subtracted, as the new environment replaces the old: with 10 GiB
    // in total, 8 of its own and a need of 9, it fits.
    int64_t free = total;
    std::vector<std::string> in_use;
    std::optional<std::string> candidate;
    for (const auto& [name, other] : teams_) {
      if (name == team || other.used == 0) continue;
      in_use.push_back(name + " " + gib(other.used));
      free -= other.used;
      // Teams come in order of name, and the strict comparison keeps the first of those with equal
      // end times.
      if (idle(other) && (!candidate || other.since < teams_[*candidate].since)) candidate = name;
    }
    if (need <= free) {
      r.used = need;
      return base::Ok();
    }
    if (!candidate && r.used > 0) candidate = team;
    if (candidate) {
      std::string c = *candidate;
      bool was_busy = teams_[c].busy;
      // The lock is released during the eviction, so the mark keeps a run from beginning here and
      // another take from choosing this room. The former value is put back afterwards, as the
      // team's own room may already be busy.
      teams_[c].busy = true;
      lock.unlock();
      if (c != team) say(base::Format("making room: the environment of the team %s is idle", c));
      base::Result<void> evicted = evict_(ctx, c);
      lock.lock();
      room& e = teams_[c];
      e.busy = was_busy;
      if (evicted.ok()) {
        e.used = 0;
        e.held = false;
      }
      changed();
      if (!evicted.ok()) return evicted.error();
      continue;
    }
    // Noted before the lock is released for say, so that a change during that call is not slept
    // through.
    uint64_t noted = news_;
    std::string text = base::Format("waiting for room: this needs %s of %s, and there is in use: %s",
                                    gib(need), gib(total), base::Join(in_use, ", "));
    if (text != said) {
      said = text;
      lock.unlock();
      say(text);
      lock.lock();
      // What changed meanwhile is looked at at once.
      if (news_ != noted) continue;
    }
    ctx.WaitFor(lock, cv_, relook_, [&] { return news_ != noted; });
    if (ctx.Done()) return *ctx.Err();
  }
}

}  // namespace morlisk::server
