#!/usr/bin/env bash
# Shows the tool set at work on a few files, as a story for someone who has
# never seen it: two rounds of register, copy across, change, extract, carry
# and apply, with cmp proving after each round that both sides agree, and a
# change file refused by a copy it was not made for.
#
# Usage: tools/demo.sh [DIR]   DIR: an empty or new folder (default: a fresh
#                              one under $TMPDIR); nothing in it is removed.
# Installs what is missing first (as root on Debian; see tools/setup.sh) and
# builds the three programs in build-demo/ on every run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/setup.sh" demo ./tools/demo.sh

if [ $# -gt 1 ]; then
  echo "usage: tools/demo.sh [DIR]" >&2
  exit 2
fi
if [ $# = 1 ]; then
  work=$1
  if [ -e "$work" ] && { [ ! -d "$work" ] || [ -n "$(ls -A "$work")" ]; }; then
    echo "demo: '$work' is not an empty folder; give an empty or new one, or none" >&2
    exit 2
  fi
  mkdir -p "$work"
  work="$(cd "$work" && pwd)"
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/talvo-demo.XXXXXX")"
fi

build="$root/build-demo"
log="$build/build.log"
mkdir -p "$build"
printf '== Building TALVO01, TALVO02 and TALVO03 in %s\n' "$build"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVO_TESTS=OFF &&
  cmake --build "$build" --target TALVO01 TALVO02 TALVO03; } >"$log" 2>&1; then
  echo "demo: the build failed; the end of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
bin="$build/bin"

office="$work/office"
home="$work/home"
elsewhere="$work/elsewhere"
mkdir "$office" "$home" "$elsewhere"

# On a terminal the programs write there themselves and the mark spins. In a
# log only what a terminal would show at the end is kept: the last mark per
# file, and of a line a carriage return wrote over, the line that stays.
show() {
  perl -pe 's/ (?:\x08[|\/\\-])*\x08([|\/\\-])/$1/g;
    s/^[^\n]*\r(?=[^\n])//'
}

say() { printf '%s\n' "$@" | fold -s -w 78 | sed 's/ *$//'; }
step() { printf '\n== %s\n' "$1"; shift; [ $# = 0 ] || say "$@"; }
# Runs a program in a folder, shows its output and its exit status.
run() {
  local dir=$1 status=0
  shift
  printf '\n%s$ %s\n' "${dir#"$work"/}" "$*"
  if [ -t 1 ]; then
    (cd "$dir" && "$bin/$@") || status=$?
  else
    (cd "$dir" && "$bin/$@") 2>&1 | show || status=$?
  fi
  printf '[exit status %d]\n' "$status"
}
# Shows a shell command as typed in a folder, and runs it there.
type_in() {
  local dir=$1
  shift
  printf '\n%s$ %s\n' "${dir#"$work"/}" "$*"
  (cd "$dir" && eval "$@")
}
sides_agree() {
  local f
  for f in "$@"; do
    cmp "$office/$f" "$home/$f"
    printf '%-12s same on both sides (%s bytes)\n' "$f" "$(stat -c %s "$home/$f")"
  done
}
files="REPORT.TXT PRICES.DAT NIGHTLY.SH EVENTS.LOG"

say "The demo works in $work:" \
  "  office/     where the files are changed (TALVO01 and TALVO02 run here)" \
  "  home/       where a copy of them is kept up to date (TALVO03 runs here)" \
  "  elsewhere/  a copy that missed a round" \
  "Nothing there is removed at the end; look around, and remove the folder when done."

step "Round 1: four files in the office" \
  "A report, a price list, a script and an empty log."
seq -f 'Line %05g of the quarterly report, written before the changes.' 1 4000 >"$office/REPORT.TXT"
awk 'BEGIN { for (i = 1; i <= 300; i++) printf "item %04d  price %7.2f\n", i, i * 1.25 }' >"$office/PRICES.DAT"
printf '#!/bin/sh\necho "nightly job"\n' >"$office/NIGHTLY.SH"
chmod 755 "$office/NIGHTLY.SH"
: >"$office/EVENTS.LOG"
(cd "$office" && ls -l $files)

step "TALVO01 registers each file and takes its snapshot" \
  "Each file gets an entry in VESKOR.REG with a check name VESKORnn, a check file VESKORnn.CHK with a short signature of every 512-byte block, and beside it a digest file VESKORnn.SUM. These stay in the office."
for f in $files; do run "$office" TALVO01 "$f"; done

step "The copy at home starts as the office has it" \
  "Once, by any means (here cp): the files and VESKOR.REG. From now on only change files travel. elsewhere/ gets a copy of the report too, and then misses round 1."
type_in "$office" cp -p "$files" VESKOR.REG ../home/
type_in "$office" cp -p REPORT.TXT VESKOR.REG ../elsewhere/

step "Work in the office" \
  "The report is edited in the middle, the log grows, the price list shrinks; the script stays as it was."
printf 'THIS LINE WAS REWRITTEN IN THE OFFICE.' | dd of="$office/REPORT.TXT" bs=1 seek=100000 conv=notrunc status=none
seq -f 'event %g happened' 1 200 >>"$office/EVENTS.LOG"
truncate -s 5000 "$office/PRICES.DAT"
(cd "$office" && ls -l $files)

step "TALVO02 ALL writes a change file for every registered file that changed" \
  "Each result line gives the file's size, the change file's size and the difference. A changed or new block travels whole, with a 3-byte header; an unchanged block is the header alone. So the log, all of it new, gets a change file a little larger than itself, and the report, with one block changed, a small one. The script did not change: 'No change!', and no change file."
run "$office" TALVO02 ALL
(cd "$office" && ls -l VESKOR*.CHG)

step "Carry the change files home; TALVO03 ALL applies them" \
  "For each file TALVO03 builds the new contents beside the copy, from it and the change file, checks them against the change file's seal, and only then gives them the file's name; the contents before stay as VESKORnn.OLD." \
  "\"Cannot open file 'VESKOR02.CHG'. No change for 'NIGHTLY.SH'.\" is the normal outcome for a file that had no changes: there is no change file to apply, and the copy stays."
type_in "$office" cp VESKOR*.CHG ../home/
run "$home" TALVO03 ALL

step "Both sides agree" "cmp compares the office's files with the copies at home byte for byte."
# shellcheck disable=SC2086 # one word per file
sides_agree $files

step "Before the next round: clean up" \
  "At home: the old files and the applied change files go (TALVO03 never replaces an existing VESKORnn.OLD, so the next apply would stop there). In the office: TALVO01 ALL takes the next snapshot, so that the next change files hold only what changes from now on."
type_in "$home" rm VESKOR*.OLD VESKOR*.CHG
run "$office" TALVO01 ALL

step "Round 2: more work in the office" \
  "The report gets a last line, the script a new command."
echo 'A line added in the second round.' >>"$office/REPORT.TXT"
printf 'echo "and a second step"\n' >>"$office/NIGHTLY.SH"
run "$office" TALVO02 ALL

step "Carry and apply again"
type_in "$office" cp VESKOR*.CHG ../home/
run "$home" TALVO03 ALL

step "Both sides agree again"
# shellcheck disable=SC2086 # one word per file
sides_agree $files

step "A change file applied to the wrong copy" \
  "elsewhere/ still holds the report as it was before round 1. Round 2's change file for the report was made for the contents after round 1, so rebuilt from this copy it would give a report that is neither. The change file is sealed with the contents it was made for: TALVO03 must refuse it here and leave the copy as it was."
type_in "$elsewhere" cp -p REPORT.TXT ../REPORT.before
type_in "$elsewhere" cp ../office/VESKOR00.CHG .
run "$elsewhere" TALVO03 REPORT.TXT
wrong_copy_kept=0
if type_in "$elsewhere" cmp REPORT.TXT ../REPORT.before; then
  echo "the wrong copy is left as it was: the same bytes as before the apply"
  wrong_copy_kept=1
else
  echo "the wrong copy was CHANGED: this build applies a change file to contents it was not made for"
fi

if [ "$wrong_copy_kept" = 1 ]; then
  step "Done" "Everything is still in $work."
else
  step "Failed" "The wrong copy was not refused. Everything is still in $work."
  exit 1
fi
