/*
 * Moves secret-bearing texts out of rendered objects and adds up the memory their Deployments may
 * use. TakeSecrets first indexes the ConfigMaps, then goes through the Deployments container by
 * container, with takeFiles handling mounted files and its own loop handling env values; both fill
 * one result map and leave references behind. It works through pointers into the object list, so
 * the list must not grow or shrink meanwhile. Memory is separate and read-only, and relies on
 * Bytes to turn each limit into a number.
 */
#include "render/secrets.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

#include "secret/secret.h"

namespace morlisk::render {
namespace {

using k8s::Value;

// A missing or non-string value counts as naming no secret, so callers can pass the result of Find
// directly.
bool NamesSecret(const Value* text) {
  return text != nullptr && text->is_string() && !secret::Names({text->as_string()}).empty();
}

Value SecretRef(const std::string& key) {
  return Value(json::Object{
      {"secretKeyRef",
       Value(json::Object{{"name", Value(k8s::kFlowSecretName)}, {"key", Value(key)}})}});
}

// The member of an object that is a list, or nullptr.
Value* ListAt(Value& v, const std::string& key) {
  if (!v.is_object()) return nullptr;
  auto& members = v.as_object();
  auto it = members.find(key);
  return it != members.end() && it->second.is_array() ? &it->second : nullptr;
}

// Like ListAt, it gives a pointer into the tree itself, so writing through it changes the object.
Value* ObjectAt(Value& v, const std::string& key) {
  if (!v.is_object()) return nullptr;
  auto& members = v.as_object();
  auto it = members.find(key);
  return it != members.end() && it->second.is_object() ? &it->second : nullptr;
}

// spec.template.spec of a Deployment, or nullptr when it has none.
Value* PodOf(Value& deployment) {
  Value* spec = ObjectAt(deployment, "spec");
  Value* tmpl = spec != nullptr ? ObjectAt(*spec, "template") : nullptr;
  return tmpl != nullptr ? ObjectAt(*tmpl, "spec") : nullptr;
}

const Value* Member(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* at = &v;
  for (std::string_view key : keys) {
    at = at->Find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace

// The deployment must have a pod spec if a file is to move, as the volume is added there.
// TakeSecrets ensures this by taking the container from that same spec.
bool takeFiles(Value& deployment, Value& container, Value* data, StringMap& result) {
  Value* mounts = ListAt(container, "volumeMounts");
  if (data == nullptr || mounts == nullptr) return false;
  std::string name = k8s::Name(deployment);
  bool moved = false;
  for (Value& mount : mounts->as_array()) {
    const Value* mount_name = mount.Find("name");
    const Value* sub_path = mount.Find("subPath");
    // Only mounts of single files from the volume "files" qualify; a mount without a subPath names
    // no one file that could be moved.
    if (mount_name == nullptr || !mount_name->is_string() || mount_name->as_string() != "files" ||
        sub_path == nullptr || !sub_path->is_string()) {
      continue;
    }
    std::string file_key = sub_path->as_string();
    // For the Deployment orders and file-1 this is "orders-files.file-1", which keeps the files of
    // different Deployments apart in the one Secret.
    std::string key = name + "-files." + file_key;
    const Value* text = data->Find(file_key);
    // Another container of the pod may have moved the same file already.
    bool taken = text == nullptr && result.count(key) > 0;
    if (!taken && !NamesSecret(text)) continue;
    if (!taken) {
      // The text must be copied before the erase, which destroys what the pointer refers to.
      result[key] = text->as_string();
      data->as_object().erase(file_key);
    }
    // Only volume and subPath change; the path inside the container stays, so the program finds
    // its file where it was.
    mount["name"] = Value(kSecretFilesVolume);
    mount["subPath"] = Value(key);
    moved = true;
  }
  if (!moved) return false;
  // One volume per pod, however many of its containers had files moved.
  Value* pod = PodOf(deployment);
  // Indexing creates the member when the pod has no volumes yet, and the Push below then makes it
  // a list.
  Value& volumes = (*pod)["volumes"];
  bool present = false;
  if (volumes.is_array()) {
    for (const Value& v : volumes.as_array()) {
      const Value* n = v.Find("name");
      present = present || (n != nullptr && n->is_string() && n->as_string() == kSecretFilesVolume);
    }
  }
  if (!present) {
    volumes.Push(Value(json::Object{
        {"name", Value(kSecretFilesVolume)},
        {"secret", Value(json::Object{{"secretName", Value(k8s::kFlowSecretName)}})},
    }));
  }
  return true;
}

StringMap TakeSecrets(Objects& objects, const std::string& stamp) {
  // The ConfigMaps are collected in a pass of their own, so a Deployment finds its files whether
  // its ConfigMap stands before or after it.
  std::map<std::string, Value*> config_data;
  for (Value& o : objects) {
    if (k8s::Kind(o) != "ConfigMap") continue;
    if (Value* data = ObjectAt(o, "data")) config_data[k8s::Name(o)] = data;
  }
  StringMap result;
  for (Value& o : objects) {
    if (k8s::Kind(o) != "Deployment") continue;
    Value* pod = PodOf(o);
    Value* containers = pod != nullptr ? ListAt(*pod, "containers") : nullptr;
    if (containers == nullptr) continue;
    std::string name = k8s::Name(o);
    auto files = config_data.find(name + "-files");
    Value* data = files != config_data.end() ? files->second : nullptr;
    bool moved = false;
    for (Value& container : containers->as_array()) {
      // The call stands on the left of the "or" on purpose: the other way round, containers after
      // the first move would be skipped.
      moved = takeFiles(o, container, data, result) || moved;
      Value* env = ListAt(container, "env");
      if (env == nullptr) continue;
      for (Value& entry : env->as_array()) {
        const Value* variable = entry.Find("name");
        const Value* value = entry.Find("value");
        // An entry that already uses valueFrom has no value and is passed over here.
        if (variable == nullptr || !variable->is_string() || !NamesSecret(value)) continue;
        std::string key = name + "." + variable->as_string();
        result[key] = value->as_string();
        // Kubernetes refuses an env entry with both value and valueFrom, so the text goes before
        // the reference is set.
        entry.as_object().erase("value");
        entry["valueFrom"] = SecretRef(key);
        moved = true;
      }
    }
    if (!moved) continue;
    Value& meta = o["spec"]["template"]["metadata"];
    // The annotation is part of the pod template, so a new stamp makes Kubernetes replace the
    // pods, which read env values only at start. Old annotations are copied over it, so one with
    // the same key stays.
    json::Object annotations{{k8s::kLabelPrefix + std::string("/secrets"), Value(stamp)}};
    if (Value* old = ObjectAt(meta, "annotations")) {
      for (auto& [key, value] : old->as_object()) annotations[key] = value;
    }
    meta["annotations"] = Value(std::move(annotations));
  }
  return result;
}

int64_t Memory(const Objects& objects) {
  int64_t total = 0;
  for (const Value& o : objects) {
    if (k8s::Kind(o) != "Deployment") continue;
    const Value* containers = Member(o, {"spec", "template", "spec", "containers"});
    if (containers == nullptr || !containers->is_array()) continue;
    for (const Value& c : containers->as_array()) {
      const Value* memory = Member(c, {"resources", "limits", "memory"});
      if (memory == nullptr || !memory->is_string()) continue;
      // An unreadable limit comes back as 0 and adds nothing. As Bytes never gives a negative
      // number, the sum can only overflow upwards.
      int64_t bytes = Bytes(memory->as_string()).first;
      // A sum beyond the range stays at the largest number rather than wrapping to a small one.
      total = bytes > std::numeric_limits<int64_t>::max() - total
                  ? std::numeric_limits<int64_t>::max()
                  : total + bytes;
    }
  }
  return total;
}

// Collects the digits without their point and corrects by powers: "1.5Gi" becomes digits 15, ten
// -1 and two 30, and 15 x 2^30 / 10 is 1610612736.
std::pair<int64_t, bool> Bytes(std::string_view text) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  size_t i = text.starts_with("+") ? 1 : 0;
  std::string digits;
  int fraction = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  bool whole = !digits.empty();
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++fraction) {
      digits += text[i];
    }
  }
  // A number may lack the part before the point, as in ".5Ki", but a sign, point or suffix alone
  // is refused. A minus also ends here, since no digit was read.
  if (digits.empty() || (!whole && fraction == 0)) return {0, false};
  std::string_view suffix = text.substr(i);

