// The completion command: shell scripts for bash, zsh and fish, generated from the command
// tree so that they always know every command and flag of this build.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "cli/root.h"

namespace morlisk::cli {
namespace {

// Turns the command tree into shell completion scripts. Tree walks the Root and flattens it into
// Nodes with their Flags, and Bash, Zsh and Fish each print a script from that. The scripts work
// alike: a loop over the words typed so far finds the command path, then that path selects the
// subcommands, flags and files to offer, with the global flags added for every path. Node::path
// ties the two steps together, so the loop must build exactly the spelling that the second step
// compares with.
struct Flag {
  std::string shorts;  // "w" or empty
  std::string longs;   // "workspace"
  bool value = false;
  bool file = false;  // its value is a path
  std::string help;
};

struct Node {
  std::string path;  // words after the program's name: "", "check", "server token"
  std::string name;
  std::string help;
  std::vector<Flag> flags;
  // Not owned: these point into the Tree's nodes_, so a Node is usable only as long as its Tree
  // lives.
  std::vector<const Node*> children;
  bool files = false;  // takes paths as arguments
};

Flag FlagOf(const CLI::Option& o) {
  Flag f;
  // Only the first short and the first long name are kept, so further aliases of an option are not
  // completed.
  if (!o.get_snames().empty()) f.shorts = o.get_snames()[0];
  if (!o.get_lnames().empty()) f.longs = o.get_lnames()[0];
  // An option that can stand without a value counts as a switch, and the word after it is then
  // read as a possible command.
  f.value = o.get_expected_min() > 0;
  std::string type = o.get_type_name();
  // The path test relies on the type name given to the option: another name, even for a path,
  // gives a flag with no file completion.
  f.file = f.value && (type == "file" || type == "folder");
  f.help = o.get_description();
  return f;
}

// The tree flattened: every command with its own flags, parents before children.
class Tree {
 public:
  explicit Tree(const Root& root) {
    Build(root.top(), "");
    // The top command's options become the global flags. Build skips them for the top node, or
    // they would be offered twice there.
    for (const CLI::Option* o : root.top().app->get_options()) {
      if (!o->get_positional()) global_.push_back(FlagOf(*o));
    }
  }
  const std::vector<std::unique_ptr<Node>>& nodes() const { return nodes_; }
  // The words that may follow a command: its subcommands; after help, the commands.
  const std::vector<const Node*>& Next(const Node& n) const {
    // The test is by address, since help has its own Node. The front of nodes_ is the top command
    // because Build stores a parent before it visits the children.
    return &n == help_ ? nodes_.front()->children : n.children;
  }
  std::string NextNames(const Node& n) const {
    std::vector<std::string> out;
    for (const Node* c : Next(n)) out.push_back(c->name);
    return base::Join(out, " ");
  }
  const std::vector<Flag>& global() const { return global_; }

  // Every flag that takes a value, for skipping that value when finding the command.
  std::vector<std::string> ValueFlags() const {
    // The set drops names that several commands share and gives a stable, sorted order. It is not
    // split by command: a name that takes a value in one command has its next word skipped in all
    // of them.
    std::set<std::string> out;
    auto add = [&out](const Flag& f) {
      if (!f.value) return;
      if (!f.shorts.empty()) out.insert("-" + f.shorts);
      if (!f.longs.empty()) out.insert("--" + f.longs);
    };
    for (const Flag& f : global_) add(f);
    for (const auto& n : nodes_) {
      for (const Flag& f : n->flags) add(f);
    }
    return {out.begin(), out.end()};
  }

