// The test world of the web interface: a copy of the example shop in a folder of its own, a
// scriptable engine, the server over real HTTP on loopback and a small client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "execx/cluster.h"
#include "http/client.h"
#include "http/server.h"
#include "json/value.h"
#include "ui/server.h"

namespace morlisk::ui::testing {

using namespace std::chrono_literals;

// An engine that writes what it is asked to the run, files one event, and for tests takes the
// real cluster lock and waits at a gate until it is opened or the run is cancelled.
class FakeEngine : public Operator {
 public:
  // What CheckTools reports. The run queue ends a run with these before any operation begins, so
  // `started_` stays as it was. Like the three settings below, it is read without the mutex: set
  // it before the run starts.
  std::vector<std::string> problems;
  bool take_lock = false;
  bool hold = false;  // wait at the gate
  // Handed out by Test only when the operation ends without an error; otherwise the outcome keeps
  // an empty result beside its error.
  runner::Result result;

  // The gate has no way to close again: after this call later operations pass it at once, even
  // with `hold` set.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` operations have begun.
  bool WaitStarted(int n) {
    // Counts from the creation of the engine, so a second run is awaited with n = 2. After 30
    // seconds the answer is false, and the test can fail instead of hanging.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

  std::vector<std::string> CheckTools(const base::Context&) override { return problems; }
  base::Result<bool> Down(const base::Context& ctx, const EngineSetup& setup,
                          const model::LoadedWorkspace&) override {
    TRY(body(ctx, setup, "down"));
    // False means that nothing was up, so a successful "down" run also logs that there was nothing
    // to do.
    return false;
  }
  base::Result<void> Up(const base::Context& ctx, const EngineSetup& setup,
                        const model::LoadedWorkspace&, const plan::Plan&,
                        const DeployOptions&) override {
    return body(ctx, setup, "up");
  }
  TestOutcome Test(const base::Context& ctx, const EngineSetup& setup,
                   const model::LoadedWorkspace&, const corvinth::Catalog&,
                   const std::vector<std::string>& flows, const TestOptions&) override {
    TestOutcome out;
    base::Result<void> r = body(ctx, setup, "test " + base::Join(flows, ","));
    if (!r.ok()) {
      out.Error = r.error();
      return out;
    }
    out.Result = result;
    return out;
  }

 private:
  base::Result<void> body(const base::Context& ctx, const EngineSetup& setup,
                          const std::string& what) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted before any output and before the cluster lock is asked for: WaitStarted can return
      // while this operation still waits for that lock.
      ++started_;
      cv_.notify_all();
    }
    *setup.Out << "engine " << what << " as " << setup.What << "\n";
    setup.Out->flush();
    // Stays empty unless the lock is taken, hence the test before each call of it.
    execx::Release release;
    if (take_lock) {
      execx::Cluster c;
      c.Name = "shop";
      c.Namespace = "shop";
      auto got = c.Lock(ctx, setup.What, [&](const std::string& busy) {
        *setup.Out << "waiting: " << busy << "\n";
        setup.Out->flush();
      });
      if (!got.ok()) return got.error();
      release = *got;
    }
    json::Object e;
    e["type"] = "stage";
    e["stage"] = "cluster";
    e["status"] = "running";
    setup.OnEvent(json::Value(std::move(e)));
    if (hold) {
      std::unique_lock<std::mutex> lock(mu_);
      // Waiting gives `mu_` back, so Open can get in. False means that the context ended first;
      // the cluster lock is then released here, because this return skips the release at the end.
      if (!ctx.Wait(lock, cv_, [&] { return open_; })) {
        if (release) release();
        return *ctx.Err();
      }
    }
    if (release) release();
    return base::Ok();
  }

  // Guards `open_` and `started_`, which the test's thread and the engine's thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int started_ = 0;
};

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("morlisk-ui-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    // Tests work on a copy, so they can change the workspace without touching the example.
    std::filesystem::copy(std::string(MORLISK_SOURCE_ROOT) + "/examples/shop", dir_ + "/shop",
                          std::filesystem::copy_options::recursive);
    file_ = dir_ + "/shop/morlisk-workspace.yaml";
    engine_ = std::make_shared<FakeEngine>();
  }
  // The HTTP server stops before the interface behind it closes, and the folder goes last, when
  // neither should need it. Both pointers are null in a test that never called Start.
  void TearDown() override {
    if (http_) http_->Stop(1s);
    if (ui_) ui_->Close();
    (void)base::RemoveAll(dir_);
  }
  // Not part of SetUp, so that a test can first edit the copied files or set up the engine.
  // Without an `engine` the fake one is used.
  void Start(std::shared_ptr<const Team> team = nullptr,
             std::shared_ptr<Operator> engine = nullptr) {
    auto s = Server::New(file_, "0.4.0", team, engine ? engine : engine_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ui_ = *s;
    http_ = std::make_unique<http::Server>(http::ServerOptions{.max_body_bytes = kMaxBody});
    http_->Handle("/{path...}", ui_->Handler());
    ASSERT_TRUE(http_->Start().ok());
    // Known only once the server has started; Do builds its URLs from it.
    port_ = http_->Port();
  }
  http::ClientResponse Do(const std::string& method, const std::string& path,
                          http::Headers headers = {}, const std::string& body = "") {
    auto ctx = base::Context::Background().WithTimeout(60s).first;
    auto r = http::Client().Do(ctx, {.method = method,
                                     .url = "http://127.0.0.1:" + std::to_string(port_) + path,
                                     .headers = headers,
                                     .body = body});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    // After a failed request the caller gets a default response, so the test reports the failure
    // and carries on without reading an absent value.
    return r.ok() ? *r : http::ClientResponse{};
  }
  http::ClientResponse Get(const std::string& path) { return Do("GET", path); }
  http::ClientResponse Post(const std::string& path, const std::string& body) {
    return Do("POST", path, {{"Content-Type", "application/json"}}, body);
  }
  static json::Value J(const http::ClientResponse& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  }
  // Waits until the run's status is one of the ended ones.
  std::string WaitEnded(const std::string& id) {
    // 3000 rounds of 10 ms give about 30 seconds. A run that is not in the history yet, or has no
    // status yet, counts as not ended.
    for (int i = 0; i < 3000; ++i) {
      history::RunPtr run = ui_->history().Get(id);
      if (run != nullptr && !run->Now().Status.empty() && run->Now().Status != "queued" &&
          run->Now().Status != "running") {
        return run->Now().Status;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Equal to none of the statuses, so a comparison in the test fails with a readable text.
    return "still going";
  }

  std::string dir_, file_;
  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<Server> ui_;
  std::unique_ptr<http::Server> http_;
  int port_ = 0;
};

}  // namespace morlisk::ui::testing
