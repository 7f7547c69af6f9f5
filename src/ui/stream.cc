// The event stream of one run: everything the run has produced so far, then each new piece of
// its log and each engine event as it happens, and its summary when it ends.
#include "base/format.h"
#include "http/router.h"
#include "ui/answers.h"
#include "ui/server.h"

namespace morlisk::ui {

namespace {

std::string frame(std::string_view event, const json::Value& data) {
  return base::Format("event: %s\ndata: %s\n\n", event, json::Write(data));
}

}  // namespace

void Server::stream(call& c) {
  history::RunPtr run = history_->Get(c.req.Param("id"));
  if (run == nullptr) return notFound(c.w);
  // Subscribed before the head goes out: a client that has the head misses nothing.
  history::Run::Subscription sub = run->Subscribe();
  http::Headers headers{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  if (base::Result<void> r = c.w.Start(200, std::move(headers)); !r.ok()) {
    if (sub.queue != nullptr) run->Unsubscribe(sub.queue);
    if (!c.w.Started()) http::SendText(c.w, 500, "streaming unsupported");
    return;
  }
  // The replay goes out in one write.
  std::string replay;
  if (!sub.log.empty()) replay += frame("log", json::Value(sub.log));
  for (const history::EventValue& e : sub.events) replay += frame("event", e);
  if (sub.queue == nullptr) {
    replay += frame("end", agentapi::ToValue(run->Now()));
    (void)c.w.Write(replay);
    return;
  }
  base::Context done = c.req.stopping;
  bool ok = c.w.Write(replay).ok();
  // A ticker: a ping every period after the replay, whatever else goes out in between.
  auto ticker = done.WithTimeout(ping_every_);
  while (ok) {
    std::optional<history::Msg> m = sub.queue->Next(ticker.first);
    if (m) {
      ok = c.w.Write(frame(m->Kind, m->Data)).ok();
      if (m->Kind == "end") break;
      continue;
    }
    if (done.Done() || sub.queue->Closed()) break;
    ok = c.w.Write(": ping\n\n").ok();
    ticker.second();
    ticker = done.WithTimeout(ping_every_);
  }
  ticker.second();
  run->Unsubscribe(sub.queue);
}

}  // namespace morlisk::ui