 private:
  const Node* Build(const Command& cmd, const std::string& path) {
    // Each Node is allocated on its own, so that n and the children pointers stay valid when
    // nodes_ grows during the recursion.
    auto node = std::make_unique<Node>();
    Node* n = node.get();
    nodes_.push_back(std::move(node));
    n->path = path;
    n->name = cmd.app->get_name();
    n->help = cmd.app->get_description();
    n->files = cmd.args.paths;
    if (cmd.parent != nullptr) {
      for (const CLI::Option* o : cmd.app->get_options()) {
        if (!o->get_positional()) n->flags.push_back(FlagOf(*o));
      }
    }
    // The help command completes the names of the commands.
    if (cmd.parent != nullptr && cmd.parent->parent == nullptr && n->name == "help") {
      help_ = n;
    }
    for (const auto& child : cmd.children) {
      // A child of the top command gets its bare name, without a leading space: 'completion'
      // first, then 'completion bash' one level down.
      std::string sub = path.empty() ? child->app->get_name() : path + " " + child->app->get_name();
      n->children.push_back(Build(*child, sub));
    }
    return n;
  }

  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Flag> global_;
  const Node* help_ = nullptr;
};

// A text in single quotes for any of the three shells.
std::string Quoted(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

std::string Words(const std::vector<Flag>& flags) {
  std::vector<std::string> out;
  for (const Flag& f : flags) {
    if (!f.shorts.empty()) out.push_back("-" + f.shorts);
    if (!f.longs.empty()) out.push_back("--" + f.longs);
  }
  return base::Join(out, " ");
}

std::vector<std::string> FileFlags(const Tree& t) {
  std::set<std::string> out;
  // A flag with file set also has value set, so this list is always part of ValueFlags;
  // AfterValueFlag depends on that.
  auto add = [&out](const Flag& f) {
    if (!f.file) return;
    if (!f.shorts.empty()) out.insert("-" + f.shorts);
    if (!f.longs.empty()) out.insert("--" + f.longs);
  };
  for (const Flag& f : t.global()) add(f);
  for (const auto& n : t.nodes()) {
    for (const Flag& f : n->flags) add(f);
  }
  return {out.begin(), out.end()};
}

// The loop shared by bash and zsh: finds the command path typed so far in `cmd`.
std::string FindCommand(const Tree& t, const std::string& word, const std::string& first,
                        const std::string& last) {
  std::string out;
  // The generated loop stops before `last`, the index of the word under the cursor, so a
  // half-typed word never counts as a command.
  out += "  local cmd=\"\" i w\n";
  out += "  for ((i = " + first + "; i < " + last + "; i++)); do\n";
  out += "    w=" + word + "\n";
  out += "    case \"$w\" in\n";
  std::vector<std::string> values = t.ValueFlags();
  // This must come before the '-*' pattern, as the first match wins: otherwise the value would not
  // be skipped and could be read as a command. A value joined on with '=' is one word, falls to
  // '-*' and skips nothing.
  if (!values.empty()) out += "      " + base::Join(values, "|") + ") ((i++)) ;;\n";
  out += "      -*) ;;\n";
  out += "      *)\n";
  out += "        case \"$cmd\" in\n";
  for (const auto& n : t.nodes()) {
    // A command without subcommands gets no case, so its arguments leave cmd as it is.
    if (n->children.empty()) continue;
    std::vector<std::string> subs;
    for (const Node* c : n->children) subs.push_back(c->name);
    // The shell fills in $w when the script runs. For 'morlisk completion bash', the case for ''
    // sets cmd to 'completion', then the case for 'completion' sets it to 'completion bash'. A
    // word that is no subcommand changes nothing.
    std::string next = n->path.empty() ? "$w" : n->path + " $w";
    out += "          " + Quoted(n->path) + ") case \"$w\" in " + base::Join(subs, "|") +
           ") cmd=\"" + next + "\" ;; esac ;;\n";
  }
  out += "        esac ;;\n";
  out += "    esac\n";
  out += "  done\n";
  return out;
}

// The answers after a flag that takes a value, `prev` being the word before the cursor: files
// after a flag that names a file (`files`), none after the others (`none`). Both must end the
// function.
std::string AfterValueFlag(const Tree& t, const std::string& prev, const std::string& files,
                           const std::string& none) {
  std::string out = "  case " + prev + " in\n";
  std::vector<std::string> file_flags = FileFlags(t);
  // The file flags also appear in the list below, so their case has to stand first to be reached.
  if (!file_flags.empty()) out += "    " + base::Join(file_flags, "|") + ") " + files + " ;;\n";
  std::vector<std::string> values = t.ValueFlags();
  if (!values.empty()) out += "    " + base::Join(values, "|") + ") " + none + " ;;\n";
  out += "  esac\n";
  return out;
}

std::string Bash(const Tree& t) {
  std::string out =
      "# bash completion for morlisk. Load it with: source <(morlisk completion bash)\n"
      "_morlisk() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  local words=\"\" flags=\"\" files=0\n";
  // Word 0 is the program itself, so the search starts at 1.
  out += FindCommand(t, "\"${COMP_WORDS[i]}\"", "1", "COMP_CWORD");
  out += AfterValueFlag(t, "\"$prev\"", "COMPREPLY=($(compgen -f -- \"$cur\")); return",
                        "COMPREPLY=(); return");
  out += "  case \"$cmd\" in\n";
  for (const auto& n : t.nodes()) {
    out += "    " + Quoted(n->path) + ") words=" + Quoted(t.NextNames(*n)) +
           "; flags=" + Quoted(Words(n->flags)) + "; files=" + (n->files ? "1" : "0") + " ;;\n";
  }
  out += "  esac\n";
  // Added after the case, whose branches assign flags and would overwrite anything put there
  // earlier.
  out += "  flags=\"$flags " + Words(t.global()) + "\"\n";
  out +=
      "  if [[ \"$cur\" == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "  if [[ $files == 1 ]]; then COMPREPLY+=($(compgen -f -- \"$cur\")); fi\n"
      "}\n"
      "complete -o filenames -F _morlisk morlisk\n";
  return out;
}

std::string Zsh(const Tree& t) {
  std::string out =
      "#compdef morlisk\n"
      "# zsh completion for morlisk. Load it with: source <(morlisk completion zsh)\n"
      "# or save it as _morlisk in a folder of $fpath.\n"
      "_morlisk() {\n"
      "  local -a cmds flags\n"
      "  local files=0\n";
  // Arrays in zsh count from 1, so the program is word 1 and the search starts at 2.
  out += FindCommand(t, "\"${words[i]}\"", "2", "CURRENT");
  // A completion function's status tells whether it added anything.
  out += AfterValueFlag(t, "\"${words[CURRENT-1]}\"", "_files; return", "return 1");
  out += "  case \"$cmd\" in\n";
  for (const auto& n : t.nodes()) {
    std::vector<std::string> cmds;
    // The _describe function splits each entry at the colon into the word to insert and its
    // description.
    for (const Node* c : t.Next(*n)) cmds.push_back(Quoted(c->name + ":" + c->help));
    std::vector<std::string> flags;
    for (const Flag& f : n->flags) {
      if (!f.shorts.empty()) flags.push_back(Quoted("-" + f.shorts));
      if (!f.longs.empty()) flags.push_back(Quoted("--" + f.longs));
    }
    out += "    " + Quoted(n->path) + ") cmds=(" + base::Join(cmds, " ") + "); flags=(" +
           base::Join(flags, " ") + "); files=" + (n->files ? "1" : "0") + " ;;\n";
  }
  out += "  esac\n";
  out += "  flags+=(" + Words(t.global()) + ")\n";
  // The status stays 1 unless commands or files were added. The last block covers both ways of
  // loading: when zsh autoloads the file as the function _morlisk, its body has to call the
  // function it just defined; when it is sourced, it registers that function with compdef.
  out +=
      "  if [[ \"${words[CURRENT]}\" == -* ]]; then\n"
      "    compadd -- \"${flags[@]}\"\n"
      "    return\n"
      "  fi\n"
      "  local ret=1\n"
      "  (( ${#cmds} )) && _describe 'command' cmds && ret=0\n"
      "  (( files )) && _files && ret=0\n"
      "  return ret\n"
      "}\n"
      "if [[ \"${funcstack[1]}\" == _morlisk ]]; then\n"
      "  _morlisk \"$@\"\n"
      "else\n"
      "  compdef _morlisk morlisk\n"
      "fi\n";
  return out;
}

std::string FishFlag(const Flag& f, const std::string& cond) {
  std::string line = "complete -c morlisk";
  // An empty condition leaves out -n, which makes the flag available at every command path.
  if (!cond.empty()) line += " -n " + Quoted(cond);
  if (!f.shorts.empty()) line += " -s " + f.shorts;
  if (!f.longs.empty()) line += " -l " + f.longs;
  // In fish, -r asks for a value and -F allows files for it, even though Fish turns files off for
  // the whole command; -x asks for a value and offers no files.
  if (f.value) line += f.file ? " -r -F" : " -x";
  return line + " -d " + Quoted(f.help) + "\n";
}

// The fish form of FindCommand: a function printing the command path typed so far, so that a
// flag's value (the file after -w) is never taken for a command.
std::string FishFindCommand(const Tree& t) {
  std::string out =
      "# The command path typed so far (\"\", \"check\", \"completion bash\"), flags and their\n"
      "# values left out.\n"
      "function __morlisk_command\n"
      "    set -l cmd ''\n"
      "    set -l skip 0\n"
      "    for w in (commandline -opc)[2..-1]\n"
      "        if test $skip = 1\n"
      "            set skip 0\n"
      "            continue\n"
      "        end\n"
      "        switch $w\n";
  // A fish 'for' loop has no index to move on, so the script sets skip and drops the next word at
  // the top of the loop. As in FindCommand, this case must precede '-*'.
  std::vector<std::string> values = t.ValueFlags();
  if (!values.empty()) {
    out += "            case " + base::Join(values, " ") + "\n                set skip 1\n";
  }
  out +=
      "            case '-*'\n"
      "            case '*'\n"
      "                switch $cmd\n";
  for (const auto& n : t.nodes()) {
    if (n->children.empty()) continue;
    std::vector<std::string> subs;
    for (const Node* c : n->children) subs.push_back(c->name);
    std::string next = n->path.empty() ? "$w" : n->path + " $w";
    out += base::Format(
        "                    case %s\n"
        "                        switch $w\n"
        "                            case %s\n"
        "                                set cmd \"%s\"\n"
        "                        end\n",
        Quoted(n->path), base::Join(subs, " "), next);
  }
  // Quoting "$argv" joins the arguments with spaces, so '__morlisk_at completion bash' compares
  // with the path 'completion bash', and no arguments give the empty path of the top command.
  out +=
      "                end\n"
      "        end\n"
      "    end\n"
      "    echo $cmd\n"
      "end\n"
      "\n"
      "# True when the command path typed so far is the arguments: no arguments for the top.\n"
      "function __morlisk_at\n"
      "    test (__morlisk_command) = \"$argv\"\n"
      "end\n"
      "\n";
  return out;
}

std::string Fish(const Tree& t) {
  std::string out =
      "# fish completion for morlisk. Load it with: morlisk completion fish | source\n"
      "\n";
  out += FishFindCommand(t);
  // Turns off file names everywhere; the -F lines for file flags and for commands that take paths
  // bring them back where they fit.
  out += "complete -c morlisk -f\n";
  for (const Flag& f : t.global()) out += FishFlag(f, "");
  for (const auto& n : t.nodes()) {
    // The path is left unquoted inside the condition, so that its words reach __morlisk_at as
    // separate arguments.
    std::string here = n->path.empty() ? "__morlisk_at" : "__morlisk_at " + n->path;
    for (const Node* c : t.Next(*n)) {
      out += "complete -c morlisk -n " + Quoted(here) + " -a " + c->name + " -d " +
             Quoted(c->help) + "\n";
    }
    for (const Flag& f : n->flags) out += FishFlag(f, here);
    if (n->files) out += "complete -c morlisk -n " + Quoted(here) + " -F\n";
  }
  return out;
}

}  // namespace

void addCompletion(Root& root) {
  Command& cmd = root.Add("completion", "start",
                          "Print the completion script for bash, zsh or fish", Args::None());
  cmd.skip_prerun = true;
  cmd.long_help =
      "Print the completion script for bash, zsh or fish.\n"
      "\n"
      "Load it in the current shell, or add that line to the shell's start-up file.";
  cmd.examples = {"  source <(morlisk completion bash)", "  source <(morlisk completion zsh)",
                  "  morlisk completion fish | source"};
  struct Shell {
    const char* name;
    std::string (*script)(const Tree&);
  };
  for (const Shell& shell : {Shell{"bash", Bash}, Shell{"zsh", Zsh}, Shell{"fish", Fish}}) {
    Command& sub =
        root.Add(shell.name, "", base::Format("Print the completion script for %s", shell.name),
                 Args::None(), &cmd);
    sub.skip_prerun = true;
    // The function pointer is copied out because the list that `shell` refers to is gone once the
    // loop ends, long before run is called.
    auto script = shell.script;
    sub.run = [&root, script](const base::Context&, const std::vector<std::string>&) {
      // The Tree is built when the command runs, not here, so commands added to the Root later are
      // included. The Root is captured by reference and must outlive the command.
      Out(script(Tree(root)));
      return base::Result<void>(base::Ok());
    };
  }
}

}  // namespace morlisk::cli
