/*
 * Loads a workspace file and the manifests of the services in its catalog into one
 * LoadedWorkspace. File reads the workspace alone; WorkspaceWith calls it, checks that the
 * overrides name known services, and has serviceDir choose a folder for each entry: a local
 * override first, else a path in the workspace or a git checkout through fromRepo. Both kinds of
 * file go through readYAML, which checks apiVersion and kind before the strict decoding. The first
 * error ends the load, and services are attached only once the whole catalog has been read. NameIn
 * stands apart and only peeks at a manifest's name.
 */
#include "load/loader.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "k8s/objects.h"
#include "load/patterns.h"
#include "load/validate.h"
#include "model/errors.h"
#include "model/workdir.h"
#include "yaml/yaml.h"

namespace morlisk::load {

namespace {

constexpr char kManifest[] = "morlisk.yaml";

// With the prefix from k8s/objects.h this gives "morlisk.dev/v1alpha1", the one version
// checkFormat accepts.
std::string apiVersion() { return std::string(k8s::kLabelPrefix) + "/v1alpha1"; }

base::Result<std::string> absPath(const std::string& path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return base::Errorf("getwd: %s", base::ErrnoText(errno));
  }
  // A relative path counts from the current directory at the time of the call.
  return base::CleanPath(std::string(cwd) + "/" + path);
}

// Whether the path (links followed) does not exist.
bool notExist(const std::string& path) {
  struct stat st;
  // Only ENOENT counts, so a file barred by permissions is left for the read to report. As stat
  // follows links, a link whose target is gone counts as missing.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The scalar texts of a document's top-level keys, read leniently: nothing when the text is no
// YAML mapping or a wanted key holds anything but a scalar.
std::optional<StringMap> topLevel(std::string_view text, const std::vector<std::string>& keys) {
  auto doc = yaml::Parse(text);
  if (!doc.ok()) return std::nullopt;
  StringMap values;
  // An empty document is taken as a mapping without entries, not as a failure.
  if (doc->IsNull()) return values;
  if (!doc->IsMap()) return std::nullopt;
  for (const auto& [k, v] : doc->Entries()) {
    if (!k.IsScalar()) continue;
    for (const std::string& key : keys) {
      if (k.Scalar() != key) continue;
      // A wanted key with a null value is treated as not given.
      if (v.IsNull()) continue;
      // Only a wanted key can fail the reading; lists and maps under other keys do not matter.
      if (!v.IsScalar()) return std::nullopt;
      values[key] = v.Scalar();
    }
  }
  return values;
}

// The apiVersion and kind of a file, when it gives them.
base::Result<void> checkFormat(const std::string& path, std::string_view text,
                               const std::vector<std::string>& kinds) {
  auto format = topLevel(text, {"apiVersion", "kind"});
  // The strict reading reports what is wrong with such a text.
  if (!format) return base::Ok();
  // operator[] gives "" for a key that was not found, so a missing apiVersion passes like an empty
  // one. The same holds for kind below.
  const std::string& version = (*format)["apiVersion"];
  if (!version.empty() && version != apiVersion()) {
    return model::Errorf("%s: apiVersion '%s' is not supported: this morlisk reads %s", path,
                         version, apiVersion());
  }
  const std::string& kind = (*format)["kind"];
  if (!kind.empty() && std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
    return model::Errorf("%s: kind is '%s', but a %s is expected here", path, kind,
                         base::Join(kinds, " or "));
  }
  return base::Ok();
}

// Reads one file strictly into a record: read errors as they are, then the format, then the
// reader's complaints framed with the path.
template <class T>
base::Result<T> readYAML(const std::string& path, const std::vector<std::string>& kinds,
                         base::Result<T> (*decode)(std::string_view)) {
  ASSIGN_OR_RETURN(std::string text, base::ReadRegularFile(path));
  // Runs before decode, so a file of another version or kind is named as such and not met with the
  // strict reader's complaints about its fields.
  TRY(checkFormat(path, text, kinds));
  auto record = decode(text);
  if (!record.ok()) return model::Errorf("cannot parse %s: %s", path, record.error().Text());
  return record;
}

// Where the files of one service lie and how that folder was chosen. WorkspaceWith uses repo and
// from_path to decide which folder the manifest must stay inside.
struct serviceFolder {
  std::string dir;
  // The root of the git checkout, which dir may lie below; empty for a local override or a
  // workspace path.
  std::string repo;
  // The origin in words, such as "local ../api".
  std::string source;
  // True only for an entry's path; a local override leaves it false although it is a plain folder
  // too.
  bool from_path = false;
};

// Holds references to the arguments and local variables of WorkspaceWith, so it must not outlive
// that call.
struct loadState {
  const base::Context& ctx;
  const model::LoadedWorkspace& lw;
  const StringMap& refs;
  const StringMap& locals;
  Sources& sources;
  bool no_symlinks;
  std::ostream* log;
};

base::Result<serviceFolder> fromRepo(const loadState& st, const std::string& key,
                                     const model::ServiceRef& entry) {
  // The key names the clone folder, which the cache may remove and replace.
  if (!RE2::FullMatch(key, ServiceNamePattern())) {
    return model::Errorf("services.%s: %v", key, CheckName(key).error());
  }
  std::string inside = base::CleanPath(entry.Dir.empty() ? "." : entry.Dir);
  // The raw dir is tested for being absolute and the cleaned one for leaving the folder: "a/../b"
  // becomes "b" and passes, "../b" does not. Testing before the checkout spares a fetch for an
  // entry that is wrong as written.
  if (base::IsAbsPath(entry.Dir) || (inside != "." && !base::IsLocalPath(inside))) {
    return model::Errorf("services.%s: dir '%s' must be a folder inside the repository", key,
                         entry.Dir);
  }
  // An override from refs replaces the entry's own ref. This must be settled before the clone
  // folder is derived, which takes the ref as an input.
  std::string ref = entry.Ref;
  if (auto it = st.refs.find(key); it != st.refs.end()) ref = it->second;

  ASSIGN_OR_RETURN(std::string root, model::WorkDir(st.lw.Root(), {"repos"}));
  std::string clone = gitcache::Dir(root, key, ref);
  auto checkout = st.sources.repos.Get(st.ctx, st.log, clone, entry.Repo, ref, st.no_symlinks);
  if (!checkout.ok()) return model::Errorf("services.%s: %v", key, checkout.error());

  // The test above saw only text; links can be followed only once the checkout is on disk, hence
  // the second test.
  std::string dir = inside == "." ? checkout->Dir : base::JoinPath(checkout->Dir, inside);
  // A link inside the checkout may lead anywhere.
  if (!base::Within(checkout->Dir, dir)) {
    return model::Errorf("services.%s: dir '%s' must be a folder inside the repository", key,
                         entry.Dir);
  }
  // The commit comes from the checkout, so the text names the state in use even when ref is a
  // branch or empty.
  std::string source = base::Format("git %s @ %s (%s)", gitcache::Redact(entry.Repo),
                                    ref.empty() ? "default branch" : ref, checkout->Commit);
  return serviceFolder{dir, checkout->Dir, source, false};
}

base::Result<serviceFolder> serviceDir(const loadState& st, const std::string& key,
                                       const model::ServiceRef& entry) {
  // A local override is taken before path and repo are looked at, so it also serves an entry that
  // has both or neither. Its folder may lie outside the workspace.
  if (auto local = st.locals.find(key); local != st.locals.end()) {
    ASSIGN_OR_RETURN(std::string dir, absPath(local->second));
    if (!base::IsDir(dir)) {
      return model::Errorf("--local %s=%s: folder not found", key, local->second);
    }
    return serviceFolder{dir, "", "local " + local->second, false};
  }
  if (!entry.Path.empty() && !entry.Repo.empty()) {
    return model::Errorf("services.%s: use either 'path' or 'repo', not both", key);
  }
  if (!entry.Path.empty()) {
    // A ref means nothing for a plain folder, so it is refused and not silently ignored.
    if (auto ref = st.refs.find(key); ref != st.refs.end()) {
      return model::Errorf("--ref %s=%s: '%s' is a folder of the workspace, not a git repo", key,
                           ref->second, key);
    }
    // Joined as text: an absolute path is still taken below the workspace folder.
    std::string dir = base::CleanPath(st.lw.Root() + "/" + entry.Path);
    // The service's reads stay inside the workspace, so must its folder, links followed.
    if (!base::Within(st.lw.Root(), dir)) {
      return model::Errorf("services.%s: path '%s' must be a folder inside the workspace", key,
                           entry.Path);
    }
    return serviceFolder{dir, "", entry.Path, true};
  }
  if (!entry.Repo.empty()) return fromRepo(st, key, entry);
  return model::Errorf("services.%s: 'path' or 'repo' is required", key);
}

}  // namespace

base::Result<model::LoadedWorkspace> File(const std::string& path) {
  ASSIGN_OR_RETURN(std::string abs, absPath(path));
  struct stat st;
  // st is read only when stat succeeded, which the order around || ensures. A folder given in
  // place of the file gets the same message.
  if (::stat(abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return model::Errorf(
        "workspace file not found: %s (use -w <file> or run from the workspace directory)", abs);
  }
  ASSIGN_OR_RETURN(model::Workspace ws, readYAML(abs, {"Workspace"}, &model::DecodeWorkspace));
  ws.ApplyDefaults();
  if (ws.Name.empty()) return model::Errorf("%s: 'name' is required", abs);
  model::LoadedWorkspace lw;
  lw.File = abs;
  // Held as shared const data, so copies of lw can use one workspace without changing it.
  lw.Workspace = std::make_shared<const model::Workspace>(std::move(ws));
  return lw;
}

base::Result<model::LoadedWorkspace> WorkspaceWith(const base::Context& ctx,
                                                   const std::string& path, const StringMap& refs,
                                                   const StringMap& locals, Sources* sources,
                                                   bool no_symlinks, std::ostream* log) {
  // Without Sources from the caller a private one serves this call and ends with it; passing one
  // in lets several loads share it.
  std::unique_ptr<Sources> own;
  if (sources == nullptr) {
    own = std::make_unique<Sources>();
    sources = own.get();
  }
  ASSIGN_OR_RETURN(model::LoadedWorkspace lw, File(path));
  const auto& catalog = lw.Workspace->Services;

  // Overrides are checked before any service folder is touched, refs first and then locals, each
  // in sorted order, so the same mistakes give the same first error.
  std::vector<std::string> asked = base::SortedKeys(refs);
  for (const std::string& key : base::SortedKeys(locals)) asked.push_back(key);
  for (const std::string& key : asked) {
    if (catalog.count(key) == 0) {
      return model::Errorf("'%s' is not in the workspace catalog (known: %s)", key,
                           base::Join(base::SortedKeys(catalog), ", "));
    }
  }

  loadState st{ctx, lw, refs, locals, *sources, no_symlinks, log};
  std::map<std::string, std::shared_ptr<const model::LoadedService>> services;
  for (const auto& [key, entry] : catalog) {
    ASSIGN_OR_RETURN(serviceFolder where, serviceDir(st, key, entry));
    std::string manifest_path = base::JoinPath(where.dir, kManifest);
    // A manifest that leads out of its checkout or the workspace is as good as missing.
    std::string bound = !where.repo.empty() ? where.repo : where.from_path ? lw.Root() : "";
    // Both cases give the same message. Other trouble, such as a manifest without read permission,
    // is left to readYAML to report.
    if (notExist(manifest_path) || (!bound.empty() && !base::Within(bound, manifest_path))) {
      return model::Errorf("services.%s: %s not found", key, manifest_path);
    }
    ASSIGN_OR_RETURN(model::Service manifest,
                     readYAML(manifest_path, {"Service", "External"}, &model::DecodeService));
    manifest.ApplyDefaults();
    // A manifest may leave its name out, but a name it gives must equal the catalog key, which the
    // service goes by.
    if (!manifest.Name.empty() && manifest.Name != key) {
      return model::Errorf("%s: name '%s' does not match catalog key '%s'", manifest_path,
                           manifest.Name, key);
    }
    auto svc = std::make_shared<model::LoadedService>();
    svc->Name = key;
    svc->Dir = where.dir;
    svc->Manifest = std::make_shared<const model::Service>(std::move(manifest));
    svc->Source = where.source;
    svc->FromPath = where.from_path;
    svc->Repo = where.repo;
    // Root is set for a workspace path only; a git service has Repo instead, and a local override
    // has neither.
    if (where.from_path) svc->Root = lw.Root();
    services[key] = std::move(svc);
  }
  // Filled in only now, so serviceDir and fromRepo cannot rely on lw.Services during the loop.
  lw.Services = std::move(services);
  return lw;
}

// The second value tells whether the manifest could be read as a file, not whether it is valid:
// broken YAML or a missing name gives {"", true}, an absent file {"", false}.
std::pair<std::string, bool> NameIn(const std::string& folder) {
  auto text = base::ReadRegularFile(base::JoinPath(folder, kManifest));
  if (!text.ok()) return {"", false};
  auto values = topLevel(*text, {"name"});
  if (!values) return {"", true};
  return {(*values)["name"], true};
}

}  // namespace morlisk::load
