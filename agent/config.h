// The agent's settings, from its environment: the per-environment token, where the control API
// listens, and the connection settings that the infrastructure kinds give it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agentapi/records.h"
#include "base/result.h"

namespace morlisk::agent {

struct Config {
  // Every control request must carry "Authorization: Bearer <token>".
  std::string token;
  // The control API. It accepts connections on every address, so that the pod's TCP readiness
  // probe passes, but answers only callers on the pod's loopback, where a port-forward arrives.
  std::string listen_host = "0.0.0.0";
  int listen_port = 8080;
  // The Consul front, on the pod address for the services.
  std::string consul_front_host = "0.0.0.0";
  int consul_front_port = 8500;

  std::string kafka;            // KAFKA: "host:port"
  std::string schema_registry;  // SCHEMA_REGISTRY: "http://host:port"
  std::string rabbitmq;         // RABBITMQ: "amqp://user:password@host:port"
  std::string sqs;              // SQS: "http://host:port"
  std::string consul;           // CONSUL: the real Consul, "http://host:port"
  std::vector<agentapi::ConsulService> consul_services;  // CONSUL_SERVICES
  std::string s3_endpoint;      // S3_ENDPOINT: "host:port"
  std::string s3_access_key;
  std::string s3_secret_key;
  std::string s3_region = "us-east-1";
  // Where the recording proxy of a service serves its admin port; "{service}" is replaced.
  std::string proxy_admin = "{service}:9901";
  // The Kubernetes API and the service account folder, for telling callers by their pod address
  // (MORLISK_KUBE_API, MORLISK_SERVICE_ACCOUNT; the cluster's own by default), and the agent's own
  // pod address (POD_IP) when it is given.
  std::string kube_api;
  std::string service_account = "/var/run/secrets/kubernetes.io/serviceaccount";
  std::string pod_ip;

  // Reads the settings; fails when the token is missing or a value cannot be read.
  static base::Result<Config> FromEnv(const std::map<std::string, std::string>& env);
};

// The process environment as a map.
std::map<std::string, std::string> Environment();

}  // namespace morlisk::agent
