// The run of one flow's scenarios in its group's environment: the agent connection, the
// addresses the agent must reach, the consumer wait, the runner wired to the agent and to the
// cluster, the clean-up, the versions that ran, and the logs after failures.
#include <chrono>

#include "base/files.h"
#include "base/text.h"
#include "corvinth/secrets.h"
#include "engine/job.h"
#include "infra/registry.h"
#include "model/errors.h"

namespace morlisk::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr base::Duration kHealthLimit = seconds(15);
constexpr base::Duration kConsumersLimit = seconds(120);
constexpr base::Duration kConsumersPause = milliseconds(500);
constexpr base::Duration kRestartLimit = seconds(300);
// Bounds the stub clean-up after a cancelled run, which no longer has the caller's context to
// limit it.
constexpr base::Duration kCleanUpLimit = seconds(10);
constexpr int kLogTail = 15;

// Whether a word of the text, between blanks, commas and colons, is the name.
bool names(const std::string& text, const std::string& name) {
  std::string word;
  // The added blank closes the last word, so a name at the very end is compared too. Whole words
  // are compared: "api" is found in "queue: api" but not in "api-worker".
  for (char c : text + " ") {
    if (c == ' ' || c == ',' || c == ':') {
      if (word == name) return true;
      word.clear();
    } else {
      word += c;
    }
  }
  return false;
}

}  // namespace

// Infrastructure whose kind cannot be looked up is skipped. Outputs gets empty arguments because
// only the host and the port are read from its answer.
Texts infraAddresses(const model::LoadedWorkspace& ws, const plan::Plan& p) {
  Texts out;
  for (const auto& [name, contents] : p.Infra) {
    auto kind = infra::In(ws, name);
    if (!kind.ok()) continue;
    auto outputs = (*kind)->Outputs("", "");
    out.push_back(outputs["host"] + ":" + outputs["port"]);
  }
  return out;
}

Texts addresses(const model::LoadedWorkspace& ws, const plan::Plan& p) {
  Texts out;
  for (const auto& s : p.Services) {
    auto loaded = ws.Service(s.Name);
    // Workers and services that the workspace cannot give add no address. A service "api" on port
    // 8081 adds api:8081, api-real:8081 and api:9901.
    if (!loaded.ok() || (*loaded)->Manifest->Worker) continue;
    int64_t port = (*loaded)->Manifest->Port;
    out.push_back(base::Format("%s:%d", s.Name, port));
    out.push_back(base::Format("%s-real:%d", s.Name, port));
    out.push_back(base::Format("%s:%d", s.Name, 9901));
  }
  for (auto& a : infraAddresses(ws, p)) out.push_back(std::move(a));
  return out;
}

// On success the caller owns the port-forward and must call stop. If the agent does not become
// healthy in time, the forward is stopped here, since the caller gets no connection to stop.
base::Result<connection> job::agent(const base::Context& ctx) {
  // The token must be known before the client is made, because it is handed over at construction.
  // A token set earlier by the deploy is used as it is.
  if (token.empty()) TRY(readToken(ctx));
  ASSIGN_OR_RETURN(execx::Forwarding f, cl->Forward(ctx, kAgentService, kAgentPort));
  connection c;
  c.client = std::make_unique<agentapi::AgentClient>(agentapi::NewAgentClient(ctx, f.address, token));
  c.stop = f.stop;
  if (auto healthy = c.client->WaitHealthy(kHealthLimit); !healthy.ok()) {
    c.stop();
    return healthy.error();
  }
  return c;
}

