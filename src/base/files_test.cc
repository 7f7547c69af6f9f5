#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace morlisk::base {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A strict umask for one test, so that modes show whether they were applied exactly.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

int ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("morlisk-files-");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).ok()); }
  std::string P(std::string_view rel) const { return JoinPath(dir_, rel); }

  std::string dir_;
};

TEST_F(FilesTest, ReadFileErrorsNameThePathAndTheReason) {
  auto missing = ReadFile(P("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + P("nope") + ": no such file or directory");

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "read " + dir_ + ": is a directory");

  ASSERT_TRUE(WriteFile(P("f"), "x").ok());
  auto below_file = ReadFile(P("f/g"));
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error().Text(), "open " + P("f/g") + ": not a directory");
}

// A pipe without a writer would make a plain read wait for ever; a regular-file read refuses
// it at once, like a device or a folder, also when reached through a link.
TEST_F(FilesTest, ReadRegularFileRefusesEverythingElseWithoutWaiting) {
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", P("null").c_str()), 0);
  ASSERT_TRUE(WriteFile(P("f"), "text").ok());
  ASSERT_EQ(::symlink(P("f").c_str(), P("link").c_str()), 0);
  for (const std::string& path : {P("pipe"), P("null"), dir_}) {
    auto r = ReadRegularFile(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().Text(), "open " + path + ": not a regular file");
  }
  auto missing = ReadRegularFile(P("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + P("nope") + ": no such file or directory");
  for (const std::string& path : {P("f"), P("link")}) {
    auto r = ReadRegularFile(path);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, "text");
  }
}

// The size is checked before reading: a sparse file of 1 GiB costs nothing to refuse.
TEST_F(FilesTest, ReadRegularFileRefusesFilesPastTheLimit) {
  ASSERT_TRUE(WriteFile(P("huge"), "").ok());
  ASSERT_EQ(::truncate(P("huge").c_str(), int64_t{1} << 30), 0);
  auto huge = ReadRegularFile(P("huge"));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Text(), P("huge") + " has 1024 MB: the limit is 32 MB");

  ASSERT_TRUE(WriteFile(P("ten"), std::string(10, 'x')).ok());
  EXPECT_TRUE(ReadRegularFile(P("ten"), 10).ok());
  auto past = ReadRegularFile(P("ten"), 9);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().Text(), P("ten") + " has 1 MB: the limit is 0 MB");
}

TEST_F(FilesTest, ReadFileRefusedPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ASSERT_TRUE(WriteFile(P("secret"), "x", 0200).ok());
  auto r = ReadFile(P("secret"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + P("secret") + ": permission denied");
}

TEST_F(FilesTest, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(EROFS), "read-only file system");
}

TEST_F(FilesTest, WriteFileAtomicReplacesWithExactMode) {
  ScopedUmask mask(077);
  std::string path = P("run.json");
  std::string data("a\0b", 3);
  ASSERT_TRUE(WriteFileAtomic(path, data).ok());
  EXPECT_EQ(ReadFile(path).value(), data);
  EXPECT_EQ(ModeOf(path), 0644);
  EXPECT_FALSE(Exists(path + ".tmp"));

  ASSERT_TRUE(WriteFileAtomic(path, "second", 0600).ok());
  EXPECT_EQ(ReadFile(path).value(), "second");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_FALSE(Exists(path + ".tmp"));

  // A stale temporary file from an earlier crash is simply overwritten.
  ASSERT_TRUE(WriteFile(path + ".tmp", "stale").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "third").ok());
  EXPECT_EQ(ReadFile(path).value(), "third");
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST_F(FilesTest, WriteFileAtomicRemovesTheTemporaryFileOnFailure) {
  // The target is a folder that is not empty, so the rename fails after the write.
  std::string path = P("taken");
  ASSERT_TRUE(MakeDirs(path + "/inside").ok());
  auto r = WriteFileAtomic(path, "data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "rename " + path + ".tmp " + path + ": is a directory");
  EXPECT_FALSE(Exists(path + ".tmp"));
  EXPECT_TRUE(IsDir(path + "/inside"));

  auto no_dir = WriteFileAtomic(P("missing/x"), "data");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().Text(), "open " + P("missing/x.tmp") + ": no such file or directory");
}

