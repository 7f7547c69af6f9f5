// Takes the cluster lock in a process of its own for the lock tests and holds it until it is
// killed: lock_holder <locks folder> <cluster> <holder text>.
#include <unistd.h>

#include <cstdio>

#include "execx/lock.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto release = morlisk::execx::lockIn(argv[1], argv[2], argv[3]);
  if (!release.ok()) {
    std::printf("failed: %s\n", release.error().Text().c_str());
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
