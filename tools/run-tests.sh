#!/usr/bin/env bash
# Builds and tests the tool set twice: the normal build, then under
# AddressSanitizer and UndefinedBehaviorSanitizer. The second half runs even
# when the first failed; fails at the end when either did, and says which.
# After each half, names every test that skipped itself and its reason.
# Installs what is missing first (as root on Debian; see tools/setup.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
./tools/setup.sh tests ./tools/run-tests.sh || exit 1

# The tests of the last ctest run in build directory $2 that skipped
# themselves, each with the reason it gave, from the log ctest keeps.
say_skipped() {
  local log=$2/Testing/Temporary/LastTest.log
  [[ -r $log ]] || return 0
  awk -v half="$1" '
    /^[0-9]+\/[0-9]+ Test: / { name = $3 }
    /: Skipped$/ { reading = 1; reason = ""; next }
    reading && /^\[  SKIPPED \]/ {
      if (!count++) printf "\nrun-tests: skipped in the %s build:\n", half
      printf "  %s: %s\n", name, reason == "" ? "(no reason given)" : reason
      reading = 0
      next
    }
    reading { reason = reason (reason == "" ? "" : " ") $0 }
  ' "$log"
}

failed=()
for preset in default sanitize; do
  cmake --workflow --preset "$preset" || failed+=("$preset")
  say_skipped "$preset" "$([ "$preset" = default ] && echo build || echo build-sanitize)"
done
if [ ${#failed[@]} -gt 0 ]; then
  printf '\nrun-tests: FAILED: the %s build and tests\n' "${failed[*]}" >&2
  exit 1
fi
