// The run queue: a request becomes a run that waits in the queue; one worker carries the runs
// out one at a time with the engine, whose console text and events go into the run.
#include <iostream>
#include <streambuf>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "history/records.h"
#include "model/errors.h"
#include "plan/entry.h"
#include "report/view.h"
#include "ui/answers.h"
#include "ui/server.h"

namespace morlisk::ui {

namespace {

// An output stream into a run's log.
class runBuf : public std::streambuf {
 public:
  // Keeps a reference, so the run must outlive the stream. No buffer is set up: text reaches the
  // log as it is written, not at a flush.
  explicit runBuf(history::Run& run) : run_(run) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    run_.Write(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
  int_type overflow(int_type c) override {
    // At end-of-file there is no character to write, and `not_eof` turns the result into a
    // success; returning `c` itself would signal a failure to the stream.
    if (c != traits_type::eof()) {
      char ch = traits_type::to_char_type(c);
      run_.Write(std::string_view(&ch, 1));
    }
    return traits_type::not_eof(c);
  }

 private:
  history::Run& run_;
};

class runStream : public std::ostream {
 public:
  // The base class is built before `buf_`, so it starts with no buffer and gets the real one in
  // the body. Setting it also clears the error state that a null buffer causes.
  explicit runStream(history::Run& run) : std::ostream(nullptr), buf_(run) { rdbuf(&buf_); }

 private:
  runBuf buf_;
};

base::Error limitError(base::Duration limit) {
  return model::Errorf("it took more than %s, which is the limit of this server",
                       base::FormatDuration(limit));
}

}  // namespace

// Everything that depends on the request alone is checked before the lock is taken, so a refused
// request leaves no trace in the queue or the history.
void Server::startRun(call& c) {
  base::Result<history::Request> decoded = agentapi::Decode<history::Request>(c.req.body);
  if (!decoded.ok()) return writeError(c.w, 400, decoded.error());
  history::Request& request = *decoded;
  if (request.Kind != "up" && request.Kind != "down" && request.Kind != "test") {
    return writeError(c.w, 400, model::Errorf("unknown operation %q", request.Kind));
  }
  if (request.Kind == "up" && request.Flow.empty()) {
    return writeError(c.w, 400, model::Error("choose a flow"));
  }
  if (team() && !request.Local.empty() && !cfg_.Team->Builds) {
    return writeError(
        c.w, 403,
        model::Error("this server does not build services: choose published images (tags)"));
  }
  if (base::Result<void> refs = checkRefs(request.Refs); !refs.ok()) {
    return writeError(c.w, 400, refs.error());
  }
  history::RunPtr run = history::Run::New("ui", request);
  run->By = c.user;
  run->Queue();

  // Held to the end, so the stop check, the length check and the insertion are one step. Otherwise
  // two requests could both take the last place.
  std::lock_guard<std::mutex> lock(mu_);
  if (life_.Done()) return writeError(c.w, 503, model::Error("morlisk is stopping"));
  if (queue_.size() >= kMaxQueue) {
    return writeError(c.w, 429, model::Error("too many runs are waiting"));
  }
  auto t = std::make_shared<turn>();
  t->run = run;
  // A child of the server's own context: stopping the server cancels every queued run, while
  // cancelling one run leaves the others alone.
  auto [ctx, cancel] = life_.WithCancel();
  t->ctx = ctx;
  t->cancel = cancel;
  queue_.push_back(t);
  history_->Add(run);
  // A length of 1 means that the queue was empty, so no worker is serving it. The old worker pops
  // its last run and sees the empty queue under one hold of `mu_`, so it needs the lock no more
  // and joining it here cannot deadlock. The join is required: assigning to a thread that is still
  // joinable ends the process.
  if (queue_.size() == 1) {
    // The worker before has left the queue for good; only its thread remains to be joined.
    if (worker_.joinable()) worker_.join();
    // The captured shared pointer keeps the server alive while the worker runs.
    worker_ = std::thread([self = shared_from_this()] { self->work(); });
  } else {
    run->Write(base::Format("waiting: %d run(s) go first\n", static_cast<int>(queue_.size() - 1)));
  }
  writeJSON(c.w, agentapi::ToValue(run->Now()));
}

void Server::cancelRun(call& c) {
  std::string id = c.req.Param("id");
  std::shared_ptr<turn> found;
  bool head = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if ((*it)->run->ID != id) continue;
      found = *it;
      head = it == queue_.begin();
      // A waiting run is taken out under the lock, so the worker never meets it. The front run
      // must stay: `work` pops the front when it is done and would otherwise drop the next run
      // unexecuted.
      if (!head) queue_.erase(it);
      break;
    }
  }
  if (found == nullptr) return writeError(c.w, 409, model::Error("this run is not going on"));
  found->run->Write("\ncancelling...\n");
  found->cancel();
  // No worker will end a run that was taken out, so it is ended here. The front run is ended by
  // `execute` once the engine notices the cancelled context.
  if (!head) finish(found->run, base::ErrCancelled());
  writeJSON(c.w, agentapi::ToValue(found->run->Now()));
}

