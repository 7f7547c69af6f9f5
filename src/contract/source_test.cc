/*
 * Checks how a contract and the files it names are read, and how loaded values are kept between
 * loads. The path rules are tested on reader directly; the rest goes through countingLoader, whose
 * run count tells a load that ran the callback from one answered with the kept value. Pointer
 * equality shows that two loads got the same value. Tests about reloading set modification times
 * by hand, after the write they belong to.
 */
#include "contract/source.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "contract/testing.h"

namespace morlisk::contract {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A loader that reads the contract, then every path listed in it, one per line.
struct countingLoader {
  // Atomic because ConcurrentLoadsShareOneValue calls Load on one loader from eight threads.
  std::atomic<int> runs{0};

  base::Result<std::shared_ptr<const std::string>> Load(const Source& s,
                                                        std::string_view kind = "Test") {
    return load<std::string>(s, kind, [this](reader& r) -> base::Result<std::string> {
      // Counted before the read, so a run that then fails, as for a deleted contract, is counted
      // too.
      ++runs;
      ASSIGN_OR_RETURN(std::string text, r.main());
      for (const std::string& line : base::Lines(text)) {
        // An empty line would be the path "", which relative refuses, so it is skipped and an
        // empty contract reads nothing but itself.
        if (!line.empty()) TRY(r.relative(line));
      }
      return text;
    });
  }
};

// Sets access and modification time alike. A failed ASSERT here leaves just this helper: the test
// goes on with the failure recorded.
void SetMtime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SourceTest, OfCleansTheNameAndKeepsTheRef) {
  struct Case {
    std::string ref, name;
  } cases[] = {
      {"contracts\\api.yaml", "contracts/api.yaml"},
      {"./api.yaml", "api.yaml"},
      {"a//b/./c/../d.yaml", "a/b/d.yaml"},
      {"", "."},
  };
  TempService svc;
  for (const Case& c : cases) {
    Source s = svc.Of(c.ref);
    // The third case drops the doubled slash and the dot and lets .. take c away:
    // a//b/./c/../d.yaml becomes a/b/d.yaml. An empty ref names the folder itself.
    EXPECT_EQ(s.name, c.name) << c.ref;
    EXPECT_EQ(s.String(), c.ref);
    EXPECT_EQ(base::Format("%s", s), c.ref);
  }
}

TEST(SourceTest, AboveListsTheFoldersUpToTheService) {
  TempService svc;
  EXPECT_THAT(reader(svc.Of("contracts/events/order.avsc")).above(),
              ElementsAre("contracts/events", "contracts", "."));
  EXPECT_THAT(reader(svc.Of("api.yaml")).above(), ElementsAre("."));
  EXPECT_THAT(reader(svc.Of("a/b/c.proto")).above(), ElementsAre("a/b", "a", "."));
  // Other lists run up to "."; a name that starts outside the service gets its own folder and no
  // parent.
  EXPECT_THAT(reader(svc.Of("../x/y.avsc")).above(), ElementsAre("../x"));
}

TEST(SourceTest, RelativeStaysInsideTheService) {
  TempService svc;
  svc.Write("api.yaml", "x");
  reader r(svc.Of("api.yaml"));
  for (std::string path : {"../shared.yaml", "a/../../x.yaml", "/etc/passwd", ""}) {
    auto got = r.relative(path);
    ASSERT_FALSE(got.ok()) << path;
    // The path comes back as written, not cleaned: the message shows a/../../x.yaml, though that
    // comes down to ../x.yaml.
    EXPECT_EQ(got.error().Text(), path + " is outside of the service");
  }
  EXPECT_TRUE(r.files().empty());
  // The contract's own name is read again, and that read counts.
  ASSERT_TRUE(r.relative("api.yaml").ok());
  ASSERT_TRUE(r.relative("api.yaml").ok());
  EXPECT_EQ(r.files().size(), 2u);
}

// A link inside the service folder does not lead out of it: the read through it is refused,
// and the contract itself through such a link is not found.
TEST(SourceTest, LinksDoNotLeadOutOfTheService) {
  TempService svc;
  TempService elsewhere("elsewhere");
  elsewhere.Write("secret.yaml", "x");
  svc.Write("inside.yaml", "y");
  ASSERT_EQ(::symlink(elsewhere.Path("secret.yaml").c_str(), svc.Path("linked.yaml").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.Path("").c_str(), svc.Path("shared").c_str()), 0);
  // A link as such is allowed: what decides is where it leads, and this one stays in the folder.
  ASSERT_EQ(::symlink(svc.Path("inside.yaml").c_str(), svc.Path("alias.yaml").c_str()), 0);
  reader r(svc.Of("api.yaml"));
  for (std::string path : {"linked.yaml", "shared/secret.yaml"}) {
    auto got = r.relative(path);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_EQ(got.error().Text(), path + " is outside of the service");
  }
  auto inside = r.relative("alias.yaml");
  ASSERT_TRUE(inside.ok()) << inside.error().Text();
  EXPECT_EQ(*inside, "y");
  reader linked(svc.Of("linked.yaml"));
  EXPECT_FALSE(linked.main().ok());
}

