/*
 * Pins down how the server's configuration is read, filled with defaults and checked, and how
 * listen addresses, transports and tokens are judged. The fixture builds a real folder of
 * workspace files, writes each YAML text into it as morlisk-server.yaml and passes that path to
 * Load, so relative paths resolve to files that exist. Broken rules are run as a table whose
 * expected lines are joined into one text and compared with the whole error, so that wording and
 * order both count. The address, transport and token tests call the free functions directly and
 * need no folder.
 */
#include "server/config.h"

#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "base/hash.h"

namespace morlisk::server {
namespace {

// Two well-formed hashes, so that a case can give two users different tokens, or the same one on
// purpose.
const std::string kHashA = "sha256:" + std::string(64, 'a');
const std::string kHashB = "sha256:" + std::string(64, 'b');

// A folder with the workspace files a/ws.yaml, b/ws.yaml, c/ws.yaml and secrets.env.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("server-config");
    ASSERT_TRUE(d.ok());
    // Symbolic links are resolved because the tests compare `dir` and the paths inside error texts
    // with this string character by character; a temporary folder behind a link could otherwise
    // appear under two names.
    dir_ = *base::RealPath(*d);
    // a/inner lies inside the folder of a/ws.yaml on purpose: the nested-folder case needs a file
    // that exists there, so that the nesting is its only problem.
    for (const char* f : {"a/ws.yaml", "b/ws.yaml", "c/ws.yaml", "a/inner/ws.yaml"}) {
      ASSERT_TRUE(base::MakeDirs(base::DirName(dir_ + "/" + f)).ok());
      ASSERT_TRUE(base::WriteFile(dir_ + "/" + f, "name: x\n").ok());
    }
    ASSERT_TRUE(base::WriteFile(dir_ + "/secrets.env", "A=1\n").ok());
  }
  // The result is dropped, so a folder that cannot be removed does not fail the test.
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Each call overwrites the same file, so a test can load several texts in turn and every error
  // starts with the path that file() gives. The write is checked with EXPECT, as ASSERT works only
  // in functions that return void.
  base::Result<Config> load(const std::string& text) {
    std::string file = dir_ + "/morlisk-server.yaml";
    EXPECT_TRUE(base::WriteFile(file, text).ok());
    return Load(file);
  }
  std::string file() const { return dir_ + "/morlisk-server.yaml"; }

  std::string dir_;
};

// Ends in a newline so that tests can append further top-level keys to it.
const char kMinimal[] =
    "teams:\n  alpha: {workspace: a/ws.yaml}\n"
    "users:\n  ann: {token: sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, "
    "teams: [alpha]}\n";

TEST_F(ConfigTest, DefaultsWithOnlyTeamsAndUsers) {
  auto cfg = load(kMinimal);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Cluster, "morlisk-server");
  EXPECT_EQ(cfg->Listen, "127.0.0.1:7070");
  EXPECT_EQ(cfg->Timeout, std::chrono::hours(1));
  EXPECT_EQ(cfg->Keep, std::chrono::hours(2));
  EXPECT_EQ(cfg->dir, dir_);
  EXPECT_EQ(cfg->path("a/ws.yaml"), dir_ + "/a/ws.yaml");
  EXPECT_EQ(cfg->path("/etc/x"), "/etc/x");
  // operator[] would make an empty user if ann were missing, and such a user is in no team, so
  // this line also proves that ann was read.
  EXPECT_TRUE(cfg->Users["ann"].in("alpha"));
  EXPECT_FALSE(cfg->Users["ann"].in("beta"));
}

