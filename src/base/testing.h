// Test helpers of the package: waiting for what another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace morlisk::base {

// Generous: tests check that a wait ends because of a cancellation, not how fast it ends.
inline constexpr std::chrono::seconds kPrompt{5};

// Polls `cond` for up to `limit`; whether it came true.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace morlisk::base
