/*
 * Carries one operation from creation to its end and streams it to live readers. Start, Write,
 * Event and Finish change the run under its mutex and, still holding it, offer a message to the
 * queue of each subscriber; a full queue drops the message instead of blocking the engine.
 * Subscribe takes the backlog and joins under the same mutex, so nothing falls between the two or
 * shows up in both. SetResult must come before Finish, which derives the final status from the
 * failure count.
 */
#include "history/run.h"

#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "coverage/observed.h"

namespace morlisk::history {

namespace {

constexpr int64_t kMilli = 1000000;

std::mutex& idLock() {
  static std::mutex mu;
  return mu;
}

json::Value summaryValue(const Summary& s) { return agentapi::ToValue(s); }

}  // namespace

bool Queue::Offer(Msg m) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || items_.size() >= kQueueSize) return false;
  items_.push_back(std::move(m));
  cv_.notify_one();
  return true;
}

void Queue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Queue::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::optional<Msg> Queue::Next(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!ctx.Wait(lock, cv_, [&] { return !items_.empty() || closed_; })) return std::nullopt;
  // The wait also ends on a close, so an empty queue here means closed; messages left from before
  // it are handed out first.
  if (items_.empty()) return std::nullopt;
  Msg m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::optional<Msg> Queue::Poll() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  Msg m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::string idOf(const base::Time& t) {
  base::CivilTime c = base::Civil(base::InLocalZone(t));
  return base::Format("%04d%02d%02d-%02d%02d%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                      c.second, c.nanos / kMilli);
}

std::pair<std::string, base::Time> nextID(base::Time now) {
  static int64_t previous = 0;
  std::lock_guard<std::mutex> lock(idLock());
  int64_t ms = now.unix_nanos / kMilli;
  // Division rounds toward zero, so a time before 1970 is moved down to the millisecond that
  // contains it: -1 ns gives -1, not 0.
  if (now.unix_nanos < 0 && now.unix_nanos % kMilli != 0) --ms;
  // A repeated or earlier millisecond moves past the last one given out: 5000 asked twice yields
  // 5000 and 5001. The time returned is built from this value, so id and time agree.
  if (previous != 0 && ms <= previous) ms = previous + 1;
  previous = ms;
  base::Time t = base::InLocalZone(base::Time{ms * kMilli, 0});
  return {idOf(t), t};
}

std::string relative(const std::string& folder, const std::string& path) {
  std::string out = path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  std::error_code folder_ec;
  std::filesystem::path base_abs = std::filesystem::absolute(folder, folder_ec);
  if (!ec && !folder_ec) {
    auto rel = base::RelPath(base_abs.lexically_normal().string(), abs.lexically_normal().string());
    if (rel.ok() && !(rel->size() >= 2 && rel->compare(0, 2, "..") == 0)) out = *rel;
  }
  return base::ReplaceAll(out, "\\", "/");
}

bool cancelled(const base::Error& err) { return err.Is(base::ErrCancelled()); }

RunPtr Run::New(const std::string& source, const history::Request& request) {
  auto run = std::make_shared<Run>();
  auto [id, started] = nextID(base::Now());
  run->ID = id;
  run->Source = source;
  run->Request = request;
  run->Started = started;
  run->Status = StatusRunning;
  return run;
}

// Write, Event and Finish call hide while holding the mutex, so hide must not call a method that
// locks this run, or it would deadlock.
void Run::SetHider(std::function<std::string(std::string_view)> hide) {
  std::lock_guard<std::mutex> lock(mu_);
  hide_ = std::move(hide);
}

std::string Run::hidden(std::string_view text) const {
  return hide_ ? hide_(text) : std::string(text);
}

void Run::Queue() { Status = StatusQueued; }

// The caller must hold mu_. The queue's own lock is taken inside it, and a queue never calls back
// into a run, so the order cannot invert.
void Run::send(const Msg& m) {
  for (const QueuePtr& q : subscribers_) q->Offer(m);
}

void Run::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  Status = StatusRunning;
  Started = base::InLocalZone(base::Now());
  send(Msg{"start", summaryValue(*this)});
}

size_t Run::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text = hidden(bytes);
  live_ += text;
  if (!subscribers_.empty()) send(Msg{"log", json::Value(text)});
  // Reports the length that came in, not the masked length, so that a writer does not take masking
  // for a short write.
  return bytes.size();
}

