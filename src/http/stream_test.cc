/*
 * These tests check bodies that are passed on piece by piece instead of being held whole: large
 * uploads and downloads, and event streams. Client and server share one process, so the memory
 * figures read from /proc cover both sides. In the event tests a reader thread runs the client
 * while the test thread controls the handler through a flag or through Stop. Frames carries the
 * received text between the two threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/testing.h"
#include "http/client.h"
#include "http/peers_test.h"
#include "http/server.h"

namespace morlisk::http {
namespace {

using namespace std::chrono_literals;

base::Context Limit(base::Duration d) { return base::Context::Background().WithTimeout(d).first; }

// A memory figure of the process (kB): "VmRSS:" now, "VmHWM:" the peak since ResetPeak.
long StatusKb(std::string_view field) {
  // The field must include its colon, since exactly its length is cut off before the number is
  // parsed. stol skips the blanks and stops before the unit.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}
// Writing 5 to this file makes Linux set the peak back to the present resident size. The temporary
// stream is flushed and closed at the end of the statement.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// 104857600 bytes.
constexpr uint64_t kBig = 100ull << 20;

// The address sanitizer keeps freed memory in quarantine, so the peak says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test of the feature is nested because a compiler without __has_feature could not parse it in
// the same condition that asks whether it exists.
constexpr bool kPeakMeaningful = false;
#else
constexpr bool kPeakMeaningful = true;
#endif
#else
constexpr bool kPeakMeaningful = true;
#endif

TEST(Streaming, A100MBBodyGoesBothWaysInBoundedMemory) {
  Server server;
  std::atomic<uint64_t> received{0};
  server.Handle("PUT /upload",
                [&](Request& req, ResponseWriter& w) {
                  // Reads the streamed body to its end and keeps only the count, which goes back
                  // to the client and into received.
                  uint64_t n = CountBody(req.Body());
                  received = n;
                  w.Send(200, {}, std::to_string(n));
                },
                {.stream_body = true});
  server.Handle("GET /download", [&](Request&, ResponseWriter& w) {
    // The total is an exact multiple of this size, 1600 pieces, so the loop sends just what
    // Content-Length announced. Changing either size must keep that true.
    std::string piece(64 * 1024, 'z');
    if (!w.Start(200, {{"Content-Length", std::to_string(kBig)}}).ok()) return;
    for (uint64_t sent = 0; sent < kBig; sent += piece.size()) {
      if (!w.Write(piece).ok()) return;
    }
  });
  ASSERT_TRUE(server.Start().ok());
  std::string base = "http://" + server.Address();

  auto dir = base::MakeTempDir("http-stream");
  ASSERT_TRUE(dir.ok());
  std::string path = *dir + "/big.bin";
  {
    std::ofstream f(path, std::ios::binary);
    f << "start";
  }
  // The bytes after "start" read as zeros.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kBig)), 0);  // sparse: no disk used

  // Warm up the allocator and the threads so that only the bodies' cost remains.
  ASSERT_TRUE(Client().Do(Limit(30s), {.url = base + "/none"}).ok());
  // Taken after the warm-up call, which is fine with a 404 because ok() here only says that an
  // answer came. The peak is reset next, so that earlier tests do not count.
  long before = StatusKb("VmRSS:");
  ResetPeak();
  auto source = FileBody(path);
  ASSERT_TRUE(source.ok());
  // The request gets a bare pointer, so source must stay alive until Do returns.
  auto up =
      Client().Do(Limit(60s), {.method = "PUT", .url = base + "/upload", .source = source->get()});
  ASSERT_TRUE(up.ok()) << up.error().Text();
  EXPECT_EQ(up->body, std::to_string(kBig));
  EXPECT_EQ(received.load(), kBig);

  uint64_t downloaded = 0;
  // Chunks are counted and dropped, so the client's side holds no body either. No callback for the
  // head is needed.
  auto down = Client().Stream(Limit(60s), {.url = base + "/download"}, nullptr,
                              [&](std::string_view chunk) {
                                downloaded += chunk.size();
                                return base::Ok();
                              });
  ASSERT_TRUE(down.ok()) << down.error().Text();
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(downloaded, kBig);
  // From kB to MB. Holding just one of the bodies whole would add about 100, well over the limit
  // of 40.
  long grown_mb = (StatusKb("VmHWM:") - before) / 1024;
  if (kPeakMeaningful) {
    EXPECT_LT(grown_mb, 40) << "peak grew by " << grown_mb << " MB for 2 x 100 MB";
  }
  server.Stop(1s);
  EXPECT_TRUE(base::RemoveAll(*dir).ok());
}

// Frames that a client has seen, in order.
class Frames {
 public:
  void Add(std::string_view chunk) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += chunk;
    cv_.notify_all();
  }
  // Searches all the text so far, so a frame split over several chunks is found, as is one that
  // came before the call. Gives false after 10 seconds.
  bool WaitFor(std::string_view what) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return text_.find(what) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

TEST(Streaming, EventsArriveAsTheyAreWritten) {
  Server server;
  std::mutex mu;
  std::condition_variable cv;
  bool second = false;
  server.Handle("GET /events", [&](Request& req, ResponseWriter& w) {
    EventStream events(w);
    if (!events.Open().ok()) return;
    if (!events.Send("log", "line one\nline two").ok()) return;
    {
      std::unique_lock<std::mutex> lock(mu);
      // Keeps the stream open between two frames until the test has seen the first. The time limit
      // keeps the handler from waiting for ever if the test fails.
      req.stopping.WaitFor(lock, cv, 10s, [&] { return second; });
    }
    if (!events.Comment("ping").ok()) return;
    events.Send("end", "{\"status\":\"passed\"}").ok();
  });
  ASSERT_TRUE(server.Start().ok());
  Frames frames;
  // Written by the reader thread and read only after the join.
  std::string content_type;
  std::thread reader([&] {
    auto r = Client().Stream(
        Limit(30s), {.url = "http://" + server.Address() + "/events"},
        [&](const ClientResponse& head) {
          content_type = head.headers.Value("Content-Type");
          return base::Ok();
        },
        [&](std::string_view chunk) {
          frames.Add(chunk);
          return base::Ok();
        });
    EXPECT_TRUE(r.ok());
  });
  // The first frame is there while the handler still waits to write the second.
  ASSERT_TRUE(frames.WaitFor("\n\n"));
  // An exact comparison: the line break in the data gives a second "data:" line, and nothing of
  // the later frames is there yet.
  EXPECT_EQ(frames.text(), "event: log\ndata: line one\ndata: line two\n\n");
  {
    std::lock_guard<std::mutex> lock(mu);
    second = true;
  }
  cv.notify_all();
  reader.join();
  EXPECT_EQ(content_type, "text/event-stream");
  EXPECT_EQ(frames.text(),
            "event: log\ndata: line one\ndata: line two\n\n: ping\n\nevent: end\ndata: "
            "{\"status\":\"passed\"}\n\n");
  server.Stop(1s);
}

TEST(Streaming, StopEndsAnOpenEventStream) {
  Server server;
  std::atomic<bool> open{false};
  server.Handle("GET /events", [&](Request& req, ResponseWriter& w) {
    EventStream events(w);
    if (!events.Open().ok()) return;
    // Set only once the stream is open, so that Stop below meets a running stream and not a
    // request still on its way.
    open = true;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is never true, so only the stopping signal ends this wait, and the handler
    // returns by itself.
    req.stopping.Wait(lock, cv, [] { return false; });
  });
  ASSERT_TRUE(server.Start().ok());
  std::thread reader([&] {
    auto r = Client().Stream(Limit(30s), {.url = "http://" + server.Address() + "/events"}, nullptr,
                             [](std::string_view) { return base::Ok(); });
    // The client must see a proper end of the stream, not a broken connection.
    EXPECT_TRUE(r.ok()) << r.error().Text();
  });
  ASSERT_TRUE(base::Eventually([&] { return open.load(); }));
  server.Stop(10s);
  reader.join();
}

}  // namespace
}  // namespace morlisk::http
