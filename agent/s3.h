// The S3-compatible object store: requests signed with AWS signature version 4 (path-style
// addresses), buckets, marks, writes (whole or streamed) and the objects written since a mark.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agentapi/records.h"
#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "http/client.h"

namespace morlisk::agent {

struct S3Settings {
  std::string endpoint;  // "host:port", reached over http
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
};

// The Authorization header of one request: `headers` (lower-case names) must hold every header
// to sign, among them "host", "x-amz-date" and "x-amz-content-sha256".
std::string SignV4(const S3Settings& s, const std::string& method, const std::string& path,
                   const std::map<std::string, std::string>& query,
                   const std::map<std::string, std::string>& headers);

// The text between every <tag> and </tag> of `xml`, entities decoded, in order.
std::vector<std::string> XMLValues(std::string_view xml, std::string_view tag);

class S3 {
 public:
  explicit S3(S3Settings settings);

  base::Result<void> CreateBuckets(const base::Context& ctx, const agentapi::Texts& buckets);
  // Remembers what each bucket holds now; Objects reports only what changed after.
  base::Result<void> Mark(const base::Context& ctx, const agentapi::Texts& buckets);
  base::Result<void> Put(const base::Context& ctx, const agentapi::PutObject& object);
  // Writes an object whose body is read as it is sent.
  base::Result<void> PutStream(const base::Context& ctx, const agentapi::PutObject& object,
                               http::BodySource& body);
  // The objects of the bucket changed since its mark: the one named by `key`, or all for "*".
  base::Result<std::vector<agentapi::Object>> Objects(const base::Context& ctx,
                                                      const std::string& bucket,
                                                      const std::string& key);
  // Deletes every object of every bucket and forgets the marks.
  base::Result<void> Empty(const base::Context& ctx);

  // Bodies larger than this are reported with an error instead of their bytes.
  static constexpr uint64_t kMaxBody = 8ull << 20;

 private:
  struct Listed {
    std::string key, etag;
    base::Time time;
  };
  base::Result<http::ClientResponse> Do(const base::Context& ctx, const std::string& method,
                                  const std::string& path,
                                  const std::map<std::string, std::string>& query,
                                  std::map<std::string, std::string> headers,
                                  const std::string& body, http::BodySource* source = nullptr);
  base::Result<std::vector<Listed>> List(const base::Context& ctx, const std::string& bucket);

  S3Settings settings_;
  http::Client client_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> marks_;  // bucket: key to ETag
  std::set<std::string> mine_;  // bucket "/" key "/" ETag of the agent's own writes
};

}  // namespace morlisk::agent
