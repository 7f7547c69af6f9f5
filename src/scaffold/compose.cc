#include "scaffold/compose.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "json/value.h"
#include "model/errors.h"
#include "yaml/yaml.h"

namespace morlisk::scaffold {

namespace {

const std::map<std::string, std::string>& infraImages() {
  static const auto* table = new std::map<std::string, std::string>{
      {"postgres", "postgres"},
      {"postgresql", "postgres"},
      {"postgis", "postgres"},
      {"pgvector", "postgres"},
      {"timescaledb", "postgres"},
      {"mysql", "mysql"},
      {"mysql-server", "mysql"},
      {"mariadb", "mysql"},
      {"mongo", "mongodb"},
      {"mongodb", "mongodb"},
      {"redis", "redis"},
      {"valkey", "redis"},
      {"redis-stack", "redis"},
      {"redis-stack-server", "redis"},
      {"kafka", "kafka"},
      {"cp-kafka", "kafka"},
      {"cp-server", "kafka"},
      {"kafka-native", "kafka"},
      {"redpanda", "kafka"},
      {"cp-schema-registry", "kafka"},
      {"schema-registry", "kafka"},
      {"rabbitmq", "rabbitmq"},
      {"consul", "consul"},
      {"crate", "cratedb"},
      {"cratedb", "cratedb"},
      {"minio", "s3"},
      {"rustfs", "s3"},
      {"elasticmq", "sqs"},
      {"elasticmq-native", "sqs"},
      {"localstack", "aws"},
      {"localstack-pro", "aws"},
  };
  return *table;
}

const std::set<std::string>& toolImages() {
  static const auto* table = new std::set<std::string>{
      "zookeeper",
      "cp-zookeeper",
      "kafka-ui",
      "akhq",
      "kafdrop",
      "cp-enterprise-control-center",
      "console",
      "pgadmin4",
      "adminer",
      "phpmyadmin",
      "mongo-express",
      "redisinsight",
      "redis-commander",
      "mc",
      "prometheus",
      "grafana",
      "jaeger",
      "all-in-one",
      "zipkin",
      "loki",
      "tempo",
      "promtail",
      "opentelemetry-collector",
      "opentelemetry-collector-contrib",
      "mailhog",
      "portainer",
  };
  return *table;
}

const RE2& variablePattern() {
  static const RE2* re = new RE2(R"(\$(?:\$|\{(\w+)(?::?[-?]([^}]*))?\}|([A-Za-z_]\w*)))");
  return *re;
}

const RE2& localAddressPattern() {
  static const RE2* re =
      new RE2(R"(https?://(?:localhost|127\.0\.0\.1|0\.0\.0\.0)(?::(\d+))?(/[^\s"'|;\]]*))");
  return *re;
}

const RE2& hostPattern() {
  static const RE2* re = new RE2(R"((?:^|//|@|,)([A-Za-z][\w-]*)(?::\d+|[/?,]|$))");
  return *re;
}

// Merge keys may refer to maps that merge others; real files go one or two levels deep. (The
// reader has already refused documents whose aliases stand for too large a tree.)
constexpr int kMaxMerges = 32;

// A variable's value, and whether it came from a file of values (".env" through
// interpolation, or an env_file), which is where compose projects keep their secrets.
struct envValue {
  std::string value;
  bool fromFile = false;
};

using nodes = std::vector<std::pair<std::string, yaml::Node>>;

base::Error shapeError(const std::string& where, const yaml::Node& n, std::string_view want) {
  return base::Errorf("%s: %v", where, yaml::TypeError(n, want));
}

// A mapping's entries with its merge keys ("<<") applied: its own keys first, then those of
// the merged maps that it does not have, earlier maps before later ones.
base::Result<nodes> entriesOf(const yaml::Node& map, const std::string& where, int depth = 0) {
  if (depth > kMaxMerges) {
    return base::Errorf("%s: line %d: merges nested too deeply", where, map.Line());
  }
  nodes own;
  std::vector<yaml::Node> merged;
  std::set<std::string> seen;
  for (const auto& [k, v] : map.Entries()) {
    if (!k.IsScalar()) return shapeError(where, k, "a text");
    if (k.IsPlain() && k.Scalar() == "<<") {
      if (v.IsMap()) {
        merged.push_back(v);
      } else if (v.IsSequence()) {
        for (const yaml::Node& m : v.Elements()) {
          if (!m.IsMap()) return shapeError(where, m, "a map");
          merged.push_back(m);
        }
      } else {
        return shapeError(where, v, "a map");
      }
      continue;
    }
    if (!seen.insert(k.Scalar()).second) {
      return base::Errorf("%s: %v", where, yaml::DuplicateKeyError(k, k.Scalar()));
    }
    own.emplace_back(k.Scalar(), v);
  }
  for (const yaml::Node& m : merged) {
    ASSIGN_OR_RETURN(nodes more, entriesOf(m, where, depth + 1));
    for (auto& [k, v] : more) {
      if (seen.insert(k).second) own.emplace_back(k, v);
    }
  }
  return own;
}

const yaml::Node* find(const nodes& entries, std::string_view key) {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The compose keys that the conversion reads; absent and null keys stay empty.
struct composeService {
  std::optional<yaml::Node> image, build, environment, env_file, ports, expose, depends_on, volumes,
      secrets, configs, profiles, healthcheck_test;
  bool command = false, entrypoint = false, extends = false;
};

bool scalarOrNull(const yaml::Node& n) { return n.IsScalar() || n.IsNull(); }

// A list of texts (and of maps, with `maps`).
base::Result<void> listOf(const yaml::Node& n, const std::string& where, bool maps) {
  if (!n.IsSequence()) return shapeError(where, n, "a list");
  for (const yaml::Node& e : n.Elements()) {
    if (scalarOrNull(e) || (maps && e.IsMap())) continue;
    return shapeError(where, e, maps ? "a text or a map" : "a text");
  }
  return base::Ok();
}

base::Result<composeService> readService(const std::string& name, const yaml::Node& def) {
  std::string at = "services." + name;
  ASSIGN_OR_RETURN(nodes entries, entriesOf(def, at));
  composeService s;
  auto take = [&](std::string_view key) -> std::optional<yaml::Node> {
    const yaml::Node* v = find(entries, key);
    if (v == nullptr || v->IsNull()) return std::nullopt;
    return *v;
  };
  auto where = [&](std::string_view key) { return at + "." + std::string(key); };
  s.image = take("image");
  if (s.image && !s.image->IsScalar()) return shapeError(where("image"), *s.image, "a text");
  s.build = take("build");
  if (s.build && s.build->IsMap()) {
    ASSIGN_OR_RETURN(nodes b, entriesOf(*s.build, where("build")));
    for (const char* key : {"context", "dockerfile"}) {
      const yaml::Node* v = find(b, key);
      if (v != nullptr && !scalarOrNull(*v)) return shapeError(where("build"), *v, "a text");
    }
  } else if (s.build && !s.build->IsScalar()) {
    return shapeError(where("build"), *s.build, "a text or a map");
  }
  s.environment = take("environment");
  if (s.environment && s.environment->IsMap()) {
    ASSIGN_OR_RETURN(nodes env, entriesOf(*s.environment, where("environment")));
    for (const auto& [k, v] : env) {
      if (!scalarOrNull(v)) return shapeError(where("environment." + k), v, "a text");
    }
  } else if (s.environment) {
    if (!s.environment->IsSequence()) {
      return shapeError(where("environment"), *s.environment, "a map or a list");
    }
    TRY(listOf(*s.environment, where("environment"), false));
  }
  s.env_file = take("env_file");
  if (s.env_file && !s.env_file->IsScalar()) TRY(listOf(*s.env_file, where("env_file"), true));
  const std::pair<const char*, std::optional<yaml::Node>*> lists[] = {
      {"ports", &s.ports},     {"expose", &s.expose},   {"volumes", &s.volumes},
      {"secrets", &s.secrets}, {"configs", &s.configs}, {"profiles", &s.profiles}};
  for (const auto& [key, field] : lists) {
    *field = take(key);
    if (*field) TRY(listOf(**field, where(key), std::string_view(key) != "profiles"));
  }
  s.depends_on = take("depends_on");
  if (s.depends_on && !s.depends_on->IsMap()) {
    TRY(listOf(*s.depends_on, where("depends_on"), false));
  }
  if (auto health = take("healthcheck")) {
    if (!health->IsMap()) return shapeError(where("healthcheck"), *health, "a map");
    ASSIGN_OR_RETURN(nodes h, entriesOf(*health, where("healthcheck")));
    if (const yaml::Node* test = find(h, "test"); test != nullptr && !test->IsNull()) {
      if (!test->IsScalar()) TRY(listOf(*test, where("healthcheck.test"), false));
      s.healthcheck_test = *test;
    }
  }
  s.command = take("command").has_value();
  s.entrypoint = take("entrypoint").has_value();
  s.extends = take("extends").has_value();
  return s;
}

bool lowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool upperLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return lowerLetter(c) || upperLetter(c) || digit(c); }
bool hostChar(char c) { return alnum(c) || c == '_' || c == '-' || c == '.'; }

bool wholeDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), digit);
}

