/*
 * Tests the moving of secrets and the reading of memory quantities, mostly through tables. Each
 * TakeSecrets row holds the objects before and after as JSON text together with the entries that
 * should end up in the Secret, and one test body runs them all. Small helpers put the Deployments
 * together, so a row shows only what matters to it. Quantities have a table of their own, and a
 * single test covers the sum over several objects.
 */
#include "render/secrets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <string>

#include "json/value.h"

namespace morlisk::render {
namespace {

using k8s::Value;

// Bad JSON in a row is reported with its text, and the test goes on with an empty value.
Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

struct TakeRow {
  std::string name;
  // The objects before and after, as JSON lists.
  std::string before;
  std::string after;
  // The expected entries of the Secret, with placeholders still unfilled, since TakeSecrets moves
  // texts and does not look secrets up.
  StringMap taken;
};

// Lets GoogleTest name a failing row instead of dumping its bytes.
void PrintTo(const TakeRow& row, std::ostream* os) { *os << row.name; }

class TakeSecretsTable : public ::testing::TestWithParam<TakeRow> {};

TEST_P(TakeSecretsTable, MovesWhatNamesASecret) {
  const TakeRow& row = GetParam();
  // TakeSecrets changes its argument, so the parsed list is kept in a variable and compared after
  // the call.
  Objects objects = Parse(row.before).as_array();
  EXPECT_EQ(TakeSecrets(objects, "1700000000000"), row.taken);
  // Both sides go through the same parser and writer, so the spacing used in a row's JSON has no
  // effect on the result.
  EXPECT_EQ(json::Write(Value(objects)), json::Write(Parse(row.after)));
}

// A Deployment D with the given containers, pod annotations and volumes.
std::string Deployment(const std::string& name, const std::string& containers,
                       const std::string& annotations = "", const std::string& volumes = "") {
  // Without annotations the metadata is still there as an empty object. A row that expects no
  // stamp thus also proves that no empty annotations member was added.
  std::string meta = annotations.empty() ? "{}" : R"({"annotations":)" + annotations + "}";
  std::string pod =
      R"({"containers":)" + containers + (volumes.empty() ? "" : R"(,"volumes":)" + volumes) + "}";
  return R"({"kind":"Deployment","metadata":{"name":")" + name +
         R"("},"spec":{"template":{"metadata":)" + meta + R"(,"spec":)" + pod + "}}}";
}

const char kRef[] = R"({"secretKeyRef":{"key":"%s","name":"morlisk-secrets"}})";

// Fills in the key by plain replacement: Ref("job.T") is the reference to the entry job.T of the
// flow's Secret.
std::string Ref(const std::string& key) {
  std::string s = kRef;
  return s.replace(s.find("%s"), 2, key);
}

// The volume that the mounts start from. It stays in the pod after a move, because files that name
// no secret are still read through it.
const char kFilesVolume[] = R"({"configMap":{"name":"orders-files"},"name":"files"})";
const char kSecretVolume[] = R"({"name":"secret-files","secret":{"secretName":"morlisk-secrets"}})";

