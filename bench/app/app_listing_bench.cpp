// The listing of the built-in MCU image (some 3700 lines) into the program data window's edit
// control, as "Mcu Prog" does it after loading the image. Target: under 30 ms.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "app/message_dialogs.h"
#include "app/tfm_isp.h"
#include "images/images.h"

namespace {

class NoDialogs : public varnel::engine::MessageDialogs {
 public:
  void Show(Kind, const QString&) override {}
};

void BM_ListMcuImage(benchmark::State& state) {
  NoDialogs dialogs;
  varnel::app::TfmIspSetup setup;
  setup.tables = &varnel::images::BuiltinTables();
  setup.dialogs = &dialogs;
  varnel::app::TfmIsp window(setup);
  const varnel::images::HexLoadResult loaded = varnel::images::LoadHexImage(
      setup.tables->mcuHexLines, window.engine->imageBuffer.data(), window.engine->imageBuffer.size(),
      varnel::images::kMcuMaxBytes);
  window.engine->imageLength = loaded.imageLength;
  for (auto _ : state) {
    window.engine->ListImage(window.engine->imageBuffer.data(), window.engine->imageLength, 0);
    QCoreApplication::processEvents();
  }
  state.counters["bytes"] = static_cast<double>(window.engine->imageLength);
  state.counters["lines"] = static_cast<double>((window.engine->imageLength + 15) / 16);
}
BENCHMARK(BM_ListMcuImage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