// The words of a variable name: split at every character that is no letter or digit, and
// where a lower-case letter meets an upper-case one.
std::vector<std::string> words(std::string_view name) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!alnum(c)) {
      if (!word.empty()) out.push_back(base::ToUpper(word));
      word.clear();
      continue;
    }
    if (upperLetter(c) && i > 0 && lowerLetter(name[i - 1]) && !word.empty()) {
      out.push_back(base::ToUpper(word));
      word.clear();
    }
    word.push_back(c);
  }
  if (!word.empty()) out.push_back(base::ToUpper(word));
  return out;
}

// Whether a variable's name says that its value is a secret.
bool secretName(std::string_view name) {
  static const std::set<std::string> kWords = {
      "PASSWORD",    "PASSWORDS", "PASSWD", "PASS",    "PWD",    "PW",
      "SECRET",      "SECRETS",   "TOKEN",  "TOKENS",  "APIKEY", "CREDENTIAL",
      "CREDENTIALS", "CREDS",     "AUTH",   "PRIVATE", "COOKIE", "SALT"};
  for (const std::string& w : words(name)) {
    if (kWords.count(w) > 0) return true;
  }
  std::string squashed = squash(name);
  // A key alone may be a routing or partition key; these kinds of key are secrets.
  for (const char* part :
       {"password", "passwd", "secret", "token", "apikey", "privatekey", "accesskey",
        "encryptionkey", "signingkey", "masterkey", "licensekey", "credential"}) {
    if (squashed.find(part) != std::string::npos) return true;
  }
  return false;
}

