/*
 * Runs WorkDir on real temp folders and checks what it leaves on disk: the folders, their
 * permission bits and the text of the ignore file. SetUp gives each test its own root and pins the
 * process umask; TearDown removes the tree and puts the old mask back. One test races threads over
 * fresh roots, and the last two put links or a plain file where WorkDir wants its folder and
 * expect a refusal.
 */
#include "model/workdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "base/files.h"

namespace morlisk::model {
namespace {

class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pinned so that the expected modes do not depend on the mask of the calling shell: under 022
    // a folder asked for with 0777 comes out as 0755, a file asked for with 0666 as 0644.
    old_mask_ = ::umask(022);
    auto tmp = base::MakeTempDir("model-workdir");
    ASSERT_TRUE(tmp.ok()) << tmp.error().Text();
    root_ = *tmp;
  }
  void TearDown() override {
    (void)base::RemoveAll(root_);
    ::umask(old_mask_);
  }

  int mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  std::string ignore() { return root_ + "/.morlisk/.gitignore"; }

  mode_t old_mask_;
  std::string root_;
};

TEST_F(WorkDirTest, MakesTheFoldersAndTheIgnoreFile) {
  auto dir = WorkDir(root_, {"runs", "checkout"});
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  EXPECT_EQ(*dir, root_ + "/.morlisk/runs/checkout");
  EXPECT_TRUE(base::IsDir(*dir));
  EXPECT_EQ(mode(root_ + "/.morlisk"), 0755);
  EXPECT_EQ(mode(root_ + "/.morlisk/runs"), 0755);
  EXPECT_EQ(*base::ReadFile(ignore()), "*\n");
  EXPECT_EQ(mode(ignore()), 0644);

  auto work = WorkDir(root_);
  ASSERT_TRUE(work.ok());
  EXPECT_EQ(*work, root_ + "/.morlisk");
}

TEST_F(WorkDirTest, WritesAMissingIgnoreFileAgainButNeverRewritesOne) {
  ASSERT_TRUE(WorkDir(root_, {"repos"}).ok());
  ASSERT_EQ(::unlink(ignore().c_str()), 0);
  ASSERT_TRUE(WorkDir(root_, {"repos"}).ok());
  EXPECT_EQ(*base::ReadFile(ignore()), "*\n");

  // The text differs from the default one, so a rewrite by the next call would show.
  ASSERT_TRUE(base::WriteFile(ignore(), "runs/\n").ok());
  ASSERT_TRUE(WorkDir(root_, {"runs"}).ok());
  EXPECT_EQ(*base::ReadFile(ignore()), "runs/\n");
}

// Many callers racing on a fresh root: for the same folder, for sibling folders and for
// folders under one new parent. Every call succeeds and one ignore file is left, as written.
TEST_F(WorkDirTest, ConcurrentCallersAllSucceed) {
  const std::vector<std::vector<std::string>> names = {
      {"runs"}, {"runs"}, {"repos"}, {"flows", "a"}, {"flows", "b"}, {"flows", "a", "kube"}, {}};
  // Two threads for each of the seven name lists, as i % 7 picks them; "runs" is listed twice, so
  // threads 0, 1, 7 and 8 all want that folder.
  constexpr int kThreads = 14;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string root = root_ + "/r" + std::to_string(round);
    ASSERT_TRUE(base::MakeDirs(root).ok());
    std::latch start(kThreads);
    // Sized before the threads start, and each thread writes only its own slot, so no lock is
    // needed. A slot that is never written stays an error and fails the check below.
    std::vector<base::Result<std::string>> got(kThreads, base::Error("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = WorkDir(root, names[i % names.size()]);
      });
    }
    // All threads are joined before the first ASSERT: a return with a joinable thread left would
    // end the program.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(got[i].ok()) << got[i].error().Text();
      EXPECT_TRUE(base::IsDir(*got[i])) << *got[i];
    }
    std::set<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(root + "/.morlisk")) {
      entries.insert(e.path().filename().string());
    }
    // The whole set is compared, so a temporary file left behind by a racing call would fail here
    // too.
    EXPECT_EQ(entries, (std::set<std::string>{".gitignore", "flows", "repos", "runs"}));
    std::string ignore = root + "/.morlisk/.gitignore";
    EXPECT_EQ(*base::ReadFile(ignore), "*\n");
    EXPECT_EQ(mode(ignore), 0644);
  }
}

// A link would send the tool's writes outside the workspace: nothing is written through one.
TEST_F(WorkDirTest, RefusesLinksForTheWorkFolderAndBelowIt) {
  std::string outside = root_ + "/outside";
  ASSERT_TRUE(base::MakeDirs(outside).ok());
  std::string ws = root_ + "/ws";
  ASSERT_TRUE(base::MakeDirs(ws).ok());
  ASSERT_EQ(::symlink(outside.c_str(), (ws + "/.morlisk").c_str()), 0);
  auto dir = WorkDir(ws, {"repos"});
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(),
            ws + "/.morlisk must be a folder inside the workspace, not a link or a file");
  EXPECT_TRUE(std::filesystem::is_empty(outside));

  ASSERT_EQ(::unlink((ws + "/.morlisk").c_str()), 0);
  ASSERT_TRUE(base::MakeDirs(ws + "/.morlisk").ok());
  ASSERT_EQ(::symlink(outside.c_str(), (ws + "/.morlisk/repos").c_str()), 0);
  // The link's target does not exist, so writing the ignore file through it would create a file in
  // the outside folder, which the last check would notice.
  ASSERT_EQ(::symlink((outside + "/ignore").c_str(), (ws + "/.morlisk/.gitignore").c_str()), 0);
  EXPECT_FALSE(WorkDir(ws, {"repos", "orders"}).ok());
  EXPECT_TRUE(WorkDir(ws, {"runs"}).ok());
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(WorkDirTest, FailsWhenTheWorkFolderIsAFile) {
  ASSERT_TRUE(base::WriteFile(root_ + "/.morlisk", "").ok());
  EXPECT_FALSE(WorkDir(root_, {"runs"}).ok());
  EXPECT_FALSE(WorkDir(root_).ok());
}

}  // namespace
}  // namespace morlisk::model
