/*
 * Checks the catalog queries against the shop fixture and the path rules of Resolve against
 * made-up and real folders. loadShop builds a workspace from the files on disk, while the smaller
 * tests fill the structs by hand to isolate one rule, such as name order or an empty catalog.
 * Resolve is tested in two steps: first with paths that need no files, then in the ResolveLinks
 * fixture, which lays out a checkout with symbolic links that stay inside or lead out.
 */
#include "model/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"

namespace morlisk::model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kShop = std::string(MORLISK_TESTDATA) + "/shop";

// The shop fixture loaded the way the loader does: folder services from their path, the
// repository service from its checkout under checkouts/.
LoadedWorkspace loadShop() {
  LoadedWorkspace lw;
  lw.File = kShop + "/morlisk-workspace.yaml";
  auto ws = DecodeWorkspace(*base::ReadFile(lw.File));
  EXPECT_TRUE(ws.ok()) << ws.error().Text();
  // Applied before the loop, so the references below are read with their defaults filled in.
  ws->ApplyDefaults();
  for (const auto& [name, ref] : ws->Services) {
    auto svc = std::make_shared<LoadedService>();
    svc->Name = name;
    // An entry without a repository is a folder service and leaves Repo empty, which is what
    // switches off the checkout bounds in Resolve.
    if (ref.Repo.empty()) {
      svc->Dir = base::CleanPath(kShop + "/" + ref.Path);
      svc->Source = ref.Path;
      svc->FromPath = true;
    } else {
      svc->Repo = kShop + "/checkouts/" + name;
      // Cleaning drops the slash that an empty ref.Dir would leave at the end.
      svc->Dir = base::CleanPath(svc->Repo + "/" + ref.Dir);
      svc->Source = ref.Repo + "@" + ref.Ref;
    }
    auto manifest = DecodeService(*base::ReadFile(svc->Dir + "/morlisk.yaml"));
    EXPECT_TRUE(manifest.ok()) << name << ": " << manifest.error().Text();
    manifest->ApplyDefaults();
    // Frozen as const only after its defaults are applied; from here on the manifest is shared and
    // read-only.
    svc->Manifest = std::make_shared<const Service>(std::move(*manifest));
    lw.Services[name] = std::move(svc);
  }
  lw.Workspace = std::make_shared<const Workspace>(std::move(*ws));
  return lw;
}

// Lets a missing publisher be compared as text with the expected names in the tables below.
std::string nameOf(const std::shared_ptr<const LoadedService>& svc) {
  return svc ? svc->Name : "(none)";
}

TEST(LoadedWorkspace, QueriesTheShop) {
  LoadedWorkspace lw = loadShop();
  EXPECT_THAT(lw.Names(),
              ElementsAre("auth", "catalog", "gateway", "geo", "inventory", "notifications",
                          "orders", "payments", "reporting", "search", "shipping", "stripe"));
  EXPECT_EQ(lw.Root(), kShop);

  struct Case {
    Address asked;
    const char* publisher;
    size_t events;
  };
  for (const Case& c : {
           Case{{"kafka", "orders.created"}, "orders", 1},
           Case{{"kafka", "payments.settled"}, "payments", 1},
           Case{{"kafka", "inventory.reserved"}, "inventory", 1},
           Case{{"rabbitmq", "orders/order.created"}, "orders", 1},
           Case{{"rabbitmq", "orders/order.shipped"}, "orders", 1},
           Case{{"rabbitmq", "*/*"}, "orders", 2},
           Case{{"rabbitmq", "shipping/parcel.sent"}, "shipping", 1},
           Case{{"sqs", "payment-receipts"}, "payments", 1},
           Case{{"kafka", "partner.stock-levels"}, "workspace topics", 1},
           Case{{"sqs", "partner.stock-levels"}, "(none)", 0},
           Case{{"kafka", "nobody.publishes"}, "(none)", 0},
       }) {
    auto [svc, events] = lw.Publisher(c.asked);
    EXPECT_EQ(nameOf(svc), c.publisher) << c.asked.Broker << " " << c.asked.Name;
    EXPECT_EQ(events.size(), c.events) << c.asked.Broker << " " << c.asked.Name;
  }

  EXPECT_THAT(lw.BucketOwners("exports"), ElementsAre("catalog", "reporting"));
  EXPECT_THAT(lw.BucketOwners("reports"), ElementsAre("reporting"));
  EXPECT_THAT(lw.BucketOwners("Exports"), IsEmpty());

  // The manifest of orders sets a Consul name of its own; the next two services fall back to their
  // catalog names.
  EXPECT_EQ(lw.MustService("orders")->ConsulName(), "orders-api");
  EXPECT_EQ(lw.MustService("auth")->ConsulName(), "auth");
  EXPECT_EQ(lw.MustService("payments")->ConsulName(), "payments");
  EXPECT_TRUE(lw.MustService("shipping")->Manifest->Reads({"rabbitmq", "shipping-orders"}));
}

