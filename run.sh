#!/usr/bin/env bash
# Installs what is missing for running, builds the two programs and starts varnel-update-demo:
# the updater's window on a simulated device. With a display ($DISPLAY or $WAYLAND_DISPLAY) it
# opens the window (press "Start Program "); without one it runs a full update headless and
# prints the transcript. Extra arguments go to the demo, e.g. ./run.sh --action=start --hid-log
#
# The terminal gets one line for each stage; what apt-get, CMake and Ninja print goes to log files
# in the build folder, and on a failure the end of that log is shown.
set -euo pipefail
cd "$(dirname "$0")"

build_dir=${BUILD_DIR:-build}

INSTALL_DEPS_LOG="$build_dir/install-deps.log" ./scripts/install-deps run

# stage TEXT LOG COMMAND...: says TEXT, runs COMMAND with its output in LOG and, on a terminal,
# keeps Ninja's [done/all] count at the end of the line. On a failure shows the end of LOG.
stage() {
  local text=$1 log=$2 line status
  shift 2
  mkdir -p "$(dirname "$log")"
  if [ -t 1 ]; then
    printf '%s (log: %s)' "$text" "$log"
    set +e
    "$@" 2>&1 | tee "$log" | while IFS= read -r line; do
      if [[ $line =~ ^\[([0-9]+/[0-9]+)\] ]]; then
        printf '\r\033[K%s (log: %s) [%s]' "$text" "$log" "${BASH_REMATCH[1]}"
      fi
    done
    status=${PIPESTATUS[0]}
    set -e
    printf '\n'
  else
    echo "$text (log: $log)"
    status=0
    "$@" >"$log" 2>&1 || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    echo "run.sh: that failed (exit status $status); the end of $log:" >&2
    tail -n 30 "$log" >&2
    echo "run.sh: the whole log: $log" >&2
    exit "$status"
  fi
}

configure=(cmake -S . -B "$build_dir" -G Ninja)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  # A new build folder leaves out the tests and benchmarks, whose packages ./test.sh installs;
  # ./test.sh turns them on in the same folder.
  configure+=(-DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCH=OFF)
fi
stage "configuring $build_dir" "$build_dir/configure.log" "${configure[@]}"
stage "building varnel-update-demo and varnel-update" "$build_dir/build.log" \
  cmake --build "$build_dir" --parallel "$(nproc)" --target varnel-update-demo varnel-update

demo="$build_dir/app/varnel-update-demo"
args=("$@")
how="its window"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  args=(--headless "$@")
  how="no display: the whole update, headless"
fi
echo "starting $demo${args[*]:+ ${args[*]}} ($how)"
exec "$demo" "${args[@]}"
