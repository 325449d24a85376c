// Fuzz entry of the channel's packet assembly: any sequence of received chunks through
// LUsbProc::OnByte, each chunk in raw or framed mode, with every delivered packet parsed the way
// the window parses it. Checked after every byte, as properties of the assembly rather than
// against a second copy of it: the length bounds and the shape of the partial and of each
// completed packet; in raw mode every byte kept, in order, cut into 64-byte packets; in framed
// mode no byte lost once 10 02 has begun a frame, a start marker never skipped, no byte
// invented, and a frame completed exactly when it holds its length byte + 8 bytes.
//
// Input: chunks of [control byte][bytes]; control bit 0 is the mode (0 raw, 1 framed) the chunk
// is received in, bits 1-7 its length (fewer bytes where the input ends).
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "fuzz/entries/check.h"
#include "fuzz/entries/fuzz_entries.h"
#include "fuzz/entries/probe_channel.h"
#include "protocol/lcmd.h"
#include "usb/lusb_proc.h"

namespace varnel::fuzz {

namespace {

// What the window does with a delivered packet: parse it and read the fields its handlers read
// (a parameter reply's record number and 50 record bytes through the range-tested access; a
// payload too short for that is the expected out-of-range answer).
void ParseAsWindow(const BSTM& packet) {
  const LCmd reply(packet);
  if (reply.Command() != 0xA8) return;
  std::size_t read = 0;
  try {
    for (; read <= 50; ++read) (void)reply.PayloadAt(read);
  } catch (const std::out_of_range&) {
    VARNEL_FUZZ_CHECK(read == reply.Payload().size());
  }
}

// A framed partial packet: nothing, or 10, or 10 02 and what follows, short of its length.
void CheckFramedPartial(const BSTM& partial) {
  VARNEL_FUZZ_CHECK(partial.empty() || partial[0] == 0x10);
  VARNEL_FUZZ_CHECK(partial.size() < 2 || partial[1] == 0x02);
  VARNEL_FUZZ_CHECK(partial.size() < 5 || partial.size() < partial[4] + 8u);
  VARNEL_FUZZ_CHECK(partial.size() < 255 + 8u);
}

// One byte in framed mode onto the partial packet `base`.
void CheckFramedByte(const BSTM& base, std::uint8_t byte, const std::optional<BSTM>& packet,
                     const BSTM& after) {
  // Whether `bytes` is `base` with the byte added.
  const auto grown = [&](const BSTM& bytes) {
    return bytes.size() == base.size() + 1 && bytes.back() == byte &&
           std::equal(base.begin(), base.end(), bytes.begin());
  };
  CheckFramedPartial(after);
  if (packet) {
    // A frame: 10 02, address, direction, length byte L, then L - 1 + 3 bytes (the command and
    // payload, 10 03, the check byte): L + 8 in all, completed by this byte.
    VARNEL_FUZZ_CHECK(grown(*packet));
    VARNEL_FUZZ_CHECK(packet->size() >= 8 && packet->size() == (*packet)[4] + 8u);
    VARNEL_FUZZ_CHECK((*packet)[0] == 0x10 && (*packet)[1] == 0x02);
    VARNEL_FUZZ_CHECK(after.empty());
    return;
  }
  // Once 10 02 has begun a frame, every byte goes onto it.
  if (base.size() >= 2) VARNEL_FUZZ_CHECK(grown(after));
  // A start marker is never skipped: 10 before a frame has begun leaves 10 waiting for its 02.
  if (base.size() < 2 && byte == 0x10) VARNEL_FUZZ_CHECK(after == BSTM{0x10});
  if (base.size() == 1 && byte == 0x02) VARNEL_FUZZ_CHECK(grown(after));
  // Nothing else is taken or made up: the byte is added or skipped.
  VARNEL_FUZZ_CHECK(grown(after) || after == base);
}

}  // namespace

int FuzzAssembly(const std::uint8_t* data, std::size_t size) {
  SilentOwner owner;
  ProbeChannel channel(&owner);
  // Since the last change of mode: the bytes received in raw mode, and how many of them the
  // raw packets completed so far hold.
  std::uint8_t runMode = kFormRaw;
  BSTM rawReceived;
  std::size_t rawDelivered = 0;

  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t control = data[pos++];
    const std::uint8_t mode = (control & 1) != 0 ? kFormFramed : kFormRaw;
    const std::size_t length = control >> 1;
    channel.SetMode(mode);
    for (std::size_t i = 0; i < length && pos < size; ++i) {
      const std::uint8_t byte = data[pos++];
      if (mode != runMode) {
        rawReceived.clear();
        rawDelivered = 0;
        runMode = mode;
      }
      const std::optional<BSTM> packet = channel.Feed(byte);
      const BSTM& base = channel.FedOnto();
      const BSTM& after = channel.Partial();

      if (mode == kFormRaw) {
        rawReceived.push_back(byte);
        VARNEL_FUZZ_CHECK(after.size() < usb::kRawPacketSize);
        // The packets so far, end to end, then the partial packet: the bytes received.
        const auto next = rawReceived.begin() + static_cast<std::ptrdiff_t>(rawDelivered);
        if (packet) {
          VARNEL_FUZZ_CHECK(packet->size() == usb::kRawPacketSize);
          VARNEL_FUZZ_CHECK(rawReceived.size() - rawDelivered == packet->size());
          VARNEL_FUZZ_CHECK(std::equal(packet->begin(), packet->end(), next));
          rawDelivered += packet->size();
          VARNEL_FUZZ_CHECK(after.empty());
        } else {
          VARNEL_FUZZ_CHECK(rawReceived.size() - rawDelivered == after.size());
          VARNEL_FUZZ_CHECK(std::equal(after.begin(), after.end(), next));
        }
      } else {
        CheckFramedByte(base, byte, packet, after);
      }
      if (packet) ParseAsWindow(*packet);
    }
  }
  // Nothing was ever sent, so no packet may have reached the owner.
  VARNEL_FUZZ_CHECK(owner.calls == 0);
  return 0;
}

}  // namespace varnel::fuzz