// The lock is given up while a run executes, so that requests can queue, cancel and look. The run
// stays at the front meanwhile, which tells `startRun` that a worker is active.
void Server::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!queue_.empty()) {
    std::shared_ptr<turn> t = queue_.front();
    lock.unlock();
    execute(t);
    // Ends the run's context even after a success, so it does not linger under the server's
    // context.
    t->cancel();
    lock.lock();
    queue_.pop_front();
  }
}

void Server::execute(const std::shared_ptr<turn>& t) {
  history::Run& run = *t->run;
  run.Start();
  base::Context ctx = t->ctx;
  base::CancelFunc release;
  bool limited = team() && cfg_.Team->Timeout > base::Duration::zero();
  // The limited context is derived from the run's own. A cancel therefore ends both, but a timeout
  // ends just `ctx`, and that difference tells the two apart below. The time spent in `Before`
  // counts towards the limit.
  if (limited) std::tie(ctx, release) = t->ctx.WithTimeout(cfg_.Team->Timeout);

  std::optional<base::Error> err;
  if (t->ctx.Done()) {
    err = *t->ctx.Err();
  } else if (team() && cfg_.Team->Before) {
    if (base::Result<void> r = cfg_.Team->Before(ctx, run); !r.ok()) err = r.error();
  }
  // A cancel may have arrived during `Before`, even when that step succeeded.
  if (!err && t->ctx.Done()) err = *t->ctx.Err();
  if (!err) {
    sources_.Refresh();
    base::Result<void> r = base::Ok();
    // An exception that left the worker thread would end the whole process, so it becomes the
    // error of this one run.
    try {
      r = operate(ctx, run);
    } catch (const std::exception& e) {
      r = model::Errorf("internal error: %v", e.what());
    } catch (...) {
      r = model::Error("internal error: unknown exception");
    }
    if (!r.ok()) err = r.error();
  }
  // Cancellation is tested first, because it ends the limited context too and would otherwise be
  // reported as a timeout. Without an error nothing is rewritten: a run that finished just before
  // the cancel stays a success.
  if (err && t->ctx.Done()) {
    err = base::ErrCancelled();
  } else if (err && limited && ctx.Done()) {
    err = limitError(cfg_.Team->Timeout);
  }
  if (err && !history::cancelled(*err)) run.Write(base::Format("\nerror: %v\n", err->Text()));
  // Called after a failed `Before` and after a cancel too, with false as its second argument.
  if (team() && cfg_.Team->After) cfg_.Team->After(run.Request.Kind, !err.has_value());
  finish(t->run, err);
  if (limited) release();
}

base::Result<void> Server::operate(const base::Context& ctx, history::Run& run) {
  std::vector<std::string> problems = engine_->CheckTools(ctx);
  if (!problems.empty()) {
    return model::Errorf("%s (run 'morlisk doctor')", base::Join(problems, "; "));
  }
  const history::Request& request = run.Request;
  runStream out(run);
  std::vector<std::string> flows;
  if (!request.Flow.empty()) flows.push_back(request.Flow);
  ASSIGN_OR_RETURN(loaded l, loadAll(ctx, request.Refs, &out, flows));
  // The code below uses `l.catalog` without testing it, so this check has to stay ahead of it.
  if (!l.map.errors.empty()) return model::Errorf("workspace: %s", base::Join(l.map.errors, "; "));

  std::string folder = base::DirName(cfg_.WorkspaceFile);
  EngineSetup setup;
  setup.Version = cfg_.Version;
  setup.Out = &out;
  // The flow may be empty, and trimming then removes the space left behind: "morlisk ui: down "
  // becomes "morlisk ui: down".
  setup.What = std::string(base::TrimSpace("morlisk ui: " + request.Kind + " " + request.Flow));
  // `run` is held by reference and `Out` points to a local stream, so the engine must not use this
  // setup after `operate` returns.
  setup.OnEvent = [&run, folder](json::Value event) { run.Event(folder, std::move(event)); };
  if (team()) {
    setup.Shared = cfg_.Team->Shared;
    setup.Secrets = cfg_.Team->Secrets;
  }
  plan::PlanChoices choices;
  choices.Local = request.Local;
  choices.With = request.With;
  choices.Mock = request.Mock;
  for (const auto& [service, tag] : request.Tags) {
    // An empty service name carries the general tag: {"": "v1", "billing": "v2"} gives Tag "v1"
    // and Tags["billing"] "v2".
    if (service.empty()) {
      choices.Tag = tag;
    } else {
      choices.Tags[service] = tag;
    }
  }
  if (team()) choices.LocalTag = cfg_.Team->LocalTag;

  if (request.Kind == "down") {
    ASSIGN_OR_RETURN(bool was_up, engine_->Down(ctx, setup, l.ws));
    if (!was_up) out << "nothing is up; nothing to do\n";
    return base::Ok();
  }
  if (request.Kind == "up") {
    ASSIGN_OR_RETURN(corvinth::FlowPtr flow, l.catalog->Get(request.Flow));
    ASSIGN_OR_RETURN(plan::Plan p, plan::PlanFor(l.ws, *flow, choices));
    json::Object event;
    event["type"] = "plan";
    event["flow"] = flow->Name;
    event["plan"] = plan::ToJSON(plan::ViewOf(p));
    // Recorded before the engine starts, so the plan can be seen in the run even if bringing it up
    // fails.
    run.Event(folder, json::Value(std::move(event)));
    return engine_->Up(ctx, setup, l.ws, p, {std::chrono::seconds(300), request.SkipBuild});
  }
  return test(ctx, run, l, setup, choices);
}

