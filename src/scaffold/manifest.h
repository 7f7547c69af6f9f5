// The text of a new service manifest ("morlisk.yaml") for a service converted from a compose
// file, written line by line so that every value carries a comment on where it came from, or a
// "TODO:" where the user still has to supply something; and the writers of single YAML values
// that the workspace writer and the init command share.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace morlisk::scaffold {

// A value with the comment written beside it (empty: no comment).
struct Found {
  std::string Value;
  std::string Where;
};

// One entry of requires.infra.
struct Need {
  std::string Where;
  // Empty when unknown.
  std::string Database;
  // Variable name to its placeholder text.
  std::map<std::string, std::string> Env;
};

struct Manifest {
  // Lower-case letters, digits and "-" (see Name).
  std::string Name;
  // The image repository without tag; empty for a built service.
  Found Repository;
  // "dockerfile" for a built service; empty otherwise.
  Found Build;
  // Relative to the manifest's folder; may be empty.
  std::string Dockerfile;
  std::string Context;
  Found Port;
  // Begins with "/"; may be empty.
  Found Health;
  // Set only when it differs from Port.
  Found HealthPort;
  // The memory request; empty for built services.
  std::string Memory;
  std::map<std::string, std::string> Env;
  std::map<std::string, Need> Infra;
  std::map<std::string, std::map<std::string, std::string>> Services;

  // The whole manifest, ending with a line feed.
  std::string Text() const;
};

// A value as a YAML scalar: plain when it is safe to read back as this very text or whole
// number, else double-quoted.
std::string scalar(std::string_view value);
// A value as a YAML scalar that always reads back as a text ("8080" stays a text).
std::string text(std::string_view value);
// A value as a double-quoted scalar (a JSON string literal).
std::string quoted(std::string_view value);

// The apiVersion of the files that the tool reads.
std::string apiVersion();

}  // namespace morlisk::scaffold
