/*
 * Pins down how placeholders are found and filled, where values are read from, and how they are
 * hidden again. Most checks compare whole results or error texts, so a change of wording fails
 * here too. Tests that read secrets files run in a fixture that points HOME at a fresh temporary
 * folder and puts changed variables back afterwards. The others work on values built in place,
 * apart from the last, which uses the process's own settings.
 */
#include "secret/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace morlisk::secret {
namespace {

// Sets or unsets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable, which differs from setting it to "".
  void Set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied because the pointer from getenv may not outlive the change below;
    // nullopt records that the variable was unset.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value == nullptr) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value, 1);
    }
  }
  ~ScopedEnv() {
    // Undone newest first, so a name set twice ends at its first saved value, not at the one in
    // between.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives each test its own home folder, so that File() resolves inside it. TearDown removes the
// folder first; HOME is put back later, when env_ is destroyed.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("secret-test");
    ASSERT_TRUE(dir.ok());
    home_ = *dir;
    env_.Set("HOME", home_.c_str());
  }
  void TearDown() override { (void)base::RemoveAll(home_); }
  // Returns the path of the file written. The chmod after the write makes the mode exact even when
  // the umask would have removed bits such as the group and other read bits of 0644.
  std::string WriteSecrets(const std::string& text, int mode = 0600) {
    std::string dir = home_ + "/.morlisk";
    EXPECT_TRUE(base::MakeDirs(dir).ok());
    std::string file = dir + "/secrets.env";
    EXPECT_TRUE(base::WriteFile(file, text, mode).ok());
    ::chmod(file.c_str(), mode);
    return file;
  }
  std::string home_;
  ScopedEnv env_;
};

TEST(NamesTest, SortedAndUnique) {
  // Blanks inside the braces are optional, B is reported once for its two uses, and 1X is no name
  // because it starts with a digit.
  EXPECT_EQ(Names({"{{ secret.B }} and {{secret.B}}", "{{secret.A}}", "{{ secret.1X }} {{x}}"}),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(Names({}).empty());
}

TEST(FillTest, KnownNamesOnly) {
  Values v({{"KNOWN", "s3cr3t"}, {"_under", "value"}});
  // Two blanks and a tab around the name are accepted, while the unknown placeholder keeps its
  // braces and spacing exactly.
  EXPECT_EQ(v.Fill("a {{  secret.KNOWN\t}} b {{ secret.UNKNOWN }} {{secret._under}}"),
            "a s3cr3t b {{ secret.UNKNOWN }} value");
  EXPECT_EQ(Values().Fill("{{secret.KNOWN}}"), "{{secret.KNOWN}}");
}

TEST(FillTest, FillJSONCopies) {
  Values v({{"T", "tokenvalue"}});
  auto in =
      json::Parse(R"({"a":["{{secret.T}}",5,true,null],"b":{"c":"x {{ secret.T }}"},"n":1.50})");
  ASSERT_TRUE(in.ok());
  json::Value before = *in;
  json::Value out = v.FillJSON(*in);
  // Texts are filled inside arrays and nested objects alike, and 1.50 keeps its written form
  // instead of becoming 1.5.
  EXPECT_EQ(json::Write(out),
            R"({"a":["tokenvalue",5,true,null],"b":{"c":"x tokenvalue"},"n":1.50})");
  EXPECT_EQ(*in, before);
}

TEST(ParseFileTest, Quirks) {
  // D and G keep their quotes because the opening and closing marks do not match. F is split at
  // its first "=" only, and E gives an entry with an empty value, whereas the line without "="
  // gives none.
  std::string text =
      "\xEF\xBB\xBF# comment\r\n"
      "A=plain\r\n"
      "no equals sign\r\n"
      "  B = 'single quoted'  \r\n"
      "C=\"double\"\n"
      "D='one end\n"
      "E=\"\"\n"
      "F=a=b\n"
      "A=later wins\n"
      "G='mixed\"\n";
  auto values = ParseFile(text);
  std::map<std::string, std::string> want = {
      {"A", "later wins"}, {"B", "single quoted"}, {"C", "double"},  {"D", "'one end"},
      {"E", ""},           {"F", "a=b"},           {"G", "'mixed\""}};
  EXPECT_EQ(values, want);
}

TEST_F(TempHome, ReadFromEnvironmentThenFile) {
  // Three cases: FROM_FILE is unset in the environment, BOTH is set in both places, and EMPTY_ENV
  // is set but empty, which counts as unset and falls through to the file.
  std::string file = WriteSecrets("FROM_FILE=filevalue\nBOTH=filevalue\nEMPTY_ENV=fromfile\n");
  env_.Set("BOTH", "envvalue");
  env_.Set("EMPTY_ENV", "");
  env_.Set("FROM_FILE", nullptr);
  auto r = Read({"FROM_FILE", "BOTH", "EMPTY_ENV"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r->Get("FROM_FILE"), "filevalue");
  EXPECT_EQ(*r->Get("BOTH"), "envvalue");
  EXPECT_EQ(*r->Get("EMPTY_ENV"), "fromfile");
  auto path = File();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, file);
}

TEST_F(TempHome, ReadReportsMissingWithTheFoundValues) {
  WriteSecrets("HAVE=present\n");
  env_.Set("MISS_B", nullptr);
  env_.Set("MISS_A", nullptr);
  Values found;
  // The missing names are reported in the order asked for, not sorted: MISS_B comes before MISS_A.
  auto r = Read({"MISS_B", "HAVE", "MISS_A"}, &found);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "missing secret(s): MISS_B, MISS_A. Set them as environment variables, or as "
            "NAME=value lines in " +
                home_ + "/.morlisk/secrets.env");
  ASSERT_NE(found.Get("HAVE"), nullptr);
  EXPECT_EQ(*found.Get("HAVE"), "present");
}

