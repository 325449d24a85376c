// What the tests of the update engine and of its views share: a dialog fake that records every
// message, and small payload tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QString>
#include <QStringList>

#include "engine/message_dialogs.h"
#include "hid/virtual_bus.h"
#include "images/images.h"

namespace varnel::testing {

// Records every dialog and answers OK at once. An optional hook runs inside Show (for a test
// that acts while a dialog is "open").
class RecordingDialogs : public engine::MessageDialogs {
 public:
  struct Entry {
    Kind kind;
    QString text;
  };
  void Show(Kind kind, const QString& text) override;
  bool Contains(const QString& text) const;
  QStringList Texts() const;

  std::vector<Entry> entries;
  std::function<void(Kind, const QString&)> onShow;
};

// Bare virtual devices that answer nothing and keep every report written to them, in order (any
// thread writes; read the reports after the event loop has run).
class WrittenReports {
 public:
  // A bare device with this identity, plugged into `bus`.
  std::shared_ptr<hid::VirtualDevice> Plug(hid::VirtualBus& bus, std::uint16_t vendorId,
                                           std::uint16_t productId);
  std::vector<std::vector<std::uint8_t>> Reports() const;
  std::size_t Count() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> reports;
  };
  // Shared with the devices' write handlers, which may outlive this object.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A small valid Intel HEX table (150 bytes at address 0), a small DSP word table (63 words, a
// 256-byte image) and a table that fails its checksum. `synthetic` as the repository's.
const images::ImageTables& SmallTables();
const images::ImageTables& BadChecksumTables();
inline constexpr std::int32_t kSmallHexLength = 150;

}  // namespace varnel::testing
