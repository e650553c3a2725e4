// Downloads one archive exactly as a run does: downloadArchive with the
// build's download site, into the working directory.
//   bench-download FID VERSION
#include <cstdio>

#include "console/console.h"
#include "container/download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench-download FID VERSION\n");
    return 2;
  }
  console::orFail(container::downloadArchive(argv[1], argv[2]));
  return 0;
}
