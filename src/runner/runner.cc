/*
 * Supplies the runner's default clock and passes its progress events on to the callback.
 */
#include "runner/runner.h"

#include <chrono>

namespace morlisk::runner {
namespace {

class WallClock : public Clock {
 public:
  base::Time Now() override { return base::Now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) override { return ctx.Sleep(d); }
};

}  // namespace

Clock& SystemClock() {
  // Built on the first call and shared by all callers, so the returned reference stays valid until
  // program exit.
  static WallClock clock;
  return clock;
}

void Runner::progress(const Case& c, int line, const std::string& role, const std::string& status,
                      const std::string& msg) const {
  // Calling an empty std::function would throw.
  if (!Progress) return;
  Progress(runner::Progress{.Flow = c.Flow,
                            .File = c.File,
                            .Scenario = c.Name,
                            .Line = line,
                            .Role = role,
                            .Status = status,
                            .Msg = msg});
}

}  // namespace morlisk::runner
