// Applies a QVF file to an old file through the Kivot library and writes the
// rebuilt new file: apply_qvf DIFF.QVF OLD OUT. Exits with 0 when the new
// file is rebuilt and proven, else with the number of the message kivot x
// would show (1 for a file that cannot be read or written here).
#include <kivot/kivot.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

bool ReadWhole(const char* path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: apply_qvf DIFF.QVF OLD OUT\n");
    return 1;
  }
  std::vector<uint8_t> qvf;
  std::vector<uint8_t> old;
  if (!ReadWhole(argv[1], qvf) || !ReadWhole(argv[2], old)) {
    std::fprintf(stderr, "apply_qvf: cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  const kivot::QvfAppliedFile applied = kivot::ApplyQvf(qvf, old);
  if (applied.status != kivot::QvfStatus::kOk) {
    std::fprintf(stderr, "apply_qvf: failed with message %d\n",
                 kivot::MessageNumber(applied.status));
    return kivot::MessageNumber(applied.status);
  }
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(applied.newBytes.data()),
            static_cast<std::streamsize>(applied.newBytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "apply_qvf: cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("%s: %u bytes, DOS time %08X, attributes %04X\n", applied.info.newName.c_str(),
              applied.info.newSize, applied.info.newTime, applied.info.newAttributes);
  return 0;
}
