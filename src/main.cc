// Placeholder entry point until the start-up sequence lands: answers -version and otherwise
// reports that the node cannot run yet.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("vantrell %s (commit %s, built %s, gcc %s)\n", VT_VERSION, VT_COMMIT, VT_BUILD_DATE,
                __VERSION__);
    return 0;
  }
  std::fprintf(stderr, "vantrell: the start-up sequence is not built yet\n");
  return 1;
}
