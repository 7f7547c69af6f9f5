/*
 * Checks the object builders, the resource arithmetic, the readers and the YAML writer against
 * expected trees and texts. Expected objects are mostly written as JSON and parsed by J, so that
 * whole trees are compared and an extra field fails as much as a missing one. The larger YAML
 * tests share trickyTexts, which trickyObjects spreads over values, list items and keys; the
 * result is either read back by Python's YAML parser or built twice and compared. The read-back
 * test needs /usr/bin/python3 with the yaml module and a temporary folder.
 */
#include "k8s/objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"

namespace morlisk::k8s {
namespace {

// A text that does not parse is recorded as a failure and gives a default Value, so the test goes
// on to its own comparison and does not dereference an error.
Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// The name "front" and the app "app" differ, so mixing them up in the labels or the selector would
// show. Comparing the whole tree also proves that empty annotations and volumes leave no key
// behind.
TEST(BuildersTest, DeploymentShape) {
  Value c = J(R"({"name":"app","image":"app:1"})");
  EXPECT_EQ(Deployment("front", "service", "app", c, {}, {}),
            J(R"({"apiVersion":"apps/v1","kind":"Deployment",
                  "metadata":{"name":"front",
        "labels":{"app.kubernetes.io/name":"front","morlisk.dev/role":"service"}},
                  "spec":{"replicas":1,
                          "selector":{"matchLabels":{"app.kubernetes.io/name":"app"}},
                          "template":{"metadata":{
        "labels":{"app.kubernetes.io/name":"app","morlisk.dev/role":"service"}},
                                      "spec":{"containers":[{"name":"app","image":"app:1"}],
                                              "enableServiceLinks":false}}}})"));

  // With one annotation and one volume both optional keys appear: annotations on the pod template,
  // not on the Deployment's own metadata, and volumes in the pod spec.
  Value d = Deployment("front", "service", "app", c, {{"a", "1"}}, {J(R"({"name":"v"})")});
  EXPECT_EQ(*d.Find("spec")->Find("template")->Find("metadata")->Find("annotations"),
            J(R"({"a":"1"})"));
  EXPECT_EQ(*Pod(d).Find("volumes"), J(R"([{"name":"v"}])"));
}

TEST(BuildersTest, ServiceAndPorts) {
  Value node = Service("web", "service", "web", 80, 8080, 30080);
  EXPECT_EQ(node, J(R"({"apiVersion":"v1","kind":"Service",
      "metadata":{"name":"web",
        "labels":{"app.kubernetes.io/name":"web","morlisk.dev/role":"service"}},
      "spec":{"type":"NodePort","selector":{"app.kubernetes.io/name":"web"},
              "ports":[{"name":"main","port":80,"targetPort":8080,"nodePort":30080}]}})"));

  // A node port of 0 gives ClusterIP, and the list compared below shows that no nodePort key is
  // written.
  Value plain = Service("web", "infra", "web", 80, 80, 0);
  EXPECT_EQ(*plain.Find("spec")->Find("type"), Value("ClusterIP"));
  // Extra ports keep the order of the call, 9090 before 8080, and the empty call after it must
  // change nothing.
  AddPorts(plain, {9090, 8080});
  AddPorts(plain, {});
  EXPECT_EQ(*plain.Find("spec")->Find("ports"), J(R"([{"name":"main","port":80,"targetPort":80},
                  {"name":"p9090","port":9090,"targetPort":9090},
                  {"name":"p8080","port":8080,"targetPort":8080}])"));
}

TEST(BuildersTest, EnvList) {
  // Given as B, A and returned as A, B, because StringMap is ordered by key.
  EXPECT_EQ(EnvList({{"B", "2"}, {"A", "1"}}),
            J(R"([{"name":"A","value":"1"},{"name":"B","value":"2"}])"));
  // No entries still give a list, not a null.
  EXPECT_EQ(EnvList({}), J("[]"));
}

TEST(ResourcesTest, RequestsTable) {
  struct Case {
    std::string memory, cpu, want_memory, want_cpu;
  };
  // "3Mi" rounds down to 1Mi, while "1Gi" would halve to 0 and is held at 1. "1.5Gi" and "1e3" are
  // not digits followed by letters and stay as they are. The number of 23 nines does not fit a
  // 64-bit integer, so halving must work on the digits. "049m" keeps its zero because the request
  // copies the text of the limit.
  std::vector<Case> cases = {
      {"512Mi", "", "256Mi", "50m"},
      {"3Mi", "", "1Mi", "50m"},
      {"1Gi", "", "1Gi", "50m"},
      {"1", "", "1", "50m"},
      {"1.5Gi", "", "1.5Gi", "50m"},
      {"1e3", "", "1e3", "50m"},
      {"99999999999999999999999Mi", "", "49999999999999999999999Mi", "50m"},
      // Half of 0 would be 1Mi, above the limit: the request stays at the limit.
      {"0Mi", "", "0Mi", "50m"},
      {"512Mi", "20m", "256Mi", "20m"},
      {"512Mi", "049m", "256Mi", "049m"},
      {"512Mi", "500m", "256Mi", "50m"},
      {"512Mi", "1", "256Mi", "50m"},
      {"512Mi", "0.5", "256Mi", "50m"},
      // Below 50 millicores written as cores: the request follows the limit.
      {"512Mi", "0.02", "256Mi", "0.02"},
      {"512Mi", "0", "256Mi", "0"},
  };
  for (const Case& c : cases) {
    Value r = Resources(c.memory, c.cpu);
    EXPECT_EQ(*r.Find("requests")->Find("memory"), Value(c.want_memory)) << c.memory;
    EXPECT_EQ(*r.Find("requests")->Find("cpu"), Value(c.want_cpu)) << c.cpu;
    EXPECT_EQ(*r.Find("limits")->Find("memory"), Value(c.memory));
    const Value* cpu_limit = r.Find("limits")->Find("cpu");
    // An empty CPU limit must leave the key out altogether, not store an empty text.
    if (c.cpu.empty()) {
      EXPECT_EQ(cpu_limit, nullptr);
    } else {
      // ASSERT ends the test here on a null pointer, which the next line would dereference.
      ASSERT_NE(cpu_limit, nullptr);
      EXPECT_EQ(*cpu_limit, Value(c.cpu));
    }
  }
}

TEST(ResourcesTest, QuantityValue) {
  EXPECT_EQ(QuantityValue("512Mi"), 512.0L * 1024 * 1024);
  EXPECT_EQ(QuantityValue("20m"), 20e-3L);
  EXPECT_EQ(QuantityValue("1e3"), 1000.0L);
  EXPECT_EQ(QuantityValue(".5"), 0.5L);
  EXPECT_FALSE(QuantityValue("1 Gi"));
  // The suffix is matched whole, so "MB" is refused although "M" is a unit.
  EXPECT_FALSE(QuantityValue("512MB"));
  EXPECT_FALSE(QuantityValue(""));
  // An exponent with no digits before it is no quantity.
  EXPECT_FALSE(QuantityValue("e3"));
}

TEST(BuildersTest, FilesSplitsTextAndBytes) {
  // The map puts /etc/a.json before /etc/b.png, so the text becomes file-0 and the image bytes
  // file-1, whatever the order here. The length 6 is given because the bytes end in a zero byte,
  // where a plain literal would be cut off.
  auto [cm, volume] =
      Files("svc-files", "service",
            {{"/etc/b.png", std::string("\x89PNG\xff\x00", 6)}, {"/etc/a.json", "{\"a\": 1}"}});
  EXPECT_EQ(cm, J(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"svc-files",
        "labels":{"app.kubernetes.io/name":"svc-files","morlisk.dev/role":"service"}},
      "data":{"file-0":"{\"a\": 1}"},"binaryData":{"file-1":"iVBOR/8A"}})"));
  EXPECT_EQ(volume, J(R"({"name":"files","configMap":{"name":"svc-files",
      "items":[{"key":"file-0","path":"/etc/a.json"},{"key":"file-1","path":"/etc/b.png"}]}})"));

