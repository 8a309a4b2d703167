#!/usr/bin/env bash
# Drives the bash completion the way bash does (COMP_LINE, COMP_POINT,
# COMP_WORDS, COMP_CWORD) in a temporary directory with a sample register,
# and compares COMPREPLY with the names expected. Usage: completion_test.sh
# [completion file]; it defaults to the one in the source tree.
set -uo pipefail
script=${1:-$(cd "$(dirname "$0")/../.." && pwd)/completion/talvo}
[[ -r $script ]] || { echo "cannot read $script" >&2; exit 2; }

passed=0 failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Programs of these names on PATH that leave a mark: the completion must never
# run them (a run of TALVO01 rewrites the register).
mkdir "$work/bin"
for p in TALVO01 TALVO02 TALVO03; do
  printf '#!/bin/sh\ntouch "%s/ran-%s"\n' "$work" "$p" >"$work/bin/$p"
  chmod 755 "$work/bin/$p"
done
PATH="$work/bin:$PATH"

# shellcheck source=/dev/null
source "$script"

# Completes `line` (cursor at its end) for the command that begins it and
# prints COMPREPLY sorted, one per line.
complete_line() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _talvo_complete "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# Compares one result with its expectation ("|" separates expected names).
check() {
  local group=$1 label=$2 expected=$3 got=$4
  expected=$(tr '|' '\n' <<<"$expected" | sed '/^$/d' | LC_ALL=C sort)
  if [[ $got == "$expected" ]]; then
    ((passed++))
  else
    ((failed++))
    printf 'FAIL %s: %s\n  expected: %s\n  got:      %s\n' "$group" "$label" \
      "${expected//$'\n'/|}" "${got//$'\n'/|}"
  fi
}

