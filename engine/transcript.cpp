/*
 * Stamps lines of text and appends them to a file from a background thread, so that adding a line
 * involves no disk access. Open() writes the first line itself and starts the thread; Add() then
 * extends queue_, which WriterThread() takes whole and writes. The queue, the counters and the
 * flags are shared under mutex_, which is released while a batch is written. Progress is counted
 * in bytes: Flush() waits until done_ reaches the added_ it saw.
 */
#include "engine/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace varnel::engine {

std::string TranscriptStamp(Transcript::Clock::time_point began, Transcript::Clock::time_point at) {
  const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(at - began).count();
  const std::int64_t magnitude = us < 0 ? -us : us;
  char text[40];
  // The sign is printed apart from the number, since half a second before `began` has 0 whole
  // seconds and would lose its minus: -500000 us gives "-   0.500000 ".
  std::snprintf(text, sizeof text, "%s%4" PRId64 ".%06" PRId64 " ", us < 0 ? "-" : " ",
                magnitude / 1000000, magnitude % 1000000);
  return text;
}

FileTranscript::~FileTranscript() { Close(); }

bool FileTranscript::Open(const std::string& path, const std::string& header, std::string* error) {
  Close();
  // O_APPEND: each write goes to the end, whoever else appends to the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    return false;
  }
  const Clock::time_point began = Clock::now();
  const std::time_t now = std::time(nullptr);
  char date[64] = "";
  std::tm local{};
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", &local);
  }
  const std::string first = TranscriptStamp(began, began) + header + ", began " + date + "\n";
  const ssize_t written = ::write(fd, first.data(), first.size());
  if (written != static_cast<ssize_t>(first.size())) {
    // A short write sets no errno, so it is reported as EIO.
    if (error != nullptr) *error = path + ": " + std::strerror(written < 0 ? errno : EIO);
    ::close(fd);
    return false;
  }
  std::lock_guard lock(mutex_);
  fd_ = fd;
  began_ = began;
  queue_.clear();
  added_ = 0;
  done_ = 0;
  flushWanted_ = 0;
  writerIdle_ = false;
  wakeForSize_ = false;
  stop_ = false;
  open_ = true;
  writer_ = std::thread([this] { WriterThread(); });
  return true;
}

void FileTranscript::Add(Clock::time_point at, const std::string& text) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    const std::size_t before = queue_.size();
    queue_ += TranscriptStamp(began_, at);
    queue_ += text;
    queue_ += '\n';
    // Counts stamp, text and newline, the same bytes that later make up batch.size(), so done_ can
    // meet added_ exactly.
    added_ += queue_.size() - before;
    if (writerIdle_) {
      // The first line since everything was written: the writer thread gathers from now on.
      writerIdle_ = false;
      wake = true;
    } else if (!wakeForSize_ && queue_.size() >= kWakeBytes) {
      // Stays set until the writer takes the queue, so a long queue notifies once per batch.
      wakeForSize_ = true;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

void FileTranscript::Flush() {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable()) return;
  // The target is fixed here, so lines other threads add later don't prolong the wait. With added_
  // 500 and done_ 300, flushWanted_ becomes 500 and the writer stops gathering.
  const std::uint64_t target = added_;
  if (done_ >= target) return;
  flushWanted_ = std::max(flushWanted_, target);
  wake_.notify_one();
  written_.wait(lock, [&] { return done_ >= target; });
}

void FileTranscript::Close() {
  {
    std::lock_guard lock(mutex_);
    if (!writer_.joinable()) return;
    // From here on Add() drops its line; what is queued is written before the thread ends.
    open_ = false;
    stop_ = true;
  }
  wake_.notify_one();
  // Joined without the lock, which the writer needs to finish; fd_ is closed only afterwards, when
  // no write can still be using it.
  writer_.join();
  std::lock_guard lock(mutex_);
  ::close(fd_);
  fd_ = -1;
  written_.notify_all();
}

void FileTranscript::WriterThread() {
  std::unique_lock lock(mutex_);
  const auto now = [this] { return stop_ || flushWanted_ > done_ || queue_.size() >= kWakeBytes; };
  while (true) {
    if (queue_.empty()) {
      // stop_ ends the thread only once the queue is empty, so lines queued before Close() still
      // get their write.
      if (stop_) return;
      writerIdle_ = true;
      wake_.wait(lock, [this] { return !queue_.empty() || stop_; });
      writerIdle_ = false;
      continue;
    }
    // Lines are queued: let more of them gather, unless they are wanted now.
    if (!now()) wake_.wait_for(lock, kGather, now);
    std::string batch;
    batch.swap(queue_);
    wakeForSize_ = false;
    const int fd = fd_;
    lock.unlock();
    // A batch that cannot be written (a full disk) is lost; the update goes on.
    (void)WriteAll(fd, batch);
    lock.lock();
    // Counted even when the write failed; otherwise Flush() would wait forever for the lost bytes.
    done_ += batch.size();
    written_.notify_all();
  }
}

bool FileTranscript::WriteAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, so the loop cannot spin without progress.
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::string UnitTranscriptName(const std::string& port,
                               std::chrono::system_clock::time_point started) {
  std::string name = "varnel-update_";
  for (const char c : port) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    name += kept ? c : '_';
  }
  // Floored first because the standard leaves open whether to_time_t rounds or truncates:
  // 19:04:05.9 stays 190405.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(started));
  std::tm utc{};
  char stamp[32] = "";
  if (::gmtime_r(&seconds, &utc) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  }
  name += '_';
  name += stamp;
  name += ".log";
  return name;
}

}  // namespace varnel::engine
