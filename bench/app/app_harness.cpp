// Timed harness of the programs (not a test: it asserts nothing, it measures and prints).
//   start-up: from spawning varnel-update's code (offscreen) to its window being shown, as the
//             median and maximum of several runs;
//   memory:   peak resident set of varnel-update-demo --headless --zero-latency during a full
//             update, and whether that update ended well.
// Usage: app_harness [RUNS]   (default 15 start-up runs)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct Run {
  int status = -1;
  long maxRssKb = 0;
  std::string output;
};

// Runs `argv` with QT_QPA_PLATFORM=offscreen, collecting its standard output and its rusage.
Run Spawn(const std::vector<std::string>& args) {
  Run run;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  rusage usage{};
  int status = 0;
  wait4(pid, &status, 0, &usage);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.maxRssKb = usage.ru_maxrss;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  std::vector<double> startMs;
  for (int i = 0; i < runs; ++i) {
    const long long spawned = MonotonicNs();
    const Run run = Spawn({VARNEL_STARTUP_PROBE});
    long long shown = 0;
    int visible = 0;
    if (run.status != 0 || std::sscanf(run.output.c_str(), "shown %lld visible %d", &shown, &visible) != 2 ||
        visible != 1) {
      std::printf("start-up run %d failed (status %d): %s\n", i, run.status, run.output.c_str());
      return 1;
    }
    startMs.push_back(static_cast<double>(shown - spawned) / 1e6);
  }
  std::sort(startMs.begin(), startMs.end());
  std::printf("start of varnel-update to window shown (offscreen, %d runs): median %.1f ms, "
              "min %.1f ms, max %.1f ms (target 300 ms)\n",
              runs, startMs[startMs.size() / 2], startMs.front(), startMs.back());

  const long long before = MonotonicNs();
  const Run demo = Spawn({VARNEL_DEMO_PROGRAM, "--headless", "--zero-latency"});
  const double seconds = static_cast<double>(MonotonicNs() - before) / 1e9;
  const std::size_t last = demo.output.rfind("result:");
  const std::string result =
      last == std::string::npos ? "no result line" : demo.output.substr(last, demo.output.find('\n', last) - last);
  std::printf("varnel-update-demo full update (--zero-latency): %s, exit %d, %.1f s, peak RSS %.1f MB "
              "(target 80 MB)\n",
              result.c_str(), demo.status, seconds, static_cast<double>(demo.maxRssKb) / 1024.0);
  return demo.status == 0 ? 0 : 1;
}
