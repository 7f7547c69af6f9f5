// Turning a docker-compose file into what `init --from` writes: a manifest for every compose
// service of the user's own, the infrastructure versions that the file pins, and notes on
// what could not be converted. Reads the compose file, the ".env" beside it and the env_file
// files that services name; writes nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "scaffold/catalog.h"
#include "scaffold/manifest.h"

namespace morlisk::scaffold {

struct Report {
  scaffold::Manifest Manifest;
  std::vector<std::string> Notes;

  // Appends a note unless an equal one is there.
  void note(const std::string& text);
};

struct ConvertedService : Report {
  // Where the manifest goes, relative to the compose file's folder, with "/".
  std::string Dir;
  scaffold::Entry Entry;
};

struct Converted {
  // In the order of their compose names.
  std::vector<ConvertedService> Services;
  // Infrastructure kind to the image reference that the compose file pins.
  std::map<std::string, std::string> Images;
  // Notes on the compose file as a whole.
  std::vector<std::string> Notes;
  // The secrets that the manifests refer to instead of writing their values: secret name to
  // where its value stands in the compose input.
  std::map<std::string, std::string> Secrets;
};

// Converts the compose file at `path`. Errors are finished sentences, or the failure of
// reading the file.
base::Result<Converted> FromCompose(const std::string& path);

}  // namespace morlisk::scaffold
