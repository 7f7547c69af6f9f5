/*
 * Runs init through the program in temporary folders and compares its messages and the files it
 * writes, first with a services/ folder and then with compose files. Expected texts are written
 * out in full, so a change of wording, order or layout in the command shows up here. Several tests
 * run validate afterwards, to check that the program can read what init wrote. The last test
 * converts a corpus of compose files and compares some of the results with golden files, which an
 * environment variable rewrites.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cli/testing.h"

namespace morlisk::cli {
namespace {

using clitest::RunMorlisk;
using clitest::TempDir;

const std::string kCorpus = MORLISK_CORPUS "/compose";
const std::string kGolden = MORLISK_TESTDATA "/init";

// Writes files below `dir`; a path ending in "/" makes a folder.
void Write(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    // The parent folders are made as needed. The ASSERTs only leave this function, so after a
    // failure the calling test is marked as failed but goes on.
    std::string full = dir + "/" + path;
    if (path.ends_with("/")) {
      ASSERT_TRUE(base::MakeDirs(full).ok());
      continue;
    }
    ASSERT_TRUE(base::MakeDirs(base::DirName(full)).ok());
    ASSERT_TRUE(base::WriteFile(full, content).ok());
  }
}

// A file that can't be read fails the test and gives an empty string, so the comparison that
// follows can still run.
std::string Read(const std::string& path) {
  auto r = base::ReadFile(path);
  EXPECT_TRUE(r.ok()) << path;
  return r.ok() ? *r : "";
}

// The first lines of every workspace file that init writes, up to "services:".
std::string Header(const std::string& name) {
  return "apiVersion: morlisk.dev/v1alpha1\nkind: Workspace\nname: " + name +
         "\n\n# One line for each service: the folder with its morlisk.yaml, or a repo: and "
         "ref: of git.\nservices:\n";
}

// The closing line of a successful init. It begins with the blank line that separates it from the
// list of open points.
const char kNext[] = "\nNext: write a scenario (flows/<name>.corvinth) and run 'morlisk check'\n";

TEST(Init, RefusesAnExistingWorkspaceBeforeAnythingElse) {
  TempDir dir;
  Write(dir.path(), {{"ws.yaml", "name: x\n"}, {"services/a/morlisk.yaml", "name: a\n"}});
  // The file given with --from does not exist either. The error about the workspace shows which
  // check comes first.
  auto o = RunMorlisk(dir.path(), {"init", "-w", "ws.yaml", "--from", "none.yml"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: ws.yaml is already there: a new service is one more line in it\n");
  // No .gitignore may appear: it is touched only after a workspace has been written.
  EXPECT_FALSE(base::Exists(dir.path() + "/.gitignore"));
  EXPECT_EQ(Read(dir.path() + "/ws.yaml"), "name: x\n");
}

TEST(Init, FromTheServicesFolder) {
  TempDir dir;
  // The entries cover the cases of the folder scan: orders has its name in the manifest, pay takes
  // its folder's name, bare has no manifest, and the hidden folder and the plain file are passed
  // over. The .gitignore lacks a final newline on purpose of the check below.
  Write(dir.path(),
        {{"services/orders/morlisk.yaml",
          "apiVersion: morlisk.dev/v1alpha1\nkind: Service\nname: orders\n"
          "image: { repository: shop/orders }\nport: 8080\nhealth: /health\n"},
         {"services/pay/morlisk.yaml",
          "apiVersion: morlisk.dev/v1alpha1\nkind: Service\n"
          "image: { repository: shop/pay }\nport: 8080\nhealth: /health\n# TODO: contracts\n"},
         {"services/bare/", ""},
         {"services/.hidden/morlisk.yaml", "name: hidden\n"},
         {"services/notes.txt", "x"},
         {".gitignore", "node_modules"}});
  auto o = RunMorlisk(dir.path(), {"init", "--name", "7up"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "+ morlisk-workspace.yaml\n"
            "+ .morlisk/ in .gitignore\n"
            "  2 service(s): orders, pay\n"
            "  left out, without morlisk.yaml: services/bare\n"
            "\nStill to do:\n"
            "  - pay: 1 TODO in services/pay/morlisk.yaml\n" +
                std::string(kNext));
  // A name that begins with a digit is written in quotes.
  EXPECT_EQ(Read(dir.path() + "/morlisk-workspace.yaml"),
            Header("\"7up\"") +
                "  orders: { path: services/orders }\n"
                "  pay: { path: services/pay }\n");
  // The missing newline was added before the new entry, so the two don't merge.
  EXPECT_EQ(Read(dir.path() + "/.gitignore"), "node_modules\n.morlisk/\n");
  auto v = RunMorlisk(dir.path(), {"validate"});
  EXPECT_EQ(v.status, 0) << v.out;
}

TEST(Init, ServicesFolderFailures) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string err;
  };
  const std::string see = "\nSee: https://morlisk.dev/docs/reference/service-manifest\n";
  // The first case has no services/ folder at all and gets the same message as one without
  // manifests. In the second, a and b are folders, b only because of the file in it, and f is a
  // plain file, so just a and b are listed.
  const Case cases[] = {
      {{},
       "error: a workspace needs a service at least: put each one in services/<name>, with "
       "its morlisk.yaml and its contracts" +
           see},
      {{{"services/a/", ""},
        {"services/b/x", ""},
        {"services/.h/morlisk.yaml", "name: h\n"},
        {"services/f", ""}},
       "error: a workspace needs a service at least: put each one in services/<name>, with its "
       "morlisk.yaml and its contracts\nThese have no morlisk.yaml: services/a, services/b" +
           see},
      {{{"services/a/morlisk.yaml", "name: same\n"}, {"services/b/morlisk.yaml", "name: same\n"}},
       "error: services/a and services/b have the same name in their morlisk.yaml: same\n"},
      // A folder's name that meets a name written in another manifest drops no service.
      {{{"services/a/morlisk.yaml", "name: b\n"}, {"services/b/morlisk.yaml", "kind: Service\n"}},
       "error: services/a and services/b have the same name in their morlisk.yaml: b\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Write(dir.path(), c.files);
    auto o = RunMorlisk(dir.path(), {"init"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    // The text is built in memory and written last, so none of these failures leaves a workspace
    // file.
    EXPECT_FALSE(base::Exists(dir.path() + "/morlisk-workspace.yaml"));
  }
}

TEST(Init, WorkspaceNameAndIgnoreFile) {
  struct Case {
    std::string folder, gitignore, name, after, line;
  };
  // "My Shop" becomes "my-shop", and "___" leaves nothing usable and falls back to "workspace".
  // The third .gitignore already contains ".morlisk" as part of a longer name, so it stays
  // unchanged and no line about it is printed.
  const Case cases[] = {
      {"My Shop", "", "my-shop", ".morlisk/\n", "+ .morlisk/ in .gitignore\n"},
      {"___", "a\n", "workspace", "a\n.morlisk/\n", "+ .morlisk/ in .gitignore\n"},
      {"shop", "x.morlisky\n", "shop", "x.morlisky\n", ""},
  };
  for (const Case& c : cases) {
    TempDir top;
    std::string dir = top.path() + "/" + c.folder;
    Write(dir, {{"services/a/morlisk.yaml", "name: a\n"}});
    // An empty string means that there is no .gitignore before init, so the first case checks that
    // the file is created.
    if (!c.gitignore.empty()) Write(dir, {{".gitignore", c.gitignore}});
    auto o = RunMorlisk(dir, {"init"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(Read(dir + "/morlisk-workspace.yaml").find("\nname: " + c.name + "\n"),
              std::string::npos)
        << c.folder;
    EXPECT_EQ(Read(dir + "/.gitignore"), c.after) << c.folder;
    // In the third case c.line is empty, so the service count must follow the workspace line
    // directly.
    EXPECT_TRUE(o.out.starts_with("+ morlisk-workspace.yaml\n" + c.line + "  1 service(s)"))
        << o.out;
  }
}

TEST(Init, FromComposeKeepsExistingManifestsAndListsWhatIsLeft) {
  TempDir dir;
  // The workspace goes in the top folder and the compose file in deploy/, so paths have to be
  // converted between the two. The compose file holds a database that becomes infrastructure, a
  // service with a build, one with an image whose manifest already exists, and an image that is
  // left out.
  Write(dir.path(),
        {{"deploy/docker-compose.yml",
          "services:\n"
          "  db:\n    image: postgres:16-alpine\n    environment:\n"
          "      POSTGRES_PASSWORD: ${DB_PASSWORD}\n      POSTGRES_DB: orders\n"
          "  orders:\n    build: ./orders\n    ports: [\"8081:8080\"]\n"
          "    healthcheck:\n      test: [CMD, curl, -f, http://localhost:8080/health]\n"
          "    environment:\n      DB_URL: jdbc:postgresql://db:5432/orders\n"
          "      DB_PASSWORD: ${DB_PASSWORD}\n      API_KEY: ${API_KEY}\n"
          "      PAYMENTS: http://payments:8080/v1/\n"
          "  payments:\n    image: shop/payments:1.4\n    ports: [\"8080\"]\n"
          "  grafana:\n    image: grafana/grafana\n"},
         {"deploy/.env", "DB_PASSWORD=pw-123456\nAPI_KEY=key-123456\n"},
         {"deploy/orders/Dockerfile", "FROM scratch\n"},
         {"deploy/services/payments/morlisk.yaml",
          "apiVersion: morlisk.dev/v1alpha1\nkind: Service\nname: payments\n"
          "image: { repository: shop/payments }\nport: 8080\n"}});
  auto o =
      RunMorlisk(dir.path(), {"init", "--name", "shop", "--from", "deploy/docker-compose.yml"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // Manifests are reported before the workspace, as they are written in that order. API_KEY is the
  // only secret listed: DB_PASSWORD belongs to the database, and the manifest fills it from
  // "{{password}}".
  EXPECT_EQ(o.out,
            "+ deploy/orders/morlisk.yaml\n"
            "    - API_KEY is a secret: the manifest names it, its value goes in "
            "~/.morlisk/secrets.env as API_KEY\n"
            "= deploy/services/payments/morlisk.yaml (it was there, and stays as it is)\n"
            "+ morlisk-workspace.yaml\n"
            "+ .morlisk/ in .gitignore\n"
            "\nOf the compose file:\n"
            "  - db (postgres:16-alpine) is infrastructure: Morlisk runs its own postgres for "
            "the services that require it\n"
            "  - grafana (grafana/grafana) was left out: no scenario needs it\n"
            "\nSecrets, which the manifests name: put each in ~/.morlisk/secrets.env as "
            "NAME=value, with the value of the compose input:\n"
            "  - API_KEY (API_KEY of orders)\n"
            "\nStill to do:\n"
            "  - orders: provides.http.openapi file not found: api/openapi.yaml\n"
            "  - payments: is called by orders but has no mock source (mock.wiremock or "
            "provides.http.openapi); it cannot be mocked\n"
            "  - payments: without 'health', a service counts as ready when its port opens, "
            "which may be before it can work\n"
            "  - orders: 1 TODO in deploy/orders/morlisk.yaml\n" +
                std::string(kNext));
  // Both paths start at the workspace's folder, not at the compose file's. The tag 1.4 of the
  // payments image becomes the version in the workspace, since its existing manifest is not
  // changed.
  EXPECT_EQ(Read(dir.path() + "/morlisk-workspace.yaml"),
            Header("shop") +
                "  orders: { path: deploy/orders }\n"
                "  payments: { path: deploy/services/payments, version: \"1.4\" }\n"
                "\n"
                "infra:  # the versions of the compose file; without them, Morlisk chooses\n"
                "  postgres: { image: \"postgres:16-alpine\" }\n");
  // Traces the conversion of orders: port 8080 is the container side of "8081:8080", /health comes
  // from the curl address of the healthcheck, and the database name from POSTGRES_DB. The JDBC
  // address becomes "{{jdbcUrl}}", and the payments address keeps just its path, without the final
  // slash, as "{{url}}/v1".
  EXPECT_EQ(Read(dir.path() + "/deploy/orders/morlisk.yaml"),
            "apiVersion: morlisk.dev/v1alpha1\n"
            "kind: Service\n"
            "name: orders\n"
            "\n"
            "image:\n"
            "  # repository: registry.example.com/your-team/orders  # its published image, for "
            "who does not build it\n"
            "  build:\n"
            "    type: dockerfile  # the compose file\n"
            "\n"
            "port: 8080  # the compose file\n"
            "health: /health  # healthcheck of the compose file\n"
            "\n"
            "env:\n"
            "  API_KEY: \"{{ secret.API_KEY }}\"\n"
            "\n"
            "provides:\n"
            "  http:\n"
            "    openapi: api/openapi.yaml  # TODO: its OpenAPI, in the project (worker: true, "
            "in place of it, if it has no HTTP port)\n"
            "\n"
            "requires:\n"
            "  infra:\n"
            "    postgres:  # the compose file\n"
            "      database: orders\n"
            "      env:\n"
            "        DB_PASSWORD: \"{{password}}\"\n"
            "        DB_URL: \"{{jdbcUrl}}\"\n"
            "  services:\n"
            "    payments:\n"
            "      env:\n"
            "        PAYMENTS: \"{{url}}/v1\"\n");
  // No value of the .env file is in any file that init wrote.
  for (const char* file : {"/morlisk-workspace.yaml", "/deploy/orders/morlisk.yaml"}) {
    std::string text = Read(dir.path() + file);
    // Both values in the .env file end in 123456, so one search covers the two.
    EXPECT_EQ(text.find("123456"), std::string::npos) << file;
  }
}

TEST(Init, FromComposeFailuresWriteNoWorkspace) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string err;
  };
  // The cases fail at different points: opening the file, finding services, finding the build
  // folder, and adding a name twice, since "A" and "a" both become "a".
  const Case cases[] = {
      {{}, "error: open docker-compose.yml: no such file or directory\n"},
      {{{"docker-compose.yml", "services: {}\n"}}, "error: docker-compose.yml has no services\n"},
      {{{"docker-compose.yml", "services:\n  a:\n    build: ./a\n"}},
       "error: a: the folder of its build is not there: a\n"},
      // The second service's name is taken by the first: its manifest stays written.
      {{{"docker-compose.yml", "services:\n  A:\n    image: x/a\n  a:\n    image: x/a\n"}},
       "error: 'a' is already in the workspace\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Write(dir.path(), c.files);
    auto o = RunMorlisk(dir.path(), {"init", "--from", "docker-compose.yml"});
    EXPECT_EQ(o.status, 1);
    // Only the end of the error is compared, so text in front of it is allowed.
    EXPECT_TRUE(o.err.ends_with(c.err)) << o.err;
    // The workspace is written after the whole conversion, so it is missing even in the last case,
    // where a manifest was already written.
    EXPECT_FALSE(base::Exists(dir.path() + "/morlisk-workspace.yaml"));
  }
  // What was written before the failure stays.
  TempDir dir;
  Write(dir.path(),
        {{"docker-compose.yml", "services:\n  A:\n    image: x/a\n  a:\n    image: x/a\n"}});
  auto o = RunMorlisk(dir.path(), {"init", "--from", "docker-compose.yml"});
  EXPECT_EQ(o.status, 1);
  // The first service was written and reported before the second failed. A service with an image
  // and no build gets its folder below services/, next to the compose file.
  EXPECT_TRUE(o.out.starts_with("+ services/a/morlisk.yaml\n")) << o.out;
  EXPECT_NE(Read(dir.path() + "/services/a/morlisk.yaml").find("\nname: a\n"), std::string::npos);

  // init takes its input only from options.
  auto args = RunMorlisk(dir.path(), {"init", "extra"});
  EXPECT_EQ(args.status, 1);
  EXPECT_EQ(args.err, "error: 'morlisk init' takes no arguments, got 'extra'\n");
}

// Every compose file of the shared corpus converts. Build folders are not part of the corpus:
// each case makes the ones its file names. Validation then reports exactly what is left: the
// TODOs (no Dockerfile, no OpenAPI) and the errors listed here.
TEST(Init, EveryCorpusComposeFileConverts) {
  struct Case {
    std::string file;
    std::vector<std::string> folders;
    std::vector<std::string> errors;  // besides Dockerfiles and OpenAPI documents not found
    std::string golden = "";          // a golden of the written files, or empty
  };
  // Each row gives the folders that the compose file builds from, which must exist or the
  // conversion fails, and the validation errors that init can't solve by itself. A "." means that
  // the build folder is the compose file's own. Four rows also name a golden.
  const Case cases[] = {
      {"awesome-compose/aspnet-mssql/compose.yaml", {"app/aspnetapp"}, {}},
      {"awesome-compose/elasticsearch-logstash-kibana/compose.yaml", {}, {}},
      {"awesome-compose/flask-redis/compose.yaml",
       {"."},
       {"'redis' is the name of a piece of infrastructure; choose another for the service"}},
      {"awesome-compose/nextcloud-redis-mariadb/compose.yaml", {}, {}},
      {"awesome-compose/nginx-flask-mongo/compose.yaml", {"flask", "nginx"}, {}},
      {"awesome-compose/nginx-flask-mysql/compose.yaml", {"backend", "proxy"}, {}},
      {"awesome-compose/nginx-golang-postgres/compose.yaml", {"backend", "proxy"}, {}},
      {"awesome-compose/pihole-cloudflared-DoH/compose.yaml", {}, {}, "pihole"},
      {"awesome-compose/postgresql-pgadmin/compose.yaml", {}, {}},
      {"awesome-compose/react-express-mongodb/compose.yaml", {"backend", "frontend"}, {}},
      {"awesome-compose/react-java-mysql/compose.yaml", {"backend", "frontend"}, {}},
      {"awesome-compose/react-rust-postgres/compose.yaml", {"backend", "frontend"}, {}},
      {"awesome-compose/wasmedge-kafka-mysql/compose.yml", {"etl", "order_demo_service"}, {}},
      {"awesome-compose/wireguard/compose.yaml", {}, {}},
      {"awesome-compose/wordpress-mysql/compose.yaml", {}, {}, "wordpress"},
      {"example-voting-app/docker-compose.yml",
       {"vote", "result", "worker", "seed-data"},
       {},
       "voting"},
      {"kafka-stack-docker-compose/full-stack.yml",
       {},
       {"conduktor-console: image.repository or image.build is required",
        "service name 'kafka-rest-proxy': names that end with -proxy are reserved",
        "postgresql: image.repository or image.build is required"}},
      {"kafka-stack-docker-compose/zk-single-kafka-single.yml", {}, {}},
      {"rabbitmq-prometheus/docker-compose-overview.yml", {}, {}, "rabbitmq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    // The corpus is read where it stands: the compose file and its .env are linked in.
    std::string name = base::BaseName(c.file);
    std::string source = kCorpus + "/" + c.file;
    // The path given to init is that of the link, and service folders are resolved beside it, so
    // the manifests land in the temporary folder and not in the corpus.
    ASSERT_EQ(::symlink(source.c_str(), (dir.path() + "/" + name).c_str()), 0);
    std::string env = base::DirName(source) + "/.env";
    // Not every project has a .env file, and a link to a missing one would be broken.
    if (base::Exists(env)) {
      ASSERT_EQ(::symlink(env.c_str(), (dir.path() + "/.env").c_str()), 0);
    }
    // The added slash makes Write create a folder and not a file.
    for (const std::string& folder : c.folders) Write(dir.path(), {{folder + "/", ""}});

    auto o = RunMorlisk(dir.path(), {"init", "--name", "corpus", "--from", name});
    // Stops the whole test at the first file that does not convert; SCOPED_TRACE names it in the
    // message.
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.ends_with(kNext)) << o.out;

    auto v = RunMorlisk(dir.path(), {"validate"});
    std::vector<std::string> errors;
    for (const std::string& line : base::Lines(v.out)) {
      if (!line.starts_with("  x ")) continue;
      // The test makes empty build folders, so a missing Dockerfile is expected, as is the missing
      // OpenAPI document below. Both are filtered out, and what remains must match the row exactly
      // and in order.
      if (line.find(": image.build: ") != std::string::npos &&
          line.ends_with("Dockerfile not found; a service is built with its Dockerfile")) {
        continue;
      }
      if (line.ends_with(": provides.http.openapi file not found: api/openapi.yaml")) continue;
      // Drops the four characters of "  x " and keeps the message.
      errors.push_back(line.substr(4));
    }
    EXPECT_EQ(errors, c.errors) << v.out;
    // Ties the exit status to the last line of the output: 0 if it starts with "OK workspace",
    // otherwise 1. This also holds for rows whose only errors were filtered out above.
    EXPECT_EQ(v.status, base::Lines(v.out).back().starts_with("OK workspace") ? 0 : 1);

    if (c.golden.empty()) continue;
    // The golden holds every file that init wrote, each after a line "==> path".
    std::string written;
    std::vector<std::string> files = {"morlisk-workspace.yaml"};
    for (const std::string& line : base::Lines(o.out)) {
      // The list of manifests is taken from init's own output, so the golden follows the order of
      // writing. Lines with "=" are not included, as those files were not written.
      if (line.starts_with("+ ") && line.ends_with("/morlisk.yaml"))
        files.push_back(line.substr(2));
    }
    for (const std::string& file : files) {
      written += "==> " + file + "\n" + Read(dir.path() + "/" + file);
    }
    written += "==> output\n" + o.out;
    std::string golden = kGolden + "/" + c.golden + ".golden";
    // With the variable set, the golden is replaced first, and the comparison below then reads the
    // new file and passes.
    if (std::getenv("MORLISK_UPDATE_GOLDEN") != nullptr) {
      ASSERT_TRUE(base::WriteFile(golden, written).ok());
    }
    EXPECT_EQ(written, Read(golden));
  }
}

}  // namespace
}  // namespace morlisk::cli
