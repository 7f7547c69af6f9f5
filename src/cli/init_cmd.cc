// init: a new workspace file from the service folders of services/, or, with --from, from a
// docker-compose file, with a new manifest for each service it converts. No file that exists
// is changed, but the ".gitignore" that gets the work folder.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/root.h"
#include "load/loader.h"
#include "load/validate.h"
#include "model/errors.h"
#include "scaffold/catalog.h"
#include "scaffold/compose.h"
#include "scaffold/manifest.h"

namespace morlisk::cli {
namespace {

// The reference documentation's section on the service manifest.
constexpr char kManifestDocs[] = "https://morlisk.dev/docs/reference/service-manifest";

// Values of --name and --from; an empty string means that the option was not given, and init then
// picks the default name or the services/ folder.
struct initFlags {
  std::string name;
  std::string from;
};

// Allocated once and never freed, so the fields that the options are bound to stay valid until the
// process ends.
initFlags& flags() {
  static initFlags* f = new initFlags();
  return *f;
}

// Makes a path absolute against the current folder and cleans it. The path need not exist, which
// init depends on, since the workspace file is still to be made.
base::Result<std::string> absolute(const std::string& path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  std::vector<char> buf(4096);
  // getcwd fails if the current folder's path does not fit in the buffer, and that becomes an
  // error and not a cut path.
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return base::Errorf("getcwd: %s", base::ErrnoText(errno));
  }
  return base::CleanPath(base::JoinPath(buf.data(), path));
}

// The text of a workspace without services. Both ways of init start from it and let AddToCatalog
// fill the empty "services: {}". The name goes through scaffold::text, which quotes where YAML
// needs it: 7up is written as "7up".
std::string header(const std::string& name) {
  return "apiVersion: " + scaffold::apiVersion() +
         "\n"
         "kind: Workspace\n"
         "name: " +
         scaffold::text(name) +
         "\n"
         "\n"
         "# One line for each service: the folder with its morlisk.yaml, or a repo: and ref: of "
         "git.\n"
         "services: {}\n";
}

// Adds the work folder to .gitignore, creating the file if needed. It returns nothing on purpose
// of its callers: by then the workspace is written, and a .gitignore that can't be read or written
// does not make init fail.
void ignoreWorkFiles(const std::string& folder) {
  std::string path = base::JoinPath(folder, ".gitignore");
  std::string content;
  if (base::Exists(path)) {
    auto read = base::ReadRegularFile(path);
    if (!read.ok()) return;
    content = *read;
  }
  // Any occurrence of the text counts as an entry, even inside a longer name: a file with
  // "x.morlisky" is left alone.
  if (content.find(".morlisk") != std::string::npos) return;
  // Without this, a last line with no newline would merge with the new entry, as in
  // "node_modules.morlisk/".
  if (!content.empty() && !content.ends_with("\n")) content += "\n";
  content += ".morlisk/\n";
  if (!base::WriteFile(path, content).ok()) return;
  Out("+ .morlisk/ in " + rel(path) + "\n");
}

// Writes the workspace first and touches .gitignore only if that worked, so a failed init leaves
// .gitignore as it was.
base::Result<void> createWorkspace(const std::string& path, const std::string& text) {
  TRY(scaffold::WriteNew(path, text));
  Out("+ " + rel(path) + "\n");
  ignoreWorkFiles(base::DirName(path));
  return base::Ok();
}

// Paths on this system share one root, so a relative way always exists.
base::Result<std::string> slashRel(const std::string& base, const std::string& target) {
  auto r = base::RelPath(base, target);
  std::string slashed = base::ReplaceAll(r.ok() ? *r : target, "\\", "/");
  if (!r.ok()) {
    return model::Errorf(
        "%s and the workspace are in different disks: put the workspace in the same one", slashed);
  }
  return slashed;
}

base::Result<void> whatIsLeft(const base::Context& ctx) {
  ASSIGN_OR_RETURN(model::LoadedWorkspace ws, readWorkspace(ctx));
  load::Result result = load::Validate(ws);
  std::vector<std::string> todo = result.Errors;
  todo.insert(todo.end(), result.Warnings.begin(), result.Warnings.end());
  for (const std::string& name : ws.Names()) {
    std::string manifest = base::JoinPath(ws.Services.at(name)->Dir, "morlisk.yaml");
    auto text = base::ReadRegularFile(manifest);
    size_t count = 0;
    if (text.ok()) {
      for (size_t at = text->find("TODO"); at != std::string::npos;
           at = text->find("TODO", at + 4)) {
        ++count;
      }
    }
    if (count > 0)
      todo.push_back(base::Format("%s: %d %s in %s", name, count, "TODO", rel(manifest)));
  }
  std::string out;
  if (!todo.empty()) {
    out += "\nStill to do:\n";
    for (const std::string& t : todo) out += "  - " + t + "\n";
  }
  out += "\nNext: write a scenario (flows/<name>.corvinth) and run 'morlisk check'\n";
  Out(out);
  return base::Ok();
}

// Collects the folders of services/, finds each one's service name, builds the whole text in
// memory and writes it last. So an error about names or a missing service leaves nothing on disk.
base::Result<void> initFromServices(const base::Context& ctx, const std::string& path,
                                    const std::string& name) {
  std::string folder = base::DirName(path);
  std::string services = base::JoinPath(folder, "services");
  std::vector<std::string> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(services, ec);
  // A missing services/ folder is not an error at this point: it acts like an empty one and ends
  // in the fuller message about needing a service.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Errorf("open %s: %s", services, base::ErrnoText(ec.value()));
  }
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().filename().string();
    // A separate error code, so that an entry whose type cannot be read is skipped without ending
    // the loop, which watches ec.
    std::error_code dir_ec;
    if (entry.starts_with(".") || !std::filesystem::is_directory(it->path(), dir_ec)) continue;
    entries.push_back(entry);
  }
  // A failure while advancing also ends the loop. It is reported, because going on would write a
  // workspace that lacks services.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Errorf("read %s: %s", services, base::ErrnoText(ec.value()));
  }
  // The order of a directory listing is unspecified. Sorting keeps the left-out list, and which
  // folder is named first in the duplicate error, the same on each run.
  std::sort(entries.begin(), entries.end());

  std::map<std::string, std::string> keys;  // service name to its folder's workspace path
  std::vector<std::string> without;
  for (const std::string& entry : entries) {
    std::string at = "services/" + entry;
    auto [manifest_name, found] = load::NameIn(base::JoinPath(services, entry));
    if (!found) {
      without.push_back(at);
      continue;
    }
    // The folder's name stands in when the manifest has none. If services/a says "name: b" and
    // services/b has no name, both keys are "b" and the check below stops init.
    std::string key = manifest_name.empty() ? entry : manifest_name;
    // A folder's name can meet a name written in a manifest too; neither is dropped silently.
    if (auto earlier = keys.find(key); earlier != keys.end()) {
      return model::Errorf("%s and %s have the same name in their morlisk.yaml: %s",
                           earlier->second, at, key);
    }
    keys[key] = at;
  }
  if (keys.empty()) {
    std::string text =
        "a workspace needs a service at least: put each one in services/<name>, with its "
        "morlisk.yaml and its contracts";
    if (!without.empty()) text += "\nThese have no morlisk.yaml: " + base::Join(without, ", ");
    text += std::string("\nSee: ") + kManifestDocs;
    return model::Error(text);
  }
  std::string text = header(name);
  // The map is sorted by key, so the services are added by name and not by folder.
  for (const auto& [key, at] : keys) {
    scaffold::Entry entry;
    entry.Path = at;
    ASSIGN_OR_RETURN(text, scaffold::AddToCatalog(text, key, entry));
  }
  TRY(createWorkspace(path, text));
  Out(base::Format("  %d service(s): %s\n", keys.size(),
                   base::Join(model::SortedKeys(keys), ", ")));
  if (!without.empty()) {
    Out(base::Format("  left out, without morlisk.yaml: %s\n", base::Join(without, ", ")));
  }
  return whatIsLeft(ctx);
}

