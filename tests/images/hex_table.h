// A table of HEX lines for the loader tests. Each line lives in its own allocation of exactly
// its length + 1, so a read past a line's terminator is a heap overflow under AddressSanitizer.
#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace varnel::testing {

class HexTable {
 public:
  // nullptr entries stay null lines.
  explicit HexTable(const std::vector<const char*>& lines) {
    for (const char* line : lines) Add(line);
  }
  explicit HexTable(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) Add(line.c_str());
  }
  HexTable(const HexTable&) = delete;
  HexTable& operator=(const HexTable&) = delete;

  std::span<const char* const> Lines() const { return pointers_; }

 private:
  void Add(const char* line) {
    if (line == nullptr) {
      pointers_.push_back(nullptr);
      return;
    }
    const std::size_t size = std::strlen(line) + 1;
    storage_.push_back(std::make_unique<char[]>(size));
    std::memcpy(storage_.back().get(), line, size);
    pointers_.push_back(storage_.back().get());
  }

  std::vector<std::unique_ptr<char[]>> storage_;
  std::vector<const char*> pointers_;
};

}  // namespace varnel::testing
