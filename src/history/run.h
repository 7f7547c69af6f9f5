// One operation that a user asked for (a test run, or bringing an environment up or down):
// what was asked, how it went, the cases and observed contract points of its result, every
// engine event, the console log and the report view. While the operation goes on the run is
// the engine's console writer and the sink of its events, and passes every change on to its
// live subscribers without ever waiting for them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "history/records.h"
#include "json/value.h"
#include "model/workspace.h"
#include "report/view.h"
#include "runner/records.h"

namespace morlisk::history {

// A subscriber's queue holds at most this many messages; later ones are dropped.
inline constexpr size_t kQueueSize = 1024;

// One message to a subscriber: "start" and "end" carry the summary, "log" the text just
// written, "event" the event just filed, each in its JSON form.
struct Msg {
  std::string Kind;
  json::Value Data;
};

// A subscriber's queue: filled without waiting, read by the subscriber, closed after "end".
class Queue {
 public:
  // False when the queue is full or closed: the message is dropped.
  bool Offer(Msg m);
  void Close();
  // The next message; none once the queue is closed and empty, or when the context ends.
  std::optional<Msg> Next(const base::Context& ctx);
  // The next message if one is waiting, without waiting; none also when closed.
  std::optional<Msg> Poll();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> items_;
  bool closed_ = false;
};
using QueuePtr = std::shared_ptr<Queue>;

// The engine's events travel in their JSON form (type, flow, stage, status, msg, plan,
// progress), as the run files and the event stream carry them.
using EventValue = json::Value;

class Run;
using RunPtr = std::shared_ptr<Run>;

class Run : public Record {
 public:
  std::vector<EventValue> Events;
  std::string Log;
  std::shared_ptr<const report::View> Report;

  // A run with a fresh id, status "running" and `Started` the id's time.
  static RunPtr New(const std::string& source, const history::Request& request);

  // Makes every text that the run keeps pass through `hide` (the secret masker) from now on.
  void SetHider(std::function<std::string(std::string_view)> hide);

  void Queue();
  void Start();
  // Appends to the live log and sends it to the subscribers; never fails, never waits.
  size_t Write(std::string_view bytes);
  // Files one engine event; a progress record's file is made relative to `folder`.
  void Event(const std::string& folder, EventValue event);
  // Keeps a test result: its cases (files made relative to the workspace folder, also in
  // `result`), the points it observed and its report view.
  void SetResult(const model::LoadedWorkspace& ws, runner::Result& result,
                 const report::Meta& meta);
  void Finish(const std::optional<base::Error>& err);

  struct Subscription {
    std::string log;
    std::vector<EventValue> events;
    QueuePtr queue;  // none for a run that has ended
  };
  Subscription Subscribe();
  void Unsubscribe(const QueuePtr& queue);
  Summary Now() const;
  Record NowRecord() const;
  // A copy for writing out: the record, the events, the report and the log so far.
  RunPtr Snapshot() const;

  // The bug report of the case with the key ("file::name"), or of the first failed case when
  // the key is empty; found is false without a report view or without such a case.
  std::pair<std::string, bool> Bug(const std::string& key) const;

  bool going() const { return Status == StatusRunning || Status == StatusQueued; }

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

 private:
  friend class Store;
  std::string bug(const report::FlowView& flow, const report::CaseView& c) const;
  void send(const Msg& m);
  std::string hidden(std::string_view text) const;

  mutable std::mutex mu_;
  std::string live_;
  std::set<QueuePtr> subscribers_;
  std::function<std::string(std::string_view)> hide_;
  // This run's files are its own: saving it again replaces them.
  bool claimed_ = false;
};

// The id of a time: local year, month and day in eight digits, a dash, hour, minute and second
// in six, a point and three digits of milliseconds. Strictly increasing within the process:
// a time not later than the previous one's gives the previous one plus a millisecond.
std::pair<std::string, base::Time> nextID(base::Time now);
std::string idOf(const base::Time& t);

// `path` relative to `folder` with "/" separators, or `path` itself when it lies outside.
std::string relative(const std::string& folder, const std::string& path);

// Whether an error means that the operation was cancelled.
bool cancelled(const base::Error& err);

}  // namespace morlisk::history

namespace morlisk::agentapi {

template <>
struct Codec<std::shared_ptr<const report::View>> {
  using P = std::shared_ptr<const report::View>;
  static json::Value Encode(const P& v) { return v ? Codec<report::View>::Encode(*v) : json::Value(); }
  static bool Empty(const P& v) { return v == nullptr; }
  static base::Result<void> Decode(const json::Value& j, P& out, const std::string& path) {
    out.reset();
    if (j.is_null()) return base::Ok();
    report::View v;
    TRY(Codec<report::View>::Decode(j, v, path));
    out = std::make_shared<const report::View>(std::move(v));
    return base::Ok();
  }
};

template <>
struct Fields<history::Run> {
  using R = history::Run;
  static constexpr auto kList =
      std::tuple_cat(Fields<history::Record>::kList,
                     std::make_tuple(F<NullWhenEmpty>("events", &R::Events), F("log", &R::Log),
                                     F("report", &R::Report, Omit::kEmpty)));
};

}  // namespace morlisk::agentapi
