// morlisk-agent: the in-cluster agent ("agent") and the recording proxy ("proxy").
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "agent" && mode != "proxy") {
    std::fprintf(stderr, "usage: morlisk-agent agent|proxy\n");
    return 2;
  }
  return 0;
}