TEST_F(ConfigTest, DurationsNeedUnits) {
  auto cfg = load(std::string(kMinimal) + "timeout: 1h30m\nkeep: 45m\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Timeout, std::chrono::minutes(90));
  EXPECT_EQ(cfg->Keep, std::chrono::minutes(45));
  // The bare 30 is refused while decoding: the error carries a line number, which the problems
  // found by the later check do not.
  auto bare = load(std::string(kMinimal) + "timeout: 30\n");
  ASSERT_FALSE(bare.ok());
  EXPECT_TRUE(bare.error().Text().starts_with(file() + ": line ")) << bare.error().Text();
}

TEST_F(ConfigTest, ReadAndDecodeFailures) {
  auto missing = Load(dir_ + "/none.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Text().starts_with("cannot read the configuration of the server: "));
  // The unknown field sits at the top level, in a team and in a user in turn. The second text has
  // no users and the third no teams, yet the error is still about the field, so decoding has to
  // succeed before the rules are checked.
  for (const std::string& text :
       {std::string(kMinimal) + "colour: red\n",
        std::string("teams:\n  alpha: {workspace: a/ws.yaml, colour: red}\n"),
        std::string("users:\n  ann: {token: x, colour: red}\n")}) {
    auto cfg = load(text);
    ASSERT_FALSE(cfg.ok()) << text;
    EXPECT_TRUE(cfg.error().Text().starts_with(file() + ": line ")) << cfg.error().Text();
    EXPECT_NE(cfg.error().Text().find("unknown field 'colour'"), std::string::npos);
  }
  // An empty file already fails in the decoder. It differs from a file with some other key, which
  // is decoded and then reported for having no teams and no users.
  auto empty = load("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), file() + ": end of input");
}

// One row of the table: `yaml` is loaded, and `problems` lists the expected lines in their order.
// An empty list means that the text has to load.
struct ProblemCase {
  const char* name;
  std::string yaml;
  std::vector<std::string> problems;  // "DIR" stands for the test's folder
};

TEST_F(ConfigTest, Problems) {
  // ann lists alpha, so a row with teams of its own either defines an alpha or expects the line
  // saying that ann's team does not exist.
  const std::string users = "users:\n  ann: {token: " + kHashA + ", teams: [alpha]}\n";
  const std::string teams = "teams:\n  alpha: {workspace: a/ws.yaml}\n";
  // Where teams clash, the later one by name gets the line: with alpha and beta both on entryPort
  // 8001, only beta is reported. In the same-folder row gamma is compared with beta, not alpha,
  // and its absolute path counts as the same folder as the relative ones. The port 70000 is
  // refused because it lies above 65535.
  const std::vector<ProblemCase> cases = {
      {"1 listen", "listen: nowhere\n" + teams + users, {"listen: 'nowhere' is not host:port"}},
      {"2 tls", "tls: {cert: c.pem}\n" + teams + users, {"tls: it needs both cert and key"}},
      {"3 reachable", "listen: 0.0.0.0:7070\n" + teams + users,
       {"listen: other machines can connect to '0.0.0.0:7070', and the tokens would go in the "
        "clear: set tls (cert and key), or plaintext: true if something in front of the server "
        "has it"}},
      {"3 empty host", "listen: ':7070'\n" + teams + users,
       {"listen: other machines can connect to ':7070', and the tokens would go in the clear: set "
        "tls (cert and key), or plaintext: true if something in front of the server has it"}},
      {"3 plaintext", "listen: 0.0.0.0:7070\nplaintext: true\n" + teams + users, {}},
      {"3 tls", "listen: '[::]:7070'\ntls: {cert: c.pem, key: k.pem}\n" + teams + users, {}},
      {"3 localhost", "listen: localhost:7070\n" + teams + users, {}},
      {"3 127.0.0.2", "listen: 127.0.0.2:7070\n" + teams + users, {}},
      {"3 ::1", "listen: '[::1]:7070'\n" + teams + users, {}},
      {"4 url path", "url: https://m.example.com/x\n" + teams + users,
       {"url: 'https://m.example.com/x' is not like https://morlisk.example.com"}},
      {"4 url scheme", "url: ftp://m.example.com\n" + teams + users,
       {"url: 'ftp://m.example.com' is not like https://morlisk.example.com"}},
      {"4 url host", "url: 'https:///'\n" + teams + users,
       {"url: 'https:///' is not like https://morlisk.example.com"}},
      {"4 url slash", "url: https://m.example.com/\n" + teams + users, {}},
      {"5 memory 0", "memory: '0'\n" + teams + users, {"memory: invalid memory '0' (as in 8Gi)"}},
      {"5 memory GB", "memory: 8GB\n" + teams + users,
       {"memory: invalid memory '8GB' (as in 8Gi)"}},
      {"5 memory good", "memory: 8G\n" + teams + users, {}},
      {"5 memory bytes", "memory: 8589934592\n" + teams + users, {}},
      {"6 7 none", "", {"teams: there is none", "users: there is none; 'morlisk server token <name>' makes one"}},
      {"8 9 10", "teams:\n  Alpha-: {memory: lots, secrets: none.env, entryPort: -1}\n" + users,
       {"teams.Alpha-: invalid name (up to 30 lowercase letters, digits and '-', starting with a "
        "letter)",
        "teams.Alpha-.memory: invalid memory 'lots' (as in 8Gi)", "teams.Alpha-: workspace is required",
        "users.ann: there is no team 'alpha'"}},
      {"11 same folder",
       "teams:\n  alpha: {workspace: a/ws.yaml}\n  beta: {workspace: a/other.yaml}\n  gamma: "
       "{workspace: DIR/a/ws.yaml}\n" + users,
       {"teams.beta: alpha has the same workspace folder; each team needs a copy of its own",
        "teams.beta: workspace file not found: DIR/a/other.yaml",
        "teams.gamma: beta has the same workspace folder; each team needs a copy of its own"}},
      {"11 nested folder", "teams:\n  alpha: {workspace: a/ws.yaml}\n  beta: {workspace: a/inner/ws.yaml}\n" + users,
       {"teams.beta: its workspace folder and that of alpha lie one inside the other; each team "
        "needs a folder of its own"}},
      {"12 13", "teams:\n  alpha: {workspace: x/ws.yaml, secrets: none.env}\n" + users,
       {"teams.alpha: workspace file not found: DIR/x/ws.yaml",
        "teams.alpha: file of secrets not found: DIR/none.env"}},
      {"13 found", "teams:\n  alpha: {workspace: a/ws.yaml, secrets: secrets.env}\n" + users, {}},
      {"14 ports",
       "teams:\n  alpha: {workspace: a/ws.yaml, entryPort: 8001}\n  beta: {workspace: b/ws.yaml, "
       "entryPort: 8001}\n  gamma: {workspace: c/ws.yaml, entryPort: 70000}\n" + users,
       {"teams.beta: entryPort 8001 is invalid, or of another team",
        "teams.gamma: entryPort 70000 is invalid, or of another team"}},
      {"15 16 17",
       teams + "users:\n  ann: {token: " + kHashA + ", teams: ['*', nosuch]}\n  bob: {token: " +
           kHashA + "}\n  cid: {token: morlisk_abc}\n  dan: {token: " + kHashB + ", teams: [alpha]}\n",
       {"users.ann: there is no team 'nosuch'", "users.bob: ann has the same token",
        "users.cid: token has to be the sha256:... that 'morlisk server token cid' prints, not the "
        "token itself"}},
      {"transports", "transports: [https, ftp]\n" + teams + users,
       {"transports: 'ftp' is not one of https, ssh, git and file"}},
  };
  for (const ProblemCase& c : cases) {
    std::string text = c.yaml;
    // The search starts from the front after each replacement, so the path of the test's folder
    // must not contain the letters DIR itself.
    for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir_);
    // The row without YAML is about missing teams and users. An empty file would stop at "end of
    // input" before that check, so a key that breaks no rule is loaded instead.
    auto cfg = load(text.empty() ? "cluster: x\n" : text);
    if (c.problems.empty()) {
      EXPECT_TRUE(cfg.ok()) << c.name << ": " << (cfg.ok() ? "" : cfg.error().Text());
      continue;
    }
    // ASSERT ends the whole table here, because error() below needs a failed result; the EXPECT
    // lines let the remaining rows run.
    ASSERT_FALSE(cfg.ok()) << c.name;
    // A failed check reads as the path and a colon, then each problem on its own line, indented by
    // two spaces, even when there is only one.
    std::string want = file() + ":";
    for (std::string p : c.problems) {
      for (size_t at; (at = p.find("DIR")) != std::string::npos;) p.replace(at, 3, dir_);
      want += "\n  " + p;
    }
    EXPECT_EQ(cfg.error().Text(), want) << c.name;
  }
}

TEST(ListenTest, Reachability) {
  for (const char* addr : {":7070", "0.0.0.0:7070", "[::]:7070", "10.0.0.1:80", "example.com:80"})
    EXPECT_TRUE(reachable(addr)) << addr;
  // "nowhere" has no port and counts as not reachable, which fits the table: its row expects the
  // line about host:port and no second one about tokens in the clear.
  for (const char* addr : {"localhost:7070", "127.0.0.2:7070", "[::1]:7070", "nowhere"})
    EXPECT_FALSE(reachable(addr)) << addr;
}

TEST(TransportTest, OnlyTheAllowedOnes) {
  std::vector<std::string> def = {"https", "ssh"};
  EXPECT_TRUE(transportAllowed("https://example.com/x.git", def));
  EXPECT_TRUE(transportAllowed("git@example.com:org/x.git", def));
  EXPECT_TRUE(transportAllowed("ssh://git@example.com/x.git", def));
  // A file URL, an absolute path and a relative path all count as "file", which the default list
  // lacks.
  EXPECT_FALSE(transportAllowed("file:///srv/beta", def));
  EXPECT_FALSE(transportAllowed("/srv/beta/repo", def));
  EXPECT_FALSE(transportAllowed("../beta", def));
  EXPECT_FALSE(transportAllowed("git://example.com/x.git", def));
  EXPECT_TRUE(transportAllowed("/srv/repo", {"file"}));
}

TEST(TokenTest, NewTokenAndHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = NewToken();
    ASSERT_TRUE(t.ok());
    const auto& [token, hash] = *t;
    // 8 characters of prefix and 43 of Base64: 256 bits at 6 bits each need 42.7, rounded up,
    // without padding.
    EXPECT_EQ(token.size(), 51u);
    EXPECT_TRUE(token.starts_with("morlisk_"));
    EXPECT_EQ(token.find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", 8),
              std::string::npos);
    EXPECT_EQ(hash, "sha256:" + base::Sha256Hex(token));
    EXPECT_EQ(hash.size(), 71u);
    // insert gives false for a token seen before, so a repeat among the twenty fails.
    EXPECT_TRUE(seen.insert(token).second);
  }
  EXPECT_EQ(hashOf("tok"), hashOf("tok"));
  // The leading space changes the hash, so hashOf must not trim its input.
  EXPECT_NE(hashOf(" tok"), hashOf("tok"));
}

}  // namespace
}  // namespace morlisk::server
