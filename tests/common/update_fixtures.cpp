/*
 * Supplies the update tests with a log of device writes, a dialog recorder and small payload
 * tables. Every device plugged through one WrittenReports appends to the same mutex-guarded log,
 * so their reports mix in order of arrival. The tables are built on first use and view static
 * storage, so the returned references stay valid for the rest of the run.
 */
#include "tests/common/update_fixtures.h"

#include <span>

namespace varnel::testing {

std::shared_ptr<hid::VirtualDevice> WrittenReports::Plug(hid::VirtualBus& bus,
                                                         std::uint16_t vendorId,
                                                         std::uint16_t productId) {
  auto device = std::make_shared<hid::VirtualDevice>(vendorId, productId);
  // The handler holds the log weakly: once the WrittenReports is gone, a device still in use drops
  // its reports instead of touching freed memory.
  std::weak_ptr<Shared> log = shared_;
  device->SetWriteHandler([log](const std::uint8_t* report, std::size_t length) {
    if (auto l = log.lock()) {
      std::lock_guard<std::mutex> guard(l->mutex);
      l->reports.emplace_back(report, report + length);
    }
  });
  // Plugged in last, so the handler is in place before the bus can show the device to anyone.
  bus.Plug(device);
  return device;
}

std::vector<std::vector<std::uint8_t>> WrittenReports::Reports() const {
  // The copy is made under the lock, so the caller can walk it while devices go on writing.
  std::lock_guard<std::mutex> guard(shared_->mutex);
  return shared_->reports;
}

std::size_t WrittenReports::Count() const {
  std::lock_guard<std::mutex> guard(shared_->mutex);
  return shared_->reports.size();
}

void RecordingDialogs::Show(Kind kind, const QString& text) {
  // Recorded before the hook runs, so the hook already finds this dialog in entries.
  entries.push_back({kind, text});
  if (onShow) {
    onShow(kind, text);
  }
}

bool RecordingDialogs::Contains(const QString& text) const {
  for (const Entry& e : entries) {
    // The whole text must match, surrounding spaces included; the kind is ignored.
    if (e.text == text) {
      return true;
    }
  }
  return false;
}

QStringList RecordingDialogs::Texts() const {
  QStringList texts;
  for (const Entry& e : entries) {
    texts << e.text;
  }
  return texts;
}

namespace {

// 150 bytes (i * 7 + 3) at address 0 in nine 16-byte records and one of 6, then end of file.
const char* const kSmallHex[] = {
    ":10000000030A11181F262D343B424950575E656C78",
    ":10001000737A81888F969DA4ABB2B9C0C7CED5DC68",
    ":10002000E3EAF1F8FF060D141B222930373E454C58",
    ":10003000535A61686F767D848B9299A0A7AEB5BC48",
    ":10004000C3CAD1D8DFE6EDF4FB020910171E252C38",
    ":10005000333A41484F565D646B727980878E959C28",
    ":10006000A3AAB1B8BFC6CDD4DBE2E9F0F7FE050C18",
    ":10007000131A21282F363D444B525960676E757C08",
    ":10008000838A91989FA6ADB4BBC2C9D0D7DEE5ECF8",
    ":06009000F3FA01080F164F",
    ":00000001FF",
};

// The first record's checksum byte is wrong.
const char* const kBadHex[] = {
    ":10000000030A11181F262D343B424950575E656C79",
    ":00000001FF",
};

const std::vector<std::uint32_t>& SmallDspWords() {
  static const std::vector<std::uint32_t> words = [] {
    std::vector<std::uint32_t> w(63);
    for (std::size_t i = 0; i < w.size(); ++i) {
      // The product is taken before the exclusive or: word 0 is 0x01020304 ^ 0xA5000000 =
      // 0xA4020304. Up to factor 63 no byte carries (4 * 63 = 252), so all words differ.
      w[i] = 0x01020304u * static_cast<std::uint32_t>(i + 1) ^ 0xA5000000u;
    }
    return w;
  }();
  return words;
}

}  // namespace

const images::ImageTables& SmallTables() {
  static const images::ImageTables tables{std::span<const char* const>(kSmallHex),
                                          std::span<const std::uint32_t>(SmallDspWords()), true};
  return tables;
}

// The DSP words are the valid ones, so only the hex table can make a load fail.
const images::ImageTables& BadChecksumTables() {
  static const images::ImageTables tables{std::span<const char* const>(kBadHex),
                                          std::span<const std::uint32_t>(SmallDspWords()), true};
  return tables;
}

}  // namespace varnel::testing
