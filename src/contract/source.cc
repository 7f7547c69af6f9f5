/*
 * Reads contract files within a service folder and keeps each loaded value in one cache for the
 * process. A load takes the lock, looks for a fresh entry, and otherwise runs the loader with a
 * new reader that records each file it reads together with its stamp. Those records become the
 * entry's freshness test, so a loader has to read through its reader for later changes to be
 * noticed.
 */
#include "contract/source.h"

#include <map>
#include <mutex>

#include "base/format.h"
#include "base/text.h"

namespace morlisk::contract {

namespace {

// `type` tells what the erased `value` really holds; load() casts it back without a check of its
// own.
struct cached {
  std::type_index type;
  internal::Erased value;
  std::vector<readFile> files;
};

// The one cache of the process and its lock, held for a whole load.
std::mutex& cacheLock() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, cached>& cache() {
  static std::map<std::string, cached> entries;
  return entries;
}

// Guarded by cacheLock().
size_t loads = 0;

std::optional<base::FileStamp> stampOf(const std::string& path) {
  auto st = base::Stat(path);
  if (!st.ok()) return std::nullopt;
  return *st;
}

bool fresh(const cached& entry) {
  for (const readFile& f : entry.files) {
    if (stampOf(f.path) != f.stamp) return false;
    // A file that could not be examined when it was read may have appeared since.
    if (!f.stamp.has_value()) return false;
  }
  return true;
}

}  // namespace

Source Of(const model::LoadedService& service, std::string ref) {
  Source s;
  s.svc = &service;
  // Cleaning makes "./a.proto" and "a.proto" the same name, though `ref` keeps them apart in the
  // cache key.
  s.name = base::CleanPath(base::ReplaceAll(ref, "\\", "/"));
  s.ref = std::move(ref);
  return s;
}

bool isLocal(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::string clean = base::CleanPath(path);
  return clean != ".." && !clean.starts_with("../");
}

base::Result<std::string> reader::read(const std::string& disk_path) {
  if (files_.size() >= kMaxReads) return base::Errorf("it imports more than %d files", kMaxReads);
  std::optional<base::FileStamp> stamp = stampOf(disk_path);
  auto content = base::ReadRegularFile(disk_path);
  // Recorded even when the read failed, so failed reads also count towards the limit.
  files_.push_back(readFile{disk_path, stamp});
  // Editors may begin any contract with a byte order mark.
  if (content.ok() && base::TrimBOM(*content).size() != content->size()) content->erase(0, 3);
  return content;
}

base::Result<std::string> reader::main() { return read(Resolve(source_.ref)); }

base::Result<std::string> reader::relative(const std::string& path) {
  if (path == source_.name) return main();
  std::string disk = Resolve(path);
  // The two paths differ when confinement had to change the result, as for a link that leads out
  // of the service.
  if (!isLocal(path) || disk != source_.svc->Resolve(path)) {
    return base::Errorf("%s is outside of the service", path);
  }
  return read(disk);
}

std::vector<std::string> reader::above() const {
  std::vector<std::string> folders;
  std::string dir = base::DirName(source_.name);
  while (true) {
    folders.push_back(dir);
    // DirName(".") is "." again, so without this stop the loop would not end. For
    // contracts/a.proto the result is "contracts", ".".
    if (dir == "." || dir == "/" || dir.starts_with("..")) break;
    dir = base::DirName(dir);
  }
  return folders;
}

namespace internal {

base::Result<Erased> loadErased(const Source& source, std::string_view kind, std::type_index type,
                                const std::function<base::Result<Erased>(reader&)>& loader) {
  std::lock_guard<std::mutex> hold(cacheLock());
  std::string key = base::Format("%s|%s|%s", kind, source.svc->Dir, source.ref);
  auto it = cache().find(key);
  // The type is compared too, so a value stored as another type under the same key is reloaded
  // instead of being cast wrongly.
  if (it != cache().end() && it->second.type == type && fresh(it->second)) return it->second.value;

  reader r(source);
  ++loads;
  auto value = loader(r);
  if (!value.ok()) {
    return base::Errorf("cannot load %s %s of [%s]: %w", kind, source.ref, source.svc->Name,
                        value.error());
  }
  cache().insert_or_assign(key, cached{type, *value, r.files()});
  return std::move(value).value();
}

}  // namespace internal

size_t LoadCount() {
  std::lock_guard<std::mutex> hold(cacheLock());
  return loads;
}

}  // namespace morlisk::contract
