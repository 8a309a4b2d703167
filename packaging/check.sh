#!/usr/bin/env bash
# Builds the Release packages by the README's own commands and checks what a
# user gets from them: the install layout, the manual pages (no groff
# warning, no broken quoting), lintian on the .deb (no tag at all, hardening included), the control
# fields, the .deb installed with dpkg into a scratch root, its programs run
# from PATH on a sample file, man finding every page there (`man talvo` the
# overview), and the installed bash completion.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

step "The README's package route: the commands of its Install section"
# The indented lines of the section, typed as they stand, but the install
# itself, which is tried below in a scratch root.
route=$(sed -n '/^## Install/,/^## /s/^    //p' "$root/README.md")
install_line=$(grep '^apt install ' <<<"$route") || fail "the README names no apt install"
# A bare system has none of the build's packages: the block begins by
# installing them, and names what shows the manual pages and completion.
[ "$(head -n 1 <<<"$route")" = "./tools/setup.sh package" ] ||
  fail "the README's Install block does not begin with ./tools/setup.sh package"
for wanted in man-db bash-completion; do
  sed -n '/^## Install/,/^## /p' "$root/README.md" | grep -q "$wanted" ||
    fail "the README's Install section does not name $wanted"
done
deb_named=$(awk '{ print $3 }' <<<"$install_line")
build=$(cd "$root" && dirname "$(realpath -m "$deb_named")")
[ -n "$(grep -v '^apt install ' <<<"$route")" ] || fail "the README's Install section has no build commands"
rm -f "$build"/talvo_*.deb "$build"/talvo-*.tar.gz
grep -v '^apt install ' <<<"$route" | sed 's/^/  $ /'
(cd "$root" && bash -euo pipefail -c "$(grep -v '^apt install ' <<<"$route")") >"$scratch/route.log" 2>&1 ||
  { cat "$scratch/route.log"; fail "the README's package route"; }
if grep -n 'CMake Warning\|CMake Error\|CPackDeb.*not available' "$scratch/route.log"; then
  fail "the README's package route warned"
fi
deb=$(cd "$root" && realpath "$deb_named") || fail "the route made no $deb_named"
[ -f "$deb" ] || fail "the route made no $deb_named"
# The .tar.gz from the same build.
(cd "$build" && cpack -G TGZ >/dev/null)
tgz=$(ls "$build"/talvo-*.tar.gz)
echo "$deb"
echo "$tgz"

