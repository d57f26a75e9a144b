// kr-font-fixtures FOLDER: writes the project font folder into FOLDER.
#include <cstdio>
#include <exception>

#include "FontFixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kr-font-fixtures FOLDER\n");
    return 2;
  }
  try {
    KrTest::WriteFontFolder(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kr-font-fixtures: %s\n", e.what());
    return 1;
  }
  return 0;
}
