// The transcript file (engine/transcript.h): lines from several threads each in their order, the
// writer thread writing them on its own and everything written by Flush, Close and destruction,
// Add() returning while the writer thread is stuck in a write to a pipe nobody reads, Open's
// header, appending and errors; and the file names of the units' transcripts.
#include "engine/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::testing {
namespace {

using engine::FileTranscript;
using std::chrono::milliseconds;

// A fresh folder for one test, removed after it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "transcript-test-XXXXXX");
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line's text after its time stamp ("  12.345678 TEXT"); empty with *ok false when the line
// does not have the transcript's form.
std::string TextOf(const std::string& line, bool* ok) {
  static const std::regex stamp(R"(^ +-?[0-9]+\.[0-9]{6} (.*)$)");
  std::smatch m;
  *ok = std::regex_match(line, m, stamp);
  return *ok ? m.str(1) : std::string();
}

// Many lines from several threads at once: every one arrives whole, once, and each thread's in
// the order it added them; the destructor writes what was still queued.
TEST(FileTranscriptTest, LinesFromSeveralThreadsKeepTheirOrder) {
  TempFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  const std::string path = folder.Path() + "/t.log";
  constexpr int kThreads = 8;
  constexpr int kLines = 4000;
  {
    FileTranscript transcript;
    std::string error;
    ASSERT_TRUE(transcript.Open(path, "varnel-update test", &error)) << error;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&transcript, t] {
        for (int i = 0; i < kLines; ++i) {
          transcript.Add("thread " + std::to_string(t) + " line " + std::to_string(i) +
                         std::string(static_cast<std::size_t>(i % 50), '.'));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }  // no Flush: the destructor writes the rest
  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  bool ok = false;
  EXPECT_NE(TextOf(lines[0], &ok).find("varnel-update test, began "), std::string::npos);
  EXPECT_TRUE(ok) << lines[0];
  std::vector<int> next(kThreads, 0);
  const std::regex form(R"(^thread ([0-9]+) line ([0-9]+)(\.*)$)");
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const std::string text = TextOf(lines[n], &ok);
    ASSERT_TRUE(ok) << "line " << n << ": " << lines[n];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, form)) << "line " << n << ": " << lines[n];
    const int t = std::stoi(m.str(1));
    const int i = std::stoi(m.str(2));
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t << " out of order";
    ASSERT_EQ(m.length(3), i % 50) << "line " << n << " is not whole";
    ++next[static_cast<std::size_t>(t)];
  }
}

// Without Flush or Close, the writer thread writes a line on its own soon after it was added;
// Flush returns only once everything added is in the file; after Close lines are dropped.
TEST(FileTranscriptTest, WriterWritesOnItsOwnFlushAndCloseWriteEverything) {
  TempFolder folder;
  const std::string path = folder.Path() + "/t.log";
  FileTranscript transcript;
  std::string error;
  ASSERT_TRUE(transcript.Open(path, "header", &error)) << error;
  transcript.Add("the first");
  // Within about 50 ms; the bound is only there so that a writer that never writes by itself
  // fails rather than hangs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadLines(path).size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(ReadLines(path).size(), 2u) << "the writer thread did not write the line by itself";

  for (int i = 0; i < 1000; ++i) transcript.Add("flushed " + std::to_string(i));
  transcript.Flush();
  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1002u);
  bool ok = false;
  EXPECT_EQ(TextOf(lines.back(), &ok), "flushed 999");

  transcript.Add("closed");
  transcript.Close();
  EXPECT_EQ(ReadLines(path).size(), 1003u);
  transcript.Add("after the close");
  transcript.Flush();
  transcript.Close();
  EXPECT_EQ(ReadLines(path).size(), 1003u) << "a closed transcript keeps nothing";
  EXPECT_EQ(TextOf(ReadLines(path).back(), &ok), "closed");
}

// Open: the header line first, later runs appended below earlier ones, an error naming the
// file; a transcript that is not open keeps nothing.
TEST(FileTranscriptTest, OpenAppendsAfterAHeaderAndSaysWhyItCannot) {
  TempFolder folder;
  const std::string path = folder.Path() + "/t.log";
  {
    FileTranscript transcript;
    transcript.Add("before any open");
    std::string error;
    ASSERT_TRUE(transcript.Open(path, "run one", &error)) << error;
    transcript.Add(engine::Transcript::Clock::now() + milliseconds(1500), "later");
  }
  {
    FileTranscript transcript;
    std::string error;
    ASSERT_TRUE(transcript.Open(path, "run two", &error)) << error;
    transcript.Add("second");
  }
  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 4u);
  const std::regex header(
      R"(^ +0\.000000 run (one|two), began [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [+-][0-9]{4}$)");
  EXPECT_TRUE(std::regex_match(lines[0], header)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[2], header)) << lines[2];
  EXPECT_NE(lines[0].find("run one"), std::string::npos);
  EXPECT_NE(lines[2].find("run two"), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^ +1\.[0-9]{6} later$)"))) << lines[1];
  bool ok = false;
  EXPECT_EQ(TextOf(lines[3], &ok), "second");

  FileTranscript transcript;
  std::string error;
  const std::string missing = folder.Path() + "/no such folder/t.log";
  EXPECT_FALSE(transcript.Open(missing, "x", &error));
  EXPECT_EQ(error, missing + ": " + std::strerror(ENOENT));
}

