#!/usr/bin/env bash
# Writes the seed corpora under tests/fuzz/corpus/ from real runs of the
# built programs (build/bin, or the folder given) on small files: a file
# registered, changed in the ways that matter at block edges, its check file
# and change file taken as they are, and a few damaged on purpose.
#   applier:   16-bit old length (low byte first), old contents, change file
#   extractor: 16-bit check length (low byte first), check file, new contents
#   register:  VESKOR.REG as it is
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:-$here/../../build/bin}"
bin="$(cd "$bin" && pwd)"
corpus="$here/corpus"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }
seed() {  # seed TARGET NAME FIRST REST
  le16 "$(stat -c %s "$3")" >"$corpus/$1/$2"
  cat "$3" "$4" >>"$corpus/$1/$2"
}
bytes() { head -c "$1" /dev/urandom; }  # fresh contents of the given size
quiet() { "$@" >/dev/null 2>&1 || true; }

rm -rf "$corpus"
mkdir -p "$corpus/applier" "$corpus/extractor" "$corpus/register"

# case NAME OLD-SIZE EDIT: register a file of OLD-SIZE bytes, edit it with
# EDIT (a shell command on F), extract and keep what the programs wrote.
case_of() {
  local name="$1" size="$2" edit="$3" d="$work/$1"
  mkdir -p "$d"
  (
    cd "$d"
    bytes "$size" >F
    cp F OLD
    quiet "$bin/TALVO01" F
    eval "$edit"
    quiet "$bin/TALVO02" F
    [ -f VESKOR00.CHG ] || : >VESKOR00.CHG
  )
  seed applier "$name" "$d/OLD" "$d/VESKOR00.CHG"
  seed extractor "$name" "$d/VESKOR00.CHK" "$d/F"
}

# The worked examples: 1,300 bytes, block 1 changed and 512 bytes added;
# block 0 kept and cut to 700 bytes.
case_of grown 1300 'bytes 512 | dd of=F bs=512 seek=1 conv=notrunc 2>/dev/null; bytes 512 >>F'
case_of shrunk 1300 'truncate -s 700 F; bytes 188 | dd of=F bs=1 seek=512 conv=notrunc 2>/dev/null'
case_of from_empty 0 'bytes 600 >F'
case_of one_byte_more 1024 'bytes 1 >>F'
case_of shrunk_in_last_block 1300 'truncate -s 1200 F'
case_of shrunk_by_a_block 1536 'truncate -s 1024 F'
case_of emptied 700 ': >F'
case_of unchanged 1537 ':'
case_of middle_byte 5120 'printf x | dd of=F bs=1 seek=2600 conv=notrunc 2>/dev/null'
case_of rewritten 2048 'bytes 2100 >F'

# Change files no extractor writes: an unknown kind, damage of every sort.
d="$work/hand"
mkdir -p "$d"
bytes 1300 >"$d/OLD"
printf '\x05\x11\x22\x03\x00\x02' >"$d/kind5"
printf '\x09\x00\x00' >"$d/end_first"
printf '\x03\x00' >"$d/cut_header"
{ printf '\x01\x00\x02'; bytes 100; } >"$d/cut_data"
{ printf '\x02\x01\x02'; bytes 513; } >"$d/too_long"
printf '\x03\x00\x02\x03\x00\x02\x03\x00\x02' >"$d/keep_past_old"
for c in kind5 end_first cut_header cut_data too_long keep_past_old; do
  seed applier "$c" "$d/OLD" "$d/$c"
done
# Check files cut short: 1, 2, 3 and 5 bytes.
for n in 1 2 3 5; do
  head -c "$n" "$work/grown/VESKOR00.CHK" >"$d/check$n"
  seed extractor "check_of_$n" "$d/check$n" "$work/grown/F"
done

# Registers: the two-entry example, as the programs write it, and the
# shapes a register takes when written by other means.
(
  cd "$work/grown"
  touch REPORT.TXT ABCDEFGHIJKL
  quiet "$bin/TALVO01" REPORT.TXT
  quiet "$bin/TALVO01" ABCDEFGHIJKL
)
cp "$work/grown/VESKOR.REG" "$corpus/register/three_entries"
printf 'FFFFFFFF\r\n' >"$corpus/register/empty"
: >"$corpus/register/no_bytes"
printf 'DATA.DBF    VESKOR00\nREPORT.TXT  VESKOR01\nFFFFFFFF\n' >"$corpus/register/bare_lf"
printf 'DATA.DBF    VESKOR00\r\nREPORT.TXT  VESKOR01' >"$corpus/register/no_end_mark"
printf 'DATA.DBF    VESKOR00\r\nREPORT.TXT  ' >"$corpus/register/no_check_name"
printf 'DATA.DBF    VESKOR00XYZ\r\nREPORT.TXT  VESKOR01\r\nFFFFFFFF\r\n' >"$corpus/register/long_check_name"
printf 'DA\0A.DBF    VESKOR00\r\nFFFFFFFF\r\n' >"$corpus/register/nul"
printf 'DATA.DBF    VESKOR00\rREPORT.TXT  VESKOR01\r\nFFFFFFFF\r\n' >"$corpus/register/cr_alone"
printf 'dir/DATA.DBFVESKOR00\r\nDATA.DBF    ../ESK00\r\nFFFFFFFF\r\n' >"$corpus/register/slashes"
printf 'FFFFFFFFDATAVESKOR00\r\nDATA.DBF    VESKOR01\r\nFFFFFFFF\r\n' >"$corpus/register/end_mark_name"
{
  for i in $(seq 0 100); do printf 'FILE%03d.DAT VESKOR%02d\r\n' "$i" $((i % 100)); done
  printf 'FFFFFFFF\r\n'
} >"$corpus/register/hundred_and_one"
echo "seeds written to $corpus"
