// One libFuzzer program: VARNEL_FUZZ_ENTRY names the entry of fuzz_entries.h it runs.
#include <cstddef>
#include <cstdint>

#include "fuzz/entries/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return varnel::fuzz::VARNEL_FUZZ_ENTRY(data, size);
}
