/*
 * Finds the user behind a request, from a bearer token or from a session cookie that login gives
 * in exchange for a token. Token lookups are preceded by a check of the client's address, so too
 * many recent failures refuse even a right token. Sessions and failures share one mutex, which
 * blocked and failed lock themselves; their callers here do not hold it.
 */
#include "server/auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>


#include "base/format.h"
#include "base/text.h"

namespace morlisk::server {

auth::auth(std::map<std::string, User> users, bool secure, Now now)
    : users_(std::move(users)), secure_(secure), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// Returns "" when nothing matches. User::Token is compared with the hash of the token, so it must
// hold that hash, not the token itself.
std::string auth::byToken(const std::string& token) const {
  std::string hash = hashOf(token);
  std::string found;
  for (const auto& [name, u] : users_) {
    // Every user is compared in full, so that the time taken tells nothing.
    bool same = u.Token.size() == hash.size() &&
                CRYPTO_memcmp(u.Token.data(), hash.data(), hash.size()) == 0;
    if (same) found = name;
  }
  return found;
}

bool auth::bearer(const http::Request& req) {
  return req.headers.Value("Authorization").starts_with("Bearer ");
}

// The first cookie of that name wins. One pair of double quotes around the value is dropped; a
// lone quote is kept.
std::optional<std::string> auth::cookie(const http::Request& req, const std::string& name) {
  for (const auto& [k, v] : req.headers.Entries()) {
    if (!base::EqualFold(k, "Cookie")) continue;
    for (const std::string& part : base::Split(v, ";")) {
      auto kv = base::Cut(base::TrimSpace(part), "=");
      if (kv && kv->first == name) {
        std::string value = kv->second;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return value;
      }
    }
  }
  return std::nullopt;
}

// Dropping the port makes failures from one host count together across its connections.
std::string auth::hostOf(const std::string& remote_addr) {
  std::string host, port;
  if (splitHostPort(remote_addr, host, port)) return host;
  return remote_addr;
}

// A bearer header decides alone: when its token fails, the cookie is not tried. An empty token is
// refused without counting as a failure.
std::string auth::user(const http::Request& req) {
  if (bearer(req)) {
    std::string address = hostOf(req.remote_addr);
    if (blocked(address)) return "";
    // 7 is the length of "Bearer ", which bearer() has already found at the start.
    std::string token(base::TrimSpace(req.headers.Value("Authorization").substr(7)));
    if (token.empty()) return "";
    std::string name = byToken(token);
    if (name.empty()) failed(address);
    return name;
  }
  std::optional<std::string> id = cookie(req, kCookie);
  if (!id) return "";
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return "";
  // Use does not extend a session; it is still valid at the exact moment it ends.
  if (now_() <= it->second.ends) return it->second.user;
  sessions_.erase(it);
  return "";
}

std::optional<std::string> auth::login(const std::string& token, const std::string& address) {
  if (blocked(address)) return std::nullopt;
  std::string name = byToken(std::string(base::TrimSpace(token)));
  if (name.empty()) {
    failed(address);
    return std::nullopt;
  }
  base::Result<std::string> id = sessionID();
  if (!id.ok()) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    auto now = now_();
    // Sweeps out sessions whose cookies never come back; user() erases an expired one only when
    // its id is presented.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = now > it->second.ends ? sessions_.erase(it) : std::next(it);
    }
    sessions_[*id] = session{name, now + kSession};
  }
  // 43200 seconds are 12 hours. The server's own limit comes from kSession, so changing one does
  // not move the other.
  return std::string(kCookie) + "=" + *id + "; Path=/; Max-Age=43200" + attributes();
}

std::string auth::logout(const http::Request& req) {
  if (std::optional<std::string> id = cookie(req, kCookie)) {
    std::lock_guard lock(mu_);
    sessions_.erase(*id);
  }
  return std::string(kCookie) + "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" +
         attributes();
}

std::string auth::attributes() const {
  return std::string("; HttpOnly") + (secure_ ? "; Secure" : "") + "; SameSite=Strict";
}

// Times are stored oldest first, so dropping expired ones from the front is enough. A failure
// exactly kWindow old no longer counts.
bool auth::blocked(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(address);
  if (it == failures_.end()) return false;
  auto since = now_() - kWindow;
  while (!it->second.empty() && it->second.front() <= since) it->second.pop_front();
  if (it->second.empty()) {
    failures_.erase(it);
    return false;
  }
  return it->second.size() >= static_cast<size_t>(kAttempts);
}

void auth::failed(const std::string& address) {
  std::lock_guard lock(mu_);
  auto now = now_();
  // Addresses whose failures have all passed are forgotten, so the table stays small.
  if (failures_.size() > 10000) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      bool old = it->second.empty() || it->second.back() <= now - kWindow;
      it = old ? failures_.erase(it) : std::next(it);
    }
  }
  auto& times = failures_[address];
  // Only the newest kAttempts times are kept, which is all that blocked needs to reach its limit.
  times.push_back(now);
  while (times.size() > static_cast<size_t>(kAttempts)) times.pop_front();
}

base::Result<std::string> sessionID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char raw[26];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Errorf("the random source failed");
  std::string id;
  // The low 5 bits pick one of 32 characters evenly, as 256 is a multiple of 32: byte 227 gives 3,
  // "D". 26 characters carry 130 random bits.
  for (unsigned char b : raw) id += kAlphabet[b & 31];
  return id;
}

}  // namespace morlisk::server
