#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace morlisk::base {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

namespace {

// `now + d` without overflow.
TimePoint AddSaturating(TimePoint now, Duration d) {
  if (d <= Duration::zero()) return now;
  auto room = std::chrono::duration_cast<Duration>(TimePoint::max() - now);
  if (d >= room) return TimePoint::max();
  return now + std::chrono::duration_cast<TimePoint::duration>(d);
}

// Waiting on a condition variable until a far-away time point is fragile (conversions can
// overflow), so waits are cut into pieces of at most this length.
constexpr auto kMaxWaitPiece = std::chrono::hours(1);

// The one thread that cancels contexts whose deadline passed.
class Timer {
 public:
  using Key = std::pair<TimePoint, uint64_t>;

  static Timer& Get() {
    // Never destroyed: the thread may still run while statics are destroyed at exit.
    static Timer* timer = new Timer();
    return *timer;
  }

  Key Add(TimePoint when, std::weak_ptr<ContextState> state) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    Key key{when, next_id_++};
    bool first = queue_.empty() || key < queue_.begin()->first;
    queue_.emplace(key, std::move(state));
    if (first) cv_.notify_one();
    return key;
  }

  void Remove(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.erase(key);
  }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> queue_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace

struct ContextState {
  enum class Removal { kRemoved, kRunningElsewhere, kGone };

  // Background and WithoutCancel: never cancelled, never records callbacks.
  explicit ContextState(bool cancellable) : cancellable(cancellable) {}
  ~ContextState() {
    if (timer_key) Timer::Get().Remove(*timer_key);
  }

  bool Done() const { return done.load(std::memory_order_acquire); }

  // Records `fn` and returns its id; returns 0 without recording it when already cancelled.
  uint64_t Add(std::function<void(const Error&)> fn) {
    std::lock_guard<std::mutex> lock(mu);
    if (err) return 0;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  // Takes callback `id` out. kRunningElsewhere: it is running on another thread right now;
  // WaitFinished(id) waits for it.
  Removal Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    if (callbacks.erase(id) > 0) return Removal::kRemoved;
    if (running_id == id && running_thread != std::this_thread::get_id())
      return Removal::kRunningElsewhere;
    return Removal::kGone;
  }

  void WaitFinished(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu);
    finished_cv.wait(lock, [&] { return running_id != id; });
  }

  void RemoveAndWait(uint64_t id) {
    if (Remove(id) == Removal::kRunningElsewhere) WaitFinished(id);
  }

  void Cancel(const Error& cause) {
    if (!cancellable) return;
    std::unique_lock<std::mutex> lock(mu);
    if (err) return;
    err = cause;
    done.store(true, std::memory_order_release);
    // Callbacks run one at a time, in the order of registration, without the lock held, so
    // that they may register or remove callbacks themselves.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      std::function<void(const Error&)> fn = std::move(it->second);
      callbacks.erase(it);
      running_id = id;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      struct Finish {
        ContextState* s;
        std::unique_lock<std::mutex>* lock;
        std::function<void(const Error&)>* fn;
        ~Finish() {
          *fn = nullptr;  // what the callback holds goes before its handle is released
          lock->lock();
          s->running_id = 0;
          s->running_thread = std::thread::id();
          s->finished_cv.notify_all();
        }
      } finish{this, &lock, &fn};
      fn(cause);
    }
    // No longer needed: the link to the parent and the timer.
    CallbackHandle link = std::move(parent_link);
    std::optional<Timer::Key> key = timer_key;
    timer_key.reset();
    lock.unlock();
    link.Reset();
    if (key) Timer::Get().Remove(*key);
  }

  const bool cancellable;
  std::atomic<bool> done{false};
  std::optional<TimePoint> deadline;  // the earliest of its own and its parents'

  // A child keeps its parent alive, so that a cancellation further up still reaches it.
  std::shared_ptr<ContextState> parent;

  mutable std::mutex mu;
  std::optional<Error> err;
  std::map<uint64_t, std::function<void(const Error&)>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // the callback running now, or 0
  std::thread::id running_thread;
  std::condition_variable finished_cv;
  CallbackHandle parent_link;  // this context's callback on its parent
  std::optional<Timer::Key> timer_key;
};

void Timer::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    TimePoint now = SteadyClock::now();
    std::vector<std::weak_ptr<ContextState>> due;
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      due.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    if (!due.empty()) {
      lock.unlock();
      // Without the lock: a context that ends here removes itself in its destructor.
      for (auto& weak : due) {
        if (auto state = weak.lock()) state->Cancel(ErrDeadline());
      }
      due.clear();
      lock.lock();
      continue;
    }
    TimePoint until = now + kMaxWaitPiece;
    if (!queue_.empty() && queue_.begin()->first.first < until) until = queue_.begin()->first.first;
    cv_.wait_until(lock, until);
  }
}

const Error& ErrDeadline() {
  static const Error* err = new Error("deadline exceeded", ErrCancelled());
  return *err;
}

// CancelFunc

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCancelled());
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->Cancel(cause);
}

// CallbackHandle

CallbackHandle::CallbackHandle(CallbackHandle&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.state_.reset();
  o.id_ = 0;
}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.state_.reset();
    o.id_ = 0;
  }
  return *this;
}

CallbackHandle::~CallbackHandle() { Reset(); }

