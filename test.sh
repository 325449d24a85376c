#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test. Exits non-zero on any failure.
# BUILD_DIR and CMAKE_ARGS may be set to build a variant (the CI uses them for the sanitizer passes).
set -euo pipefail
cd "$(dirname "$0")"

build_dir=${BUILD_DIR:-build}

# apt-get's output goes to the log; the terminal gets a line before and one after.
INSTALL_DEPS_LOG="$build_dir/install-deps.log" ./scripts/install-deps test

werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi

# The tests and benchmarks are on even in a folder that ./run.sh configured without them;
# CMAKE_ARGS comes after, so that it can turn the benchmarks off.
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja -DVARNEL_WERROR=$werror -DVARNEL_BUILD_TESTS=ON \
  -DVARNEL_BUILD_BENCH=ON ${CMAKE_ARGS:-}
cmake --build "$build_dir" --parallel "$(nproc)"

export QT_QPA_PLATFORM=offscreen
# shellcheck disable=SC2086
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" ${CTEST_ARGS:-}