  // Without files, data stays as an empty map and items as an empty list, while binaryData is
  // absent.
  auto [empty, empty_volume] = Files("x", "service", {});
  EXPECT_EQ(*empty.Find("data"), J("{}"));
  EXPECT_EQ(empty.Find("binaryData"), nullptr);
  EXPECT_EQ(*empty_volume.Find("configMap")->Find("items"), J("[]"));
}

TEST(BuildersTest, NamespaceAndSecrets) {
  EXPECT_EQ(NamespaceObject("flow-a", "Orders", "abc"),
            J(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"flow-a",
                  "annotations":{"morlisk.dev/flow":"Orders","morlisk.dev/shape":"abc"}}})"));
  // Secret contents are expected as plain text under stringData, with no Base64 on this side.
  EXPECT_EQ(PullSecretObject("{}"),
            J(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"morlisk-registries"},
                  "type":"kubernetes.io/dockerconfigjson",
                  "stringData":{".dockerconfigjson":"{}"}})"));
  EXPECT_EQ(FlowSecretObject({{"TOKEN", "abcd"}}),
            J(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"morlisk-secrets"},
                  "stringData":{"TOKEN":"abcd"}})"));
  EXPECT_EQ(ConfigMap("c", "infra", {{"k", "v"}}),
            J(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c",
                  
        "labels":{"app.kubernetes.io/name":"c","morlisk.dev/role":"infra"}},"data":{"k":"v"}})"));
}

