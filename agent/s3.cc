#include "agent/s3.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "agent/body.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/text.h"

namespace morlisk::agent {
namespace {

constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The escaping that signature version 4 asks for: everything but A-Z a-z 0-9 - _ . ~ (and "/"
// in paths) as %XX.
std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string QueryText(const std::map<std::string, std::string>& query) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : query) parts.push_back(UriEncode(k, false) + "=" + UriEncode(v, false));
  return base::Join(parts, "&");
}

std::string AmzDate(const base::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.unix_nanos / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    static const std::map<std::string_view, char> named = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    if (auto it = named.find(name); it != named.end()) {
      out.push_back(it->second);
    } else if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      uint32_t rune = static_cast<uint32_t>(
          std::strtoul(std::string(name.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10));
      base::AppendRune(out, rune);
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

base::Error Failure(const std::string& what, const http::ClientResponse& r) {
  std::vector<std::string> codes = XMLValues(r.body, "Code");
  std::vector<std::string> messages = XMLValues(r.body, "Message");
  std::string why = http::StatusLine(r.status);
  if (!codes.empty()) why += " " + codes[0];
  if (!messages.empty()) why += ": " + messages[0];
  return base::Errorf("%s: %s", what, why);
}

base::Result<void> CheckName(const std::string& what, const std::string& name) {
  if (name.empty()) return base::Errorf("the request names no %s", what);
  if (what == "bucket" && name.find('/') != std::string::npos) {
    return base::Errorf("the bucket name %q holds a \"/\"", name);
  }
  return base::Ok();
}

}  // namespace

std::vector<std::string> XMLValues(std::string_view xml, std::string_view tag) {
  std::vector<std::string> out;
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    size_t start = pos + open.size();
    size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    out.push_back(Decode(xml.substr(start, end - start)));
    pos = end + close.size();
  }
  return out;
}

std::string SignV4(const S3Settings& s, const std::string& method, const std::string& path,
                   const std::map<std::string, std::string>& query,
                   const std::map<std::string, std::string>& headers) {
  std::string amz_date = headers.count("x-amz-date") != 0 ? headers.at("x-amz-date") : "";
  std::string date = amz_date.substr(0, 8);
  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + std::string(base::TrimSpace(v)) + "\n";
    signed_headers += (signed_headers.empty() ? "" : ";") + k;
  }
  std::string payload =
      headers.count("x-amz-content-sha256") != 0 ? headers.at("x-amz-content-sha256") : kEmptyHash;
  std::string canonical = method + "\n" + UriEncode(path, true) + "\n" + QueryText(query) + "\n" +
                          canonical_headers + "\n" + signed_headers + "\n" + payload;
  std::string scope = date + "/" + s.region + "/s3/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" +
                        base::Sha256Hex(canonical);
  std::string key = Hmac(Hmac(Hmac(Hmac("AWS4" + s.secret_key, date), s.region), "s3"),
                         "aws4_request");
  return "AWS4-HMAC-SHA256 Credential=" + s.access_key + "/" + scope +
         ", SignedHeaders=" + signed_headers + ", Signature=" + Hex(Hmac(key, to_sign));
}

S3::S3(S3Settings settings) : settings_(std::move(settings)) {}

base::Result<http::ClientResponse> S3::Do(const base::Context& ctx, const std::string& method,
                                    const std::string& path,
                                    const std::map<std::string, std::string>& query,
                                    std::map<std::string, std::string> headers,
                                    const std::string& body, http::BodySource* source) {
  if (settings_.endpoint.empty()) return base::Errorf("S3 is not set up for this agent");
  headers["host"] = settings_.endpoint;
  headers["x-amz-date"] = AmzDate(base::Now());
  headers["x-amz-content-sha256"] = source != nullptr ? "UNSIGNED-PAYLOAD" : base::Sha256Hex(body);
  http::ClientRequest req;
  req.method = method;
  std::string q = QueryText(query);
  req.url = "http://" + settings_.endpoint + UriEncode(path, true) + (q.empty() ? "" : "?" + q);
  req.body = body;
  req.source = source;
  std::string auth = SignV4(settings_, method, path, query, headers);
  for (const auto& [k, v] : headers) {
    if (k != "host") req.headers.Add(k, v);
  }
  req.headers.Add("Authorization", auth);
  return client_.Do(ctx, req);
}