base::Result<void> Server::test(const base::Context& ctx, history::Run& run, const loaded& l,
                                const EngineSetup& setup, const plan::PlanChoices& choices) {
  const history::Request& request = run.Request;
  std::vector<std::string> flows;
  if (request.Flow.empty()) {
    flows = l.catalog->Names();
  } else {
    flows.push_back(request.Flow);
  }
  // The pair holds the choice of scenarios first, passed on as `Only`, and the flows to test
  // second.
  ASSIGN_OR_RETURN(auto chosen, history_->Choose(*l.catalog, flows, request));
  if (chosen.second.empty()) {
    // Only a request for what failed before may find nothing to do and still succeed.
    if (request.Failed) {
      run.Write("no scenario failed the last time that it ran\n");
      return base::Ok();
    }
    return model::Error("there is no flow to test: tag the scenarios with @flow");
  }
  TestOptions options;
  options.Choices = choices;
  options.Deploy = {std::chrono::seconds(300), request.SkipBuild};
  options.SkipDeploy = request.SkipDeploy;
  options.Reset = request.Reset;
  options.Only = chosen.first;
  // Takes effect only when all flows were asked for; a request that names one flow ignores it.
  options.Together = request.Together && request.Flow.empty();
  TestOutcome outcome = engine_->Test(ctx, setup, l.ws, *l.catalog, chosen.second, options);
  // Stored before the error is looked at, so a test run that broke off keeps the results it has.
  run.SetResult(l.ws, outcome.Result,
                report::Meta{l.ws.Workspace->Name, base::Now(), outcome.Modes});
  if (!outcome.Result.Cases.empty()) {
    std::string id = run.ID;
    // A report that cannot be written is noted in the log and does not change the outcome of the
    // run.
    if (auto r = report::Write(history_->ReportFile(id), outcome.Result, {l.ws.Workspace->Name, base::Now(), outcome.Modes}); !r.ok()) {
      run.Write(base::Format("cannot write the HTML report: %s\n", r.error().Text()));
    }
    if (auto r = report::WriteJUnit(history_->JUnitFile(id), outcome.Result); !r.ok()) {
      run.Write(base::Format("cannot write the JUnit report: %s\n", r.error().Text()));
    }
  }
  // The total is the sum of the two counts: 5 passed and 2 failed print as 7 scenarios.
  run.Write(base::Format("\n%d scenario(s): %d passed, %d failed\n",
                         outcome.Result.Passed + outcome.Result.Failed, outcome.Result.Passed,
                         outcome.Result.Failed));
  // Failed scenarios alone are not an error here; just an error from the engine is returned.
  if (outcome.Error) return *outcome.Error;
  return base::Ok();
}

// The outcome is set before saving, so that the stored run includes it. If saving fails, the run
// keeps its outcome and the problem goes to the server's error output.
void Server::finish(const history::RunPtr& run, const std::optional<base::Error>& err) {
  run->Finish(err);
  if (base::Result<void> r = history_->Save(run); !r.ok()) {
    std::cerr << "cannot save run: " << r.error().Text() << "\n";
  }
}

}  // namespace morlisk::ui
