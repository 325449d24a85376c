/*
 * Turns fault requests into armed entries and answers the device's questions about them. Add looks
 * the name up in a constant table, checks the argument against that entry's range and appends to
 * armed_. While handling traffic, the device passes its own counts or record numbers to the Fire
 * methods, which spend a matching entry, or reads a lasting value through Standing. Nothing here
 * counts requests or takes a lock, so callers must serialise access themselves.
 */
#include "sim/sim_faults.h"

#include <array>
#include <charconv>

namespace varnel::sim {

namespace {

// One row of the fault table: the public texts, the kind they stand for and the argument rules.
// The bounds are inclusive and are consulted just for an argument that was written out; defaultArg
// applies when the request has no colon.
struct FaultEntry {
  FaultInfo info;
  FaultKind kind;
  bool takesArg;
  std::uint32_t defaultArg;
  std::uint32_t minArg;
  std::uint32_t maxArg;
};

// The largest value an armed argument can hold, so a number within the bounds survives the
// narrowing from 64 bits in Add.
constexpr std::uint32_t kAny = 0xFFFFFFFFu;

// Faults that count requests start at 1, since a counter is raised before it is compared. Record
// numbers, the reply code and write-fail also accept 0. The row order is the order List() reports.
constexpr std::array kEntries{
    FaultEntry{{"step-checksum", "K",
               "the reply to the K-th updater step (0x80..0x85, 1 = Connect) has a wrong checksum"},
              FaultKind::StepChecksum, true, 1, 1, kAny},
    FaultEntry{{"data-checksum", "K",
               "the reply to the K-th program packet (0x00) has a wrong checksum"},
              FaultKind::DataChecksum, true, 1, 1, kAny},
    FaultEntry{{"no-reply-run", "K", "the K-th framed command to the firmware gets no reply"},
              FaultKind::NoReplyRun, true, 1, 1, kAny},
    FaultEntry{{"no-reply-isp", "K", "the K-th request to the updater gets no reply"},
              FaultKind::NoReplyIsp, true, 1, 1, kAny},
    FaultEntry{{"no-reply-close", "",
               "the closing exchange (the first 0x12 after a DSP chunk) gets no reply"},
              FaultKind::NoReplyClose, false, 0, 0, 0},
    FaultEntry{{"close-reply-code", "C",
               "the closing exchange (the first 0x12 after a DSP chunk) is answered with code C "
               "(decimal, default 83 = 0x53) instead of 0x12"},
              FaultKind::CloseReplyCode, true, 0x53, 0, 255},
    FaultEntry{{"double-reply", "K", "the K-th framed command to the firmware is answered twice"},
              FaultKind::DoubleReply, true, 1, 1, kAny},
    FaultEntry{{"leave-run", "K",
               "the device leaves the bus on the K-th framed command to the firmware, stays away"},
              FaultKind::LeaveRun, true, 1, 1, kAny},
    FaultEntry{{"leave-isp", "K",
               "the device leaves the bus on the K-th request to the updater, stays away"},
              FaultKind::LeaveIsp, true, 1, 1, kAny},
    FaultEntry{{"leave-dsp", "K",
               "the device leaves the bus on the K-th DSP chunk (0x53), stays away"},
              FaultKind::LeaveDsp, true, 1, 1, kAny},
    FaultEntry{{"no-return", "", "after the next reset (0x08 or 0x86) the device never comes back"},
              FaultKind::NoReturn, false, 0, 0, 0},
    FaultEntry{{"updater-stays", "",
               "the updater ignores the next reset (0x86): it stays on the bus, no reply"},
              FaultKind::UpdaterStays, false, 0, 0, 0},
    FaultEntry{{"slow", "MS",
               "the updater needs MS ms (default 300) per request and keeps repeating its "
               "previous reply meanwhile, so a stale reply meets the host's wait"},
              FaultKind::Slow, true, 300, 1, 60000},
    FaultEntry{{"long-frame", "K",
               "the reply to the K-th framed command has a length byte of 60 (above 56) and "
               "spills into a second report"},
              FaultKind::LongFrame, true, 1, 1, kAny},
    FaultEntry{{"bad-record-number", "N",
               "the reply to the request for record N (0..10, default 1) names record 200"},
              FaultKind::BadRecordNumber, true, 1, 0, 10},
    FaultEntry{{"bad-selector", "S",
               "record 0 is served with selector S (32..255, default 32); the device's own key "
               "stays that of its records"},
              FaultKind::BadSelector, true, 32, 32, 255},
    FaultEntry{{"short-record", "N",
               "the reply to the request for record N (0..10, default 1) carries only half the "
               "record"},
              FaultKind::ShortRecord, true, 1, 0, 10},
    FaultEntry{{"garbage", "MS",
               "an unsolicited report of random bytes every MS ms (default 100) while on the bus"},
              FaultKind::Garbage, true, 100, 1, 60000},
    FaultEntry{{"read-error", "K", "the host's next read fails (EIO) when the K-th report arrives"},
              FaultKind::ReadError, true, 1, 1, kAny},
    FaultEntry{{"write-fail", "K",
               "every host write fails once K reports have arrived (default 0: at once), until "
               "the device next appears on the bus"},
              FaultKind::WriteFail, true, 0, 0, kAny},
};

// A span needs its FaultInfo items side by side, and in kEntries other fields lie between them,
// hence this copy. It has static storage, so the span from List() stays valid after the call.
const std::array<FaultInfo, kEntries.size()> kInfos = [] {
  std::array<FaultInfo, kEntries.size()> infos{};
  for (std::size_t i = 0; i < kEntries.size(); ++i) infos[i] = kEntries[i].info;
  return infos;
}();

}  // namespace

std::span<const FaultInfo> FaultSet::List() { return kInfos; }

// Nothing is armed unless the whole request is valid, and *error is left untouched on success.
// "slow" arms 300, "slow:50" arms 50, and "slow:" is refused because its argument is empty. Adding
// the same fault twice makes two entries.
bool FaultSet::Add(std::string_view request, std::string* error) {
  // Returns false so that a refusal is a single return statement; a null error merely drops the
  // text.
  const auto fail = [error](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  const std::size_t colon = request.find(':');
  // Without a colon, find gives npos and substr then takes the whole request as the name.
  const std::string_view name = request.substr(0, colon);
  const FaultEntry* found = nullptr;
  for (const auto& s : kEntries) {
    if (s.info.name == name) found = &s;
  }
  if (found == nullptr) return fail("unknown fault \"" + std::string(name) + "\"");

  std::uint32_t arg = found->defaultArg;
  if (colon != std::string_view::npos) {
    const std::string_view text = request.substr(colon + 1);
    // The colon alone counts as an argument, so "no-return:" is refused too.
    if (!found->takesArg) return fail("fault " + std::string(name) + " takes no argument");
    std::uint64_t value = 0;
    // from_chars accepts neither a sign nor leading blanks here and stops at the first non-digit,
    // so "5x" is caught by end falling short of the text. 4294967296 still parses in 64 bits and
    // then fails the range test.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        value < found->minArg || value > found->maxArg) {
      return fail("fault " + std::string(name) + ": argument \"" + std::string(text) +
                  "\" must be a number from " + std::to_string(found->minArg) + " to " +
                  std::to_string(found->maxArg));
    }
    arg = static_cast<std::uint32_t>(value);
  }
  // Appending keeps the order of arrival, on which Standing relies to find the latest entry.
  armed_.push_back({found->kind, arg, false});
  return true;
}

// Needs an exact match, so an entry whose number has already gone by stays armed. One call spends
// one entry at most, even if duplicates are armed.
bool FaultSet::Fire(FaultKind kind, std::uint64_t n) {
  for (auto& a : armed_) {
    if (a.kind == kind && !a.spent && a.arg == n) {
      a.spent = true;
      return true;
    }
  }
  return false;
}

// Unlike Fire, this also catches an entry whose count has already been passed, for instance one
// added late. An argument of 0 matches on the first call.
bool FaultSet::FireReached(FaultKind kind, std::uint64_t n) {
  for (auto& a : armed_) {
    if (a.kind == kind && !a.spent && a.arg <= n) {
      a.spent = true;
      return true;
    }
  }
  return false;
}

// Ignores the argument, so it also suits a one-time fault whose argument is a value and not a
// count, such as close-reply-code.
bool FaultSet::FireOnce(FaultKind kind) {
  for (auto& a : armed_) {
    if (a.kind == kind && !a.spent) {
      a.spent = true;
      return true;
    }
  }
  return false;
}

// Does not look at spent, so the value stays readable until Clear. With "slow:50" and then
// "slow:200" added, the result is 200.
std::optional<std::uint32_t> FaultSet::Standing(FaultKind kind) const {
  std::optional<std::uint32_t> arg;
  for (const auto& a : armed_) {
    if (a.kind == kind) arg = a.arg;
  }
  return arg;
}

}  // namespace varnel::sim