// A secret's name made of a variable's name: letters, digits and "_", not starting with a
// digit.
std::string secretNameOf(std::string_view name) {
  std::string out;
  for (char c : name) out.push_back(alnum(c) || c == '_' ? c : '_');
  if (out.empty() || digit(out[0])) out = "_" + out;
  return out;
}

class compose {
 public:
  explicit compose(std::string path) : path_(std::move(path)) {}

  base::Result<Converted> run() {
    ASSIGN_OR_RETURN(std::string text, base::ReadRegularFile(path_));
    dir_ = base::DirName(path_);
    if (auto abs = absolute(dir_); abs.ok()) absDir_ = *abs;
    env_ = envFile(base::JoinPath(dir_, ".env"));

    auto read = readFile(text);
    if (!read.ok()) return model::Errorf("cannot parse %s: %v", path_, read.error());
    if (file_.empty()) return model::Errorf("%s has no services", path_);

    std::vector<std::string> converted;
    for (const auto& [name, svc] : file_) {
      if (!svc) {
        note("%s was left out: the compose file gives it no definition", name);
        continue;
      }
      vars_[name] = environment(name, *svc);
      if (svc->build) {
        if (auto outside = buildOutside(name, *svc)) {
          note(
              "%s was left out: the folder of its build, %s, is outside the folder of the "
              "compose file",
              name, *outside);
          continue;
        }
        converted.push_back(name);
        continue;
      }
      std::string image = imageOf(*svc);
      std::string base = baseOf(image);
      if (toolImages().count(base) > 0) {
        note("%s (%s) was left out: no scenario needs it", name, image);
      } else if (auto kind = infraImages().find(base); kind != infraImages().end()) {
        isInfra(name, *svc, kind->second);
      } else {
        converted.push_back(name);
      }
    }
    converted_ = std::set<std::string>(converted.begin(), converted.end());
    for (const std::string& name : converted) {
      if (file_.at(name)->build) contexts_[name] = buildOf(*file_.at(name)).context;
    }
    for (const std::string& name : converted) TRY(service(name));
    return std::move(out_);
  }

 private:
  struct build {
    std::string context;
    std::optional<std::string> dockerfile;
  };

  template <class... A>
  void note(std::string_view format, const A&... args) {
    out_.Notes.push_back(base::Format(format, args...));
  }

  static base::Result<std::string> absolute(const std::string& path) {
    if (base::IsAbsPath(path)) return base::CleanPath(path);
    std::vector<char> buf(4096);
    if (::getcwd(buf.data(), buf.size()) == nullptr) {
      return base::Errorf("getcwd: %s", base::ErrnoText(errno));
    }
    return base::CleanPath(base::JoinPath(buf.data(), path));
  }

  // Whether a path (relative ones from the compose file's folder) lies inside that folder,
  // symbolic links followed.
  bool inside(const std::string& path) const {
    if (absDir_.empty()) return false;
    std::string full = base::IsAbsPath(path) ? path : base::JoinPath(absDir_, path);
    return base::Within(absDir_, base::CleanPath(full));
  }

  base::Result<void> readFile(const std::string& text) {
    ASSIGN_OR_RETURN(yaml::Node doc, yaml::Parse(text));
    if (doc.IsNull()) return base::Ok();
    if (!doc.IsMap()) return yaml::TypeError(doc, "a map");
    ASSIGN_OR_RETURN(nodes top, entriesOf(doc, "the compose file"));
    const yaml::Node* services = find(top, "services");
    if (services == nullptr || services->IsNull()) return base::Ok();
    if (!services->IsMap()) return shapeError("services", *services, "a map");
    ASSIGN_OR_RETURN(nodes entries, entriesOf(*services, "services"));
    for (const auto& [name, def] : entries) {
      if (def.IsNull()) {
        file_[name] = std::nullopt;
        continue;
      }
      if (!def.IsMap()) return shapeError("services." + name, def, "a map");
      ASSIGN_OR_RETURN(composeService svc, readService(name, def));
      file_[name] = std::move(svc);
    }
    return base::Ok();
  }

