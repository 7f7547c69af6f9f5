/*
 * Runs the store against a real temporary folder and checks both what its methods return and which
 * files remain. Two Store objects on one folder stand for two processes, since they share nothing
 * but the files; one test forks real ones. Most runs are built by hand with chosen ids, because
 * order, trimming and clashes all depend on the id's text. ChooseTest adds a copied workspace with
 * a loaded catalog for the tests that pick scenarios.
 */
#include "history/store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "load/loader.h"
#include "model/workdir.h"
#include "report/fixture_test.h"

namespace morlisk::history {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  // The folder is new for each test, so no history carries over from one to the next.
  void SetUp() override {
    auto dir = base::MakeTempDir("store");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    // Spells out the path that Store::dir builds; the two must change together.
    runs_ = root_ + "/.morlisk/runs";
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  // A finished test run with the given id and cases.
  RunPtr Finished(const std::string& id, std::vector<Case> cases,
                  const std::string& status = StatusPassed) {
    // Made without Run::New, so that the test picks the id and the status instead of the clock and
    // Finish.
    auto run = std::make_shared<history::Run>();
    run->ID = id;
    run->Source = "cli";
    run->Request.Kind = "test";
    run->Status = status;
    run->Cases = std::move(cases);
    return run;
  }

  // Writes a run's files as Save does, without waiting for the disk, for tests of many runs.
  void Put(const RunPtr& run) {
    // These assertions leave only this helper when they fail; the calling test goes on. Unlike
    // Save, nothing here claims the id, so a taken one would be overwritten.
    ASSERT_TRUE(model::WorkDir(root_, {"runs"}).ok());
    ASSERT_TRUE(base::WriteFile(runs_ + "/" + run->ID + ".sum",
                                agentapi::Encode(static_cast<const Record&>(*run)))
                    .ok());
    ASSERT_TRUE(base::WriteFile(runs_ + "/" + run->ID + ".json", agentapi::Encode(*run)).ok());
  }

  std::unique_ptr<Store> Open() {
    // Collects warnings instead of printing them, so tests can count them. The callback points
    // into the fixture, which must therefore outlive the store.
    return std::make_unique<Store>(root_, [this](const std::string& w) { warnings_.push_back(w); });
  }

  std::vector<std::string> Ids(Store& s) {
    std::vector<std::string> ids;
    for (const Record& r : s.Records()) ids.push_back(r.ID);
    return ids;
  }

  std::string root_, runs_;
  std::vector<std::string> warnings_;
};

// The key has to be complete, as "file::scenario". A failing outcome carries one failure text, a
// passing one none.
Case Outcome(const std::string& key, bool ok, std::string flow = "shop") {
  return Case{key, std::move(flow), 3, ok, 10, ok ? Texts{} : Texts{"line 5: expected 200"}};
}

TEST_F(StoreTest, SavesReadsBackAndListsNewestFirst) {
  auto store = Open();
  EXPECT_TRUE(store->Records().empty());
  RunPtr older = Finished("20270303-090507.004", {Outcome("a::x", true)});
  older->Log = "log text <&>";
  older->Events = {json::Value("an event")};
  ASSERT_TRUE(store->Save(older).ok());
  // Stays in memory only: Add writes no file, and its later id puts it at the head of the list.
  RunPtr live = Finished("20270303-090509.000", {}, StatusRunning);
  store->Add(live);
  ASSERT_TRUE(store->Save(Finished("20270303-090508.000", {Outcome("a::x", false)})).ok());
  EXPECT_EQ(Ids(*store), (std::vector<std::string>{"20270303-090509.000", "20270303-090508.000",
                                                   "20270303-090507.004"}));
  auto json = base::ReadFile(runs_ + "/20270303-090507.004.json");
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"log\":\"log text \\u003c\\u0026\\u003e\""), std::string::npos) << *json;
  EXPECT_NE(json->back(), '\n');
  RunPtr back = store->Get("20270303-090507.004");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Log, "log text <&>");
  EXPECT_EQ(back->Cases.size(), 1u);
  // Compares pointers: a live run comes back as the very object that was added, while a stored one
  // is read into a new object.
  EXPECT_EQ(store->Get("20270303-090509.000"), live);
  EXPECT_EQ(store->Get("nope"), nullptr);

  // Another process's store sees the same, and a live run saved is listed once.
  auto other = Open();
  // The second store finds the two saved runs on disk but cannot know of the first store's live
  // one.
  EXPECT_EQ(Ids(*other).size(), 2u);
  live->Status = StatusPassed;
  ASSERT_TRUE(store->Save(live).ok());
  // Three and not four: Save took the run out of the live map when it reached the disk.
  EXPECT_EQ(Ids(*store).size(), 3u);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(StoreTest, KeepsTheNewest300) {
  auto store = Open();
  // Gives 090000 to 090298. The ids need not be real times, as only their text order counts.
  for (int i = 0; i < 299; ++i) Put(Finished(base::Format("20270303-09%04d.000", i), {}));
  // The 300th run fills the history exactly, so this Save removes nothing and the oldest run is
  // still there below.
  ASSERT_TRUE(store->Save(Finished("20270303-099998.000", {})).ok());
  // Laid beside the oldest run to show that trimming takes its report files along with the stored
  // ones.
  ASSERT_TRUE(base::WriteFile(runs_ + "/20270303-090000.000.html", "<html>").ok());
  ASSERT_TRUE(base::WriteFile(runs_ + "/20270303-090000.000.xml", "<x/>").ok());
  EXPECT_EQ(store->Records().size(), 300u);
  EXPECT_TRUE(base::Exists(runs_ + "/20270303-090000.000.json"));
  // The 301st run pushes out exactly one, the lowest id. The check on 090001 at the end shows that
  // it went no further.
  ASSERT_TRUE(store->Save(Finished("20270303-099999.000", {})).ok());
  EXPECT_EQ(store->Records().size(), 300u);
  for (const char* ending : {".json", ".sum", ".html", ".xml"}) {
    EXPECT_FALSE(base::Exists(runs_ + "/20270303-090000.000" + ending)) << ending;
  }
  EXPECT_TRUE(base::Exists(runs_ + "/20270303-090001.000.json"));
}

