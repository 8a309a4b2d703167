#!/usr/bin/env bash
# Builds and tests the tool set twice: the normal build, then under
# AddressSanitizer and UndefinedBehaviorSanitizer. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset default
cmake --workflow --preset sanitize
