#!/usr/bin/env bash
# Types the README's Install section, as it stands, in a bare Debian 12 root
# made with debootstrap (minbase: no compiler, no man, no completion), as
# root, in a copy of this clone; then checks what a new user gets: TALVO01
# from PATH, `man TALVO01` finding its page, and bash completion loading for
# TALVO01 in a new login shell. Needs root and Debian's package mirror (set
# MIRROR to use another); skips with the reason where either is missing.
# Takes a few minutes and about a gigabyte under ${TMPDIR:-/var/tmp}.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
mirror=${MIRROR:-http://deb.debian.org/debian}
suite=bookworm

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
skip() { printf 'skip: %s\n' "$*"; exit 0; }

[ "$(id -u)" = 0 ] || skip "not root, so no bare root can be made (debootstrap and chroot need root)"
if ! command -v debootstrap >/dev/null 2>&1; then
  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap; } \
    >/dev/null 2>&1 || skip "debootstrap is not installed and apt-get cannot install it"
fi
# debootstrap fetches with wget, so wget is there to ask the mirror first.
wget -q -T 20 -t 2 -O /dev/null "$mirror/dists/$suite/Release" ||
  skip "the package mirror $mirror cannot be reached"

# The Install section's indented lines, as packaging/check.sh reads them.
block=$(sed -n '/^## Install/,/^## /s/^    //p' "$src/README.md")
[ -n "$block" ] || fail "the README has no Install block"

scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/bare-root.XXXXXX")
root="$scratch/root"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  # Never remove through a mount that is still there: /dev is the machine's.
  if grep -qF " $scratch/" /proc/mounts; then
    echo "left $scratch in place: something is still mounted under it" >&2
  else
    rm -rf --one-file-system "$scratch"
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

started=$(date +%s)
step "debootstrap --variant=minbase $suite (mirror $mirror)"
if ! debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$scratch/debootstrap.log" 2>&1; then
  tail -n 20 "$scratch/debootstrap.log"
  # A mirror that answered the probe but fails half way is a failure of the
  # machine's network, not of the README.
  grep -qi 'failed to download\|couldn.t download\|unable to connect\|temporary failure' \
    "$scratch/debootstrap.log" && skip "the package mirror stopped answering during debootstrap"
  fail "debootstrap"
fi
echo "bare root in $(($(date +%s) - started)) s, $(du -sm --one-file-system "$root" | cut -f1) MB"

# What the root lacks to reach the mirror and run apt's installs.
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" && mounted+=("$root/dev/pts")

# The clone as a user has it: every file git knows of, as it is now in the
# worktree, without build folders.
clone=/root/talvo
mkdir -p "$root$clone"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -xf - -C "$root$clone"

# Inside the root: root's login environment, nothing of this machine's.
inside() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

installed() {
  # shellcheck disable=SC2016 # dpkg-query's format, not the shell's
  inside dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed
}

# The premise: nothing of what the block installs is there yet.
for p in g++ cmake man-db bash-completion; do
  ! installed "$p" || fail "the bare root already holds $p"
done

step "The README's Install block, typed as root in $clone"
sed 's/^/  # /' <<<"$block"
typed=$(date +%s)
# A user answers apt's questions with yes.
if ! inside bash -euo pipefail -c "cd $clone && $block" >"$scratch/install.log" 2>&1 < <(yes); then
  tail -n 40 "$scratch/install.log"
  fail "the README's Install block failed in a bare root"
fi
grep '^setup: installing' "$scratch/install.log" || fail "tools/setup.sh installed nothing in a bare root"
for p in man-db bash-completion; do
  installed "$p" || fail "the Install block leaves $p out"
done
echo "typed in $(($(date +%s) - typed)) s; apt install brought man-db and bash-completion"

step "TALVO01 from PATH"
[ "$(inside bash -c 'command -v TALVO01')" = /usr/bin/TALVO01 ] || fail "TALVO01 is not on PATH as /usr/bin/TALVO01"
inside TALVO01 --version || fail "TALVO01 --version"

step "man TALVO01"
found=$(inside man -w TALVO01) || fail "man finds no page for TALVO01"
[ "$found" = /usr/share/man/man1/TALVO01.1.gz ] || fail "man -w TALVO01 finds $found"
inside env MANPAGER=cat MANWIDTH=80 man TALVO01 2>/dev/null | grep -q '^NAME' ||
  fail "man TALVO01 shows no page"
echo "$found"

step "bash completion for TALVO01 in a new login shell"
# What a Tab press does first: bash-completion loads the program's file by
# its name.
loaded=$(inside bash -lic '__load_completion TALVO01 && complete -p TALVO01' 2>/dev/null) ||
  fail "a new login shell loads no completion for TALVO01"
grep -q _talvo_complete <<<"$loaded" || fail "the completion loaded for TALVO01 is: $loaded"
echo "$loaded"

step "Bare root checked in $(($(date +%s) - started)) s, $(du -sm --one-file-system "$root" | cut -f1) MB at the end"