TEST_F(TempHome, ShortValueFailsTheWholeRead) {
  WriteSecrets("SHORT=abc\nOK=longenough\nEMPTYQ=\"\"\n");
  env_.Set("ABSENT", nullptr);
  // Starts with a stale entry, so the final check shows that a failed read empties *found, even
  // though OK had a usable value.
  Values found({{"stale", "value"}});
  // "abc" has 3 characters, one under kMinLength. That error wins over the report of missing
  // names, although ABSENT is asked for first.
  auto r = Read({"ABSENT", "OK", "SHORT", "EMPTYQ"}, &found);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "the secret SHORT has less than 4 characters: Morlisk could not hide it");
  EXPECT_TRUE(found.empty());
}

TEST_F(TempHome, NoNamesReadsNothing) {
  // A folder where the file should be would fail any read.
  ASSERT_TRUE(base::MakeDirs(home_ + "/.morlisk/secrets.env").ok());
  auto r = Read({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // A single name that the environment lacks is enough to make the call fail, with the path in its
  // error.
  auto failing = Read({"X_SECRET_NAME"});
  ASSERT_FALSE(failing.ok());
  EXPECT_NE(failing.error().Text().find(home_ + "/.morlisk/secrets.env"), std::string::npos)
      << failing.error().Text();
}

TEST_F(TempHome, NoFileMeansEverythingMissing) {
  env_.Set("NOT_THERE", nullptr);
  auto r = Read({"NOT_THERE"});
  ASSERT_FALSE(r.ok());
  // The 30 characters are 19 for "missing secret(s): ", 9 for the name and 2 for ". ", so another
  // name needs another length. A file that does not exist counts as one without entries.
  EXPECT_EQ(r.error().Text().substr(0, 30), "missing secret(s): NOT_THERE. ");
}

TEST_F(TempHome, ReadFromUsesOnlyTheTeamFile) {
  // Stays set for the whole test, so each failure below also shows that there is no fallback to
  // the environment.
  env_.Set("TEAM_TOKEN", "from-environment");
  auto none = ReadFrom("", {"TEAM_TOKEN"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(),
            "missing secret(s): TEAM_TOKEN. This server has no secrets for this team");

  // A path whose file does not exist gets a different message from an empty path: here the team
  // has a place for its secrets.
  auto absent = ReadFrom(home_ + "/nothing.env", {"TEAM_TOKEN"});
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Text(),
            "missing secret(s): TEAM_TOKEN. They go in the file of secrets that the server has "
            "for this team");

  std::string team = home_ + "/team.env";
  ASSERT_TRUE(base::WriteFile(team, "TEAM_TOKEN=team-value\n", 0600).ok());
  auto r = ReadFrom(team, {"TEAM_TOKEN"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r->Get("TEAM_TOKEN"), "team-value");
}

TEST_F(TempHome, WarnsAboutAFileOthersCanRead) {
  // Mode 0644 lets group and others read the file. That only causes a warning on stderr; the read
  // itself still succeeds.
  std::string file = WriteSecrets("OPEN_SECRET=value1234\n", 0644);
  ::testing::internal::CaptureStderr();
  auto r = Read({"OPEN_SECRET"});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(err, "warning: other users can read the secrets file " + file +
                     "; make it private with: chmod 600 " + file + "\n");

  ::chmod(file.c_str(), 0600);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Read({"OPEN_SECRET"}).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(HideTest, EveryForm) {
  const std::string v = "p@ss w/rd<&>'x";
  // The value mixes a blank, "/", "@", "<&>" and a single quote because the encodings below treat
  // these differently.
  Values values({{"PW", v}});
  std::vector<std::string> forms = {
      v,
      base::QueryEscape(v),            // blank as "+"
      base::PathEscape(v),             // blank as "%20", "/" escaped
      base::PathSegmentsEscape(v),     // "/" kept
      "p%40ss%20w%2Frd%3C%26%3E%27x",  // every reserved byte escaped
      "p@ss w/rd<&>''x",               // as an SQL literal
      base::Base64Encode(v),
      base::Base64UrlEncode(v),
      "p@ss w/rd\\u003c\\u0026\\u003e'x",  // inside a JSON text
  };
  for (const std::string& form : forms) {
    // The brackets show that exactly the form is replaced, with no byte left over or taken from
    // its surroundings.
    EXPECT_EQ(values.Hide("[" + form + "]"), "[(secret PW)]") << form;
  }
}

TEST(HideTest, MultiLineValueAndOrder) {
  const std::string key =
      "-----BEGIN KEY-----\n  MIIEvQIBADANBgkqhkiG9w0BAQEF  \nshort\n-----END KEY-----";
  // INNER lies inside both OUTER and the middle line of KEY, so the checks below depend on which
  // match is taken first.
  Values values({{"KEY", key}, {"INNER", "BADANBgkq"}, {"OUTER", "xxBADANBgkqxx"}});
  EXPECT_EQ(values.Hide("key: " + key), "key: (secret KEY)");
  // One line of a longer value is hidden on its own too, without the blanks around it. Its 28
  // characters beat the 9 of INNER, so KEY is shown.
  EXPECT_EQ(values.Hide("line MIIEvQIBADANBgkqhkiG9w0BAQEF here"), "line (secret KEY) here");
  // This line of the key has 5 characters, more than kMinLength, yet stays: a single line must be
  // longer than that to be hidden alone.
  EXPECT_EQ(values.Hide("short"), "short");
  // The longer value goes first, and a replacement is never searched again.
  EXPECT_EQ(values.Hide("a xxBADANBgkqxx b BADANBgkq"), "a (secret OUTER) b (secret INNER)");
  // Two names with one value: the name that sorts first is shown.
  Values same({{"ZED", "shared-value"}, {"ALPHA", "shared-value"}});
  EXPECT_EQ(same.Hide("shared-value"), "(secret ALPHA)");
  EXPECT_EQ(Values().Hide("anything"), "anything");
  // A value that could appear inside a replacement's own text is not replaced there.
  Values word({{"A", "secret"}, {"LONGER", "longersecret"}});
  EXPECT_EQ(word.Hide("longersecret secret"), "(secret LONGER) (secret A)");
}

TEST(ValuesTest, AlwaysPrintsHidden) {
  Values v({{"TOKEN", "abcdefgh"}});
  std::ostringstream os;
  os << v;
  EXPECT_EQ(os.str(), "(hidden)");
  EXPECT_EQ(base::Format("%v %s", v, v), "(hidden) (hidden)");
  EXPECT_EQ(v.DebugString(), "(hidden)");
  // This is the text that googletest prints for a failed comparison, so a failing test does not
  // show the values either.
  EXPECT_EQ(::testing::PrintToString(v), "(hidden)");
  EXPECT_EQ(v.With(Values({{"B", "bbbb"}})).Names(), (std::vector<std::string>{"B", "TOKEN"}));
}

TEST(WriterTest, HoldsPartialLines) {
  std::string out;
  int writes = 0;
  Values values({{"TOKEN", "abcdefgh"}});
  Writer w(
      [&](std::string_view data) -> base::Result<void> {
        out.append(data);
        ++writes;
        return base::Ok();
      },
      [&] { return values; });

  auto n = w.Write("token abcd");
  ASSERT_TRUE(n.ok());
  // The length counts the bytes accepted, although all 10 are still held back and none has reached
  // the sink.
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(out, "");
  // Completes the held line, so the halves "abcd" and "efgh" are joined before hiding. The text
  // after the line end is held in turn.
  ASSERT_TRUE(w.Write("efgh done\nnext abcdefgh").ok());
  EXPECT_EQ(out, "token (secret TOKEN) done\n");
  w.Flush();
  EXPECT_EQ(out, "token (secret TOKEN) done\nnext (secret TOKEN)");
  w.Flush();
  // One write for the finished line and one for the first Flush; the second Flush has nothing held
  // and does not call the sink.
  EXPECT_EQ(writes, 2);
}

TEST(WriterTest, PassesThroughWithoutValues) {
  std::ostringstream os;
  Writer w(os, [] { return Values(); });
  // With no values to hide there is no reason to wait for a line end, so the piece goes out at
  // once.
  ASSERT_TRUE(w.Write("piece ").ok());
  EXPECT_EQ(os.str(), "piece ");
  ASSERT_TRUE(w.Write("more").ok());
  EXPECT_EQ(os.str(), "piece more");
}

TEST(WriterTest, ReportsWriteErrors) {
  Writer w([](std::string_view) -> base::Result<void> { return base::Errorf("disk full"); },
           [] {
             return Values({{"TOKEN", "abcdefgh"}});
           });
  // Succeeds because the sink is not called yet; its error appears at the write that ends the
  // line.
  auto held = w.Write("no line end");
  ASSERT_TRUE(held.ok());
  auto failed = w.Write("\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "disk full");
}

TEST(CredentialsTest, DefaultsAndHiding) {
  // Read once per process; the test binary runs without the variables set.
  if (std::getenv("MORLISK_DB_PASSWORD") == nullptr) {
    EXPECT_EQ(DatabasePassword(), "pobrank");
  }
  if (std::getenv("MORLISK_S3_SECRET_KEY") == nullptr) {
    EXPECT_EQ(S3SecretKey(), "tavrino-kelpup");
  }
  Values c = Credentials();
  // The input is built from the settings themselves, so this check does not rest on the defaults.
  EXPECT_EQ(c.Hide("postgres://morlisk:" + DatabasePassword() + "@postgres:5432/db"),
            "postgres://morlisk:(secret MORLISK_DB_PASSWORD)@postgres:5432/db");
  EXPECT_EQ(c.Hide("key=" + S3SecretKey()), "key=(secret MORLISK_S3_SECRET_KEY)");
}

}  // namespace
}  // namespace morlisk::secret
