// Which service a pod address belongs to, from the pod list of the agent's namespace that the
// agent's Role lets it read through the Kubernetes API with its service account.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace morlisk::agent {

struct PodsSettings {
  // The API server, "https://host:port"; empty: the cluster's own (KUBERNETES_SERVICE_HOST/PORT).
  std::string api;
  // The service account's folder: token, ca.crt and namespace.
  std::string account = "/var/run/secrets/kubernetes.io/serviceaccount";
  // The agent's own pod address (its calls are the agent's).
  std::string own_ip;
};

class Pods {
 public:
  explicit Pods(PodsSettings settings);

  // The service behind a pod address: the pod's app.kubernetes.io/name label, without a "-proxy"
  // or "-mock" ending; "morlisk-agent" for the agent's own address; "" when it cannot be told.
  std::string Caller(const base::Context& ctx, const std::string& ip);

  // How often the pod list is read again for an address it does not know.
  base::Duration refresh = std::chrono::seconds(1);

 private:
  base::Result<void> Load(const base::Context& ctx);

  PodsSettings settings_;
  std::mutex mu_;
  std::map<std::string, std::string> names_;  // pod address to its service
  std::chrono::steady_clock::time_point loaded_{};
};

// The service name of a pod's name label.
std::string ServiceOfLabel(std::string label);

}  // namespace morlisk::agent
