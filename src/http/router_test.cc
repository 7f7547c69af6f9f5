/*
 * Mounts two route tables under prefixes of a running server and compares status and body for a
 * list of requests. Each handler answers with its own name and with the path, target and
 * parameters it was given, so one string shows both which route won and how the prefix was
 * removed.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/server.h"

namespace morlisk::http {
namespace {

using namespace std::chrono_literals;

TEST(RouterTest, ServesBelowAPrefixWithTheMostSpecificRoute) {
  Router api;
  auto say = [](std::string what) {
    return [what](Request& req, ResponseWriter& w) {
      std::string body = what + " " + req.path + " " + req.target;
      for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
      w.Send(200, {}, body);
    };
  };
  // The parameter route is added before "latest", which shows that rank and not the order of
  // adding picks the literal.
  api.Handle("GET /api/runs/{id}", say("run"));
  api.Handle("GET /api/runs/latest", say("latest"));
  api.Handle("DELETE /api/runs/{id}", say("delete"));
  api.Handle("/{path...}", say("files"));
  Router only_get;
  only_get.Handle("GET /x", say("x"));

  Server server;
  server.Handle("/t/a/{rest...}", Under("/t/a", api.AsHandler()));
  // Both patterns match "/t/a", with ranks {0, 0, 2} and {0, 0, 2, 2}; the shorter one is smaller
  // and wins, and both lead to the same table.
  server.Handle("/t/a", Under("/t/a", api.AsHandler()));
  server.Handle("/only/{rest...}", Under("/only", only_get.AsHandler()));
  ASSERT_TRUE(server.Start().ok());
  std::string base = "http://" + server.Address();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/t/a/api/runs/7?x=1", 200, "run /api/runs/7 /api/runs/7?x=1 id=7"},
      {"HEAD", "/t/a/api/runs/7", 200, ""},
      {"GET", "/t/a/api/runs/latest", 200, "latest /api/runs/latest /api/runs/latest"},
      {"DELETE", "/t/a/api/runs/7", 200, "delete /api/runs/7 /api/runs/7 id=7"},
      {"POST", "/t/a/api/runs/7", 200, "files /api/runs/7 /api/runs/7 path=api/runs/7"},
      {"GET", "/t/a", 200, "files / / path="},
      {"GET", "/only/x", 200, "x /x /x"},
      {"POST", "/only/x", 405, "405 Method Not Allowed\n"},
      {"GET", "/only/y", 404, "404 Not Found\n"},
  };
  for (const Case& c : cases) {
    auto ctx = base::Context::Background().WithTimeout(10s).first;
    // HEAD is served by the GET route but its body stays empty. POST on "/t/a/api/runs/7" falls
    // through to the route for any method, while the table with only "GET /x" has no such route
    // and answers 405.
    auto r = Client().Do(ctx, {.method = c.method, .url = base + c.path});
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
  }
  server.Stop(1s);
}

}  // namespace
}  // namespace morlisk::http
