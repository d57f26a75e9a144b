// kr-font-fixtures FOLDER: writes the project font folder into FOLDER.
// kr-font-fixtures --seeds FOLDER: writes the font-name fuzzer's seeds.
#include <cstdio>
#include <cstring>
#include <exception>

#include "FontFixtures.h"

int main(int argc, char** argv) {
  const bool seeds = argc == 3 && std::strcmp(argv[1], "--seeds") == 0;
  if (argc != 2 && !seeds) {
    std::fprintf(stderr, "usage: kr-font-fixtures [--seeds] FOLDER\n");
    return 2;
  }
  try {
    if (seeds)
      KrTest::WriteSeedFiles(argv[2]);
    else
      KrTest::WriteFontFolder(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kr-font-fixtures: %s\n", e.what());
    return 1;
  }
  return 0;
}