// Writes the manifest of a converted service, with its notes printed below the file name. An
// existing manifest is kept and reported with "=", and that counts as success.
base::Result<void> writeManifest(const std::string& folder, const scaffold::ConvertedService& svc) {
  std::string file = base::JoinPath(folder, "morlisk.yaml");
  if (base::Exists(file)) {
    Out(base::Format("= %s (it was there, and stays as it is)\n", rel(file)));
    return base::Ok();
  }
  TRY(scaffold::WriteNew(file, svc.Manifest.Text()));
  std::string out = "+ " + rel(file) + "\n";
  for (const std::string& note : svc.Notes) out += "    - " + note + "\n";
  Out(out);
  return base::Ok();
}

// Adds each converted service to the workspace text and writes its manifest, then returns the text
// for the caller to write. Manifests written before a failure stay on disk.
base::Result<std::string> convert(std::string text, const std::string& workspace_dir,
                                  const std::string& compose_dir, const scaffold::Converted& conv) {
  for (const scaffold::ConvertedService& svc : conv.Services) {
    // The service folder is given relative to the compose file, while the workspace needs it
    // relative to itself. For a compose file in deploy/ and a build of ./orders, the entry becomes
    // "deploy/orders".
    ASSIGN_OR_RETURN(std::string folder, absolute(base::JoinPath(compose_dir, svc.Dir)));
    scaffold::Entry entry = svc.Entry;
    ASSIGN_OR_RETURN(entry.Path, slashRel(workspace_dir, folder));
    // This comes before writeManifest so that a name already in the catalog stops the conversion
    // before a manifest is written for the second service.
    ASSIGN_OR_RETURN(text, scaffold::AddToCatalog(text, svc.Manifest.Name, entry));
    TRY(writeManifest(folder, svc));
  }
  if (!conv.Images.empty()) {
    // Appended after the last AddToCatalog call, so that the block stands after the services.
    text += "\ninfra:  # the versions of the compose file; without them, Morlisk chooses\n";
    for (const auto& [kind, image] : conv.Images) {
      text += base::Format("  %s: { image: %q }\n", kind, image);
    }
  }
  return text;
}

