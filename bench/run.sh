#!/usr/bin/env bash
# Times the three programs side by side with cat, cp and rdiff on one file
# of SIZE (default 1G) with a warm page cache, in alternating rounds, and
# prints one table: median and range per command, the ratios that matter,
# change-file sizes, peak memory, and TALVO01's throughput on sparse files
# of 1, 4 and 16 times min(SIZE, 1G) to show that time grows linearly.
#
#   bench/run.sh [SIZE]        SIZE: bytes, or a number with K, M, G or T
#
# Environment:
#   BIN               the programs (default build/bin; when they are not
#                     there, a Release build is made in build-release)
#   BENCH_DIR         where the scratch folder is made (default $TMPDIR or
#                     /tmp); the folder is removed at the end
#   BENCH_ROUNDS      timed rounds, each running every command once (5)
#   BENCH_NO_INSTALL  when set, missing tools are never installed
#
# Missing tools are installed with apt-get when run as root; otherwise the
# script falls back to its own timer, and rows that need rdiff or
# /usr/bin/time show n/a. Speed never makes it fail: only a broken step or
# a rebuilt file that differs from the changed one does.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
size_arg="${1:-1G}"
rounds="${BENCH_ROUNDS:-5}"
GIB=$((1 << 30))

say() { printf '%s\n' "$*" >&2; }
die() { say "bench: $*"; exit 1; }

# Bytes from 1G, 64M, 512K, 2T, 1GiB or a plain count.
parse_size() {
  [[ $1 =~ ^([0-9]+)([KkMmGgTt]?)(i?B)?$ ]] || return 1
  local n=$((10#${BASH_REMATCH[1]}))
  case "${BASH_REMATCH[2]^^}" in
    K) n=$((n << 10)) ;;
    M) n=$((n << 20)) ;;
    G) n=$((n << 30)) ;;
    T) n=$((n << 40)) ;;
  esac
  ((n > 0)) || return 1
  printf '%d\n' "$n"
}

human_size() {
  local n="$1" unit
  for unit in TiB GiB MiB KiB; do
    local scale
    case $unit in
      TiB) scale=$((1 << 40)) ;;
      GiB) scale=$((1 << 30)) ;;
      MiB) scale=$((1 << 20)) ;;
      KiB) scale=$((1 << 10)) ;;
    esac
    if ((n >= scale)); then
      if ((n % scale == 0)); then
        printf '%d %s\n' $((n / scale)) "$unit"
      else
        awk -v n="$n" -v s="$scale" -v u="$unit" 'BEGIN { printf "%.2f %s\n", n / s, u }'
      fi
      return
    fi
  done
  printf '%d bytes\n' "$n"
}

size="$(parse_size "$size_arg")" || die "SIZE '$size_arg' is not a size like 1G, 64M or 4096"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS '$rounds' is not a positive count"

# --- tools -----------------------------------------------------------------

missing_tools() {
  local list=()
  command -v hyperfine >/dev/null || list+=(hyperfine)
  command -v rdiff >/dev/null || list+=(rdiff)
  [ -x /usr/bin/time ] || list+=(time)
  command -v python3 >/dev/null || list+=(python3)
  ((${#list[@]} == 0)) || printf '%s\n' "${list[@]}"
}

mapfile -t missing < <(missing_tools)
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ] && [ -z "${BENCH_NO_INSTALL:-}" ] && command -v apt-get >/dev/null; then
    say "bench: installing ${missing[*]}"
    if ! { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"; } >/dev/null 2>&1; then
      say "bench: apt-get could not install them all"
    fi
    mapfile -t missing < <(missing_tools)
  fi
  for tool in "${missing[@]}"; do
    case $tool in
      hyperfine) say "bench: hyperfine is missing: timing with a loop of our own" ;;
      rdiff) say "bench: rdiff is missing: its rows show n/a" ;;
      time) say "bench: /usr/bin/time is missing: peak memory shows n/a" ;;
      python3) say "bench: python3 is missing: two bytes per block are changed with dd, sparse files stay unchanged" ;;
    esac
  done
fi
have() {
  case $1 in
    time) [ -x /usr/bin/time ] ;;
    *) command -v "$1" >/dev/null ;;
  esac
}

# --- programs --------------------------------------------------------------

