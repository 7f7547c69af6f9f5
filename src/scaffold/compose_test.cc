#include "scaffold/compose.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace morlisk::scaffold {
namespace {

class ComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("compose");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Writes the compose file and other files ("x/" makes a folder) into a fresh folder.
  base::Result<Converted> run(const std::string& compose,
                              const std::map<std::string, std::string>& files = {}) {
    std::string at = dir_ + "/" + std::to_string(++runs_);
    EXPECT_TRUE(base::MakeDirs(at).ok());
    for (const auto& [path, content] : files) {
      if (path.ends_with("/")) {
        EXPECT_TRUE(base::MakeDirs(at + "/" + path).ok());
        continue;
      }
      EXPECT_TRUE(base::MakeDirs(base::DirName(at + "/" + path)).ok());
      EXPECT_TRUE(base::WriteFile(at + "/" + path, content).ok());
    }
    EXPECT_TRUE(base::WriteFile(at + "/compose.yaml", compose).ok());
    last_ = at;
    return FromCompose(at + "/compose.yaml");
  }
  Converted convert(const std::string& compose,
                    const std::map<std::string, std::string>& files = {}) {
    auto r = run(compose, files);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : Converted{};
  }
  static const ConvertedService& service(const Converted& c, const std::string& name) {
    for (const ConvertedService& s : c.Services) {
      if (s.Manifest.Name == name) return s;
    }
    ADD_FAILURE() << "no service " << name;
    static const ConvertedService none;
    return none;
  }
  static bool has(const std::vector<std::string>& notes, const std::string& text) {
    for (const std::string& n : notes) {
      if (n == text) return true;
    }
    return false;
  }

  std::string dir_;
  std::string last_;
  int runs_ = 0;
};

TEST_F(ComposeTest, InterpolationFollowsComposeAndReadsOnlyDotEnv) {
  ASSERT_EQ(::setenv("FROM_SHELL", "shell", 1), 0);
  struct Case {
    std::string dotenv, value, want;
  };
  const Case cases[] = {
      {"", "a$$b", "a$b"},
      {"", "${FROM_SHELL:-8080}", "8080"},
      {"FROM_SHELL=", "${FROM_SHELL:-8080}", "8080"},
      {"FROM_SHELL=", "${FROM_SHELL-8080}", ""},
      {"", "${P:?tell me}", ""},
      {"", "${P:+x}", "${P:+x}"},
      {"", "$FROM_SHELL-x", "-x"},
      {"", "'${P:-a: b # not a comment}'", "'a: b # not a comment'"},
  };
  for (const Case& c : cases) {
    Converted out = convert(
        "services:\n  app:\n    image: shop/app\n    environment:\n      "
        "X: \"" +
            c.value + "\"\n",
        {{".env", c.dotenv}});
    EXPECT_EQ(service(out, "app").Manifest.Env.at("X"), c.want) << c.value;
  }
  ::unsetenv("FROM_SHELL");
  Converted out = convert(
      "services:\n  app:\n    image: shop/app\n    environment:\n"
      "      - X=${P:?tell me}\n");
  EXPECT_TRUE(has(out.Notes,
                  "the compose file needs P (tell me), which .env does not give: it is empty here"))
      << base::Join(out.Notes, "\n");
}

TEST_F(ComposeTest, DotEnvLines) {
  struct Case {
    std::string dotenv, port;
  };
  const Case cases[] = {
      {"export PORT='9091'\n", "9091"},   {"#PORT=1\n PORT = 9092 \n", "9092"},
      {"PORT=9093 # the port\n", "9093"}, {"PORT=\"9094\" # quoted\r\n", "9094"},
      {"PORT=1\nPORT=9095", "9095"},
  };
  for (const Case& c : cases) {
    Converted out = convert("services:\n  app:\n    image: shop/app\n    ports: [\"${PORT}\"]\n",
                            {{".env", c.dotenv}});
    EXPECT_EQ(service(out, "app").Manifest.Port.Value, c.port) << c.dotenv;
  }
}

