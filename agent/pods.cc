/*
 * Tells which service an address belongs to by keeping a map from pod addresses to service names.
 * Caller answers from the map and, for an address it lacks, has Load fetch the pod list again, at
 * most once per `refresh`. The mutex guards the map and the time of the last load, and is not held
 * during the request to the API, so known addresses are answered meanwhile.
 */
#include "agent/pods.h"

#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "http/client.h"
#include "json/value.h"

namespace morlisk::agent {

namespace {
constexpr char kAgent[] = "morlisk-agent";
// The pod list of a flow's namespace is small; more is refused.
constexpr uint64_t kMaxList = 16ull << 20;
}  // namespace

// Takes off one ending at most: "orders-proxy" gives "orders", but "a-mock-proxy" gives "a-mock".
// A label that is nothing but the ending stays as it is, so the name never becomes empty.
std::string ServiceOfLabel(std::string label) {
  for (std::string_view suffix : {"-proxy", "-mock"}) {
    if (label.size() > suffix.size() && base::TrimSuffix(label, suffix) != label) {
      return std::string(base::TrimSuffix(label, suffix));
    }
  }
  return label;
}

Pods::Pods(PodsSettings settings) : settings_(std::move(settings)) {
  if (settings_.api.empty()) {
    const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
    const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
    if (host != nullptr && port != nullptr) {
      std::string h = host;
      // An IPv6 address needs brackets in a URL, or its colons would run into the port's.
      if (h.find(':') != std::string::npos) h = "[" + h + "]";
      settings_.api = "https://" + h + ":" + port;
    }
  }
}

// Builds the new map aside and swaps it in at the end, so a failure at any step leaves the old
// names in use. Token and namespace are read anew each time, so a renewed token is picked up.
base::Result<void> Pods::Load(const base::Context& ctx) {
  if (settings_.api.empty()) return base::Errorf("no Kubernetes API to ask");
  ASSIGN_OR_RETURN(std::string token, base::ReadFile(settings_.account + "/token"));
  ASSIGN_OR_RETURN(std::string ns, base::ReadFile(settings_.account + "/namespace"));
  http::ClientOptions options;
  options.max_body_bytes = kMaxList;
  if (base::ReadFile(settings_.account + "/ca.crt").ok()) {
    options.ca_file = settings_.account + "/ca.crt";
  }
  http::ClientRequest req;
  req.url = settings_.api + "/api/v1/namespaces/" +
            base::PathEscape(std::string(base::TrimSpace(ns))) + "/pods";
  req.headers.Set("Authorization", "Bearer " + std::string(base::TrimSpace(token)));
  req.headers.Set("Accept", "application/json");
  ASSIGN_OR_RETURN(http::ClientResponse r, http::Client(options).Do(ctx, req));
  if (r.status != 200) return base::Errorf("the pod list: %s", http::StatusLine(r.status));
  ASSIGN_OR_RETURN(json::Value list, json::Parse(r.body));
  std::map<std::string, std::string> names;
  const json::Value* items = list.Find("items");
  if (items != nullptr && items->is_array()) {
    for (const json::Value& pod : items->as_array()) {
      const json::Value* status = pod.Find("status");
      const json::Value* meta = pod.Find("metadata");
      const json::Value* ip = status != nullptr ? status->Find("podIP") : nullptr;
      const json::Value* labels = meta != nullptr ? meta->Find("labels") : nullptr;
      const json::Value* name = labels != nullptr ? labels->Find("app.kubernetes.io/name") : nullptr;
      // A pod may have no address yet or no such label; it is skipped and the rest still count.
      if (ip == nullptr || !ip->is_string() || name == nullptr || !name->is_string()) continue;
      names[ip->as_string()] = ServiceOfLabel(name->as_string());
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  names_ = std::move(names);
  return base::Ok();
}

std::string Pods::Caller(const base::Context& ctx, const std::string& ip) {
  if (ip.empty()) return "";
  if (!settings_.own_ip.empty() && ip == settings_.own_ip) return kAgent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = names_.find(ip);
    if (it != names_.end()) return it->second;
    if (std::chrono::steady_clock::now() - loaded_ < refresh) return "";
    // Set before loading, so that a failed load also counts against `refresh`, and other callers
    // with unknown addresses get "" instead of starting loads of their own.
    loaded_ = std::chrono::steady_clock::now();
  }
  if (!Load(ctx).ok()) return "";
  std::lock_guard<std::mutex> lock(mu_);
  auto it = names_.find(ip);
  return it == names_.end() ? "" : it->second;
}

}  // namespace morlisk::agent