programs_present() { [ -x "$1/TALVO01" ] && [ -x "$1/TALVO02" ] && [ -x "$1/TALVO03" ]; }

if [ -z "${BIN:-}" ]; then
  BIN="$root/build/bin"
  if ! programs_present "$BIN"; then
    BIN="$root/build-release/bin"
    say "bench: building the programs (Release) in build-release"
    cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTALVO_TESTS=OFF >/dev/null
    cmake --build "$root/build-release" -j8 --target TALVO01 TALVO02 TALVO03 >/dev/null
  fi
fi
programs_present "$BIN" || die "TALVO01, TALVO02 and TALVO03 are not all in BIN=$BIN"
BIN="$(cd "$BIN" && pwd)"
build_type="unknown build"
if [ -f "$BIN/../CMakeCache.txt" ]; then
  build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BIN/../CMakeCache.txt")"
  build_type="${build_type:-no build type} build"
  case $build_type in
    Release* | RelWithDebInfo* | MinSizeRel*) ;;
    *) say "bench: warning: $BIN is a $build_type; its times say little" ;;
  esac
fi

# --- scratch files ---------------------------------------------------------

parent="${BENCH_DIR:-${TMPDIR:-/tmp}}"
mkdir -p "$parent"
work="$(mktemp -d "$parent/talvo-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
log="$work/log"
: >"$log"

# Overwrites 1 % of the 512-byte blocks of a file (at least one), one block
# at a random place in each stretch of 100, so the changes are scattered and
# the same seed always picks the same blocks. Prints how many it changed.
# A new block whose CRC-16 equals the old one's would pass as unchanged (one
# in 65536, and a 1 GiB file has 20971 changed blocks), so the rebuilt copy
# would rightly differ: such a block is drawn again.
change_blocks() {
  local path="$1" bytes="$2" seed="$3"
  if have python3; then
    python3 - "$path" "$bytes" "$seed" <<'EOF'
import binascii, os, random, sys
path, size, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# binascii's CRC has the same polynomial unreflected: run on bit-reversed
# bytes from 0xFFFF it gives the check sum bit-reversed and not yet inverted,
# which tells two blocks apart just as well.
REVERSED = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))
def check_sum(data):
    return binascii.crc_hqx(data.translate(REVERSED), 0xFFFF)
blocks = (size + 511) // 512
count = max(1, blocks // 100)
stride = blocks // count
rng = random.Random(seed)
fd = os.open(path, os.O_RDWR)
for i in range(count):
    block = i * stride + rng.randrange(stride)
    length = min(512, size - block * 512)
    old = check_sum(os.pread(fd, length, block * 512))
    while True:
        data = rng.getrandbits(8 * length).to_bytes(length, "little")
        if check_sum(data) != old:
            break
    os.pwrite(fd, data, block * 512)
os.close(fd)
print(count)
EOF
  else
    # Without python3 the first two bytes of each chosen block are inverted:
    # CRC-16 sees every change that lies within 16 bits.
    local count block at b1 b2
    awk -v size="$bytes" -v seed="$seed" 'BEGIN {
        blocks = int((size + 511) / 512); count = int(blocks / 100)
        if (count < 1) count = 1
        stride = int(blocks / count); srand(seed)
        for (i = 0; i < count; i++) print i * stride + int(rand() * stride)
      }' >"$work/blocks"
    count=0
    while read -r block; do
      at=$((block * 512))
      read -r b1 b2 < <(od -An -tu1 -N2 -j "$at" "$path")
      if [ -n "${b2:-}" ]; then
        octal_bytes $((255 - b1)) $((255 - b2))
      else
        octal_bytes $((255 - b1))
      fi | dd of="$path" bs=1 seek="$at" conv=notrunc status=none
      count=$((count + 1))
    done <"$work/blocks"
    printf '%d\n' "$count"
  fi
}

# Writes the bytes whose values are given.
octal_bytes() {
  local value escapes=""
  for value in "$@"; do escapes+="$(printf '\\%03o' "$value")"; done
  printf '%b' "$escapes"
}

# Runs one program in a folder and stops the script when it fails.
run_in() {
  local dir="$1"
  shift
  if ! (cd "$dir" && "$@") >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    die "'$*' failed in $dir"
  fi
}

