#!/usr/bin/env bash
# Times the three programs on one large file (warm page cache) and reports
# their peak memory: bench/programs.sh [size in MiB, default 1024] [dir].
# 1 % of the blocks are changed between the check file and the extraction.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/bin"
mib="${1:-1024}"
work="${2:-$(mktemp -d)}"
mkdir -p "$work/a" "$work/b"
[ -x "$bin/TALVO01" ] || { cmake --preset default >/dev/null && cmake --build --preset default >/dev/null; }

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/a/BIG.DAT"
cp "$work/a/BIG.DAT" "$work/b/BIG.DAT"
cat "$work/a/BIG.DAT" >/dev/null

measure() {
  local label="$1" dir="$2"; shift 2
  local start end
  start=$(date +%s.%N)
  (cd "$dir" && /usr/bin/env time -f "%M" -o "$work/rss" "$@" >/dev/null)
  end=$(date +%s.%N)
  printf '%-28s %8.3f s  %6d KiB peak\n' "$label" "$(echo "$end - $start" | bc)" "$(cat "$work/rss")"
}

measure "cat (reference)" "$work/a" cat BIG.DAT
measure "TALVO01 (check file)" "$work/a" "$bin/TALVO01" BIG.DAT
cp "$work/a/VESKOR.REG" "$work/b/"
blocks=$((mib * 2048))
for i in $(seq 1 $((blocks / 100))); do
  printf 'x' | dd of="$work/a/BIG.DAT" bs=1 seek=$(((i * 100) * 512 + 7)) conv=notrunc status=none
done
measure "TALVO02 (change file, 1 %)" "$work/a" "$bin/TALVO02" BIG.DAT
cp "$work/a/VESKOR00.CHG" "$work/b/"
measure "TALVO03 (rebuild)" "$work/b" "$bin/TALVO03" BIG.DAT
cmp "$work/a/BIG.DAT" "$work/b/BIG.DAT" && echo "rebuilt copy is identical"
rm -rf "$work"