TEST(SourceTest, UnchangedContractIsSharedAndNotReadAgain) {
  TempService svc;
  svc.Write("api.yaml", "common.yaml\n");
  svc.Write("common.yaml", "");
  countingLoader l;
  auto first = l.Load(svc.Of("api.yaml"));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = l.Load(svc.Of("api.yaml"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(l.runs, 1);
}

TEST(SourceTest, ChangedReferencedFileReloads) {
  TempService svc;
  svc.Write("api.yaml", "common.yaml\n");
  svc.Write("common.yaml", "a");
  SetMtime(svc.Path("common.yaml"), 1'000'000);
  countingLoader l;
  auto first = l.Load(svc.Of("api.yaml"));
  ASSERT_TRUE(first.ok());

  // Same size and the old modification time: nothing tells the change, the entry stays.
  svc.Write("common.yaml", "b");
  // Must follow the write, which sets the current time and would make the change visible.
  SetMtime(svc.Path("common.yaml"), 1'000'000);
  EXPECT_EQ(l.Load(svc.Of("api.yaml"))->get(), first->get());

  // Only the modification time changes: a full reload.
  SetMtime(svc.Path("common.yaml"), 2'000'000);
  auto touched = l.Load(svc.Of("api.yaml"));
  ASSERT_TRUE(touched.ok());
  // The old value is still held by first, so its address cannot be reused: different pointers mean
  // that a new value was made.
  EXPECT_NE(touched->get(), first->get());
  EXPECT_EQ(l.runs, 2);
}

TEST(SourceTest, DeletedContractFailsUntilRestored) {
  TempService svc;
  svc.Write("api.yaml", "");
  countingLoader l;
  auto first = l.Load(svc.Of("api.yaml"));
  ASSERT_TRUE(first.ok());

  ASSERT_TRUE(base::RemoveAll(svc.Path("api.yaml")).ok());
  auto gone = l.Load(svc.Of("api.yaml"));
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().Text(), HasSubstr("cannot load Test api.yaml of [orders]: "));
  EXPECT_THAT(gone.error().Text(), HasSubstr("no such file or directory"));
  ASSERT_NE(gone.error().Cause(), nullptr);

  // The failure left the stale entry alone; the next load runs again.
  svc.Write("api.yaml", "");
  auto back = l.Load(svc.Of("api.yaml"));
  ASSERT_TRUE(back.ok());
  EXPECT_NE(back->get(), first->get());
  EXPECT_EQ(l.Load(svc.Of("api.yaml"))->get(), back->get());
  // The three runs are the first load, the failed one and the restored one; the last load got the
  // kept value.
  EXPECT_EQ(l.runs, 3);
}

TEST(SourceTest, AtMostTwoHundredReads) {
  TempService svc;
  svc.Write("f.txt", "");
  std::string lines;
  // 199 lines and the contract itself make 200 reads, which still pass; one more line makes 201.
  // The same file is named throughout, so reads are counted, not distinct files.
  for (int i = 0; i < 199; ++i) lines += "f.txt\n";
  svc.Write("ok.txt", lines);
  svc.Write("over.txt", lines + "f.txt\n");
  countingLoader l;
  EXPECT_TRUE(l.Load(svc.Of("ok.txt")).ok());
  auto over = l.Load(svc.Of("over.txt"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(),
            "cannot load Test over.txt of [orders]: it imports more than 200 files");
}

TEST(SourceTest, KeysKeepTheRefAsWrittenAndTheKind) {
  TempService svc;
  svc.Write("api.yaml", "");
  countingLoader l;
  auto plain = l.Load(svc.Of("api.yaml"));
  auto dotted = l.Load(svc.Of("./api.yaml"));
  auto other = l.Load(svc.Of("api.yaml"), "Other");
  ASSERT_TRUE(plain.ok() && dotted.ok() && other.ok());
  EXPECT_NE(plain->get(), dotted->get());
  EXPECT_NE(plain->get(), other->get());
  EXPECT_EQ(l.runs, 3);

  // Each entry is examined and refreshed on its own.
  SetMtime(svc.Path("api.yaml"), 3'000'000);
  // One touched file makes the plain and the "Other" entry reload separately, at their own next
  // load, so the count goes from 3 to 4 and then to 5.
  EXPECT_NE(l.Load(svc.Of("api.yaml"))->get(), plain->get());
  EXPECT_EQ(l.runs, 4);
  EXPECT_NE(l.Load(svc.Of("api.yaml"), "Other")->get(), other->get());
  EXPECT_EQ(l.runs, 5);
}

TEST(SourceTest, ConcurrentLoadsShareOneValue) {
  TempService svc;
  svc.Write("api.yaml", "common.yaml\n");
  svc.Write("common.yaml", "");
  countingLoader l;
  // Sized up front so that each thread writes its own element and the vector does not move while
  // they run.
  std::vector<const std::string*> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto v = l.Load(svc.Of("api.yaml"));
      got[i] = v.ok() ? v->get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(l.runs, 1);
  for (const std::string* p : got) EXPECT_EQ(p, got[0]);
}

}  // namespace
}  // namespace morlisk::contract
