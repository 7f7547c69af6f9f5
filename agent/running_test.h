// The built agent program and the stand-in servers of testdata/standin.py, each run as a process
// of the test and stopped when it ends, with a client that speaks the control API.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agentapi/records.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "http/client.h"
#include "json/value.h"

namespace morlisk::agent::testing {

inline constexpr char kToken[] = "tok";

// A process whose first line of output is awaited.
class Child {
 public:
  base::Result<std::string> Start(const std::string& program, std::vector<std::string> args,
                                  std::map<std::string, std::string> env = {}) {
    base::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.env = std::move(env);
    cmd.on_stdout = [this](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(mu_);
      out_.append(chunk);
    };
    ASSIGN_OR_RETURN(process_, base::Process::Start(base::Context::Background(), cmd));
    std::string line;
    bool got = base::Eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          size_t nl = out_.find('\n');
          if (nl == std::string::npos) return false;
          line = out_.substr(0, nl);
          return true;
        },
        std::chrono::seconds(20));
    if (!got) return base::Errorf("%s printed no first line", program);
    return line;
  }
  int pid() const { return process_ == nullptr ? -1 : process_->pid(); }
  ~Child() {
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

// A stand-in of testdata/standin.py; its base URL.
class Standin {
 public:
  explicit Standin(const std::string& role) {
    auto port = child_.Start("python3", {std::string(MORLISK_TESTDATA) + "/standin.py", role});
    if (!port.ok()) {
      ADD_FAILURE() << port.error().Text();
      return;
    }
    port_ = *port;
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  std::string hostport() const { return "127.0.0.1:" + port_; }
  // What it has been sent.
  json::Value Log() const {
    http::ClientRequest req;
    req.url = url() + "/_log";
    auto r = http::Client().Do(base::Context::Background(), req);
    if (!r.ok()) return json::Value();
    auto v = json::Parse(r->body);
    return v.ok() ? *v : json::Value();
  }

 private:
  Child child_;
  std::string port_;
};

struct Answer {
  int status = 0;
  std::string body;
};

// The agent program serving its control API on a free loopback port.
class Agent {
 public:
  explicit Agent(std::map<std::string, std::string> env) {
    env.emplace("MORLISK_AGENT_TOKEN", kToken);
    env.emplace("MORLISK_AGENT_PORT", "0");
    auto line = child_.Start(MORLISK_AGENT_BINARY, {"agent"}, std::move(env));
    if (!line.ok()) {
      ADD_FAILURE() << line.error().Text();
      return;
    }
    base_ = "http://" + std::string(base::TrimPrefix(*line, "morlisk-agent: serving on "));
  }

  Answer Do(const std::string& method, const std::string& path, const std::string& body,
            const std::string& token = kToken) const {
    http::ClientRequest req;
    req.method = method;
    req.url = base_ + path;
    req.headers.Set("Content-Type", "application/json");
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    req.body = body;
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(60));
    auto r = http::Client().Do(ctx, req);
    if (!r.ok()) return Answer{0, r.error().Text()};
    return Answer{r->status, r->body};
  }
  Answer Post(const std::string& path, const std::string& body) const {
    return Do("POST", path, body);
  }
  Answer Get(const std::string& path) const { return Do("GET", path, ""); }
  // Its base address ("http://127.0.0.1:<port>"); empty when it did not start.
  const std::string& base() const { return base_; }

  // The answer's record, failing the test on an error answer.
  template <class T>
  T Ok(const Answer& a) const {
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = agentapi::Decode<T>(a.body);
    EXPECT_TRUE(v.ok()) << a.body;
    return v.ok() ? *v : T{};
  }

 private:
  Child child_;
  std::string base_;
};

// The agent program in proxy mode, with the settings given and LISTEN and ADMIN on free loopback
// ports unless they are given.
class Proxy {
 public:
  explicit Proxy(std::map<std::string, std::string> env) {
    env.emplace("MORLISK_AGENT_TOKEN", kToken);
    env.emplace("LISTEN", "127.0.0.1:0");
    env.emplace("ADMIN", "127.0.0.1:0");
    auto line = child_.Start(MORLISK_AGENT_BINARY, {"proxy"}, std::move(env));
    if (!line.ok()) {
      ADD_FAILURE() << line.error().Text();
      return;
    }
    // "morlisk-agent proxy: serving on H:P for T, admin on H:P"
    auto words = base::Split(*line, " ");
    if (words.size() < 10) {
      ADD_FAILURE() << *line;
      return;
    }
    base_ = "http://" + words[4];
    admin_ = "http://" + words[9];
  }
  // The service's port as the proxy serves it ("http://H:P"; empty when it did not start).
  const std::string& base() const { return base_; }
  int port() const { return base_.empty() ? 0 : std::stoi(base_.substr(base_.rfind(':') + 1)); }
  // The admin port, as the agent is told it ("H:P").
  std::string admin() const { return std::string(base::TrimPrefix(admin_, "http://")); }
  int pid() const { return child_.pid(); }

 protected:
  Child child_;
  std::string base_, admin_;
};

// The `error` of an ErrorBody answer.
inline std::string ErrorOf(const Answer& a) {
  auto e = agentapi::Decode<agentapi::ErrorBody>(a.body);
  return e.ok() ? e->Error : "(no ErrorBody: " + a.body + ")";
}

}  // namespace morlisk::agent::testing
