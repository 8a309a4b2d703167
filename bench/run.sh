#!/usr/bin/env bash
# Times the three programs side by side with cat, cp and rdiff on one file
# of SIZE (default 1G), in alternating rounds, and prints one table: median
# and range per command, the ratios that matter, the CPU time per GiB
# against a floor program, the bytes TALVO02 reads, change-file sizes, peak
# memory, and TALVO01's throughput on sparse files of 1, 4 and 16 times
# min(SIZE, 1G) to show that time grows linearly. Rows on two cores
# (taskset), on a RAM disk, and over folders of 100 small files (against a
# floor program making only the durable replacement's calls) are in it too.
#
# Every ratio compares two commands that read the very same file in the same
# page-cache state: all files are written back, dropped from the cache and
# read back in once, then read again right before each timed run; the table
# says how the cache held them (piece sizes, when run as root) and marks a
# row that was not warm. Run as root it adds cold-cache rows (the cache
# dropped before every run). The rows are described once, in the table of
# bench/bench.py, which runs them.
#
#   bench/run.sh [SIZE]        SIZE: bytes, or a number with K, M, G or T
#
# Environment:
#   BIN               the programs (default build/bin; when they are not
#                     there, a Release build is made in build-release), and
#                     the floors where BIN has them (a build with
#                     TALVO_BENCH=ON; else they are built in build-bench)
#   BENCH_DIR         where the scratch folder is made (default $TMPDIR or
#                     /tmp); the folder is removed at the end
#   BENCH_RAM_DIR     a RAM disk (tmpfs) for the rows that say so (default
#                     /dev/shm; "none" leaves them out)
#   BENCH_ROUNDS      timed rounds, each running every command once (5)
#   BENCH_ONLY        a regular expression: only the rows whose key in
#                     bench/bench.py matches it are timed (e.g. '^ram-'); the
#                     others show n/a
#   BENCH_NO_INSTALL  when set, missing tools are never installed
#   BENCH_NO_COLD     when set, no cold-cache rows even as root
#
# Missing tools are installed with apt-get when run as root; otherwise the
# runner falls back to its own timer, and rows that need rdiff, strace or
# /usr/bin/time show n/a. Speed never makes it fail: only a broken step or
# a result that differs from what it must be does.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v python3 >/dev/null; then
  if [ "$(id -u)" = 0 ] && [ -z "${BENCH_NO_INSTALL:-}" ] && command -v apt-get >/dev/null; then
    printf 'bench: installing python3\n' >&2
    { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3; } >/dev/null 2>&1 || true
  fi
  command -v python3 >/dev/null || { printf 'bench: python3 is missing (tools/setup.sh ci)\n' >&2; exit 1; }
fi
exec python3 "$here/bench.py" "$@"