TEST_F(ComposeTest, ValuesFromDotEnvNeverBreakTheDocument) {
  // Interpolated after parsing: quotes, ": " and " #" in a value stay in that value.
  Converted out = convert(
      "services:\n"
      "  db:\n    image: postgres:16\n    environment:\n      POSTGRES_DB: ${NAME}\n"
      "  api:\n    image: shop/api\n    environment:\n"
      "      DB_HOST: db\n      DB_NAME: \"${NAME}\"\n",
      {{".env", "NAME=\"orders: 'x' #y\"\n"}});
  const ConvertedService& api = service(out, "api");
  EXPECT_EQ(api.Manifest.Infra.at("postgres").Env.at("DB_NAME"), "{{database}}");
  EXPECT_EQ(api.Manifest.Infra.at("postgres").Database, "orders: 'x' #y");
}

TEST_F(ComposeTest, EveryServiceIsConvertedOrNamedInANote) {
  struct Case {
    std::string image;
    bool converted;
    std::string note;  // on the compose file, empty for none
    std::string kind;  // of Images, empty for none
    std::string version;
  };
  const Case cases[] = {
      {"postgres:16-alpine", false,
       "x (postgres:16-alpine) is infrastructure: Morlisk runs its own postgres for the services "
       "that require it",
       "postgres", "postgres:16-alpine"},
      {"postgres", false,
       "x (postgres) is infrastructure: Morlisk runs its own postgres for the services that "
       "require it",
       "", ""},
      {"library/postgres:latest", false,
       "x (library/postgres:latest) is infrastructure: Morlisk runs its own postgres for the "
       "services that require it",
       "", ""},
      {"mariadb@sha256:0123", false,
       "x (mariadb@sha256:0123) is infrastructure: Morlisk runs its own mysql for the services "
       "that require it",
       "", ""},
      {"bitnami/postgresql:16", false,
       "x: bitnami/postgresql:16 is started in a way of its own, so the image that Morlisk has "
       "is used",
       "", ""},
      {"grafana/grafana:10", false, "x (grafana/grafana:10) was left out: no scenario needs it", "",
       ""},
      {"confluentinc/cp-kafka:7.6.0", false,
       "x runs on Redpanda, which is Kafka for the services; to have Kafka itself: infra: { "
       "kafka: { image: apache/kafka:3.9.1 } }",
       "", ""},
      {"localstack/localstack", false,
       "x is replaced by the S3 (RustFS) and the SQS (ElasticMQ) of Morlisk, only for who uses "
       "them",
       "", ""},
      {"localhost:5000/shop/orders:1.2", true, "", "", ""},
      {"", true, "", "", ""},
  };
  const std::string gone = "gone was left out: the compose file gives it no definition";
  for (const Case& c : cases) {
    Converted out = convert("services:\n  x:\n    image: \"" + c.image + "\"\n  gone:\n");
    EXPECT_EQ(out.Services.size(), c.converted ? 1u : 0u) << c.image;
    std::vector<std::string> want = {gone};
    if (!c.note.empty()) want.push_back(c.note);
    EXPECT_EQ(out.Notes, want) << c.image;
    if (c.kind.empty()) {
      EXPECT_TRUE(out.Images.empty()) << c.image;
    } else {
      EXPECT_EQ(out.Images.at(c.kind), c.version) << c.image;
    }
  }
  Converted img = convert("services:\n  x:\n    image: localhost:5000/shop/orders:1.2\n");
  EXPECT_EQ(img.Services[0].Manifest.Repository.Value, "localhost:5000/shop/orders");
  EXPECT_EQ(img.Services[0].Entry.Version, "1.2");
  EXPECT_EQ(img.Services[0].Manifest.Memory, "512Mi");
  Converted scripts = convert(
      "services:\n  db:\n    image: postgres:16\n    volumes: "
      "[./init.sql:/docker-entrypoint-initdb.d/a.sql]\n");
  EXPECT_EQ(scripts.Notes,
            std::vector<std::string>{"db runs ./init.sql when it starts: copy it to the service "
                                     "that owns the database and write it in "
                                     "requires.infra.postgres.scripts"});
}

