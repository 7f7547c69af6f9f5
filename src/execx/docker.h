// The container engine adapter: which engine answers through the program docker (Docker or
// podman's docker-compatible command), local image builds and queries of local images.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "execx/interfaces.h"
#include "execx/logins.h"
#include "model/workspace.h"

namespace morlisk::execx {

struct Daemon {
  std::string engine;  // "docker" or "podman"
  std::string version;
  std::string arch;  // in docker's naming
};

// The first engine that answers, or nullopt.
std::optional<Daemon> FindDaemon(const base::Context& ctx);
// docker's name of an architecture: "x86_64" is "amd64", "aarch64" and "arm64/v8" are
// "arm64"; others stay.
std::string archOf(const std::string& name);
// Which provider kind will use.
std::string KindProvider(const base::Context& ctx);
// Refuses a reference or repository that a tool would read as an option.
base::Result<void> checkReference(const std::string& image);

// The base of the agent image: static, without shell or libraries, run as a user without
// privileges.
inline constexpr char kRuntimeBase[] = "gcr.io/distroless/static-debian12:nonroot";

// The agent program that the tool carries: nullopt when it carries none, an error when it does
// not decompress.
using AgentProgram = std::function<base::Result<std::optional<std::string>>()>;

struct Docker : DockerInterface {
  std::ostream* Out = nullptr;  // notes of the operations; absent: none
  // Where the agent image's program comes from (the embedded agent).
  AgentProgram Agent;

  // The engine's architecture, or this machine's with a warning on Out.
  std::string arch(const base::Context& ctx) const;
  // Builds the service's image from its manifest's image.build, echoed on `out`.
  base::Result<void> Build(const base::Context& ctx, std::ostream* out,
                           const model::LoadedService& service,
                           const std::string& image) const override;
  // The local image ID ("sha256:..."), or empty text when docker has no such image.
  std::string ImageID(const base::Context& ctx, const std::string& image) const override;
  // The port numbers that the image exposes.
  std::vector<int> Ports(const base::Context& ctx, const std::string& image) const;
  // The repository's local tags, each once, in docker's order.
  std::vector<std::string> Tags(const base::Context& ctx, const std::string& repository) const;

  // Whether the registry has the image, and its status text (logins.cc).
  ImageAnswer Ask(const base::Context& ctx, const std::string& image) const override;
  base::Result<std::map<std::string, Login>> Logins(
      const base::Context& ctx, const std::vector<std::string>& hosts) const override;

  // The local registry (registry.cc).
  std::string RegistryHost(const base::Context& ctx) const;
  bool RegistryRunning(const base::Context& ctx) const;
  base::Result<void> EnsureRegistry(const base::Context& ctx, int port) const override;
  RegistryCopy RegistryHas(const base::Context& ctx, const std::string& image) const override;

  // The agent image (runtime.cc): its reference, built when Docker lacks it.
  base::Result<std::string> BuildRuntime(const base::Context& ctx,
                                         const std::string& version) const override;
  base::Result<std::string> runtimeProgram(const std::string& architecture) const;
};

// The agent image's Dockerfile and its reference for a version and a program.
std::string runtimeDockerfile();
std::string runtimeReference(const std::string& version, std::string_view program);

}  // namespace morlisk::execx