  // The value is digits x 10^ten x 2^two; decimal suffixes, binary ones, or an exponent.
  static const std::map<std::string_view, std::pair<int, int>> kSuffixes = {
      {"", {0, 0}},    {"n", {-9, 0}},  {"u", {-6, 0}},  {"m", {-3, 0}},
      {"k", {3, 0}},   {"M", {6, 0}},   {"G", {9, 0}},   {"T", {12, 0}},
      {"P", {15, 0}},  {"E", {18, 0}},  {"Ki", {0, 10}}, {"Mi", {0, 20}},
      {"Gi", {0, 30}}, {"Ti", {0, 40}}, {"Pi", {0, 50}}, {"Ei", {0, 60}},
  };
  int ten = 0;
  int two = 0;
  // The table is asked first, so a lone "E" means 10^18, while "E3" is not in it and is read as an
  // exponent.
  if (auto it = kSuffixes.find(suffix); it != kSuffixes.end()) {
    std::tie(ten, two) = it->second;
  } else {
    size_t j = 1;
    if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return {0, false};
    bool negative = suffix[j] == '-';
    if (suffix[j] == '+' || suffix[j] == '-') ++j;
    if (j >= suffix.size()) return {0, false};
    for (; j < suffix.size(); ++j) {
      if (suffix[j] < '0' || suffix[j] > '9') return {0, false};
      // Beyond a few hundred the value is 0 or out of range either way.
      ten = std::min(ten * 10 + (suffix[j] - '0'), 1000);
    }
    if (negative) ten = -ten;
  }
  ten -= fraction;