TEST_F(ComposeTest, AnImageWithABuildIsConverted) {
  Converted out =
      convert("services:\n  db:\n    image: postgres:16\n    build: ./db\n", {{"db/", ""}});
  ASSERT_EQ(out.Services.size(), 1u);
  EXPECT_EQ(out.Services[0].Manifest.Build.Value, "dockerfile");
  EXPECT_EQ(out.Services[0].Dir, "db");
  EXPECT_TRUE(out.Images.empty());
}

const char kVariables[] =
    "services:\n"
    "  db:\n    image: postgres:16\n    environment:\n      POSTGRES_PASSWORD: s3cret-pw\n"
    "      POSTGRES_USER: shop\n"
    "  maria:\n    image: mariadb:11\n"
    "  aws:\n    image: localstack/localstack\n"
    "  dash:\n    image: grafana/grafana\n"
    "  payments:\n    image: shop/payments\n"
    "  api:\n    image: shop/api\n    environment:\n"
    "      DB_HOST: db\n      DB_PORT: \"5432\"\n"
    "      HOST: db\n      PORT: \"5432\"\n"
    "      JDBC: jdbc:postgresql://db:5432/orders?ssl=true\n"
    "      MARIA_JDBC: jdbc:mysql://maria:3306/shop?ssl=true\n"
    "      DB_PASS: s3cret-pw\n      DB_USERNAME: shop\n"
    "      PAYMENTS_URL: http://payments:8080/api/\n"
    "      PAYMENTS_ADDR: payments:8080\n"
    "      SQS_ENDPOINT: http://aws:4566\n      AWS_ENDPOINT: http://aws:4566\n"
    "      AWS_HOST: aws\n      AWS_PORT: \"4566\"\n"
    "      GRAFANA: http://dash:3000\n"
    "      DSN: db:5432/dbname\n"
    "      LOG_LEVEL: debug\n";

TEST_F(ComposeTest, VariablesMoveUnderTheirRequirements) {
  Converted out = convert(kVariables);
  ASSERT_EQ(out.Services.size(), 2u);
  const ConvertedService& api = service(out, "api");
  const auto& pg = api.Manifest.Infra.at("postgres");
  const std::map<std::string, std::string> want_pg = {
      {"DB_HOST", "{{host}}"},
      {"DB_PORT", "{{port}}"},
      {"HOST", "{{host}}"},
      {"PORT", "{{port}}"},
      {"JDBC", "{{jdbcUrl}}?ssl=true"},
      {"DB_PASS", "{{password}}"},
      {"DB_USERNAME", "{{username}}"},
      // Only whole host names are replaced: "db" in "dbname" stays.
      {"DSN", "{{host}}:{{port}}/dbname"},
  };
  EXPECT_EQ(pg.Env, want_pg);
  EXPECT_EQ(pg.Database, "orders");
  EXPECT_EQ(pg.Where, "the compose file");
  EXPECT_EQ(api.Manifest.Infra.at("mysql").Env.at("MARIA_JDBC"), "{{jdbcUrl}}");
  EXPECT_EQ(api.Manifest.Infra.at("mysql").Database, "shop");
  EXPECT_EQ(api.Manifest.Infra.at("sqs").Env.at("SQS_ENDPOINT"), "{{url}}");
  const std::map<std::string, std::string> want_payments = {{"PAYMENTS_URL", "{{url}}/api"},
                                                            {"PAYMENTS_ADDR", "{{host}}:{{port}}"}};
  EXPECT_EQ(api.Manifest.Services.at("payments"), want_payments);
  const std::map<std::string, std::string> want_env = {{"AWS_ENDPOINT", "http://aws:4566"},
                                                       {"AWS_HOST", "aws"},
                                                       {"AWS_PORT", "4566"},
                                                       {"GRAFANA", "http://dash:3000"},
                                                       {"LOG_LEVEL", "debug"}};
  EXPECT_EQ(api.Manifest.Env, want_env);
  EXPECT_TRUE(has(api.Notes,
                  "AWS_ENDPOINT is the address of aws: move it to "
                  "requires.infra.s3.env or requires.infra.sqs.env, as {{url}}"));
  EXPECT_TRUE(has(api.Notes, "GRAFANA is the address of dash, which was left out"));
  // The password is nowhere in the manifest.
  EXPECT_EQ(api.Manifest.Text().find("s3cret-pw"), std::string::npos);
}

