// The agent image: the agent program that the tool carries, written into an image whose tag
// carries a hash of what went into it, so a changed program always gets a new tag.
#include <cstdio>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "execx/docker.h"
#include "execx/tool.h"
#include "model/errors.h"
#include "plan/plan.h"

namespace morlisk::execx {

// The same text goes into the tag's hash and into the Dockerfile on disk, so a changed base or
// entrypoint moves the tag too.
std::string runtimeDockerfile() {
  return std::string("FROM ") + kRuntimeBase +
         "\nCOPY morlisk-runtime /morlisk-runtime\n"
         "ENTRYPOINT [\"/morlisk-runtime\"]\n";
}

// The version is printed in the tag but not hashed: two versions with the same program share their
// digits.
std::string runtimeReference(const std::string& version, std::string_view program) {
  std::string digest = base::Sha256(std::string(program) + runtimeDockerfile());
  std::string hex;
  // Six bytes give twelve digits; the cast keeps bytes from 0x80 up from being negative where char
  // is signed.
  for (size_t i = 0; i < 6; ++i) hex += base::Format("%02x", static_cast<unsigned char>(digest[i]));
  return base::Format("%s:%s-%s", std::string(plan::kLocalImagePrefix) + "/runtime", version, hex);
}

base::Result<std::string> Docker::runtimeProgram(const std::string& architecture) const {
  if (!Agent) return model::Errorf("this morlisk carries no agent program; download it again");
  auto program = Agent();
  if (!program.ok())
    return model::Errorf("this morlisk is damaged; download it again: %v", program.error());
  // An empty optional means that nothing is carried, unlike the error above, which means that it
  // could not be read.
  if (!program->has_value())
    return model::Errorf("this morlisk carries no agent program; download it again");
  if (architecture != "amd64")
    return model::Errorf("this morlisk is for %s and Docker runs on %s: download the one for %s",
                         "amd64", architecture, architecture);
  return std::move(**program);
}

base::Result<std::string> Docker::BuildRuntime(const base::Context& ctx,
                                               const std::string& version) const {
  ASSIGN_OR_RETURN(std::string program, runtimeProgram(arch(ctx)));
  std::string reference = runtimeReference(version, program);
  // The tag depends on the content, so an image that is found needs no rebuild. Any failed inspect
  // leads to a build.
  if (Capture(ctx, "docker", {"image", "inspect", reference}).ok) return reference;
  ASSIGN_OR_RETURN(std::string folder, base::MakeTempDir("morlisk-runtime-"));
  // The destructor deletes the folder on each return below, including the early ones inside TRY.
  struct Remove {
    std::string path;
    ~Remove() { (void)base::RemoveAll(path); }
  } remove{folder};
  TRY(base::WriteFile(base::JoinPath(folder, "Dockerfile"), runtimeDockerfile(), 0644));
  TRY(base::WriteFile(base::JoinPath(folder, "morlisk-runtime"), program, 0755));
  // The command runs in the folder, so "." is the build context.
  auto built = run(ctx, Out, folder, "docker", {"build", "-q", "-t", reference, "."});
  if (!built.ok()) return built.error();
  return reference;
}

}  // namespace morlisk::execx