// Consumers that are still missing at the limit do not fail the run: they give warnings and the
// end of the log of each service named in them. A failed question to the agent does return an
// error.
base::Result<void> job::consumers(const base::Context& ctx, agentapi::AgentClient& client) {
  if (p.Consumers.empty()) return base::Ok();
  // Grouped so that each round of the check sends one request for a broker, not one for each
  // consumer.
  std::map<std::string, std::vector<agentapi::Consumer>> by_broker;
  for (const auto& c : p.Consumers) by_broker[c.From.Broker].push_back({c.Service, c.From.Name});
  e->say("waiting for the consumers");
  base::Time began = e->time();
  auto check = [&]() -> base::Result<Texts> {
    Texts all;
    for (const auto& [broker, list] : by_broker) {
      ASSIGN_OR_RETURN(Texts pending, client.PendingConsumers(broker, list));
      for (auto& t : pending) all.push_back(std::move(t));
    }
    return all;
  };
  ASSIGN_OR_RETURN(Texts pending,
                   agentapi::WaitConsumers(ctx, check, kConsumersLimit, kConsumersPause));
  if (pending.empty()) {
    // Nanoseconds to seconds: 2,340,000,000 is shown as 2.3s.
    e->say("consumers ready after %.1fs",
           static_cast<double>(e->time().unix_nanos - began.unix_nanos) / 1e9);
  }
  for (const auto& text : pending)
    e->say("warning: after %s, %s; the scenarios may lose messages",
           base::FormatDuration(kConsumersLimit), text);
  for (const auto& s : p.Services) {
    bool named = false;
    // Joined over all the messages, so a service named in several of them has its log shown once.
    for (const auto& text : pending) named = named || names(text, s.Name);
    if (!named) continue;
    std::string log = cl->ServiceLog(ctx, s.Name, kLogTail);
    if (!log.empty()) e->say("--- end of the log of %s ---\n%s", s.Name, log);
  }
  return base::Ok();
}

base::Result<void> job::waitFor(const base::Context& ctx, agentapi::AgentClient& client,
                                const Texts& deployments) {
  // The rollouts come first, so that the consumer check meets the restarted deployments.
  TRY(cl->WaitRollouts(ctx, deployments, kRestartLimit));
  return consumers(ctx, client);
}

// The runner keeps a pointer to the client, and its callbacks use this job, so both must outlive
// it. The secrets are hidden in progress messages before they are emitted.
base::Result<std::unique_ptr<runner::Runner>> job::makeRunner(agentapi::AgentClient& client,
                                                              bool reset_all) {
  ASSIGN_OR_RETURN(agentapi::ResetRequest reset, resetFor());
  auto r = std::make_unique<runner::Runner>();
  r->LW = lw;
  r->Agent = &client;
  Engine* engine = e;
  r->Out = [engine](std::string_view text) { engine->write(text); };
  for (const auto& s : p.Services) {
    auto loaded = lw->Service(s.Name);
    // A service that cannot be loaded is listed with the recorded ones, not with the workers.
    if (loaded.ok() && (*loaded)->Manifest->Worker) {
      r->Workers.push_back(s.Name);
    } else {
      r->Recorded.push_back(s.Name);
    }
  }
  for (const char* broker : {"rabbitmq", "sqs"})
    if (p.Infra.count(broker)) r->Brokers.push_back(broker);
  r->Kafka = p.Infra.count("kafka") > 0;
  r->ResetAll = reset_all;
  r->Reset = reset;
  r->Mask = [engine](const std::string& text) { return engine->secrets.Hide(text); };
  r->Progress = [engine](const runner::Progress& progress) {
    runner::Progress copy = progress;
    copy.Msg = engine->secrets.Hide(copy.Msg);
    engine->emit({"progress", copy.Flow, "", "", "", std::nullopt, copy});
  };
  r->Logs = [this](const base::Context& ctx, const std::string& service, base::Time since) {
    return p.Real(service) ? cl->LogSince(ctx, service, since) : std::string();
  };
  r->Restart = [this, &client](const base::Context& ctx, const std::string& service,
                               const execx::Overrides& overrides) -> base::Result<void> {
    if (!p.Real(service)) return model::Errorf("[%s] does not run for real in this flow", service);
    // Set before the cluster is touched, so that a restart that fails halfway is still undone by
    // Restore.
    if (!overrides.empty()) changed = true;
    // The Secret is applied before the restart, because the restarted deployment reads its secret
    // values from there.
    ASSIGN_OR_RETURN(execx::SecretKeys from_secret, restartSecrets(ctx, service, overrides));
    TRY(cl->Restart(ctx, service, overrides, from_secret));
    return waitFor(ctx, client, {service});
  };
  r->Restore = [this, &client](const base::Context& ctx) -> base::Result<void> {
    if (!changed) return base::Ok();
    auto restored = cl->RestoreEnv(ctx);
    if (restored.error) return *restored.error;
    // Cleared only once the cluster has restored the variables, so a failed attempt is repeated by
    // the next call. It is cleared before the wait, whose failure does not ask for another
    // restore.
    changed = false;
    if (restored.value.empty()) return base::Ok();
    return waitFor(ctx, client, restored.value);
  };
  return r;
}

