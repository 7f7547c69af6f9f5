// Runs the adapters against a real docker and kind, for a developer who has them:
// MORLISK_SMOKE_CLUSTER=1 morlisk_execx_test --gtest_filter='Smoke.*'. It creates and deletes a
// kind cluster named "morlisk-smoke"; without the variable it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "base/files.h"
#include "execx/cluster.h"
#include "execx/docker.h"
#include "execx/interfaces.h"
#include "execx/ports.h"

namespace morlisk::execx {
namespace {

using namespace std::literals;

TEST(Smoke, RealDockerAndKind) {
  const char* wanted = std::getenv("MORLISK_SMOKE_CLUSTER");
  // Only the exact text "1" turns the test on; "true" or an empty value skips it.
  if (wanted == nullptr || std::string(wanted) != "1")
    GTEST_SKIP() << "set MORLISK_SMOKE_CLUSTER=1 to run against a real docker and kind";
  auto temp = base::MakeTempDir("morlisk-smoke-");
  ASSERT_TRUE(temp.ok());
  ::setenv("XDG_CACHE_HOME", (*temp + "/cache").c_str(), 1);
  auto ctx = base::Context::Background();

  auto daemon = FindDaemon(ctx);
  ASSERT_TRUE(daemon) << "docker daemon is not running";
  std::ostringstream notes;
  Docker docker;
  docker.Out = &notes;
  // Two separate lookups of the daemon's architecture have to agree.
  EXPECT_EQ(docker.arch(ctx), daemon->arch);

  Cluster cluster;
  cluster.Name = "morlisk-smoke";
  cluster.Namespace = "smoke";
  cluster.Out = &std::cout;
  // The copy is driven through the interface, as a caller that knows only ClusterInterface would
  // do. The original object is kept for NodeMemory; both reach the same cluster through its name.
  std::unique_ptr<ClusterInterface> engine_side = std::make_unique<Cluster>(cluster);
  // The chosen port is written into the kind configuration and must come back from HostPort below.
  auto port = FreePort(0, 30080, "cluster.hostPort");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  std::string config = *temp + "/kind-config.yaml";
  ASSERT_TRUE(
      base::WriteFile(
          config,
          base::Format(
              "kind: Cluster\napiVersion: kind.x-k8s.io/v1alpha4\nnodes:\n- role: control-plane\n"
              "  extraPortMappings:\n  - containerPort: 30080\n    hostPort: %d\n    "
              "listenAddress: 127.0.0.1\n",
              *port))
          .ok());
  // Creation is skipped when a cluster of this name exists already.
  if (!engine_side->Exists(ctx).exists) ASSERT_TRUE(engine_side->Create(ctx, config).ok());
  Existence e = engine_side->Exists(ctx);
  EXPECT_TRUE(e.exists);
  EXPECT_FALSE(e.error);
  EXPECT_EQ(engine_side->HostPort(ctx, 30080), *port);
  std::string ns = *temp + "/namespace.yaml";
  // Active reads the flow and shape back from these annotations, so the values here must match the
  // checks below.
  ASSERT_TRUE(
      base::WriteFile(ns,
                      "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: smoke\n"
                      "  annotations:\n    morlisk.dev/flow: smoke\n    morlisk.dev/shape: s1\n"
                      "    morlisk.dev/entrypoint: web:80\n")
          .ok());
  EXPECT_TRUE(engine_side->Apply(ctx, ns).ok());
  FlowShape active = engine_side->Active(ctx);
  EXPECT_EQ(active.flow, "smoke");
  EXPECT_EQ(active.shape, "s1");
  // With no services named there is nothing to wait for, and that must count as success.
  EXPECT_TRUE(engine_side->WaitRollouts(ctx, {}, 60s).ok());
  auto memory = cluster.NodeMemory(ctx);
  EXPECT_TRUE(memory.ok());
  // The namespace goes first, while there is still a cluster to delete it from.
  EXPECT_TRUE(engine_side->DeleteNamespace(ctx).ok());
  EXPECT_TRUE(engine_side->Delete(ctx).ok());
  (void)base::RemoveAll(*temp);
}

}  // namespace
}  // namespace morlisk::execx