TEST_F(StoreTest, DamagedAndForeignFilesAreSkippedWithAWarning) {
  auto store = Open();
  ASSERT_TRUE(store->Save(Finished("20270303-090501.000", {Outcome("a::x", true)})).ok());
  ASSERT_TRUE(store->Save(Finished("20270303-090502.000", {})).ok());
  // A damaged .sum falls back to the .json; a damaged .json alone is skipped.
  ASSERT_TRUE(base::WriteFile(runs_ + "/20270303-090502.000.sum", "{broken").ok());
  ASSERT_TRUE(base::WriteFile(runs_ + "/20270303-090503.000.json", "not json at all").ok());
  // The name and the id inside disagree, so read refuses the file although its JSON is sound.
  ASSERT_TRUE(base::WriteFile(runs_ + "/20270303-090504.000.json",
                              "{\"id\":\"20270101-000000.000\",\"status\":\"passed\"}")
                  .ok());
  // Has no .json ending, so it is passed over without a warning and does not count among the two
  // below.
  ASSERT_TRUE(base::WriteFile(runs_ + "/notes.txt", "x").ok());
  std::vector<std::string> ids = Ids(*store);
  EXPECT_EQ(ids, (std::vector<std::string>{"20270303-090502.000", "20270303-090501.000"}));
  ASSERT_EQ(warnings_.size(), 2u);
  // The warnings arrive in id order, because refresh walks a sorted set and not the order of the
  // folder.
  EXPECT_NE(warnings_[0].find("20270303-090503.000.json"), std::string::npos) << warnings_[0];
  EXPECT_NE(warnings_[1].find("20270303-090504.000"), std::string::npos) << warnings_[1];
  Ids(*store);
  EXPECT_EQ(warnings_.size(), 2u) << "each file is warned about once";
  // Skipped files never reach the cache, so Get takes their ids for unknown ones.
  EXPECT_EQ(store->Get("20270303-090504.000"), nullptr);
  EXPECT_EQ(store->Get("20270303-090503.000"), nullptr);
}

