#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test. Exits non-zero on any failure.
# BUILD_DIR and CMAKE_ARGS may be set to build a variant (the CI uses them for the sanitizer passes).
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps

build_dir=${BUILD_DIR:-build}
werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi

# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja -DVARNEL_WERROR=$werror ${CMAKE_ARGS:-}
cmake --build "$build_dir" --parallel "$(nproc)"

export QT_QPA_PLATFORM=offscreen
# shellcheck disable=SC2086
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" ${CTEST_ARGS:-}
