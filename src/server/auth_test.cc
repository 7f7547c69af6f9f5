/*
 * Tests the login state with a clock that moves only when a test moves it, so expiry and the limit
 * on attempts need no waiting. The fixture holds two users by the hashes of their tokens and
 * builds requests that come from one fixed peer. Most tests log in, cut the session identifier out
 * of the Set-Cookie value and send it back as a cookie. Logins name their own address, which keeps
 * their failures apart from those of the bearer requests.
 */
#include "server/auth.h"

#include <gtest/gtest.h>

namespace morlisk::server {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class AuthTest : public ::testing::Test {
 protected:
  // The clock lambda reads now_ through this at each call, so a later change of now_ reaches a_.
  // now_ is declared before a_ and is therefore set before a_ is constructed.
  AuthTest()
      : a_({{"ann", User{hashOf("tok-ann"), {"alpha"}}}, {"bob", User{hashOf("tok-bob"), {"*"}}}},
           /*secure=*/false, [this] { return now_; }) {}

  http::Request req(std::string authorization = "", std::string cookie = "") {
    http::Request r;
    r.remote_addr = "10.0.0.9:5555";
    if (!authorization.empty()) r.headers.Add("Authorization", authorization);
    if (!cookie.empty()) r.headers.Add("Cookie", cookie);
    return r;
  }
  // The session identifier of a Set-Cookie value.
  static std::string idOf(const std::string& set_cookie) {
    // Skips the cookie's name and its "=": "morlisk_session" has 15 characters, so the identifier
    // starts at 16 and runs to the first ";".
    std::string v = set_cookie.substr(std::string(kCookie).size() + 1);
    return v.substr(0, v.find(';'));
  }

  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(hours(1000));
  auth a_;
};

TEST_F(AuthTest, BearerHeader) {
  EXPECT_EQ(a_.user(req("Bearer tok-ann")), "ann");
  // The token still matches with the extra spaces around it.
  EXPECT_EQ(a_.user(req("Bearer  tok-bob ")), "bob");
  EXPECT_EQ(a_.user(req("Bearer ")), "");
  EXPECT_EQ(a_.user(req("Bearer nope")), "");
  auto set = a_.login("tok-ann", "10.0.0.1");
  ASSERT_TRUE(set);
  std::string c = std::string(kCookie) + "=" + idOf(*set);
  // Not bearer headers: the cookie decides.
  EXPECT_EQ(a_.user(req("bearer tok-bob", c)), "ann");
  EXPECT_EQ(a_.user(req("Bearertok-bob", c)), "ann");
  // A wrong bearer token beside a valid cookie gives nobody.
  EXPECT_EQ(a_.user(req("Bearer nope", c)), "");
}

TEST_F(AuthTest, LoginCookieAndExpiry) {
  EXPECT_FALSE(a_.login("nope", "10.0.0.1"));
  auto set = a_.login(" tok-ann\n", "10.0.0.1");
  ASSERT_TRUE(set);
  std::string id = idOf(*set);
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // Max-Age is kSession in seconds: 12 * 3600 = 43200.
  EXPECT_EQ(*set, std::string(kCookie) + "=" + id +
                      "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  // Another cookie comes first, so the lookup has to get past it.
  std::string c = "other=1; " + std::string(kCookie) + "=" + id;
  EXPECT_EQ(a_.user(req("", c)), "ann");
  now_ += hours(12);
  // Exactly 12 hours after login the session still counts; a minute later it does not.
  EXPECT_EQ(a_.user(req("", c)), "ann");
  now_ += minutes(1);
  EXPECT_EQ(a_.user(req("", c)), "");
  now_ -= hours(1);  // the session is gone, not merely out of time
  EXPECT_EQ(a_.user(req("", c)), "");
}

TEST_F(AuthTest, SecureCookieUnderTLS) {
  // This user has no teams, which does not hinder the login.
  auth tls({{"ann", User{hashOf("tok-ann"), {}}}}, /*secure=*/true);
  auto set = tls.login("tok-ann", "10.0.0.1");
  ASSERT_TRUE(set);
  EXPECT_NE(set->find("; HttpOnly; Secure; SameSite=Strict"), std::string::npos) << *set;
  EXPECT_EQ(tls.logout(req()), std::string(kCookie) +
                                    "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
                                    "Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST_F(AuthTest, TwoSessionsAndLogout) {
  auto one = a_.login("tok-ann", "10.0.0.1");
  auto two = a_.login("tok-ann", "10.0.0.1");
  ASSERT_TRUE(one && two);
  std::string c1 = std::string(kCookie) + "=" + idOf(*one);
  std::string c2 = std::string(kCookie) + "=" + idOf(*two);
  EXPECT_NE(c1, c2);
  EXPECT_TRUE(a_.logout(req("", c1)).starts_with(std::string(kCookie) + "=;"));
  EXPECT_EQ(a_.user(req("", c1)), "");
  // Logging out ends one session and leaves the user's other one alone.
  EXPECT_EQ(a_.user(req("", c2)), "ann");
  // Without a cookie the answer still drops it.
  EXPECT_TRUE(a_.logout(req()).find("Max-Age=0") != std::string::npos);
}

TEST_F(AuthTest, FailedAttemptsPerAddress) {
  for (int i = 0; i < auth::kAttempts; ++i) EXPECT_FALSE(a_.login("nope", "10.0.0.1"));
  // That address waits, even with the right token; others do not.
  EXPECT_TRUE(a_.blocked("10.0.0.1"));
  EXPECT_FALSE(a_.login("tok-ann", "10.0.0.1"));
  EXPECT_TRUE(a_.login("tok-ann", "10.0.0.2"));
  // One second past the window, all ten failures are too old to count.
  now_ += auth::kWindow + std::chrono::seconds(1);
  EXPECT_FALSE(a_.blocked("10.0.0.1"));
  EXPECT_TRUE(a_.login("tok-ann", "10.0.0.1"));
  // Bearer tokens that name nobody count too.
  for (int i = 0; i < auth::kAttempts; ++i) EXPECT_EQ(a_.user(req("Bearer nope")), "");
  EXPECT_EQ(a_.user(req("Bearer tok-ann")), "");
  EXPECT_TRUE(a_.blocked("10.0.0.9"));
}

}  // namespace
}  // namespace morlisk::server
