/*
 * Times the encoding of a DSP chunk command and the parsing of a framed and a raw reply; the input
 * buffers are filled before the timed loops.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "protocol/commands.h"
#include "protocol/lcmd.h"

namespace {

void BM_EncodeDspChunk(benchmark::State& state) {
  varnel::BSTM image(71680);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  std::int32_t chunk = 0;
  for (auto _ : state) {
    // Built anew on each pass because the chunk index changes, so its construction is timed
    // together with the encoding.
    const varnel::CM_MCS_DSP_BYTE_PROG cmd(chunk, image.data(), image.size(), 0x5A3C96E1U);
    varnel::BSTM frame = varnel::EncodePacket(cmd, varnel::kFormFramed);
    benchmark::DoNotOptimize(frame.data());
    // After 767 comes 0, however many iterations run.
    chunk = (chunk + 1) % 768;
  }
}
BENCHMARK(BM_EncodeDspChunk);

void BM_ParseFramedReply(benchmark::State& state) {
  const varnel::BSTM reply = varnel::EncodePacket(
      varnel::CM_MCS_CMD(1, 0xA8, 3, 0x11, 0x22, 0x33), varnel::kFormFramed);
  for (auto _ : state) {
    const varnel::LCmd p(reply);
    benchmark::DoNotOptimize(p.Payload().data());
  }
}
BENCHMARK(BM_ParseFramedReply);

void BM_ParseRawReply(benchmark::State& state) {
  varnel::BSTM reply(64);
  // The 64 bytes run from 0x20 to 0x5F.
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i + 0x20);
  for (auto _ : state) {
    const varnel::LCmd p(reply);
    benchmark::DoNotOptimize(p.Value());
    benchmark::DoNotOptimize(p.Payload().data());
  }
}
BENCHMARK(BM_ParseRawReply);

}  // namespace

BENCHMARK_MAIN();
