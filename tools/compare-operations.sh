#!/usr/bin/env bash
# Proves that a change left the order of every file operation as it was:
# builds two commits with the programs over the tests' fault layer
# (TALVO_OPS_RECORD=ON), runs every test of each with the harness recording
# each program run's operation log (every fault sweep, every end-to-end
# scenario), and compares the two records run by run. Prints "identical", or
# the first difference: the test, the run, the line and both operations.
#
#   tools/compare-operations.sh BEFORE [AFTER]   commits (AFTER: the work tree)
#
# Environment:
#   COMPARE_DIR   where the scratch folder is made (default $TMPDIR or /tmp);
#                 removed at the end unless COMPARE_KEEP is set
#   COMPARE_JOBS  tests run at once (default: the number of cores)
#   COMPARE_TESTS a ctest -R pattern, to compare only those tests
#
# Exit status 0: identical; 1: a difference, or a step failed. A test that
# fails in either build is said, and its record still compared. Only runs
# through the harness are recorded (not the shell tests, nor the runs on a
# pseudo-terminal), and a commit older than the recording has nothing to
# record: both show as missing records.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
say() { printf '%s\n' "$*" >&2; }
die() { say "compare-operations: $*"; exit 1; }

(($# >= 1 && $# <= 2)) || die "usage: tools/compare-operations.sh BEFORE [AFTER]"
jobs="${COMPARE_JOBS:-$(nproc)}"
parent="${COMPARE_DIR:-${TMPDIR:-/tmp}}"
work="$(mktemp -d "$parent/talvo-ops.XXXXXX")"
[ -n "${COMPARE_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
# Programs run as another user write their logs here too.
chmod 755 "$work"

# record SIDE COMMIT [again]: the source of COMMIT (empty: the work tree as
# it is), built and tested, its records in $work/SIDE/record; with "again",
# the tests of the build "before" run once more.
record() {
  local side="$1" commit="$2" src="$work/$1/src"
  mkdir -p "$work/$side/record"
  chmod 755 "$work/$side" "$work/$side/record"
  if [ -n "${3:-}" ]; then
    run_tests "$side" "$work/before/build" "${commit:-the work tree}"
    return
  fi
  mkdir -p "$src"
  if [ -n "$commit" ]; then
    git -C "$root" rev-parse --verify -q "$commit^{commit}" >/dev/null || die "no commit $commit"
    git -C "$root" archive "$commit" | tar -x -C "$src"
  else
    # The work tree, with changes not yet committed, without its builds.
    (cd "$root" && git ls-files -co --exclude-standard -z | tar --null -T - -c) | tar -x -C "$src"
  fi
  say "compare-operations: building ${commit:-the work tree} ($side)"
  cmake -S "$src" -B "$work/$side/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALVO_OPS_RECORD=ON >"$work/$side/build.log" 2>&1 &&
    cmake --build "$work/$side/build" -j "$jobs" >>"$work/$side/build.log" 2>&1 ||
    { tail -n 20 "$work/$side/build.log" >&2; die "the build of ${commit:-the work tree} failed"; }
  run_tests "$side" "$work/$side/build" "${commit:-the work tree}"
}

# run_tests SIDE BUILD WHAT: every test, but the unit tests again with each
# method forced (they run no program), recording into $work/SIDE/record.
run_tests() {
  local side="$1" build="$2" what="$3"
  say "compare-operations: running the tests of $what ($side)"
  local pattern=(-E '/crc=|/digest=')
  [ -z "${COMPARE_TESTS:-}" ] || pattern=(-R "$COMPARE_TESTS")
  if ! TALVO_OPS_RECORD="$work/$side/record" ctest --test-dir "$build" \
    -j "$jobs" "${pattern[@]}" >"$work/$side/tests.log" 2>&1; then
    say "compare-operations: tests failed in $what ($side):"
    sed -n 's/^.* - \(.*\) (Failed).*$/  \1/p' "$work/$side/tests.log" >&2
  fi
}

# Named once: a branch may move while the first build's tests run.
before_commit="$(git -C "$root" rev-parse --verify -q "$1^{commit}")" || die "no commit $1"
after_commit=""
if [ -n "${2:-}" ]; then
  after_commit="$(git -C "$root" rev-parse --verify -q "$2^{commit}")" || die "no commit $2"
fi
record before "$before_commit"
# Threads (the workers' positioned reads, the syncs and removals done several
# at a time, the write-back behind the writer) interleave their calls with
# the calling thread's as they are scheduled, and a few tests kill at random
# times: a second run of the first build tells which tests' records vary,
# and a test whose record differs is run alone a few times more on it.
record again "$before_commit" again
record after "$after_commit"

python3 - "$work" <<'PY'
import os, re, subprocess, sys
from collections import Counter
work = sys.argv[1]
# Calls that threads make beside the calling thread (the workers' positioned
# reads, the write-back behind the writer, the syncs and removals of staged
# files): their place among the other calls is the scheduler's, so each run
# is compared in the order of every other call, and by the count of these.
THREADED = {"read_at", "read_all_at", "sync_data", "sync_handle", "sync_file", "remove_file"}
def records(side):
    folder = os.path.join(work, side, "record")
    out = {}
    for n in os.listdir(folder):
        if not n.endswith(".ops"):
            continue
        runs, run = [], None
        with open(os.path.join(folder, n)) as f:
            for line in f:
                line = line.rstrip("\n")
                if line.startswith("== run "):
                    run = (line[3:], [])
                    runs.append(run)
                elif run is not None:
                    run[1].append(line)
        out[n[:-4]] = runs
    return out
# The first difference of two records of one test, or None.
def first_difference(a, b):
    for i in range(max(len(a), len(b))):
        if i >= len(a) or i >= len(b):
            return f"{len(a)} runs before, {len(b)} after"
        (head, ops_a), (head_b, ops_b) = a[i], b[i]
        if head != head_b:
            return f"{head} before, {head_b} after"
        # The place in the whole log, for the message.
        seq_a = [(k + 1, op) for k, op in enumerate(ops_a) if op.split()[0] not in THREADED]
        seq_b = [(k + 1, op) for k, op in enumerate(ops_b) if op.split()[0] not in THREADED]
        for j in range(max(len(seq_a), len(seq_b))):
            x = seq_a[j] if j < len(seq_a) else (len(ops_a) + 1, "(the end)")
            y = seq_b[j] if j < len(seq_b) else (len(ops_b) + 1, "(the end)")
            if x[1] != y[1]:
                return f"{head}, operation {x[0]}: {x[1]} before, {y[1]} after (operation {y[0]})"
        ca = Counter(op for op in ops_a if op.split()[0] in THREADED)
        cb = Counter(op for op in ops_b if op.split()[0] in THREADED)
        for op in sorted(set(ca) | set(cb)):
            if ca[op] != cb[op]:
                return f"{head}: {ca[op]} x {op} before, {cb[op]} after"
    return None
# Whether the first build gives the test another record when run again
# alone, up to RERUNS times: a race seldom lost shows only so.
RERUNS = 4
def varies_alone(name):
    pattern = "^" + re.escape(name).replace("_", ".") + "$"
    for k in range(RERUNS):
        side = f"rerun{k}"
        folder = os.path.join(work, side, "record")
        os.makedirs(folder, exist_ok=True)
        os.chmod(os.path.join(work, side), 0o755)
        os.chmod(folder, 0o755)
        subprocess.run(["ctest", "--test-dir", os.path.join(work, "before", "build"), "-R", pattern],
                       env=dict(os.environ, TALVO_OPS_RECORD=folder),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        again_alone = records(side).get(name)
        if again_alone is None or first_difference(before[name], again_alone):
            return True
    return False
before, again, after = records("before"), records("again"), records("after")
varying = [n for n in sorted(before) if n not in again or first_difference(before[n], again[n])]
for name in sorted(set(before) | set(after)):
    if name in varying:
        continue
    if name not in after or name not in before:
        sys.exit(f"first difference: {name}: no record {'after' if name not in after else 'before'}")
    d = first_difference(before[name], after[name])
    if d and varies_alone(name):
        varying.append(name)
    elif d:
        sys.exit(f"first difference: {name}, {d}")
print(f"compare-operations: {len(before)} tests recorded, {len(varying)} of them varying from run to "
      f"run of the same build, left out: {', '.join(sorted(varying)) or 'none'}")
runs = sum(len(before[n]) for n in before if n not in varying)
print(f"identical: {runs} runs of {len(before) - len(varying)} tests")
PY
