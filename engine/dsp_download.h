// The DSP program download, without I/O: no Qt, no timers, no threads. The image is sent in
// 32-byte chunks, each scrambled with the key of the last parameter exchange; every
// acknowledgement of the firmware (any reply with code 0x53, its content not examined) lets the
// next chunk go, up to and including chunk imageLength / 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/lcmd.h"

namespace varnel::engine {

// What an acknowledgement does.
struct DspResult {
  enum class Kind {
    Next,  // `request` (the next chunk, framed) goes out now
    Done,  // the last chunk was acknowledged
  };
  Kind kind = Kind::Done;
  BSTM request;
  std::int32_t acknowledged = 0;  // the index of the chunk this acknowledgement counts for
  std::string caption;            // "Dsp Progrmming " followed by that index
};

class DspDownload {
 public:
  // Starts a download of the first `length` bytes of `image` (a buffer of `bufferSize` bytes
  // that stays valid and unchanged until the download ends) with `key`. Returns chunk 0, framed.
  // Throws std::out_of_range, sending nothing, when the chunks would read beyond the buffer.
  BSTM Begin(const std::uint8_t* image, std::int32_t length, std::size_t bufferSize,
             std::uint32_t key);

  // An acknowledgement (a reply with code 0x53) of the chunk awaited.
  DspResult OnAck();

  // The index of the last chunk (length / 32); the progress bar's maximum.
  std::int32_t ChunkCount() const;
  bool Running() const;

 private:
  BSTM Chunk(std::int32_t index) const;

  const std::uint8_t* image_ = nullptr;
  std::size_t bufferSize_ = 0;
  std::uint32_t key_ = 0;
  std::int32_t chunk_ = 0;       // the chunk sent last, whose acknowledgement is awaited
  std::int32_t chunkCount_ = 0;  // length / 32: the index of the last chunk
  bool running_ = false;
};

}  // namespace varnel::engine
