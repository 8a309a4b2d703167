#!/usr/bin/env bash
# Times the three programs side by side with cat, cp and rdiff on one file
# of SIZE (default 1G), in alternating rounds, and prints one table: median
# and range per command, the ratios that matter, change-file sizes, peak
# memory, and TALVO01's throughput on sparse files of 1, 4 and 16 times
# min(SIZE, 1G) to show that time grows linearly.
#
# Every ratio compares two commands that read the very same file in the same
# page-cache state: all files are written back, dropped from the cache and
# read back in once, then read again right before each timed run; the table
# says how the cache held them (piece sizes, when run as root) and marks a
# row that was not warm. Run as root it adds cold-cache rows (the cache
# dropped before every run). Folders of 100 files of 10 KiB, 1 MiB and
# 10 MiB (those that fit in SIZE) time the ALL runs against cat and rdiff.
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
#   BENCH_NO_COLD     when set, no cold-cache rows even as root
#
# Missing tools are installed with apt-get when run as root; otherwise the
# script falls back to its own timer, and rows that need rdiff or
# /usr/bin/time show n/a. Speed never makes it fail: only a broken step or
# a result that differs from what it must be does.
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

# Overwrites 1 % of the 512-byte blocks of each file (at least one; with
# CHANGE_PERCENT set, that share), one block at a random place in each
# stretch of 100 (of 100 / share), so the changes are scattered and the same
# seed always picks the same blocks. Prints how many it changed in all.
# A new block whose CRC-16 equals the old one's would pass as unchanged (one
# in 65536, and a 1 GiB file has 20971 changed blocks), so the rebuilt copy
# would rightly differ: such a block is drawn again.
change_blocks() {
  local seed="$1"
  shift
  if have python3; then
    python3 - "$seed" "$@" <<'PY'
import binascii, os, random, sys
seed, paths = int(sys.argv[1]), sys.argv[2:]
percent = int(os.environ.get("CHANGE_PERCENT", "1"))
# binascii's CRC has the same polynomial unreflected: run on bit-reversed
# bytes from 0xFFFF it gives the check sum bit-reversed and not yet inverted,
# which tells two blocks apart just as well.
REVERSED = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))
def check_sum(data):
    return binascii.crc_hqx(data.translate(REVERSED), 0xFFFF)
rng = random.Random(seed)
total = 0
for path in paths:
    size = os.path.getsize(path)
    blocks = (size + 511) // 512
    count = max(1, blocks * percent // 100)
    stride = blocks // count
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
    total += count
print(total)
PY
  else
    # Without python3 the first two bytes of each chosen block are inverted:
    # CRC-16 sees every change that lies within 16 bits.
    local path bytes count=0 block at b1 b2
    for path in "$@"; do
      bytes="$(stat -c %s "$path")"
      awk -v size="$bytes" -v seed="$seed" -v percent="${CHANGE_PERCENT:-1}" 'BEGIN {
          blocks = int((size + 511) / 512); count = int(blocks * percent / 100)
          if (count < 1) count = 1
          stride = int(blocks / count); srand(seed)
          for (i = 0; i < count; i++) print i * stride + int(rand() * stride)
        }' >"$work/blocks"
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
      seed=$((seed + 1))
    done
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

# The page cache keeps a file in pieces (folios) whose size depends on how
# it got there: small ones for a file written by head -c, 128 KiB for cp,
# up to 2 MiB when read back from disk; cat of a file in small pieces is
# about twice as slow. So every file is written back, dropped from the cache
# and read back in: all of them are then cached the same way, the way a
# file on disk is, and so is one that the kernel drops and the next
# warming reads back.
settle() {
  local path
  for path in "$@"; do
    dd of="$path" oflag=nocache conv=notrunc,fdatasync count=0 status=none
  done
  cat -- "$@" >/dev/null
}

# warm LABEL FILE...: reads the files into the page cache right before a
# timed run and logs "LABEL pages-before pages-after pages-of-the-files" to
# resident, from fincore: whether the run found its input still cached,
# and whether it fits in the cache at all.
cat >"$work/warm" <<'SH'
#!/usr/bin/env bash
set -u
label="$1"
shift
pages() {
  fincore -nb -o PAGES,SIZE -- "$@" 2>/dev/null | awk -v p="$(getconf PAGESIZE)" '
    { have += $1; want += int(($2 + p - 1) / p) } END { printf "%d %d\n", have, want }'
}
if command -v fincore >/dev/null; then
  read -r before want < <(pages "$@")
  cat -- "$@" >/dev/null
  read -r after _ < <(pages "$@")
  echo "$label $before $after $want" >>"${0%/*}/resident"
else
  cat -- "$@" >/dev/null
fi
SH
chmod +x "$work/warm"
: >"$work/resident"

