#!/usr/bin/env bash
# Builds and tests the tool set twice: the normal build, then under
# AddressSanitizer and UndefinedBehaviorSanitizer. The second half runs even
# when the first failed; fails at the end when either did, and says which.
# Installs what is missing first (as root on Debian; see tools/setup.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
./tools/setup.sh tests ./tools/run-tests.sh || exit 1
failed=()
for preset in default sanitize; do
  cmake --workflow --preset "$preset" || failed+=("$preset")
done
if [ ${#failed[@]} -gt 0 ]; then
  printf '\nrun-tests: FAILED: the %s build and tests\n' "${failed[*]}" >&2
  exit 1
fi
