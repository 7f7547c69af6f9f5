/*
 * These tests run the server with a certificate made for the occasion and check who can talk to
 * it: clients that are given the certificate, one that is not, and one that speaks plain HTTP. The
 * certificate and its key are made once for the suite, in a directory whose path all tests share
 * through a static pointer. The last test checks that Start reports unusable TLS settings as
 * errors.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "http/client.h"
#include "http/server.h"

namespace morlisk::http {
namespace {

using namespace std::chrono_literals;

base::Context Limit(base::Duration d) { return base::Context::Background().WithTimeout(d).first; }

// A certificate for 127.0.0.1 and localhost, made by the test with Debian's openssl.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = base::MakeTempDir("http-tls");
    ASSERT_TRUE(dir.ok());
    dir_ = new std::string(*dir);
    // The key is written without a passphrase, so the server can read it unattended. Both the name
    // and the address are listed because the tests connect by each of them. The output is thrown
    // away, which leaves the exit status as the only sign of failure.
    std::string cmd = base::Format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout %s/key.pem -out %s/cert.pem "
        ">/dev/null 2>&1",
        *dir_, *dir_);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a certificate";
  }
  static void TearDownTestSuite() {
    // Null when the directory could not be made.
    if (dir_ != nullptr) {
      EXPECT_TRUE(base::RemoveAll(*dir_).ok());
    }
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Cert() { return *dir_ + "/cert.pem"; }
  static std::string Key() { return *dir_ + "/key.pem"; }

  // Owned by the suite: set before the first test and freed after the last. Cert and Key read
  // through it, so they may be called only in between.
  static std::string* dir_;
};
std::string* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, ServesAndVerifiesWithTheCertificate) {
  Server server({.cert_file = Cert(), .key_file = Key()});
  server.Handle("POST /echo", [](Request& req, ResponseWriter& w) { w.Send(200, {}, req.body); });
  ASSERT_TRUE(server.Start().ok());
  std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/echo";
  // The certificate is self-signed, so it serves as its own authority. This call matches the IP
  // entry, the next one the DNS entry.
  auto trusted =
      Client({.ca_file = Cert()}).Do(Limit(10s), {.method = "POST", .url = url, .body = "secret"});
  ASSERT_TRUE(trusted.ok()) << trusted.error().Text();
  EXPECT_EQ(trusted->body, "secret");
  auto by_name =
      Client({.ca_file = Cert()})
          .Do(Limit(10s), {.method = "POST",
                           .url = "https://localhost:" + std::to_string(server.Port()) + "/echo",
                           .body = "x"});
  EXPECT_TRUE(by_name.ok()) << by_name.error().Text();

  // Without the certificate the peer is not trusted, and nothing is sent.
  auto unknown = Client().Do(Limit(10s), {.method = "POST", .url = url, .body = "secret"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Text().find("TLS handshake with 127.0.0.1:"), std::string::npos)
      << unknown.error().Text();
  // Plain HTTP to the TLS port gets no answer that could be taken for one.
  auto plain = Client().Do(Limit(10s),
                           {.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/echo"});
  EXPECT_FALSE(plain.ok() && plain->status == 200);
  server.Stop(1s);
}

TEST_F(TlsTest, MissingFilesAreRefusedAtStart) {
  // The certificate is good and only the key file is absent, so the message must name the key. Its
  // end is the reason for the failed read, which is why only the beginning is compared.
  Server no_key({.cert_file = Cert(), .key_file = *dir_ + "/none.pem"});
  auto r = no_key.Start();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("cannot read the TLS key " + *dir_ + "/none.pem: "))
      << r.error().Text();
  Server half({.cert_file = Cert()});
  ASSERT_FALSE(half.Start().ok());
  // A second Start on the same server must fail with the same reason, as the first one left
  // nothing running.
  EXPECT_EQ(half.Start().error().Text(), "TLS needs both a certificate file and a key file");
}

}  // namespace
}  // namespace morlisk::http
