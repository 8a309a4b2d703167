#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each one for
# SECONDS (default 60) on a copy of its seed corpus. Fails when any target
# crashes, fails a check or gets a sanitizer report; the input that did it is
# left in build-fuzz/fuzz-runs/<target>-crash-*.
#   tests/fuzz/run.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-60}"
build="$root/build-fuzz"
compiler="${TALVO_FUZZ_CXX:-clang++-14}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$compiler" -DTALVO_TESTS=OFF -DTALVO_FUZZ=ON >/dev/null
cmake --build "$build" -j8

runs="$build/fuzz-runs"
rm -rf "$runs"
mkdir -p "$runs/tmp"
# The programs sync what they write: on a RAM disk that costs nothing. A
# target that crashes leaves its working directory there; this one goes.
work="$runs/tmp"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  work="$(mktemp -d /dev/shm/talvo-fuzz-runs.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
fi
status=0
for target in applier register extractor; do
  cp -r "$root/tests/fuzz/corpus/$target" "$runs/$target"
  log="$runs/$target.log"
  echo "== fuzz_$target for ${seconds}s"
  if TMPDIR="$work" "$build/fuzz/fuzz_$target" -max_total_time="$seconds" \
      -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$runs/$target-" "$runs/$target" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$log" || true
  else
    echo "fuzz_$target FAILED; the end of $log:"
    tail -n 60 "$log"
    status=1
  fi
done
exit "$status"