// A run's files that link to a device are skipped with a warning, not read without end.
TEST_F(StoreTest, FilesThatAreNoRegularFilesAreSkipped) {
  auto store = Open();
  ASSERT_TRUE(store->Save(Finished("20270303-090501.000", {})).ok());
  // Both files have to be links: an unreadable .sum alone only sends refresh on to the .json.
  ASSERT_EQ(::symlink("/dev/zero", (runs_ + "/20270303-090502.000.sum").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (runs_ + "/20270303-090502.000.json").c_str()), 0);
  EXPECT_EQ(Ids(*store), std::vector<std::string>{"20270303-090501.000"});
  // One warning for two bad files: the .sum fails silently, and the .json's failure is the one
  // reported.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("not a regular file"), std::string::npos) << warnings_[0];
}

TEST_F(StoreTest, ARunStoredWhileGoingReadsBackAsInterrupted) {
  auto store = Open();
  RunPtr run = Finished("20270303-090501.000", {}, StatusRunning);
  // The run gets a report but no cases, so that reading it back has to build them from the report.
  runner::Result result = report::testing::Sample();
  run->Report = std::make_shared<report::View>(report::Build(result, report::Meta{}));
  ASSERT_TRUE(store->Save(run).ok());
  // The listing comes from the .sum and shows the status as stored; only Get goes through read,
  // which turns a going run into a failed one.
  EXPECT_EQ(store->Records()[0].Status, StatusRunning);
  RunPtr back = store->Get(run->ID);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Status, StatusFailed);
  EXPECT_EQ(back->Error, "interrupted");
  ASSERT_EQ(back->Cases.size(), 4u);
  // The key holds the plain name, with quotes and tags as they are, since it is compared with
  // scenario names and not shown as HTML.
  EXPECT_EQ(back->Cases[1].Key, "scenarios/pay.corvinth::payment <b>is</b> \"refused\" & logged");
  EXPECT_EQ(back->Cases[1].Flow, "pay");
  EXPECT_FALSE(back->Cases[1].OK);
  EXPECT_EQ(back->Cases[1].MS, 61250);
}

TEST_F(StoreTest, DeleteRefusesLiveAndUnknownRuns) {
  auto store = Open();
  RunPtr live = Finished("20270303-090501.000", {}, StatusQueued);
  store->Add(live);
  // The live check comes before the look at the folder, so the answer is "still going" and not
  // "not found", although the run has no file yet.
  EXPECT_EQ(store->Delete(live->ID).error().Text(), "run 20270303-090501.000 is still going");
  EXPECT_EQ(store->Delete("x").error().Text(), "run x not found");
  ASSERT_TRUE(store->Save(Finished("20270303-090502.000", {})).ok());
  ASSERT_TRUE(store->Delete("20270303-090502.000").ok());
  EXPECT_FALSE(base::Exists(runs_ + "/20270303-090502.000.json"));
}