TEST(ReadersTest, ReadAndChange) {
  Value ns = NamespaceObject("flow-a", "Orders", "abc");
  EXPECT_EQ(Kind(ns), "Namespace");
  EXPECT_EQ(Name(ns), "flow-a");
  // NamespaceObject sets no labels, so the path to the role breaks off and reads as empty.
  EXPECT_EQ(Role(ns), "");
  EXPECT_EQ(Annotation(ns, kFlowAnnotation), "Orders");
  EXPECT_EQ(Annotation(ns, kEntrypointAnnotation), "");
  // Wrong types read like missing fields: a number as the kind, and below it a text where metadata
  // should be a map.
  EXPECT_EQ(Kind(J(R"({"kind":5})")), "");
  EXPECT_EQ(Name(J(R"({"metadata":"x"})")), "");

  // Written out as JSON, since objects.h declares no builder for a RoleBinding.
  Value binding = J(R"({"kind":"RoleBinding","metadata":{"name":"rb"},
                        "subjects":[{"kind":"ServiceAccount","name":"a"}]})");
  Value deploy = Deployment("d", "infra", "d", J("{}"), {}, {});
  EXPECT_EQ(Role(deploy), "infra");
  // The list holds copies, so the checks after Into and Recreate have to look at objects, not at
  // ns, binding and deploy.
  Objects objects = {ns, binding, deploy};
  Into(objects, "flow-b");
  EXPECT_EQ(objects[0].Find("metadata")->Find("namespace"), nullptr);
  EXPECT_EQ(*objects[1].Find("metadata")->Find("namespace"), Value("flow-b"));
  EXPECT_EQ(*objects[1].Find("subjects")->as_array()[0].Find("namespace"), Value("flow-b"));
  EXPECT_EQ(*objects[2].Find("metadata")->Find("namespace"), Value("flow-b"));

  Recreate(objects[2]);
  EXPECT_EQ(*objects[2].Find("spec")->Find("strategy"), J(R"({"type":"Recreate"})"));
  // Reads the pod spec after both changes, to see that setting the strategy left the rest of spec
  // in place.
  EXPECT_EQ(*Pod(objects[2]).Find("enableServiceLinks"), Value(false));
}

