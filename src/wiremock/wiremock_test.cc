/*
 * Checks Read against stub folders written to a temporary directory, and against a corpus of stub
 * folders on disk. The fixture's write lays out a folder from a map of paths to contents, and the
 * tests then compare the keys, the bytes or the exact error text that Read returns. Table tests
 * empty the stub folder before each case, so that a case sees only its own files.
 */
#include "wiremock/wiremock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "base/files.h"

namespace morlisk::wiremock {
namespace {

// Keeps the stub folder one level below the temporary directory, so a test can place files beside
// it that are outside the folder yet removed with it. SetUp only names the stub folder; write
// creates it.
class WireMockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::MakeTempDir("wiremock");
    ASSERT_TRUE(tmp.ok()) << tmp.error().Text();
    tmp_ = *tmp;
    folder_ = tmp_ + "/stubs";
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  // Writes files below the stub folder; a content beginning "->" makes a symbolic link.
  void write(const std::map<std::string, std::string>& files) {
    // A failed assertion here leaves only this helper, not the test that called it.
    ASSERT_TRUE(base::MakeDirs(folder_).ok());
    for (const auto& [path, content] : files) {
      std::string full = folder_ + "/" + path;
      ASSERT_TRUE(base::MakeDirs(base::DirName(full)).ok());
      // The rest of the content is the link's target, taken as it is; it may be a file or a
      // folder.
      if (content.starts_with("->")) {
        ASSERT_EQ(::symlink(content.substr(2).c_str(), full.c_str()), 0);
      } else {
        ASSERT_TRUE(base::WriteFile(full, content).ok());
      }
    }
  }
  // The map's order is kept: "__files/..." sorts before "mappings/...", since '_' comes before 'm'
  // in ASCII. Expected lists must be written in that order.
  std::vector<std::string> keys(const std::map<std::string, std::string>& files) {
    std::vector<std::string> out;
    for (const auto& [k, v] : files) out.push_back(k);
    return out;
  }

  std::string tmp_;
  std::string folder_;
};

// Names orders.json as its body, so a test that uses it must also write __files/orders.json or
// Read fails.
constexpr char kBody[] = R"({"response": {"bodyFileName": "orders.json"}})";

TEST_F(WireMockTest, ReadsTheFolderLayouts) {
  // With a mappings folder the search goes into subfolders; without one only the top level counts,
  // so sub/y.json is left out while x.json gets the key mappings/x.json. Bodies have a walk of
  // their own that always descends and takes any extension, whereas a mapping must end in ".json"
  // in lower case.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> want;
  } cases[] = {
      {"mappings only", {{"mappings/a.json", "{}"}}, {"mappings/a.json"}},
      {"nested mappings and bodies",
       {{"mappings/orders/get.json", kBody},
        {"mappings/notes.txt", "x"},
        {"__files/orders.json", "[]"},
        {"__files/img/logo.png", "\x89PNG"}},
       {"__files/img/logo.png", "__files/orders.json", "mappings/orders/get.json"}},
      {"top level without descending",
       {{"x.json", "{}"}, {"sub/y.json", "{}"}, {"__files/z.json", "{}"}},
       {"__files/z.json", "mappings/x.json"}},
      {"upper-case extension",
       {{"mappings/A.JSON", "{}"}, {"mappings/b.json", "{}"}},
       {"mappings/b.json"}},
      {"templated and empty names unchecked",
       {{"mappings/a.json",
         R"({"mappings": [{"response": {"bodyFileName": "{{request.path}}.json"}},
                          {"response": {"bodyFileName": ""}}]})"}},
       {"mappings/a.json"}},
      {"keys without regard to case",
       {{"mappings/a.json", R"({"Response": {"BODYFILENAME": "orders.json"}, "other": 5})"},
        {"__files/orders.json", "{}"}},
       {"__files/orders.json", "mappings/a.json"}},
      {"a list of stubs",
       {{"mappings/a.json",
         R"({"mappings": [{"response": {"bodyFileName": "one.txt"}},
                          {"response": {"bodyFileName": "sub/two.txt"}}]})"},
        {"__files/one.txt", "1"},
        {"__files/sub/two.txt", "2"}},
       {"__files/one.txt", "__files/sub/two.txt", "mappings/a.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left; in the first case there is no folder yet, and that must
    // count as success.
    ASSERT_TRUE(base::RemoveAll(folder_).ok());
    write(c.files);
    auto got = Read(folder_);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(keys(*got), c.want);
  }
}