// Digests that cannot be read leave an empty digest beside the image and the source; the run's
// result is not failed for it. Mocked services have no entry.
std::map<std::string, runner::Version> job::versions(const base::Context& ctx) {
  std::map<std::string, std::string> digests;
  if (auto d = cl->Digests(ctx); d.ok()) {
    digests = *d;
  } else if (!ctx.Done()) {
    e->say("warning: the digests of the images are not known: %v", d.error().Text());
  }
  std::map<std::string, runner::Version> out;
  for (const auto& s : p.Services) {
    if (plan::IsMock(s.Mode)) continue;
    auto it = digests.find(s.Name);
    out[s.Name] = {s.Image, it == digests.end() ? "" : it->second, lw->MustService(s.Name)->Source};
  }
  return out;
}

// Problems here become warnings, so they do not hide the result of the run. The folder is printed
// whenever something was saved, even if an error came with it.
void job::saveLogs(const base::Context& ctx) {
  Texts real;
  for (const auto& s : p.Services)
    if (!plan::IsMock(s.Mode)) real.push_back(s.Name);
  auto folder = work();
  if (!folder.ok()) {
    e->say("warning: the logs of the services were not saved: %v", folder.error().Text());
    return;
  }
  std::string logs = base::JoinPath(*folder, "logs");
  Engine* engine = e;
  auto saved = cl->SaveLogs(ctx, real, logs,
                            [engine](const std::string& text) { return engine->secrets.Hide(text); });
  if (saved.error) e->say("warning: the logs of the services were not saved: %v", saved.error->Text());
  if (saved.value > 0) e->print("\nlogs of the services: %s\n", logs);
}

ran job::run(const base::Context& ctx, const corvinth::FlowPtr& flow, const TestOptions& options) {
  e->print("\n==> running flow '%s'\n", flow->Name);
  e->phase("connect");
  auto connected = agent(ctx);
  if (!connected.ok()) return {{}, connected.error()};
  connection c = std::move(*connected);
  // Stops the port-forward on every way out of the function. It is declared after the connection,
  // so it runs while the client still exists.
  struct stopper {
    std::function<void()> stop;
    ~stopper() { stop(); }
  } stop_at_end{c.stop};
  agentapi::AgentClient& client = *c.client;
  if (auto reached = client.Reach(addresses(*lw, p)); !reached.ok()) return {{}, reached.error()};
  e->phase("consumers");
  if (auto ready = consumers(ctx, client); !ready.ok()) return {{}, ready.error()};
  auto made = makeRunner(client, options.Reset);
  if (!made.ok()) return {{}, made.error()};
  runner::Runner& r = **made;
  if (options.SkipDeploy) {
    // Restore does nothing while this flag is false. Without a deploy, variables from an earlier
    // restart may still be in place, so the flag is set to make Restore ask the cluster.
    changed = true;
    if (auto restored = r.Restore(ctx); !restored.ok()) return {{}, restored.error()};
  }
  e->phase("clean");
  if (auto cleaned = clean(client, r, options.KeepData); !cleaned.ok()) return {{}, cleaned.error()};
  e->phase("scenarios");
  // The quoting depends on the runner's view of the step, and falls back to standard SQL when that
  // is not known.
  auto filled = corvinth::WithSecrets(flow, e->secrets, [&r](const corvinth::Step& step) {
    auto q = r.quotingOf(step);
    return q.ok() ? *q : corvinth::SqlQuoting::kStandard;
  });
  // The error may quote filled text, so it passes through the engine's hiding first.
  if (!filled.ok()) return {{}, e->hide(filled.error())};
  runner::Result result = r.RunFlow(ctx, **filled);
  e->phase("results");
  result.Versions = {{flow->Name, versions(ctx)}};
  Engine* engine = e;
  for (auto& kase : result.Cases)
    kase.Hide([engine](const std::string& text) { return engine->secrets.Hide(text); });
  if (ctx.Done()) {
    // The caller's context has ended and would stop any further call, so the stubs are reset under
    // a detached context with its own limit.
    auto [quiet, cancel] = ctx.WithoutCancel().WithTimeout(kCleanUpLimit);
    agentapi::AgentClient later = client.WithContext(quiet);
    // The new client lives only in this block. The runner must not be used after it, which the
    // return below ensures.
    r.Agent = &later;
    (void)r.installStubs(quiet, {}, {});
    cancel();
    return {std::move(result), base::ErrCancelled()};
  }
  if (result.Failed > 0) saveLogs(ctx);
  return {std::move(result), std::nullopt};
}

}  // namespace morlisk::engine
