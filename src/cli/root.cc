/*
 * Builds the command tree on top of CLI11 and takes one command line through it. Execute either
 * hands the raw words to a pass-through command or lets CLI11 parse them into the shared State and
 * the commands' own fields; it then finds the deepest command named, answers help and version
 * itself, and otherwise checks and runs that command. Parser refusals come back as errors in the
 * program's own wording. Output is made printable in Out, and the first failed write is kept for
 * WriteError, which therefore belongs after the last output.
 */
#include "cli/root.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <streambuf>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/version.h"
#include "model/errors.h"

namespace morlisk::cli {

// The extern declaration in root.h gives this constant external linkage; a const at namespace
// scope would otherwise be private to this source file.
const char kVersion[] = MORLISK_VERSION;

namespace {

// The root's texts, each line as it is printed.
constexpr char kShort[] =
    "Ephemeral environments on kind: real services for your scenarios, mocks for the rest.";
// Neighbouring literals without a comma between them form one printed line, so a comma more or
// less changes the help page.
const std::vector<std::string> kLong = {
    "Morlisk builds an ephemeral environment on kind (local Kubernetes) from your test scenarios.",
    "",
    "You describe how services talk to each other in .corvinth files. Morlisk runs for real only",
    "the services your scenarios observe, mocks the rest from their contracts (OpenAPI/AsyncAPI),",
    "adds the infra they need (Postgres, MySQL, CrateDB, MongoDB, Kafka, RabbitMQ, SQS, Redis, S3, "
    "Consul), then triggers each scenario and verifies",
    "every interaction.",
    "",
    "Getting started (in the folder of morlisk-workspace.yaml):",
    "  morlisk init                        create the workspace with the services of services/",
    "  morlisk doctor                      check tools, Docker, the workspace and the cluster",
    "  morlisk check                       validate the scenarios against the contracts (no "
    "cluster)",
    "  morlisk test --local orders         deploy each flow and run its scenarios",
    "  morlisk ui                          the same from the browser: map, live runs, reports",
};
const std::vector<std::string> kExamples = {
    "  morlisk plan --flow checkout                 what runs for real and what is mocked",
    "  morlisk test --flow checkout --report out/report.html",
    "  morlisk check --ref payments=feature-x       does another team's branch break my scenarios?",
    "  morlisk test --tag payments=pr-42            use a published image of a pull request",
};

// The argument that a parser refusal is about: "--name" of "--name=x".
std::string FlagName(const std::string& arg) {
  // Without a '=' the search gives npos and the whole argument is kept.
  if (arg.starts_with("--")) return arg.substr(0, arg.find('='));
  return arg;
}

// A lone "-" counts as a word, not as a flag.
bool IsFlag(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The parser's complaints in the program's words.
base::Error Reword(const CLI::ParseError& e, const CLI::App& app) {
  // The concrete exception type decides the wording; whatever matches no case below keeps the
  // parser's text with a small first letter.
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // With true the leftovers of the subcommands are included, so `check --bogus=1` yields
    // "--bogus=1" here although the root itself left nothing over.
    std::vector<std::string> extra = app.remaining(true);
    if (!extra.empty() && IsFlag(extra[0])) {
      return model::Errorf("unknown flag '%s'", FlagName(extra[0]));
    }
    if (!extra.empty()) {
      return model::Errorf("unknown command '%s' (run 'morlisk help')", extra[0]);
    }
  }
  std::string text = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // The parser's text has the form "--workspace: ... required ... missing"; the part before the
    // colon is the flag. Other mismatches lack one of the two words and fall through.
    auto colon = text.find(':');
    if (colon != std::string::npos && text.find("required") != std::string::npos &&
        text.find("missing") != std::string::npos) {
      return model::Errorf("flag '%s' needs a value", text.substr(0, colon));
    }
  }
  return model::Error(LowerFirst(text));
}

// Refuses a wrong number of words, with a max of -1 meaning no upper limit. Exactly(1) with no
// word gives "accepts 1 arg(s), received 0"; AtMost(2) with three gives "accepts at most 2 arg(s),
// received 3".
base::Result<void> CheckArgs(const Command& cmd) {
  const Args& a = cmd.args;
  int n = static_cast<int>(cmd.parsed.size());
  if (a.unchecked || (n == 0 && a.min == 0)) return base::Ok();
  if (a.max == 0) {
    // Under a command with subcommands a stray word is most likely a mistyped one, as in
    // `completion tcsh`; under a leaf, as in `completion bash extra`, it is a surplus argument.
    if (!cmd.children.empty()) {
      return model::Errorf("unknown command '%s' for '%s'", cmd.parsed[0], cmd.Path());
    }
    return model::Errorf("'%s' takes no arguments, got '%s'", cmd.Path(),
                         base::Join(cmd.parsed, " "));
  }
  if (a.max > 0 && n > a.max) {
    if (a.min == a.max) return model::Errorf("accepts %d arg(s), received %d", a.max, n);
    return model::Errorf("accepts at most %d arg(s), received %d", a.max, n);
  }
  if (n < a.min) {
    if (a.min == a.max) return model::Errorf("accepts %d arg(s), received %d", a.min, n);
    return model::Errorf("requires at least %d arg(s), only received %d", a.min, n);
  }
  return base::Ok();
}

// A command that takes its arguments unparsed, named after nothing but workspace options; its
// `parsed` becomes those options followed by every argument after its name.
Command* passThrough(Command& top, const std::vector<std::string>& args) {
  // For `-w x.yaml kubectl get pods` the loop stops at i = 2, and `parsed` becomes -w, x.yaml,
  // get, pods. Any other option before the name ends the search, and the normal parser takes over.
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "-w" || a == "--workspace") {
      i += 2;
    } else if (a.rfind("-w=", 0) == 0 || a.rfind("--workspace=", 0) == 0) {
      i += 1;
    } else {
      break;
    }
  }
  // Also reached when -w is the last word, since i then jumps past the end; the parser reports the
  // missing value.
  if (i >= args.size()) return nullptr;
  for (auto& child : top.children) {
    if (child->pass_through && child->app->get_name() == args[i]) {
      child->parsed.assign(args.begin(), args.begin() + static_cast<long>(i));
      child->parsed.insert(child->parsed.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return child.get();
    }
  }
  return nullptr;
}

}  // namespace

