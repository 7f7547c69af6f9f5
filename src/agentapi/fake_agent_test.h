// A fake in-cluster agent for tests, written from the agent protocol alone: it serves every
// path on 127.0.0.1, records each request and answers what the test scripted.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "http/server.h"

namespace morlisk::agentapi::testing {

using namespace std::chrono_literals;

// What the fake agent saw of one request.
struct Seen {
  std::string method, target, content_type, authorization, body;
};

// An agent written from the protocol alone: it records every request and answers each
// "METHOD /path" with what the test scripted (200 and no body otherwise).
class FakeAgent {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeAgent() : FakeAgent(0) {}
  explicit FakeAgent(int port) : server_(Options(port)) {
    server_.Handle("/{path...}", [this](http::Request& req, http::ResponseWriter& w) {
      Seen s{req.method, req.target, req.headers.Value("Content-Type"),
             req.headers.Value("Authorization"), req.body};
      Answer a;
      bool hang = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(s);
        std::string key = req.method + " " + req.path;
        hang = hang_.count(key) > 0;
        auto it = answers_.find(key);
        if (it != answers_.end() && !it->second.empty()) {
          a = it->second.front();
          if (it->second.size() > 1) it->second.erase(it->second.begin());
        }
      }
      if (hang) {
        std::mutex mu;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lock(mu);
        req.ctx.Wait(lock, cv, [] { return false; });
        return;
      }
      w.Send(a.status, {{"Content-Type", "application/json"}}, a.body);
    });
    started_ = server_.Start();
  }
  ~FakeAgent() { server_.Stop(0s); }

  bool ok() const { return started_.ok(); }
  std::string Base() const { return "http://" + server_.Address(); }
  // Answers in turn; the last one stays.
  void Script(const std::string& key, std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[key] = std::move(answers);
  }
  void Hang(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    hang_.insert(key);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  Seen last() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  static http::ServerOptions Options(int port) {
    http::ServerOptions o;
    o.port = port;
    return o;
  }

  http::Server server_;
  base::Result<void> started_;
  std::mutex mu_;
  std::map<std::string, std::vector<Answer>> answers_;
  std::set<std::string> hang_;
  std::vector<Seen> seen_;
};

}  // namespace morlisk::agentapi::testing
