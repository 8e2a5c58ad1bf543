// The decoder alone, memory to memory, on the generated pairs (the 30 MB
// literal-heavy one among them), and on the pairs of a folder given as
// KIVOT_BENCH_PAIRS (NAME.old and NAME.new, as compare.sh lays out the real
// libraries): DecodeTokens from a QVF file made once per pair, with the
// CRC-16 of every block, into a sink that only counts. And the CRC-16 alone
// over the block sizes the program feeds it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/crc16.h"
#include "kivot/kivot.h"
#include "pairs.h"
#include "unpack/decoder.h"
#include "unpack/header_parse.h"

namespace {

// One pair as the decode loop needs it. The new file's bytes are not kept: the size and CRC-16 in
// the QVF header are enough to check a result.
struct Packed {
  std::string name;
  kivot::bench::Bytes old;
  std::vector<uint8_t> qvf;
};

kivot::bench::Bytes ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, not an error.
  return kivot::bench::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The pairs of the folder named by KIVOT_BENCH_PAIRS, by name.
std::vector<kivot::bench::Pair> FolderPairs() {
  std::vector<kivot::bench::Pair> pairs;
  const char* folder = std::getenv("KIVOT_BENCH_PAIRS");
  if (folder == nullptr) return pairs;
  std::vector<std::filesystem::path> olds;
  // Throws when the folder cannot be opened, which ends the program.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".old") olds.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the order of the benchmarks, and so their
  // indexes, the same from run to run.
  std::sort(olds.begin(), olds.end());
  for (const auto& old : olds) {
    std::filesystem::path fresh = old;
    fresh.replace_extension(".new");
    // An old file without its new one is passed over.
    if (!std::filesystem::exists(fresh)) continue;
    pairs.push_back({old.stem().string(), ReadBytes(old), ReadBytes(fresh)});
  }
  return pairs;
}

// Builds and packs every pair on the first call and keeps them until the program ends, so
// references and indexes into the list stay valid. main makes that first call before any benchmark
// runs, which keeps the packing out of the measured times.
const std::vector<Packed>& PackedPairs() {
  static const auto packed = [] {
    std::vector<kivot::bench::Pair> pairs = kivot::bench::MakePairs();
    pairs.push_back(kivot::bench::MakeLiteralHeavyPair());
    for (auto& pair : FolderPairs()) {
      // The folder of compare.sh holds the generated pairs too.
      const bool generated = std::any_of(pairs.begin(), pairs.end(),
                                         [&](const auto& made) { return made.name == pair.name; });
      if (!generated) pairs.push_back(std::move(pair));
    }
    std::vector<Packed> made;
    for (auto& pair : pairs) {
      kivot::QvfFileNames names;
      names.newName = "NEW.BIN";
      names.oldName = "OLD.BIN";
      // Must come before the next line, which moves the old bytes away.
      kivot::QvfMadeFile file = kivot::MakeQvf(pair.old, pair.fresh, names);
      made.push_back({pair.name, std::move(pair.old), std::move(file.qvf)});
    }
    return made;
  }();
  return packed;
}

// Serves the packed stream from memory. The end shows as a count of 0 in done, while Read still
// returns true: with 1000 bytes left, a request for 4096 gives 1000, and the next gives 0.
class MemorySource final : public kivot::ByteSource {
 public:
  MemorySource(const uint8_t* at, size_t size) : at_(at), left_(size) {}
  bool Read(uint8_t* into, uint16_t count, uint16_t& done) override {
    done = static_cast<uint16_t>(std::min<size_t>(count, left_));
    std::memcpy(into, at_, done);
    at_ += done;
    left_ -= done;
    return true;
  }

 private:
  const uint8_t* at_;
  size_t left_;
};

class CountingSink final : public kivot::ByteSink {
 public:
  bool Write(const uint8_t*, uint16_t count) override {
    written += count;
    return true;
  }
  size_t written = 0;
};

// The argument is an index into PackedPairs, set in main. Only the loop is timed; the header is
// parsed once before it.
void Decode(benchmark::State& state) {
  const Packed& pair = PackedPairs()[static_cast<size_t>(state.range(0))];
  kivot::HeaderInfo header;
  if (kivot::ParseQvfHeader(pair.qvf.data(), '/', header) != 0) {
    state.SkipWithError("no QVF header");
    return;
  }
  // The length byte leaves out the header's first two bytes, so a value of 40 puts the packed
  // stream at offset 42.
  const size_t stream = pair.qvf[kivot::kOffHeaderLength] + 2u;
  // The dictionary is at most the first 262144 bytes of the old file: a 30 MB file fills it, a
  // 1000-byte one gives 1000.
  const auto fill = static_cast<uint32_t>(std::min<size_t>(pair.old.size(), 262144));
  // Allocated once and reused, so the allocation is not timed.
  auto decoder = std::make_unique<kivot::DecoderState>();
  for (auto _ : state) {
    MemorySource source(pair.qvf.data() + stream, header.PackedSize);
    CountingSink sink;
    // The state outlives the iteration; without this reset the CRC of one run would carry into the
    // next and fail the check below.
    decoder->RunningCrc = 0;
    const kivot::DecodeResult result =
        kivot::DecodeTokens(*decoder, pair.old.data(), fill, source, header.PackedSize, sink,
                            static_cast<uint32_t>(header.NewSize));
    if (result.status != kivot::DecodeStatus::kDecoded || result.newCrc != header.NewCrc) {
      state.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(sink.written);
  }
  // Throughput counts rebuilt bytes, not packed ones.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * header.NewSize);
}

void Crc16(benchmark::State& state) {
  const auto piece = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> bytes(262144);
  // The second term shifts the pattern by one every 977 bytes, so it does not simply repeat every
  // 256: byte 977 is 244, where the product alone would give 243.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 977);
  uint16_t crc = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size(); at += piece) crc = kivot::Crc16(crc, &bytes[at], piece);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
// Each size has to divide the 262144-byte buffer, or the last call would read past its end. These
// give 16384, 64 and 8 calls a pass.
BENCHMARK(Crc16)->Arg(16)->Arg(4096)->Arg(32768);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Registered at run time because the number of pairs depends on the folder. The loop packs every
  // pair even when a filter then leaves Decode out.
  for (size_t i = 0; i < PackedPairs().size(); ++i) {
    benchmark::RegisterBenchmark(("Decode/" + PackedPairs()[i].name).c_str(), Decode)
        ->Arg(static_cast<int64_t>(i))
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