// Runs the conversion, writes the workspace when all manifests are done, and then prints the
// converter's notes and the secrets. A compose file that can't be converted fails before anything
// is written.
base::Result<void> initFromCompose(const base::Context& ctx, const std::string& path,
                                   const std::string& name, const std::string& from) {
  ASSIGN_OR_RETURN(scaffold::Converted conv, scaffold::FromCompose(from));
  ASSIGN_OR_RETURN(std::string text,
                   convert(header(name), base::DirName(path), base::DirName(from), conv));
  TRY(createWorkspace(path, text));
  std::string out;
  if (!conv.Notes.empty()) {
    out += "\nOf the compose file:\n";
    for (const std::string& note : conv.Notes) out += "  - " + note + "\n";
  }
  if (!conv.Secrets.empty()) {
    out +=
        "\nSecrets, which the manifests name: put each in ~/.morlisk/secrets.env as "
        "NAME=value, with the value of the compose input:\n";
    // Prints the name of each secret and where it is used. The user has to put the values in the
    // file.
    for (const auto& [secret, where] : conv.Secrets) out += "  - " + secret + " (" + where + ")\n";
  }
  Out(out);
  return whatIsLeft(ctx);
}

// Picks the path and name of the workspace, then the source of its services.
base::Result<void> init(const base::Context& ctx, const std::vector<std::string>&) {
  const State& s = state();
  ASSIGN_OR_RETURN(std::string path, absolute(s.workspace));
  // Checked before any other input is looked at, so an existing workspace is refused even if
  // --from names a file that is not there.
  if (base::Exists(path)) {
    return model::Errorf("%s is already there: a new service is one more line in it", s.workspace);
  }
  std::string name = flags().name;
  // Only the folder's name is converted: "My Shop" becomes "my-shop". For a folder like "___"
  // nothing is left, hence the fixed name below. A name given with --name is passed on as it is.
  if (name.empty()) name = scaffold::Name(base::BaseName(base::DirName(path)));
  if (name.empty()) name = "workspace";
  if (!flags().from.empty()) return initFromCompose(ctx, path, name, flags().from);
  return initFromServices(ctx, path, name);
}

}  // namespace

void addInit(Root& root) {
  Command& cmd = root.Add("init", "start",
                          "Create a workspace here, with the services of services/", Args::None());
  cmd.long_help =
      "Create morlisk-workspace.yaml in this folder, with each folder of services/ that has its "
      "morlisk.yaml. Morlisk\n"
      "does not write the morlisk.yaml of a service: it is written by its team, with its "
      "contracts in the project. A\n"
      "service in a git repository is a line of the workspace: { repo: <url>, ref: <branch> }.\n"
      "\n"
      "With --from, a docker-compose.yml is converted: the infrastructure, the variables, the "
      "ports and the builds. What it\n"
      "does not say, as the contracts, is a TODO. No file that exists is changed.";
  cmd.examples = {"  morlisk init", "  morlisk init --from docker-compose.yml"};
  cmd.app->add_option("--name", flags().name, "name of the workspace (default: the folder)")
      ->type_name("string");
  cmd.app->add_option("--from", flags().from, "docker-compose.yml to convert")->type_name("string");
  cmd.run = init;
}

}  // namespace morlisk::cli
