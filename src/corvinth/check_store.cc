// The checks of database, object store, Redis, metric and restart steps against what the
// services declare in their manifests.
#include <algorithm>
#include <cstdint>

#include "base/files.h"
#include "base/text.h"
#include "corvinth/check_state.h"
#include "infra/capability.h"
#include "infra/registry.h"
#include "jsonmatch/jsonmatch.h"
#include "jsonmatch/vars.h"
#include "mongojson/mongojson.h"

namespace morlisk::corvinth {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
// In whole MiB because the error prints it as it is; s3() multiplies it by kMiB to compare bytes.
// 50 * 1048576 = 52428800 bytes still pass, one byte more does not.
constexpr int64_t kObjectLimitMiB = 50;

}  // namespace

void checker::sql(const Step& s) {
  // Recorded without a return, so a blank step on a service that lacks the database gives both
  // errors.
  if (base::TrimSpace(s.SQL).empty() && s.File.empty()) err(s.Line, "the SQL is empty");
  database(s.Language, "rows", s);
}

void checker::mongo(const Step& s) {
  database(infra::kMongo, "documents", s);
  // The database check above has run by now, so an empty document skips only the parse.
  if (s.Document.empty()) return;
  // A filter with variables is JSON only once they are filled in.
  if (s.Kind == KindMongoQuery && !jsonmatch::NamesInText(s.Document).empty()) return;
  auto doc = mongojson::Parse(s.Document);
  if (!doc.ok()) err(s.Line, "invalid MongoDB document: %v", doc.error());
}

void checker::database(const std::string& language, std::string_view noun, const Step& s) {
  const model::LoadedService* svc = service(s.Line, s.Service);
  // service() has recorded the unknown name, and nothing further can be judged without its
  // manifest.
  if (svc == nullptr) return;
  if (!infra::DatabaseOf(*svc, language)) {
    err(s.Line, "[%s] has no database for [%s]: it does not declare %s in requires.infra",
        s.Service, language, base::Join(infra::Databases(language), " or "));
  }
  // Reached even when the database is missing: a wrong expected result is a separate error of the
  // same step.
  if (!s.Body) return;
  // Looks through an exact block first. {"$exactly": 5} is itself an object and would pass the
  // test below if it were judged as it stands.
  const json::Value* expected = jsonmatch::Inside(*s.Body).first;
  if (!expected->is_array() && !expected->is_object()) {
    err(s.Line, "the expected result of a query is a list of %s [ {...} ] or one of them {...}",
        noun);
  }
}

void checker::s3(const Step& s) {
  const std::vector<std::string>& owners = bucketOwners(s.Bucket);
  if (s.Kind == KindS3Check) {
    const model::LoadedService* svc = service(s.Line, s.Service);
    // Skipped for an unknown service, which would otherwise get a second error about a bucket it
    // cannot declare.
    if (svc != nullptr && std::find(owners.begin(), owners.end(), s.Service) == owners.end()) {
      err(s.Line, "[%s] does not declare bucket '%s' in requires.infra.s3.buckets", s.Service,
          s.Bucket);
    }
    // A check names the service that writes the object; the file, owner and header rules below are
    // for steps that write one themselves.
    return;
  }
  if (!s.File.empty()) {
    // Only a regular file can be sent: a folder, a pipe or a device is no object file.
    auto stamp = base::Stat(s.File);
    if (!stamp.ok() || !base::IsRegularFile(s.File)) {
      err(s.Line, "file not found: %s", s.File);
    } else if (!base::Within(root_, s.File)) {
      err(s.Line, "the file of 'from' must stay inside the workspace: %s", s.File);
    } else if (stamp->size > kObjectLimitMiB * kMiB) {
      // The integer division drops the rest, so 52428801 bytes print as 50 MB.
      err(s.Line, "%s has %d MB: the limit is %d MB", s.File, stamp->size / kMiB, kObjectLimitMiB);
    }
  }
  if (owners.empty()) {
    err(s.Line, "no service declares bucket '%s' in requires.infra.s3.buckets", s.Bucket);
  }
  for (const auto& [name, value] : s.Headers) {
    // Header names compare without case: CONTENT-type and X-Amz-Meta-Foo both pass.
    std::string lower = base::ToLower(name);
    if (lower == "content-type" || lower.starts_with("x-amz-meta-")) continue;
    err(s.Line, "header '%s' is not one an object keeps: use Content-Type or x-amz-meta-...", name);
  }
}

void checker::redis(const Step& s) {
  if (!s.Service.empty() && service(s.Line, s.Service) == nullptr) return;
  // One service with redis anywhere in the workspace is enough; it need not be the one that the
  // step names.
  for (const auto& [name, svc] : ws_.Services) {
    if (svc->Manifest->Requires.Infra.count("redis") > 0) return;
  }
  err(s.Line, "no service has redis in requires.infra: nothing would read or write this key");
}

void checker::metrics(const Step& s) {
  const model::LoadedService* svc = service(s.Line, s.Service);
  if (svc == nullptr) return;
  // Port 0 stands for a port that was not set. A service that is no worker passes without one.
  if (svc->Manifest->Worker && svc->Manifest->Metrics.Port == 0) {
    err(s.Line,
        "[%s] is a worker: set 'metrics: {port: ...}' in its morlisk.yaml to check its metrics",
        s.Service);
  }
}

void checker::restart(const Step& s) {
  if (service(s.Line, s.Service) == nullptr) return;
  // A restart without a body changes no variables, so there is nothing to check.
  if (!s.Body || !s.Body->is_object()) return;
  for (const auto& [key, value] : s.Body->as_object()) {
    if (value.is_string() || value.is_null()) continue;
    err(s.Line, "the value of %s must be a string, or null to take the variable away", key);
  }
}

}  // namespace morlisk::corvinth