  size_t nonzero = digits.find_first_not_of('0');
  if (nonzero == std::string::npos) return {0, true};
  // Leading zeros are dropped so that they do not use up the 18 digits that surely fit into 64
  // bits.
  digits = digits.substr(nonzero);
  // Exact whole-number arithmetic while the numbers fit, so that 1000000000000m is 10^9.
  if (digits.size() <= 18 && ten > -38 && ten < 38) {
    __int128 value = std::stoll(digits);
    auto over = [&](__int128 v) { return v > static_cast<__int128>(kMax); };
    // Multiplying comes before dividing to keep fractions exact. Each loop stops once the value
    // passes kMax, so the 128-bit number cannot overflow.
    for (int k = 0; k < two && !over(value); ++k) value *= 2;
    for (int k = 0; k < ten && !over(value); ++k) value *= 10;
    if (over(value)) return {kMax, true};
    // Division drops the remainder: 1500m goes 150, 15, 1.
    for (int k = 0; k > ten; --k) value /= 10;
    return {static_cast<int64_t>(value), true};
  }
  long double value = std::strtold((digits + "e" + std::to_string(ten)).c_str(), nullptr);
  value = std::ldexp(value, two);
  if (std::isnan(value) || std::isinf(value)) return {0, false};
  value = std::trunc(value);
  // This check has to precede the cast, as converting a number outside the range of int64_t is
  // undefined.
  if (value >= static_cast<long double>(kMax)) return {kMax, true};
  return {static_cast<int64_t>(value), true};
}

}  // namespace morlisk::render