void CallbackHandle::Reset() {
  std::weak_ptr<ContextState> weak = std::move(state_);
  state_.reset();
  uint64_t id = id_;
  id_ = 0;
  if (id == 0) return;
  if (auto state = weak.lock()) state->RemoveAndWait(id);
}

// Context

Context Context::Background() {
  static const auto* state =
      new std::shared_ptr<ContextState>(std::make_shared<ContextState>(false));
  return Context(*state);
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  return WithDeadline(TimePoint::max());
}

std::pair<Context, CancelFunc> Context::WithTimeout(Duration timeout) const {
  return WithDeadline(AddSaturating(SteadyClock::now(), timeout));
}

std::pair<Context, CancelFunc> Context::WithDeadline(TimePoint deadline) const {
  auto child = std::make_shared<ContextState>(true);
  // Its own deadline counts only when it comes before the parent's: the parent's cancels it.
  bool own_deadline = deadline != TimePoint::max();
  child->deadline = state_->deadline;
  if (own_deadline && (!child->deadline || deadline < *child->deadline)) {
    child->deadline = deadline;
  } else {
    own_deadline = false;
  }

  if (state_->cancellable) {
    child->parent = state_;
    std::weak_ptr<ContextState> weak = child;
    uint64_t id = state_->Add([weak](const Error& cause) {
      if (auto c = weak.lock()) c->Cancel(cause);
    });
    if (id == 0) {
      child->Cancel(*Err());
      return {Context(child), CancelFunc(child)};
    }
    CallbackHandle link(state_, id);
    {
      std::lock_guard<std::mutex> lock(child->mu);
      // When the parent cancelled it meanwhile, the link is of no use any more; it is
      // released outside the lock since releasing may wait for that very callback.
      if (!child->err) child->parent_link = std::move(link);
    }
  }

  if (own_deadline) {
    if (deadline <= SteadyClock::now()) {
      child->Cancel(ErrDeadline());
    } else {
      Timer::Key key = Timer::Get().Add(deadline, child);
      std::unique_lock<std::mutex> lock(child->mu);
      if (child->err) {
        lock.unlock();
        Timer::Get().Remove(key);  // cancelled by the parent meanwhile
      } else {
        child->timer_key = key;
      }
    }
  }
  return {Context(child), CancelFunc(child)};
}

Context Context::WithoutCancel() const { return Background(); }

bool Context::Done() const { return state_->Done(); }

std::optional<Error> Context::Err() const {
  if (!state_->Done()) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

CallbackHandle Context::OnCancel(std::function<void(const Error&)> fn) const {
  if (!state_->cancellable) return CallbackHandle();
  uint64_t id = state_->Add(fn);
  if (id == 0) {
    fn(*Err());
    return CallbackHandle();
  }
  return CallbackHandle(state_, id);
}

namespace {

enum class WaitEnd { kPred, kCancelled, kTimeout };

WaitEnd WaitImpl(ContextState& state, std::unique_lock<std::mutex>& lock,
                 std::condition_variable& cv, std::optional<TimePoint> until,
                 const std::function<bool()>& pred) {
  auto wait_piece = [&] {
    TimePoint now = SteadyClock::now();
    TimePoint end = now + kMaxWaitPiece;
    if (until && *until < end) end = *until;
    cv.wait_until(lock, end);
  };
  auto timed_out = [&] { return until && SteadyClock::now() >= *until; };

  if (pred && pred()) return WaitEnd::kPred;
  if (state.Done()) return WaitEnd::kCancelled;
  if (!state.cancellable) {
    for (;;) {
      if (pred && pred()) return WaitEnd::kPred;
      if (timed_out()) return WaitEnd::kTimeout;
      wait_piece();
    }
  }

  // The cancellation wakes the waiter. Taking the mutex first makes sure that the waiter is
  // either before its check of Done() or inside wait_until when notified.
  std::mutex* mu = lock.mutex();
  uint64_t id = state.Add([mu, &cv](const Error&) {
    { std::lock_guard<std::mutex> g(*mu); }
    cv.notify_all();
  });
  WaitEnd end = WaitEnd::kCancelled;
  if (id != 0) {
    for (;;) {
      if (pred && pred()) {
        end = WaitEnd::kPred;
        break;
      }
      if (state.Done()) {
        end = WaitEnd::kCancelled;
        break;
      }
      if (timed_out()) {
        end = WaitEnd::kTimeout;
        break;
      }
      wait_piece();
    }
    if (state.Remove(id) == ContextState::Removal::kRunningElsewhere) {
      // The callback waits for the mutex we hold: let it finish first.
      lock.unlock();
      state.WaitFinished(id);
      lock.lock();
      if (pred && pred()) end = WaitEnd::kPred;
    }
  } else if (pred && pred()) {
    end = WaitEnd::kPred;
  }
  return end;
}

}  // namespace

bool Context::Sleep(Duration d) const {
  if (d <= Duration::zero()) return !Done();
  TimePoint until = AddSaturating(SteadyClock::now(), d);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  return WaitImpl(*state_, lock, cv, until, nullptr) != WaitEnd::kCancelled;
}

bool Context::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                      const std::function<bool()>& pred) const {
  TimePoint until = AddSaturating(SteadyClock::now(), d);
  return WaitImpl(*state_, lock, cv, until, pred) == WaitEnd::kPred;
}

bool Context::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const std::function<bool()>& pred) const {
  return WaitImpl(*state_, lock, cv, std::nullopt, pred) == WaitEnd::kPred;
}

}  // namespace morlisk::base
