// The images stage: published images checked before anything is deployed, local images built
// (up to four at a time, each output line labelled with its service), and the agent image and
// the local images loaded into the cluster.
#include <condition_variable>
#include <mutex>
#include <streambuf>
#include <thread>

#include "base/text.h"
#include "engine/job.h"
#include "execx/registry.h"
#include "model/errors.h"

namespace morlisk::engine {
namespace {

// Upper bound on builds that run together in buildAll. Each service of a batch gets its own
// thread, but a thread must hold one of these slots before it builds; with six services, two
// threads wait until a slot is given back.
constexpr int kBuildSlots = 4;

// The output of one build among several: whole lines, trimmed, blank ones dropped, each
// written with its service's prefix in one write under the batch's mutex.
class prefixed : public std::streambuf {
 public:
  // The mutex and the stream are kept by reference, so both must outlive the buffer. The mutex is
  // shared by the batch, while each buffer belongs to a single build.
  prefixed(std::mutex& mu, std::ostream& out, std::string prefix)
      : mu_(mu), out_(out), prefix_(std::move(prefix)) {}
  // Writes a last line that did not end in a newline. It must be called once the build has
  // returned, because destroying the buffer does not write what is left in rest_.
  void flush() {
    line(rest_);
    rest_.clear();
  }

 protected:
  // No put area is set, so characters written singly arrive here and take the same line-splitting
  // path as blocks. not_eof turns an end-of-file argument into another value, so that call counts
  // as success too.
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) {
      char c = static_cast<char>(ch);
      xsputn(&c, 1);
    }
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    rest_.append(s, static_cast<size_t>(n));
    // Chunks need not end at line ends. With "ab" held back and "c\nde" arriving, "abc" is written
    // and "de" stays for the next chunk.
    for (size_t at = rest_.find('\n'); at != std::string::npos; at = rest_.find('\n')) {
      line(rest_.substr(0, at));
      rest_.erase(0, at + 1);
    }
    return n;
  }

 private:
  void line(std::string_view text) {
    text = base::TrimSpace(text);
    if (text.empty()) return;
    std::string whole = prefix_ + std::string(text) + "\n";
    // The line is put together before the lock is taken, so other builds wait only for the write
    // and the flush.
    std::lock_guard<std::mutex> hold(mu_);
    out_.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    out_.flush();
  }

  std::mutex& mu_;
  std::ostream& out_;
  std::string prefix_;
  // The text after the last newline seen. It needs no lock, since the other builds have buffers of
  // their own.
  std::string rest_;
};

// What one thread learns about one published image. When the local registry has a copy, status
// keeps its default because the second question is skipped, so readers must test mirrored first.
// For a found image text is used as its identity; for an unchecked one it is the reason shown in
// the warning.
struct answer {
  bool mirrored = false;
  std::string digest;
  execx::ImageStatus status = execx::ImageUnchecked;
  std::string text;
};

}  // namespace

// A service without an image, or with an empty repository, is left out. Two services that share a
// repository give two equal entries.
Texts CatalogImages(const model::LoadedWorkspace& ws) {
  Texts images;
  for (const auto& name : ws.Names()) {
    const auto& m = *ws.Services.at(name)->Manifest;
    if (m.Image && !m.Image->Repository.empty()) images.push_back(m.Image->Repository + ":latest");
  }
  return images;
}

// Gives the name of the agent's runtime image. The published images are checked first, so a
// missing one stops the deploy before time is spent on builds. The ids map is emptied and filled
// again in two parts: checkPublished enters the published services, the loop below the local ones.
base::Result<std::string> job::loadImages(const base::Context& ctx, const DeployOptions& options) {
  ids.clear();
  TRY(checkPublished(ctx));
  const execx::DockerInterface& docker = e->dockerOf();
  // The name is kept on the engine, so a later call on the same engine finds it set and does not
  // build the runtime again.
  if (e->runtime.empty()) {
    TRY(e->alone([&]() -> base::Result<void> {
      ASSIGN_OR_RETURN(e->runtime, docker.BuildRuntime(ctx, e->Version));
      return base::Ok();
    }));
  }
  // These point into p.Services, which must not change while the list is in use.
  std::vector<const plan::Service*> local;
  for (const auto& s : p.Services)
    if (s.Mode == plan::Mode::kLocal) local.push_back(&s);
  if (local.empty()) e->say("no local builds; real services use published images");
  // With SkipBuild the local images are still listed and loaded below, so they are expected to
  // exist already under their planned names.
  if (!options.SkipBuild) TRY(build(ctx));
  Texts images = {e->runtime};
  for (const auto* s : local) {
    images.push_back(s->Image);
    // The identity is read after the build, because building under the same name can give a
    // different image.
    ids[s->Name] = docker.ImageID(ctx, s->Image);
  }
  TRY(e->alone([&] { return cl->LoadImages(ctx, images); }));
  return e->runtime;
}

// Images already in the engine's built set are skipped. New ones are recorded only when the whole
// batch succeeds: if one of three fails, none is recorded and the next call asks for all three
// again.
base::Result<void> job::build(const base::Context& ctx) {
  std::vector<plan::Service> wanted;
  for (const auto& s : p.Services)
    if (s.Mode == plan::Mode::kLocal && !e->built.count(s.Image)) wanted.push_back(s);
  TRY(buildAll(ctx, wanted));
  for (const auto& s : wanted) e->builtNow(s.Image);
  return base::Ok();
}

