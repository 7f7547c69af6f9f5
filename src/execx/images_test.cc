/*
 * Runs Cluster::LoadImages against fake docker and kind commands and checks which images are
 * loaded and which lines the load record gets. FakeTools answers by rules and keeps a journal of
 * the calls. Node sets rules that answer from files, so after one Install a test changes the local
 * ids or the node's list by rewriting a file between two loads. The journal grows over calls, so a
 * test that looks at one load alone clears it first.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "execx/cluster.h"
#include "execx/testing.h"

namespace morlisk::execx {
namespace {

using faketest::FakeTools;
using faketest::PrefixRule;
using faketest::Rule;
using faketest::Str;

// A control-plane node whose load record and image list live in files of the test world; the
// record is appended by running the adapter's own shell text on this machine.
class Node {
 public:
  explicit Node(const FakeTools& world) : world_(world) {}
  std::string crictl() const { return world_.root() + "/crictl.json"; }
  std::string id(const std::string& image) const { return world_.root() + "/id-" + Safe(image); }

  // A kind_exit other than 0 makes the fake kind fail. Only the images given here get a rule for
  // docker image inspect, so a test names all it will load.
  void Install(const std::vector<std::string>& images, int kind_exit = 0) const {
    // In the append rule the numbers count from 1 at "exec": {5} is the shell text and {7} the
    // record line, which the shell sees as $1. The map puts the test's file in place of the path
    // on the node.
    std::vector<std::string> rules = {
        Rule("docker", {"exec", "morlisk-control-plane", "cat", "/var/lib/morlisk-images"},
             "{\"stdout_file\":" + Str(Record()) + "}"),
        Rule("docker", {"exec", "morlisk-control-plane", "crictl", "images", "-o", "json"},
             "{\"stdout_file\":" + Str(crictl()) + "}"),
        PrefixRule("kind", {"load", "docker-image"},
                   "{\"exit\":" + std::to_string(kind_exit) + "}"),
        PrefixRule("docker", {"exec", "morlisk-control-plane", "sh", "-c"},
                   "{\"run\":[\"sh\",\"-c\",\"{5}\",\"sh\",\"{7}\"],\"map\":{\"/var/lib/"
                   "morlisk-images\":" +
                       Str(Record()) + "}}"),
    };
    for (const auto& image : images)
      rules.push_back(Rule("docker", {"image", "inspect", "-f", "{{.Id}}", "--", image},
                           "{\"stdout_file\":" + Str(id(image)) + "}"));
    world_.Rules(rules);
  }
  void Local(const std::string& image, const std::string& id_text) const {
    ASSERT_TRUE(base::WriteFile(id(image), id_text).ok());
  }
  // Each pair becomes an image entry of its own with one tag; no pairs give {"images":[]}, a node
  // that holds nothing.
  void Lists(const std::vector<std::pair<std::string, std::string>>& tags) const {
    std::string images;
    for (const auto& [tag, id_text] : tags)
      images += std::string(images.empty() ? "" : ",") + "{\"id\":" + Str(id_text) +
                ",\"repoTags\":[" + Str(tag) + "]}";
    ASSERT_TRUE(base::WriteFile(crictl(), "{\"images\":[" + images + "]}").ok());
  }
  std::string Record() const { return world_.root() + "/morlisk-images"; }
  // The kind command lines since the journal was last cleared, in call order.
  std::vector<std::string> Loads() const {
    std::vector<std::string> out;
    for (const auto& c : world_.Journal())
      if (c.tool == "kind") out.push_back(c.Line());
    return out;
  }

 private:
  // Makes a file name of an image name: "a:1" gives "a_1". Names that differ only in '/' against
  // ':' would share one id file.
  static std::string Safe(std::string s) {
    for (char& c : s)
      if (c == '/' || c == ':') c = '_';
    return s;
  }
  // Held by reference, so the world must be declared before the node and outlive it.
  const FakeTools& world_;
};

Cluster Handle(std::ostream* out = nullptr) { return faketest::ShopCluster(out); }

TEST(LoadImages, LoadsOnlyWhatTheNodeDoesNotHold) {
  FakeTools world;
  Node node(world);
  const std::string agent = "morlisk.local/runtime:0.4.0-0123456789ab";
  const std::string orders = "morlisk.local/orders:morlisk-dev";
  node.Install({agent, orders});
  node.Local(agent, "sha256:a1");
  node.Local(orders, "sha256:o1");
  // The empty list stays empty after the load too, so the node ids are unknown and the first call
  // can write no line.
  node.Lists({});
  auto ctx = base::Context::Background();

  // The cluster is new: everything is loaded and recorded.
  std::ostringstream first;
  ASSERT_TRUE(Handle(&first).LoadImages(ctx, {agent, orders}).ok());
  EXPECT_EQ(node.Loads(), (std::vector<std::string>{"kind load docker-image " + agent + " " +
                                                    orders + " --name morlisk"}));
  EXPECT_EQ(first.str(),
            "  $ kind load docker-image " + agent + " " + orders + " --name morlisk\n");
  for (const auto& c : world.Journal())
    if (c.tool == "kind")
      EXPECT_EQ(c.Env("KUBECONFIG"), std::nullopt) << "no kubeconfig for a load";
  // The node listed nothing after the load either: nothing is recorded.
  EXPECT_FALSE(base::Exists(node.Record()));

  // The node now lists both images, but the record is still missing, so this call loads both again
  // and then writes their lines.
  node.Lists({{agent, "sha256:na1"}, {orders, "sha256:no1"}});
  world.ClearJournal();
  ASSERT_TRUE(Handle(nullptr).LoadImages(ctx, {agent, orders}).ok());
  // Each line holds the image, the local id and the node's id, in the order in which the images
  // were asked for.
  EXPECT_EQ(*base::ReadFile(node.Record()),
            agent + " sha256:a1 sha256:na1\n" + orders + " sha256:o1 sha256:no1\n");

  // Nothing rebuilt: nothing loaded.
  world.ClearJournal();
  // Both lines now match the current ids, so the call returns before it builds a kind command.
  std::ostringstream second;
  ASSERT_TRUE(Handle(&second).LoadImages(ctx, {agent, orders}).ok());
  EXPECT_TRUE(node.Loads().empty());
  EXPECT_EQ(second.str(), "  " + agent + " is in the cluster already\n  " + orders +
                              " is in the cluster already\n");

  // One image rebuilt: only it is loaded, its new line after the old one.
  node.Local(orders, "sha256:o2");
  // Both ids of the one image change, as a rebuild followed by a load would leave them. The node's
  // new id is listed before the call because the fake kind changes no list.
  node.Lists({{agent, "sha256:na1"}, {orders, "sha256:no2"}});
  world.ClearJournal();
  ASSERT_TRUE(Handle(nullptr).LoadImages(ctx, {agent, orders}).ok());
  EXPECT_EQ(node.Loads(),
            (std::vector<std::string>{"kind load docker-image " + orders + " --name morlisk"}));
  // The old line stays, since the record is only appended to; it matches no more because its ids
  // are not the current ones.
  EXPECT_EQ(*base::ReadFile(node.Record()), agent + " sha256:a1 sha256:na1\n" + orders +
                                                " sha256:o1 sha256:no1\n" + orders +
                                                " sha256:o2 sha256:no2\n");
}

// The name and ids carry a command substitution, backquotes and both kinds of quote, and the
// append runs in a real shell. They arrive unchanged because the shell expands "$1" once and does
// not read the result as code.
TEST(LoadImages, TheRecordLineIsWrittenLiterally) {
  FakeTools world;
  Node node(world);
  const std::string odd = "morlisk.local/a$(x)'b:1";
  node.Install({odd});
  node.Local(odd, "sha256:`id`");
  node.Lists({{odd, "sha256:\"n\""}});
  ASSERT_TRUE(Handle(nullptr).LoadImages(base::Context::Background(), {odd}).ok());
  EXPECT_EQ(*base::ReadFile(node.Record()), odd + " sha256:`id` sha256:\"n\"\n");
  std::vector<std::string> append;
  // The third argument tells the append from the other docker calls, which have "cat", "crictl" or
  // "-f" there.
  for (const auto& c : world.Journal())
    if (c.args.size() > 3 && c.args[2] == "sh") append = c.args;
  EXPECT_EQ(append, (std::vector<std::string>{"exec", "morlisk-control-plane", "sh", "-c",
                                              "echo \"$1\" >> /var/lib/morlisk-images", "sh",
                                              odd + " sha256:`id` sha256:\"n\""}));
}

// The node lists both images, so both ids are known and lines could be written; it is the failed
// kind command that returns before the recording step.
TEST(LoadImages, AFailedLoadRecordsNothing) {
  FakeTools world;
  Node node(world);
  node.Install({"a:1", "b:1"}, 1);
  node.Local("a:1", "sha256:a");
  node.Local("b:1", "sha256:b");
  node.Lists({{"a:1", "sha256:na"}, {"b:1", "sha256:nb"}});
  auto r = Handle(nullptr).LoadImages(base::Context::Background(), {"a:1", "b:1"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "command failed (exit status 1): kind load docker-image a:1 b:1 --name morlisk");
  EXPECT_FALSE(base::Exists(node.Record()));
}

// Node ids are looked up by the exact name asked for. "api:1" is not the key
// "docker.io/library/api:1", so its node id stays empty, no line is written and the second call
// loads it again.
TEST(LoadImages, AnImageListedUnderAnotherNameIsLoadedEveryTime) {
  FakeTools world;
  Node node(world);
  node.Install({"api:1"});
  node.Local("api:1", "sha256:a");
  node.Lists({{"docker.io/library/api:1", "sha256:n"}});
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(Handle(nullptr).LoadImages(base::Context::Background(), {"api:1"}).ok());
  EXPECT_EQ(node.Loads().size(), 2u);
  EXPECT_FALSE(base::Exists(node.Record()));
}

}  // namespace
}  // namespace morlisk::execx
