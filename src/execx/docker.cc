/*
 * Finds out which engine stands behind the program docker, queries its local images and builds
 * service images with it. Queries go through Capture and turn a failed command into an empty
 * value, while Build hands back an error. Functions that take an image or repository name pass it
 * through checkReference before they form a command line.
 */
#include "execx/docker.h"

#include <charconv>
#include <cstdlib>
#include <set>

#include "base/text.h"
#include "execx/timing.h"
#include "execx/tool.h"
#include "model/errors.h"

namespace morlisk::execx {
namespace {

// The engine is only the label to report; FindDaemon runs the program docker for both rows.
struct Row {
  const char* engine;
  std::vector<std::string> args;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"docker", {"version", "--format", "{{.Server.Version}} {{.Server.Arch}}"}},
      {"podman", {"info", "--format", "{{.Version.Version}} {{.Host.Arch}}"}},
  };
  return r;
}

// The architecture this program was built for, in docker's naming.
std::string ownArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

std::string archOf(const std::string& name) {
  if (name == "x86_64") return "amd64";
  if (name == "aarch64" || name == "arm64/v8") return "arm64";
  return name;
}

// The first row with a usable answer wins, so docker's own template is tried before podman's.
std::optional<Daemon> FindDaemon(const base::Context& ctx) {
  for (const Row& row : rows()) {
    Captured answer = Capture(ctx, "docker", row.args);
    if (!answer.ok) continue;
    std::vector<std::string> f = fields(answer.text);
    // Exactly two fields are needed. A client without a server can answer "28.2.2 <nil>", which
    // has two fields but names no architecture, so the next row is tried.
    if (f.size() != 2 || f[1] == "<nil>") continue;
    return Daemon{row.engine, f[0], archOf(f[1])};
  }
  return std::nullopt;
}

std::string KindProvider(const base::Context& ctx) {
  const char* chosen = std::getenv("KIND_EXPERIMENTAL_PROVIDER");
  // A variable that is set but empty counts as not set.
  if (chosen != nullptr && *chosen != '\0') return chosen;
  Captured banner = Capture(ctx, "docker", {"-v"});
  // Podman's docker-compatible command prints a banner of its own, so only this beginning proves
  // Docker. Otherwise podman is looked for before nerdctl, and docker remains the answer when
  // neither is found.
  if (banner.ok && banner.text.rfind("Docker version", 0) == 0) return "docker";
  for (const char* other : {"podman", "nerdctl"})
    if (Which(other)) return other;
  return "docker";
}

base::Result<void> checkReference(const std::string& image) {
  // Only a leading dash is refused; an empty name passes.
  if (!image.empty() && image[0] == '-')
    return model::Errorf("the image %q begins with \"-\"; image names never do", image);
  return base::Ok();
}

std::string Docker::arch(const base::Context& ctx) const {
  if (auto daemon = FindDaemon(ctx)) return daemon->arch;
  std::string own = ownArch();
  say(Out, "warning: docker does not say its architecture; taking the one of this machine, %s",
      own);
  return own;
}

base::Result<void> Docker::Build(const base::Context& ctx, std::ostream* out,
                                 const model::LoadedService& service,
                                 const std::string& image) const {
  const model::Service* manifest = service.Manifest.get();
  if (manifest == nullptr || !manifest->Image || !manifest->Image->Build)
    return model::Errorf("%s: image.build is not configured; cannot build locally", service.Name);
  // The image follows -t, ahead of the "--", so the separator cannot keep a leading dash from
  // being read as an option.
  TRY(checkReference(image));
  const model::Build& build = *manifest->Image->Build;
  // Confined as validation checks them: a context or a Dockerfile out of reach of the
  // service's reads is a path that does not exist.
  std::string context = service.Confined(build.Context.empty() ? "." : build.Context);
  // The Dockerfile is resolved from the service's folder, not from the context: with the context
  // "src", "build/App.dockerfile" stays <service>/build/App.dockerfile.
  std::string dockerfile =
      service.Confined(build.Dockerfile.empty() ? "Dockerfile" : build.Dockerfile);
  return run(ctx, out, service.Dir, "docker",
             {"build", "-t", image, "-f", dockerfile, "--", context});
}

std::string Docker::ImageID(const base::Context& ctx, const std::string& image) const {
  if (!checkReference(image).ok()) return "";
  Captured answer = Capture(ctx, "docker", {"image", "inspect", "-f", "{{.Id}}", "--", image});
  return answer.ok ? answer.text : "";
}

std::vector<int> Docker::Ports(const base::Context& ctx, const std::string& image) const {
  std::vector<int> ports;
  if (!checkReference(image).ok()) return ports;
  Captured answer =
      Capture(ctx, "docker",
              {"image", "inspect", "-f", "{{range $p, $_ := .Config.ExposedPorts}}{{$p}} {{end}}",
               "--", image});
  if (!answer.ok) return ports;
  for (const auto& f : fields(answer.text)) {
    std::string_view number(f);
    // "8080/tcp" becomes "8080"; without a slash, find gives npos and the whole text stays.
    number = number.substr(0, number.find('/'));
    int n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // The number must fill the whole piece, so "x/tcp" is skipped. A port exposed for both tcp and
    // udp is listed twice.
    if (ec == std::errc() && end == number.data() + number.size() && !number.empty())
      ports.push_back(n);
  }
  return ports;
}

std::vector<std::string> Docker::Tags(const base::Context& ctx,
                                      const std::string& repository) const {
  std::vector<std::string> tags;
  if (!checkReference(repository).ok()) return tags;
  // The limit keeps a docker that does not answer from holding up the caller; running out of time
  // gives an empty list.
  auto [limited, cancel] = ctx.WithTimeout(CurrentTiming().tags_limit);
  Captured answer =
      Capture(limited, "docker", {"images", "--format", "{{.Tag}}", "--", repository});
  cancel();
  if (!answer.ok) return tags;
  std::set<std::string> seen;
  for (const auto& tag : fields(answer.text))
    if (tag != "<none>" && seen.insert(tag).second) tags.push_back(tag);
  return tags;
}

}  // namespace morlisk::execx
