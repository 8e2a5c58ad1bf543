// Writes the benchmark pairs into a folder: NAME.old and NAME.new for each.
#include <cstdio>
#include <string>

#include "pairs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_pairs FOLDER\n");
    return 2;
  }
  for (const auto& pair : kivot::bench::MakePairs()) {
    for (const auto& [suffix, bytes] :
         {std::pair{".old", &pair.old}, std::pair{".new", &pair.fresh}}) {
      const std::string path = std::string(argv[1]) + "/" + pair.name + suffix;
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size()) {
        std::perror(path.c_str());
        return 1;
      }
      std::fclose(f);
    }
    std::printf("%s\n", pair.name.c_str());
  }
  return 0;
}