  // Interpolation of one scalar of the compose file, as compose does it: ${X}, $X,
  // ${X:-default} (also for an empty X), ${X-default}, ${X:?message}, ${X?message} and $$.
  // Only the ".env" file gives values, never the environment of this process.
  envValue fill(std::string_view raw) {
    envValue out;
    re2::StringPiece input(raw.data(), raw.size());
    re2::StringPiece groups[4];
    size_t pos = 0;
    while (pos < raw.size() &&
           variablePattern().Match(input, pos, raw.size(), RE2::UNANCHORED, groups, 4)) {
      size_t start = static_cast<size_t>(groups[0].data() - raw.data());
      out.value.append(raw.substr(pos, start - pos));
      pos = start + groups[0].size();
      std::string_view match(groups[0].data(), groups[0].size());
      if (match == "$$") {
        out.value += "$";
        continue;
      }
      std::string name = groups[1].data() != nullptr
                             ? std::string(groups[1].data(), groups[1].size())
                             : std::string(groups[3].data(), groups[3].size());
      std::string_view op;
      if (groups[1].data() != nullptr) {
        std::string_view rest = match.substr(2 + name.size());
        if (rest.starts_with(":-") || rest.starts_with(":?"))
          op = rest.substr(0, 2);
        else if (rest.starts_with("-") || rest.starts_with("?"))
          op = rest.substr(0, 1);
      }
      auto known = env_.find(name);
      bool set = known != env_.end();
      bool usable = set && !(op.starts_with(":") && known->second.empty());
      if (usable) {
        out.value += known->second;
        out.fromFile = true;
        continue;
      }
      std::string arg =
          groups[2].data() != nullptr ? std::string(groups[2].data(), groups[2].size()) : "";
      if (op.ends_with("?")) {
        std::string message = arg.empty() ? "" : " (" + arg + ")";
        std::string text =
            base::Format("the compose file needs %s%s, which .env does not give: it is empty here",
                         name, message);
        if (std::find(out_.Notes.begin(), out_.Notes.end(), text) == out_.Notes.end()) {
          out_.Notes.push_back(text);
        }
        continue;
      }
      out.value += arg;
    }
    out.value.append(raw.substr(std::min(pos, raw.size())));
    return out;
  }

  // The text form of a scalar: a text as it is, a whole number in decimal, a boolean as true
  // or false; nothing for null.
  std::optional<envValue> textOf(const yaml::Node& n) {
    if (!n.IsScalar()) return std::nullopt;
    const std::string& raw = n.Scalar();
    if (n.IsPlain() && raw.find('$') == std::string::npos) {
      if (auto v = yaml::ToJson(n); v.ok()) {
        if (v->is_bool()) return envValue{v->as_bool() ? "true" : "false", false};
        if (v->is_number()) {
          std::string digits = v->as_number().Text();
          if (wholeDecimal(base::TrimPrefix(digits, "-"))) return envValue{digits, false};
        }
      }
      return envValue{raw, false};
    }
    return fill(raw);
  }

  std::string textOrEmpty(const yaml::Node* n) {
    if (n == nullptr) return "";
    auto t = textOf(*n);
    return t ? t->value : "";
  }

  // A compose value as a list of texts.
  std::vector<std::string> list(const std::optional<yaml::Node>& v) {
    std::vector<std::string> out;
    if (!v) return out;
    if (v->IsMap()) {
      auto entries = entriesOf(*v, "");
      if (!entries.ok()) return out;
      for (const auto& [k, ignored] : *entries) out.push_back(k);
      std::sort(out.begin(), out.end());
    } else if (v->IsSequence()) {
      for (const yaml::Node& e : v->Elements()) {
        if (e.IsMap()) {
          auto entries = entriesOf(e, "");
          const yaml::Node* first = nullptr;
          if (entries.ok()) {
            for (const char* key : {"path", "target", "source"}) {
              if ((first = find(*entries, key)) != nullptr) break;
            }
          }
          out.push_back(textOrEmpty(first));
        } else {
          out.push_back(textOrEmpty(&e));
        }
      }
    } else {
      out.push_back(textOrEmpty(&*v));
    }
    return out;
  }

  // The variables of a file of NAME=value lines, as compose reads them.
  static std::map<std::string, std::string> envFile(const std::string& path) {
    std::map<std::string, std::string> vars;
    auto text = base::ReadRegularFile(path);
    if (!text.ok()) return vars;
    for (const std::string& raw : base::Split(*text, "\n")) {
      std::string_view line = base::TrimSpace(raw);
      if (line.starts_with("export ")) line = base::TrimSpace(line.substr(7));
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(base::TrimSpace(line.substr(0, eq)));
      vars[name] = envFileValue(base::TrimSpace(line.substr(eq + 1)));
    }
    return vars;
  }

