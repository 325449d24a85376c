// Progress of an update at each tenth of the MCU image and of the DSP download, read from the
// engine's progress and the step it is in: what the demo's transcript and the command line
// print.
#pragma once

#include <QString>

namespace varnel::engine {

// Progress at each tenth: fed every position of a progress bar, says when a line is due.
class ProgressTenths {
 public:
  // The percentage to report (10, 20, ..., 100) when `value` of `maximum` has reached a tenth
  // not reported yet (the highest one when it passed several at once), otherwise 0. A value of
  // 0 starts over.
  int Update(long long value, long long maximum);

 private:
  int reported_ = 0;  // tenths
};

class UpdateProgress {
 public:
  struct Line {
    const char* phase = nullptr;  // "mcu" or "dsp"; null when no line is due
    int percent = 0;
  };
  // Fed every progress value with the step caption of that moment. The MCU image
  // is all sent when the ISP reaches its reset step (the bar goes back to 0 there, one packet
  // short of its maximum).
  Line Update(const QString& step, int value, int maximum);

 private:
  ProgressTenths mcu_;
  ProgressTenths dsp_;
};

}  // namespace varnel::engine
