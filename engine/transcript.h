// A transcript of what an update did, for a station to keep or send in: every report written
// (with the moment the write returned, and whether it failed), every report received (with the
// moment it reached the host, and whether the reply gate took or dropped it), and the progress
// and messages of the update. Lines are added from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace varnel::engine {

class Transcript {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Transcript() = default;
  // One line, stamped with `at` (seconds since the transcript began, to the microsecond). Any
  // thread; lines from one thread keep their order.
  virtual void Add(Clock::time_point at, const std::string& text) = 0;
  void Add(const std::string& text) { Add(Clock::now(), text); }
};

// Appends the lines to a file as they come (each written at once, so a transcript survives a
// crash of the program up to its last line). The file is opened for appending: transcripts of
// earlier runs stay above, each after a line saying when it began.
class FileTranscript : public Transcript {
 public:
  FileTranscript() = default;
  ~FileTranscript() override;
  FileTranscript(const FileTranscript&) = delete;
  FileTranscript& operator=(const FileTranscript&) = delete;

  // False with *error set when the file cannot be opened for writing. `header` is the first
  // line written (the program and its version).
  bool Open(const std::string& path, const std::string& header, std::string* error);
  void Add(Clock::time_point at, const std::string& text) override;
  using Transcript::Add;

 private:
  std::mutex mutex_;
  int fd_ = -1;
  Clock::time_point began_{};
};

// "  12.345678 " for a moment `at` after `began` (negative moments have a minus sign).
std::string TranscriptStamp(Transcript::Clock::time_point began, Transcript::Clock::time_point at);

}  // namespace varnel::engine
