// Fuzz entry of the channel's packet assembly: any sequence of received chunks through
// LUsbProc::OnByte, each chunk in raw or framed mode, with every delivered packet parsed the way
// the window parses it. The channel is never started and nothing was ever sent, so its delivery
// step returns at once (no thread, no event loop); the probe below sees each packet as the
// partial packet completed by the byte that made the channel empty it. A plain reference
// assembly, written from the two framing rules, must agree with the channel byte for byte.
//
// Input: chunks of [control byte][bytes]; control bit 0 is the mode (0 raw, 1 framed) the chunk
// is received in, bits 1-7 its length (fewer bytes where the input ends).
#include <optional>
#include <stdexcept>

#include "fuzz/entries/check.h"
#include "fuzz/entries/fuzz_entries.h"
#include "fuzz/entries/reference_assembly.h"
#include "protocol/lcmd.h"
#include "usb/lusb_proc.h"
#include "usb/usb_owner.h"

namespace varnel::fuzz {

namespace {

static_assert(ReferenceAssembly::kRaw == kFormRaw && ReferenceAssembly::kFramed == kFormFramed);

class SilentOwner : public usb::LUsbOwner {
 public:
  void WriteReport(const std::uint8_t*, std::int32_t) override {}
  void OnUsbPacket(const BSTM&, std::uint32_t) override { ++calls; }
  void OnUsbNotify(std::int32_t, std::int32_t) override {}
  int calls = 0;
};

// The channel with its assembly state in view.
class ProbeChannel : public usb::LUsbProc {
 public:
  using LUsbProc::LUsbProc;
  void SetMode(std::uint8_t mode) { rxMode.store(static_cast<PacketForm>(mode)); }
  const BSTM& Partial() const { return rxPacket; }
};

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

}  // namespace

int FuzzAssembly(const std::uint8_t* data, std::size_t size) {
  SilentOwner owner;
  ProbeChannel channel(&owner);
  ReferenceAssembly reference;

  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t control = data[pos++];
    const std::uint8_t mode = (control & 1) != 0 ? kFormFramed : kFormRaw;
    const std::size_t length = control >> 1;
    channel.SetMode(mode);
    reference.SetMode(mode);
    for (std::size_t i = 0; i < length && pos < size; ++i) {
      const std::uint8_t byte = data[pos++];
      // How many bytes the byte is added to: none when it arrives in a new mode.
      const std::size_t sizeBefore = reference.Restarts() ? 0 : channel.Partial().size();
      channel.OnByte(byte);
      const std::optional<BSTM> expected = reference.Take(byte);

      // The channel's partial packet equals the reference's after every byte, so a packet the
      // channel completes holds exactly the reference's bytes. It empties its partial packet
      // exactly when a packet is complete, and only then.
      const BSTM& after = channel.Partial();
      VARNEL_FUZZ_CHECK(after == reference.Partial());
      VARNEL_FUZZ_CHECK(after.size() < (mode == kFormRaw ? 64u : 263u));
      const bool completed = after.empty() && sizeBefore > 0;
      VARNEL_FUZZ_CHECK(completed == expected.has_value());
      if (completed) {
        const BSTM& packet = *expected;
        VARNEL_FUZZ_CHECK(packet.size() == sizeBefore + 1);
        if (mode == kFormRaw) {
          VARNEL_FUZZ_CHECK(packet.size() == usb::kRawPacketSize);
        } else {
          VARNEL_FUZZ_CHECK(packet[0] == 0x10 && packet[1] == 0x02);
          VARNEL_FUZZ_CHECK(packet.size() == packet[4] + 8u);
        }
        ParseAsWindow(packet);
      }
    }
  }
  // Nothing was ever sent, so no packet may have reached the owner.
  VARNEL_FUZZ_CHECK(owner.calls == 0);
  return 0;
}

}  // namespace varnel::fuzz