  // A quoted value ends at its closing quote; an unquoted one at a " #" comment.
  static std::string envFileValue(std::string_view v) {
    if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
      size_t close = v.find(v[0], 1);
      if (close != std::string_view::npos) return std::string(v.substr(1, close - 1));
    }
    for (size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
        v = base::TrimSpace(v.substr(0, i));
        break;
      }
    }
    size_t b = v.find_first_not_of("\"'");
    if (b == std::string_view::npos) return "";
    size_t e = v.find_last_not_of("\"'");
    return std::string(v.substr(b, e - b + 1));
  }

  std::map<std::string, envValue> environment(const std::string& name, const composeService& s) {
    std::map<std::string, envValue> vars;
    for (const std::string& entry : list(s.env_file)) {
      std::string file = base::IsAbsPath(entry) ? entry : base::JoinPath(dir_, entry);
      if (!inside(entry)) {
        note("%s: %s is outside the folder of the compose file, so its variables are missing", name,
             entry);
        continue;
      }
      if (!base::Exists(file)) {
        note("%s: %s is not there, so its variables are missing", name, entry);
      }
      for (auto& [k, v] : envFile(file)) vars[k] = envValue{v, true};
    }
    if (!s.environment) return vars;
    if (s.environment->IsMap()) {
      auto entries = entriesOf(*s.environment, "");
      if (entries.ok()) {
        for (const auto& [k, v] : *entries) {
          if (auto t = textOf(v)) vars[k] = *t;
        }
      }
      return vars;
    }
    for (const yaml::Node& e : s.environment->Elements()) {
      auto t = textOf(e);
      if (!t) continue;
      size_t eq = t->value.find('=');
      if (eq == std::string::npos) continue;
      vars[t->value.substr(0, eq)] = envValue{t->value.substr(eq + 1), t->fromFile};
    }
    return vars;
  }

  std::string imageOf(const composeService& s) {
    if (!s.image) return "";
    auto t = textOf(*s.image);
    return t ? t->value : "";
  }

  static std::string baseOf(const std::string& image) {
    std::string repo = withoutTag(image);
    while (repo.ends_with("/")) repo.pop_back();
    if (repo.empty()) return ".";
    return repo.substr(repo.rfind('/') + 1);
  }

  // The tag of an image: the image less its repository and ":" (the whole image when they do
  // not stand at its front).
  static std::string tagOf(const std::string& image) {
    std::string repo = withoutTag(image);
    if (image.starts_with(repo + ":")) return image.substr(repo.size() + 1);
    return image;
  }

  static bool versioned(const std::string& image) {
    std::string tag = tagOf(image);
    return tag != image && !tag.empty() && tag != "latest";
  }

  void isInfra(const std::string& name, const composeService& s, const std::string& kind) {
    infra_[name] = kind;
    size_t notes = out_.Notes.size();
    std::string image = imageOf(s);
    std::string repo = withoutTag(image);
    std::string base = baseOf(image);
    if (kind == "kafka") {
      if (base != "redpanda" && repo.find("registry") == std::string::npos) {
        note(
            "%s runs on Redpanda, which is Kafka for the services; to have Kafka itself: "
            "infra: { kafka: { image: apache/kafka:3.9.1 } }",
            name);
      }
    } else if (kind == "s3" || kind == "sqs" || kind == "aws") {
      note(
          "%s is replaced by the S3 (RustFS) and the SQS (ElasticMQ) of Morlisk, only for who "
          "uses them",
          name);
    } else if (repo.find("bitnami") != std::string::npos || base == "redis-stack") {
      note("%s: %s is started in a way of its own, so the image that Morlisk has is used", name,
           image);
    } else if (versioned(image)) {
      out_.Images[kind] = image;
    }
    for (const std::string& volume : list(s.volumes)) {
      auto cut = base::Cut(volume, ":");
      if (cut && cut->second.find("initdb.d") != std::string::npos) {
        note(
            "%s runs %s when it starts: copy it to the service that owns the database and "
            "write it in requires.infra.%s.scripts",
            name, cut->first, kind);
      }
    }
    // Every compose service is either converted or named in a note.
    if (out_.Notes.size() == notes) {
      note("%s (%s) is infrastructure: Morlisk runs its own %s for the services that require it",
           name, image, kind);
    }
  }

  build buildOf(const composeService& s) {
    build b;
    if (s.build->IsMap()) {
      auto entries = entriesOf(*s.build, "");
      const yaml::Node* context = entries.ok() ? find(*entries, "context") : nullptr;
      const yaml::Node* dockerfile = entries.ok() ? find(*entries, "dockerfile") : nullptr;
      b.context = context != nullptr && !context->IsNull() ? textOrEmpty(context) : ".";
      if (dockerfile != nullptr && !dockerfile->IsNull()) {
        b.dockerfile = base::ReplaceAll(textOrEmpty(dockerfile), "\\", "/");
      }
    } else {
      b.context = textOrEmpty(&*s.build);
    }
    b.context = base::CleanPath(base::ReplaceAll(b.context, "\\", "/"));
    // An absolute context inside the compose file's folder is taken from that folder.
    if (base::IsAbsPath(b.context) && !absDir_.empty() && inside(b.context)) {
      if (auto r = base::RelPath(absDir_, b.context); r.ok()) b.context = *r;
    }
    return b;
  }

  // The build folder of a service when it lies outside the compose file's folder: the
  // manifest would be written there.
  std::optional<std::string> buildOutside(const std::string& name, const composeService& s) {
    std::string context = buildOf(s).context;
    if (inside(context)) return std::nullopt;
    return context;
  }

  base::Result<void> built(const std::string& name, const composeService& s,
                           ConvertedService& out) {
    build b = buildOf(s);
    std::string folder = base::JoinPath(dir_, b.context);
    if (!base::IsDir(folder)) {
      return model::Errorf("%s: the folder of its build is not there: %s", name, b.context);
    }
    out.Manifest.Build = {"dockerfile", "the compose file"};
    bool shared = false;
    for (const auto& [other, context] : contexts_) {
      if (other != name && context == b.context) shared = true;
    }
    std::string dockerfileDir = ".";
    if (b.dockerfile) dockerfileDir = base::CleanPath(base::DirName(*b.dockerfile));
    if (shared && dockerfileDir != "." && !dockerfileDir.starts_with("..") &&
        !base::IsAbsPath(dockerfileDir)) {
      out.Dir = base::JoinPath(b.context, dockerfileDir);
      out.Manifest.Dockerfile = base::BaseName(*b.dockerfile);
      size_t depth =
          static_cast<size_t>(std::count(dockerfileDir.begin(), dockerfileDir.end(), '/'));
      std::string up;
      for (size_t i = 0; i <= depth; ++i) up += "../";
      up.pop_back();
      out.Manifest.Context = up;
    } else if (b.context == "." || shared) {
      out.note(
          "its files are in the folder of the workspace, or shared with another service: "
          "the manifest is in " +
          out.Dir + ", and builds from there");
      ASSIGN_OR_RETURN(std::string way, base::RelPath(out.Dir, b.context));
      out.Manifest.Context = way;
      out.Manifest.Dockerfile = base::JoinPath(way, b.dockerfile ? *b.dockerfile : "Dockerfile");
    } else {
      out.Dir = b.context;
      if (b.dockerfile) out.Manifest.Dockerfile = *b.dockerfile;
    }
    if (!inside(out.Dir)) {
      return model::Errorf("%s: its manifest would be outside the folder of the compose file: %s",
                           name, out.Dir);
    }
    return base::Ok();
  }

  void ports(const composeService& s, Manifest& m) {
    std::vector<std::string> candidates = list(s.ports);
    for (std::string& e : list(s.expose)) candidates.push_back(std::move(e));
    for (const std::string& c : candidates) {
      std::string part = c.substr(c.rfind(':') == std::string::npos ? 0 : c.rfind(':') + 1);
      part = part.substr(0, part.find('/'));
      if (wholeDecimal(part)) {
        m.Port = {part, "the compose file"};
        break;
      }
    }
    if (m.Port.Value.empty()) {
      m.Port = {"8080",
                "TODO: its HTTP port was not found (worker: true, in place of it, if it "
                "has none)"};
    }
    std::string test = base::Join(list(s.healthcheck_test), " ");
    std::string port, path;
    if (RE2::PartialMatch(test, localAddressPattern(), &port, &path)) {
      m.Health = {path, "healthcheck of the compose file"};
      if (!port.empty() && port != m.Port.Value) m.HealthPort = {port, ""};
    }
  }

  // The first name in a value that stands where a host does and is a compose service other
  // than `self`: a value that names the service itself (a user or a queue named like it) is
  // no address of another one.
  std::string hostIn(const std::string& value, const std::string& self) const {
    re2::StringPiece input(value);
    re2::StringPiece groups[2];
    size_t pos = 0;
    while (pos < value.size() &&
           hostPattern().Match(input, pos, value.size(), RE2::UNANCHORED, groups, 2)) {
      std::string host(groups[1].data(), groups[1].size());
      if (host != self && file_.count(host) > 0) return host;
      size_t end = static_cast<size_t>(groups[0].data() - value.data()) + groups[0].size();
      // The "," or "/" that ended a match may begin the next one ("a,b").
      if (value[end - 1] == ',' || value[end - 1] == '/') --end;
      pos = std::max(pos + 1, end);
    }
    return "";
  }

  // A value that names a service, with the name replaced by placeholders. Only whole host
  // names are replaced: "db" is not in "dbname", "my-db" or "db.example.com".
  static std::string serviceValue(const std::string& name, const std::string& value) {
    if (value.starts_with("http://") || value.starts_with("https://")) return onService(value);
    if (value == name) return "{{host}}";
    std::string out;
    size_t pos = 0;
    while (pos < value.size()) {
      size_t at = value.find(name, pos);
      if (at == std::string::npos || name.empty()) break;
      size_t end = at + name.size();
      bool before = at == 0 || !hostChar(value[at - 1]);
      size_t digits = end;
      if (end < value.size() && value[end] == ':') {
        digits = end + 1;
        while (digits < value.size() && digit(value[digits])) ++digits;
        if (digits == end + 1) digits = end;
      }
      bool port = digits > end;
      bool after = port || end == value.size() ||
                   !(alnum(value[end]) || value[end] == '_' || value[end] == '-' ||
                     (value[end] == '.' && end + 1 < value.size() && alnum(value[end + 1])));
      if (!before || !after) {
        out.append(value, pos, at + 1 - pos);
        pos = at + 1;
        continue;
      }
      out.append(value, pos, at - pos);
      out += port ? "{{host}}:{{port}}" : "{{host}}";
      pos = port ? digits : end;
    }
    out.append(value.substr(std::min(pos, value.size())));
    return out;
  }

  // Whether a plain variable holds a credential of an infrastructure container that the
  // manifest requires: its kind and placeholder.
  std::optional<std::pair<std::string, std::string>> credential(const std::string& variable,
                                                                const std::string& value,
                                                                Manifest& m) {
    if (value.empty()) return std::nullopt;
    std::string mine = base::ToUpper(variable);
    auto has = [](const std::string& s, const char* part) {
      return s.find(part) != std::string::npos;
    };
    for (const auto& [container, kind] : infra_) {
      if (m.Infra.count(kind) == 0) continue;
      // Where several of the container's variables hold the value (a user named like its
      // database), the kind of the variable's own name decides: password, user, database.
      for (int rule = 0; rule < 3; ++rule) {
        for (const auto& [name, theirs] : vars_[container]) {
          if (theirs.value != value) continue;
          std::string other = base::ToUpper(name);
          if (rule == 0 && has(mine, "PASS") && has(other, "PASS")) {
            return std::make_pair(kind, std::string("{{password}}"));
          }
          if (rule == 1 && has(mine, "USER") && has(other, "USER")) {
            return std::make_pair(kind, std::string("{{username}}"));
          }
          if (rule == 2 && (other.ends_with("_DB") || other.ends_with("DATABASE")) &&
              (has(mine, "DB") || has(mine, "DATABASE"))) {
            m.Infra[kind].Database = value;
            return std::make_pair(kind, std::string("{{database}}"));
          }
        }
      }
    }
    return std::nullopt;
  }

  // A reference to a secret that holds `value`, named after `name` (one secret per name and
  // value: another service's different value gets a name of its own), with a note on the
  // service.
  std::string secretRef(const std::string& service, ConvertedService& out, const std::string& name,
                        const std::string& value) {
    auto taken = [&](const std::string& s) {
      auto it = secretValues_.find(s);
      return it != secretValues_.end() && it->second != value;
    };
    std::string secret = secretNameOf(name);
    if (taken(secret)) {
      std::string own = secretNameOf(base::ToUpper(out.Manifest.Name) + "_" + name);
      secret = own;
      for (int n = 2; taken(secret); ++n) secret = base::Format("%s_%d", own, n);
    }
    bool first = secretValues_.count(secret) == 0;
    secretValues_[secret] = value;
    std::string where = base::Format("%s of %s", name, service);
    if (first) {
      out_.Secrets[secret] = where;
    } else {
      out_.Secrets[secret] += ", " + where;
    }
    out.note(
        base::Format("%s is a secret: the manifest names it, its value goes in "
                     "~/.morlisk/secrets.env as %s",
                     name, secret));
    return "{{ secret." + secret + " }}";
  }

  // A value with the password of an address in it ("scheme://user:password@host") replaced by
  // a reference to a secret of its own.
  std::string withoutPassword(const std::string& service, ConvertedService& out,
                              const std::string& variable, const std::string& value) {
    size_t scheme = value.find("://");
    if (scheme == std::string::npos) return value;
    size_t start = scheme + 3;
    size_t end = value.find_first_of("/?#", start);
    if (end == std::string::npos) end = value.size();
    size_t at = value.rfind('@', end);
    if (at == std::string::npos || at < start) return value;
    size_t colon = value.find(':', start);
    if (colon == std::string::npos || colon > at || colon + 1 == at) return value;
    std::string password = value.substr(colon + 1, at - colon - 1);
    if (password.find("{{") != std::string::npos) return value;
    return value.substr(0, colon + 1) + secretRef(service, out, variable + "_PASSWORD", password) +
           value.substr(at);
  }

  // Keeps a variable in the manifest's environment; a secret's value is never written, only a
  // reference to it.
  void keep(const std::string& service, ConvertedService& out, const std::string& name,
            const envValue& v) {
    if (v.value.empty() || (!v.fromFile && !secretName(name))) {
      out.Manifest.Env[name] = withoutPassword(service, out, name, v.value);
      return;
    }
    out.Manifest.Env[name] = secretRef(service, out, name, v.value);
  }

  void onInfra(const std::string& service, ConvertedService& out, const std::string& variable,
               const envValue& v, const std::string& target) {
    std::string kind = infra_.at(target);
    const std::string& value = v.value;
    if (kind == "aws") {
      std::string upper = base::ToUpper(variable + " " + value);
      if (upper.find("SQS") != std::string::npos || upper.find("QUEUE") != std::string::npos) {
        kind = "sqs";
      } else if (upper.find("S3") != std::string::npos ||
                 upper.find("BUCKET") != std::string::npos) {
        kind = "s3";
      } else {
        keep(service, out, variable, v);
        out.note(variable + " is the address of " + target +
                 ": move it to requires.infra.s3.env or requires.infra.sqs.env, as {{url}}");
        return;
      }
    }
    Manifest& m = out.Manifest;
    if (m.Infra.count(kind) == 0) m.Infra[kind] = Need{"the compose file", "", {}};
    Need& need = m.Infra[kind];
    std::string_view rest = base::TrimPrefix(value, "jdbc:");
    auto url = base::ParseUrl(rest);
    bool read = url.ok();
    if (read && !url->host.empty() && url->path.size() > 1 &&
        (kind == "postgres" || kind == "mysql" || kind == "mongodb" || kind == "cratedb") &&
        need.Database.empty()) {
      need.Database = url->path.substr(1);
    }
    std::string placeholder;
    if (value.starts_with("jdbc:")) {
      placeholder = "{{jdbcUrl}}";
      if (kind == "postgres" && read && !url->raw_query.empty()) {
        placeholder += "?" + url->raw_query;
      }
    } else if (kind == "kafka" && value.find("://") != std::string::npos &&
               value.starts_with("http")) {
      placeholder = "{{schemaRegistryUrl}}";
    } else if (kind == "kafka" && value.find(':') != std::string::npos) {
      placeholder = "{{bootstrapServers}}";
    } else if (value.starts_with("r2dbc:")) {
      placeholder = "r2dbc:postgresql://{{host}}:{{port}}/{{database}}";
    } else if (value.find("://") != std::string::npos && value.find(',') == std::string::npos) {
      placeholder = "{{url}}";
    } else {
      placeholder = serviceValue(target, value);
    }
    need.Env[variable] = withoutPassword(service, out, variable, placeholder);
  }

  void settings(const std::string& name, ConvertedService& out) {
    Manifest& m = out.Manifest;
    std::map<std::string, std::string> prefixes;
    std::vector<std::pair<std::string, envValue>> plain;
    for (const auto& [variable, v] : vars_[name]) {
      std::string target = hostIn(v.value, name);
      if (target.empty()) {
        plain.emplace_back(variable, v);
      } else if (infra_.count(target) > 0) {
        onInfra(name, out, variable, v, target);
        if (v.value == target) {
          std::string prefix = squash(variable);
          if (prefix.ends_with("host")) prefix.resize(prefix.size() - 4);
          prefixes[prefix] = infra_.at(target);
        }
      } else if (converted_.count(target) > 0) {
        m.Services[Name(target)][variable] =
            withoutPassword(name, out, variable, serviceValue(target, v.value));
      } else {
        keep(name, out, variable, v);
        out.note(variable + " is the address of " + target + ", which was left out");
      }
    }
    for (const auto& [variable, v] : plain) {
      auto answer = credential(variable, v.value, m);
      if (!answer) {
        std::string squashed = squash(variable);
        for (const auto& [prefix, kind] : prefixes) {
          if (squashed == prefix + "port" && m.Infra.count(kind) > 0) {
            answer = std::make_pair(kind, std::string("{{port}}"));
          }
        }
      }
      if (answer) {
        m.Infra[answer->first].Env[variable] = answer->second;
      } else {
        keep(name, out, variable, v);
      }
    }
  }

  base::Result<void> service(const std::string& name) {
    const composeService& s = *file_.at(name);
    ConvertedService out;
    out.Dir = "services/" + Name(name);
    if (s.build) {
      out.Manifest.Name = Name(name);
      TRY(built(name, s, out));
    } else {
      std::string image = imageOf(s);
      out.Manifest.Repository = {withoutTag(image), ""};
      out.Manifest.Memory = "512Mi";
      if (versioned(image)) out.Entry.Version = tagOf(image);
      out.note(
          "it runs its published image. If no scenario looks at its calls (an identity server, "
          "for example), it can be in infra of the workspace");
    }
    out.Manifest.Name = Name(name);
    if (out.Manifest.Name != name) out.note("in the compose file it is '" + name + "'");
    ports(s, out.Manifest);
    out.Manifest.Infra.clear();
    settings(name, out);
    for (const std::string& dep : list(s.depends_on)) {
      if (auto kind = infra_.find(dep); kind != infra_.end()) {
        if (kind->second != "aws" && out.Manifest.Infra.count(kind->second) == 0) {
          out.Manifest.Infra[kind->second] = Need{"depends_on", "", {}};
        }
      } else if (converted_.count(dep) > 0) {
        out.Manifest.Services[Name(dep)];
      }
    }
    const std::pair<const char*, bool> unconverted[] = {
        {"volumes", !list(s.volumes).empty()},  {"command", s.command},
        {"entrypoint", s.entrypoint},           {"secrets", !list(s.secrets).empty()},
        {"configs", !list(s.configs).empty()},  {"extends", s.extends},
        {"profiles", !list(s.profiles).empty()}};
    for (const auto& [key, used] : unconverted) {
      if (used) out.note(base::Format("'%s' of the compose file was not converted", key));
    }
    out.Entry.Path = out.Dir;
    out_.Services.push_back(std::move(out));
    return base::Ok();
  }

  std::string path_;
  std::string dir_;
  std::string absDir_;
  std::map<std::string, std::optional<composeService>> file_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::map<std::string, envValue>> vars_;
  std::map<std::string, std::string> infra_;
  std::set<std::string> converted_;
  std::map<std::string, std::string> contexts_;
  std::map<std::string, std::string> secretValues_;
  Converted out_;
};

}  // namespace

void Report::note(const std::string& text) {
  if (std::find(Notes.begin(), Notes.end(), text) == Notes.end()) Notes.push_back(text);
}

base::Result<Converted> FromCompose(const std::string& path) { return compose(path).run(); }

}  // namespace morlisk::scaffold