step "Install layout"
expected="bin/TALVO01
bin/TALVO02
bin/TALVO03
share/bash-completion/completions/TALVO01
share/bash-completion/completions/TALVO02
share/bash-completion/completions/TALVO03
share/doc/talvo/README.md
share/doc/talvo/changelog.gz
share/doc/talvo/copyright
share/man/man1/TALVO01.1.gz
share/man/man1/TALVO02.1.gz
share/man/man1/TALVO03.1.gz
share/man/man5/veskor.5.gz
share/man/man7/talvo.7.gz"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
got=$(cd "$scratch/prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$expected" ] || fail "cmake --install gave
$got"
got=$(tar -tzf "$tgz" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort)
[ "$got" = "$expected" ] || fail "the .tar.gz holds
$got"
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | LC_ALL=C sort)
[ "$got" = "$expected" ] || fail "the .deb holds
$got"
for page in "$scratch"/prefix/share/man/man*/*.gz; do
  gzip -t "$page" || fail "$page is not gzip"
done
echo "same files in the install, the .tar.gz and the .deb"

step "Manual pages: groff -man -ww -z, quoting and lexgrog"
for page in "$root"/man/*.[157]; do
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "groff warns on $page:
$warnings"
  # A quote inside a macro argument that groff took as text shows as "".
  rendered=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
  broken=$(grep -n '""' <<<"$rendered") && fail "broken quoting in $page:
$broken"
  lexgrog "$page" || fail "lexgrog cannot read the NAME of $page"
done

step "The .deb: control fields and lintian"
[ "$(dpkg-deb -f "$deb" Package)" = talvo ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "section"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q 'libc6' <<<"$depends" || fail "no dependencies from dpkg-shlibdeps"
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Recommends: $recommends"
for wanted in man-db bash-completion; do
  grep -qw "$wanted" <<<"$recommends" || fail "the .deb does not recommend $wanted"
done
if readelf -d "$build/bin/TALVO01" | grep -q 'libxxhash'; then
  grep -q 'libxxhash' <<<"$depends" || fail "the programs link libxxhash, the .deb does not depend on it"
fi
# One maintainer, the same in the control file, the copyright and the changelog.
maintainer=$(dpkg-deb -f "$deb" Maintainer)
echo "Maintainer: $maintainer"
case $maintainer in
  *example.* | *.invalid* | *localhost* | "") fail "placeholder maintainer: $maintainer" ;;
esac
grep -qxF "Upstream-Contact: $maintainer" "$root/packaging/copyright" || fail "copyright names another contact"
grep -q "^ -- $maintainer  " "$root/packaging/changelog" || fail "changelog names another maintainer"
grep -qx 'License: Expat' "$root/packaging/copyright" || fail "copyright: not the MIT (Expat) licence"
# The pages name the package's version.
version=$(dpkg-deb -f "$deb" Version)
for page in "$root"/man/*.[157]; do
  head -n 1 "$page" | grep -qF "\"talvo $version\"" || fail "$page does not name talvo $version"
done
for f in TALVO01 TALVO02 TALVO03; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/bin/$f" >"$scratch/$f"
  readelf -S "$scratch/$f" | grep -q '\.comment' && fail "$f keeps its .comment section"
done
# Any tag fails, information tags too: the hardening ones are of that level.
lintian --fail-on error,warning,info --display-info --tag-display-limit 0 "$deb" ||
  fail "lintian"

step "dpkg installs the .deb into a scratch root"
dpkg_root="$scratch/root"
mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates"
: >"$dpkg_root/var/lib/dpkg/status"
# The scratch root has no libc6 of its own: its dependency is the machine's.
dpkg --root="$dpkg_root" --force-depends --force-not-root --force-script-chrootless \
  --log=/dev/null --install "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg --install"; }
dpkg --root="$dpkg_root" -s talvo | grep -q '^Status: install ok installed' || fail "not installed"
for f in TALVO01 TALVO02 TALVO03; do
  file "$dpkg_root/usr/bin/$f" | grep -q 'stripped' || fail "$f is not a program"
  file "$dpkg_root/usr/bin/$f" | grep -q 'not stripped' && fail "$f is not stripped"
done

step "The installed programs, from PATH, on a sample file"
export PATH="$dpkg_root/usr/bin:$PATH"
[ "$(command -v TALVO01)" = "$dpkg_root/usr/bin/TALVO01" ] || fail "TALVO01 is not the installed one"
office="$scratch/office"
home="$scratch/home"
mkdir "$office" "$home"
cd "$office"
seq -f 'Order %05g: 12 boxes, paid.' 1 2000 >ORDERS.TXT
TALVO01 ORDERS.TXT >/dev/null
cp ORDERS.TXT VESKOR.REG "$home/"
sed -i 's/^Order 01000: 12 boxes, paid./Order 01000: 15 boxes, open./' ORDERS.TXT
seq -f 'Order %05g: 1 box, open.' 2001 2010 >>ORDERS.TXT
out=$(TALVO02 ORDERS.TXT)
case $out in
  *$'\r''ORDERS.TXT      58260  ->      1258  (-97.84%)'*) ;;
  *) fail "TALVO02 printed: $out" ;;
esac
cp VESKOR00.CHG "$home/"
cd "$home"
TALVO03 ORDERS.TXT >/dev/null
cmp ORDERS.TXT "$office/ORDERS.TXT" || fail "the copy differs"
[ -f VESKOR00.OLD ] || fail "no old file"
# The same change file once more: the copy holds what it makes already.
status=0
TALVO03 ORDERS.TXT >/dev/null 2>"$scratch/err" || status=$?
[ "$status" = 0 ] || fail "the change file applied again gave status $status"
grep -q "Hint : 'ORDERS.TXT' already holds what 'VESKOR00.CHG' makes" "$scratch/err" ||
  fail "the change file applied again gave no hint"
cmp ORDERS.TXT "$office/ORDERS.TXT" || fail "the copy differs after a second apply"
# The copy as it was before the round, while the first apply's old file stands.
cp VESKOR00.OLD ORDERS.TXT
status=0
TALVO03 ORDERS.TXT >/dev/null 2>"$scratch/err" || status=$?
[ "$status" = 2 ] || fail "a blocked apply gave status $status"
grep -q "Error: Cannot rename file 'ORDERS.TXT' to 'VESKOR00.OLD'." "$scratch/err" || fail "blocked apply"
status=0
TALVO01 >/dev/null 2>&1 || status=$?
[ "$status" = 1 ] || fail "no argument gave status $status"
echo "registered, changed, extracted, carried, applied: both sides agree"

step "The manual pages are found under the installed prefix"
for page in TALVO01 TALVO02 TALVO03 veskor talvo; do
  MANPATH="$dpkg_root/usr/share/man" man -w "$page" >/dev/null || fail "man finds no $page"
done
found=$(MANPATH="$dpkg_root/usr/share/man" man -w talvo) || fail "man talvo finds nothing"
[ "$found" = "$dpkg_root/usr/share/man/man7/talvo.7.gz" ] || fail "man talvo finds $found"
MANPATH="$dpkg_root/usr/share/man" MANPAGER=cat MANWIDTH=80 man talvo 2>/dev/null |
  grep -q 'THE ROAD OF ONE FILE' || fail "man talvo does not show the overview"
echo "man finds all five pages; man talvo shows the overview"

step "The installed bash completion"
bash "$root/tests/completion/completion_test.sh" \
  "$dpkg_root/usr/share/bash-completion/completions/TALVO02"
if [ -r /usr/share/bash-completion/bash_completion ]; then
  # On-demand loading: bash-completion finds each program's file by name.
  for f in TALVO01 TALVO02 TALVO03; do
    XDG_DATA_DIRS="$dpkg_root/usr/share" BASH_COMPLETION_USER_DIR="$scratch/none" bash -c '
      source /usr/share/bash-completion/bash_completion
      __load_completion "$1" && complete -p "$1"' _ "$f" | grep -q _talvo_complete ||
      fail "bash-completion does not load the completion for $f"
  done
  echo "bash-completion loads the completion for all three programs"
else
  echo "skip: bash-completion is not installed, so on-demand loading is not tried"
fi

dpkg --root="$dpkg_root" --force-not-root --force-script-chrootless --log=/dev/null --purge talvo >/dev/null
[ ! -e "$dpkg_root/usr/bin/TALVO01" ] || fail "dpkg --purge left TALVO01"
step "Packages checked"
