// Kubernetes objects as plain trees (JSON-like values: maps, lists, texts, integers, booleans),
// the builders that give every object of the system the same labels and shape, a few readers,
// and the YAML text that kubectl reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace morlisk::k8s {

// An object, or any value inside one. Builders make objects (json::Object values).
using Value = json::Value;
using Objects = std::vector<Value>;
using StringMap = std::map<std::string, std::string>;

// The label prefix of the system; the same for labels, annotations and apiVersion groups.
inline constexpr char kLabelPrefix[] = "morlisk.dev";
inline constexpr char kNameLabel[] = "app.kubernetes.io/name";
inline constexpr char kRoleLabel[] = "morlisk.dev/role";
inline constexpr char kFlowAnnotation[] = "morlisk.dev/flow";
inline constexpr char kShapeAnnotation[] = "morlisk.dev/shape";
inline constexpr char kEntrypointAnnotation[] = "morlisk.dev/entrypoint";
inline constexpr char kPullSecretName[] = "morlisk-registries";
inline constexpr char kFlowSecretName[] = "morlisk-secrets";

// {name, labels: {app.kubernetes.io/name: name, <prefix>/role: role}}.
Value metadata(const std::string& name, const std::string& role);

// A Deployment of one replica named `name`, whose selector and pods use the app name `app`.
// Pod annotations and volumes are written only when there are some.
Value Deployment(const std::string& name, const std::string& role, const std::string& app,
                 Value container, const StringMap& annotations, const json::Array& volumes);

// A Service with the one port "main"; NodePort when node_port > 0, else ClusterIP.
Value Service(const std::string& name, const std::string& role, const std::string& app,
              int64_t port, int64_t target_port, int64_t node_port);

// Appends {name: "p<port>", port, targetPort} to the Service's ports for each port, in place.
void AddPorts(Value& service, const std::vector<int64_t>& ports);

// The container env list: one {name, value} per entry, names in byte order.
Value EnvList(const StringMap& env);

// Requests and limits for a memory limit and an optional CPU limit. The memory request is half
// the limit as written (at least 1 of its unit); the CPU request is "50m" unless the limit is
// lower. A request is never above its limit.
Value Resources(const std::string& memory, const std::string& cpu);

// Half a quantity, as written: "512Mi" gives "256Mi", "1Gi" gives "1Gi" (at least 1 of the
// unit); any other form (1.5Gi, 1e3) is given back unchanged.
std::string halfOf(const std::string& quantity);

// The value of a Kubernetes quantity ("512Mi", "0.5", "20m", "1e3"), or nothing when the text
// is not one.
std::optional<long double> QuantityValue(std::string_view quantity);

// A ConfigMap of files (valid UTF-8 under data, other bytes Base64 under binaryData), keyed
// "file-<n>" in path order, and the volume "files" that maps each key to its path.
std::pair<Value, Value> Files(const std::string& name, const std::string& role,
                              const StringMap& files);

Value ConfigMap(const std::string& name, const std::string& role, const StringMap& data);
Value NamespaceObject(const std::string& ns, const std::string& flow, const std::string& shape);
// The pull secret "morlisk-registries" holding a Docker configuration JSON text.
Value PullSecretObject(const std::string& docker_config);
// The flow's Secret "morlisk-secrets".
Value FlowSecretObject(const StringMap& data);

// Readers: a missing field, or one of another type, reads as empty.
std::string Kind(const Value& object);
std::string Name(const Value& object);
std::string Role(const Value& object);
std::string Annotation(const Value& object, std::string_view key);

// The pod spec of a Deployment (spec.template.spec); the Deployment must have that shape.
Value& Pod(Value& deployment);
const Value& Pod(const Value& deployment);
const Value& Pod(const Value&& deployment) = delete;  // would outlive the Deployment

// Puts every object but a Namespace, and the subjects of a RoleBinding, into the namespace.
void Into(Objects& objects, const std::string& ns);

// Makes the Deployment replace its pods rather than roll them.
void Recreate(Value& deployment);

// The objects as YAML documents separated by "---" lines; an empty list gives "".
base::Result<std::string> ToYAML(const Objects& objects);

}  // namespace morlisk::k8s