TEST(LoadedWorkspace, OutsideStandsForTheWorkspaceTopics) {
  LoadedWorkspace lw = loadShop();
  LoadedService outside = lw.Outside();
  EXPECT_EQ(outside.Name, "workspace topics");
  EXPECT_EQ(outside.Dir, kShop);
  EXPECT_EQ(outside.Repo, "");
  EXPECT_FALSE(outside.FromPath);
  const Service& m = *outside.Manifest;
  // Whole events are compared, so each field not named here must still have its default value.
  // That also catches a field that Outside sets when the topic does not.
  EXPECT_THAT(m.Provides.Events, ElementsAre(Event{.Topic = "partner.price-updates",
                                                   .AsyncAPI = "contracts/partner.yaml",
                                                   .Channel = "prices"},
                                             Event{.Topic = "partner.stock-levels",
                                                   .Avro = "contracts/stock-level.avsc",
                                                   .Registry = false}));
  // No defaults: the pseudo service is no runnable service.
  EXPECT_EQ(m.Port, 0);
  EXPECT_EQ(m.Resources.Memory, "");
  // The pseudo service has no Repo, so the path is only joined to the workspace folder and
  // cleaned.
  EXPECT_EQ(outside.Resolve("contracts/partner.yaml"), kShop + "/contracts/partner.yaml");
}

TEST(LoadedWorkspace, AnEmptyCatalog) {
  LoadedWorkspace lw;
  lw.File = "/w/morlisk-workspace.yaml";
  // An empty record, not a null pointer: Publisher and Outside go through their topic lookups and
  // find nothing there.
  lw.Workspace = std::make_shared<const Workspace>();
  EXPECT_THAT(lw.Names(), IsEmpty());
  EXPECT_THAT(lw.BucketOwners("b"), IsEmpty());
  EXPECT_THAT(lw.Outside().Manifest->Provides.Events, IsEmpty());
  auto [svc, events] = lw.Publisher({"kafka", "t"});
  EXPECT_EQ(svc, nullptr);
  EXPECT_THAT(events, IsEmpty());
}

TEST(LoadedWorkspace, ServiceLookupIsExact) {
  LoadedWorkspace lw = loadShop();
  ASSERT_TRUE(lw.Service("orders").ok());
  EXPECT_EQ((*lw.Service("orders"))->Name, "orders");
  auto missing = lw.Service("Orders");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "service 'Orders' is not in the workspace catalog");
  // The call aborts in a child process, and the text is matched against what that process wrote to
  // stderr.
  EXPECT_DEATH(lw.MustService("billing"), "service 'billing' is not in the workspace catalog");
}

TEST(LoadedWorkspace, PublisherTakesTheFirstNameInOrder) {
  auto make = [](const std::string& name) {
    auto manifest = std::make_shared<Service>();
    // The event has only a topic, which is enough for a Kafka address to match it.
    manifest->Provides.Events = {{.Topic = "shared"}};
    auto svc = std::make_shared<LoadedService>();
    svc->Name = name;
    svc->Manifest = manifest;
    return svc;
  };
  LoadedWorkspace lw;
  lw.Workspace = std::make_shared<const Workspace>();
  lw.Services["zeta"] = make("zeta");
  lw.Services["alpha"] = make("alpha");
  // Inserted last but found first: keys are in byte order, and "B" (0x42) sorts before "a" (0x61)
  // and "z" (0x7a).
  lw.Services["Beta"] = make("Beta");
  EXPECT_EQ(nameOf(lw.Publisher({"kafka", "shared"}).first), "Beta");
}

TEST(LoadedService, ResolveIsLexical) {
  LoadedService svc{.Name = "orders", .Dir = "/w/services/orders"};
  struct Case {
    const char* path;
    const char* want;
  };
  // The folder is three levels deep, so the fourth ".." of the last row has nothing left to remove
  // and the path ends at /x. A leading slash does not restart at the root: "/etc/passwd" lands
  // below the service folder.
  for (const Case& c : {
           Case{"api/openapi.yaml", "/w/services/orders/api/openapi.yaml"},
           Case{"./api//openapi.yaml", "/w/services/orders/api/openapi.yaml"},
           Case{"api/", "/w/services/orders/api"},
           Case{"", "/w/services/orders"},
           Case{"/etc/passwd", "/w/services/orders/etc/passwd"},
           // A folder of the workspace is not confined.
           Case{"../shared/api.yaml", "/w/services/shared/api.yaml"},
           Case{"../../../../x", "/x"},
       }) {
    EXPECT_EQ(svc.Resolve(c.path), c.want) << c.path;
  }
}

