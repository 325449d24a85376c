/*
 * Writes timestamped transcript lines to an append-only file: Open sets the descriptor and the
 * start moment, and Add stamps each line against that moment under the same mutex.
 */
#include "engine/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace varnel::engine {

std::string TranscriptStamp(Transcript::Clock::time_point began, Transcript::Clock::time_point at) {
  const std::int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(at - began).count();
  // The sign is printed apart from the digits because whole seconds can be zero: -500000 us gives
  // 0 and 500000, so "-   0.500000 " keeps its minus.
  const std::int64_t magnitude = us < 0 ? -us : us;
  char text[40];
  std::snprintf(text, sizeof text, "%s%4" PRId64 ".%06" PRId64 " ", us < 0 ? "-" : " ",
                magnitude / 1000000, magnitude % 1000000);
  return text;
}

FileTranscript::~FileTranscript() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileTranscript::Open(const std::string& path, const std::string& header, std::string* error) {
  // O_APPEND: each line goes to the end in one write, whoever else appends to the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    return false;
  }
  // Taken only after the new file has opened, so a failed open leaves an earlier transcript in
  // use.
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  // Stamps count on the steady clock, so setting the system clock does not shift them; only the
  // header carries the calendar date.
  began_ = Clock::now();
  const std::time_t now = std::time(nullptr);
  char date[64] = "";
  std::tm local{};
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", &local);
  }
  const std::string first = TranscriptStamp(began_, began_) + header + ", began " + date + "\n";
  const ssize_t written = ::write(fd_, first.data(), first.size());
  // A short write also counts as failure; it sets no errno, hence EIO.
  if (written != static_cast<ssize_t>(first.size())) {
    if (error != nullptr) *error = path + ": " + std::strerror(written < 0 ? errno : EIO);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

void FileTranscript::Add(Clock::time_point at, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Before a successful Open, lines are silently dropped.
  if (fd_ < 0) return;
  std::string line = TranscriptStamp(began_, at);
  line += text;
  line += '\n';
  // A transcript that cannot be written (a full disk) must not stop the update: the line is lost.
  const ssize_t written = ::write(fd_, line.data(), line.size());
  (void)written;
}

}  // namespace varnel::engine
