#!/usr/bin/env bash
# The whole road of a few files: register them on one side, copy them to the
# other, change them, extract the changes, carry the change files across,
# apply them there, and show with cmp that both sides agree.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/bin"
if [ ! -x "$bin/TALVO01" ] || [ ! -x "$bin/TALVO02" ] || [ ! -x "$bin/TALVO03" ]; then
  echo "== building the tool set"
  cmake --preset default >/dev/null
  cmake --build --preset default >/dev/null
fi

work="${1:-$root/demo}"
rm -rf "$work"
mkdir -p "$work/office" "$work/home"
office="$work/office"
home="$work/home"

step() { printf '\n== %s\n' "$*"; }
run() {
  local dir="$1"; shift
  printf '\n$ (cd %s && %s)' "${dir#"$work"/}" "$*"
  local status=0
  (cd "$dir" && "$bin/$@") || status=$?
  printf '[exit status %d]\n' "$status"
}

step "Four files in the office: a report, a price list, a script and an empty log"
seq -f 'Line %05g of the quarterly report, written before the changes.' 1 4000 >"$office/REPORT.TXT"
awk 'BEGIN { for (i = 1; i <= 300; i++) printf "item %04d  price %7.2f\n", i, i * 1.25 }' >"$office/PRICES.DAT"
printf '#!/bin/sh\necho "nightly job"\n' >"$office/NIGHTLY.SH"
chmod 755 "$office/NIGHTLY.SH"
: >"$office/EVENTS.LOG"
ls -l "$office"

step "Register them and write their check files"
for f in REPORT.TXT PRICES.DAT NIGHTLY.SH EVENTS.LOG; do run "$office" TALVO01 "$f"; done

step "The copy at home starts as the office had it"
cp -p "$office"/REPORT.TXT "$office"/PRICES.DAT "$office"/NIGHTLY.SH "$office"/EVENTS.LOG "$office"/VESKOR.REG "$home/"

step "Work in the office: edit the report in the middle, grow the log, shrink the price list"
printf 'THIS LINE WAS REWRITTEN IN THE OFFICE.' | dd of="$office/REPORT.TXT" bs=1 seek=100000 conv=notrunc status=none
seq -f 'event %g happened' 1 200 >>"$office/EVENTS.LOG"
truncate -s 5000 "$office/PRICES.DAT"
ls -l "$office"

step "Extract the changes of every registered file"
run "$office" TALVO02 ALL
ls -l "$office"/VESKOR*.CHG

step "Carry the change files home and apply them"
cp "$office"/VESKOR*.CHG "$home/"
run "$home" TALVO03 ALL

step "Both sides agree"
for f in REPORT.TXT PRICES.DAT NIGHTLY.SH EVENTS.LOG; do
  cmp "$office/$f" "$home/$f"
  printf '%-12s same on both sides (%s bytes)\n' "$f" "$(stat -c %s "$home/$f")"
done
ls -l "$home"
