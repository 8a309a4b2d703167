#!/usr/bin/env bash
# Builds and tests the tool set twice: the normal build, then under
# AddressSanitizer and UndefinedBehaviorSanitizer. Fails when any test fails.
# Installs what is missing first (as root on Debian; see tools/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup.sh tests ./tools/run-tests.sh
cmake --workflow --preset default
cmake --workflow --preset sanitize
