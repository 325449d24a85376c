/*
 * Filters Qt's log by message text: a handler put in front of the current one tests each message
 * against a short fixed list.
 */
#include "app/platform_noise.h"

#include <algorithm>
#include <array>
#include <iostream>

#include <QString>
#include <QtGlobal>

namespace varnel::app {

namespace {

QtMessageHandler replacedHandler = nullptr;

void DropNoise(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Critical and fatal messages skip the text test, so they get through even when they contain a
  // listed note.
  if ((type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg) &&
      IsPlatformNoise(message.toStdString())) {
    return;
  }
  if (replacedHandler != nullptr) {
    replacedHandler(type, context, message);
  } else {
    std::cerr << qFormatLogMessage(type, context, message).toStdString() << "\n";
  }
}

}  // namespace

bool IsPlatformNoise(std::string_view message) {
  static constexpr std::array<std::string_view, 2> kNoise = {
      "This plugin does not support propagateSizeHints()",
      "QStandardPaths: XDG_RUNTIME_DIR not set",
  };
  // A substring is enough, so "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to ..." matches
  // too; case counts.
  return std::any_of(kNoise.begin(), kNoise.end(), [message](std::string_view noise) {
    return message.find(noise) != std::string_view::npos;
  });
}

// Call this once: a second call would get DropNoise back as the replaced handler, and it would
// then forward to itself.
void LeaveOutPlatformNoise() { replacedHandler = qInstallMessageHandler(DropNoise); }

}  // namespace varnel::app
