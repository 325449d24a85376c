// Every seed and every regression input of the fuzz targets, run through the same entry
// functions libFuzzer calls. A broken check fails the case and names the input.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/entries/check.h"
#include "fuzz/entries/fuzz_entries.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;

struct FuzzTarget {
  const char* name;  // folder name under fuzz/corpus and fuzz/regress
  int (*entry)(const std::uint8_t*, std::size_t);
};

const FuzzTarget kTargets[] = {
    {"lcmd", varnel::fuzz::FuzzLCmd},
    {"assembly", varnel::fuzz::FuzzAssembly},
    {"receive", varnel::fuzz::FuzzReceive},
    {"hex", varnel::fuzz::FuzzHexLoader},
};

struct CheckFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void ThrowCheckFailed(const std::string& message) { throw CheckFailed(message); }

std::vector<fs::path> InputsIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename().string().front() != '.') {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs each input; returns how many ran. Failures are reported per input.
std::size_t Replay(const FuzzTarget& target, const std::vector<fs::path>& inputs) {
  varnel::fuzz::SetFailureHook(ThrowCheckFailed);
  std::size_t ran = 0;
  for (const fs::path& input : inputs) {
    const std::vector<std::uint8_t> bytes = ReadAll(input);
    try {
      target.entry(bytes.data(), bytes.size());
      ++ran;
    } catch (const CheckFailed& e) {
      ADD_FAILURE() << input << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << input << ": unexpected exception: " << e.what();
    }
  }
  varnel::fuzz::SetFailureHook(nullptr);
  return ran;
}

class FuzzReplay : public ::testing::TestWithParam<FuzzTarget> {};

// The seeds, then the regression inputs (none until a finding has been fixed for the target).
TEST_P(FuzzReplay, SeedsAndRegressionInputsPassEveryCheck) {
  const fs::path data(VARNEL_FUZZ_DATA_DIR);
  std::vector<fs::path> inputs = InputsIn(data / "corpus" / GetParam().name);
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << GetParam().name;
  const std::vector<fs::path> regress = InputsIn(data / "regress" / GetParam().name);
  inputs.insert(inputs.end(), regress.begin(), regress.end());
  EXPECT_EQ(Replay(GetParam(), inputs), inputs.size());
}

void PrintTo(const FuzzTarget& target, std::ostream* os) { *os << target.name; }

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<FuzzTarget>& target) {
                           return std::string(target.param.name);
                         });

// The replay must notice a broken check: a check that fails throws through the hook instead of
// aborting, so one bad input fails one case and the suite goes on.
TEST(FuzzCheck, FailedCheckReachesTheHookWithItsExpression) {
  varnel::fuzz::SetFailureHook(ThrowCheckFailed);
  try {
    const int answer = 41;
    VARNEL_FUZZ_CHECK(answer == 42);
    ADD_FAILURE() << "a false check returned";
  } catch (const CheckFailed& e) {
    EXPECT_NE(std::string(e.what()).find("check failed: answer == 42"), std::string::npos)
        << e.what();
  }
  varnel::fuzz::SetFailureHook(nullptr);
}

}  // namespace
}  // namespace varnel::testing
