// Writes the benchmark pairs into a folder: NAME.old and NAME.new for each,
// the 256 KB pairs first and the 30 MB pair last, and prints their names.
#include <cstdio>
#include <string>
#include <vector>

#include "pairs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_pairs FOLDER\n");
    return 2;
  }
  std::vector<kivot::bench::Pair> pairs = kivot::bench::MakePairs();
  pairs.push_back(kivot::bench::MakeLiteralHeavyPair());
  for (const auto& pair : pairs) {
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
