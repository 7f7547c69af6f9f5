// The agent program over its control API: POST /sql round trips per second against a local
// PostgreSQL (one caller, then eight at once), and Kafka produce and read-back messages per
// second against librdkafka's mock cluster. A benchmark, not a test: run it by hand.
//
// Usage: agent_bench <morlisk-agent binary> [seconds per SQL run] [Kafka messages]
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "agent/kafka_mock_test.h"
#include "agentapi/records.h"
#include "base/process.h"
#include "http/client.h"
#include "infra/servers_test.h"

namespace {

using namespace morlisk;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "bench";

// The agent program with these settings; its base URL once it serves.
class AgentProcess {
 public:
  base::Result<std::string> Start(const std::string& binary, std::map<std::string, std::string> env) {
    env["MORLISK_AGENT_TOKEN"] = kToken;
    env["MORLISK_AGENT_PORT"] = "0";
    base::Command cmd;
    cmd.program = binary;
    cmd.args = {"agent"};
    cmd.env = std::move(env);
    cmd.stderr_mode = base::Command::Output::kDiscard;
    cmd.on_stdout = [this](std::string_view c) {
      std::lock_guard<std::mutex> lock(mu_);
      out_.append(c);
    };
    ASSIGN_OR_RETURN(process_, base::Process::Start(base::Context::Background(), cmd));
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        size_t nl = out_.find('\n');
        if (nl != std::string::npos) {
          std::string line = out_.substr(0, nl);
          return "http://" + line.substr(line.rfind(' ') + 1);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return base::Errorf("the agent did not start");
  }
  ~AgentProcess() {
    if (process_ != nullptr) {
      process_->Kill();
      (void)process_->Wait();
    }
  }

 private:
  std::mutex mu_;
  std::string out_;
  std::unique_ptr<base::Process> process_;
};

base::Result<std::string> Do(const std::string& base, const std::string& method,
                             const std::string& path, const std::string& body) {
  http::ClientRequest req;
  req.method = method;
  req.url = base + path;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", std::string("Bearer ") + kToken);
  req.body = body;
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  ASSIGN_OR_RETURN(http::ClientResponse r, http::Client().Do(ctx, req));
  if (r.status != 200) return base::Errorf("%s %s: %d %s", method, path, r.status, r.body);
  return r.body;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int SQL(const std::string& binary, double secs) {
  std::string bin = infra::testing::postgresBin();
  if (bin.empty()) {
    std::fprintf(stderr, "agent_bench: no PostgreSQL under /usr/lib/postgresql\n");
    return 1;
  }
  infra::testing::postgresServer pg(bin);
  if (auto s = pg.Start("bench-pw"); !s.ok()) {
    std::fprintf(stderr, "agent_bench: %s\n", s.error().Text().c_str());
    return 1;
  }
  AgentProcess agent;
  auto base = agent.Start(binary, {});
  if (!base.ok()) {
    std::fprintf(stderr, "agent_bench: %s\n", base.error().Text().c_str());
    return 1;
  }
  std::string url = "postgres://morlisk:bench-pw@127.0.0.1:" + std::to_string(pg.port()) + "/postgres";
  std::string query = R"({"url":")" + url + R"(","sql":"SELECT id, name FROM items WHERE id = 7","query":true})";
  std::string insert = R"({"url":")" + url + R"j(","sql":"INSERT INTO items(name) VALUES ('x')","query":false})j";
  auto made = Do(*base, "POST", "/sql",
                 R"({"url":")" + url +
                     R"j(","sql":"CREATE TABLE items(id serial primary key, name text); INSERT INTO items(name) SELECT 'n' || g FROM generate_series(1, 100) g","query":false,"script":true})j");
  if (!made.ok()) {
    std::fprintf(stderr, "agent_bench: %s\n", made.error().Text().c_str());
    return 1;
  }
  std::printf("POST /sql against PostgreSQL on loopback, %.0f s a run\n", secs);
  for (const auto& [name, body] : {std::pair{"query", query}, std::pair{"insert", insert}}) {
    for (int callers : {1, 8}) {
      std::atomic<long> done{0}, failed{0};
      auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
      auto start = Clock::now();
      std::vector<std::thread> threads;
      for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, body = body] {
          while (Clock::now() < end) {
            if (Do(*base, "POST", "/sql", body).ok()) {
              ++done;
            } else {
              ++failed;
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      double took = Seconds(Clock::now() - start);
      std::printf("  %-6s %d caller(s): %8.0f round trips/s (%ld done, %ld failed)\n", name, callers,
                  done / took, done.load(), failed.load());
    }
  }
  return 0;
}

int Kafka(const std::string& binary, int n) {
  agent::testing::MockCluster cluster;
  cluster.Topic("bench", 1);
  AgentProcess agent;
  auto base = agent.Start(binary, {{"KAFKA", cluster.bootstrap()}});
  if (!base.ok()) {
    std::fprintf(stderr, "agent_bench: %s\n", base.error().Text().c_str());
    return 1;
  }
  if (auto r = Do(*base, "POST", "/kafka/mark", R"({"topics":["bench"]})"); !r.ok()) {
    std::fprintf(stderr, "agent_bench: %s\n", r.error().Text().c_str());
    return 1;
  }
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = Do(*base, "POST", "/kafka/produce",
                R"({"topic":"bench","value":{"order":)" + std::to_string(i) + R"(,"item":"book"}})");
    if (!r.ok()) {
      std::fprintf(stderr, "agent_bench: %s\n", r.error().Text().c_str());
      return 1;
    }
  }
  double produced = Seconds(Clock::now() - start);
  start = Clock::now();
  size_t got = 0;
  int reads = 0;
  while (got < static_cast<size_t>(n) && Seconds(Clock::now() - start) < 120) {
    auto r = Do(*base, "GET", "/kafka/messages?topic=bench", "");
    ++reads;
    if (!r.ok()) {
      std::fprintf(stderr, "agent_bench: %s\n", r.error().Text().c_str());
      return 1;
    }
    auto msgs = agentapi::Decode<std::vector<agentapi::Message>>(*r);
    if (msgs.ok()) got = msgs->size();
  }
  double read = Seconds(Clock::now() - start);
  std::printf("Kafka against the mock cluster, %d messages one POST each\n", n);
  std::printf("  produce:   %8.0f messages/s\n", n / produced);
  std::printf("  read back: %8.0f messages/s (%zu messages in %d reads of GET /kafka/messages)\n",
              got / read, got, reads);
  return got == static_cast<size_t>(n) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: agent_bench <morlisk-agent binary> [seconds per SQL run] [Kafka messages]\n");
    return 2;
  }
  double secs = argc > 2 ? std::stod(argv[2]) : 5;
  int n = argc > 3 ? std::stoi(argv[3]) : 5000;
  int rc = SQL(argv[1], secs);
  return Kafka(argv[1], n) | rc;
}
