// The waits of the adapters in one place, so that tests can shorten them and drive the
// rollout watch on a clock of their own instead of waiting real seconds.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/timefmt.h"

namespace morlisk::execx {

struct Timing {
  // How long a finished or cancelled program's output is still waited for.
  base::Duration wait_delay = std::chrono::seconds(5);
  base::Duration lock_retry = std::chrono::milliseconds(500);
  base::Duration forward_start = std::chrono::seconds(20);
  base::Duration rollout_poll = std::chrono::milliseconds(300);
  // How long a pod may wait for room or for its image before the rollout watch gives up.
  base::Duration waiting_limit = std::chrono::seconds(45);
  base::Duration tags_limit = std::chrono::seconds(10);
  base::Duration dial_limit = std::chrono::milliseconds(200);
  // How long a credential program of docker may take to give a login.
  base::Duration helper_limit = std::chrono::seconds(30);
  // How long the local registry may take to answer a probe.
  base::Duration probe_limit = std::chrono::seconds(5);
  // The rollout watch's clock and pause; empty: the steady clock and a real wait.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(const base::Context&, base::Duration)> sleep;
};

Timing CurrentTiming();
// Replaces the timing for the whole process; tests only, before any adapter runs.
void SetTiming(const Timing& timing);

}  // namespace morlisk::execx
