/*
 * Builds Kubernetes objects as JSON-like trees, reads fields back from them, changes them in place
 * and writes them out as YAML. The builders share metadata() for the name and the two labels, and
 * a Deployment and a Service meet through the app name: one puts it on the pods, the other selects
 * by it. Resources works on quantities as text and turns to QuantityValue only to compare a
 * request with its limit. Changes through AddPorts, Pod, Recreate or Into must come before ToYAML,
 * whose text does not follow the trees afterwards.
 */
#include "k8s/objects.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"
#include "yaml/yaml.h"

namespace morlisk::k8s {

namespace {

// Stops the program: the caller handed in an object that no builder makes.
[[noreturn]] void programmingError(std::string_view what) {
  std::fprintf(stderr, "k8s: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

Value textMap(const StringMap& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.emplace(k, Value(v));
  return Value(std::move(o));
}

// Follows the keys one level at a time and gives nullptr at the first one missing. The pointer
// leads into v, so it is good only while v lives unchanged.
const Value* path(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* at = &v;
  for (std::string_view key : keys) {
    at = at->Find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Treats a missing field and one that is no text alike: {"kind": 5} read at kind gives "", so
// callers need no null check.
std::string textAt(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* at = path(v, keys);
  if (at == nullptr || !at->is_string()) return "";
  return at->as_string();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The quantity pattern ^(\d+)([A-Za-z]*)$: the number and the unit.
std::optional<std::pair<std::string, std::string>> splitQuantity(std::string_view q) {
  size_t i = 0;
  while (i < q.size() && isDigit(q[i])) ++i;
  // At least one digit is required, so halfDigits is not handed an empty text.
  if (i == 0) return std::nullopt;
  // One character that is no letter rejects the whole text: "1.5Gi" fails at the dot and "1e3" at
  // the 3.
  for (size_t j = i; j < q.size(); ++j) {
    if (!isLetter(q[j])) return std::nullopt;
  }
  return std::make_pair(std::string(q.substr(0, i)), std::string(q.substr(i)));
}

// Half of a decimal number written in digits, by long division (no overflow for any length).
std::string halfDigits(const std::string& digits) {
  std::string out;
  // Tracing "512": 5 gives 2 carry 1, then 11 gives 5 carry 1, then 12 gives 6, so "256". A carry
  // left at the end is dropped, which rounds "3" down to "1".
  int carry = 0;
  for (char c : digits) {
    int d = carry * 10 + (c - '0');
    out.push_back(static_cast<char>('0' + d / 2));
    carry = d % 2;
  }
  // The division can leave leading zeros, as "100" gives "050". A result of zeros alone becomes
  // "0", the form halfOf tests for.
  size_t nz = out.find_first_not_of('0');
  return nz == std::string::npos ? "0" : out.substr(nz);
}

// Whether the request would ask for more than the limit; unreadable quantities are left alone.
bool above(const std::string& request, const std::string& limit) {
  auto r = QuantityValue(request);
  auto l = QuantityValue(limit);
  return r && l && *r > *l;
}

}  // namespace

Value metadata(const std::string& name, const std::string& role) {
  return Value(json::Object{
      {"name", Value(name)},
      {"labels", Value(json::Object{{kNameLabel, Value(name)}, {kRoleLabel, Value(role)}})},
  });
}

// The labels of the Deployment itself carry name, while the selector and the pod template both
// carry app. Those two must stay equal, since the API server refuses a Deployment whose selector
// does not match its template.
Value Deployment(const std::string& name, const std::string& role, const std::string& app,
                 Value container, const StringMap& annotations, const json::Array& volumes) {
  json::Object pod_meta{
      {"labels", Value(json::Object{{kNameLabel, Value(app)}, {kRoleLabel, Value(role)}})}};
  if (!annotations.empty()) pod_meta.emplace("annotations", textMap(annotations));
  // By default Kubernetes adds environment variables for the Services of the namespace to a pod;
  // turning the links off keeps them out of the container's env.
  json::Object pod{
      {"containers", Value(json::Array{std::move(container)})},
      {"enableServiceLinks", Value(false)},
  };
  if (!volumes.empty()) pod.emplace("volumes", Value(volumes));
  return Value(json::Object{
      {"apiVersion", Value("apps/v1")},
      {"kind", Value("Deployment")},
      {"metadata", metadata(name, role)},
      {"spec",
       Value(json::Object{
           {"replicas", Value(int64_t{1})},
           {"selector",
            Value(json::Object{{"matchLabels", Value(json::Object{{kNameLabel, Value(app)}})}})},
           {"template", Value(json::Object{{"metadata", Value(std::move(pod_meta))},
                                           {"spec", Value(std::move(pod))}})},
       })},
  });
}

Value Service(const std::string& name, const std::string& role, const std::string& app,
              int64_t port, int64_t target_port, int64_t node_port) {
  // Clients connect to port and the traffic goes on to target_port in the pod. The port has a name
  // because Kubernetes demands one as soon as AddPorts adds a second.
  json::Object main{
      {"name", Value("main")}, {"port", Value(port)}, {"targetPort", Value(target_port)}};
  // This test and the one that picks the type below must agree, because a ClusterIP Service may
  // not have a nodePort.
  if (node_port > 0) main.emplace("nodePort", Value(node_port));
  return Value(json::Object{
      {"apiVersion", Value("v1")},
      {"kind", Value("Service")},
      {"metadata", metadata(name, role)},
      {"spec", Value(json::Object{
                   {"type", Value(node_port > 0 ? "NodePort" : "ClusterIP")},
                   {"selector", Value(json::Object{{kNameLabel, Value(app)}})},
                   {"ports", Value(json::Array{Value(std::move(main))})},
               })},
  });
}

void AddPorts(Value& service, const std::vector<int64_t>& ports) {
  if (ports.empty()) return;
  // Bound by reference, so the pushes land in the caller's Service, behind "main" and in the order
  // given.
  Value& list = service["spec"]["ports"];
  for (int64_t p : ports) {
    list.Push(Value(json::Object{
        {"name", Value("p" + std::to_string(p))}, {"port", Value(p)}, {"targetPort", Value(p)}}));
  }
}

Value EnvList(const StringMap& env) {
  json::Array list;
  for (const auto& [name, value] : env) {
    list.push_back(Value(json::Object{{"name", Value(name)}, {"value", Value(value)}}));
  }
  return Value(std::move(list));
}

// Only the digits change and the unit stays. "1Gi" halves to "0" and is raised back to "1Gi";
// "0Mi" is raised to "1Mi", above its input, which Resources has to correct.
std::string halfOf(const std::string& quantity) {
  auto parts = splitQuantity(quantity);
  if (!parts) return quantity;
  std::string half = halfDigits(parts->first);
  if (half == "0") half = "1";
  return half + parts->second;
}

// Reads a sign, digits with an optional fraction, and a suffix that must match as a whole. "1E" is
// 10 to the power 18, but "1E3" matches no unit and is read as an exponent, giving 1000.
std::optional<long double> QuantityValue(std::string_view q) {
  size_t i = 0;
  bool negative = false;
  if (i < q.size() && (q[i] == '+' || q[i] == '-')) negative = q[i++] == '-';
  size_t start = i;
  while (i < q.size() && isDigit(q[i])) ++i;
  size_t int_end = i;
  size_t frac_digits = 0;
  if (i < q.size() && q[i] == '.') {
    ++i;
    while (i < q.size() && isDigit(q[i])) ++i, ++frac_digits;
  }
  // Digits are needed on at least one side of the dot: ".5" and "5." pass, "." and "e3" do not.
  if (int_end == start && frac_digits == 0) return std::nullopt;
  // strtold gets the digits and the dot without the suffix, because it would otherwise take in the
  // exponent of "1e3" itself.
  long double number = std::strtold(std::string(q.substr(start, i - start)).c_str(), nullptr);
  std::string_view suffix = q.substr(i);

  static const std::pair<std::string_view, long double> kUnits[] = {
      {"", 1},
      {"n", 1e-9L},
      {"u", 1e-6L},
      {"m", 1e-3L},
      {"k", 1e3L},
      {"M", 1e6L},
      {"G", 1e9L},
      {"T", 1e12L},
      {"P", 1e15L},
      {"E", 1e18L},
      {"Ki", 1024.0L},
      {"Mi", 1048576.0L},
      {"Gi", 1073741824.0L},
      {"Ti", 1099511627776.0L},
      {"Pi", 1125899906842624.0L},
      {"Ei", 1152921504606846976.0L},
  };
  long double scale = 0;
  bool known = false;
  for (const auto& [unit, factor] : kUnits) {
    if (suffix == unit) {
      scale = factor;
      known = true;
      break;
    }
  }
  if (!known) {
    // A decimal exponent: e or E, an optional sign and digits.
    if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return std::nullopt;
    size_t j = 1;
    if (suffix[j] == '+' || suffix[j] == '-') ++j;
    if (j >= suffix.size()) return std::nullopt;
    for (size_t k = j; k < suffix.size(); ++k) {
      if (!isDigit(suffix[k])) return std::nullopt;
    }
    // The slice keeps its sign, which strtold reads: "2e-3" has the scale 0.001 and the value
    // 0.002.
    scale = std::pow(10.0L, std::strtold(std::string(suffix.substr(1)).c_str(), nullptr));
  }
  long double v = number * scale;
  return negative ? -v : v;
}

Value Resources(const std::string& memory, const std::string& cpu) {
  std::string memory_request = halfOf(memory);
  // Needed for a limit such as "0Mi", where halfOf gives "1Mi"; Kubernetes refuses a request above
  // its limit.
  if (above(memory_request, memory)) memory_request = memory;

  std::string cpu_request = "50m";
  if (!cpu.empty()) {
    if (auto parts = splitQuantity(cpu); parts && parts->second == "m") {
      std::string digits = parts->first;
      // Leading zeros go first so that the length tells the size: "049" becomes "49".
      size_t nz = digits.find_first_not_of('0');
      digits = nz == std::string::npos ? "0" : digits.substr(nz);
      // The length is tested before std::stoi, which throws on a number too large for an int.
      // "049m" passes both tests and is copied as written; "500m" has three digits and leaves the
      // request at "50m".
      if (digits.size() <= 2 && std::stoi(digits) < 50) cpu_request = cpu;
    }
    // A limit written otherwise (as in "0.02") still caps the request.
    if (above(cpu_request, cpu)) cpu_request = cpu;
  }

  json::Object limits{{"memory", Value(memory)}};
  // Without a CPU limit the key is left out, so the container may use spare CPU beyond its
  // request.
  if (!cpu.empty()) limits.emplace("cpu", Value(cpu));
  return Value(json::Object{
      {"requests",
       Value(json::Object{{"memory", Value(memory_request)}, {"cpu", Value(cpu_request)}})},
      {"limits", Value(std::move(limits))},
  });
}

std::pair<Value, Value> Files(const std::string& name, const std::string& role,
                              const StringMap& files) {
  json::Object data;
  json::Object binary;
  json::Array items;
  int n = 0;
  for (const auto& [file_path, content] : files) {
    // A path cannot be a ConfigMap key, since keys allow no slash. The number follows the map's
    // order, so a new file can shift the keys after it; items is filled in the same pass and keeps
    // key and path together.
    std::string key = "file-" + std::to_string(n++);
    if (base::ValidUtf8(content)) {
      data.emplace(key, Value(content));
    } else {
      binary.emplace(key, Value(base::Base64Encode(content)));
    }
    items.push_back(Value(json::Object{{"key", Value(key)}, {"path", Value(file_path)}}));
  }
  json::Object config_map{
      {"apiVersion", Value("v1")},
      {"kind", Value("ConfigMap")},
      {"metadata", metadata(name, role)},
      {"data", Value(std::move(data))},
  };
  // data is written even when empty, binaryData only when some file needs it.
  if (!binary.empty()) config_map.emplace("binaryData", Value(std::move(binary)));
  Value volume(json::Object{
      {"name", Value("files")},
      {"configMap", Value(json::Object{{"name", Value(name)}, {"items", Value(std::move(items))}})},
  });
  return {Value(std::move(config_map)), std::move(volume)};
}

Value ConfigMap(const std::string& name, const std::string& role, const StringMap& data) {
  return Value(json::Object{
      {"apiVersion", Value("v1")},
      {"kind", Value("ConfigMap")},
      {"metadata", metadata(name, role)},
      {"data", textMap(data)},
  });
}

Value NamespaceObject(const std::string& ns, const std::string& flow, const std::string& shape) {
  return Value(json::Object{
      {"apiVersion", Value("v1")},
      {"kind", Value("Namespace")},
      {"metadata", Value(json::Object{
                       {"name", Value(ns)},
                       {"annotations", Value(json::Object{{kFlowAnnotation, Value(flow)},
                                                          {kShapeAnnotation, Value(shape)}})},
                   })},
  });
}

// stringData takes plain text and the API server does the Base64 step that the data field would
// need.
Value PullSecretObject(const std::string& docker_config) {
  return Value(json::Object{
      {"apiVersion", Value("v1")},
      {"kind", Value("Secret")},
      {"metadata", Value(json::Object{{"name", Value(kPullSecretName)}})},
      {"type", Value("kubernetes.io/dockerconfigjson")},
      {"stringData", Value(json::Object{{".dockerconfigjson", Value(docker_config)}})},
  });
}

Value FlowSecretObject(const StringMap& data) {
  return Value(json::Object{
      {"apiVersion", Value("v1")},
      {"kind", Value("Secret")},
      {"metadata", Value(json::Object{{"name", Value(kFlowSecretName)}})},
      {"stringData", textMap(data)},
  });
}

std::string Kind(const Value& object) { return textAt(object, {"kind"}); }
std::string Name(const Value& object) { return textAt(object, {"metadata", "name"}); }
std::string Role(const Value& object) { return textAt(object, {"metadata", "labels", kRoleLabel}); }
std::string Annotation(const Value& object, std::string_view key) {
  return textAt(object, {"metadata", "annotations", key});
}

// A missing pod spec ends the program and is not reported as an error, so pass only values shaped
// like those of Deployment(). The reference leads into the argument.
const Value& Pod(const Value& deployment) {
  const Value* pod = path(deployment, {"spec", "template", "spec"});
  if (pod == nullptr || !pod->is_object()) programmingError("a Deployment without a pod spec");
  return *pod;
}

Value& Pod(Value& deployment) {
  // The cast is allowed because the deployment came in as non-const; it lets both overloads share
  // one check.
  return const_cast<Value&>(Pod(static_cast<const Value&>(deployment)));
}

void Into(Objects& objects, const std::string& ns) {
  for (Value& o : objects) {
    // A Namespace is itself cluster-wide and belongs to no namespace.
    if (Kind(o) == "Namespace") continue;
    const Value* meta = o.Find("metadata");
    if (meta == nullptr || !meta->is_object()) programmingError("an object without metadata");
    o["metadata"]["namespace"] = Value(ns);
    if (const Value* subjects = o.Find("subjects"); subjects != nullptr && subjects->is_array()) {
      // Find gives a const pointer, so the list is reached again through operator[] to change it.
      // Entries that are no maps are passed over.
      for (Value& s : o["subjects"].as_array()) {
        if (s.is_object()) s["namespace"] = Value(ns);
      }
    }
  }
}

void Recreate(Value& deployment) {
  // A rolling update may start the new pod while the old one still runs; Recreate ends the old one
  // first. A strategy already set is replaced.
  deployment["spec"]["strategy"] = Value(json::Object{{"type", Value("Recreate")}});
}

base::Result<std::string> ToYAML(const Objects& objects) {
  std::string out;
  for (size_t i = 0; i < objects.size(); ++i) {
    // One bad entry fails the whole call and drops the text gathered so far. The message counts
    // from 1, so index 1 is reported as object 2.
    if (!objects[i].is_object()) {
      return base::Errorf("object %d cannot be written as YAML: it is %s, not a map", i + 1,
                          objects[i].TypeName());
    }
    if (i > 0) out += "---\n";
    std::string doc = yaml::Write(objects[i]);
    // The separator must start on its own line, so a document without a final line break gets one.
    if (!doc.empty() && doc.back() != '\n') doc += '\n';
    out += doc;
  }
  return out;
}

}  // namespace morlisk::k8s