TEST(LoadedService, ResolveStaysInTheCheckout) {
  // Repo ends in a slash on purpose of the check: it must be cleaned before it is compared or used
  // to build the outside path.
  LoadedService svc{
      .Name = "inventory", .Dir = "/cache/repos/inv/services/api", .Repo = "/cache/repos/inv/"};
  const std::string outside = "/cache/repos/inv/.git/outside of the repository";
  struct Case {
    const char* path;
    std::string want;
  };
  // The service lies two levels below the checkout, so "../.." is the checkout itself and still
  // allowed, and a third ".." leaves it. "../../../inv2/x" becomes /cache/repos/inv2/x, which
  // begins with the letters of /cache/repos/inv; a bare prefix comparison would let it through.
  for (const Case& c : {
           Case{"openapi.yaml", "/cache/repos/inv/services/api/openapi.yaml"},
           Case{"../shared/api.yaml", "/cache/repos/inv/services/shared/api.yaml"},
           Case{"../../README.md", "/cache/repos/inv/README.md"},
           Case{"../..", "/cache/repos/inv"},
           Case{"/contracts/x.yaml", "/cache/repos/inv/services/api/contracts/x.yaml"},
           Case{"../../../x", outside},
           Case{"../../../inv2/x", outside},
           Case{"../../../../../../etc/passwd", outside},
       }) {
    EXPECT_EQ(svc.Resolve(c.path), c.want) << c.path;
  }
}

// A temp folder with a checkout and, beside it, a private folder that stands for the rest of the
// disk. Links from the checkout lead to both sides, so a wrong answer can be told from a right one
// by the path alone.
class ResolveLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::MakeTempDir("model-resolve");
    ASSERT_TRUE(tmp.ok()) << tmp.error().Text();
    tmp_ = *tmp;
    repo_ = tmp_ + "/checkout";
    ASSERT_TRUE(base::MakeDirs(repo_ + "/svc/contracts").ok());
    ASSERT_TRUE(base::MakeDirs(tmp_ + "/private").ok());
    ASSERT_TRUE(base::WriteFile(tmp_ + "/private/secrets.env", "TOKEN=x\n").ok());
    ASSERT_TRUE(base::WriteFile(repo_ + "/svc/contracts/api.yaml", "openapi: 3.0.0\n").ok());
    link(tmp_ + "/private/secrets.env", repo_ + "/svc/contracts/stolen.yaml");
    link(tmp_ + "/private", repo_ + "/svc/private");
    // A relative target is taken from the folder of the link, so this one stays in contracts.
    link("api.yaml", repo_ + "/svc/contracts/alias.yaml");
    link(repo_ + "/svc/contracts", repo_ + "/svc/more");
    link(tmp_ + "/private", repo_ + "/elsewhere");
    // The target is never created, so a check that only looks at existing files would miss this
    // link.
    link(tmp_ + "/private/not-yet.env", repo_ + "/svc/dangling.env");
    link("../../svc/loop", repo_ + "/svc/loop");
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  void link(const std::string& target, const std::string& at) {
    // ASSERT leaves only this helper, not SetUp; the failure is still recorded for the test.
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  LoadedService service(const std::string& dir) {
    return LoadedService{.Name = "svc", .Dir = repo_ + "/" + dir, .Repo = repo_};
  }

  std::string tmp_;
  std::string repo_;
};

TEST_F(ResolveLinks, LinksMayNotLeaveTheCheckout) {
  LoadedService svc = service("svc");
  const std::string outside = repo_ + "/.git/outside of the repository";
  struct Case {
    const char* path;
    std::string want;
  };
  // Links that stay inside give the path as written, not the target: "more/api.yaml" keeps "more".
  // A missing file is no reason to refuse either, so its path comes back unchanged and the later
  // read reports it.
  for (const Case& c : {
           Case{"contracts/api.yaml", repo_ + "/svc/contracts/api.yaml"},
           Case{"contracts/alias.yaml", repo_ + "/svc/contracts/alias.yaml"},
           Case{"more/api.yaml", repo_ + "/svc/more/api.yaml"},
           Case{"contracts/missing.yaml", repo_ + "/svc/contracts/missing.yaml"},
           Case{"contracts/stolen.yaml", outside},
           Case{"private/secrets.env", outside},
           // Not there yet, but below a link that leaves.
           Case{"private/later.env", outside},
           Case{"private", outside},
           Case{"dangling.env", outside},
           Case{"loop", outside},
       }) {
    EXPECT_EQ(svc.Resolve(c.path), c.want) << c.path;
  }
}

TEST_F(ResolveLinks, AServiceFolderThatIsALinkOut) {
  // Here the link is the service folder itself: the joined path is lexically inside the checkout,
  // so only following the links shows that it leaves.
  LoadedService svc = service("elsewhere");
  EXPECT_EQ(svc.Resolve("secrets.env"), repo_ + "/.git/outside of the repository");
}

TEST_F(ResolveLinks, AFolderServiceFollowsLinks) {
  // Without Repo, Resolve returns before any link is looked at; Confined is the method that bounds
  // such a service.
  LoadedService svc{.Name = "svc", .Dir = repo_ + "/svc"};
  EXPECT_EQ(svc.Resolve("contracts/stolen.yaml"), repo_ + "/svc/contracts/stolen.yaml");
}

}  // namespace
}  // namespace morlisk::model