TEST_F(ComposeTest, AValueNamingTheServiceItselfIsNoAddress) {
  Converted out = convert(
      "services:\n"
      "  db:\n    image: mariadb:10.6\n    environment:\n      - MYSQL_USER=wordpress\n"
      "      - MYSQL_PASSWORD=wordpress\n      - MYSQL_DATABASE=wordpress\n"
      "  wordpress:\n    image: wordpress\n    environment:\n      - WORDPRESS_DB_HOST=db\n"
      "      - WORDPRESS_DB_USER=wordpress\n      - WORDPRESS_DB_PASSWORD=wordpress\n"
      "      - WORDPRESS_DB_NAME=wordpress\n      - QUEUE=wordpress\n");
  const Manifest& m = service(out, "wordpress").Manifest;
  EXPECT_TRUE(m.Services.empty());
  const std::map<std::string, std::string> want = {{"WORDPRESS_DB_HOST", "{{host}}"},
                                                   {"WORDPRESS_DB_USER", "{{username}}"},
                                                   {"WORDPRESS_DB_PASSWORD", "{{password}}"},
                                                   {"WORDPRESS_DB_NAME", "{{database}}"}};
  EXPECT_EQ(m.Infra.at("mysql").Env, want);
  EXPECT_EQ(m.Infra.at("mysql").Database, "wordpress");
  EXPECT_EQ(m.Env.at("QUEUE"), "wordpress");
}

TEST_F(ComposeTest, WholeHostNamesOnly) {
  Converted out = convert(
      "services:\n  db:\n    image: redis:7\n  api:\n    image: shop/api\n    environment:\n"
      "      A: db,my-db,db.example.com,db_x,db:6379\n");
  EXPECT_EQ(service(out, "api").Manifest.Infra.at("redis").Env.at("A"),
            "{{host}},my-db,db.example.com,db_x,{{host}}:{{port}}");
}

TEST_F(ComposeTest, PortsAndHealth) {
  struct Case {
    std::string keys, port, port_where, health, health_port;
  };
  const std::string found = "the compose file";
  const std::string todo =
      "TODO: its HTTP port was not found (worker: true, in place of it, if it has none)";
  const Case cases[] = {
      {"ports: [\"127.0.0.1:8081:8080/tcp\"]", "8080", found, "", ""},
      {"expose: [9000]", "9000", found, "", ""},
      {"ports: [\"8000-8010:8000-8010\"]", "8080", todo, "", ""},
      {"ports: [{target: 7000, published: 80}]", "7000", found, "", ""},
      {"", "8080", todo, "", ""},
      {"ports: [\"8080\"]\n    healthcheck:\n      test: [CMD, curl, -f, "
       "\"http://localhost:9090/health\"]",
       "8080", found, "/health", "9090"},
      {"ports: [\"8080\"]\n    healthcheck:\n      test: curl -f http://127.0.0.1:8080/ready || "
       "exit 1",
       "8080", found, "/ready", ""},
      {"ports: [\"8080\"]\n    healthcheck:\n      test: curl http://other:8080/health", "8080",
       found, "", ""},
  };
  for (const Case& c : cases) {
    Converted out = convert("services:\n  app:\n    image: shop/app\n    " + c.keys + "\n");
    const Manifest& m = service(out, "app").Manifest;
    EXPECT_EQ(m.Port.Value, c.port) << c.keys;
    EXPECT_EQ(m.Port.Where, c.port_where) << c.keys;
    EXPECT_EQ(m.Health.Value, c.health) << c.keys;
    EXPECT_EQ(m.HealthPort.Value, c.health_port) << c.keys;
  }
}

