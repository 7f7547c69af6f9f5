// The common ground of the contract store: a contract file of a service, the reader through
// which a load reads that file and every file it refers to (inside the service folder, at most
// kMaxReads reads per load), and the one process-wide cache that keeps each parsed contract
// until a file read for it changes on disk.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "model/workspace.h"

namespace morlisk::contract {

// Reads one load may make, counting every read, also a second read of one file.
inline constexpr size_t kMaxReads = 200;

// One contract file of one service.
struct Source {
  // The service whose folder holds the file; it must outlive every load of the source.
  const model::LoadedService* svc = nullptr;
  // The path exactly as the manifest writes it, relative to the service folder.
  std::string ref;
  // `ref` with forward slashes, cleaned lexically: the base of the contract's references.
  std::string name;

  // Messages name a source by its `ref`.
  std::string String() const { return ref; }
};

// The source of `ref` in `service`. Reads nothing.
Source Of(const model::LoadedService& service, std::string ref);

// One read made by a reader: the file on disk and its stamp, taken before the read, so that a
// change during the read makes the cache entry stale rather than fresh with old content.
struct readFile {
  std::string path;
  // nullopt when the file could not be examined.
  std::optional<base::FileStamp> stamp;
};

// The reading state of one load of one contract. For the package's loaders only.
class reader {
 public:
  explicit reader(Source source) : source_(std::move(source)) {}

  const Source& source() const { return source_; }
  std::string String() const { return source_.String(); }
  const std::vector<readFile>& files() const { return files_; }

  // Reads the file at `disk_path` (a path on disk, as Resolve gives it), recording it for
  // freshness. Fails with "it imports more than %d files" once kMaxReads reads were made, or
  // with the system's error for the path.
  base::Result<std::string> read(const std::string& disk_path);
  // The contract file itself.
  base::Result<std::string> main();
  // A file named by a forward-slash path relative to the service folder; the contract's own
  // `name` is read through main(). A path that leaves the service folder, also through a
  // symbolic link, fails with "%s is outside of the service".
  base::Result<std::string> relative(const std::string& path);
  // The folder of `name` and each folder above it, up to "." (or a folder that begins with
  // ".."): where files named without a path are searched.
  std::vector<std::string> above() const;
  // The path on disk of a path of the service, never outside the service folder or its
  // checkout, links followed (Confined of the service); also for loaders that look at the disk
  // without reading.
  std::string Resolve(const std::string& path) const { return source_.svc->Confined(path); }

 private:
  Source source_;
  std::vector<readFile> files_;
};

// Whether a forward-slash path stays inside its starting folder: not empty, not absolute, and
// not leaving through "..".
bool isLocal(std::string_view path);

namespace internal {
using Erased = std::shared_ptr<const void>;
base::Result<Erased> loadErased(const Source& source, std::string_view kind, std::type_index type,
                                const std::function<base::Result<Erased>(reader&)>& loader);
}  // namespace internal

// How many loads ran a loader since the process started: each parse of a contract that the
// cache did not hold fresh, failed ones included.
size_t LoadCount();

// Loads `source` as `kind` through the process-wide cache: a fresh entry is handed out as it
// is; otherwise `loader` runs with a new reader under the cache's lock and a success replaces
// the entry. A failure reads "cannot load %s %s of [%s]: %w" (kind, ref, service, cause) and
// leaves the cache unchanged. The value is shared by every caller and never changed. A loader
// must not call load itself.
template <class T>
base::Result<std::shared_ptr<const T>> load(const Source& source, std::string_view kind,
                                            const std::function<base::Result<T>(reader&)>& loader) {
  auto erased = internal::loadErased(
      source, kind, std::type_index(typeid(T)),
      [&loader](reader& r) -> base::Result<internal::Erased> {
        auto v = loader(r);
        if (!v.ok()) return v.error();
        return internal::Erased(std::make_shared<const T>(std::move(v).value()));
      });
  if (!erased.ok()) return erased.error();
  return std::static_pointer_cast<const T>(std::move(erased).value());
}

}  // namespace morlisk::contract