TEST_F(StoreTest, ASecondRunWithATakenIdGetsARandomPartAndOverwritesNothing) {
  auto first = Open();
  // Neither store has the other's run in memory, so the clash only shows when the second one tries
  // to create the .json.
  auto second = Open();
  RunPtr a = Finished("20270303-090501.000", {Outcome("a::x", true)});
  RunPtr b = Finished("20270303-090501.000", {Outcome("a::y", false)});
  ASSERT_TRUE(first->Save(a).ok());
  ASSERT_TRUE(second->Save(b).ok());
  EXPECT_EQ(a->ID, "20270303-090501.000");
  // Save changes the id in the caller's run too, which is how the caller learns under which name
  // it was stored.
  EXPECT_EQ(b->ID.rfind("20270303-090501.000-", 0), 0u) << b->ID;
  EXPECT_EQ(first->Get(a->ID)->Cases[0].Key, "a::x");
  // The first store finds the other's run because Get refreshes from the folder before it gives
  // up.
  EXPECT_EQ(first->Get(b->ID)->Cases[0].Key, "a::y");
  // The same run saved again keeps its files.
  ASSERT_TRUE(first->Save(a).ok());
  EXPECT_EQ(a->ID, "20270303-090501.000");
  // Still two: a run that has claimed its id writes to the same files again instead of meeting its
  // own .json as a clash.
  EXPECT_EQ(Ids(*first).size(), 2u);
}

TEST_F(StoreTest, TwoProcessesSavingAtOnceKeepBothRuns) {
  // Made before the fork, so that the children compete for the id and not for creating the folder.
  ASSERT_TRUE(model::WorkDir(root_, {"runs"}).ok());
  constexpr int kChildren = 4;
  // The pipe is a starting gate: a read on it returns only when no process holds the write end any
  // more. Each child therefore closes its own copy first, and the parent closes the last one after
  // all the forks.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // every child starts when the gate closes
      // Created in the child, so no lock or cache is shared and only the exclusive creation of the
      // file keeps the runs apart. The child leaves through _exit, which skips the fixture's
      // TearDown; otherwise it would delete the folder under the others.
      Store store(root_, [](const std::string&) {});
      RunPtr run = Finished("20270303-090501.000", {Outcome(base::Format("a::%d", i), true)});
      ::_exit(store.Save(run).ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    // Exit code 0 means that the child's Save succeeded; a child that crashed fails the check as
    // well.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = Open();
  std::set<std::string> keys;
  // All children used the same id but different case keys, so four distinct keys prove that no run
  // replaced another.
  for (const Record& r : store->Records()) keys.insert(r.Cases.at(0).Key);
  EXPECT_EQ(keys, (std::set<std::string>{"a::0", "a::1", "a::2", "a::3"}));
  EXPECT_TRUE(warnings_.empty());
}

class ChooseTest : public StoreTest {
 protected:
  void SetUp() override {
    // Has to run first, as it sets the folder that the workspace is copied into.
    StoreTest::SetUp();
    std::string src = std::string(MORLISK_TESTDATA) + "/ws";
    // A copy, because the store writes its history inside the workspace and the test data must
    // stay unchanged.
    ASSERT_EQ(std::system(("cp -r " + src + "/. " + root_).c_str()), 0);
    auto ws = load::WorkspaceWith(base::Context::Background(), root_ + "/morlisk-workspace.yaml",
                                  {}, {}, nullptr, false, nullptr);
    ASSERT_TRUE(ws.ok()) << ws.error().Text();
    ws_ = *ws;
    auto catalog = corvinth::Load(ws_, {root_});
    ASSERT_TRUE(catalog.ok()) << catalog.error().Text();
    catalog_ = *catalog;
  }

  // Applies a selection to the whole catalog, as the count in LastFailed does, so names come out
  // in catalog order whatever order the runs had.
  std::vector<std::string> Picked(const corvinth::Selection& sel) {
    std::vector<std::string> out;
    for (const std::string& flow : catalog_.Names()) {
      for (const auto& f : catalog_.Flows.at(flow)->Files) {
        for (const auto& s : f->Scenarios) {
          if (sel(*f, *s)) out.push_back(s->Name);
        }
      }
    }
    return out;
  }

  model::LoadedWorkspace ws_;
  corvinth::Catalog catalog_;
};

TEST_F(ChooseTest, LastFailedTakesTheNewestFinishedOutcome) {
  auto store = Open();
  const std::string shown = "scenarios/shop.corvinth::an order is shown";
  const std::string made = "scenarios/shop.corvinth::an order is made";
  const std::string pay = "scenarios/pay.corvinth::Payment is refused";
  // In r1 all three fail. r2 then passes "made", which clears it. r3 passes "pay" but was
  // cancelled, so that failure stands and two remain. The ids r1 to r3 stand for time through
  // their text order.
  ASSERT_TRUE(store->Save(Finished("r1", {Outcome(shown, false), Outcome(made, false),
                                          Outcome(pay, false, "pay")}, StatusFailed)).ok());
  ASSERT_TRUE(store->Save(Finished("r2", {Outcome(made, true)})).ok());
  ASSERT_TRUE(store->Save(Finished("r3", {Outcome(pay, true, "pay")}, StatusCancelled)).ok());
  auto [sel, count] = store->LastFailed(catalog_);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Picked(sel), (std::vector<std::string>{"Payment is refused", "an order is shown"}));

  // "elsewhere" is not in the catalog and is kept, while the other two each have a failed
  // scenario.
  auto failed = store->Choose(catalog_, {"pay", "shop", "elsewhere"}, Request{.Failed = true});
  ASSERT_TRUE(failed.ok()) << failed.error().Text();
  EXPECT_EQ(failed->second, (std::vector<std::string>{"pay", "shop", "elsewhere"}));
  // Both conditions must hold: "order" leaves out the failed payment, and the failures leave out
  // "an order is made", so one scenario and one flow remain.
  auto narrowed = store->Choose(catalog_, {"pay", "shop"},
                                Request{.Scenarios = {"order"}, .Failed = true});
  ASSERT_TRUE(narrowed.ok());
  EXPECT_EQ(narrowed->second, (std::vector<std::string>{"shop"}));
  EXPECT_EQ(Picked(*narrowed->first), (std::vector<std::string>{"an order is shown"}));
}

