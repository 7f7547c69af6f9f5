/*
 * Reads the event stream of runs over HTTP from a running server and checks which frames arrive,
 * in what order, and that pings come on time. The tests post runs to the API and read the stream
 * through Follow, which cuts the bytes back into frames. Holding the engine before a run is posted
 * keeps that run live; opening it lets the run end, and its stream with it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ui/fixture_test.h"

namespace morlisk::ui::testing {
namespace {

// One block of the stream. A ping is a comment line on the wire, so it gets the event name "ping"
// here and empty data.
struct frame {
  std::string event;
  std::string data;
};

// The frames of a stream until it ends or `stop` says so.
class StreamTest : public UiTest {
 protected:
  // Blocks until the server ends the stream, `stop` returns true or 60 seconds pass, and returns
  // the frames that came until then.
  std::vector<frame> Follow(const std::string& id,
                            const std::function<bool(const std::vector<frame>&)>& stop = {},
                            int* status = nullptr) {
    std::vector<frame> frames;
    std::string buffer;
    auto [ctx, cancel] = base::Context::Background().WithTimeout(60s);
    auto r = http::Client().Stream(
        ctx,
        {.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/runs/" + id + "/stream"},
        [&](const http::ClientResponse& head) -> base::Result<void> {
          if (status != nullptr) *status = head.status;
          if (head.status == 200) {
            EXPECT_EQ(head.headers.Value("Content-Type"), "text/event-stream");
            EXPECT_EQ(head.headers.Value("Cache-Control"), "no-cache");
          }
          return base::Ok();
        },
        [&](std::string_view chunk) -> base::Result<void> {
          // A chunk may end inside a frame; the unfinished tail stays in the buffer until the
          // blank line arrives. Log text can't hold that mark, since JSON escapes line breaks in
          // strings.
          buffer += chunk;
          size_t end;
          while ((end = buffer.find("\n\n")) != std::string::npos) {
            std::string block = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            frame f;
            if (block == ": ping") {
              f.event = "ping";
            } else {
              size_t nl = block.find('\n');
              // "event: " has seven characters, and so have the line break and "data: " together.
              // In a "log" frame the break is at 10, so the name is 3 characters from 7 and the
              // data begins at 17.
              f.event = block.substr(7, nl - 7);
              f.data = block.substr(nl + 7);
            }
            frames.push_back(f);
          }
          // `stop` sees the list once per chunk, not per frame. The error is only the means to
          // break off the request, so the call's result is dropped.
          if (stop && stop(frames)) return base::Errorf("enough");
          return base::Ok();
        });
    (void)r;
    return frames;
  }
  static std::vector<std::string> Events(const std::vector<frame>& frames) {
    std::vector<std::string> out;
    for (const frame& f : frames) out.push_back(f.event);
    return out;
  }
};

TEST_F(StreamTest, PingsWhileFramesKeepComing) {
  // Frames come far more often than the ping period; the pings still keep their pace.
  engine_->hold = true;
  Start();
  ui_->SetPingEvery(300ms);
  std::string id = J(Post("/api/runs", R"({"kind":"test","flow":"checkout"})")).Find("id")->as_string();
  ASSERT_TRUE(engine_->WaitStarted(1));
  history::RunPtr run = ui_->history().Get(id);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // 500 lines at 20 ms or more apart last at least ten seconds, against a ping due after 300 ms.
  // If each line restarted the period, no ping could come before the last line.
  std::thread writer([&] {
    for (int i = 0; i < 500 && !stop; ++i) {
      run->Write("a line\n");
      ++written;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<frame> frames = Follow(id, [](const std::vector<frame>& fs) {
    return !fs.empty() && fs.back().event == "ping";
  });
  // Taken before the writer is told to stop. The join then precedes the fatal assertion, because
  // leaving the test with a joinable thread would end the process.
  bool still_writing = written < 500;
  stop = true;
  writer.join();
  EXPECT_TRUE(still_writing) << "no ping while frames kept coming";
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "ping");
  EXPECT_GT(frames.size(), 3u);
  engine_->Open();
}

TEST_F(StreamTest, FinishedRunInOneGo) {
  Start();
  http::ClientResponse r = Post("/api/runs", R"({"kind":"down"})");
  std::string id = J(r).Find("id")->as_string();
  ASSERT_EQ(WaitEnded(id), "passed");
  std::vector<frame> frames = Follow(id);
  EXPECT_EQ(Events(frames), (std::vector<std::string>{"log", "event", "end"}));
  EXPECT_EQ(frames[0].data, json::Write(json::Value(ui_->history().Get(id)->Snapshot()->Log)));
  EXPECT_NE(frames[1].data.find("\"stage\":\"cluster\""), std::string::npos);
  EXPECT_NE(frames[2].data.find("\"status\":\"passed\""), std::string::npos);
}

TEST_F(StreamTest, LiveRunPingsAndReconnectGetsTheLogOnce) {
  engine_->hold = true;
  Start();
  ui_->SetPingEvery(100ms);
  http::ClientResponse r = Post("/api/runs", R"({"kind":"test","flow":"checkout"})");
  std::string id = J(r).Find("id")->as_string();
  ASSERT_TRUE(engine_->WaitStarted(1));
  auto pinged = [](const std::vector<frame>& fs) {
    return !fs.empty() && fs.back().event == "ping";
  };
  std::vector<frame> first = Follow(id, pinged);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().event, "log");
  EXPECT_EQ(first.back().event, "ping");
  // A second connection gets the whole log again, once, in its first frame.
  std::vector<frame> second = Follow(id, pinged);
  ASSERT_FALSE(second.empty());
  std::string log = ui_->history().Get(id)->Snapshot()->Log;
  // Holds only while the log stands still between the replay and this snapshot, hence the held
  // engine.
  EXPECT_EQ(second.front().data, json::Write(json::Value(log)));
  int logs = 0;
  for (const frame& f : second) logs += f.event == "log";
  EXPECT_EQ(logs, 1);
  engine_->Open();
  std::vector<frame> rest = Follow(id);
  EXPECT_EQ(rest.back().event, "end");
}

TEST_F(StreamTest, QueuedRunStartsLive) {
  engine_->hold = true;
  Start();
  Post("/api/runs", R"({"kind":"test","flow":"checkout"})");
  std::string id = J(Post("/api/runs", R"({"kind":"down"})")).Find("id")->as_string();
  ASSERT_TRUE(engine_->WaitStarted(1));
  std::vector<frame> frames;
  // Follow blocks until the run ends, so it needs its own thread while this one opens the engine.
  // `frames` may be read only after the join.
  std::thread follower([&] { frames = Follow(id); });
  engine_->Open();
  follower.join();
  std::vector<std::string> events = Events(frames);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "log");  // its waiting line
  EXPECT_EQ(events.back(), "end");
}

}  // namespace
}  // namespace morlisk::ui::testing
