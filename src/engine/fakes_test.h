// In-process fakes of the cluster and the container engine for the engine's tests: each records
// its calls as readable lines and answers what the test scripted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "execx/interfaces.h"

namespace morlisk::engine::fake {

using Texts = std::vector<std::string>;

// The calls of both fakes, in order, shared so that a test sees their interleaving.
struct Calls {
  // Guards `lines`, since the fakes may be called from several threads at once, as parallel builds
  // do.
  std::mutex mu;
  Texts lines;
  // The first call that starts with `cancel_at` runs `cancel`; from then on the operations
  // fail as a killed program does.
  std::string cancel_at;
  std::function<void()> cancel;
  std::atomic<bool> killed{false};
  void add(std::string line) {
    bool now = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Matches by prefix: "Build orders" fires on "Build orders some-image". The test for an
      // empty cancel_at is needed because an empty prefix would match every line. It comes before
      // the push, which moves the line away.
      now = cancel && !killed && !cancel_at.empty() && line.rfind(cancel_at, 0) == 0;
      lines.push_back(std::move(line));
    }
    // Done outside the lock, because cancel may lead to another add(), which would deadlock on the
    // mutex. `killed` is set first, so whatever the cancellation wakes already sees it.
    if (now) {
      killed = true;
      cancel();
    }
  }
  // Gives a copy, so callers can walk it without the lock while other threads go on adding.
  Texts all() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  bool has(const std::string& line) {
    for (const auto& l : all())
      if (l == line) return true;
    return false;
  }
  bool hasPrefix(const std::string& prefix) {
    for (const auto& l : all())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

class Cluster : public execx::ClusterInterface {
 public:
  explicit Cluster(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

  // The scripted world.
  bool exists = false;
  std::optional<base::Error> exists_error;
  // An empty flow here makes Engine::Down on a shared cluster report that nothing was removed.
  execx::FlowShape active;
  int host_port = 0;
  std::string forward_to;  // the fake agent's address
  std::map<std::string, std::string> secret_values;  // "secret/key" to value
  // The key is the bare operation name, such as "Apply", without the arguments that the recorded
  // line carries. An entry here fails every time.
  std::map<std::string, base::Error> fail;            // operation name to its failure
  // Mutable because the const operations count it down. A value of 2 for "Apply" gives two
  // failures and then success.
  mutable std::map<std::string, int> fail_times;      // operation name to failures before success
  bool hang_rollouts = false;  // WaitRollouts waits for the cancellation
  // Runs after the call is recorded and before any hang or failure, so a test can change the world
  // in the middle of a deploy.
  std::function<void()> on_rollouts;
  Texts restored;  // what RestoreEnv puts back
  std::map<std::string, std::string> digests;
  std::string service_log;
  int logs_written = 0;
  // The text of every ApplySecret and the files applied.
  mutable std::vector<std::string> secrets_applied;
  mutable std::vector<std::string> applied_texts;

  execx::FlowShape Active(const base::Context&) const override {
    rec("Active");
    return active;
  }
  base::Result<void> Apply(const base::Context&, const std::string& path) const override {
    rec("Apply " + base::BaseName(path));
    // The file is read now, as it may be rewritten or removed before the test looks. An unreadable
    // file adds an empty text, which keeps one entry for each Apply, failed ones included.
    auto text = base::ReadFile(path);
    applied_texts.push_back(text.ok() ? *text : "");
    return failure("Apply");
  }
  base::Result<void> ApplySecret(const base::Context&, std::string_view manifest) const override {
    rec("ApplySecret");
    secrets_applied.emplace_back(manifest);
    return failure("ApplySecret");
  }
  base::Result<void> Create(const base::Context&, const std::string& path) const override {
    rec("Create " + base::BaseName(path));
    return failure("Create");
  }
  base::Result<void> Delete(const base::Context&) const override {
    rec("Delete");
    return failure("Delete");
  }
  base::Result<void> DeleteNamespace(const base::Context&) const override {
    rec("DeleteNamespace");
    return failure("DeleteNamespace");
  }
  base::Result<std::map<std::string, std::string>> Digests(const base::Context&) const override {
    rec("Digests");
    if (auto it = fail.find("Digests"); it != fail.end()) return it->second;
    return digests;
  }
  execx::Existence Exists(const base::Context&) const override {
    rec("Exists");
    // A killed run wins over the scripted answer; the error field makes Down take its error path
    // and not read the false as "no cluster".
    if (calls_->killed) return {false, base::Error("signal: killed")};
    return {exists, exists_error};
  }
  base::Result<execx::Forwarding> Forward(const base::Context&, const std::string& service,
                                          int port) const override {
    rec(base::Format("Forward %s %d", service, port));
    if (auto it = fail.find("Forward"); it != fail.end()) return it->second;
    // The stop function holds its own reference to the calls and not to this fake, so it still
    // works if it is run after the fake is gone.
    auto calls = calls_;
    return execx::Forwarding{forward_to, [calls] { calls->add("stop forward"); }};
  }
  int HostPort(const base::Context&, int port) const override {
    rec(base::Format("HostPort %d", port));
    return host_port;
  }
  base::Result<void> LoadImages(const base::Context&, const Texts& images) const override {
    rec("LoadImages " + base::Join(images, " "));
    return failure("LoadImages");
  }
  base::Result<execx::Release> Lock(const base::Context& ctx, const std::string& holder,
                                    std::function<void(const std::string&)> wait) const override {
    rec("Lock " + holder);
    if (auto it = fail.find("Lock"); it != fail.end()) {
      // Plays a lock held by someone else. With a wait function it reports the holder and blocks
      // until the context is cancelled; without one, as under NoWait, the scripted error comes
      // back at once.
      if (wait) {
        wait("cluster 'morlisk' is in use by 'someone' since 10:00");
        ctx.Sleep(std::chrono::hours(1));
        return base::ErrCancelled();
      }
      return it->second;
    }
    auto calls = calls_;
    // Release is recorded like a call, so a test can check that the lock was given back and after
    // which steps.
    return execx::Release([calls] { calls->add("Release"); });
  }
  std::string LogSince(const base::Context&, const std::string& service,
                       const base::Time&) const override {
    rec("LogSince " + service);
    return service_log;
  }
  base::Result<void> Restart(const base::Context&, const std::string& deployment,
                             const execx::Overrides& overrides,
                             const execx::SecretKeys& from_secret) const override {
    std::string line = "Restart " + deployment;
    // Each override becomes " name=value". A value A=1 gives " A=1", one without a value gives "
    // A=(removed)", and one found in from_secret as db and pass gives " A=(db pass)", whatever its
    // own value. Keys that appear only in from_secret are not written.
    for (const auto& [k, v] : overrides) {
      auto ref = from_secret.find(k);
      line += " " + k + "=" +
              (ref != from_secret.end() ? "(" + ref->second.first + " " + ref->second.second + ")"
                                        : v.value_or("(removed)"));
    }
    rec(line);
    return failure("Restart");
  }
  execx::WithError<Texts> RestoreEnv(const base::Context&) const override {
    rec("RestoreEnv");
    execx::WithError<Texts> r;
    r.value = restored;
    // The error is added to the restored names and does not replace them, so a test can script a
    // restore that fails part of the way.
    if (auto it = fail.find("RestoreEnv"); it != fail.end()) r.error = it->second;
    return r;
  }
  execx::WithError<int> SaveLogs(
      const base::Context&, const Texts& services, const std::string& folder,
      const std::function<std::string(const std::string&)>&) const override {
    rec("SaveLogs " + base::Join(services, " ") + " " + base::BaseName(folder));
    execx::WithError<int> r;
    r.value = logs_written;
    return r;
  }
  std::string ServiceLog(const base::Context&, const std::string& service, int lines) const override {
    rec(base::Format("ServiceLog %s %d", service, lines));
    return service_log;
  }
  base::Result<std::string> SecretValue(const base::Context&, const std::string& secret,
                                        const std::string& key) const override {
    rec("SecretValue " + secret + " " + key);
    // Both parts are joined with a slash for the lookup, as in "db/password"; a pair that was not
    // scripted is an error, not an empty value.
    auto it = secret_values.find(secret + "/" + key);
    if (it == secret_values.end()) return base::Error("no such secret value");
    return it->second;
  }
  base::Result<void> UseRegistry(const base::Context&, const Texts& hosts) const override {
    rec("UseRegistry " + base::Join(hosts, " "));
    return failure("UseRegistry");
  }
  base::Result<void> UseThisMachine(const base::Context&, const Texts& hosts) const override {
    rec("UseThisMachine " + base::Join(hosts, " "));
    return failure("UseThisMachine");
  }
  base::Result<void> WaitRollouts(const base::Context& ctx, const Texts& names,
                                  base::Duration timeout) const override {
    // The timeout is part of the line, so a test can see that the deploy option reached the wait.
    rec(base::Format("WaitRollouts %s %s", base::Join(names, ","), base::FormatDuration(timeout)));
    if (on_rollouts) on_rollouts();
    if (hang_rollouts) {
      // The hour only stands for "until cancelled". ctx.Err() is dereferenced afterwards, so a
      // test that sets hang_rollouts has to cancel the context.
      ctx.Sleep(std::chrono::hours(1));
      return *ctx.Err();
    }
    return failure("WaitRollouts");
  }

 private:
  void rec(std::string line) const { calls_->add(std::move(line)); }
  // Checked in order: a killed run, then the lasting failure, then the counted ones. Callers
  // record first, so failed calls show up in the list too.
  base::Result<void> failure(const std::string& op) const {
    if (calls_->killed) return base::Error("signal: killed");
    if (auto it = fail.find(op); it != fail.end()) return it->second;
    if (auto it = fail_times.find(op); it != fail_times.end() && it->second > 0) {
      --it->second;
      return base::Error(op + " failed");
    }
    return base::Ok();
  }
  std::shared_ptr<Calls> calls_;
};

class Docker : public execx::DockerInterface {
 public:
  explicit Docker(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

  std::map<std::string, execx::ImageAnswer> answers;  // image to Ask's answer
  std::map<std::string, execx::RegistryCopy> mirrored;
  std::map<std::string, std::string> image_ids;
  std::map<std::string, execx::Login> logins;
  std::map<std::string, base::Error> fail;  // operation or "Build <service>"
  // Lines that Build writes for a service; the last may lack its line end.
  std::map<std::string, std::string> build_output;
  std::chrono::milliseconds build_time{0};
  bool hang_build = false;  // a failing build's partners wait for the cancellation
  // Number of builds running now and, below, the highest number seen at once; atomic because
  // builds overlap.
  mutable std::atomic<int> building{0};
  mutable std::atomic<int> most{0};
  // When set, each build waits until this many have been at once (five seconds at most), then
  // a short while more, so that a build beyond the limit would be seen running with them.
  int hold_until = 0;

  execx::ImageAnswer Ask(const base::Context&, const std::string& image) const override {
    rec("Ask " + image);
    auto it = answers.find(image);
    // An image that was not scripted counts as found with a fixed digest, so tests only list the
    // exceptions.
    return it == answers.end() ? execx::ImageAnswer{execx::ImageFound, "sha256:pub"} : it->second;
  }
  base::Result<void> Build(const base::Context& ctx, std::ostream* out,
                           const model::LoadedService& service,
                           const std::string& image) const override {
    rec("Build " + service.Name + " " + image);
    int now = ++building;
    // Raises `most` to `now` without a lock. A failed exchange reloads m: with now 3 and m 2, if
    // another build stores 4 first, m becomes 4, 3 > 4 is false, and the higher value stays.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    if (hold_until > 0) {
      std::unique_lock<std::mutex> lock(hold_mu_);
      // `most` was raised before the mutex was taken, so a waiter either sees the new value in its
      // check or is already asleep and gets this wake-up.
      hold_cv_.notify_all();
      // The limit turns a missing partner into a lower `most` for the test to notice, not into a
      // test that hangs.
      hold_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return most.load() >= hold_until; });
      // Unlocked before the sleep, so that another build can enter this block during it and be
      // counted alongside.
      lock.unlock();
      ctx.Sleep(std::chrono::milliseconds(20));
    }
    // Written before the outcome is decided, so a failing build leaves its output as well.
    if (auto it = build_output.find(service.Name); it != build_output.end() && out != nullptr) {
      *out << it->second;
      out->flush();
    }
    base::Result<void> r = base::Ok();
    if (auto it = fail.find("Build " + service.Name); it != fail.end()) {
      r = it->second;
    } else if (hang_build) {
      ctx.Sleep(std::chrono::hours(1));
      // Only a cancelled context makes this an error; a scripted failure for the service has
      // already been taken by the branch above.
      if (ctx.Done()) r = *ctx.Err();
    } else if (build_time.count() > 0) {
      ctx.Sleep(build_time);
    }
    // Every branch above falls through to here; an early return would leave the count of running
    // builds too high.
    --building;
    return r;
  }
  base::Result<std::string> BuildRuntime(const base::Context&, const std::string& version) const override {
    rec("BuildRuntime " + version);
    if (calls_->killed) return base::Error("signal: killed");
    if (auto it = fail.find("BuildRuntime"); it != fail.end()) return it->second;
    // The suffix is fixed, so tests can predict the name: version 0.4.0 gives
    // "morlisk.local/runtime:0.4.0-0123456789ab".
    return "morlisk.local/runtime:" + version + "-0123456789ab";
  }
  base::Result<void> EnsureRegistry(const base::Context&, int port) const override {
    rec(base::Format("EnsureRegistry %d", port));
    if (auto it = fail.find("EnsureRegistry"); it != fail.end()) return it->second;
    return base::Ok();
  }
  std::string ImageID(const base::Context&, const std::string& image) const override {
    rec("ImageID " + image);
    auto it = image_ids.find(image);
    // An empty text stands for an image with no scripted ID.
    return it == image_ids.end() ? "" : it->second;
  }
  base::Result<std::map<std::string, execx::Login>> Logins(const base::Context&,
                                                           const Texts& hosts) const override {
    rec("Logins " + base::Join(hosts, " "));
    if (calls_->killed) return base::Error("signal: killed");
    if (auto it = fail.find("Logins"); it != fail.end()) return it->second;
    std::map<std::string, execx::Login> found;
    // Hosts without a scripted login are left out of the answer and cause no error.
    for (const auto& h : hosts)
      if (auto it = logins.find(h); it != logins.end()) found[h] = it->second;
    return found;
  }
  execx::RegistryCopy RegistryHas(const base::Context&, const std::string& image) const override {
    rec("RegistryHas " + image);
    auto it = mirrored.find(image);
    return it == mirrored.end() ? execx::RegistryCopy{} : it->second;
  }

 private:
  void rec(std::string line) const { calls_->add(std::move(line)); }
  std::shared_ptr<Calls> calls_;
  // Mutable because Build is const; used only when hold_until is set, to make builds wait for each
  // other.
  mutable std::mutex hold_mu_;
  mutable std::condition_variable hold_cv_;
};

}  // namespace morlisk::engine::fake
