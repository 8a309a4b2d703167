#!/usr/bin/env bash
# Makes sure this machine has the Debian packages a task needs:
#   tools/setup.sh demo     compiler, CMake, Ninja, xxHash (the three programs)
#   tools/setup.sh package  the above, and what cpack needs for the .deb and
#                           its dependencies (file, dpkg-shlibdeps)
#   tools/setup.sh tests    the demo set, and GoogleTest and what the tests run
#   tools/setup.sh ci       the package and tests sets, and what .ci/run runs
#                           (package check, fuzzing, benchmark)
# A second argument names the command to run again once they are in.
# Run as root, it installs what is missing with one apt-get install. Run as
# anyone else, it prints the command to run and fails. Exits 0 when nothing
# is missing.
set -euo pipefail

demo="g++ cmake ninja-build pkg-config libxxhash-dev"
package="$demo file dpkg-dev"
tests="$demo libgtest-dev libgmock-dev sqlite3 bash-completion exfat-fuse exfatprogs"
ci="$tests file dpkg-dev groff man-db lintian clang-14 libclang-rt-14-dev hyperfine rdiff time python3 strace"

case "${1:-}" in
  demo) wanted=$demo ;;
  package) wanted=$package ;;
  tests) wanted=$tests ;;
  ci) wanted=$ci ;;
  *)
    echo "usage: tools/setup.sh demo|package|tests|ci" >&2
    exit 2
    ;;
esac

again=${2:-tools/setup.sh $1}
say() { printf 'setup: %s\n' "$*" >&2; }

if ! command -v dpkg-query >/dev/null 2>&1; then
  # Not Debian: the names below are Debian's; the build will tell what lacks.
  say "no dpkg here, so nothing is checked; needed are the equivalents of: $wanted"
  exit 0
fi

missing=""
for p in $wanted; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null) || status=""
  [ "$status" = installed ] || missing="$missing $p"
done
missing=${missing# }
[ -z "$missing" ] && exit 0

command="apt-get update && apt-get install -y $missing"
if [ "$(id -u)" != 0 ]; then
  say "this machine lacks the Debian packages: $missing"
  say "install them by running this as root:"
  printf '\n    %s\n\n' "$command" >&2
  say "then run $again again."
  exit 1
fi

say "installing the missing Debian packages: $missing"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# shellcheck disable=SC2086 # one word per package
if ! { apt-get update -q && apt-get install -y -q $missing; } >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  say "apt-get could not install them; the command was:"
  printf '\n    %s\n\n' "$command" >&2
  exit 1
fi
say "installed"