TEST(ToYAMLTest, Documents) {
  auto none = ToYAML({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  Objects one = {J(R"({"b":{"y":[1,"x"]},"a":true})")};
  auto single = ToYAML(one);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->find("---"), std::string::npos);
  // b comes first in the input but a opens the output at position 0, so this pins the order of the
  // keys too.
  EXPECT_EQ(single->find("a: true\n"), 0u) << *single;

  Objects two = {J(R"({"kind":"A"})"), J(R"({"kind":"B"})")};
  auto both = ToYAML(two);
  ASSERT_TRUE(both.ok());
  // The separator stands between documents only, neither before the first nor after the last.
  EXPECT_EQ(*both, "kind: A\n---\nkind: B\n");

  auto text = ToYAML({ConfigMap("c", "infra", {{"a", "é ü 日本"}})});
  ASSERT_TRUE(text.ok());
  // Characters outside ASCII must come out as they are, without escapes or quotes.
  EXPECT_NE(text->find("a: é ü 日本\n"), std::string::npos) << *text;

  auto bad = ToYAML({J(R"({"kind":"A"})"), Value("text")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "object 2 cannot be written as YAML: it is string, not a map");
}

// Texts that a YAML 1.1 reader would take for something else unless they are quoted.
const std::vector<std::string>& trickyTexts() {
  // Under YAML 1.1 "010" is octal 8, "12:30" is 750 in base 60 and "1:20:30" is 4830; "yes" and
  // "off" are booleans, "~" is null, and "<<" as a key merges maps. Others would break the syntax,
  // such as "*star", or change meaning, as "a #c" loses its comment. The long ones try line breaks
  // and blanks at the ends, which a block style can lose.
  static const std::vector<std::string> texts = {
      "1",
      "0",
      "010",
      "0x1F",
      "0o17",
      "1_000",
      "1e3",
      "1.5",
      "-1",
      "+1",
      ".5",
      ".inf",
      "-.Inf",
      ".nan",
      "384m",
      "12:30",
      "1:20:30",
      "2024-01-01",
      "2001-12-14t21:59:43.10-05:00",
      "yes",
      "No",
      "ON",
      "off",
      "y",
      "n",
      "Y",
      "true",
      "False",
      "null",
      "~",
      "Null",
      "",
      " lead",
      "trail ",
      "\ttab",
      "[ -e /var/lib/rabbitmq/.erlang.cookie ] && rabbitmqctl -q trace_on",
      "*star",
      "&anchor",
      "!tag",
      "- dash",
      "-",
      "--",
      "---",
      "...",
      "? q",
      "{x}",
      "%p",
      "@a",
      "`b",
      "a: b",
      "a:b",
      "a #c",
      "#c",
      "|",
      ">",
      "'",
      "\"",
      "<<",
      "=",
      ",",
      "a\\b",
      "é ü 日本",
      "line\u2028sep",
      "bell\x07",
      "tab\tin",
      "crlf\r\nend",
      "try { if (rs.status().myState !== 1) quit(1) } catch (e) {\n"
      "  rs.initiate({ _id: \"rs0\", members: [{ _id: 0, host: \"mongodb:27017\" }] }); quit(1) }",
      "include classpath(\"application.conf\")\nnode-address { protocol = http }\n",
      "two\n\nblank lines\n\n",
      "trailing spaces  \nnext",
      "  indented\nfirst",
      "\n",
  };
  return texts;
}

// Puts the texts in several places, because what needs quoting depends on the position: env and
// ConfigMap values, list items in args, and annotations, where a text is both key and value.
Objects trickyObjects() {
  StringMap env;
  int n = 0;
  // The number in the key is the text's index in trickyTexts, which helps to trace a failing
  // value.
  for (const std::string& t : trickyTexts()) env["V" + std::to_string(n++)] = t;
  Value container = J(R"({"name":"kafka","image":"apache/kafka:3.9.1"})");
  container["env"] = EnvList(env);
  container["args"] = Value(json::Array{});
  for (const std::string& t : trickyTexts()) container["args"].Push(Value(t));
  container["resources"] = Resources("384m", "");
  container["ports"] = J(R"([{"containerPort":9092}])");
  StringMap annotations;
  for (const std::string& t : trickyTexts()) {
    // The empty text is left out only here, where it would be a key; env, args and data still
    // carry it.
    if (!t.empty()) annotations[t] = t;
  }
  Value deploy = Deployment("kafka", "infra", "kafka", container, annotations, {});
  StringMap data;
  n = 0;
  for (const std::string& t : trickyTexts()) data["k" + std::to_string(n++)] = t;
  // The last object adds shapes the others lack, such as lists inside lists and a negative number.
  return {deploy, ConfigMap("tricky", "infra", data),
          Service("kafka", "infra", "kafka", 9092, 9092, 0),
          J(R"({"kind":"Empty","list":[],"map":{},"nested":[[],[{}],[1,[2]]],"n":-5,"b":false})")};
}

std::string readBackScript() {
  // With -c, sys.argv[1] is the first argument after the script. list() drains the lazy loader, so
  // the documents are all parsed before anything is printed. json.dumps escapes characters outside
  // ASCII by default, so the output does not hang on the child's locale.
  return "import json, sys, yaml\n"
         "docs = list(yaml.safe_load_all(open(sys.argv[1], encoding='utf-8')))\n"
         "print(json.dumps(docs))\n";
}

// kubectl reads YAML 1.1; PyYAML does too, so a text that comes back as the same tree from it
// reaches the API server as written.
TEST(ToYAMLTest, PythonYamlReadsTheSameTree) {
  Objects objects = trickyObjects();
  auto text = ToYAML(objects);
  ASSERT_TRUE(text.ok()) << text.error().Text();

  auto dir = base::MakeTempDir("k8s-yaml");
  ASSERT_TRUE(dir.ok());
  std::string file = *dir + "/objects.yaml";
  ASSERT_TRUE(base::WriteFile(file, *text).ok());

  base::Command cmd;
  cmd.program = "/usr/bin/python3";  // Debian's, with python3-yaml
  cmd.args = {"-c", readBackScript(), file};
  auto run = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  // A text that PyYAML refuses raises an exception and so a nonzero exit code; the whole YAML is
  // printed to find the spot.
  ASSERT_EQ(run->exit_code, 0) << run->err << "\n" << *text;
  auto back = json::Parse(run->out);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_TRUE(back->is_array());
  // ASSERT, because the loop below indexes both lists with the same i.
  ASSERT_EQ(back->as_array().size(), objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    // A text that came back as another type shows in the written form: "1" has quotes there and
    // the number 1 has none.
    EXPECT_EQ(json::Write(back->as_array()[i]), json::Write(objects[i])) << "document " << i;
  }
  (void)base::RemoveAll(*dir);
}

// Both lists are built from scratch, so this covers the builders as well as the writer.
TEST(ToYAMLTest, Deterministic) {
  auto first = ToYAML(trickyObjects());
  auto second = ToYAML(trickyObjects());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace morlisk::k8s