void Run::Event(const std::string& folder, EventValue event) {
  if (event.is_object()) {
    json::Value* progress = nullptr;
    auto& members = event.as_object();
    auto it = members.find("progress");
    if (it != members.end() && it->second.is_object()) progress = &it->second;
    if (progress != nullptr) {
      auto file = progress->as_object().find("File");
      if (file != progress->as_object().end() && file->second.is_string() &&
          !file->second.as_string().empty()) {
        file->second = json::Value(relative(folder, file->second.as_string()));
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (hide_) {
    // Every text of the event passes the masker, whatever its key.
    std::function<void(json::Value&)> mask = [&](json::Value& v) {
      if (v.is_string()) {
        v = json::Value(hide_(v.as_string()));
      } else if (v.is_array()) {
        for (json::Value& e : v.as_array()) mask(e);
      } else if (v.is_object()) {
        for (auto& [k, e] : v.as_object()) mask(e);
      }
    };
    mask(event);
  }
  Events.push_back(event);
  send(Msg{"event", event});
}

void Run::SetResult(const model::LoadedWorkspace& ws, runner::Result& result,
                    const report::Meta& meta) {
  // Copied out under the lock so that masking, Observed() and Build() below run without it and do
  // not hold up log writes or readers.
  std::function<std::string(std::string_view)> hide;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hide = hide_;
  }
  std::string folder = ws.Root();
  std::vector<Case> cases;
  for (runner::Case& c : result.Cases) {
    // Cases are masked and their paths made relative before Observed() and Build() read the same
    // result, so both work from the changed text.
    if (hide) c.Hide([&](const std::string& s) { return hide(s); });
    if (!c.File.empty()) c.File = relative(folder, c.File);
    Case k;
    k.Key = c.File + "::" + c.Name;
    k.Flow = c.Flow;
    k.Line = c.Line;
    k.OK = c.Failures.empty();
    k.MS = c.Duration.count() / kMilli;
    k.Failures = c.Failures;
    cases.push_back(std::move(k));
  }
  std::vector<coverage::Point> observed = coverage::Observed(ws, result);
  auto view = std::make_shared<const report::View>(report::Build(result, meta));
  std::lock_guard<std::mutex> lock(mu_);
  Cases = std::move(cases);
  Observed = std::move(observed);
  Passed = result.Passed;
  Failed = result.Failed;
  Report = std::move(view);
}

void Run::Finish(const std::optional<base::Error>& err) {
  std::lock_guard<std::mutex> lock(mu_);
  Ended = base::InLocalZone(base::Now());
  // A cancelled run keeps no error text. Without an error, a run that never got a result has
  // Failed at 0 and counts as passed.
  if (err && cancelled(*err)) {
    Status = StatusCancelled;
  } else if (err) {
    Status = StatusFailed;
    Error = hidden(err->Text());
  } else {
    Status = Failed > 0 ? StatusFailed : StatusPassed;
  }
  Log = live_;
  // Sent before closing, because a closed queue refuses messages; the status is already set, so
  // the summary carries it.
  send(Msg{"end", summaryValue(*this)});
  for (const QueuePtr& q : subscribers_) q->Close();
  subscribers_.clear();
}

Run::Subscription Run::Subscribe() {
  std::lock_guard<std::mutex> lock(mu_);
  Subscription s;
  s.events = Events;
  if (going()) {
    s.log = live_;
    s.queue = std::make_shared<history::Queue>();
    subscribers_.insert(s.queue);
  } else {
    s.log = Log;
  }
  return s;
}

void Run::Unsubscribe(const QueuePtr& queue) {
  std::lock_guard<std::mutex> lock(mu_);
  subscribers_.erase(queue);
}

Summary Run::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<const Summary&>(*this);
}

Record Run::NowRecord() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<const Record&>(*this);
}

RunPtr Run::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto copy = std::make_shared<Run>();
  // Copies the record part only; the new run has no subscribers and no hider, and shares the
  // constant report view.
  static_cast<Record&>(*copy) = static_cast<const Record&>(*this);
  copy->Events = Events;
  copy->Report = Report;
  copy->Log = going() ? live_ : Log;
  return copy;
}

}  // namespace morlisk::history