// The thread (of this process) blocked in write() on `fd`, if any: /proc/self/task/*/syscall
// shows the system call a blocked thread is in and its arguments, the descriptor first.
bool SomeThreadWritesTo(int fd) {
  const std::string wanted = std::to_string(SYS_write) + " 0x" + [fd] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", fd);
    return std::string(hex);
  }() + " ";
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "syscall");
    std::string line;
    if (std::getline(in, line) && line.rfind(wanted, 0) == 0) return true;
  }
  return false;
}

// The descriptor of this process, other than `except`, that is open on `path`; -1 if none.
int DescriptorOn(const std::string& path, int except) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code failed;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), failed);
    const int fd = std::atoi(entry.path().filename().c_str());
    if (!failed && target == path && fd != except) return fd;
  }
  return -1;
}

// The file is a pipe whose reader this test holds and does not read: once the pipe is full the
// writer thread is stuck in write(). Add() still returns, many times over, while it is; once the
// test reads, everything arrives in order.
TEST(FileTranscriptTest, AddReturnsWhileTheWriterIsBlockedInWrite) {
  {
    std::ifstream probe("/proc/self/task/" + std::to_string(::gettid()) + "/syscall");
    std::string line;
    if (!std::getline(probe, line))
      GTEST_SKIP() << "this kernel does not show threads' system calls";
  }
  // A write to the pipe once its reader has gone fails with EPIPE instead of ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  TempFolder folder;
  const std::string path = folder.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  // The reader first, so that the transcript's open for writing does not wait for one.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  // The smallest pipe: a few lines fill it.
  (void)::fcntl(reader, F_SETPIPE_SZ, 4096);

  FileTranscript transcript;
  std::string error;
  ASSERT_TRUE(transcript.Open(path, "header", &error)) << error;
  const int writer = DescriptorOn(path, reader);
  ASSERT_GE(writer, 0);

  // The lines are added on a thread of their own, so that an Add() that waited for the file
  // would fail the test rather than hang it.
  constexpr int kFill = 200;   // enough to fill the pipe
  constexpr int kMore = 5000;  // past the size that wakes the writer thread early
  std::atomic<int> added{0};
  std::atomic<bool> more{false};
  std::thread adder([&] {
    for (int i = 0; i < kFill + kMore; ++i) {
      if (i == kFill) {
        while (!more) std::this_thread::sleep_for(milliseconds(1));
      }
      transcript.Add("line " + std::to_string(i) + " " + std::string(100, 'x'));
      ++added;
    }
  });
  // Bounds only for a fault: as long as a loaded machine could need, never what passes.
  const auto waitFor = [](const auto& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return done();
  };
  // After a failure: the reader goes, so that every write fails (EPIPE) instead of waiting.
  const auto unblock = [&] {
    more = true;
    ::close(reader);
    adder.join();
  };
  if (!waitFor([&] { return added == kFill; }) ||
      !waitFor([&] { return SomeThreadWritesTo(writer); })) {
    ADD_FAILURE() << "Add() waited for the file, or the writer thread never blocked in write() ("
                  << added << " lines added)";
    unblock();
    return;
  }
  // The writer thread is stuck; many more lines now.
  more = true;
  if (!waitFor([&] { return added == kFill + kMore; })) {
    ADD_FAILURE() << "Add() waited for the writer thread (" << added << " lines added)";
    unblock();
    return;
  }
  adder.join();
  EXPECT_TRUE(SomeThreadWritesTo(writer)) << "the writer thread was not blocked all along";

  // Now the test reads: the writer thread goes on, and Close() writes everything.
  ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
  std::string received;
  std::thread drain([&] {
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  transcript.Close();  // the end of the file for the reader
  drain.join();
  ::close(reader);

  std::istringstream in(received);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u + kFill + kMore);
  bool ok = false;
  for (int i = 0; i < kFill + kMore; ++i) {
    ASSERT_EQ(TextOf(lines[static_cast<std::size_t>(i) + 1], &ok),
              "line " + std::to_string(i) + " " + std::string(100, 'x'));
  }
}

TEST(UnitTranscriptNameTest, NamesThePortAndTheStartInUtc) {
  // 2027-01-02 19:04:05.987 UTC: the name keeps the second.
  const auto started = std::chrono::system_clock::time_point(milliseconds(1798916645987));
  struct Case {
    const char* port;
    const char* name;
  };
  const Case cases[] = {
      {"1-1.2", "varnel-update_1-1.2_20270102T190405Z.log"},
      {"../x", "varnel-update_.._x_20270102T190405Z.log"},
      {"", "varnel-update__20270102T190405Z.log"},
      {"/virtual/hid0", "varnel-update__virtual_hid0_20270102T190405Z.log"},
      {"a b\\c\n:d*?", "varnel-update_a_b_c__d___20270102T190405Z.log"},
      {"Usb_3-2.1", "varnel-update_Usb_3-2.1_20270102T190405Z.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const std::string name = engine::UnitTranscriptName(c.port, started);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(name.find('/'), std::string::npos);
  }
  // Whatever the local zone is.
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "XST-05:30", 1);
  ::tzset();
  EXPECT_EQ(engine::UnitTranscriptName("1-1.2", started),
            "varnel-update_1-1.2_20270102T190405Z.log");
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace varnel::testing
