// The fuzz entries: one function per parser of outside input. libFuzzer calls them from the
// fuzz_* programs; the replay test (tests/fuzz_regress) calls the same functions with the seed
// and regression inputs in the normal build. Each returns 0; a broken property ends in a failed
// VARNEL_FUZZ_CHECK (see check.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::fuzz {

// The packet parser: the input is one received vector. Also encodes the input as a payload and
// parses the frame back.
int FuzzLCmd(const std::uint8_t* data, std::size_t size);

// The channel's packet assembly. Input: chunks of [control byte][bytes]; control bit 0 picks the
// mode the chunk is received in (0 raw, 1 framed), bits 1-7 its length.
int FuzzAssembly(const std::uint8_t* data, std::size_t size);

// The update's receive path: input reports pushed by a bare virtual device to a real engine in
// run mode (the parameter exchange), and replies to the updater's sequence during the ISP.
// Input layout: receive_entry.cpp.
int FuzzReceive(const std::uint8_t* data, std::size_t size);

// The HEX loader. Input: 4 bytes little-endian choosing maxBytes, 1 flag byte (bit 0: append an
// end-of-file record), then the lines of the table separated by '\n'.
int FuzzHexLoader(const std::uint8_t* data, std::size_t size);

}  // namespace varnel::fuzz
