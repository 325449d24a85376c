// A transcript of what an update did, for a station to keep or send in: every report written
// (with the moment the write returned, and whether it failed), every report received (with the
// moment it reached the host, and whether the reply gate took or dropped it), and the progress
// and messages of the update. Lines are added from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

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

// Appends the lines to a file. Add() does not write: it puts the line at the end of a queue in
// memory, under a lock held only for that, and returns; a writer thread of the transcript's own
// writes what is queued. Add() is called from the HID read thread and the channel's writer
// thread, which must never wait for a disk: a slow or stalled file delays only the writer
// thread, and the queue grows meanwhile. Adding a line costs no thread switch: the writer thread
// is woken by the first line after it has written everything (then it waits about 50 ms for more
// lines to gather) or when the queue grows past 64 KiB, never by every line. So a line is in the
// file within about 50 ms of being added, and a crash of the program loses at most the lines of
// its last 50 ms or so; Flush() and Close() write everything, and so does the destructor. The
// file is opened for appending: transcripts of earlier runs stay above, each after a line saying
// when it began; each batch of lines goes to the end in one write, whoever else appends to the
// file. A line that cannot be written (a full disk) is lost; the update goes on.
class FileTranscript : public Transcript {
 public:
  FileTranscript() = default;
  // Close().
  ~FileTranscript() override;
  FileTranscript(const FileTranscript&) = delete;
  FileTranscript& operator=(const FileTranscript&) = delete;

  // False with *error set when the file cannot be opened for writing. `header` is the first
  // line written (the program and its version); it is written here, on the calling thread, so
  // that a file that cannot take it is refused at once. A transcript open already is closed
  // first (Close()).
  bool Open(const std::string& path, const std::string& header, std::string* error);
  // Any thread; returns at once (see above). Nothing is kept while no file is open.
  void Add(Clock::time_point at, const std::string& text) override;
  using Transcript::Add;
  // Returns once every line added before it has been written (or found unwritable).
  void Flush();
  // Flushes, stops the writer thread and closes the file. Lines added afterwards are dropped
  // until the next Open(). Idempotent.
  void Close();

  // How many bytes wake the writer thread before its 50 ms are up.
  static constexpr std::size_t kWakeBytes = 64 * 1024;
  // How long the writer thread waits for more lines once the first one came.
  static constexpr std::chrono::milliseconds kGather{50};

 private:
  void WriterThread();
  // Writes `bytes` whole to `fd` (on through short writes and interrupts); false when the file
  // refused them.
  static bool WriteAll(int fd, const std::string& bytes);

  std::mutex mutex_;
  std::condition_variable wake_;     // the writer thread waits on it
  std::condition_variable written_;  // Flush() waits on it
  int fd_ = -1;
  Clock::time_point began_{};
  std::string queue_;                 // the lines added and not yet taken by the writer thread
  std::uint64_t added_ = 0;           // bytes added since Open()
  std::uint64_t done_ = 0;            // of them, bytes the writer thread has written (or lost)
  bool writerIdle_ = false;           // the writer thread waits for a first line
  bool wakeForSize_ = false;          // the queue has passed kWakeBytes and the writer was told
  std::uint64_t flushWanted_ = 0;     // Flush(): write up to this many bytes at once
  bool open_ = false;                 // Add() queues its line
  bool stop_ = false;                 // the writer thread ends once the queue is written
  std::thread writer_;
};

// The file name of one unit's transcript in a folder of them (--log-dir): the unit's USB port and
// the moment its update started, in UTC to the second: "varnel-update_1-1.2_20270102T190405Z.log".
// A character of the port other than A-Z, a-z, 0-9, '.', '_' and '-' becomes '_', so that no
// port makes a path ("../x" gives "varnel-update_.._x_..."); an empty port stays empty
// ("varnel-update__20270102T190405Z.log").
std::string UnitTranscriptName(const std::string& port,
                               std::chrono::system_clock::time_point started);

// "  12.345678 " for a moment `at` after `began` (negative moments have a minus sign).
std::string TranscriptStamp(Transcript::Clock::time_point began, Transcript::Clock::time_point at);

}  // namespace varnel::engine