TEST_F(ComposeTest, Builds) {
  Converted out = convert(
      "services:\n"
      "  a:\n    build: {context: ., dockerfile: a/Dockerfile}\n"
      "  b:\n    build:\n      dockerfile: b/Dockerfile\n"
      "  top:\n    build: ./src/..\n"
      "  own:\n    build: {context: ./own, dockerfile: build/Dockerfile.prod}\n",
      {{"a/", ""}, {"b/", ""}, {"own/", ""}});
  const ConvertedService& a = service(out, "a");
  EXPECT_EQ(a.Dir, "a");
  EXPECT_EQ(a.Manifest.Context, "..");
  EXPECT_EQ(a.Manifest.Dockerfile, "Dockerfile");
  EXPECT_EQ(service(out, "b").Dir, "b");
  const ConvertedService& top = service(out, "top");
  EXPECT_EQ(top.Dir, "services/top");
  EXPECT_EQ(top.Manifest.Context, "../..");
  EXPECT_EQ(top.Manifest.Dockerfile, "../../Dockerfile");
  EXPECT_TRUE(has(top.Notes,
                  "its files are in the folder of the workspace, or shared with another service: "
                  "the manifest is in services/top, and builds from there"));
  const ConvertedService& own = service(out, "own");
  EXPECT_EQ(own.Dir, "own");
  EXPECT_EQ(own.Manifest.Dockerfile, "build/Dockerfile.prod");
  EXPECT_EQ(own.Manifest.Context, "");
  EXPECT_EQ(own.Manifest.Memory, "");
  EXPECT_EQ(own.Entry.Path, "own");
}

TEST_F(ComposeTest, BuildFoldersOutsideTheComposeFolderAreLeftOut) {
  ASSERT_TRUE(base::MakeDirs(dir_ + "/elsewhere").ok());
  auto r =
      run("services:\n"
          "  up:\n    build: ../elsewhere\n"
          "  abs:\n    build: " +
              dir_ +
              "/elsewhere\n"
              "  link:\n    build: ./link\n"
              "  inside:\n    build: __DIR__/in\n"
              "  api:\n    image: shop/api\n    environment:\n      UP: http://up:80\n",
          {{"in/", ""}});
  // A link inside the folder that leads out of it counts as outside.
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (last_ + "/link").c_str()), 0);
  std::string text = *base::ReadFile(last_ + "/compose.yaml");
  ASSERT_TRUE(
      base::WriteFile(last_ + "/compose.yaml", base::ReplaceAll(text, "__DIR__", last_)).ok());
  r = FromCompose(last_ + "/compose.yaml");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(has(r->Notes,
                  "up was left out: the folder of its build, ../elsewhere, is outside "
                  "the folder of the compose file"))
      << base::Join(r->Notes, "\n");
  EXPECT_TRUE(has(r->Notes, "abs was left out: the folder of its build, " + dir_ +
                                "/elsewhere, is outside the folder of the compose file"));
  EXPECT_TRUE(has(r->Notes,
                  "link was left out: the folder of its build, link, is outside the "
                  "folder of the compose file"));
  ASSERT_EQ(r->Services.size(), 2u);
  // An absolute folder inside the compose folder is taken from there.
  EXPECT_EQ(service(*r, "inside").Dir, "in");
  EXPECT_TRUE(has(service(*r, "api").Notes, "UP is the address of up, which was left out"));
}

TEST_F(ComposeTest, EnvFiles) {
  ASSERT_TRUE(base::WriteFile(dir_ + "/outside.env", "OUT=1\n").ok());
  Converted out = convert(
      "services:\n  app:\n    image: shop/app\n    env_file: [app.env, {path: missing.env}, "
      "../outside.env, __ABS__]\n    environment:\n      LEVEL: info\n",
      {{"app.env", "LEVEL=debug\nFEATURE=on\n"}});
  (void)out;
  std::string text = *base::ReadFile(last_ + "/compose.yaml");
  ASSERT_TRUE(base::WriteFile(last_ + "/compose.yaml",
                              base::ReplaceAll(text, "__ABS__", last_ + "/app.env"))
                  .ok());
  auto r = FromCompose(last_ + "/compose.yaml");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const ConvertedService& app = service(*r, "app");
  // environment wins over env_file; a value from a file is a secret reference.
  EXPECT_EQ(app.Manifest.Env.at("LEVEL"), "info");
  EXPECT_EQ(app.Manifest.Env.at("FEATURE"), "{{ secret.FEATURE }}");
  EXPECT_EQ(app.Manifest.Env.count("OUT"), 0u);
  EXPECT_TRUE(has(r->Notes, "app: missing.env is not there, so its variables are missing"));
  EXPECT_TRUE(has(r->Notes,
                  "app: ../outside.env is outside the folder of the compose file, so "
                  "its variables are missing"));
}

