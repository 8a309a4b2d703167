#!/usr/bin/env bash
# Types every command of the README's quick start, in order, in a scratch
# home folder with the built programs on PATH, and compares what each prints
# (standard output and error together, as a terminal shows them once the
# marks have stopped) with the lines the README shows under it. Each command
# must end with status 0. Usage: quick_start_test.sh README BIN_DIR
set -uo pipefail
readme=$1
bin=$2
[[ -r $readme && -x $bin/TALVO01 ]] || {
  echo "usage: quick_start_test.sh README BIN_DIR" >&2
  exit 2
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The clone the quick start begins in: its build-demo/bin are the programs
# under test.
mkdir -p "$scratch/clone/build-demo" "$scratch/home"
ln -s "$(cd "$bin" && pwd)" "$scratch/clone/build-demo/bin"

# The section's code blocks: indented lines, with the empty lines between
# them that belong to a block.
section=$(sed -n '/^## Quick start/,/^## /p' "$readme" | sed '1d;$d')
commands=()
expected=()
prompts=()
current=-1
in_block=0
pending_blank=0
while IFS= read -r line; do
  if [[ $line == "    "* ]]; then
    text=${line:4}
    if [[ $text =~ ^([A-Za-z0-9_-]*)\$\ (.*)$ ]]; then
      current=$((current + 1))
      prompts[current]=${BASH_REMATCH[1]}
      commands[current]=${BASH_REMATCH[2]}
      expected[current]=""
    elif ((current >= 0)); then
      for ((; pending_blank > 0; pending_blank--)); do
        expected[current]+=$'\n'
      done
      expected[current]+="$text"$'\n'
    fi
    in_block=1
    pending_blank=0
  elif [[ -z $line && $in_block == 1 ]]; then
    pending_blank=$((pending_blank + 1))
  else
    in_block=0
    pending_blank=0
  fi
done <<<"$section"
((${#commands[@]} > 0)) || {
  echo "no commands found in the quick start of $readme" >&2
  exit 1
}

# What a terminal shows: a backspace steps back over a character, a carriage
# return goes to the start of the line; trailing blanks are not seen.
shown() {
  perl -e '
    local $/; my $bytes = <STDIN>;
    for my $line (split /\n/, $bytes, -1) {
      my @cells; my $at = 0;
      for my $c (split //, $line) {
        if ($c eq "\b") { $at-- if $at > 0 }
        elsif ($c eq "\r") { $at = 0 }
        else { $cells[$at++] = $c }
      }
      my $text = join "", map { defined $_ ? $_ : " " } @cells;
      $text =~ s/ +$//;
      print "$text\n";
    }'
}

failed=0
cd "$scratch/clone" || exit 1
export HOME="$scratch/home"
for i in "${!commands[@]}"; do
  command=${commands[i]}
  prompt=${prompts[i]}
  if [[ -n $prompt && $(basename "$PWD") != "$prompt" ]]; then
    echo "FAIL: '$prompt\$ $command' is typed in $(basename "$PWD")"
    failed=1
  fi
  out="$scratch/out.$i"
  status=0
  eval "$command" >"$out" 2>&1 || status=$?
  # Output that ends without a line feed leaves the prompt on its line.
  got=$(shown <"$out" | sed '${/^$/d}')
  want=$(printf '%s' "${expected[i]}" | sed '${/^$/d}')
  if [[ $status != 0 ]]; then
    echo "FAIL: '$command' ended with status $status"
    failed=1
  fi
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$command' printed something else than the README shows:"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") | sed 's/^/  /'
    failed=1
  else
    echo "ok: $prompt\$ $command"
  fi
done
exit $failed
