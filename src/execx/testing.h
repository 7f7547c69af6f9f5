// Test support shared by every package whose tests drive docker, kind or kubectl: a temporary
// world with its own PATH, HOME and cache folders in which one scriptable fake program stands
// in for the tools and keeps a journal of every call (testdata/fake/README.md).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "execx/cluster.h"
#include "json/value.h"

namespace morlisk::execx::faketest {

inline std::string FakeProgram() {
  return std::string(MORLISK_SOURCE_ROOT) + "/src/execx/testdata/fake/fake-tool";
}

// One journal entry: a call of a fake program.
struct Call {
  std::string tool;
  std::vector<std::string> args;
  std::string cwd;
  std::string stdin_text;
  std::map<std::string, std::optional<std::string>> env;  // nullopt: not set
  std::optional<std::string> Env(const std::string& name) const {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : it->second;
  }
  // The program and its arguments joined by blanks, as a reader writes a command line.
  std::string Line() const {
    std::string s = tool;
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

// The tools, folders and environment of one test. The constructor installs the environment
// into this process (PATH, HOME, XDG_CACHE_HOME, the login and provider variables) and the
// destructor restores it and removes the folders. Env() gives the same for a child process.
class FakeTools {
 public:
  explicit FakeTools(std::vector<std::string> tools = {"docker", "kind", "kubectl"},
                     std::vector<std::string> utilities = {"sh", "sleep", "cat", "printf", "env"}) {
    auto d = base::MakeTempDir("morlisk-fake-");
    EXPECT_TRUE(d.ok());
    if (d.ok()) {
      auto real = base::RealPath(*d);
      root_ = real.ok() ? *real : *d;
    }
    for (const char* sub : {"/bin", "/home", "/cache", "/state", "/run"})
      (void)base::MakeDirs(root_ + sub);
    for (const auto& t : tools) Link(t);
    for (const auto& u : utilities) LinkReal(u);
    RulesJson("[]");
    for (const auto& [k, v] : Env()) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
      if (v.empty() && k == "KUBECONFIG") {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
  }
  ~FakeTools() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    if (!root_.empty()) (void)base::RemoveAll(root_);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& root() const { return root_; }
  std::string bin() const { return root_ + "/bin"; }
  std::string home() const { return root_ + "/home"; }
  std::string cache() const { return root_ + "/cache"; }
  std::string state() const { return root_ + "/state"; }

  // The environment of the test world; KUBECONFIG is empty, meaning unset.
  std::map<std::string, std::string> Env() const {
    return {{"PATH", bin()},
            {"HOME", home()},
            {"XDG_CACHE_HOME", cache()},
            {"XDG_RUNTIME_DIR", root_ + "/run"},
            {"DOCKER_CONFIG", home() + "/.docker"},
            {"REGISTRY_AUTH_FILE", home() + "/auth.json"},
            {"KIND_EXPERIMENTAL_PROVIDER", ""},
            {"KUBECONFIG", ""},
            {"MORLISK_FAKE_TOOLS", root_}};
  }

  // Installs the fake under one more name (a credential program, podman, ...).
  void Link(const std::string& name) const {
    EXPECT_EQ(::symlink(FakeProgram().c_str(), (bin() + "/" + name).c_str()), 0) << name;
  }
  // Makes a real program of this machine reachable on the test's PATH.
  void LinkReal(const std::string& name) const {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      std::string path = std::string(dir) + name;
      if (::access(path.c_str(), X_OK) == 0) {
        EXPECT_EQ(::symlink(path.c_str(), (bin() + "/" + name).c_str()), 0) << name;
        return;
      }
    }
    ADD_FAILURE() << "no " << name << " on this machine";
  }
  void Unlink(const std::string& name) const { ::unlink((bin() + "/" + name).c_str()); }

  // Replaces the rules (a JSON list, see README.md) and forgets the sequence positions.
  void RulesJson(const std::string& json_list) const {
    EXPECT_TRUE(json::Parse(json_list).ok()) << json_list;
    EXPECT_TRUE(base::WriteFile(root_ + "/rules.json", json_list).ok());
    (void)base::RemoveAll(state());
    (void)base::MakeDirs(state());
  }

  void Rules(const std::vector<std::string>& rules) const {
    std::string list = "[";
    for (size_t i = 0; i < rules.size(); ++i) list += (i ? "," : "") + rules[i];
    RulesJson(list + "]");
  }

  // Every call so far, in order (HTTP requests to a fake port-forward are left out).
  std::vector<Call> Journal() const {
    std::vector<Call> calls;
    auto text = base::ReadFile(root_ + "/journal.jsonl");
    if (!text.ok()) return calls;
    for (const auto& line : base::Lines(*text)) {
      auto v = json::Parse(line);
      if (!v.ok() || v->Find("http") != nullptr) continue;
      Call c;
      c.tool = v->Find("tool")->as_string();
      for (const auto& a : v->Find("args")->as_array()) c.args.push_back(a.as_string());
      c.cwd = v->Find("cwd")->as_string();
      c.stdin_text = v->Find("stdin")->as_string();
      for (const auto& [k, e] : v->Find("env")->as_object())
        c.env[k] = e.is_string() ? std::optional<std::string>(e.as_string()) : std::nullopt;
      calls.push_back(std::move(c));
    }
    return calls;
  }
  // The command lines of the journal.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& c : Journal()) out.push_back(c.Line());
    return out;
  }
  // The paths of the HTTP requests that fake port-forwards served.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    auto text = base::ReadFile(root_ + "/journal.jsonl");
    if (!text.ok()) return out;
    for (const auto& line : base::Lines(*text)) {
      auto v = json::Parse(line);
      if (v.ok() && v->Find("http") != nullptr)
        out.push_back(v->Find("http")->as_string() + " " + v->Find("path")->as_string());
    }
    return out;
  }
  void ClearJournal() const { ::unlink((root_ + "/journal.jsonl").c_str()); }