TEST_F(ComposeTest, SecretsAreReferencedNeverWritten) {
  Converted out = convert(
      "services:\n"
      "  a:\n    image: shop/a\n    environment:\n      API_TOKEN: tok-a\n"
      "      apiKey: key-a\n      FROM_ENV: ${REGION}\n      KEYCLOAK: plain\n"
      "      ROUTING_KEY: orders.created\n      DB_PASSWORD: pw-a\n"
      "  b:\n    image: shop/b\n    environment:\n      API_TOKEN: tok-b\n      SHARED: ${REGION}\n"
      "  c:\n    image: shop/c\n    environment:\n      API_TOKEN: tok-a\n",
      {{".env", "REGION=eu-1\n"}});
  const ConvertedService& a = service(out, "a");
  EXPECT_EQ(a.Manifest.Env.at("API_TOKEN"), "{{ secret.API_TOKEN }}");
  EXPECT_EQ(a.Manifest.Env.at("apiKey"), "{{ secret.apiKey }}");
  EXPECT_EQ(a.Manifest.Env.at("FROM_ENV"), "{{ secret.FROM_ENV }}");
  EXPECT_EQ(a.Manifest.Env.at("KEYCLOAK"), "plain");
  EXPECT_EQ(a.Manifest.Env.at("ROUTING_KEY"), "orders.created");
  EXPECT_EQ(a.Manifest.Env.at("DB_PASSWORD"), "{{ secret.DB_PASSWORD }}");
  EXPECT_TRUE(has(a.Notes,
                  "API_TOKEN is a secret: the manifest names it, its value goes in "
                  "~/.morlisk/secrets.env as API_TOKEN"));
  // Another value under the same name gets a name of its own; the same value shares it.
  EXPECT_EQ(service(out, "b").Manifest.Env.at("API_TOKEN"), "{{ secret.B_API_TOKEN }}");
  EXPECT_EQ(service(out, "c").Manifest.Env.at("API_TOKEN"), "{{ secret.API_TOKEN }}");
  EXPECT_EQ(out.Secrets.at("API_TOKEN"), "API_TOKEN of a, API_TOKEN of c");
  EXPECT_EQ(out.Secrets.at("B_API_TOKEN"), "API_TOKEN of b");
  for (const ConvertedService& s : out.Services) {
    for (const char* value : {"tok-a", "tok-b", "key-a", "eu-1", "pw-a"}) {
      EXPECT_EQ(s.Manifest.Text().find(value), std::string::npos) << value;
    }
  }
}

TEST_F(ComposeTest, PasswordsInAddressesAreReferenced) {
  Converted out = convert(
      "services:\n"
      "  mongo:\n    image: mongo:7\n"
      "  dash:\n    image: grafana/grafana\n"
      "  worker:\n    image: shop/worker\n"
      "  api:\n    image: shop/api\n    environment:\n"
      "      MONGO: mongodb://app:pw-1@mongo:27017,mongo2:27017/shop\n"
      "      WORKER: amqp://app:pw-2@worker:5672/\n"
      "      DASH: http://admin:pw-3@dash:3000\n"
      "      USER_ONLY: http://app@dash:3000\n");
  const Manifest& m = service(out, "api").Manifest;
  EXPECT_EQ(m.Infra.at("mongodb").Env.at("MONGO"),
            "mongodb://app:{{ secret.MONGO_PASSWORD }}@{{host}}:{{port}},mongo2:27017/shop");
  EXPECT_EQ(m.Services.at("worker").at("WORKER"),
            "amqp://app:{{ secret.WORKER_PASSWORD }}@{{host}}:{{port}}/");
  EXPECT_EQ(m.Env.at("DASH"), "http://admin:{{ secret.DASH_PASSWORD }}@dash:3000");
  EXPECT_EQ(m.Env.at("USER_ONLY"), "http://app@dash:3000");
  EXPECT_EQ(out.Secrets.at("WORKER_PASSWORD"), "WORKER_PASSWORD of api");
  for (const char* value : {"pw-1", "pw-2", "pw-3"}) {
    EXPECT_EQ(m.Text().find(value), std::string::npos) << value;
  }
}