say "bench: making the files ($(human_size "$size")) in $work"
head -c "$size" /dev/urandom >"$work/F"
cp --reflink=never "$work/F" "$work/F1"
changed="$(change_blocks "$work/F1" "$size" 1)"
change_kind=overwritten
have python3 || change_kind="changed in two bytes"
cp --reflink=never "$work/F" "$work/F2"
head -c $((1 << 20)) /dev/urandom >>"$work/F2"

# Every folder holds the file under one registered name. Hard links cost no
# space or page cache; TALVO03 only renames the old file and writes a new one.
link() { ln "$1" "$2" 2>/dev/null || cp --reflink=never "$1" "$2"; }
mkdir "$work/office" "$work/changed" "$work/appended" "$work/home"
link "$work/F" "$work/office/BIG.DAT"
link "$work/F1" "$work/changed/BIG.DAT"
link "$work/F2" "$work/appended/BIG.DAT"
link "$work/F" "$work/home/BIG.DAT"

# One untimed pass of the whole road, which makes the inputs of the timed
# steps and proves that they give the right bytes.
run_in "$work/office" "$BIN/TALVO01" BIG.DAT
for dir in changed appended; do
  cp "$work/office/VESKOR.REG" "$work/office/VESKOR00.CHK" "$work/$dir/"
  run_in "$work/$dir" "$BIN/TALVO02" BIG.DAT
  [ -f "$work/$dir/VESKOR00.CHG" ] || die "TALVO02 left no change file in $dir"
done
cp "$work/office/VESKOR.REG" "$work/changed/VESKOR00.CHG" "$work/home/"
run_in "$work/home" "$BIN/TALVO03" BIG.DAT
cmp -s "$work/home/BIG.DAT" "$work/F1" || die "TALVO03 rebuilt a file that differs from the changed one"
chg_size="$(stat -c %s "$work/changed/VESKOR00.CHG")"
chg_append_size="$(stat -c %s "$work/appended/VESKOR00.CHG")"
if have rdiff; then
  run_in "$work" rdiff signature -b 512 F F.sig
  run_in "$work" rdiff delta F.sig F1 F1.delta
  run_in "$work" rdiff delta F.sig F2 F2.delta
  run_in "$work" rdiff patch F F1.delta F1.patched
  cmp -s "$work/F1.patched" "$work/F1" || die "rdiff patch gave a file that differs from the changed one"
  rm -f "$work/F1.patched"
  delta_size="$(stat -c %s "$work/F1.delta")"
  delta_append_size="$(stat -c %s "$work/F2.delta")"
fi
cat "$work/F" "$work/F1" "$work/F2" >/dev/null

# --- the timed commands ----------------------------------------------------

# Each command has a label, a prepare step that puts its inputs back as the
# first run found them (never timed) and the command itself. Outputs of the
# timed runs go to their own names, so no command feeds another.
# Every prepare ends with sync: a program that makes its output durable must
# not wait in fsync for the writeback of what an earlier command wrote.
labels=() preps=() cmds=()
add() { labels+=("$1") preps+=("$2; sync") cmds+=("$3"); }
q() { printf '%q' "$1"; }
W="$(q "$work")"
B="$(q "$BIN")"

add cat "true" "cat $W/F >/dev/null"
add cp "rm -f $W/G" "cp --reflink=never $W/F $W/G"
add TALVO01 "rm -f $W/office/VESKOR.REG $W/office/VESKOR00.CHK" \
  "cd $W/office && $B/TALVO01 BIG.DAT"
add TALVO02 "rm -f $W/changed/VESKOR00.CHG" "cd $W/changed && $B/TALVO02 BIG.DAT"
add TALVO02-append "rm -f $W/appended/VESKOR00.CHG" "cd $W/appended && $B/TALVO02 BIG.DAT"
# TALVO03 leaves the old file as VESKOR00.OLD and will not replace it:
# renaming it back restores the copy it started from.
add TALVO03 "if [ -e $W/home/VESKOR00.OLD ]; then mv -f $W/home/VESKOR00.OLD $W/home/BIG.DAT; fi" \
  "cd $W/home && $B/TALVO03 BIG.DAT"
