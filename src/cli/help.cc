// Help pages of the commands, and the help command.
#include <CLI/CLI.hpp>
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "cli/root.h"
#include "model/errors.h"

namespace morlisk::cli {
namespace {

// Tells the program-wide options from those of one command. Root::Help uses it to pick what a
// subcommand's page borrows from the root app, and handles help and version separately there.
bool Persistent(const CLI::Option& opt) {
  return opt.check_lname("workspace") || opt.check_lname("ref") || opt.check_lname("help") ||
         opt.check_lname("version");
}

// Builds the left column of a flag line, such as "  -n, --last <int>". With several short or long
// names, the first of each kind is shown.
std::string FlagLeft(const CLI::Option& opt) {
  std::string left = "  ";
  std::vector<std::string> s = opt.get_snames();
  // The four spaces are as wide as "-n, ", so long names start in the same column with or without
  // a short name.
  left += s.empty() ? "    " : "-" + s[0] + ", ";
  std::vector<std::string> l = opt.get_lnames();
  if (!l.empty()) left += "--" + l[0];
  // Only an option that needs a value shows a type; a plain switch has an expected minimum of 0.
  if (opt.get_expected_min() > 0) {
    std::string type = opt.get_type_name();
    // A type name without any lowercase letter, such as CLI11's own "TEXT", is printed as "text".
    // A name with a lowercase letter, such as "string", stays as it was set.
    if (std::all_of(type.begin(), type.end(), [](char c) { return !(c >= 'a' && c <= 'z'); })) {
      type = base::ToLower(type);
    }
    left += " <" + type + ">";
  }
  return left;
}

std::string FlagRight(const CLI::Option& opt) {
  std::string right = opt.get_description();
  // A switch shows no default, nor does an option whose default prints as "[]". A captured default
  // of 10 adds (default "10") after the description.
  if (!opt.get_default_str().empty() && opt.get_expected_min() > 0 &&
      opt.get_default_str() != "[]") {
    right += base::Format(" (default %q)", opt.get_default_str());
  }
  return right;
}

std::string FlagBlock(const std::string& title, const std::vector<const CLI::Option*>& opts) {
  if (opts.empty()) return "";
  size_t width = 0;
  // The first pass finds the widest left column, so the subtraction in the second pass cannot go
  // below zero. The widest entry still gets three spaces before its description.
  for (const CLI::Option* o : opts) width = std::max(width, FlagLeft(*o).size());
  std::string out = "\n" + title + "\n";
  for (const CLI::Option* o : opts) {
    std::string left = FlagLeft(*o);
    out += left + std::string(width - left.size() + 3, ' ') + FlagRight(*o) + "\n";
  }
  return out;
}

// Writes up to two usage lines: one if the command runs by itself, one if it has subcommands. A
// hand-written "use" text wins over the one derived from args. Otherwise a required argument gives
// "<name>", an optional single one "[name]" and other optional ones "[name...]".
std::string Usage(const Command& cmd) {
  std::string out = "\nUsage:\n";
  if (cmd.run) {
    std::string line = "  " + cmd.Path();
    if (!cmd.use.empty()) {
      line += " " + cmd.use;
    } else if (!cmd.args.name.empty()) {
      if (cmd.args.min > 0) {
        line += " <" + cmd.args.name + ">";
      } else if (cmd.args.max == 1) {
        line += " [" + cmd.args.name + "]";
      } else {
        line += " [" + cmd.args.name + "...]";
      }
    }
    out += line + " [flags]\n";
  }
  if (!cmd.children.empty()) out += "  " + cmd.Path() + " <command> [flags]\n";
  return out;
}

// The width must be at least the longest name in cmds: the subtraction is unsigned and would wrap
// around. Root::Help measures all children before it calls this.
std::string CommandLines(const std::vector<const Command*>& cmds, size_t width) {
  std::string out;
  for (const Command* c : cmds) {
    const std::string& name = c->app->get_name();
    out +=
        "  " + name + std::string(width - name.size() + 2, ' ') + c->app->get_description() + "\n";
  }
  return out;
}

}  // namespace

std::string Root::Help(const Command& cmd) const {
  std::string out = cmd.long_help.empty() ? cmd.app->get_description() : cmd.long_help;
  out += "\n";
  out += Usage(cmd);
  if (!cmd.examples.empty()) out += "\nExamples:\n" + base::Join(cmd.examples, "\n") + "\n";

  // Measured over all the children, not group by group, so descriptions line up across the groups
  // of the root page.
  size_t width = 0;
  for (const auto& c : cmd.children) width = std::max(width, c->app->get_name().size());
  if (cmd.parent == nullptr) {
    // A group without any command yet is left out rather than shown empty.
    for (const Group& g : groups_) {
      std::vector<const Command*> in;
      for (const auto& c : cmd.children) {
        // A command appears on the root page only if its group equals the id of an entry in
        // groups_. Within a group, commands keep the order of cmd.children.
        if (c->group == g.id) in.push_back(c.get());
      }
      if (!in.empty()) out += "\n" + g.title + "\n" + CommandLines(in, width);
    }
  } else if (!cmd.children.empty()) {
    std::vector<const Command*> in;
    for (const auto& c : cmd.children) in.push_back(c.get());
    out += "\nCommands:\n" + CommandLines(in, width);
  }

  std::vector<const CLI::Option*> local;
  std::vector<const CLI::Option*> global;
  for (const CLI::Option* o : cmd.app->get_options()) {
    if (!o->get_positional()) local.push_back(o);
  }
  // A subcommand's own options don't include the root's, so they are taken from app_ here: help
  // joins the command's flags, version is left out. The root page skips this, because its own
  // options are already in local.
  if (cmd.parent != nullptr) {
    for (const CLI::Option* o : app_->get_options()) {
      if (o->check_lname("help")) {
        local.push_back(o);
      } else if (Persistent(*o) && !o->check_lname("version")) {
        global.push_back(o);
      }
    }
  }
  out += FlagBlock("Flags:", local);
  out += FlagBlock("Flags of every command:", global);
  if (cmd.parent == nullptr) {
    out += "\nRun 'morlisk help <command>' for the flags and examples of a command.\n";
  }
  return out;
}

void addHelp(Root& root) {
  Command& cmd = root.Add("help", "start", "Help about any command", Args::Any("command"));
  cmd.skip_prerun = true;
  // The lambda keeps a reference to root, which must therefore outlive the command.
  cmd.run = [&root](const base::Context&, const std::vector<std::string>& args) {
    const Command* at = root.Find(args);
    if (at == nullptr) {
      return base::Result<void>(
          model::Errorf("unknown help topic '%s' (run 'morlisk help')", base::Join(args, " ")));
    }
    Out(root.Help(*at));
    return base::Result<void>(base::Ok());
  };
}

}  // namespace morlisk::cli