TEST_F(FilesTest, WriteFileAtomicDoesNotWriteThroughALinkedTemporaryName) {
  std::string victim = P("victim");
  ASSERT_TRUE(WriteFile(victim, "keep").ok());
  ASSERT_EQ(::symlink(victim.c_str(), P("out.tmp").c_str()), 0);
  EXPECT_FALSE(WriteFileAtomic(P("out"), "evil").ok());
  EXPECT_EQ(ReadFile(victim).value(), "keep");
  EXPECT_TRUE(Exists(P("out.tmp")));
  EXPECT_FALSE(Exists(P("out")));
}

TEST_F(FilesTest, WriteFileAppliesTheModeExactly) {
  ScopedUmask mask(077);
  ASSERT_TRUE(WriteFile(P("a"), "one").ok());
  EXPECT_EQ(ModeOf(P("a")), 0644);
  ASSERT_TRUE(WriteFile(P("a"), "two", 0640).ok());
  EXPECT_EQ(ReadFile(P("a")).value(), "two");
  EXPECT_EQ(ModeOf(P("a")), 0640);
}

TEST_F(FilesTest, MakeDirs) {
  ScopedUmask mask(077);
  ASSERT_TRUE(MakeDirs(P("a/b/c")).ok());
  EXPECT_TRUE(IsDir(P("a/b/c")));
  EXPECT_EQ(ModeOf(P("a")), 0755);
  EXPECT_EQ(ModeOf(P("a/b/c")), 0755);
  ASSERT_TRUE(MakeDirs(P("a/b/c")).ok());
  ASSERT_TRUE(MakeDirs(P("k/")).ok());
  ASSERT_TRUE(MakeDirs(P("kube"), 0700).ok());
  EXPECT_EQ(ModeOf(P("kube")), 0700);

  ASSERT_TRUE(WriteFile(P("file"), "").ok());
  auto r = MakeDirs(P("file/sub"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "mkdir " + P("file") + ": not a directory");
}

TEST_F(FilesTest, RemoveAllDoesNotFollowLinks) {
  auto outside = MakeTempDir("morlisk-outside-");
  ASSERT_TRUE(outside.ok());
  ASSERT_TRUE(WriteFile(*outside + "/precious", "x").ok());

  ASSERT_TRUE(MakeDirs(P("tree/sub/deeper")).ok());
  ASSERT_TRUE(WriteFile(P("tree/sub/deeper/f"), "x").ok());
  ASSERT_TRUE(WriteFile(P("tree/g"), "x").ok());
  ASSERT_EQ(::symlink(outside->c_str(), P("tree/sub/link").c_str()), 0);
  ASSERT_TRUE(RemoveAll(P("tree")).ok());
  EXPECT_FALSE(Exists(P("tree")));
  EXPECT_TRUE(IsRegularFile(*outside + "/precious"));

  ASSERT_TRUE(RemoveAll(*outside).ok());
  EXPECT_FALSE(Exists(*outside));
}

TEST_F(FilesTest, RemoveAllEdgeCases) {
  EXPECT_TRUE(RemoveAll(P("never-there")).ok());
  EXPECT_TRUE(RemoveAll("").ok());
  ASSERT_TRUE(WriteFile(P("plain"), "x").ok());
  EXPECT_TRUE(RemoveAll(P("plain")).ok());
  EXPECT_FALSE(Exists(P("plain")));

  EXPECT_EQ(RemoveAll("/").error().Text(), "remove /: refusing to remove the root folder");
  EXPECT_EQ(RemoveAll(dir_ + "/.").error().Text(), "remove " + dir_ + "/.: invalid argument");
  EXPECT_FALSE(RemoveAll(dir_ + "/sub/..").ok());
  EXPECT_TRUE(IsDir(dir_));
}

TEST_F(FilesTest, KindsOfEntries) {
  ASSERT_TRUE(WriteFile(P("f"), "x").ok());
  ASSERT_TRUE(MakeDirs(P("d")).ok());
  ASSERT_EQ(::symlink(P("f").c_str(), P("to-f").c_str()), 0);
  ASSERT_EQ(::symlink(P("gone").c_str(), P("dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool exists, dir, regular;
  };
  const Case cases[] = {
      {P("f"), true, false, true},      {P("d"), true, true, false},
      {P("to-f"), true, false, true},   {P("dangling"), true, false, false},
      {P("gone"), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exists(c.path), c.exists) << c.path;
    EXPECT_EQ(IsDir(c.path), c.dir) << c.path;
    EXPECT_EQ(IsRegularFile(c.path), c.regular) << c.path;
  }
}

TEST_F(FilesTest, StatSeesSizeAndChange) {
  ASSERT_TRUE(WriteFile(P("f"), "12345").ok());
  auto first = Stat(P("f"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size, 5);
  EXPECT_NE(first->inode, 0u);
  EXPECT_EQ(Stat(P("f")).value(), *first);

  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("f").c_str(), times, 0), 0);
  EXPECT_EQ(Stat(P("f"))->mtime_nanos, int64_t{1000} * 1000000000 + 500);

  EXPECT_EQ(Stat(P("none")).error().Text(), "stat " + P("none") + ": no such file or directory");
}

TEST_F(FilesTest, HomeAndCacheFolders) {
  {
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv xdg("XDG_CACHE_HOME", nullptr);
    EXPECT_EQ(HomeDir().value(), "/home/someone");
    EXPECT_EQ(CacheDir().value(), "/home/someone/.cache");
  }
  {
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv xdg("XDG_CACHE_HOME", "/var/cache/me");
    EXPECT_EQ(CacheDir().value(), "/var/cache/me");
  }
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(CacheDir().error().Text(), "path in $XDG_CACHE_HOME is relative");
  }
  {
    ScopedEnv home("HOME", "");
    ScopedEnv xdg("XDG_CACHE_HOME", "");
    EXPECT_EQ(CacheDir().error().Text(), "neither $XDG_CACHE_HOME nor $HOME are defined");
    // The password database still knows a home folder.
    auto h = HomeDir();
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(IsAbsPath(*h));
  }
}

TEST_F(FilesTest, TempDirsAreNewPrivateFolders) {
  ScopedEnv tmp("TMPDIR", dir_.c_str());
  auto a = MakeTempDir("pre-");
  auto b = MakeTempDir("pre-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(DirName(*a), dir_);
  EXPECT_TRUE(BaseName(*a).starts_with("pre-"));
  EXPECT_EQ(ModeOf(*a), 0700);
  EXPECT_EQ(MakeTempDir("a/b").error().Text(),
            "temporary folder prefix \"a/b\" holds a path separator");
}

TEST_F(FilesTest, ExecutablePathIsThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(IsAbsPath(*exe));
  EXPECT_TRUE(IsRegularFile(*exe));
  EXPECT_EQ(::access(exe->c_str(), X_OK), 0);
}

TEST(PathTest, CleanPath) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/b/../c/./d/", "a/c/d"},
      {"..", ".."},
      {"./../x", "../x"},
      {"x/../../y", "../y"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, JoinDirBase) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "/b/"), "a/b");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("a/b", "../../.."), "..");

  struct Case {
    std::string in, dir, base;
  };
  const Case cases[] = {
      {"", ".", "."},       {"/", "/", "/"},       {"a", ".", "a"},
      {"/a", "/", "a"},     {"a/b/", "a/b", "b"},  {"a/b/c.yaml", "a/b", "c.yaml"},
      {"//x//", "/x", "x"}, {"/a/../b", "/", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
  EXPECT_TRUE(IsAbsPath("/x"));
  EXPECT_FALSE(IsAbsPath("x"));
  EXPECT_FALSE(IsAbsPath(""));
}

TEST(PathTest, RelPath) {
  struct Case {
    std::string base, target, want;
  };
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/c", "c"},
      {"a/b", "a/c", "../c"},
      {"a/b", "c/d", "../../c/d"},
      {"a", "a/b/c", "b/c"},
      {".", "a/b", "a/b"},
      {"", "a", "a"},
      {"a", ".", ".."},
      {"/a/b", "/a/b/c", "c"},
      {"/a/b", "/x", "../../x"},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {"../a", "../b", "../b"},
      {"ab", "abc", "../abc"},
      {"a/b/c", "a/x", "../../x"},
  };
  for (const Case& c : cases) {
    auto r = RelPath(c.base, c.target);
    ASSERT_TRUE(r.ok()) << c.base << " " << c.target << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
  }
  EXPECT_EQ(RelPath("/a", "b").error().Text(), "cannot make b relative to /a");
  EXPECT_EQ(RelPath("a", "/b").error().Text(), "cannot make /b relative to a");
  EXPECT_EQ(RelPath("..", "a").error().Text(), "cannot make a relative to ..");
  EXPECT_FALSE(RelPath("../x", "a").ok());
}

