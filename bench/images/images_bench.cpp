// Speed of the three image operations the window runs on its own thread while the user waits:
// loading the built-in HEX table, building the DSP image, and listing the whole MCU image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "images/images.h"

namespace {

using namespace varnel::images;

void BM_LoadBuiltinHex(benchmark::State& state) {
  const ImageTables& tables = BuiltinTables();
  std::vector<std::uint8_t> buffer(kImageBufferSize);
  for (auto _ : state) {
    HexLoadResult result =
        LoadHexImage(tables.mcuHexLines, buffer.data(), buffer.size(), kMcuMaxBytes);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
    if (result.outcome != HexLoadOutcome::Ok) state.SkipWithError("built-in image failed to load");
  }
}
BENCHMARK(BM_LoadBuiltinHex)->Unit(benchmark::kMicrosecond);

void BM_BuildDspImage(benchmark::State& state) {
  const ImageTables& tables = BuiltinTables();
  std::vector<std::uint8_t> buffer(kImageBufferSize);
  for (auto _ : state) {
    std::int32_t length = BuildDspImage(tables.dspProgramWords, buffer.data(), buffer.size());
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildDspImage)->Unit(benchmark::kMicrosecond);

void BM_ListMcuImage(benchmark::State& state) {
  const ImageTables& tables = BuiltinTables();
  std::vector<std::uint8_t> buffer(kImageBufferSize);
  const HexLoadResult loaded =
      LoadHexImage(tables.mcuHexLines, buffer.data(), buffer.size(), kMcuMaxBytes);
  for (auto _ : state) {
    std::string listing = ListImage(buffer.data(), loaded.imageLength, 0);
    benchmark::DoNotOptimize(listing.data());
  }
  state.counters["lines"] = static_cast<double>((loaded.imageLength + 15) / 16);
}
BENCHMARK(BM_ListMcuImage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