base::Result<void> S3::CreateBuckets(const base::Context& ctx, const agentapi::Texts& buckets) {
  for (const std::string& b : buckets) {
    TRY(CheckName("bucket", b));
    ASSIGN_OR_RETURN(http::ClientResponse r, Do(ctx, "PUT", "/" + b, {}, {}, ""));
    bool exists = r.status == 409 &&
                  !XMLValues(r.body, "Code").empty() &&
                  XMLValues(r.body, "Code")[0] == "BucketAlreadyOwnedByYou";
    if (r.status >= 300 && !exists) return Failure("cannot create bucket " + b, r);
  }
  return base::Ok();
}

base::Result<std::vector<S3::Listed>> S3::List(const base::Context& ctx, const std::string& bucket) {
  std::vector<Listed> out;
  std::string token;
  for (int page = 0; page < 1000; ++page) {
    std::map<std::string, std::string> query = {{"list-type", "2"}};
    if (!token.empty()) query["continuation-token"] = token;
    ASSIGN_OR_RETURN(http::ClientResponse r, Do(ctx, "GET", "/" + bucket, query, {}, ""));
    if (r.status >= 300) return Failure("cannot list bucket " + bucket, r);
    for (const std::string& contents : XMLValues(r.body, "Contents")) {
      Listed l;
      auto keys = XMLValues(contents, "Key");
      if (keys.empty()) continue;
      l.key = keys[0];
      auto etags = XMLValues(contents, "ETag");
      if (!etags.empty()) l.etag = etags[0];
      auto times = XMLValues(contents, "LastModified");
      if (!times.empty()) {
        auto t = base::ParseRfc3339(times[0]);
        if (t.ok()) l.time = *t;
      }
      out.push_back(std::move(l));
    }
    auto truncated = XMLValues(r.body, "IsTruncated");
    auto next = XMLValues(r.body, "NextContinuationToken");
    if (truncated.empty() || truncated[0] != "true" || next.empty()) return out;
    token = next[0];
  }
  return base::Errorf("bucket %s lists more pages than the agent reads", bucket);
}

base::Result<void> S3::Mark(const base::Context& ctx, const agentapi::Texts& buckets) {
  std::map<std::string, std::map<std::string, std::string>> marks;
  for (const std::string& b : buckets) {
    TRY(CheckName("bucket", b));
    ASSIGN_OR_RETURN(std::vector<Listed> listed, List(ctx, b));
    for (const Listed& l : listed) marks[b][l.key] = l.etag;
    marks[b];
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [b, m] : marks) marks_[b] = std::move(m);
  return base::Ok();
}

namespace {

std::map<std::string, std::string> ObjectHeaders(const agentapi::PutObject& object) {
  std::map<std::string, std::string> headers;
  headers["content-type"] =
      object.ContentType.empty() ? "application/octet-stream" : object.ContentType;
  for (const auto& [k, v] : object.Headers) {
    std::string name = base::ToLower(k);
    if (name.rfind("x-amz-meta-", 0) != 0) name = "x-amz-meta-" + name;
    headers[name] = v;
  }
  return headers;
}

base::Result<void> CheckHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [k, v] : headers) TRY(http::CheckHeader(k, v));
  return base::Ok();
}

}  // namespace

