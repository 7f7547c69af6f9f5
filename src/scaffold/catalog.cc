/*
 * Adds services to a workspace's YAML text and makes the names and values that go with them.
 * AddToCatalog edits lines instead of writing the parsed document out again, so comments and
 * layout elsewhere stay; it parses the text before the edit to learn the names there, and again
 * afterwards to prove that exactly one was added. If the text is laid out in a way the edit cannot
 * handle, the caller gets an error with the line to add by hand. WriteNew is separate and creates
 * a file only where none exists.
 */
#include "scaffold/catalog.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "model/errors.h"
#include "scaffold/manifest.h"
#include "yaml/yaml.h"

namespace morlisk::scaffold {

namespace {

// Built once and kept for the life of the process, as is the pattern below.
const RE2& separatorPattern() {
  static const RE2* re = new RE2(R"([^a-z0-9]+)");
  return *re;
}

// Matches an unindented services key whose value is absent, null or an empty map, with an optional
// comment. "services: {} # none" matches; "services: {web: {}}" does not.
const RE2& servicesLinePattern() {
  static const RE2* re = new RE2(R"(^services\s*:\s*(\{\s*\}|~|null)?\s*(#.*)?$)");
  return *re;
}

// What AddToCatalog reads of a workspace: whether `services` is a mapping, and its names.
struct catalog {
  bool mapping = false;
  std::vector<std::string> services;

  bool has(const std::string& name) const {
    for (const std::string& s : services) {
      if (s == name) return true;
    }
    return false;
  }
};

base::Result<catalog> readCatalog(std::string_view text) {
  ASSIGN_OR_RETURN(yaml::Node doc, yaml::Parse(text));
  catalog c;
  if (doc.IsNull()) return c;
  if (!doc.IsMap()) return yaml::TypeError(doc, "a map");
  for (const auto& [key, value] : doc.Entries()) {
    if (!key.IsScalar() || key.Scalar() != "services") continue;
    // A null services leaves mapping false, as if the key were absent.
    if (value.IsNull()) continue;
    if (!value.IsMap()) return yaml::TypeError(value, "a map");
    c.mapping = true;
    for (const auto& [name, ignored] : value.Entries()) {
      std::string n;
      TRY(yaml::Decode(name, n));
      if (c.has(n)) return yaml::DuplicateKeyError(name, n);
      c.services.push_back(n);
    }
  }
  return c;
}

std::string trimDashes(std::string s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

bool startsWithSpace(const std::string& line) { return !line.empty() && line[0] == ' '; }

}  // namespace

// Writes a one-line flow map in this fixed order and leaves out empty fields. The helper is called
// as scaffold::text because the plain name would find this method.
std::string Entry::text() const {
  const std::pair<const char*, const std::string*> fields[] = {
      {"path", &Path}, {"repo", &Repo}, {"ref", &Ref}, {"dir", &Dir}, {"version", &Version}};
  std::vector<std::string> parts;
  for (const auto& [key, value] : fields) {
    if (!value->empty()) parts.push_back(std::string(key) + ": " + scaffold::text(*value));
  }
  return "{ " + base::Join(parts, ", ") + " }";
}

// Turns free text into lower-case letters, digits and single dashes, starting with a letter, at
// most 50 characters: "2nd Shop!" becomes "svc-2nd-shop".
std::string Name(std::string_view any) {
  std::string s = base::ToLower(any);
  RE2::GlobalReplace(&s, separatorPattern(), "-");
  s = trimDashes(std::move(s));
  if (!s.empty() && !(s[0] >= 'a' && s[0] <= 'z')) s = "svc-" + s;
  if (s.size() > 50) s.resize(50);
  // The cut can leave a dash at the end, so the dashes are trimmed again.
  return trimDashes(std::move(s));
}

std::string squash(std::string_view text) {
  std::string s = base::ToLower(text);
  RE2::GlobalReplace(&s, separatorPattern(), "");
  return s;
}

// A colon before the last slash belongs to a registry port: "localhost:5000/app" stays whole,
// while "localhost:5000/app:1.2" loses ":1.2". A digest is cut off first, since it has a colon
// too.
std::string withoutTag(std::string_view image) {
  std::string ref(image.substr(0, image.find('@')));
  size_t colon = ref.rfind(':');
  size_t slash = ref.rfind('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    ref.resize(colon);
  }
  return ref;
}

std::string onService(std::string_view url) {
  auto u = base::ParseUrl(url);
  if (!u.ok()) return "{{url}}";
  std::string path = base::PathSegmentsEscape(u->path);
  if (path.ends_with("/")) path.pop_back();
  return "{{url}}" + path;
}

base::Result<std::string> AddToCatalog(std::string_view workspace, const std::string& name,
                                       const Entry& entry) {
  auto before = readCatalog(workspace);
  if (!before.ok()) return model::Errorf("cannot parse the workspace: %v", before.error());
  if (before->has(name)) return model::Errorf("'%s' is already in the workspace", name);
  // A name such as null or true would not read back as that name, so it goes through scalar.
  std::string line = scalar(name) + ": " + entry.text();
  const base::Error fallback = model::Errorf(
      "cannot change 'services' of the workspace as it is written; add this line to it:\n  %s",
      line);

  // The lines are edited with plain \n and joined with this ending, so a file with \r\n keeps it.
  std::string end = workspace.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string unified = base::ReplaceAll(workspace, "\r\n", "\n");
  while (unified.ends_with("\n")) unified.pop_back();
  std::vector<std::string> lines = base::Split(unified, "\n");
  if (unified.empty()) lines.clear();

  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RE2::FullMatch(lines[i], servicesLinePattern())) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) {
    // The parser found a services map but no line has the expected form, so a second services key
    // would clash with it.
    if (before->mapping) return fallback;
    lines.push_back("");
    lines.push_back("services:");
    at = lines.size() - 1;
  }
  // An entry cannot follow on the lines below {} or null, so that value is dropped.
  if (lines[at].find('{') != std::string::npos || before->services.empty()) {
    lines[at] = "services:";
  }

  size_t insert = at + 1;
  std::string indent;
  // Finds the end of the block and the indent of its first entry. Blank and comment lines do not
  // move the insert point, so the new line goes ahead of a gap before the next top-level key.
  for (size_t i = at + 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    size_t first = l.find_first_not_of(' ');
    if (first == std::string::npos || l[first] == '#') continue;
    if (!startsWithSpace(l)) break;
    insert = i + 1;
    if (indent.empty()) indent = l.substr(0, first);
  }
  if (indent.empty()) indent = "  ";
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert), indent + line);

  std::string out = base::Join(lines, end) + end;
  auto after = readCatalog(out);
  if (!after.ok() || !after->has(name) || after->services.size() != before->services.size() + 1) {
    return fallback;
  }
  return out;
}

// Creates missing parent directories and refuses a path that is already taken.
base::Result<void> WriteNew(const std::string& path, std::string_view text) {
  TRY(base::MakeDirs(base::DirName(path)));
  // O_EXCL also refuses a symbolic link at the path, whatever it points at.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kFileMode);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) return model::Errorf("%s is already there", path);
    return base::Errorf("open %s: %s", path, base::ErrnoText(err));
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is tried again, and a short one continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return base::Errorf("write %s: %s", path, base::ErrnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return base::Errorf("close %s: %s", path, base::ErrnoText(errno));
  return base::Ok();
}

}  // namespace morlisk::scaffold
