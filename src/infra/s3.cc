#include "infra/s3.h"

#include <re2/re2.h>

#include "base/format.h"
#include "infra/registry.h"
#include "k8s/objects.h"
#include "secret/secret.h"

namespace morlisk::infra {

namespace {

constexpr char kHost[] = "s3";
constexpr int64_t kPort = 9000;
constexpr char kAccessKey[] = "morlisk";
constexpr char kRegion[] = "us-east-1";

const RE2& bucketPattern() {
  static const RE2* pattern = new RE2("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$");
  return *pattern;
}

}  // namespace

StringMap s3::Outputs(const std::string&, const std::string&) const {
  return {
      {"host", kHost},           {"url", base::Format("http://%s:%d", kHost, kPort)},
      {"accessKey", kAccessKey}, {"secretKey", secret::S3SecretKey()},
      {"region", kRegion},       {"port", std::to_string(kPort)},
  };
}

StringMap s3::AgentEnv(const Flow&) const {
  return {
      {"S3_ENDPOINT", base::Format("%s:%d", kHost, kPort)},
      {"S3_ACCESS_KEY", kAccessKey},
      {"S3_SECRET_KEY", secret::S3SecretKey()},
      {"S3_REGION", kRegion},
  };
}

std::vector<json::Value> s3::Resources(const Texts&) const {
  StringMap env = {{"RUSTFS_ACCESS_KEY", kAccessKey}, {"RUSTFS_SECRET_KEY", secret::S3SecretKey()}};
  return {
      k8s::Deployment(kHost, "infra", kHost,
                      container(kHost, "rustfs/rustfs:1.0.7", kPort, env, {}, "256Mi"), {}, {}),
      k8s::Service(kHost, "infra", kHost, kPort, kPort, 0),
  };
}

Texts s3::Contents(const ServiceList& services) const {
  Texts buckets;
  for (const auto& service : services) {
    if (service == nullptr || service->Manifest == nullptr) continue;
    auto it = service->Manifest->Requires.Infra.find(kHost);
    if (it == service->Manifest->Requires.Infra.end()) continue;
    buckets.insert(buckets.end(), it->second.Buckets.begin(), it->second.Buckets.end());
  }
  return buckets;
}

base::Result<void> s3::Prepare(Agent& agent, const Flow& flow) const {
  return createContents(agent, &Agent::CreateBuckets, flow, "bucket");
}

base::Result<void> s3::Reset(const Flow&, agentapi::ResetRequest& request) const {
  request.S3 = true;
  return base::Ok();
}

Texts s3::Check(const model::LoadedService&, const model::InfraRequirement& requirement) const {
  Texts out;
  for (const std::string& bucket : requirement.Buckets) {
    if (!RE2::FullMatch(bucket, bucketPattern())) {
      out.push_back(base::Format(
          "requires.infra.s3: invalid bucket name '%s' (3 to 63 lowercase letters, digits, dots "
          "and hyphens)",
          bucket));
    }
  }
  return out;
}

}  // namespace morlisk::infra