TEST_F(WireMockTest, KeepsTheBytes) {
  // The length is given because a string built from the literal alone would end at the zero byte.
  write({{"mappings/a.json", kBody}, {"__files/orders.json", std::string("a\0b", 3)}});
  auto got = Read(folder_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->at("__files/orders.json"), std::string("a\0b", 3));
  EXPECT_EQ(got->at("mappings/a.json"), kBody);
}

// Read stops at the first failure: no mapping at all, then each mapping in key order, then the
// total size. The last two cases hold this order in place, so a.json is reported before the broken
// b.json, and a missing body before a total over the limit.
TEST_F(WireMockTest, ReportsTheFirstProblem) {
  // A body name is cleaned before the lookup: "../a.json" turns "__files/../a.json" into "a.json",
  // which is no key even though the file exists. In the wrong-name case the first stub, {}, names
  // no body and passes, so the error carries index 1.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string want;  // "F" stands for the folder
  } cases[] = {
      {"no mapping at the top level",
       {{"A.JSON", "{}"}, {"sub/b.json", "{}"}},
       "no *.json mappings in F"},
      {"no mapping in mappings",
       {{"mappings/A.JSON", "{}"}, {"x.json", "{}"}},
       "no *.json mappings in F/mappings"},
      {"missing body",
       {{"mappings/a.json", R"({"response": {"bodyFileName": "missing.json"}})"}},
       "mappings/a.json answers with missing.json, which is not in __files/"},
      {"body outside __files",
       {{"mappings/a.json", R"({"response": {"bodyFileName": "../a.json"}})"}, {"a.json", "{}"}},
       "mappings/a.json answers with ../a.json, which is not in __files/"},
      {"second stub of a list",
       {{"mappings/a.json",
         R"({"mappings": [{"response": {"bodyFileName": "one.txt"}},
                          {"response": {"bodyFileName": "two.txt"}}]})"},
        {"__files/one.txt", "1"}},
       "mappings/a.json answers with two.txt, which is not in __files/"},
      {"a list",
       {{"mappings/a.json", "[]"}},
       "mappings/a.json is not a WireMock mapping: cannot read an array as an object"},
      {"a wrong response",
       {{"mappings/a.json", R"({"response": 5})"}},
       "mappings/a.json is not a WireMock mapping: response: cannot read a number as an object"},
      {"a wrong name",
       {{"mappings/a.json", R"({"mappings": [{}, {"response": {"bodyFileName": true}}]})"}},
       "mappings/a.json is not a WireMock mapping: mappings[1].response.bodyFileName: cannot "
       "read a boolean as a text"},
      {"mappings in key order",
       {{"mappings/b.json", "[]"},
        {"mappings/a.json", R"({"response": {"bodyFileName": "missing.json"}})"}},
       "mappings/a.json answers with missing.json, which is not in __files/"},
      {"mappings before the size",
       {{"mappings/a.json", R"({"response": {"bodyFileName": "missing.json"}})"},
        {"__files/big", std::string(kLimitBytes, 'x')}},
       "mappings/a.json answers with missing.json, which is not in __files/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(folder_).ok());
    write(c.files);
    auto got = Read(folder_);
    ASSERT_FALSE(got.ok());
    std::string want = c.want;
    // Just the "no ..." texts contain the folder. The guard is needed, since replace throws when
    // find yields no position.
    if (want.starts_with("no ")) want.replace(want.find('F'), 1, folder_);
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST_F(WireMockTest, InvalidJsonNamesTheReadersComplaint) {
  write({{"mappings/a.json", "{"}});
  auto got = Read(folder_);
  ASSERT_FALSE(got.ok());
  // Only the beginning is compared; the rest is the JSON parser's own wording.
  EXPECT_TRUE(got.error().Text().starts_with("mappings/a.json is not a WireMock mapping: "))
      << got.error().Text();
}

// A mapping file may begin with a byte order mark; its bytes are kept as they are.
TEST_F(WireMockTest, AByteOrderMarkBeginsAMapping) {
  std::string mapping = std::string("\xEF\xBB\xBF") + kBody;
  write({{"mappings/a.json", mapping}, {"__files/orders.json", "[]"}});
  auto got = Read(folder_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The mark is trimmed only from what the parser gets, so the stored text still has its three
  // leading bytes.
  EXPECT_EQ(got->at("mappings/a.json"), mapping);
}

// A folder that doesn't exist is walked as an empty one, so the complaint is about mappings and
// not about opening the folder.
TEST_F(WireMockTest, MissingFolderHasNoMappings) {
  auto got = Read(tmp_ + "/nowhere");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "no *.json mappings in " + tmp_ + "/nowhere");
}

TEST_F(WireMockTest, LimitsTheSize) {
  const std::string mapping = "{}";
  // Fills up to the limit exactly: 900 * 1024 is 921600, less 2 bytes for the mapping leaves
  // 921598. The mapping counts towards the total like any body.
  std::string fill(kLimitBytes - mapping.size(), 'x');
  write({{"mappings/a.json", mapping}, {"__files/big", fill}});
  EXPECT_TRUE(Read(folder_).ok());

  ASSERT_TRUE(base::WriteFile(folder_ + "/__files/big", fill + "x").ok());
  auto over = Read(folder_);
  ASSERT_FALSE(over.ok());
  // One byte over is 921601, and integer division by 1024 still gives 900, so both numbers in the
  // text are equal.
  EXPECT_EQ(over.error().Text(), "the stubs in " + folder_ + " have 900 KB; the limit is 900 KB");
}

TEST_F(WireMockTest, LeavesOutLinks) {
  ASSERT_TRUE(base::WriteFile(tmp_ + "/secret.json", R"({"token": "x"})").ok());
  ASSERT_TRUE(base::MakeDirs(tmp_ + "/elsewhere").ok());
  ASSERT_TRUE(base::WriteFile(tmp_ + "/elsewhere/body.json", "{}").ok());
  // Two kinds of link: one to a file, skipped when the folder is listed, and one in place of
  // __files, dropped because its resolved path lies outside the stub folder.
  write({{"mappings/a.json", "{}"},
         {"mappings/stolen.json", "->" + tmp_ + "/secret.json"},
         {"__files", "->" + tmp_ + "/elsewhere"}});
  auto got = Read(folder_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(keys(*got), std::vector<std::string>{"mappings/a.json"});

  // A mappings folder that leads out of the folder is not taken for one.
  ASSERT_TRUE(base::RemoveAll(folder_).ok());
  ASSERT_TRUE(base::MakeDirs(tmp_ + "/outside").ok());
  ASSERT_TRUE(base::WriteFile(tmp_ + "/outside/x.json", "{}").ok());
  write({{"mappings", "->" + tmp_ + "/outside"}});
  auto out = Read(folder_);
  ASSERT_FALSE(out.ok());
  // The text names the stub folder itself, which shows that the search fell back to the top level.
  // There the link is the only entry and is skipped, so x.json behind it is not found.
  EXPECT_EQ(out.error().Text(), "no *.json mappings in " + folder_);
}

// Needs no fixture, as it only reads. The counts belong to the corpus and must change with its
// files.
TEST(WireMockCorpusTest, ReadsRealStubFolders) {
  const std::string corpus = MORLISK_CORPUS "/wiremock";
  struct Case {
    std::string folder;
    size_t mappings;
    size_t bodies;
  } cases[] = {
      {"wiremock/remoteloader", 7, 4},   {"wiremock/classpath-filesource", 3, 1},
      {"wiremock/test-file-root", 2, 0}, {"wiremock/sample-war", 1, 1},
      {"wiremock/single-file", 1, 0},    {"wiremock-docker/hello", 1, 1},
      {"wiremock-docker/random", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto got = Read(corpus + "/" + c.folder);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    size_t mappings = 0;
    size_t bodies = 0;
    // Every key begins with either "mappings/" or "__files/", so what isn't a mapping is a body.
    // Mappings found at a folder's top level count too, because Read gives them the same prefix.
    for (const auto& [key, data] : *got) {
      (key.starts_with("mappings/") ? mappings : bodies)++;
    }
    EXPECT_EQ(mappings, c.mappings);
    EXPECT_EQ(bodies, c.bodies);
  }
}

}  // namespace
}  // namespace morlisk::wiremock
