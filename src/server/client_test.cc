/*
 * Runs the client against a real HTTP server in the same process. SetUp registers the routes,
 * starts the server and points the client at it. Each test fills scripts_ with what successive
 * stream connections send, calls the client, and then checks the output and what the handlers
 * recorded. The handlers run while the test's thread waits inside the client, so mu_ guards the
 * state they share.
 */
#include "server/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "base/files.h"
#include "base/testing.h"
#include "http/server.h"

namespace morlisk::server {
namespace {

// A team server stand-in: one team's runs, submit, stream, cancel and JUnit routes, with the
// stream's connections scripted by the test.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Handle("POST /t/{team}/api/runs", [this](http::Request& req, http::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      seen_auth_ = req.headers.Value("Authorization");
      seen_type_ = req.headers.Value("Content-Type");
      submitted_ = req.body;
      // Zero means that the submission is accepted.
      if (refuse_ != 0) {
        w.Send(refuse_, {}, refusal_);
        return;
      }
      // The "queued" status is what a summary keeps when no readable end event replaces it.
      w.Send(200, {{"Content-Type", "application/json"}},
             "{\"id\":\"20260101-120000.000\",\"request\":{\"kind\":\"test\"},\"status\":\"queued\"}\n");
    });
    srv_.Handle("GET /t/{team}/api/runs/{id}/stream", [this](http::Request& req, http::ResponseWriter& w) {
      std::string script;
      {
        std::lock_guard lock(mu_);
        size_t n = connections_++;
        // The nth connection gets the nth script, and further ones repeat the last. With one
        // script, every connection sends the same text.
        script = n < scripts_.size() ? scripts_[n] : (scripts_.empty() ? "" : scripts_.back());
      }
      (void)w.Start(200, {{"Content-Type", "text/event-stream"}});
      (void)w.Write(script);
    });
    srv_.Handle("POST /t/{team}/api/runs/{id}/cancel", [this](http::Request& req, http::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      cancelled_ = req.Param("id") + " " + req.body;
      w.Send(200, {}, "{}");
    });
    srv_.Handle("GET /t/{team}/api/runs/{id}/junit.xml", [](http::Request& req, http::ResponseWriter& w) {
      w.Send(200, {{"Content-Type", "application/xml"}}, "<testsuites/>\n");
    });
    ASSERT_TRUE(srv_.Start().ok());
    // The server's address is known only after Start, so the client is made here.
    c_ = Client{"http://" + srv_.Address(), "alpha", "tok-ann"};
    // Replaces the default of two seconds, so that tests with several connections stay quick.
    c_.pause = std::chrono::milliseconds(1);
  }

  // Quoting turns a newline in the text into an escape, which keeps the data on a single line of
  // the stream.
  static std::string log(const std::string& text) { return "event: log\ndata: " + json::QuoteString(text) + "\n\n"; }
  static std::string end(const std::string& status) {
    return "event: end\ndata: {\"id\":\"20260101-120000.000\",\"status\":\"" + status + "\",\"passed\":2}\n\n";
  }

  http::Server srv_;
  Client c_;
  std::mutex mu_;
  std::vector<std::string> scripts_;
  size_t connections_ = 0;
  std::string seen_auth_, seen_type_, submitted_, cancelled_;
  int refuse_ = 0;
  std::string refusal_;
};

TEST_F(ClientTest, LogReachesTheWriterOnceOverReconnections) {
  // The first connection breaks off after 6 bytes, "hello ". The second sends all 12 again, of
  // which only "world\n" may be written. The ping and the start event have to pass without effect.
  scripts_ = {": ping\n\n" + log("hel") + log("lo "), log("hello world\n") + "event: start\ndata: {}\n\n" + end("passed")};
  std::ostringstream out;
  history::Request req{.Kind = "test", .Flow = "orders"};
  auto s = c_.Run(base::Context::Background(), req, out);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(out.str(), "hello world\n");
  EXPECT_EQ(s->Status, "passed");
  EXPECT_EQ(s->Passed, 2);
  EXPECT_EQ(connections_, 2u);
  EXPECT_EQ(seen_auth_, "Bearer tok-ann");
  EXPECT_EQ(seen_type_, "application/json");
  EXPECT_NE(submitted_.find("\"flow\":\"orders\""), std::string::npos) << submitted_;
}

TEST_F(ClientTest, UndecodableLogIsSkippedAndUndecodableEndStillEnds) {
  // The broken log event between "a" and "b" adds nothing to the output or to the byte count.
  scripts_ = {log("a") + "event: log\ndata: not json\n\n" + log("b") + "event: end\ndata: {oops\n\n"};
  std::ostringstream out;
  auto s = c_.Run(base::Context::Background(), history::Request{.Kind = "test"}, out);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(out.str(), "ab");
  EXPECT_EQ(s->Status, "queued");
  EXPECT_EQ(s->ID, "20260101-120000.000");
}

TEST_F(ClientTest, SixConnectionsThenLost) {
  scripts_ = {log("x")};
  std::ostringstream out;
  auto s = c_.Run(base::Context::Background(), history::Request{.Kind = "test"}, out);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Text().starts_with("the connection with the server was lost: ")) << s.error().Text();
  // The first connection and five more. Each sends "x" again, yet it is written once, since the
  // offset outlives the connection.
  EXPECT_EQ(connections_, 6u);
  EXPECT_EQ(out.str(), "x");
}

TEST_F(ClientTest, InterruptDuringThePauseCancelsTheRun) {
  scripts_ = {log("x")};
  // With a pause of an hour, the test ends in reasonable time only if the cancellation wakes the
  // client.
  c_.pause = std::chrono::hours(1);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread t([&] {
    // Waits until the stream was asked for, so the run is already submitted and has an identifier
    // to cancel. Whether the cancellation lands in the stream or in the pause, Run takes the same
    // way out.
    ASSERT_TRUE(base::Eventually([&] {
      std::lock_guard lock(mu_);
      return connections_ == 1;
    }));
    cancel();
  });
  std::ostringstream out;
  auto s = c_.Run(ctx, history::Request{.Kind = "test"}, out);
  t.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::ErrCancelled()));
  // Shows that the cancel request reached the server although the caller's context had ended.
  EXPECT_EQ(cancelled_, "20260101-120000.000 {}");
}

TEST_F(ClientTest, RefusalsInTheServersWords) {
  refuse_ = 401;
  refusal_ = "{\"error\":\"log in, or send the token: Authorization: Bearer <token>\"}";
  std::ostringstream out;
  auto s = c_.Run(base::Context::Background(), history::Request{.Kind = "test"}, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "the server answered 401: log in, or send the token: Authorization: Bearer <token>");
  refuse_ = 404;
  // This body is not JSON, so the message falls back to the status line.
  refusal_ = "404 page not found\n";
  s = c_.Run(base::Context::Background(), history::Request{.Kind = "test"}, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "the server answered 404: 404 Not Found");
}

TEST_F(ClientTest, JUnitMakesItsFolder) {
  auto dir = base::MakeTempDir("server-client");
  ASSERT_TRUE(dir.ok());
  // Neither "out" nor "deeper" exists yet.
  std::string path = *dir + "/out/deeper/junit.xml";
  ASSERT_TRUE(c_.JUnit(base::Context::Background(), "20260101-120000.000", path).ok());
  EXPECT_EQ(*base::ReadFile(path), "<testsuites/>\n");
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace morlisk::server