State& state() {
  // Never deleted, so the addresses that the root's options are bound to stay valid until the
  // process ends.
  static State* s = new State();
  return *s;
}

const base::Error& ErrSilent() {
  // One object for the whole process, because callers recognise this error by identity; a copy
  // would not be the same error.
  static const base::Error* e = new base::Error(base::Error::Sentinel(""));
  return *e;
}

namespace {
// The errno of the first failed write to standard output; 0 while none failed.
int out_errno = 0;
}  // namespace

// Whatever a message holds, what reaches the terminal cannot move the cursor, set a title
// or hide text: control characters and bytes that are no UTF-8 are shown as escapes.
void Out(std::string_view text) {
  std::string shown = base::Printable(text, std::string_view::npos);
  if (std::fwrite(shown.data(), 1, shown.size(), stdout) != shown.size() && out_errno == 0) {
    // Only the first failure is kept. EIO stands in when errno is 0, since a stored 0 would mean
    // that nothing failed.
    out_errno = errno != 0 ? errno : EIO;
  }
}

namespace {

// Collects what is written and hands it to Out a piece at a time, never cutting a UTF-8
// sequence: a full line at once, and on a flush what came so far.
class outBuffer : public std::streambuf {
 protected:
  // No put area is ever set, so single characters arrive here one by one. An eof argument carries
  // no character and is answered with success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_ += traits_type::to_char_type(c);
    if (c == '\n') emit(pending_.size());
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    // Writing "a\nb" sends "a\n" and keeps "b" pending until its line ends or the stream is
    // flushed.
    if (size_t end = pending_.rfind('\n'); end != std::string::npos) emit(end + 1);
    return n;
  }
  // A flush of the stream reaches the terminal or the pipe, as a flush of standard output does.
  int sync() override {
    // A sequence cut in half would be shown as escapes by Out, so its first bytes wait for the
    // rest. The result is 0 even after a failed flush; the failure is reported through out_errno.
    emit(whole(pending_));
    if (std::fflush(stdout) != 0 && out_errno == 0) out_errno = errno != 0 ? errno : EIO;
    return 0;
  }

