// Both finders over whole generated pairs, advancing as the packer does: one
// Prepare, then one Find per token.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "format/qvf_format.h"
#include "pack/find_match.h"
#include "pack/suffix_array.h"
#include "pack/suffix_finder.h"
#include "pairs.h"

namespace {

// A function-local static, because AllPairs already asks for the pairs while the BENCHMARK lines
// below register, before main starts.
const std::vector<kivot::bench::Pair>& Pairs() {
  static const auto pairs = kivot::bench::MakePairs();
  return pairs;
}

// Times preparation and search together, with a new Finder in every iteration so that nothing is
// left over from the pass before.
template <typename Finder>
void PackAll(benchmark::State& state) {
  const auto& pair = Pairs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(pair.name);
  size_t tokens = 0;
  for (auto _ : state) {
    Finder finder;
    finder.Prepare(pair.old.data(), static_cast<uint32_t>(pair.old.size()));
    // Reset so that the counter reports one pass, not the sum of all iterations.
    tokens = 0;
    size_t at = 0;
    while (at < pair.fresh.size()) {
      // A match may not run past the copy limit, the old file's size or the end of the new file:
      // with 5 bytes left, the finder is asked for at most 5.
      const auto maxMatch = static_cast<uint16_t>(
          std::min<size_t>({kivot::kMaxCopyLength, pair.old.size(), pair.fresh.size() - at}));
      const kivot::Match m = finder.Find(pair.fresh.data() + at, maxMatch);
      benchmark::DoNotOptimize(m);
      // Relies on Find giving a length of at least 1 even where nothing matches; a 0 would loop
      // forever.
      at += m.length;
      ++tokens;
    }
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pair.fresh.size()));
}

// Creating and destroying the finder is part of the measured time.
void Prepare(benchmark::State& state) {
  const auto& pair = Pairs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(pair.name);
  for (auto _ : state) {
    kivot::SuffixMatchFinder finder;
    finder.Prepare(pair.old.data(), static_cast<uint32_t>(pair.old.size()));
    benchmark::ClobberMemory();
  }
}

// The suffix order alone, which Prepare leaves to the first token that needs it.
void SuffixArray(benchmark::State& state) {
  const auto& pair = Pairs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(pair.name);
  // Declared outside the loop, so memory it has gained can be reused by later iterations.
  std::vector<uint32_t> order;
  for (auto _ : state) {
    kivot::BuildSuffixArray(pair.old.data(), static_cast<uint32_t>(pair.old.size()), order);
    benchmark::ClobberMemory();
  }
}

// Adds one run per pair, with the pair's index as the argument that state.range(0) reads.
void AllPairs(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < Pairs().size(); ++i) b->Arg(static_cast<int64_t>(i));
}

}  // namespace

BENCHMARK(Prepare)->Apply(AllPairs)->Unit(benchmark::kMillisecond);
BENCHMARK(SuffixArray)->Apply(AllPairs)->Unit(benchmark::kMillisecond);
BENCHMARK(PackAll<kivot::SuffixMatchFinder>)->Apply(AllPairs)->Unit(benchmark::kMillisecond);
// The scan takes up to many seconds a pair: one iteration each.
BENCHMARK(PackAll<kivot::ScanMatchFinder>)
    ->Apply(AllPairs)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
