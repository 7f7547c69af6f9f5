// Image loading into the cluster: kind copies an image only when the node does not hold it in
// the same version, as the load record on the control-plane node tells.
#include <algorithm>

#include "base/text.h"
#include "execx/cluster.h"
#include "execx/docker.h"
#include "execx/kubejson.h"
#include "execx/tool.h"
#include "json/value.h"

namespace morlisk::execx {
namespace {

// A path inside the node, not on this machine: docker exec reads it with cat and appends to it
// through sh.
constexpr char kRecord[] = "/var/lib/morlisk-images";

}  // namespace

// Both ids are in the line because either can change alone, by a rebuild here or by another image
// under the same tag on the node. Lines are compared whole, so a changed format makes old ones
// miss and their images load again.
std::string record(const std::string& image, const std::string& local_id,
                   const std::string& node_id) {
  return image + " " + local_id + " " + node_id;
}

// A failed cat, as when nothing was recorded yet, gives no lines, so images are loaded again
// instead of the call failing.
std::vector<std::string> Cluster::loaded(const base::Context& ctx) const {
  Captured answer = Capture(ctx, "docker", {"exec", node(), "cat", kRecord});
  if (!answer.ok) return {};
  return base::Lines(answer.text);
}

// Maps a tag to its image id, so an image with two tags has two entries. A failed or unreadable
// answer gives an empty map, which leads to a load, not to an error.
std::map<std::string, std::string> Cluster::nodeImages(const base::Context& ctx) const {
  std::map<std::string, std::string> ids;
  Captured answer = Capture(ctx, "docker", {"exec", node(), "crictl", "images", "-o", "json"});
  if (!answer.ok) return ids;
  auto v = json::Parse(answer.text);
  if (!v.ok()) return ids;
  const json::Value* images = field(&*v, "images");
  if (images == nullptr || !images->is_array()) return ids;
  for (const auto& image : images->as_array()) {
    std::string id = textOf(field(&image, "id"));
    const json::Value* tags = field(&image, "repoTags");
    if (tags == nullptr || !tags->is_array()) continue;
    for (const auto& t : tags->as_array())
      if (t.is_string()) ids[t.as_string()] = id;
  }
  return ids;
}

base::Result<void> Cluster::LoadImages(const base::Context& ctx,
                                       const std::vector<std::string>& images) const {
  std::vector<std::string> lines = loaded(ctx);
  std::map<std::string, std::string> on_node = nodeImages(ctx);
  Docker docker;
  std::vector<std::string> to_load;
  std::map<std::string, std::string> local_ids;
  for (const auto& image : images) {
    std::string local = docker.ImageID(ctx, image);
    local_ids[image] = local;
    std::string node_id = on_node.count(image) ? on_node[image] : "";
    if (!local.empty() &&
        std::find(lines.begin(), lines.end(), record(image, local, node_id)) != lines.end()) {
      say(Out, "%s is in the cluster already", image);
      continue;
    }
    to_load.push_back(image);
  }
  if (to_load.empty()) return base::Ok();
  // All references are checked before kind starts, so one refusal means that nothing is loaded.
  for (const auto& image : to_load) TRY(checkReference(image));
  std::vector<std::string> args = {"load", "docker-image"};
  args.insert(args.end(), to_load.begin(), to_load.end());
  args.push_back("--name");
  args.push_back(Name);
  TRY(execx::run(ctx, Out, "", "kind", args));
  // Read again because the load may have changed the ids; the earlier map could put stale ones in
  // the record.
  on_node = nodeImages(ctx);
  for (const auto& image : to_load) {
    const std::string& local = local_ids[image];
    std::string node_id = on_node.count(image) ? on_node[image] : "";
    // With either id unknown no line is written, and the next call loads the image again.
    if (local.empty() || node_id.empty()) continue;
    // The line reaches the shell as its first parameter, never as shell text.
    (void)Capture(ctx, "docker",
                  {"exec", node(), "sh", "-c", std::string("echo \"$1\" >> ") + kRecord, "sh",
                   record(image, local, node_id)});
  }
  return base::Ok();
}

}  // namespace morlisk::execx