# The sizes of the pieces that hold the files in the page cache, by share of
# the bytes: each page of an mmap of the file is touched, its frame number
# read from /proc/self/pagemap and its flags from /proc/kpageflags, where a
# compound tail page belongs to the piece of the head page before it. Needs
# root (frame numbers read as 0 otherwise) and python3.
cat >"$work/pieces.py" <<'PY'
import ctypes, mmap, os, sys
from collections import Counter
PAGE = os.sysconf("SC_PAGE_SIZE")
TAIL = 1 << 16
def pages_of(path):
    size = os.path.getsize(path)
    n = (size + PAGE - 1) // PAGE
    if n == 0:
        return []
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), size, access=mmap.ACCESS_COPY)
    view = ctypes.c_char.from_buffer(m)
    addr = ctypes.addressof(view)
    for at in range(0, size, PAGE):
        m[at]
    fd = os.open("/proc/self/pagemap", os.O_RDONLY)
    raw = os.pread(fd, 8 * n, addr // PAGE * 8)
    os.close(fd)
    del view
    m.close()
    entries = (int.from_bytes(raw[i:i + 8], "little") for i in range(0, len(raw), 8))
    return [e & ((1 << 55) - 1) if e >> 63 else 0 for e in entries]
def flags_of(pfns):
    fd = os.open("/proc/kpageflags", os.O_RDONLY)
    flags, i = [0] * len(pfns), 0
    while i < len(pfns):
        j = i + 1
        while j < len(pfns) and pfns[i] and pfns[j] == pfns[j - 1] + 1:
            j += 1
        if pfns[i]:
            raw = os.pread(fd, 8 * (j - i), pfns[i] * 8)
            for k in range(j - i):
                flags[i + k] = int.from_bytes(raw[8 * k:8 * k + 8], "little")
        i = j
    os.close(fd)
    return flags
def human(n):
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB"
shares, total = Counter(), 0
for path in sys.argv[1:]:
    pfns = pages_of(path)
    if pfns and not any(pfns):
        sys.exit("no frame numbers")
    run = 0
    for f in flags_of(pfns):
        if run and f & TAIL:
            run += 1
            continue
        if run:
            shares[run * PAGE] += run
        run = 1
    if run:
        shares[run * PAGE] += run
    total += len(pfns)
top = sorted(shares.items(), key=lambda kv: -kv[1])
text = ", ".join(f"{human(k)} {100 * v / total:.0f} %" for k, v in top[:3])
if len(top) > 3:
    text += f", smaller or other {100 * sum(v for _, v in top[3:]) / total:.0f} %"
print(text)
PY
declare -A pieces
# pieces KEY FILE...: the line for the table, or why there is none.
measure_pieces() {
  local key="$1" text
  shift
  if [ "$(id -u)" != 0 ] || ! have python3; then
    pieces[$key]="unknown (needs root and python3)"
  elif text="$(python3 "$work/pieces.py" "$@" 2>>"$log")"; then
    pieces[$key]="$text"
  else
    pieces[$key]="unknown (/proc/kpageflags not readable)"
  fi
}

say "bench: making the files ($(human_size "$size")) in $work"
head -c "$size" /dev/urandom >"$work/F"
cp --reflink=never "$work/F" "$work/F1"
changed="$(change_blocks 1 "$work/F1")"
change_kind=overwritten
have python3 || change_kind="changed in two bytes"
cp --reflink=never "$work/F" "$work/F2"
head -c $((1 << 20)) /dev/urandom >>"$work/F2"
cp --reflink=never "$work/F" "$work/F3"
changed50="$(CHANGE_PERCENT=50 change_blocks 4 "$work/F3")"
# F and F1 once more, written 4 KiB at a time: the page cache holds them in
# 4 KiB pieces, as it holds a file just written by a program that writes in
# small pieces, where the others are in the 2 MiB pieces of a file read back
# from disk. A file the kernel drops comes back in large pieces, so each
# timed run that reads one writes it anew first (small_pieces FROM TO).
cat >"$work/small_pieces" <<'SH'
#!/usr/bin/env bash
set -eu
dd of="$2" oflag=nocache conv=notrunc,fdatasync count=0 status=none 2>/dev/null || true
dd if="$1" of="$2" bs=4k conv=notrunc status=none
SH
chmod +x "$work/small_pieces"
"$work/small_pieces" "$work/F" "$work/F4"
"$work/small_pieces" "$work/F1" "$work/F14"

# Every folder holds the file under one registered name. Hard links cost no
# space or page cache; TALVO03 only renames the old file and writes a new one.
link() { ln "$1" "$2" 2>/dev/null || cp --reflink=never "$1" "$2"; }
mkdir "$work/office" "$work/changed" "$work/appended" "$work/home" "$work/expect" \
  "$work/changed50" "$work/home50" "$work/office4" "$work/changed4"
link "$work/F" "$work/office/BIG.DAT"
link "$work/F1" "$work/changed/BIG.DAT"
link "$work/F2" "$work/appended/BIG.DAT"
link "$work/F" "$work/home/BIG.DAT"
link "$work/F3" "$work/changed50/BIG.DAT"
link "$work/F" "$work/home50/BIG.DAT"
link "$work/F4" "$work/office4/BIG.DAT"
link "$work/F14" "$work/changed4/BIG.DAT"

# Copies the files a program made in one folder (all but the registered
# files) to another.
copy_made() {
  local from="$1" to="$2" pattern="$3" path
  for path in "$from"/$pattern; do
    [ -e "$path" ] && cp "$path" "$to/"
  done
  return 0
}

# One untimed pass of the whole road, which makes the inputs of the timed
# steps and proves that they give the right bytes.
run_in "$work/office" "$BIN/TALVO01" BIG.DAT
for dir in changed appended changed50 changed4; do
  copy_made "$work/office" "$work/$dir" 'VESKOR*'
  run_in "$work/$dir" "$BIN/TALVO02" BIG.DAT
  [ -f "$work/$dir/VESKOR00.CHG" ] || die "TALVO02 left no change file in $dir"
  cp "$work/$dir/VESKOR00.CHG" "$work/expect/$dir.CHG"
done
cp "$work/office/VESKOR00.CHK" "$work/expect/office.CHK"
cmp -s "$work/changed4/VESKOR00.CHG" "$work/expect/changed.CHG" ||
  die "TALVO02 wrote another change file for F1 in 4 KiB pieces"
copy_made "$work/office" "$work/office4" 'VESKOR*'
run_in "$work/office4" "$BIN/TALVO01" BIG.DAT
cmp -s "$work/office4/VESKOR00.CHK" "$work/expect/office.CHK" ||
  die "TALVO01 wrote another check file for F in 4 KiB pieces"
cp "$work/office/VESKOR.REG" "$work/changed/VESKOR00.CHG" "$work/home/"
run_in "$work/home" "$BIN/TALVO03" BIG.DAT
cmp -s "$work/home/BIG.DAT" "$work/F1" || die "TALVO03 rebuilt a file that differs from the changed one"
cp "$work/office/VESKOR.REG" "$work/changed50/VESKOR00.CHG" "$work/home50/"
run_in "$work/home50" "$BIN/TALVO03" BIG.DAT
cmp -s "$work/home50/BIG.DAT" "$work/F3" || die "TALVO03 rebuilt a file that differs from the 50 % changed one"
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

# Folders of 100 registered files each, for the ALL runs: office (the files),
# changed (1 % of each file's blocks changed, with office's register and
# check files) and out (what the rdiff loops write). A size is left out when
# 100 such files would exceed SIZE, which keeps a small run small.
many_sizes=()
many_left_out=()
for bytes in $((10 << 10)) $((1 << 20)) $((10 << 20)); do
  if ((100 * bytes <= size)); then many_sizes+=("$bytes"); else many_left_out+=("$bytes"); fi
done
many_names=()
for ((k = 0; k < 100; k++)); do many_names+=("$(printf 'F%02d.DAT' "$k")"); done
for bytes in "${many_sizes[@]}"; do
  say "bench: making 100 files of $(human_size "$bytes")"
  m="$work/many$bytes"
  mkdir "$m" "$m/office" "$m/changed" "$m/home" "$m/out" "$m/expect"
  for name in "${many_names[@]}"; do
    head -c "$bytes" /dev/urandom >"$m/office/$name"
    cp --reflink=never "$m/office/$name" "$m/changed/$name"
    run_in "$m/office" "$BIN/TALVO01" "$name"
  done
  change_blocks 3 "$m/changed"/F*.DAT >/dev/null
  run_in "$m/office" "$BIN/TALVO01" ALL
  copy_made "$m/office" "$m/changed" 'VESKOR*'
  run_in "$m/changed" "$BIN/TALVO02" ALL
  for ((k = 0; k < 100; k++)); do
    chg="$(printf 'VESKOR%02d.CHG' "$k")"
    [ -f "$m/changed/$chg" ] || die "TALVO02 ALL left no $chg for 100 files of $(human_size "$bytes")"
  done
  copy_made "$m/changed" "$m/expect" 'VESKOR*.CHG'
  for name in "${many_names[@]}"; do link "$m/office/$name" "$m/home/$name"; done
  cp "$m/office/VESKOR.REG" "$m/changed"/VESKOR*.CHG "$m/home/"
  run_in "$m/home" "$BIN/TALVO03" ALL
  for name in "${many_names[@]}"; do
    cmp -s "$m/home/$name" "$m/changed/$name" ||
      die "TALVO03 ALL rebuilt a $name that differs from the changed one ($(human_size "$bytes") files)"
  done
  rm -rf "${m:?}/home"
  if have rdiff; then
    mkdir "$m/sig"
    for name in "${many_names[@]}"; do
      run_in "$m/office" rdiff signature -b 512 "$name" "../sig/$name.sig"
    done
  fi
done

# Cold rows need root and a kernel that lets it drop the page cache.
cold_ok=""
if [ "$(id -u)" = 0 ] && [ -z "${BENCH_NO_COLD:-}" ] && { sync && echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null; then
  cold_ok=1
fi

say "bench: settling the files in the page cache"
settle "$work/F" "$work/F1" "$work/F2" "$work"/*.sig "$work"/*.delta "$work"/office/VESKOR* \
  "$work"/changed/VESKOR* "$work"/appended/VESKOR* "$work"/home/VESKOR*
for bytes in "${many_sizes[@]}"; do
  settle "$work/many$bytes"/office/* "$work/many$bytes"/changed/*
done
# TALVO03 above left the old copy as VESKOR00.OLD and a rebuilt BIG.DAT.
mv -f "$work/home/VESKOR00.OLD" "$work/home/BIG.DAT"
mv -f "$work/home50/VESKOR00.OLD" "$work/home50/BIG.DAT"
settle "$work/F3" "$work"/changed50/VESKOR* "$work"/home50/VESKOR*
measure_pieces F "$work/F"
measure_pieces F1 "$work/F1"
measure_pieces F2 "$work/F2"
"$work/small_pieces" "$work/F" "$work/F4"
"$work/small_pieces" "$work/F1" "$work/F14"
measure_pieces F4 "$work/F4"
measure_pieces F14 "$work/F14"
for bytes in "${many_sizes[@]}"; do
  measure_pieces "many$bytes" "$work/many$bytes"/office/F*.DAT
done

# --- the timed commands ----------------------------------------------------

# Each command has a label, a prepare step that puts its inputs back as the
# first run found them and then warms them (never timed), and the command
# itself. Outputs of the timed runs go to their own names, so no command
# feeds another. Every prepare first removes what the large commands wrote
# and puts TALVO03's copy back, so their outputs never crowd the inputs out
# of the cache, then syncs: a program that makes its output durable must not
# wait in fsync for the writeback of what an earlier command wrote.
labels=() preps=() cmds=() groups=()
q() { printf '%q' "$1"; }
W="$(q "$work")"
B="$(q "$BIN")"
# TALVO03 leaves the old file as VESKOR00.OLD and will not replace it:
# renaming it back restores the copy it started from. The rebuilt files of
# the timed runs are checked here, once each, before they go.
F1="$(q "$work/F1")"
tidy="rm -f $W/G
if [ -e $W/S1.patched ]; then
  cmp -s $W/S1.patched $F1 || { echo 'bench: timed rdiff patch gave a file that differs from the changed one' >&2; exit 1; }
  rm -f $W/S1.patched
fi
if [ -e $W/home/VESKOR00.OLD ]; then
  cmp -s $W/home/BIG.DAT $F1 || { echo 'bench: timed TALVO03 rebuilt a file that differs from the changed one' >&2; exit 1; }
  mv -f $W/home/VESKOR00.OLD $W/home/BIG.DAT
fi
if [ -e $W/home50/VESKOR00.OLD ]; then
  cmp -s $W/home50/BIG.DAT $W/F3 || { echo 'bench: timed TALVO03 rebuilt a file that differs from the 50 % changed one' >&2; exit 1; }
  mv -f $W/home50/VESKOR00.OLD $W/home50/BIG.DAT
fi"
# add LABEL PREPARE COMMAND FILE...: the files are warmed before each run.
add() {
  local label="$1" prep="$2" cmd="$3" files=""
  shift 3
  for path in "$@"; do files+=" $path"; done
  labels+=("$label") cmds+=("$cmd") groups+=(warm)
  preps+=("$tidy
$prep; sync; $W/warm $label$files")
}

# add_cold LABEL PREPARE COMMAND: every run starts with the page cache dropped.
add_cold() {
  labels+=("$1") cmds+=("$3") groups+=(cold)
  preps+=("$tidy
$2; sync; echo 3 > /proc/sys/vm/drop_caches")
}

add cat "true" "cat $W/office/BIG.DAT >/dev/null" "$W/office/BIG.DAT"
add TALVO01 "rm -f $W/office/VESKOR*" "cd $W/office && $B/TALVO01 BIG.DAT" "$W/office/*"
add cat-F1 "true" "cat $W/changed/BIG.DAT >/dev/null" "$W/changed/BIG.DAT"
add TALVO02 "rm -f $W/changed/VESKOR00.CHG" "cd $W/changed && $B/TALVO02 BIG.DAT" "$W/changed/*"
add cat-F2 "true" "cat $W/appended/BIG.DAT >/dev/null" "$W/appended/BIG.DAT"
add TALVO02-append "rm -f $W/appended/VESKOR00.CHG" "cd $W/appended && $B/TALVO02 BIG.DAT" "$W/appended/*"
add cp "true" "cp --reflink=never $W/home/BIG.DAT $W/G" "$W/home/BIG.DAT"
# TALVO03 makes the rebuilt file durable before it takes the name: the copy
# that does the same is the fair yardstick too.
add cp-sync "true" "cp --reflink=never $W/home/BIG.DAT $W/G && sync $W/G" "$W/home/BIG.DAT"
add TALVO03 "true" "cd $W/home && $B/TALVO03 BIG.DAT" "$W/home/*"
add TALVO03-50 "true" "cd $W/home50 && $B/TALVO03 BIG.DAT" "$W/home50/*"
# The same reads from files in 4 KiB pieces, written anew before each run.
add cat-F4 "$W/small_pieces $W/F $W/F4" "cat $W/office4/BIG.DAT >/dev/null" "$W/office4/BIG.DAT"
add TALVO01-4k "rm -f $W/office4/VESKOR*; $W/small_pieces $W/F $W/F4" "cd $W/office4 && $B/TALVO01 BIG.DAT" "$W/office4/*"
add cat-F14 "$W/small_pieces $W/F1 $W/F14" "cat $W/changed4/BIG.DAT >/dev/null" "$W/changed4/BIG.DAT"
add TALVO02-4k "rm -f $W/changed4/VESKOR00.CHG; $W/small_pieces $W/F1 $W/F14" "cd $W/changed4 && $B/TALVO02 BIG.DAT" "$W/changed4/*"
if have rdiff; then
  add rdiff-signature "rm -f $W/S.sig" "rdiff signature -b 512 $W/F $W/S.sig" "$W/F"
  add rdiff-delta "rm -f $W/S1.delta" "rdiff delta $W/F.sig $W/F1 $W/S1.delta" "$W/F.sig" "$W/F1"
  add rdiff-delta-append "rm -f $W/S2.delta" "rdiff delta $W/F.sig $W/F2 $W/S2.delta" "$W/F.sig" "$W/F2"
  add rdiff-patch "rm -f $W/S1.patched" "rdiff patch $W/F $W/F1.delta $W/S1.patched" "$W/F" "$W/F1.delta"
fi
if [ -n "$cold_ok" ]; then
  add_cold cold-cat "true" "cat $W/office/BIG.DAT >/dev/null"
  add_cold cold-TALVO01 "rm -f $W/office/VESKOR*" "cd $W/office && $B/TALVO01 BIG.DAT"
  add_cold cold-cp "true" "cp --reflink=never $W/home/BIG.DAT $W/G"
  add_cold cold-TALVO03 "true" "cd $W/home && $B/TALVO03 BIG.DAT"
fi
for bytes in "${many_sizes[@]}"; do
  M="$W/many$bytes"
  add "many$bytes-cat" "true" "cat $M/office/F*.DAT >/dev/null" "$M/office/F*.DAT"
  add "many$bytes-TALVO01" "true" "cd $M/office && $B/TALVO01 ALL" "$M/office/*"
  add "many$bytes-cat1" "true" "cat $M/changed/F*.DAT >/dev/null" "$M/changed/F*.DAT"
  add "many$bytes-TALVO02" "rm -f $M/changed/VESKOR*.CHG" "cd $M/changed && $B/TALVO02 ALL" "$M/changed/*"
  if have rdiff; then
    add "many$bytes-rdiff-signature" "rm -f $M/out/*.sig" \
      "cd $M/office && for f in F*.DAT; do rdiff signature -b 512 \$f ../out/\$f.sig; done" "$M/office/F*.DAT"
    add "many$bytes-rdiff-delta" "rm -f $M/out/*.delta" \
      "cd $M/changed && for f in F*.DAT; do rdiff delta ../sig/\$f.sig \$f ../out/\$f.delta; done" \
      "$M/changed/F*.DAT" "$M/sig/*"
  fi
done

times="$work/times"
: >"$times"
if have hyperfine; then
  timer="hyperfine $(hyperfine --version | awk '{ print $2 }'), one run per command and round"
else
  timer="own timer (date +%s%N around a subshell)"
fi
# run_rounds GROUP: every round runs each command of the group once.
run_rounds() {
  local group="$1" round k i
  local members=()
  for ((i = 0; i < ${#labels[@]}; i++)); do
    [ "${groups[i]}" = "$group" ] && members+=("$i")
  done
  local n=${#members[@]}
  ((n)) || return 0
  for ((round = 0; round < rounds; round++)); do
    say "bench: $group round $((round + 1)) of $rounds"
    # Each round starts one command later, so no command always follows the
    # same one.
    local order=()
    for ((k = 0; k < n; k++)); do order+=("${members[(k + round) % n]}"); done
    if have hyperfine; then
      local args=(--runs 1 --style none --export-csv "$work/round.csv")
      for i in "${order[@]}"; do
        args+=(--command-name "${labels[i]}" --prepare "${preps[i]}" "${cmds[i]}")
      done
      if ! hyperfine "${args[@]}" >>"$log" 2>&1; then
        tail -n 20 "$log" >&2
        die "hyperfine failed"
      fi
      awk -F, 'NR > 1 { print $1, $2 }' "$work/round.csv" >>"$times"
    else
      local start end
      for i in "${order[@]}"; do
        (eval "${preps[i]}") >>"$log" 2>&1 || { tail -n 3 "$log" >&2; die "prepare of ${labels[i]} failed"; }
        start=$(date +%s%N)
        (eval "${cmds[i]}") >/dev/null 2>>"$log" || die "${labels[i]} failed"
        end=$(date +%s%N)
        awk -v l="${labels[i]}" -v ns=$((end - start)) 'BEGIN { printf "%s %.6f\n", l, ns / 1e9 }' >>"$times"
      done
    fi
  done
}
# What the warm rows keep in the cache (hard links once), against memory.
work_bytes="$(du -sb "$work" | awk '{ print $1 }')"
# The cold rounds come last, so that their drops never reach a warm run.
load_before="$(cut -d ' ' -f 1 /proc/loadavg 2>/dev/null || echo unknown)"
run_rounds warm
measure_pieces F-after "$work/F"
measure_pieces F1-after "$work/F1"
measure_pieces F2-after "$work/F2"
measure_pieces F4-after "$work/F4"
measure_pieces F14-after "$work/F14"
run_rounds cold
load_after="$(cut -d ' ' -f 1 /proc/loadavg 2>/dev/null || echo unknown)"
(eval "$tidy") 2>>"$log" || { tail -n 3 "$log" >&2; exit 1; }

# The timed runs must have done the same work as the untimed pass.
cmp -s "$work/office/VESKOR00.CHK" "$work/expect/office.CHK" || die "timed TALVO01 wrote another check file"
cmp -s "$work/changed/VESKOR00.CHG" "$work/expect/changed.CHG" || die "timed TALVO02 wrote another change file"
cmp -s "$work/office4/VESKOR00.CHK" "$work/expect/office.CHK" || die "timed TALVO01 wrote another check file (4 KiB pieces)"
cmp -s "$work/changed4/VESKOR00.CHG" "$work/expect/changed.CHG" ||
  die "timed TALVO02 wrote another change file (4 KiB pieces)"
cmp -s "$work/appended/VESKOR00.CHG" "$work/expect/appended.CHG" ||
  die "timed TALVO02 wrote another change file for the appended file"
for bytes in "${many_sizes[@]}"; do
  for path in "$work/many$bytes/expect"/*; do
    cmp -s "$path" "$work/many$bytes/changed/${path##*/}" ||
      die "timed TALVO02 ALL wrote another ${path##*/} ($(human_size "$bytes") files)"
  done
done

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

# What the cache held when each command ran: "warm" when every run found
# its input cached before the warming and whole after it; how many runs
# found pages dropped (warming read them back); "NOT warm" with the least
# share cached after warming when the files do not fit.
cache_state() {
  local label="$1"
  case $label in cold-*) echo cold; return ;; esac
  have fincore || { echo "warmed"; return; }
  awk -v l="$label" '
    $1 == l { runs++; if ($2 < $4) dropped++; s = $4 ? $3 / $4 : 1; if (runs == 1 || s < least) least = s }
    END {
      if (!runs) { print "-"; exit }
      if (least < 1) printf "NOT warm: %.1f %% cached\n", int(1000 * least) / 10
      else if (dropped) printf "warm, %d of %d refetched\n", dropped, runs
      else print "warm"
    }' "$work/resident"
}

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
rm -f "$work"/office/VESKOR*
measure "$work/office" "$BIN/TALVO01" BIG.DAT
rss[TALVO01]=$peak_kib
rm -f "$work/changed/VESKOR00.CHG"
measure "$work/changed" "$BIN/TALVO02" BIG.DAT
rss[TALVO02]=$peak_kib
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
rm -rf "${work:?}/office" "$work/changed" "$work/appended" "${work:?}/home" "$work"/many* \
  "$work/office4" "$work/changed4" "$work/changed50" "$work/home50" \
  "$work/F" "$work/F1" "$work/F2" "$work/F3" "$work/F4" "$work/F14" \
  "$work"/*.sig "$work"/*.delta "$work/S1.patched"

# A sparse file rebuilt: 64 MiB (at most SIZE) of holes with 5 % of it data
# in scattered runs, 1 % of its blocks then changed; what the rebuilt copy
# takes on disk against what cp makes of the changed file.
say "bench: a sparse file rebuilt"
holes="$work/holes"
mkdir "$holes" "$holes/office" "$holes/home"
hole_bytes=$((size < (64 << 20) ? size : (64 << 20)))
truncate -s "$hole_bytes" "$holes/office/BIG.DAT"
if have python3; then
  python3 - "$holes/office/BIG.DAT" <<'PY'
import os, random, sys
path = sys.argv[1]
size = os.path.getsize(path)
rng = random.Random(5)
run = 64 << 10
fd = os.open(path, os.O_WRONLY)
for i in range(max(1, size // 20 // run)):
    at = rng.randrange(max(1, size // run)) * run
    os.pwrite(fd, rng.getrandbits(8 * min(run, size - at)).to_bytes(min(run, size - at), "little"), at)
os.close(fd)
PY
fi
run_in "$holes/office" "$BIN/TALVO01" BIG.DAT
cp --reflink=never --sparse=always "$holes/office/BIG.DAT" "$holes/home/BIG.DAT"
cp "$holes/office/VESKOR.REG" "$holes/home/"
change_blocks 6 "$holes/office/BIG.DAT" >/dev/null
run_in "$holes/office" "$BIN/TALVO02" BIG.DAT
cp "$holes/office/VESKOR00.CHG" "$holes/home/"
run_in "$holes/home" "$BIN/TALVO03" BIG.DAT
cmp -s "$holes/home/BIG.DAT" "$holes/office/BIG.DAT" || die "TALVO03 rebuilt a sparse file that differs from the changed one"
cp --reflink=never "$holes/office/BIG.DAT" "$holes/G"
sync "$holes/home/BIG.DAT" "$holes/G"
du_source="$(du -k "$holes/office/BIG.DAT" | cut -f 1)"
du_rebuilt="$(du -k "$holes/home/BIG.DAT" | cut -f 1)"
du_cp="$(du -k "$holes/G" | cut -f 1)"
rm -rf "$holes"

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
  "$work/warm" "sparse$bytes" "$sparse/BIG.DAT"
  measure "$sparse" cat BIG.DAT
  cat_s=$elapsed
  "$work/warm" "sparse$bytes" "$sparse/BIG.DAT"
  measure "$sparse" "$BIN/TALVO01" BIG.DAT
  sparse_rows+=("$bytes $cat_s $elapsed")
done
# The largest one, still registered: change 1 % and extract.
rss_sparse_1=$peak_kib
sparse_note="1 % changed"
if have python3; then
  change_blocks 2 "$sparse/BIG.DAT" >/dev/null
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
if [ "$(id -u)" = 0 ] && have python3; then
  pieces_how="page-cache pieces by share of the bytes (/proc/kpageflags of an mmap of each file)"
else
  pieces_how="piece sizes need root (/proc/kpageflags) and python3"
fi

{
  echo
  echo "TALVO benchmark: $(human_size "$size") ($size bytes), warm page cache unless a row says cold"
  echo "machine : ${cpu:-unknown cpu}, $(nproc) cores, $(human_size $((${mem_kib:-0} * 1024))) memory, $(uname -sr), scratch on ${fs:-unknown}"
  echo "programs: $BIN ($build_type, commit $commit)"
  echo "timer   : $timer, $rounds rounds, alternating"
  echo "load    : $load_before before the rounds, $load_after after them (1-minute load average; other work makes times noisy)"
  echo "files   : F random; F1 = F with $changed of $blocks blocks $change_kind; F2 = F + 1 MiB;"
  echo "          F3 = F with $changed50 blocks $change_kind (50 %); F4, F14 = F, F1 in 4 KiB pieces;"
  echo "          each written back, dropped from the cache and read back in, then read again"
  echo "          before each of its timed runs (cache: as fincore found it then)"
  echo "cache   : the timed files take $(human_size "$work_bytes") of $(human_size $((${mem_kib:-0} * 1024))) memory; a row whose input"
  echo "          did not stay whole in the cache says NOT warm"
  echo "pieces  : $pieces_how"
  if [[ ${pieces[F]} != unknown* ]]; then
    printf '          %-4s %s\n' F "${pieces[F]}" F1 "${pieces[F1]}" F2 "${pieces[F2]}" \
      F4 "${pieces[F4]}" F14 "${pieces[F14]}"
    echo "          after the warm rounds:"
    printf '          %-4s %s\n' F "${pieces[F-after]}" F1 "${pieces[F1-after]}" F2 "${pieces[F2-after]}" \
      F4 "${pieces[F4-after]}" F14 "${pieces[F14-after]}"
    for bytes in "${many_sizes[@]}"; do
      printf '          %s\n' "100 files of $(human_size "$bytes"): ${pieces[many$bytes]}"
    done
  elif [[ ${pieces[F]} == *kpageflags* ]]; then
    echo "          ${pieces[F]}"
  fi
  echo
  printf '%-44s %10s %21s  %s\n' "command" "median s" "min - max s" "cache"
  row() {
    local label="$1" text="$2" line
    line="$(awk -v l="$label" '$1 == l' "$work/stats")"
    if [ -n "$line" ]; then
      read -r _ m lo hi <<<"$line"
      printf '%-44s %10.3f %10.3f - %-8.3f  %s\n' "$text" "$m" "$lo" "$hi" "$(cache_state "$label")"
    else
      printf '%-44s %10s %21s\n' "$text" n/a n/a
    fi
  }
  row cat "cat F >/dev/null"
  row TALVO01 "TALVO01 F (register + check file)"
  row cat-F1 "cat F1 >/dev/null"
  row TALVO02 "TALVO02 F1 (1 % changed)"
  row cat-F2 "cat F2 >/dev/null"
  row TALVO02-append "TALVO02 F2 (1 MiB appended)"
  row cp "cp --reflink=never F G"
  row cp-sync "cp --reflink=never F G && sync G"
  row TALVO03 "TALVO03 (rebuild F into F1)"
  row TALVO03-50 "TALVO03 (rebuild F into F3, 50 %)"
  row cat-F4 "cat F4 >/dev/null (4 KiB pieces)"
  row TALVO01-4k "TALVO01 F4 (4 KiB pieces)"
  row cat-F14 "cat F14 >/dev/null (4 KiB pieces)"
  row TALVO02-4k "TALVO02 F14 (4 KiB pieces)"
  row rdiff-signature "rdiff signature -b 512 F"
  row rdiff-delta "rdiff delta F.sig F1"
  row rdiff-delta-append "rdiff delta F.sig F2"
  row rdiff-patch "rdiff patch F F1.delta"
  if [ -n "$cold_ok" ]; then
    row cold-cat "cat F >/dev/null, cold"
    row cold-TALVO01 "TALVO01 F, cold"
    row cold-cp "cp --reflink=never F G, cold"
    row cold-TALVO03 "TALVO03, cold"
  else
    printf '%-44s %10s %21s  %s\n' "cold cache rows" n/a n/a "need root and drop_caches"
  fi
  for bytes in "${many_sizes[@]}"; do
    h="$(human_size "$bytes")"
    row "many$bytes-cat" "cat of 100 files of $h"
    row "many$bytes-TALVO01" "TALVO01 ALL, 100 files of $h"
    row "many$bytes-rdiff-signature" "rdiff signature loop, 100 files of $h"
    row "many$bytes-cat1" "cat of them, 1 % changed"
    row "many$bytes-TALVO02" "TALVO02 ALL, 1 % changed"
    row "many$bytes-rdiff-delta" "rdiff delta loop, 1 % changed"
  done
  for bytes in "${many_left_out[@]}"; do
    printf '%-44s %10s %21s  %s\n' "100 files of $(human_size "$bytes")" - - "left out: more than SIZE"
  done
  echo
  printf '%-44s %10s %10s %10s\n' "ratio of medians" "value" "target" ""
  ratio_row() {
    local text="$1" value="$2" op="${3:-}" bound="${4:-}"
    if [ -n "$op" ]; then
      printf '%-44s %10s %10s %10s\n' "$text" "$value" "$op $bound" "$(verdict "$value" "$op" "$bound")"
    else
      printf '%-44s %10s %10s\n' "$text" "$value" "-"
    fi
  }
  of() { ratio "$(median "$1")" "$(median "$2")"; }
  ratio_row "TALVO01 / cat F (2 MiB pieces)" "$(of TALVO01 cat)" "<=" 0.5
  ratio_row "TALVO02 / cat F1 (2 MiB pieces, 1 % changed)" "$(of TALVO02 cat-F1)" "<=" 0.6
  ratio_row "TALVO02 / cat F2 (1 MiB appended)" "$(of TALVO02-append cat-F2)" "<=" 0.9
  ratio_row "TALVO01 / cat F4 (4 KiB pieces)" "$(of TALVO01-4k cat-F4)" "<=" 0.43
  ratio_row "TALVO02 / cat F14 (4 KiB pieces)" "$(of TALVO02-4k cat-F14)" "<=" 0.49
  # The rebuild's targets are for a RAM disk (BENCH_DIR on tmpfs); on a disk
  # the durable write speed bounds it, and the copy that syncs is the
  # yardstick.
  ratio_row "TALVO03 / cp F (1 % changed)" "$(of TALVO03 cp)" "<=" 1.1
  ratio_row "TALVO03 / cp F (50 % changed)" "$(of TALVO03-50 cp)" "<=" 1.3
  ratio_row "TALVO03 / (cp F && sync G)" "$(of TALVO03 cp-sync)" "<=" 0.97
  if [ -n "$cold_ok" ]; then
    ratio_row "cold: TALVO01 / cat F" "$(of cold-TALVO01 cold-cat)" "<=" 1.05
    ratio_row "cold: TALVO03 / cp F" "$(of cold-TALVO03 cold-cp)" "<=" 1.05
  fi
  ratio_row "rdiff signature / TALVO01" "$(of rdiff-signature TALVO01)" ">=" 20
  ratio_row "rdiff delta / TALVO02 (1 % changed)" "$(of rdiff-delta TALVO02)" ">=" 20
  ratio_row "rdiff delta / TALVO02 (1 MiB appended)" "$(of rdiff-delta-append TALVO02-append)" ">=" 20
  ratio_row "rdiff patch / TALVO03" "$(of rdiff-patch TALVO03)" ">=" 2
  for bytes in "${many_sizes[@]}"; do
    h="$(human_size "$bytes")"
    if ((bytes == 10 << 10)); then
      ratio_row "$h x 100: TALVO01 ALL / cat" "$(of "many$bytes-TALVO01" "many$bytes-cat")" "<=" 3
    else
      ratio_row "$h x 100: TALVO01 ALL / cat" "$(of "many$bytes-TALVO01" "many$bytes-cat")"
    fi
    ratio_row "$h x 100: TALVO02 ALL / cat" "$(of "many$bytes-TALVO02" "many$bytes-cat1")"
    ratio_row "$h x 100: rdiff signature / TALVO01 ALL" "$(of "many$bytes-rdiff-signature" "many$bytes-TALVO01")"
    ratio_row "$h x 100: rdiff delta / TALVO02 ALL" "$(of "many$bytes-rdiff-delta" "many$bytes-TALVO02")"
  done
  echo
  printf '%-44s %12s %12s %8s\n' "change file against delta (bytes)" "VESKOR00.CHG" "rdiff delta" "ratio"
  printf '%-44s %12s %12s %8s\n' "F1 (1 % changed)" "$chg_size" "${delta_size:-n/a}" \
    "$(ratio "$chg_size" "${delta_size:-}")"
  printf '%-44s %12s %12s %8s\n' "F2 (1 MiB appended)" "$chg_append_size" "${delta_append_size:-n/a}" \
    "$(ratio "$chg_append_size" "${delta_append_size:-}")"
  echo
  printf '%-44s %12s %12s %10s\n' "peak RSS (KiB)" "$(human_size "$size")" "$(human_size $((16 * base))) sparse" "<= 32 MiB"
  rss_row() {
    local text="$1" a="$2" b="$3" v=-
    if [[ $a =~ ^[0-9]+$ ]]; then
      v=met
      ((a <= 32768)) || v="not met"
      [[ $b =~ ^[0-9]+$ ]] && ((b > 32768)) && v="not met"
    fi
    printf '%-44s %12s %12s %10s\n' "$text" "$a" "$b" "$v"
  }
  rss_row "TALVO01" "${rss[TALVO01]}" "$rss_sparse_1"
  rss_row "TALVO02 (sparse: $sparse_note)" "${rss[TALVO02]}" "$rss_sparse_2"
  rss_row "TALVO03" "${rss[TALVO03]}" "-"
  printf '%-44s %12s %12s\n' "rdiff signature" "${rss[rdiff-signature]:-n/a}" "-"
  printf '%-44s %12s %12s\n' "rdiff delta" "${rss[rdiff-delta]:-n/a}" "-"
  printf '%-44s %12s %12s\n' "rdiff patch" "${rss[rdiff-patch]:-n/a}" "-"
  echo
  printf '%-44s %10s %10s %10s %10s  %s\n' "sparse file, one run each" "cat s" "TALVO01 s" "GB/s" "s per GiB" "cache"
  for r in "${sparse_rows[@]}"; do
    read -r bytes cat_s t_s <<<"$r"
    printf '%-44s %10s %10s %10s %10s  %s\n' "$(human_size "$bytes")" "$cat_s" "$t_s" \
      "$(awk -v b="$bytes" -v t="$t_s" 'BEGIN { if (t > 0) printf "%.2f", b / t / 1e9; else print "n/a" }')" \
      "$(awk -v b="$bytes" -v t="$t_s" -v g="$GIB" 'BEGIN { printf "%.3f", t / (b / g) }')" \
      "$(cache_state "sparse$bytes")"
  done
  printf '%-44s %10s %10s\n' "TALVO02 on $(human_size $((16 * base))) sparse ($sparse_note)" "" "$sparse_t02"
  echo
  printf '%-44s %10s %10s %10s %10s\n' "sparse file rebuilt, KiB on disk (du)" "changed" "TALVO03" "cp" "ratio"
  printf '%-44s %10s %10s %10s %10s  %s\n' "$(human_size "$hole_bytes"), 5 % data, 1 % of blocks changed" \
    "$du_source" "$du_rebuilt" "$du_cp" "$(ratio "$du_rebuilt" "$du_cp")" \
    "$(verdict "$(ratio "$du_rebuilt" "$du_cp")" "<=" 1.05)"
}