 private:
  std::string root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The handle that the tests drive: the cluster "morlisk" and its namespace "shop".
inline Cluster ShopCluster(std::ostream* out = nullptr) {
  Cluster c;
  c.Name = "morlisk";
  c.Namespace = "shop";
  c.Out = out;
  return c;
}

// kubectl's arguments for a query of ShopCluster: the context and namespace, then `args`.
inline std::vector<std::string> InShop(std::vector<std::string> args) {
  std::vector<std::string> all = {"--context", "kind-morlisk", "-n", "shop"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// A JSON text literal for rules built from values of the test.
inline std::string Str(std::string_view s) { return json::QuoteString(s); }

// A rule for the call of `tool` with exactly `args`, answering as `answer` (a JSON object of
// the answer's keys, README.md).
inline std::string Rule(const std::string& tool, const std::vector<std::string>& args,
                        const std::string& answer = "{}") {
  auto parsed = json::Parse(answer);
  EXPECT_TRUE(parsed.ok() && parsed->is_object()) << answer;
  json::Value rule = parsed.ok() ? *parsed : json::Value::EmptyObject();
  rule["tool"] = json::Value(tool);
  json::Array list;
  for (const auto& a : args) list.push_back(json::Value(a));
  rule["args"] = json::Value(std::move(list));
  return json::Write(rule);
}
// The same for every call whose arguments begin with `prefix`.
inline std::string PrefixRule(const std::string& tool, const std::vector<std::string>& prefix,
                              const std::string& answer = "{}") {
  auto parsed = json::Parse(Rule(tool, prefix, answer));
  json::Value rule = *parsed;
  rule["prefix"] = *rule.Find("args");
  rule.as_object().erase("args");
  return json::Write(rule);
}

}  // namespace morlisk::execx::faketest
