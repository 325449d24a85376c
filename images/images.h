// The two built-in payloads and the code that turns them into the byte images the device gets:
// the MCU firmware as Intel HEX record lines and the DSP program as 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace varnel::images {

// The window's one image buffer (70 KiB), holding the MCU image and then the DSP image.
inline constexpr std::size_t kImageBufferSize = 71680;
// The part of that buffer the MCU image may fill, from address 0.
inline constexpr std::uint32_t kMcuMaxBytes = 0x11000;
// Words of the DSP program.
inline constexpr std::size_t kDspWordCount = 6144;
// BuildDspImage zeroes this many bytes at the start of the buffer; bytes beyond keep their value.
inline constexpr std::size_t kDspClearedBytes = 65536;
// The longest DSP image whose length the 16-bit header can carry.
inline constexpr std::size_t kDspMaxImageLength = 0xFFFF;
// What the window shows when LoadHexImage ends with HexLoadOutcome::ChecksumError.
inline constexpr const char* kCheckSumErrorText = "Check sum error!";

// The tables compiled into the program (generated at build time from images/data or from the
// vendor's files named by VARNEL_MCU_HEX / VARNEL_DSP_PROGRAM).
struct ImageTables {
  std::span<const char* const> mcuHexLines;
  std::span<const std::uint32_t> dspProgramWords;
  bool synthetic = true;  // true when the tables are the repository's test payloads
};
const ImageTables& BuiltinTables();

enum class HexLoadOutcome {
  Ok,             // reached the end-of-file record (or the table's end)
  ChecksumError,  // a data record's checksum did not match ("Check sum error!")
  BadLine,        // a line that does not start with ':' (or is null), or a data (00) or
                  // extended address (02, 04) record cut short before the digits it announces;
                  // nothing of that line is stored
  OutOfBounds,    // a data record that does not fit below maxBytes; nothing of it is stored
};

struct HexLoadResult {
  HexLoadOutcome outcome = HexLoadOutcome::Ok;
  // Sum of the byte counts of the accepted data records (including a record whose checksum
  // failed: its bytes are stored). Overlapping records are counted each time, so this can exceed
  // maxBytes: whoever reads imageLength bytes from the buffer must bound the read by its size.
  std::int32_t imageLength = 0;
  std::size_t lineIndex = 0;  // index of the line at which the load ended (lines.size() when the
                              // table ran out without an end-of-file record)
};

// Reads `count` characters (count < 16) at `pos` as one base-16 number, the way strtol does on a
// zero-filled copy: stops at the first non-digit, lower case accepted, no digits reads 0.
// Characters past the end of the line are never read.
long ParseHexField(const char* line, std::size_t pos, std::size_t count);

// Clears buffer[0 .. maxBytes-1] and loads the Intel HEX lines into it. maxBytes is clamped to
// bufferSize. Never reads past a line's terminator or past the table; stops at the end-of-file
// record, and reads no line after it. Only data records have their checksum checked; start
// address records (03, 05) and unknown types are skipped. Anything other than Ok means the
// buffer does not hold the image and must not be programmed.
HexLoadResult LoadHexImage(std::span<const char* const> lines, std::uint8_t* buffer,
                           std::size_t bufferSize, std::uint32_t maxBytes);

// Builds the DSP image (big-endian length and last-word sum header, then the words most
// significant byte first) in buffer, zeroing its first 65536 bytes (kDspClearedBytes); bytes
// from 65536 on are left as they were. Returns the image length, 4 + 4 x words.size(), or -1
// with the buffer untouched when the image does not fit in the buffer's cleared part or its
// length in the 16-bit header.
std::int32_t BuildDspImage(std::span<const std::uint32_t> words, std::uint8_t* buffer,
                           std::size_t bufferSize);

// The hex and character listing of `length` bytes, first byte labelled `baseAddress`, lines
// ending in "\r\n". Empty for a length of 0 or less.
std::string ListImage(const std::uint8_t* bytes, std::int32_t length, std::uint32_t baseAddress);

}  // namespace varnel::images
