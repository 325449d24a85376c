#!/usr/bin/env bash
# Installs what is missing, builds the two programs and starts varnel-update-demo: the updater's
# window on a simulated device. With a display ($DISPLAY or $WAYLAND_DISPLAY) it opens the window
# (press "Start Program "); without one it runs a full update headless and prints the transcript.
# Extra arguments go to the demo, e.g. ./run.sh --action=start --hid-log
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" --target varnel-update-demo varnel-update

demo="$build_dir/app/varnel-update-demo"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$demo" "$@"
else
  exec "$demo" --headless "$@"
fi
