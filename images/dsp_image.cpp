// The DSP image: a 4-byte header followed by the program words, most significant byte first.
#include <cstring>

#include "images/images.h"

namespace varnel::images {

std::int32_t BuildDspImage(std::span<const std::uint32_t> words, std::uint8_t* buffer,
                           std::size_t bufferSize) {
  if (buffer == nullptr) bufferSize = 0;
  // The length must fit the header's 16 bits and the cleared part of the buffer; otherwise the
  // header would lie about the image, so nothing is built.
  const std::size_t cleared = bufferSize < kDspClearedBytes ? bufferSize : kDspClearedBytes;
  if (words.size() > (kDspMaxImageLength - 4) / 4 || 4 + 4 * words.size() > cleared) return -1;

  std::memset(buffer, 0, cleared);
  std::size_t w = 4;
  unsigned sum = 0;
  for (std::uint32_t word : words) {
    sum = 0;  // restarts at every word: the header carries the last word's byte sum
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto byte = static_cast<std::uint8_t>(word >> shift);
      buffer[w++] = byte;
      sum += byte;
    }
  }
  const auto length = static_cast<std::uint16_t>(w);
  buffer[0] = static_cast<std::uint8_t>(length >> 8);
  buffer[1] = static_cast<std::uint8_t>(length);
  buffer[2] = static_cast<std::uint8_t>(sum >> 8);
  buffer[3] = static_cast<std::uint8_t>(sum);
  return static_cast<std::int32_t>(w);
}

}  // namespace varnel::images
