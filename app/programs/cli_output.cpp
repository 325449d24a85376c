// A first text form of the outputs; the JSON and live forms write text lines too for now.
#include "app/programs/cli_output.h"

namespace varnel::app::cli {

namespace {

class TextOutput : public Output {
 public:
  TextOutput(std::ostream& out, bool portPrefix) : out_(out), portPrefix_(portPrefix) {}
  void Line(const std::string& port, const std::string& text, LineKind /*kind*/) override {
    if (portPrefix_ && !port.empty()) out_ << port << ": ";
    out_ << text << '\n';
    out_.flush();
  }
  void Arrived(const std::string&, const std::string&, bool, int) override {}
  void PhaseChanged(const std::string&, engine::Phase, std::int32_t) override {}
  void Progress(const std::string&, const char*, int) override {}
  void Message(const std::string&, engine::MessageDialogs::Kind, const std::string&) override {}
  void Result(const UnitResult&) override {}
  void Left(const std::string&) override {}
  void Finished(int, int) override {}

 private:
  std::ostream& out_;
  bool portPrefix_;
};

}  // namespace

std::unique_ptr<Output> MakeTextOutput(std::ostream& out, bool portPrefix) {
  return std::make_unique<TextOutput>(out, portPrefix);
}

std::unique_ptr<Output> MakeJsonOutput(std::ostream& out, const RunIdentity& /*identity*/) {
  return std::make_unique<TextOutput>(out, true);
}

std::unique_ptr<Output> MakeLiveOutput(std::ostream& out, int /*columns*/,
                                       std::function<std::chrono::steady_clock::time_point()>) {
  return std::make_unique<TextOutput>(out, true);
}

}  // namespace varnel::app::cli