 private:
  // The length of the text without an incomplete UTF-8 sequence at its end.
  static size_t whole(std::string_view text) {
    // Walks back over at most three bytes to the lead byte. With E2 82 at the end, E2 is found at
    // back = 2 and wants 3 bytes, so both are held back; once AC follows, back = 3 suffices and
    // all is released. Three continuation bytes without a lead among them are either a complete
    // four-byte sequence or malformed, and go out as they are.
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      unsigned char b = static_cast<unsigned char>(text[text.size() - back]);
      if ((b & 0xc0) == 0x80) continue;  // a continuation byte
      size_t want = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
      return want > back ? text.size() - back : text.size();
    }
    return text.size();
  }
  void emit(size_t n) {
    if (n == 0) return;
    // The view points into pending_, so the text must be written before it is erased.
    Out(std::string_view(pending_).substr(0, n));
    pending_.erase(0, n);
  }
  std::string pending_;
};

}  // namespace

// The buffer is never destroyed and so never empties itself at exit: a last line without a line
// end needs a flush of the stream.
std::ostream& OutStream() {
  static outBuffer* buffer = new outBuffer();
  static std::ostream* stream = new std::ostream(buffer);
  return *stream;
}

void Err(std::string_view text) {
  // Flushing standard output first keeps the two outputs in order when they share a terminal.
  if (std::fflush(stdout) != 0 && out_errno == 0) out_errno = errno != 0 ? errno : EIO;
  std::string shown = base::Printable(text);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
}

std::optional<base::Error> WriteError() {
  // Buffered output can fail as late as this flush, after every fwrite seemed to succeed.
  if (std::fflush(stdout) != 0 && out_errno == 0) out_errno = errno != 0 ? errno : EIO;
  if (out_errno == 0 && std::ferror(stdout)) out_errno = EIO;
  if (out_errno == 0) return std::nullopt;
  return base::Errorf("write standard output: %s", base::ErrnoText(out_errno));
}

std::string Listed(const std::vector<std::string>& lines, std::string_view prefix, size_t total) {
  if (total == 0) total = lines.size();
  std::string out;
  size_t shown = 0;
  for (; shown < lines.size() && shown < kMaxListed; ++shown) {
    out.append(prefix).append(lines[shown]).append("\n");
  }
  // For 1200 lines and a total of 0, 1000 are listed and 200 counted. The comparison also keeps
  // the unsigned subtraction from wrapping when `total` is smaller than the lines shown.
  if (total > shown) out += base::Format("%s... and %d more\n", prefix, total - shown);
  return out;
}

std::string Command::Path() const {
  if (parent == nullptr) return app->get_name();
  return parent->Path() + " " + app->get_name();
}

Root::Root() : app_(std::make_unique<CLI::App>(kShort, "morlisk")) {
  top_ = std::make_unique<Command>();
  top_->app = app_.get();
  top_->long_help = base::Join(kLong, "\n");
  top_->examples = kExamples;
  top_->args = Args::None();
  groups_ = {{"start", "Getting started:"},
             {"run", "Run environments:"},
             {"inspect", "Inspect without a cluster:"}};

  // Help and the version are ours, so that both print what the program wants and skip the
  // pre-run step.
  app_->set_help_flag();
  // Lets root options follow the command's name, as in `check -w x.yaml`. Subcommands inherit this
  // setting when they are created, so it must be set before the first Add.
  app_->fallthrough();
  app_->require_subcommand(0, 1);
  app_->add_flag("-h,--help", help_, "help for the command");
  app_->add_flag("-v,--version", version_, "print the version");
  State& s = state();
  app_->add_option("-w,--workspace", s.workspace, "workspace file")
      ->capture_default_str()
      ->type_name("file");
  // Each --ref takes exactly one word, so a file name after it remains an argument of the command.
  // That word is split at commas and repeats add up: `--ref a=x,b=y --ref c=z` gives three
  // entries.
  app_->add_option("--ref", s.ref,
                   "read a git service at another branch, tag or commit: 'payments=feature-x' "
                   "(repeatable)")
      ->delimiter(',')
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("service=ref");
}

// Defined here because the header only declares CLI::App, and deleting it through unique_ptr needs
// the complete type.
Root::~Root() = default;

