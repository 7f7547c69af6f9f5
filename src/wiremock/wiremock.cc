#include "wiremock/wiremock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "json/value.h"
#include "model/errors.h"

namespace morlisk::wiremock {

namespace {

using Files = std::map<std::string, std::string>;

constexpr char kBodies[] = "__files";

struct entry {
  std::string name;
  bool dir = false;
};

// The folders and regular files of a folder, by name; links and other kinds are left out.
// Fails with the system's reason; ENOENT tells a folder that is not there.
base::Result<std::vector<entry>> list(const std::string& dir, int* err) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *err = errno;
    return base::Errorf("open %s: %s", dir, base::ErrnoText(errno));
  }
  std::vector<entry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) entries.push_back({name, S_ISDIR(st.st_mode)});
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.name < b.name; });
  return entries;
}

// Walks `dir` (the part `rel` below the walk's root) into `out` in lexical order.
base::Result<void> walk(const std::string& root, const std::string& rel, const std::string& prefix,
                        bool recursive, Files& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  int err = 0;
  auto entries = list(dir, &err);
  if (!entries.ok()) {
    if (err == ENOENT) return base::Ok();
    return base::Errorf("cannot read %s: %w", root, entries.error());
  }
  for (const entry& e : *entries) {
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.dir) {
      if (recursive) TRY(walk(root, path, prefix, recursive, out));
      continue;
    }
    if (prefix == "mappings" && !e.name.ends_with(".json")) continue;
    auto data = base::ReadRegularFile(root + "/" + path);
    if (!data.ok()) return base::Errorf("cannot read %s: %w", root, data.error());
    out[prefix + "/" + path] = std::move(*data);
  }
  return base::Ok();
}

// The member of an object whose key equals `name` without regard to case, an exact match
// first.
const json::Value* member(const json::Value& obj, std::string_view name) {
  if (const json::Value* exact = obj.Find(name)) return exact;
  for (const auto& [key, value] : obj.as_object()) {
    if (base::EqualFold(key, name)) return &value;
  }
  return nullptr;
}

std::string article(const json::Value& v) {
  std::string_view type = v.TypeName();
  return std::string(type == "array" || type == "object" ? "an " : "a ") + std::string(type);
}

base::Error shapeError(const std::string& where, const json::Value& v, std::string_view want) {
  std::string text = base::Format("cannot read %s as %s", article(v), want);
  return base::Error(where.empty() ? text : where + ": " + text);
}

// The body file name of one stub (empty when it names none).
base::Result<std::string> bodyFileName(const json::Value& stub, const std::string& where) {
  if (stub.is_null()) return std::string();
  if (!stub.is_object()) return shapeError(where, stub, "an object");
  const json::Value* response = member(stub, "response");
  if (response == nullptr || response->is_null()) return std::string();
  std::string at = where.empty() ? "response" : where + ".response";
  if (!response->is_object()) return shapeError(at, *response, "an object");
  const json::Value* name = member(*response, "bodyFileName");
  if (name == nullptr || name->is_null()) return std::string();
  if (!name->is_string()) return shapeError(at + ".bodyFileName", *name, "a text");
  return name->as_string();
}

// The body file names of a mapping file: those of its list of stubs, then its own.
base::Result<std::vector<std::string>> bodyFileNames(const std::string& data) {
  // Editors may begin any text file with a byte order mark.
  ASSIGN_OR_RETURN(json::Value doc, json::Parse(base::TrimBOM(data)));
  std::vector<std::string> names;
  if (doc.is_null()) return names;
  if (!doc.is_object()) return shapeError("", doc, "an object");
  if (const json::Value* list = member(doc, "mappings"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return shapeError("mappings", *list, "a list");
    const json::Array& stubs = list->as_array();
    for (size_t i = 0; i < stubs.size(); ++i) {
      ASSIGN_OR_RETURN(std::string name, bodyFileName(stubs[i], base::Format("mappings[%d]", i)));
      names.push_back(std::move(name));
    }
  }
  ASSIGN_OR_RETURN(std::string own, bodyFileName(doc, ""));
  names.push_back(std::move(own));
  return names;
}

base::Result<void> checkMapping(const Files& files, const std::string& key) {
  auto names = bodyFileNames(files.at(key));
  if (!names.ok()) return model::Errorf("%s is not a WireMock mapping: %v", key, names.error());
  for (const std::string& name : *names) {
    // A templated name is only known when WireMock answers.
    if (name.empty() || name.find("{{") != std::string::npos) continue;
    if (files.count(base::CleanPath(std::string(kBodies) + "/" + name)) == 0) {
      return model::Errorf("%s answers with %s, which is not in %s/", key, name, kBodies);
    }
  }
  return base::Ok();
}

// A folder of the WireMock folder that is really inside it, links resolved.
bool inside(const std::string& folder, const std::string& sub) {
  return base::IsDir(sub) && base::Within(folder, sub);
}

}  // namespace

base::Result<Files> Read(const std::string& folder) {
  Files files;
  std::string mappings = folder + "/mappings";
  bool nested = inside(folder, mappings);
  std::string searched = nested ? mappings : folder;
  TRY(walk(searched, "", "mappings", nested, files));
  if (files.empty()) return model::Errorf("no *.json mappings in %s", searched);
  std::string bodies = folder + "/" + kBodies;
  if (inside(folder, bodies)) TRY(walk(bodies, "", kBodies, true, files));

  int64_t total = 0;
  for (const auto& [key, data] : files) {
    total += static_cast<int64_t>(data.size());
    if (key.starts_with("mappings/")) TRY(checkMapping(files, key));
  }
  if (total > kLimitBytes) {
    return model::Errorf("the stubs in %s have %d KB; the limit is %d KB", folder, total / 1024,
                         kLimitBytes / 1024);
  }
  return files;
}

}  // namespace morlisk::wiremock