# Runs a table of "line => expected" rows in the current directory.
run_table() {
  local group=$1 row line expected
  shift
  for row in "$@"; do
    line=${row%% => *}
    expected=${row#* => }
    check "$group" "[$line]" "$expected" "$(complete_line "$line")"
  done
}

crlf() { printf '%s\r\n' "$@"; }

# --- one side with a register, a few files and change files -------------
side="$work/side"
mkdir "$side"
cd "$side" || exit 2
crlf 'ORDERS.TXT  VESKOR00' \
  'my file.txt VESKOR01' \
  'TWELVECHARSXVESKOR02' \
  'a:b         VESKOR03' \
  'sub/NOTE.TXTVESKOR04' \
  'EVIL        ../x/VES' \
  'ORDERS.TXT  VESKOR06' \
  'LONGCHECK   VESKOR07EXTRA' \
  '  LEAD      VESKOR08' \
  'FFFFFFFF' \
  'AFTEREND    VESKOR09' >VESKOR.REG
cp VESKOR.REG "$work/register.before"
touch ORDERS.TXT 'my file.txt' TWELVECHARSX a:b 'trailing ' \
  THIRTEENCHARS .hidden VESKOR00.CHK VESKOR00.SUM VESKOR.REG.a1b2c3 NEW.DAT \
  VESKOR01.CHG VESKOR07.CHG VESKOR06.CHG VESKOR04.CHG VESKOR00.OLD \
  VESKOR00.NEW veskor.txt .VESKOR00.CHK FFFFFFFF.BIN
mkdir DIRECTORY
printf 'x' >$'ctl\tname'

run_table "TALVO01 offers registrable files of this directory and ALL" \
  'TALVO01  => ALL|ORDERS.TXT|my file.txt|TWELVECHARSX|a:b|NEW.DAT' \
  'TALVO01 N => NEW.DAT' \
  'TALVO01 . => .hidden' \
  'TALVO01 A => ALL' \
  'TALVO01 VESKOR => ' \
  'TALVO01 v => ' \
  'TALVO01 .V => ' \
  'TALVO01 F => ' \
  'TALVO01 DIR => ' \
  'TALVO01 THIR => '

run_table "TALVO02 offers ALL and the usable register entries" \
  'TALVO02  => ALL|ORDERS.TXT|my file.txt|TWELVECHARSX|a:b|LONGCHECK|  LEAD' \
  'TALVO02 TW => TWELVECHARSX' \
  'TALVO02 AFTER => ' \
  'TALVO02 sub => ' \
  'TALVO02 EVIL => ' \
  'TALVO02 al => '

run_table "TALVO03 offers ALL and the entries whose change file waits" \
  'TALVO03  => ALL|my file.txt|LONGCHECK' \
  'TALVO03 O => ' \
  'TALVO03 m => my file.txt'

run_table "names with blanks, quotes and word breaks" \
  'TALVO02 my => my file.txt' \
  'TALVO02 my\ f => my file.txt' \
  'TALVO02 "my f => my file.txt' \
  "TALVO02 'my => my file.txt" \
  'TALVO02 my\ x => ' \
  'TALVO02 a: => b' \
  'TALVO02 a:b => b' \
  'TALVO01 a: => b' \
  'TALVO02 "a: => a:b' \
  'TALVO02 \ \  =>   LEAD'

run_table "--help and --version only for a word that begins with -" \
  'TALVO01 - => --help|--version' \
  'TALVO02 --h => --help' \
  'TALVO03 --v => --version' \
  'TALVO01 --x => '

run_table "only the first argument completes" \
  'TALVO02 ORDERS.TXT  => ' \
  'TALVO02 ORDERS.TXT O => ' \
  'TALVO03 "my file.txt"  => ' \
  'TALVO02 ALL  => '

# Bash leaves COMP_LINE unset when a function is called by hand; the words
# alone must do.
# Completes from COMP_WORDS and COMP_CWORD alone, COMP_LINE unset.
complete_words() {
  unset COMP_LINE COMP_POINT
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _talvo_complete "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}
check "the words alone" "first word" "TWELVECHARSX" "$(complete_words TALVO02 TW)"
check "the words alone" "second word" "" "$(complete_words TALVO02 ORDERS.TXT O)"
check "the words alone" "a command typed with its path" "ALL|my file.txt|LONGCHECK" \
  "$(complete_words ./bin/TALVO03 '')"

# The user's glob options neither change the names nor are left changed.
saved=$(shopt -p dotglob failglob nocaseglob nullglob)
shopt -s dotglob failglob nocaseglob
shopt -u nullglob
before=$(shopt -p dotglob failglob nocaseglob nullglob)
check "shell options" "TALVO01 under dotglob, failglob, nocaseglob" \
  'ALL|ORDERS.TXT|my file.txt|TWELVECHARSX|a:b|NEW.DAT' "$(complete_line 'TALVO01 ')"
complete_line 'TALVO01 ' >/dev/null
check "shell options" "options restored" "$before" \
  "$(shopt -p dotglob failglob nocaseglob nullglob)"
eval "$saved"

check "never runs the programs" "no program started" "" \
  "$(ls "$work" | grep '^ran-' || true)"
check "never runs the programs" "register unchanged" "same" \
  "$(cmp -s VESKOR.REG "$work/register.before" && echo same)"

# --- letters of more than one byte, in a UTF-8 locale ---------------------
# The register's field holds 12 bytes: a name of 12 letters and 13 bytes does
# not fit, and a register line is read by bytes.
if locale -a 2>/dev/null | grep -qix 'C.utf-\?8'; then
  utf8="$work/utf8"
  mkdir "$utf8"
  cd "$utf8" || exit 2
  crlf $'B\xc3\xbcro.txt   VESKOR00' $'\xc3\x9cbersich.mdVESKOR01' \
    'FFFFFFFF' >VESKOR.REG
  touch $'\xc3\x9cbersicht.md' $'\xc3\x9cbersich.md' $'B\xc3\xbcro.txt'
  LC_ALL=C.UTF-8 run_table "letters of more than one byte" \
    $'TALVO01 \xc3\x9c => \xc3\x9cbersich.md' \
    $'TALVO02  => ALL|B\xc3\xbcro.txt|\xc3\x9cbersich.md'
else
  echo "skipped the UTF-8 rows: no C.UTF-8 locale here"
fi

# --- registers of other shapes -----------------------------------------
other="$work/other"
mkdir "$other"
cd "$other" || exit 2

run_table "no register" \
  'TALVO02  => ALL' \
  'TALVO03  => ALL'

: >VESKOR.REG
run_table "an empty register" 'TALVO02  => ALL'

printf 'DATA.DBF    VESKOR00\nREPORT.TXT  VESKOR01\nFFFFFFFF\n' >VESKOR.REG
touch VESKOR01.CHG
run_table "bare line feeds read like CR LF" \
  'TALVO02  => ALL|DATA.DBF|REPORT.TXT' \
  'TALVO03  => ALL|REPORT.TXT'

printf 'DATA.DBF    VESKOR00\r\nREPORT.TXT  VESKOR01' >VESKOR.REG
run_table "no end mark and no last line feed" \
  'TALVO02  => ALL|DATA.DBF|REPORT.TXT' \
  'TALVO03  => ALL|REPORT.TXT'

printf 'DATA.DBF    VESKOR00\r\nHALF' >VESKOR.REG
run_table "a last line without check name" 'TALVO02  => ALL|DATA.DBF'

# Lines typed by hand that the programs refuse are not offered either.
crlf 'DATA.DBF    VESKOR00' 'NOTES.TXT   REPORT01' 'veskor01.chkVESKOR01' \
  'LOWER.TXT   veskor02' 'FFFFFFFF' >VESKOR.REG
touch REPORT01.CHG VESKOR01.CHG veskor02.CHG
run_table "check names other than VESKOR and two digits, and the tool set's names" \
  'TALVO02  => ALL|DATA.DBF' \
  'TALVO03  => ALL'
rm -f REPORT01.CHG VESKOR01.CHG veskor02.CHG

# Control characters, C1 ones too (CSI is C2 9B, or 9B alone), are refused
# by the programs and never offered; a letter whose bytes hold 0x9C is one.
crlf 'DATA.DBF    VESKOR00' $'CSI\xc2\x9b2J    VESKOR01' $'LONE\x9b2J    VESKOR02' \
  $'B\xc3\x9cRO.TXT   VESKOR03' 'FFFFFFFF' >VESKOR.REG
touch $'CSI\xc2\x9b2J' $'LONE\x9b2J' $'B\xc3\x9cRO.TXT'
run_table "C1 controls in names" \
  "TALVO02  => ALL|DATA.DBF|B"$'\xc3\x9c'"RO.TXT" \
  "TALVO01 B => B"$'\xc3\x9c'"RO.TXT" \
  'TALVO01 C => ' \
  'TALVO01 L => '
rm -f $'CSI\xc2\x9b2J' $'LONE\x9b2J' $'B\xc3\x9cRO.TXT'

# 100 entries fill the register: a 101st line is never read.
for ((i = 0; i < 101; i++)); do
  printf 'F%03d        VESKOR%02d\r\n' "$i" "$((i % 100))"
done >VESKOR.REG
expected=ALL
for ((i = 0; i < 100; i++)); do expected+=$(printf '|F%03d' "$i"); done
run_table "a full register" "TALVO02  => $expected"

# A line that holds only a name: its check name is read from the next line, as
# the programs read it.
crlf 'ELEVENCHARS' 'VESKOR05' 'DATA.DBF    VESKOR00' 'SHORT' 'VESKOR06' 'FFFFFFFF' >VESKOR.REG
rm -f ./*.CHG
touch VESKOR06.CHG
run_table "lines that hold only a name" \
  'TALVO02  => ALL|ELEVENCHARS|DATA.DBF|SHORT' \
  'TALVO03  => ALL|SHORT'

crlf 'ORDERS.TXT  VESKOR00' 'FFFFFFFFXYZ VESKOR01' 'LOST        VESKOR02' 'FFFFFFFF' >VESKOR.REG
run_table "a name that begins with the end mark ends the register" \
  'TALVO02  => ALL|ORDERS.TXT'

chmod 000 VESKOR.REG
if [[ -r VESKOR.REG ]]; then
  echo "skip: unreadable register (the test runs with rights that read any file)"
else
  run_table "an unreadable register" 'TALVO02  => ALL'
fi
chmod 644 VESKOR.REG

printf '%d passed, %d failed\n' "$passed" "$failed"
((failed == 0))
