// The DSP program download as a machine: an acknowledgement in, the next scrambled chunk (or the
// end) out.
#include "engine/dsp_download.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/texts.h"
#include "protocol/commands.h"

namespace varnel::engine {

namespace {

constexpr std::int32_t kChunkBytes = 32;

}  // namespace

BSTM DspDownload::Begin(const std::uint8_t* image, std::int32_t length, std::size_t bufferSize,
                        std::uint32_t key) {
  running_ = false;  // an earlier download ends here, whether or not this one can start
  const std::int32_t count = length / kChunkBytes;
  // Chunks 0 to length / 32 are sent, both ends included: the last one reads up to 31 bytes
  // past the length, from the buffer. Chunk 0 goes out even for a length below 0.
  const std::int64_t lastIndex = std::max(count, 0);
  const std::int64_t needed = (lastIndex + 1) * kChunkBytes;
  const std::size_t available = image != nullptr ? bufferSize : 0;
  if (static_cast<std::uint64_t>(needed) > available) {
    throw std::out_of_range("DSP chunks 0 to " + std::to_string(lastIndex) + " need " +
                            std::to_string(needed) + " bytes; the buffer holds " +
                            std::to_string(available));
  }
  image_ = image;
  bufferSize_ = bufferSize;
  key_ = key;
  chunkCount_ = count;
  chunk_ = 0;
  BSTM first = Chunk(0);
  running_ = true;
  return first;
}

BSTM DspDownload::Chunk(std::int32_t index) const {
  return EncodePacket(CM_MCS_DSP_BYTE_PROG(index, image_, bufferSize_, key_), kFormFramed);
}

DspResult DspDownload::OnAck() {
  // The acknowledgement's content is not examined: any one counts for the chunk sent last.
  DspResult result;
  result.acknowledged = chunk_;
  result.caption = std::string(texts::kDspProgrammingStep) + std::to_string(chunk_);
  if (running_ && chunk_ < chunkCount_) {
    ++chunk_;
    result.kind = DspResult::Kind::Next;
    result.request = Chunk(chunk_);
    return result;
  }
  // The last chunk (index length / 32) is acknowledged; after the end nothing more is sent.
  running_ = false;
  result.kind = DspResult::Kind::Done;
  return result;
}

std::int32_t DspDownload::ChunkCount() const { return chunkCount_; }

bool DspDownload::Running() const { return running_; }

}  // namespace varnel::engine