if have rdiff; then
  add rdiff-signature "rm -f $W/S.sig" "rdiff signature -b 512 $W/F $W/S.sig"
  add rdiff-delta "rm -f $W/S1.delta" "rdiff delta $W/F.sig $W/F1 $W/S1.delta"
  add rdiff-delta-append "rm -f $W/S2.delta" "rdiff delta $W/F.sig $W/F2 $W/S2.delta"
  add rdiff-patch "rm -f $W/S1.patched" "rdiff patch $W/F $W/F1.delta $W/S1.patched"
fi

times="$work/times"
: >"$times"
if have hyperfine; then
  timer="hyperfine $(hyperfine --version | awk '{ print $2 }'), one run per command and round"
else
  timer="own timer (date +%s%N around a subshell)"
fi
n=${#labels[@]}
for ((round = 0; round < rounds; round++)); do
  say "bench: round $((round + 1)) of $rounds"
  # Each round starts one command later, so no command always follows the
  # same one.
  order=()
  for ((k = 0; k < n; k++)); do order+=($(((k + round) % n))); done
  if have hyperfine; then
    args=(--runs 1 --style none --export-csv "$work/round.csv")
    for i in "${order[@]}"; do
      args+=(--command-name "${labels[i]}" --prepare "${preps[i]}" "${cmds[i]}")
    done
    if ! hyperfine "${args[@]}" >>"$log" 2>&1; then
      tail -n 20 "$log" >&2
      die "hyperfine failed"
    fi
    awk -F, 'NR > 1 { print $1, $2 }' "$work/round.csv" >>"$times"
  else
    for i in "${order[@]}"; do
      (eval "${preps[i]}") >>"$log" 2>&1 || die "prepare of ${labels[i]} failed"
      start=$(date +%s%N)
      (eval "${cmds[i]}") >/dev/null 2>>"$log" || die "${labels[i]} failed"
      end=$(date +%s%N)
      awk -v l="${labels[i]}" -v ns=$((end - start)) 'BEGIN { printf "%s %.6f\n", l, ns / 1e9 }' >>"$times"
    done
  fi
done

# The timed runs must have done the same work as the untimed pass.
cmp -s "$work/changed/VESKOR00.CHG" "$work/home/VESKOR00.CHG" || die "timed TALVO02 wrote another change file"
cmp -s "$work/home/BIG.DAT" "$work/F1" || die "timed TALVO03 rebuilt a file that differs from the changed one"
if have rdiff; then
  cmp -s "$work/S1.patched" "$work/F1" || die "timed rdiff patch gave a file that differs from the changed one"
fi
rm -f "$work/G" "$work/S1.patched"

# label median min max, one line per label.
awk '
  { n[$1]++; t[$1, n[$1]] = $2 + 0 }
  END {
    for (l in n) {
      c = n[l]
      for (i = 1; i <= c; i++) v[i] = t[l, i]
      for (i = 2; i <= c; i++) {
        x = v[i]
        for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]
        v[j + 1] = x
      }
      m = (c % 2) ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
      printf "%s %.6f %.6f %.6f\n", l, m, v[1], v[c]
    }
  }' "$times" >"$work/stats"

median() { awk -v l="$1" '$1 == l { print $2 }' "$work/stats"; }

# --- peak memory and throughput --------------------------------------------

# Runs a command in a folder under /usr/bin/time -v; sets peak_kib and
# elapsed (seconds, our own clock).
measure() {
  local dir="$1"
  shift
  local start end prefix=()
  peak_kib=n/a
  have time && prefix=(/usr/bin/time -v -o "$work/rusage")
  start=$(date +%s%N)
  # Output is thrown away: cat of a 16 GiB file would write all of it.
  if ! (cd "$dir" && "${prefix[@]}" "$@") >/dev/null 2>>"$log"; then
    tail -n 20 "$log" >&2
    die "'$*' failed in $dir"
  fi
  end=$(date +%s%N)
  if have time; then
    peak_kib="$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/rusage")"
  fi
  elapsed="$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')"
}

