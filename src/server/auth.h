// The login state of the team server: tokens turned into users through the configured hashes,
// browser sessions behind the login cookie, and a limit on failed attempts per address.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "http/server.h"
#include "server/config.h"

namespace morlisk::server {

inline constexpr char kCookie[] = "morlisk_session";

using Now = std::function<std::chrono::system_clock::time_point()>;

class auth {
 public:
  static constexpr std::chrono::hours kSession{12};
  // Failed attempts that one address may make within the window before it must wait.
  static constexpr int kAttempts = 10;
  static constexpr std::chrono::minutes kWindow{1};

  auth(std::map<std::string, User> users, bool secure, Now now = nullptr);

  // The user whose token this is, or empty; compares every hash in full.
  std::string byToken(const std::string& token) const;
  // The user who sends the request: an exact "Bearer " header decides alone, else the login
  // cookie. A bearer token that names nobody counts as a failed attempt of the address.
  std::string user(const http::Request& req);
  // The Set-Cookie value of a new session when the typed token (trimmed) is a user's.
  std::optional<std::string> login(const std::string& token, const std::string& address);
  // Ends the request's session; the Set-Cookie value that makes the browser drop the cookie.
  std::string logout(const http::Request& req);

  // Whether the address has used up its failed attempts for now.
  bool blocked(const std::string& address);
  // Whether the request carries a bearer header.
  static bool bearer(const http::Request& req);
  // The value of the first cookie of that name, if any.
  static std::optional<std::string> cookie(const http::Request& req, const std::string& name);
  // The IP address of a peer's "ip:port".
  static std::string hostOf(const std::string& remote_addr);

  // The users of the configuration.
  const std::map<std::string, User>& users() const { return users_; }

 private:
  struct session {
    std::string user;
    std::chrono::system_clock::time_point ends;
  };
  void failed(const std::string& address);
  std::string attributes() const;

  std::map<std::string, User> users_;
  bool secure_;
  Now now_;
  std::mutex mu_;
  std::map<std::string, session> sessions_;
  std::map<std::string, std::deque<std::chrono::system_clock::time_point>> failures_;
};

// A new session identifier: 26 characters of the base32 alphabet, 130 random bits.
base::Result<std::string> sessionID();

}  // namespace morlisk::server