base::Result<void> S3::Put(const base::Context& ctx, const agentapi::PutObject& object) {
  TRY(CheckName("bucket", object.Bucket));
  TRY(CheckName("object key", object.Key));
  ASSIGN_OR_RETURN(std::string body, BodyBytes(object.Body));
  auto headers = ObjectHeaders(object);
  TRY(CheckHeaders(headers));
  ASSIGN_OR_RETURN(http::ClientResponse r,
                   Do(ctx, "PUT", "/" + object.Bucket + "/" + object.Key, {}, headers, body));
  if (r.status >= 300) return Failure("cannot write " + object.Bucket + "/" + object.Key, r);
  std::lock_guard<std::mutex> lock(mu_);
  mine_.insert(object.Bucket + "/" + object.Key + "/" + r.headers.Value("ETag"));
  return base::Ok();
}

base::Result<void> S3::PutStream(const base::Context& ctx, const agentapi::PutObject& object,
                                 http::BodySource& body) {
  TRY(CheckName("bucket", object.Bucket));
  TRY(CheckName("object key", object.Key));
  if (!body.Length()) return base::Errorf("the upload of %s has no length", object.Key);
  auto headers = ObjectHeaders(object);
  TRY(CheckHeaders(headers));
  ASSIGN_OR_RETURN(http::ClientResponse r,
                   Do(ctx, "PUT", "/" + object.Bucket + "/" + object.Key, {}, headers, "", &body));
  if (r.status >= 300) return Failure("cannot write " + object.Bucket + "/" + object.Key, r);
  std::lock_guard<std::mutex> lock(mu_);
  mine_.insert(object.Bucket + "/" + object.Key + "/" + r.headers.Value("ETag"));
  return base::Ok();
}

base::Result<std::vector<agentapi::Object>> S3::Objects(const base::Context& ctx,
                                                        const std::string& bucket,
                                                        const std::string& key) {
  TRY(CheckName("bucket", bucket));
  TRY(CheckName("object key", key));
  ASSIGN_OR_RETURN(std::vector<Listed> listed, List(ctx, bucket));
  std::map<std::string, std::string> mark;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = marks_.find(bucket); it != marks_.end()) mark = it->second;
  }
  std::vector<agentapi::Object> out;
  for (const Listed& l : listed) {
    if (key != "*" && l.key != key) continue;
    if (auto it = mark.find(l.key); it != mark.end() && it->second == l.etag) continue;
    agentapi::Object o;
    o.Key = l.key;
    o.Time = l.time;
    o.Headers.emplace();
    ASSIGN_OR_RETURN(http::ClientResponse r, Do(ctx, "GET", "/" + bucket + "/" + l.key, {}, {}, ""));
    if (r.status >= 300) {
      o.Error = Failure("cannot read " + bucket + "/" + l.key, r).Text();
    } else if (r.body.size() > kMaxBody) {
      o.Error = base::Format("the object holds %d bytes, more than the %d that are compared",
                             static_cast<int64_t>(r.body.size()), static_cast<int64_t>(kMaxBody));
    } else {
      o.Body = BodyText(r.body);
    }
    for (const auto& [k, v] : r.headers.Entries()) {
      std::string name = base::ToLower(k);
      if (name.rfind("x-amz-meta-", 0) == 0) (*o.Headers)[name.substr(11)] = v;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      o.Mine = mine_.count(bucket + "/" + l.key + "/" + l.etag) != 0;
    }
    out.push_back(std::move(o));
  }
  return out;
}

base::Result<void> S3::Empty(const base::Context& ctx) {
  ASSIGN_OR_RETURN(http::ClientResponse r, Do(ctx, "GET", "/", {}, {}, ""));
  if (r.status >= 300) return Failure("cannot list the buckets", r);
  for (const std::string& bucket : XMLValues(r.body, "Name")) {
    ASSIGN_OR_RETURN(std::vector<Listed> listed, List(ctx, bucket));
    for (const Listed& l : listed) {
      ASSIGN_OR_RETURN(http::ClientResponse d, Do(ctx, "DELETE", "/" + bucket + "/" + l.key, {}, {}, ""));
      if (d.status >= 300 && d.status != 404) {
        return Failure("cannot delete " + bucket + "/" + l.key, d);
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  marks_.clear();
  mine_.clear();
  return base::Ok();
}

}  // namespace morlisk::agent