TEST_F(ComposeTest, NamesDependsOnAndUnconvertedKeys) {
  Converted out = convert(
      "x-base: &base\n  image: shop/base\n  environment: {A: \"1\"}\n"
      "services:\n"
      "  cache:\n    image: redis:7\n"
      "  Orders_API:\n    <<: *base\n    depends_on:\n      cache: {condition: service_healthy}\n"
      "      billing: {}\n    volumes: [./data:/data]\n    command: [run]\n    profiles: [dev]\n"
      "  billing:\n    image: shop/billing\n");
  const ConvertedService& orders = service(out, "orders-api");
  EXPECT_EQ(orders.Dir, "services/orders-api");
  EXPECT_EQ(orders.Manifest.Repository.Value, "shop/base");
  EXPECT_EQ(orders.Manifest.Env.at("A"), "1");
  EXPECT_EQ(orders.Manifest.Infra.at("redis").Where, "depends_on");
  EXPECT_EQ(orders.Manifest.Services.count("billing"), 1u);
  const std::vector<std::string> want = {
      "it runs its published image. If no scenario looks at its calls (an identity server, for "
      "example), it can be in infra of the workspace",
      "in the compose file it is 'Orders_API'", "'volumes' of the compose file was not converted",
      "'command' of the compose file was not converted",
      "'profiles' of the compose file was not converted"};
  EXPECT_EQ(orders.Notes, want);
  // Sorted by compose name: "Orders_API" before "billing".
  ASSERT_EQ(out.Services.size(), 2u);
  EXPECT_EQ(out.Services[0].Manifest.Name, "orders-api");
}

TEST_F(ComposeTest, MergesThatMultiplyAreBounded) {
  std::string text = "x0: &m0 {a0: 1, b0: 2}\n";
  for (int i = 1; i <= 30; ++i) {
    text += base::Format("x%d: &m%d {<<: [*m%d, *m%d], k%d: 1}\n", i, i, i - 1, i - 1, i);
  }
  text += "services:\n  app:\n    image: shop/app\n    environment: *m30\n";
  // Refused by the reader or by the merge, whichever counts first: never expanded.
  auto r = run(text);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Text().starts_with("cannot parse " + last_ + "/compose.yaml: "))
      << r.error().Text();
}

TEST_F(ComposeTest, Failures) {
  struct Case {
    std::string compose, want;
  };
  const std::string path = "compose.yaml";
  const Case cases[] = {
      {"services: {}\n", "%s has no services"},
      {"version: '3'\n", "%s has no services"},
      {"services:\n  a:\n    environment: LEVEL=debug\n",
       "cannot parse %s: services.a.environment: line 3: cannot read 'LEVEL=debug' as a map or a "
       "list"},
      {"services:\n  a:\n    ports: \"8080:80\"\n",
       "cannot parse %s: services.a.ports: line 3: cannot read the text '8080:80' as a list"},
      {"services:\n  a: web\n", "cannot parse %s: services.a: line 2: cannot read 'web' as a map"},
      {"services:\n  a:\n    image: x\n    image: y\n",
       "cannot parse %s: services.a: line 4: mapping key 'image' already defined"},
      {"services: [\n", "cannot parse %s: yaml: line 2: end of sequence flow not found"},
      {"services:\n  a:\n    build: ./nowhere\n",
       "a: the folder of its build is not there: nowhere"},
  };
  for (const Case& c : cases) {
    auto r = run(c.compose);
    ASSERT_FALSE(r.ok()) << c.compose;
    EXPECT_EQ(r.error().Text(), base::ReplaceAll(c.want, "%s", last_ + "/" + path)) << c.compose;
  }
  auto missing = FromCompose(dir_ + "/none.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/none.yaml: no such file or directory");
}

}  // namespace
}  // namespace morlisk::scaffold