say "bench: peak memory at $(human_size "$size")"
declare -A rss
rm -f "$work/office/VESKOR.REG" "$work/office/VESKOR00.CHK"
measure "$work/office" "$BIN/TALVO01" BIG.DAT
rss[TALVO01]=$peak_kib
rm -f "$work/changed/VESKOR00.CHG"
measure "$work/changed" "$BIN/TALVO02" BIG.DAT
rss[TALVO02]=$peak_kib
mv -f "$work/home/VESKOR00.OLD" "$work/home/BIG.DAT"
measure "$work/home" "$BIN/TALVO03" BIG.DAT
rss[TALVO03]=$peak_kib
if have rdiff; then
  rm -f "$work/S.sig" "$work/S1.delta" "$work/S1.patched"
  measure "$work" rdiff signature -b 512 F S.sig
  rss[rdiff-signature]=$peak_kib
  measure "$work" rdiff delta F.sig F1 S1.delta
  rss[rdiff-delta]=$peak_kib
  measure "$work" rdiff patch F F1.delta S1.patched
  rss[rdiff-patch]=$peak_kib
fi

# The timed files are done with: their page cache goes to the sparse files.
rm -rf "${work:?}/office" "$work/changed" "$work/appended" "${work:?}/home" \
  "$work/F" "$work/F1" "$work/F2" "$work"/*.sig "$work"/*.delta "$work/S1.patched"

# Sparse files: reading holes costs no disk, so 16 GiB stays quick. They
# shrink with a small SIZE to keep a smoke run short.
base=$((size < GIB ? size : GIB))
sparse_sizes=("$base" $((4 * base)) $((16 * base)))
sparse="$work/sparse"
mkdir "$sparse"
sparse_rows=()
for bytes in "${sparse_sizes[@]}"; do
  say "bench: sparse file of $(human_size "$bytes")"
  rm -f "$sparse"/*
  truncate -s "$bytes" "$sparse/BIG.DAT"
  # The first read of a hole fills the page cache with zeroed pages at about
  # 1 GB/s; time the runs after it, like the warm runs above.
  cat "$sparse/BIG.DAT" >/dev/null
  measure "$sparse" cat BIG.DAT
  cat_s=$elapsed
  measure "$sparse" "$BIN/TALVO01" BIG.DAT
  sparse_rows+=("$bytes $cat_s $elapsed")
done
# The largest one, still registered: change 1 % and extract.
rss_sparse_1=$peak_kib
sparse_note="1 % changed"
if have python3; then
  change_blocks "$sparse/BIG.DAT" "$((16 * base))" 2 >/dev/null
else
  sparse_note="unchanged"
fi
measure "$sparse" "$BIN/TALVO02" BIG.DAT
rss_sparse_2=$peak_kib
sparse_t02=$elapsed
rm -f "$sparse"/*

# --- the table -------------------------------------------------------------

ratio() {
  local a="$1" b="$2"
  if [ -z "$a" ] || [ -z "$b" ]; then
    echo n/a
  else
    awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "n/a" }'
  fi
}
# ratio target: "<= x" holds when ratio <= x, ">= x" when ratio >= x.
verdict() {
  local value="$1" op="$2" bound="$3"
  [ "$value" = n/a ] && { echo -; return; }
  awk -v v="$value" -v op="$op" -v b="$bound" \
    'BEGIN { ok = (op == "<=") ? v <= b : v >= b; print ok ? "met" : "not met" }'
}

cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)"
mem_kib="$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo 2>/dev/null || true)"
fs="$(df -PT "$work" 2>/dev/null | awk 'NR == 2 { print $2 }')"
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
blocks=$(((size + 511) / 512))

{
  echo
  echo "TALVO benchmark: $(human_size "$size") ($size bytes), warm page cache"
  echo "machine : ${cpu:-unknown cpu}, $(nproc) cores, $(human_size $((${mem_kib:-0} * 1024))) memory, $(uname -sr), scratch on ${fs:-unknown}"
  echo "programs: $BIN ($build_type, commit $commit)"
  echo "timer   : $timer, $rounds rounds, alternating"
  echo "files   : F random; F1 = F with $changed of $blocks blocks $change_kind; F2 = F + 1 MiB"
  echo
  printf '%-44s %10s %21s\n' "command" "median s" "min - max s"
  row() {
    local label="$1" text="$2" line
    line="$(awk -v l="$label" '$1 == l' "$work/stats")"
    if [ -n "$line" ]; then
      read -r _ m lo hi <<<"$line"
      printf '%-44s %10.3f %10.3f - %.3f\n' "$text" "$m" "$lo" "$hi"
    else
      printf '%-44s %10s %21s\n' "$text" n/a n/a
    fi
  }
  row cat "cat F >/dev/null"
  row cp "cp --reflink=never F G"
  row TALVO01 "TALVO01 F (register + check file)"
  row TALVO02 "TALVO02 F1 (1 % changed)"
  row TALVO02-append "TALVO02 F2 (1 MiB appended)"
  row TALVO03 "TALVO03 (rebuild F into F1)"
  row rdiff-signature "rdiff signature -b 512 F"
  row rdiff-delta "rdiff delta F.sig F1"
  row rdiff-delta-append "rdiff delta F.sig F2"
  row rdiff-patch "rdiff patch F F1.delta"
  echo
  printf '%-44s %10s %10s %10s\n' "ratio of medians" "value" "target" ""
  ratio_row() {
    local text="$1" value="$2" op="$3" bound="$4"
    printf '%-44s %10s %10s %10s\n' "$text" "$value" "$op $bound" "$(verdict "$value" "$op" "$bound")"
  }
  ratio_row "TALVO01 / cat" "$(ratio "$(median TALVO01)" "$(median cat)")" "<=" 1.5
  ratio_row "TALVO02 / cat" "$(ratio "$(median TALVO02)" "$(median cat)")" "<=" 1.8
  ratio_row "TALVO03 / cp" "$(ratio "$(median TALVO03)" "$(median cp)")" "<=" 1.2
  ratio_row "rdiff signature / TALVO01" "$(ratio "$(median rdiff-signature)" "$(median TALVO01)")" ">=" 10
  ratio_row "rdiff delta / TALVO02" "$(ratio "$(median rdiff-delta)" "$(median TALVO02)")" ">=" 10
  ratio_row "rdiff patch / TALVO03" "$(ratio "$(median rdiff-patch)" "$(median TALVO03)")" ">=" 2
  echo
  printf '%-44s %12s %12s %8s\n' "change file against delta (bytes)" "VESKOR00.CHG" "rdiff delta" "ratio"
  printf '%-44s %12s %12s %8s\n' "F1 (1 % changed)" "$chg_size" "${delta_size:-n/a}" \
    "$(ratio "$chg_size" "${delta_size:-}")"
  printf '%-44s %12s %12s %8s\n' "F2 (1 MiB appended)" "$chg_append_size" "${delta_append_size:-n/a}" \
    "$(ratio "$chg_append_size" "${delta_append_size:-}")"
  echo
  printf '%-44s %12s %12s\n' "peak RSS (KiB)" "$(human_size "$size")" "$(human_size $((16 * base))) sparse"
  printf '%-44s %12s %12s\n' "TALVO01" "${rss[TALVO01]}" "$rss_sparse_1"
  printf '%-44s %12s %12s\n' "TALVO02 (sparse: $sparse_note)" "${rss[TALVO02]}" "$rss_sparse_2"
  printf '%-44s %12s %12s\n' "TALVO03" "${rss[TALVO03]}" "-"
  printf '%-44s %12s %12s\n' "rdiff signature" "${rss[rdiff-signature]:-n/a}" "-"
  printf '%-44s %12s %12s\n' "rdiff delta" "${rss[rdiff-delta]:-n/a}" "-"
  printf '%-44s %12s %12s\n' "rdiff patch" "${rss[rdiff-patch]:-n/a}" "-"
  echo
  printf '%-44s %10s %10s %10s %10s\n' "sparse file, one run each" "cat s" "TALVO01 s" "GB/s" "s per GiB"
  for r in "${sparse_rows[@]}"; do
    read -r bytes cat_s t_s <<<"$r"
    printf '%-44s %10s %10s %10s %10s\n' "$(human_size "$bytes")" "$cat_s" "$t_s" \
      "$(awk -v b="$bytes" -v t="$t_s" 'BEGIN { if (t > 0) printf "%.2f", b / t / 1e9; else print "n/a" }')" \
      "$(awk -v b="$bytes" -v t="$t_s" -v g="$GIB" 'BEGIN { printf "%.3f", t / (b / g) }')"
  done
  printf '%-44s %10s %10s\n' "TALVO02 on $(human_size $((16 * base))) sparse ($sparse_note)" "" "$sparse_t02"
}
