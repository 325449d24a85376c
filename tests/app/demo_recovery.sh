#!/usr/bin/env bash
# Runs varnel-update-demo headless with one fault of the simulated device and --repeat=2 for each
# fault given (default: every fault the demo's --help lists, with its default argument), and
# checks that the run recovers: two result lines, the last "result: ok", exit status 0. Prints one
# line per fault: the first update's result, the second's, and the seconds the run took.
#
#   tests/app/demo_recovery.sh build/app/varnel-update-demo [FAULT[:ARG]...]
#
# Exit status 0 when every run recovered. JOBS=N runs N demos at once (default 1).
set -uo pipefail

demo=${1:?usage: demo_recovery.sh DEMO [FAULT...]}
shift
faults=("$@")
if [ ${#faults[@]} -eq 0 ]; then
  mapfile -t faults < <("$demo" --help | sed -n '/^Faults of the simulated device:/,$p' |
    sed -n 's/^  \([a-z][a-z-]*\).*/\1/p')
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
  local fault=$1 out="$work/${1//[:\/]/_}.txt" start end status first second
  start=$(date +%s)
  QT_QPA_PLATFORM=offscreen "$demo" --headless --zero-latency "--fault=$fault" --repeat=2 \
    >"$out" 2>/dev/null
  status=$?
  end=$(date +%s)
  first=$(grep ' result: ' "$out" | sed -n '1s/^[0-9.]* result: //p')
  second=$(grep ' result: ' "$out" | sed -n '2s/^[0-9.]* result: //p')
  local verdict=ok
  if [ "$status" -ne 0 ] || [ "$(grep -c ' result: ' "$out")" -ne 2 ] || [ "$second" != ok ]; then
    verdict=FAILED
  fi
  printf '%-22s %-7s %4ss  first: %s | second: %s\n' "$fault" "$verdict" "$((end - start))" \
    "$first" "$second"
  [ "$verdict" = ok ]
}

failed=0
jobs=${JOBS:-1}
running=0
for fault in "${faults[@]}"; do
  run_one "$fault" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