base::Result<void> job::buildAll(const base::Context& ctx,
                                 const std::vector<plan::Service>& services) {
  const execx::DockerInterface& docker = e->dockerOf();
  if (services.empty()) return base::Ok();
  // A single build writes straight to the raw stream, with no prefix, as there is no other output
  // to tell it from.
  if (services.size() == 1)
    return docker.Build(ctx, &e->raw(), *lw->MustService(services[0].Name), services[0].Image);
  // The first failure cancels this child context and not the caller's. Waiting threads then give
  // up, and running builds see their context end.
  auto [child, cancel] = ctx.WithCancel();
  std::mutex out_mu, slot_mu;
  std::condition_variable slot_cv;
  // Guarded by slot_mu. The threads use this and the other locals by reference, which holds
  // because all of them are joined before the function returns.
  int free_slots = kBuildSlots;
  std::ostream& out = e->raw();
  std::vector<std::thread> tasks;
  for (const auto& s : services) {
    auto service = lw->MustService(s.Name);
    tasks.emplace_back([&, service, image = s.Image, name = s.Name, child = child,
                        cancel = cancel] {
      {
        std::unique_lock<std::mutex> lock(slot_mu);
        // A false result means that no slot was taken, so this early return must not give one
        // back.
        if (!child.Wait(lock, slot_cv, [&] { return free_slots > 0; })) return;
        --free_slots;
      }
      // Another build may have failed just as this thread got its slot. The build is then skipped,
      // but the slot is still returned below.
      if (!child.Done()) {
        prefixed buf(out_mu, out, "  [" + name + "] ");
        std::ostream to(&buf);
        auto r = docker.Build(child, &to, *service, image);
        buf.flush();
        if (!r.ok()) cancel(base::Error(base::Format("%s: %v", name, r.error().Text())));
      }
      std::lock_guard<std::mutex> lock(slot_mu);
      ++free_slots;
      slot_cv.notify_all();
    });
  }
  for (auto& t : tasks) t.join();
  // Read after the joins, when no thread can still cancel. The cause is the error passed to
  // cancel, with the service's name in front.
  if (auto cause = child.Err()) return *cause;
  return base::Ok();
}

base::Result<void> job::checkPublished(const base::Context& ctx) {
  const execx::DockerInterface& docker = e->dockerOf();
  bool local_registry = workspace().Registry.Local;
  std::vector<const plan::Service*> published;
  for (const auto& s : p.Services)
    if (s.Mode == plan::Mode::kImage) published.push_back(&s);
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<answer> answers(published.size());
  {
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < published.size(); ++i) {
      tasks.emplace_back([&, i] {
        answer& a = answers[i];
        const std::string& image = published[i]->Image;
        // A copy in the local registry settles the question; only when it is absent is the image
        // asked for through Ask.
        if (local_registry) {
          execx::RegistryCopy copy = docker.RegistryHas(ctx, image);
          a.digest = copy.digest;
          a.mirrored = copy.present;
          if (a.mirrored) return;
        }
        execx::ImageAnswer asked = docker.Ask(ctx, image);
        a.status = asked.status;
        a.text = asked.text;
      });
    }
    for (auto& t : tasks) t.join();
  }
  // Tested before the answers are read, so that a cancelled check is not reported as a list of
  // missing images.
  if (auto err = ctx.Err()) return *err;
  Texts unavailable, refusing;
  for (size_t i = 0; i < published.size(); ++i) {
    const answer& a = answers[i];
    const plan::Service& s = *published[i];
    Texts hosts = execx::ImageHosts({s.Image});
    std::string host = hosts.empty() ? "" : hosts.front();
    ids[s.Name] = a.status == execx::ImageFound && !a.mirrored ? a.text : a.digest;
    if (a.mirrored) {
      e->say("%s from the local registry", s.Image);
    } else if (a.status == execx::ImageFound) {
      // An image that could not be checked only gives a warning when there is no local registry.
      // With one, it goes to the last branch and counts as unavailable.
      e->say("%s from %s", s.Image, host);
    } else if (a.status == execx::ImageUnchecked && !local_registry) {
      e->say("warning: cannot check %s: %s", s.Image, a.text);
    } else {
      unavailable.push_back(s.Name);
      if (a.status == execx::ImageNoAccess) {
        // Each refusing host is listed once, however many of its images were refused. For hosts a
        // and b the message names "a and b", and the login command shows a.
        if (std::find(refusing.begin(), refusing.end(), host) == refusing.end())
          refusing.push_back(host);
        e->say("no access: %s", s.Image);
      } else {
        e->say("missing in the registry: %s", s.Image);
      }
    }
  }
  if (unavailable.empty()) return base::Ok();
  std::string refusal;
  if (!refusing.empty())
    refusal = base::Format(
        " %s refused access: log in (docker login %s) with a user that can read the image, and "
        "check its name and tag.",
        base::Join(refusing, " and "), refusing.front());
  return model::Errorf(
      "%d image(s) not available.%s Otherwise, choose a version that is published (--tag "
      "<service>=<tag>) or build them here (--local %s)",
      static_cast<int>(unavailable.size()), refusal, base::Join(unavailable, ","));
}

}  // namespace morlisk::engine