TEST_F(ChooseTest, ChooseNarrowsTheFlows) {
  auto store = Open();
  // With neither names nor Failed there is no selection at all, which means everything, and the
  // flows come back in the order given.
  auto all = store->Choose(catalog_, {"shop", "pay"}, Request{});
  ASSERT_TRUE(all.ok());
  EXPECT_FALSE(all->first.has_value());
  EXPECT_EQ(all->second, (std::vector<std::string>{"shop", "pay"}));
  auto named = store->Choose(catalog_, {"shop", "pay"}, Request{.Scenarios = {"payment"}});
  ASSERT_TRUE(named.ok()) << named.error().Text();
  EXPECT_EQ(named->second, (std::vector<std::string>{"pay"}));
  // The scenario exists in the catalog, but not in the flow asked for, and that is an error.
  auto elsewhere = store->Choose(catalog_, {"shop"}, Request{.Scenarios = {"payment"}});
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().Text(), "the flow has no such scenario");
  // No run is stored, so nothing has failed. Here the empty list is a success, unlike the case
  // above.
  auto nothing_failed = store->Choose(catalog_, {"shop"}, Request{.Failed = true});
  ASSERT_TRUE(nothing_failed.ok());
  EXPECT_TRUE(nothing_failed->second.empty());
}

TEST_F(StoreTest, ObservedTakesTheNewest30RunsWithCases) {
  auto store = Open();
  for (int i = 0; i < 40; ++i) {
    RunPtr run = Finished(base::Format("r%02d", i), {Outcome("a::x", true)});
    run->Observed = {coverage::Point{"api", "http", base::Format("GET /%d", i), "200"}};
    Put(run);
    // Sorts just above its partner, so every second record has no cases. If those used up places,
    // the 30 newest records would reach back only to "GET /25"; passing over them gives 39 down to
    // 10.
    Put(Finished(base::Format("r%02d-up", i), {}));
  }
  std::vector<coverage::Point> got = store->Observed();
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got.front().Name, "GET /39");
  EXPECT_EQ(got.back().Name, "GET /10");
}

}  // namespace
}  // namespace morlisk::history