Command& Root::Add(const std::string& name, const std::string& group, const std::string& short_help,
                   Args args, Command* parent) {
  Command* owner = parent != nullptr ? parent : top_.get();
  // CLI11 keeps a reference to `parsed`, so the command must not move in memory; on the heap it
  // stays put while `children` grows.
  auto cmd = std::make_unique<Command>();
  cmd->parent = owner;
  cmd->group = group;
  cmd->args = std::move(args);
  cmd->app = owner->app->add_subcommand(name, short_help);
  cmd->app->require_subcommand(0, 1);
  // Every command collects its words itself, so that the refusals are the program's own.
  cmd->app->add_option("args", cmd->parsed)->group("");
  owner->children.push_back(std::move(cmd));
  return *owner->children.back();
}

// An empty path gives the root itself.
const Command* Root::Find(const std::vector<std::string>& names) const {
  const Command* at = top_.get();
  for (const std::string& name : names) {
    const Command* next = nullptr;
    for (const auto& child : at->children) {
      if (child->app->get_name() == name) next = child.get();
    }
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

base::Result<void> Root::Execute(const base::Context& ctx, const std::vector<std::string>& argv) {
  // The parser takes the arguments after the program's name, last first.
  std::vector<std::string> args(argv.rbegin(), argv.rend());
  // After the reversal the program's name is the last element.
  if (!args.empty()) args.pop_back();
  state().commandLine.assign(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  // This way skips the argument check, the --ref step and the flag rules, and leaves State's
  // workspace untouched: the command finds those options in its `parsed`.
  if (Command* raw = passThrough(*top_, state().commandLine)) {
    return raw->run(ctx, raw->parsed);
  }
  try {
    app_->parse(args);
  } catch (const CLI::ParseError& e) {
    return Reword(e, *app_);
  }
  // Follows the parsed subcommands down, for `completion bash` from the root to completion to
  // bash.
  Command* cmd = top_.get();
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (auto& child : cmd->children) {
      if (child->app->parsed()) {
        cmd = child.get();
        deeper = true;
        break;
      }
    }
  }
  // Help comes before any check, so it is printed even with wrong arguments or a bad --ref entry,
  // and wins over the version.
  if (help_) {
    Out(Help(*cmd));
    return base::Ok();
  }
  if (version_) {
    Out(base::Format("morlisk version %s\n", kVersion));
    return base::Ok();
  }
  // The root and commands that only group others have nothing to run: a stray word is refused,
  // otherwise their help is shown.
  if (!cmd->run) {
    TRY(CheckArgs(*cmd));
    Out(Help(*cmd));
    return base::Ok();
  }
  return Run(ctx, *cmd);
}

// The first failing step ends the command before `run` is called, so a bad --ref entry is reported
// before the workspace is looked for.
base::Result<void> Root::Run(const base::Context& ctx, Command& cmd) {
  // The number of arguments first, then the root's own step, then the flag groups.
  TRY(CheckArgs(cmd));
  if (!cmd.skip_prerun) TRY(parseRefs(state()));
  if (cmd.check_flags) TRY(cmd.check_flags());
  return cmd.run(ctx, cmd.parsed);
}

base::Result<void> parseRefs(State& s) {
  // Starting from an empty map makes a repeated call safe to build on; when a service is named
  // twice, the later entry wins.
  s.refs.clear();
  for (const std::string& entry : s.ref) {
    auto cut = base::Cut(entry, "=");
    std::string service = cut ? std::string(base::TrimSpace(cut->first)) : "";
    std::string ref = cut ? std::string(base::TrimSpace(cut->second)) : "";
    // Both sides are trimmed first, so " = " is refused just like "=x" and "payments=".
    if (service.empty() || ref.empty()) {
      return model::Errorf("--ref %s: expected service=ref (e.g. payments=feature-x)", entry);
    }
    s.refs[service] = ref;
  }
  return base::Ok();
}

std::unique_ptr<Root> NewRoot() {
  auto root = std::make_unique<Root>();
  // The order of these calls is the order of the root's children.
  addInit(*root);
  addUi(*root);
  addCheck(*root);
  addServer(*root);
  addSubmit(*root);
  addFlows(*root);
  addHistory(*root);
  addBug(*root);
  addCoverage(*root);
  addValidate(*root);
  addPlan(*root);
  addRender(*root);
  addEnvironment(*root);
  addTest(*root);
  addKubectl(*root);
  addDoctor(*root);
  addHelp(*root);
  addCompletion(*root);
  return root;
}

}  // namespace morlisk::cli