TEST(PathTest, IsLocalPath) {
  struct Case {
    std::string in;
    bool local;
  };
  const Case cases[] = {
      {"a", true},        {"a/b", true},        {"a/../b", true}, {".", true},
      {"a/..", true},     {"a/./b/..", true},   {"...", true},    {"..x", true},
      {"", false},        {"/a", false},        {"..", false},    {"../a", false},
      {"a/../..", false}, {"a/../../b", false}, {"./..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalPath(c.in), c.local) << c.in;
}

TEST_F(FilesTest, RealPathResolvesLinks) {
  ASSERT_TRUE(MakeDirs(P("real/sub")).ok());
  ASSERT_EQ(::symlink("real", P("alias").c_str()), 0);
  auto root = RealPath(dir_);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(RealPath(P("alias/sub/../sub")).value(), *root + "/real/sub");
  EXPECT_EQ(RealPath(P("gone")).error().Text(),
            "realpath " + P("gone") + ": no such file or directory");
}

TEST_F(FilesTest, WithinComparesElementsAfterResolvingLinks) {
  ASSERT_TRUE(MakeDirs(P("a/b/inner")).ok());
  ASSERT_TRUE(MakeDirs(P("a/bc")).ok());
  ASSERT_TRUE(MakeDirs(P("elsewhere")).ok());
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("a/b/out").c_str()), 0);
  ASSERT_EQ(::symlink("inner", P("a/b/in").c_str()), 0);
  ASSERT_EQ(::symlink(P("a/b").c_str(), P("root-link").c_str()), 0);
  struct Case {
    std::string root, path;
    bool within;
  };
  const Case cases[] = {
      {P("a/b"), P("a/b"), true},
      {P("a/b"), P("a/b/inner"), true},
      {P("a/b"), P("a/b/inner/../inner"), true},
      {P("a/b"), P("a/b/in"), true},            // a link that stays inside
      {P("a/b"), P("a/b/not-yet/file"), true},  // missing elements are taken as written
      {P("root-link"), P("a/b/inner"), true},   // the root's own link is resolved too
      {P("a/b"), P("root-link/inner"), true},
      {P("a/b"), P("a/bc"), false},  // a longer name is no element below
      {P("a/b"), P("a"), false},
      {P("a/b"), P("a/b/.."), false},
      {P("a/b"), P("a/b/out"), false},  // a link that leads out
      {P("a/b"), P("a/b/out/x"), false},
      {P("a/b"), P("a/b/missing/../../bc"), false},
      {"/", P("a"), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Within(c.root, c.path), c.within) << c.root << " " << c.path;
}

TEST_F(FilesTest, WithinAcceptsRelativePaths) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  ASSERT_TRUE(MakeDirs("w/x").ok());
  bool inside = Within("w", "w/x");
  bool outside = Within("w/x", "w");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(outside);
}

}  // namespace
}  // namespace morlisk::base
