// The morlisk command-line program.
#include <cstdio>
#include <cstring>

#include "cli/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "version") == 0) {
      std::printf("morlisk version %s\n", MORLISK_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "usage: morlisk --version\n");
  return 1;
}