std::vector<TakeRow> Rows() {
  // Only file-1 names a secret; the placeholder in file-0 is for infrastructure and must stay in
  // the ConfigMap. The spaces inside the braces show that both spellings are recognized.
  std::string config_before =
      R"({"kind":"ConfigMap","metadata":{"name":"orders-files"},"data":{"file-0":"port: {{infra.kafka.port}}","file-1":"key: {{ secret.TOKEN }}"}})";
  std::string config_after =
      R"({"kind":"ConfigMap","metadata":{"name":"orders-files"},"data":{"file-0":"port: {{infra.kafka.port}}"}})";
  // The two mounts differ only in path and file, so the row shows that the choice is made for each
  // file and not for the whole volume.
  std::string mounts_before =
      R"([{"name":"files","mountPath":"/a","subPath":"file-0","readOnly":true},{"name":"files","mountPath":"/b","subPath":"file-1","readOnly":true}])";
  // The moved mount keeps its path and its readOnly mark and changes just its volume and subPath,
  // where the file's key in the Secret now stands.
  std::string mounts_after =
      R"([{"name":"files","mountPath":"/a","subPath":"file-0","readOnly":true},{"name":"secret-files","mountPath":"/b","subPath":"orders-files.file-1","readOnly":true}])";
  std::string annotations = R"({"morlisk.dev/image":"sha256:1","morlisk.dev/files":"ab"})";
  // The stamp joins the annotations already there without pushing any out.
  std::string annotations_after =
      R"({"morlisk.dev/files":"ab","morlisk.dev/image":"sha256:1","morlisk.dev/secrets":"1700000000000"})";
  // The rows go from a single env value, through files, to pods that must not change. In the
  // first, MODE holds a placeholder too, but not one for a secret, so it stays a plain value
  // beside the API_URL that moves. In the row with two containers, the second finds file-1 already
  // gone from the ConfigMap and must still be pointed at the Secret.
  return {
      {"EnvValue",
       "[" +
           Deployment(
               "orders",
               R"([{"name":"orders","env":[{"name":"API_URL","value":"https://{{secret.API_HOST}}/v1"},{"name":"MODE","value":"{{url}}"}]}])") +
           "]",
       "[" +
           Deployment("orders",
                      R"([{"name":"orders","env":[{"name":"API_URL","valueFrom":)" +
                          Ref("orders.API_URL") + R"(},{"name":"MODE","value":"{{url}}"}]}])",
                      R"({"morlisk.dev/secrets":"1700000000000"})") +
           "]",
       {{"orders.API_URL", "https://{{secret.API_HOST}}/v1"}}},
      {"MountedFileBesideImageAndFiles",
       "[" + config_before + "," +
           Deployment("orders", R"([{"name":"orders","volumeMounts":)" + mounts_before + "}]",
                      annotations, std::string("[") + kFilesVolume + "]") +
           "]",
       "[" + config_after + "," +
           Deployment("orders", R"([{"name":"orders","volumeMounts":)" + mounts_after + "}]",
                      annotations_after,
                      std::string("[") + kFilesVolume + "," + kSecretVolume + "]") +
           "]",
       {{"orders-files.file-1", "key: {{ secret.TOKEN }}"}}},
      // Two containers that mount a moved file share one volume and both read the Secret.
      {"OneVolumePerPod",
       "[" + config_before + "," +
           Deployment(
               "orders",
               R"([{"name":"a","volumeMounts":[{"name":"files","mountPath":"/b","subPath":"file-1"}]},{"name":"b","volumeMounts":[{"name":"files","mountPath":"/c","subPath":"file-1"}]}])") +
           "]",
       "[" + config_after + "," +
           Deployment(
               "orders",
               R"([{"name":"a","volumeMounts":[{"name":"secret-files","mountPath":"/b","subPath":"orders-files.file-1"}]},{"name":"b","volumeMounts":[{"name":"secret-files","mountPath":"/c","subPath":"orders-files.file-1"}]}])",
               R"({"morlisk.dev/secrets":"1700000000000"})",
               std::string("[") + kSecretVolume + "]") +
           "]",
       {{"orders-files.file-1", "key: {{ secret.TOKEN }}"}}},
      {"NothingNamesASecret",
       "[" +
           Deployment(
               "orders",
               R"([{"name":"orders","env":[{"name":"MODE","value":"{{url}}"},{"name":"N","value":"plain"}]}])",
               annotations) +
           "]",
       "[" +
           Deployment(
               "orders",
               R"([{"name":"orders","env":[{"name":"MODE","value":"{{url}}"},{"name":"N","value":"plain"}]}])",
               annotations) +
           "]",
       {}},
      // An existing annotation of the same key wins over the stamp.
      {"OldAnnotationsWin",
       "[" +
           Deployment("job", R"([{"name":"job","env":[{"name":"T","value":"{{secret.T}}"}]}])",
                      R"({"morlisk.dev/secrets":"earlier"})") +
           "]",
       "[" +
           Deployment("job",
                      R"([{"name":"job","env":[{"name":"T","valueFrom":)" + Ref("job.T") + "}]}]",
                      R"({"morlisk.dev/secrets":"earlier"})") +
           "]",
       {{"job.T", "{{secret.T}}"}}},
  };
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Objects, TakeSecretsTable, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

// The last three objects must add nothing: a Deployment without a spec, and a ConfigMap and a
// Service that carry limits but are of another kind. The container without limits counts as 0 and
// does not stop the sum.
TEST(Memory, AddsTheLimitsOfEveryContainerOfDeployments) {
  Objects objects = Parse(R"([
    {"kind":"Deployment","spec":{"template":{"spec":{"containers":[
      {"resources":{"limits":{"memory":"128Mi"}}}]}}}},
    {"kind":"Deployment","spec":{"template":{"spec":{"containers":[
      {"resources":{"limits":{"memory":"512Mi"}}}, {"name":"no limits"}]}}}},
    {"kind":"Deployment","metadata":{"name":"no pod"}},
    {"kind":"ConfigMap","resources":{"limits":{"memory":"1Gi"}}},
    {"kind":"Service","spec":{"template":{"spec":{"containers":[
      {"resources":{"limits":{"memory":"1Gi"}}}]}}}}])")
                        .as_array();
  // 128Mi and 512Mi make 640Mi, which is 640 x 1048576 bytes.
  EXPECT_EQ(Memory(objects), 671088640);
}

// The flag tells a readable zero from a text that could not be read: "1e-3" gives 0 and true,
// "abc" gives 0 and false.
struct BytesRow {
  std::string text;
  int64_t bytes;
  bool read;
};

class BytesTable : public ::testing::TestWithParam<BytesRow> {};

// Number and flag are compared as one pair, so a right number with a wrong flag fails as well.
TEST_P(BytesTable, ReadsKubernetesQuantities) {
  EXPECT_EQ(Bytes(GetParam().text), std::make_pair(GetParam().bytes, GetParam().read));
}

// Some rows sit on an edge. 8Ei is 2^63, one more than the largest int64_t, and so gives that
// largest number. 1500m and 1.5 are cut down to 1 rather than rounded up. ".5Ki" is 5 x 1024 / 10,
// which is 512. " 1Mi" shows that blanks are not skipped.
INSTANTIATE_TEST_SUITE_P(
    Quantities, BytesTable,
    ::testing::Values(
        BytesRow{"512Mi", 536870912, true}, BytesRow{"1.5Gi", 1610612736, true},
        BytesRow{"100k", 100000, true}, BytesRow{"64", 64, true}, BytesRow{"2Ki", 2048, true},
        BytesRow{"1M", 1000000, true}, BytesRow{"1G", 1000000000, true},
        BytesRow{"1T", 1000000000000, true}, BytesRow{"1Ti", 1099511627776, true},
        // Every other suffix a Kubernetes quantity may have, and exponents.
        BytesRow{"1Pi", 1125899906842624, true}, BytesRow{"2Ei", 2305843009213693952, true},
        BytesRow{"8Ei", std::numeric_limits<int64_t>::max(), true},
        BytesRow{"1E", 1000000000000000000, true}, BytesRow{"3P", 3000000000000000, true},
        BytesRow{"1000000000000m", 1000000000, true}, BytesRow{"1500m", 1, true},
        BytesRow{"5e6", 5000000, true}, BytesRow{"1.5", 1, true}, BytesRow{"abc", 0, false},
        BytesRow{"", 0, false}, BytesRow{"-1Mi", 0, false}, BytesRow{"1Xi", 0, false},
        BytesRow{" 1Mi", 0, false}, BytesRow{"1e5000", std::numeric_limits<int64_t>::max(), true},
        BytesRow{"1e-3", 0, true}, BytesRow{".5Ki", 512, true}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so other characters become
      // underscores. That alone would give "-1Mi" and " 1Mi" the same name, which the index at the
      // end prevents; "1.5Gi" becomes q1_5Gi_1.
      std::string name;
      // The cast is needed because isalnum is undefined for negative values, which a plain char
      // may have.
      for (char c : info.param.text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return "q" + name + "_" + std::to_string(info.index);
    });

}  // namespace
}  // namespace morlisk::render
