/*
 * Runs the entry between two real HTTP servers: requests go to front_, pass through the entry and
 * reach backend_, which answers with what it received, so that the forwarded headers can be read
 * from the body. The opener belongs to the test: it counts its calls and can be held back or made
 * to fail. Tests steer it through set and read the counters to see when a port-forward was opened,
 * reused or stopped.
 */
#include "server/entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "base/testing.h"
#include "http/client.h"

namespace morlisk::server {
namespace {

// An entry behind a listener of its own, with an opener that the test controls.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<http::Server>();
    backend_->Handle("/{rest...}", [](http::Request& req, http::ResponseWriter& w) {
      w.Send(200, {{"Content-Type", "text/plain"}},
             req.method + " " + req.target + " host=" + req.headers.Value("Host") +
                 " xff=" + req.headers.Value("X-Forwarded-For") +
                 " xfh=" + req.headers.Value("X-Forwarded-Host") +
                 " xfp=" + req.headers.Value("X-Forwarded-Proto") + " body=" + req.body);
    });
    ASSERT_TRUE(backend_->Start().ok());
    e_ = std::make_unique<entry>(
        [this](const base::Context&) -> base::Result<execx::Forwarding> {
          std::unique_lock lock(mu_);
          // Counted before the wait, so a test can see that an opening has begun while hold_ still
          // blocks it. The wait releases mu_, which lets set and opens run meanwhile.
          ++opens_;
          cv_.wait(lock, [&] { return !hold_; });
          if (!up_) return base::Errorf("no flow with an entrypoint is up in morlisk-alpha");
          return execx::Forwarding{"http://" + backend_->Address(), [this] { ++stops_; }};
        },
        [this](const std::string& line) {
          std::lock_guard lock(mu_);
          logged_.push_back(line);
        });
    front_.Handle("/{rest...}", [this](http::Request& req, http::ResponseWriter& w) {
      // Counted before the entry is called, since ServeHTTP does not return while the opener is
      // held.
      ++arrived_;
      e_->ServeHTTP(req, w);
    });
    ASSERT_TRUE(front_.Start().ok());
  }
  void TearDown() override {
    // The front stops before the entry is destroyed, because its handler uses e_.
    front_.Stop(std::chrono::seconds(1));
    e_.reset();
  }

  http::ClientResponse get(const std::string& path, http::Headers headers = {}) {
    http::Client c;
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(30));
    auto res = c.Do(ctx, {.method = "GET", .url = "http://" + front_.Address() + path,
                          .headers = headers});
    cancel();
    EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().Text());
    return res.ok() ? *res : http::ClientResponse{};
  }
  void set(bool up, bool hold) {
    std::lock_guard lock(mu_);
    up_ = up;
    hold_ = hold;
    cv_.notify_all();
  }
  int opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }

  std::unique_ptr<http::Server> backend_;
  std::unique_ptr<entry> e_;
  http::Server front_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = true;
  bool hold_ = false;
  int opens_ = 0;
  std::atomic<int> stops_{0};
  std::atomic<int> arrived_{0};
  std::vector<std::string> logged_;
};

TEST_F(EntryTest, NothingUpGives503) {
  set(false, false);
  auto res = get("/orders");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "morlisk: nothing is up, or it has no entrypoint\n");
  EXPECT_TRUE(logged_.empty());
  set(true, false);
  EXPECT_EQ(get("/orders").status, 200);
}

TEST_F(EntryTest, ForwardsWithTheIncomingHost) {
  auto res = get("/orders/7?full=1", {{"Host", "shop.example.com"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "GET /orders/7?full=1 host=shop.example.com xff=127.0.0.1 xfh=shop.example.com "
            "xfp=http body=");
}

TEST_F(EntryTest, ConcurrentFirstRequestsOpenOnce) {
  set(true, true);
  http::ClientResponse a, b;
  std::thread ta([&] { a = get("/a"); });
  std::thread tb([&] { b = get("/b"); });
  // Both requests have reached the handler and one opening is under way before the hold ends. The
  // other request waits for the entry's lock or finds the address stored, and opens nothing either
  // way.
  ASSERT_TRUE(base::Eventually([&] { return arrived_ == 2 && opens() == 1; }));
  set(true, false);
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(opens(), 1);
}

TEST_F(EntryTest, KilledBackendGives502AndReopens) {
  EXPECT_EQ(get("/a").status, 200);
  backend_->Stop(base::Duration::zero());
  // The address from the first request is still stored, so this one goes to a stopped server and
  // fails before an answer begins: hence the 502, one logged line and one stop.
  auto res = get("/a");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "morlisk: the entrypoint did not answer; try again\n");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_TRUE(logged_[0].starts_with("entrypoint: ")) << logged_[0];
  EXPECT_EQ(stops_, 1);
  // The next request opens anew; nothing is up any more.
  set(false, false);
  EXPECT_EQ(get("/a").status, 503);
  EXPECT_EQ(opens(), 2);
}

TEST_F(EntryTest, CloseStopsTheForward) {
  EXPECT_EQ(get("/a").status, 200);
  e_->close();
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(get("/a").status, 200);
  EXPECT_EQ(opens(), 2);
}

}  // namespace
}  // namespace morlisk::server
