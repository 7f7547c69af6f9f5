// Cancellation contexts: a shared handle carrying cancellation with a cause, an optional
// deadline and callbacks run on cancellation. Every operation that can block takes one first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/timefmt.h"

namespace morlisk::base {

class Context;
// The shared state behind a context, its cancel functions and its callback handles; defined in
// context.cc.
struct ContextState;

// Cancels its context with ErrCancelled (or a given cause); calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

// Removes a callback registered with OnCancel when destroyed or reset. When the callback is
// running on another thread at that moment, Reset and the destructor wait for it to finish, so
// that whatever it uses may be destroyed right after; called from within the callback itself,
// they do not wait.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  CallbackHandle(CallbackHandle&& o) noexcept;
  CallbackHandle& operator=(CallbackHandle&& o) noexcept;
  ~CallbackHandle();
  void Reset();

 private:
  friend class Context;
  CallbackHandle(std::weak_ptr<ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  // A child that is cancelled with its parent or when the returned function is called.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that is also cancelled when `timeout` has passed, with ErrDeadline as cause.
  std::pair<Context, CancelFunc> WithTimeout(Duration timeout) const;
  std::pair<Context, CancelFunc> WithDeadline(std::chrono::steady_clock::time_point deadline) const;
  // A context that is never cancelled (for clean-up after a cancellation). It keeps nothing of
  // this one: no deadline, no link to it.
  Context WithoutCancel() const;

  bool Done() const;
  // The cause once cancelled (ErrCancelled, ErrDeadline or the given cause).
  std::optional<Error> Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Runs `fn` once on cancellation (at once, on this thread, when already cancelled). The
  // callback runs on the thread that cancels (for a deadline: the one shared timer thread); it
  // must not block for long. On a context that is never cancelled it never runs.
  [[nodiscard]] CallbackHandle OnCancel(std::function<void(const Error&)> fn) const;

  // Waits up to `d`; false when the context was cancelled first (returns at once then).
  bool Sleep(Duration d) const;
  // Waits on `cv` with `lock` until `pred` holds, the context is cancelled or `d` passed;
  // returns whether `pred` holds. A cancellation notifies `cv` after locking `lock`'s mutex
  // briefly, so the mutex must not be held for long elsewhere; `lock` may be released and
  // taken again before returning.
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const std::function<bool()>& pred) const;
  // The same without a time limit.
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& pred) const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

// The cause of a context whose deadline passed; it wraps ErrCancelled so that callers who
// test for cancellation find it. Its text is "deadline exceeded".
const Error& ErrDeadline();

}  // namespace morlisk::base
