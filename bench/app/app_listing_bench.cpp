// The listing of the built-in MCU image (some 3700 lines) into the program data window's edit
// control, as an MCU update does it after loading the image: the listing made from the loaded
// image and handed to the window through the engine's imageListed signal, as the engine hands
// it over. Target: under 30 ms.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QString>

#include "app/diag_windows.h"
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
  std::vector<std::uint8_t> image(varnel::images::kImageBufferSize);
  const varnel::images::HexLoadResult loaded = varnel::images::LoadHexImage(
      setup.tables->mcuHexLines, image.data(), image.size(), varnel::images::kMcuMaxBytes);
  const std::int32_t length = loaded.imageLength;
  for (auto _ : state) {
    // The listing, its lines separated by a bare line feed, as the engine emits it.
    std::string listing = varnel::images::ListImage(image.data(), length, 0);
    listing.erase(std::remove(listing.begin(), listing.end(), '\r'), listing.end());
    if (!listing.empty() && listing.back() == '\n') {
      listing.pop_back();
    }
    emit window.engine->imageListed(
        QString::fromLatin1(listing.data(), static_cast<qsizetype>(listing.size())));
    QCoreApplication::processEvents();
  }
  if (window.fmProgData->moShowCode->toPlainText().isEmpty()) {
    state.SkipWithError("the window shows no listing");
  }
  state.counters["bytes"] = static_cast<double>(length);
  state.counters["lines"] = static_cast<double>((length + 15) / 16);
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
