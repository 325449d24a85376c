/*
 * Picks a per-phase tracker by step caption and turns bar positions into a line at each newly
 * reached tenth.
 */
#include "engine/update_progress.h"

#include <algorithm>

#include "engine/texts.h"

namespace varnel::engine {

int ProgressTenths::Update(long long value, long long maximum) {
  if (value <= 0) {
    reported_ = 0;
    return 0;
  }
  if (maximum <= 0) {
    return 0;
  }
  // The cap keeps tenths at 10 or below; 37 of 64 gives 370 / 64 = 5, reported as 50.
  const auto tenths = static_cast<int>(std::min(value, maximum) * 10 / maximum);
  if (tenths <= reported_) {
    return 0;
  }
  reported_ = tenths;
  return tenths * 10;
}

UpdateProgress::Line UpdateProgress::Update(const QString& step, int value, int maximum) {
  const auto line = [](const char* phase, int percent) {
    return percent > 0 ? Line{phase, percent} : Line{};
  };
  if (step.startsWith(QLatin1String(texts::kMcuProgramingStep))) {
    return line("mcu", mcu_.Update(value, maximum));
  }
  if (step.startsWith(QLatin1String(texts::kDspProgrammingStep))) {
    return line("dsp", dsp_.Update(value, maximum));
  }
  if (step == QLatin1String(texts::kMcuResetStep)) {
    // Yields 100 unless that tenth was already reported, and 0 when maximum is not positive.
    const int percent = mcu_.Update(maximum, maximum);
    mcu_.Update(0, maximum);
    return line("mcu", percent);
  }
  return {};
}

}  // namespace varnel::engine
