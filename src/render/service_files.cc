/*
 * Collects the outputs of a service's required infrastructure and services into one flat address
 * map, then renders the text of each mounted file against it. Addresses are gathered before a file
 * is opened, so an unknown requirement is reported even when the manifest mounts nothing.
 */
#include "render/service_files.h"

#include "base/files.h"
#include "base/format.h"
#include "infra/placeholders.h"
#include "infra/registry.h"
#include "model/errors.h"

namespace morlisk::render {

base::Result<std::map<std::string, std::string>> ServiceFiles(const model::LoadedWorkspace& ws,
                                                              const model::LoadedService& service) {
  const model::Service& manifest = *service.Manifest;
  infra::StringMap addresses;
  for (const auto& [name, requirement] : manifest.Requires.Infra) {
    ASSIGN_OR_RETURN(auto kind, infra::In(ws, name));
    for (const auto& [output, value] : kind->Outputs(service.Name, requirement.Database)) {
      addresses["infra." + name + "." + output] = value;
    }
  }
  for (const auto& [name, requirement] : manifest.Requires.Services) {
    ASSIGN_OR_RETURN(auto required, ws.Service(name));
    for (const auto& [output, value] : infra::ServiceOutputs(name, required->Manifest->Port)) {
      // A required service billing gives keys such as services.billing.port, the same text that a
      // placeholder has between its braces.
      addresses["services." + name + "." + output] = value;
    }
  }

  std::map<std::string, std::string> files;
  for (const auto& [mount, source] : manifest.Files) {
    std::string path = service.Confined(source);
    // Only regular files: anything else could block the read or is no file to mount.
    auto text = base::ReadRegularFile(path);
    if (!text.ok()) return model::Errorf("%s: files: %v", service.Name, text.error());
    ASSIGN_OR_RETURN(files[mount],
                     infra::RenderFile(*text, addresses, service.Name + " -> " + source));
  }
  return files;
}

}  // namespace morlisk::render
