#!/usr/bin/env python3
"""The benchmark's runner (bench/run.sh calls it; see there and
docs/benchmark.md): it makes the files, proves the programs give the right
bytes on them, times the rows of ROWS in alternating rounds, and prints the
table. Every row is described once, in ROWS: what runs, on what file state
(what its preparation puts back and warms), and in RATIOS against what."""

import binascii
import csv
import glob
import hashlib
import os
import random
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GIB = 1 << 30
KIB10 = 10 << 10


def say(text):
    print(text, file=sys.stderr, flush=True)


def die(text):
    say(f"bench: {text}")
    sys.exit(1)


def parse_size(text):
    """Bytes from 1G, 64M, 512K, 2T, 1GiB or a plain count."""
    m = re.fullmatch(r"([0-9]+)([KkMmGgTt]?)(i?B)?", text)
    if not m:
        return None
    n = int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30, "T": 40}[m.group(2).upper()]
    return n if n > 0 else None


def human_size(n):
    for unit, scale in (("TiB", 1 << 40), ("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale:
            return f"{n // scale} {unit}" if n % scale == 0 else f"{n / scale:.2f} {unit}"
    return f"{n} bytes"


def sh(command, log, check=True):
    """Runs a shell command, its output to the log; False (or the end of the
    run, with check) when it fails."""
    with open(log, "a") as out:
        ok = subprocess.run(["bash", "-c", command], stdout=out, stderr=out).returncode == 0
    if not ok and check:
        with open(log) as f:
            sys.stderr.write("".join(f.readlines()[-20:]))
        die(f"'{command}' failed")
    return ok


# --- the file states ---------------------------------------------------------

# binascii's CRC has the same polynomial unreflected: run on bit-reversed
# bytes from 0xFFFF it gives the check sum bit-reversed and not yet inverted,
# which tells two blocks apart just as well.
REVERSED = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))


def check_sum(data):
    return binascii.crc_hqx(data.translate(REVERSED), 0xFFFF)


def file_digest(path):
    """The BLAKE2b of a file, as b2sum prints it."""
    digest = hashlib.blake2b()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def dir_bytes(path):
    """What the files under path take, hard links once (du)."""
    return int(subprocess.run(["du", "-sb", path], capture_output=True, text=True).stdout.split()[0])


def mem_available():
    """The memory the kernel could give without swapping, cached files
    included (MemAvailable), or 0 when unknown."""
    try:
        with open("/proc/meminfo") as f:
            return int(re.search(r"^MemAvailable:\s+(\d+)", f.read(), re.M).group(1)) * 1024
    except (OSError, AttributeError):
        return 0


def change_blocks(seed, paths, percent=1):
    """Overwrites percent % of the 512-byte blocks of each file (at least
    one), one block at a random place in each stretch of 100 / percent, so
    the changes are scattered and the same seed always picks the same blocks.
    A new block whose CRC-16 equals the old one's would pass as unchanged (one
    in 65536), so the rebuilt copy would rightly differ: such a block is drawn
    again. Returns how many it changed in all."""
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
    return total


# The page cache keeps a file in pieces (folios) whose size depends on how it
# got there: small ones for a file written by head -c, 128 KiB for cp, up to
# 2 MiB when read back from disk; cat of a file in small pieces is about twice
# as slow. So every file is written back, dropped from the cache and read back
# in: all of them are then cached the same way, the way a file on disk is.
def settle(paths, log):
    for path in paths:
        sh(f"dd of={shlex.quote(path)} oflag=nocache conv=notrunc,fdatasync count=0 status=none", log)
    sh("cat -- " + " ".join(map(shlex.quote, paths)) + " >/dev/null", log)


# warm LABEL FILE...: reads the files into the page cache right before a
# timed run and logs "LABEL pages-before pages-after pages-of-the-files" to
# resident, from fincore: whether the run found its input still cached, and
# whether it fits in the cache at all.
WARM = r"""#!/usr/bin/env bash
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
"""

# small_pieces FROM TO: TO written anew 4 KiB at a time, so the page cache
# holds it in 4 KiB pieces, as a file just written by a program that writes in
# small pieces; a file the kernel drops comes back in large pieces, so each
# timed run that reads one writes it anew first.
SMALL_PIECES = r"""#!/usr/bin/env bash
set -eu
dd of="$2" oflag=nocache conv=notrunc,fdatasync count=0 status=none 2>/dev/null || true
dd if="$1" of="$2" bs=4k conv=notrunc status=none
"""


# fresh BYTES: touches BYTES of new memory and gives it back, as the last step
# before every timed run. Memory left free for a while is handed back to the
# host by a VM (free page reporting) and costs a fault there on its next first
# touch: a gibibyte written into it took 0.8-2.1 s here, against 0.4 s for
# memory just freed. A row that writes right after one whose output was
# removed got the fast memory, one after a row that wrote little the slow
# kind; so every run now starts with as much just-freed memory as it writes.
FRESH = r"""#!/usr/bin/env python3
import mmap
import sys
left = int(sys.argv[1])
m = mmap.mmap(-1, left)
zeros = bytes(1 << 20)
while left:
    left -= m.write(zeros[:left])
"""


def pieces_of(paths):
    """The sizes of the pieces that hold the files in the page cache, by share
    of the bytes: each page of an mmap of the file is touched, its frame
    number read from /proc/self/pagemap and its flags from /proc/kpageflags,
    where a compound tail page belongs to the piece of the head page before
    it. Needs root (frame numbers read as 0 otherwise)."""
    import ctypes
    import mmap
    from collections import Counter
    page = os.sysconf("SC_PAGE_SIZE")
    tail = 1 << 16

    def pages_of(path):
        size = os.path.getsize(path)
        n = (size + page - 1) // page
        if n == 0:
            return []
        with open(path, "rb") as f:
            m = mmap.mmap(f.fileno(), size, access=mmap.ACCESS_COPY)
        view = ctypes.c_char.from_buffer(m)
        addr = ctypes.addressof(view)
        for at in range(0, size, page):
            m[at]
        fd = os.open("/proc/self/pagemap", os.O_RDONLY)
        raw = os.pread(fd, 8 * n, addr // page * 8)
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
    for path in paths:
        pfns = pages_of(path)
        if pfns and not any(pfns):
            raise OSError("no frame numbers")
        run = 0
        for f in flags_of(pfns):
            if run and f & tail:
                run += 1
                continue
            if run:
                shares[run * page] += run
            run = 1
        if run:
            shares[run * page] += run
        total += len(pfns)
    top = sorted(shares.items(), key=lambda kv: -kv[1])
    text = ", ".join(f"{human(k)} {100 * v / total:.0f} %" for k, v in top[:3])
    if len(top) > 3:
        text += f", smaller or other {100 * sum(v for _, v in top[3:]) / total:.0f} %"
    return text


# --- the rows ----------------------------------------------------------------

@dataclass
class Row:
    """A timed command: label (its key), the table's words for it, the shell
    command, its preparation (untimed: puts its inputs back as the first run
    found them; what every row's tidy-up does comes first, the warming
    last), the files warmed before each run (none for a cold row: the cache
    is dropped instead), and whether the run has what it needs."""
    label: str
    text: str
    cmd: str
    prep: str = "true"
    warm: list = field(default_factory=list)
    cold: bool = False
    when: bool = True


@dataclass
class Ratio:
    """A line of the ratios: the median of one row over another's, and the
    target it is held to (op None: shown only)."""
    text: str
    row: str
    against: str
    op: str = None
    bound: float = 0.0
    when: bool = True


def rows(p):
    """Every timed row, in the order of the table. p holds the quoted paths
    and what the run has (see main)."""
    W, B, R, T = p["W"], p["B"], p["R"], p["taskset"]
    two = bool(T)
    r = [
        Row("cat", "cat F >/dev/null", f"cat {W}/office/BIG.DAT >/dev/null", warm=[f"{W}/office/BIG.DAT"]),
        Row("TALVO01", "TALVO01 F (register + check file)", f"cd {W}/office && {B}/TALVO01 BIG.DAT",
            f"rm -f {W}/office/VESKOR*", [f"{W}/office/*"]),
        Row("cat-F1", "cat F1 >/dev/null", f"cat {W}/changed/BIG.DAT >/dev/null", warm=[f"{W}/changed/BIG.DAT"]),
        Row("TALVO02", "TALVO02 F1 (1 % changed)", f"cd {W}/changed && {B}/TALVO02 BIG.DAT",
            f"rm -f {W}/changed/VESKOR00.CHG", [f"{W}/changed/*"]),
        Row("cat-F2", "cat F2 >/dev/null", f"cat {W}/appended/BIG.DAT >/dev/null", warm=[f"{W}/appended/BIG.DAT"]),
        Row("TALVO02-append", "TALVO02 F2 (1 MiB appended)", f"cd {W}/appended && {B}/TALVO02 BIG.DAT",
            f"rm -f {W}/appended/VESKOR00.CHG", [f"{W}/appended/*"]),
        Row("cp", "cp --reflink=never F G", f"cp --reflink=never {W}/home/BIG.DAT {W}/G", warm=[f"{W}/home/BIG.DAT"]),
        # TALVO03 makes the rebuilt file durable before it takes the name: the
        # copy that does the same is the fair yardstick too.
        Row("cp-sync", "cp --reflink=never F G && sync G",
            f"cp --reflink=never {W}/home/BIG.DAT {W}/G && sync {W}/G", warm=[f"{W}/home/BIG.DAT"]),
        Row("TALVO03", "TALVO03 (rebuild F into F1)", f"cd {W}/home && {B}/TALVO03 BIG.DAT", warm=[f"{W}/home/*"]),
        Row("TALVO03-50", "TALVO03 (rebuild F into F3, 50 %)", f"cd {W}/home50 && {B}/TALVO03 BIG.DAT",
            warm=[f"{W}/home50/*"]),
        # The same reads from files in 4 KiB pieces, written anew before each run.
        Row("cat-F4", "cat F4 >/dev/null (4 KiB pieces)", f"cat {W}/office4/BIG.DAT >/dev/null",
            f"{W}/small_pieces {W}/F {W}/F4", [f"{W}/office4/BIG.DAT"]),
        Row("TALVO01-4k", "TALVO01 F4 (4 KiB pieces)", f"cd {W}/office4 && {B}/TALVO01 BIG.DAT",
            f"rm -f {W}/office4/VESKOR*; {W}/small_pieces {W}/F {W}/F4", [f"{W}/office4/*"]),
        Row("cat-F14", "cat F14 >/dev/null (4 KiB pieces)", f"cat {W}/changed4/BIG.DAT >/dev/null",
            f"{W}/small_pieces {W}/F1 {W}/F14", [f"{W}/changed4/BIG.DAT"]),
        Row("TALVO02-4k", "TALVO02 F14 (4 KiB pieces)", f"cd {W}/changed4 && {B}/TALVO02 BIG.DAT",
            f"rm -f {W}/changed4/VESKOR00.CHG; {W}/small_pieces {W}/F1 {W}/F14", [f"{W}/changed4/*"]),
        # Two cores: the programs and their yardstick held to CPUs 0 and 1.
        Row("2c-cat", "cat F, 2 cores", f"{T} cat {W}/office/BIG.DAT >/dev/null",
            warm=[f"{W}/office/BIG.DAT"], when=two),
        Row("2c-TALVO01", "TALVO01 F, 2 cores", f"cd {W}/office && {T} {B}/TALVO01 BIG.DAT",
            f"rm -f {W}/office/VESKOR*", [f"{W}/office/*"], when=two),
        Row("2c-cat-F1", "cat F1, 2 cores", f"{T} cat {W}/changed/BIG.DAT >/dev/null",
            warm=[f"{W}/changed/BIG.DAT"], when=two),
        Row("2c-TALVO02", "TALVO02 F1 (1 % changed), 2 cores", f"cd {W}/changed && {T} {B}/TALVO02 BIG.DAT",
            f"rm -f {W}/changed/VESKOR00.CHG", [f"{W}/changed/*"], when=two),
        Row("2c-cat-F4", "cat F4 (4 KiB pieces), 2 cores", f"{T} cat {W}/office4/BIG.DAT >/dev/null",
            f"{W}/small_pieces {W}/F {W}/F4", [f"{W}/office4/BIG.DAT"], when=two),
        Row("2c-TALVO01-4k", "TALVO01 F4 (4 KiB pieces), 2 cores", f"cd {W}/office4 && {T} {B}/TALVO01 BIG.DAT",
            f"rm -f {W}/office4/VESKOR*; {W}/small_pieces {W}/F {W}/F4", [f"{W}/office4/*"], when=two),
        Row("2c-cat-F14", "cat F14 (4 KiB pieces), 2 cores", f"{T} cat {W}/changed4/BIG.DAT >/dev/null",
            f"{W}/small_pieces {W}/F1 {W}/F14", [f"{W}/changed4/BIG.DAT"], when=two),
        Row("2c-TALVO02-4k", "TALVO02 F14 (4 KiB pieces), 2 cores",
            f"cd {W}/changed4 && {T} {B}/TALVO02 BIG.DAT",
            f"rm -f {W}/changed4/VESKOR00.CHG; {W}/small_pieces {W}/F1 {W}/F14", [f"{W}/changed4/*"], when=two),
        # The least one thread spends on the signatures of F and of F1, each
        # in the cache as the program's own row finds it.
        Row("floor-sign", "floor: read + CRC-16 + XXH3 of F, 1 thread",
            f"{p['FS']} {W}/office/BIG.DAT >/dev/null", warm=[f"{W}/office/BIG.DAT"]),
        Row("floor-sign-F1", "floor: the same of F1",
            f"{p['FS']} {W}/changed/BIG.DAT >/dev/null", warm=[f"{W}/changed/BIG.DAT"]),
        Row("rdiff-signature", "rdiff signature -b 512 F", f"rdiff signature -b 512 {W}/F {W}/S.sig",
            f"rm -f {W}/S.sig", [f"{W}/F"], when=p["rdiff"]),
        Row("rdiff-delta", "rdiff delta F.sig F1", f"rdiff delta {W}/F.sig {W}/F1 {W}/S1.delta",
            f"rm -f {W}/S1.delta", [f"{W}/F.sig", f"{W}/F1"], when=p["rdiff"]),
        Row("rdiff-delta-append", "rdiff delta F.sig F2", f"rdiff delta {W}/F.sig {W}/F2 {W}/S2.delta",
            f"rm -f {W}/S2.delta", [f"{W}/F.sig", f"{W}/F2"], when=p["rdiff"]),
        Row("rdiff-patch", "rdiff patch F F1.delta", f"rdiff patch {W}/F {W}/F1.delta {W}/S1.patched",
            f"rm -f {W}/S1.patched", [f"{W}/F", f"{W}/F1.delta"], when=p["rdiff"]),
    ]
    cold = p["cold"]
    r += [
        Row("cold-cat", "cat F >/dev/null, cold", f"cat {W}/office/BIG.DAT >/dev/null", cold=True, when=cold),
        Row("cold-TALVO01", "TALVO01 F, cold", f"cd {W}/office && {B}/TALVO01 BIG.DAT",
            f"rm -f {W}/office/VESKOR*", cold=True, when=cold),
        Row("cold-cp", "cp --reflink=never F G, cold", f"cp --reflink=never {W}/home/BIG.DAT {W}/G",
            cold=True, when=cold),
        Row("cold-TALVO03", "TALVO03, cold", f"cd {W}/home && {B}/TALVO03 BIG.DAT", cold=True, when=cold),
    ]
    for bytes_ in p["many_sizes"]:
        M, h = f"{W}/many{bytes_}", human_size(bytes_)
        r += [
            Row(f"many{bytes_}-cat", f"cat of 100 files of {h}", f"cat {M}/office/F*.DAT >/dev/null",
                warm=[f"{M}/office/F*.DAT"]),
            Row(f"many{bytes_}-TALVO01", f"TALVO01 ALL, 100 files of {h}", f"cd {M}/office && {B}/TALVO01 ALL",
                warm=[f"{M}/office/*"]),
            Row(f"many{bytes_}-floor", f"floor: durable calls, 100 files of {h}",
                f"cd {M}/floor && {p['FD']} {p['floor_args'].get(bytes_, '')}", warm=[f"{M}/floor/*"],
                when=bytes_ == KIB10),
            Row(f"many{bytes_}-rdiff-signature", f"rdiff signature loop, 100 files of {h}",
                f"cd {M}/office && for f in F*.DAT; do rdiff signature -b 512 $f ../out/$f.sig; done",
                f"rm -f {M}/out/*.sig", [f"{M}/office/F*.DAT"], when=p["rdiff"]),
            Row(f"many{bytes_}-cat1", "cat of them, 1 % changed", f"cat {M}/changed/F*.DAT >/dev/null",
                warm=[f"{M}/changed/F*.DAT"]),
            Row(f"many{bytes_}-TALVO02", "TALVO02 ALL, 1 % changed", f"cd {M}/changed && {B}/TALVO02 ALL",
                f"rm -f {M}/changed/VESKOR*.CHG {M}/changed/VESKOR*.RES", [f"{M}/changed/*"]),
            Row(f"many{bytes_}-rdiff-delta", "rdiff delta loop, 1 % changed",
                f"cd {M}/changed && for f in F*.DAT; do rdiff delta ../sig/$f.sig $f ../out/$f.delta; done",
                f"rm -f {M}/out/*.delta", [f"{M}/changed/F*.DAT", f"{M}/sig/*"], when=p["rdiff"]),
        ]
    # On the RAM disk, where no disk sets the pace.
    ram = bool(R)
    r += [
        Row("ram-cp", "RAM disk: cp --reflink=never F G", f"cp --reflink=never {R}/home/BIG.DAT {R}/G",
            warm=[f"{R}/home/BIG.DAT"], when=ram),
        # Every byte changed: a change file the size of the file is written.
        Row("ram-TALVO02-100", "RAM disk: TALVO02 F5 (100 % changed)", f"cd {R}/changed100 && {B}/TALVO02 BIG.DAT",
            f"rm -f {R}/changed100/VESKOR00.CHG", [f"{R}/changed100/*"], when=ram),
        Row("ram-TALVO03", "RAM disk: TALVO03 (F into F1)", f"cd {R}/home && {B}/TALVO03 BIG.DAT",
            warm=[f"{R}/home/*"], when=ram),
        Row("ram-TALVO03-50", "RAM disk: TALVO03 (F into F3, 50 %)", f"cd {R}/home50 && {B}/TALVO03 BIG.DAT",
            warm=[f"{R}/home50/*"], when=ram),
        Row("ram-TALVO03-100", "RAM disk: TALVO03 (F into F5, 100 %)", f"cd {R}/home100 && {B}/TALVO03 BIG.DAT",
            warm=[f"{R}/home100/*"], when=ram),
        Row("ram-many-cat", "RAM disk: cat of 100 files of 10 KiB", f"cat {R}/many/office/F*.DAT >/dev/null",
            warm=[f"{R}/many/office/F*.DAT"], when=ram and p["many_small"]),
        Row("ram-many-TALVO01", "RAM disk: TALVO01 ALL, 100 files of 10 KiB",
            f"cd {R}/many/office && {B}/TALVO01 ALL", warm=[f"{R}/many/office/*"], when=ram and p["many_small"]),
        # Its syncs return at once there: one thread is the least.
        Row("ram-many-floor", "RAM disk: floor (1 thread), 100 x 10 KiB",
            f"cd {R}/many/floor && {p['FD']} -j1 {p['floor_args'].get(KIB10, '')}", warm=[f"{R}/many/floor/*"],
            when=ram and p["many_small"]),
    ]
    return r


def ratios(p):
    """The lines of the ratios, in the order of the table."""
    out = [
        Ratio("TALVO01 / cat F (2 MiB pieces)", "TALVO01", "cat", "<=", 0.5),
        Ratio("TALVO02 / cat F1 (2 MiB pieces, 1 % changed)", "TALVO02", "cat-F1", "<=", 0.6),
        Ratio("TALVO02 / cat F2 (1 MiB appended)", "TALVO02-append", "cat-F2", "<=", 0.9),
        Ratio("TALVO01 / cat F4 (4 KiB pieces)", "TALVO01-4k", "cat-F4", "<=", 0.43),
        Ratio("TALVO02 / cat F14 (4 KiB pieces)", "TALVO02-4k", "cat-F14", "<=", 0.49),
        Ratio("2 cores: TALVO01 / cat F (2 MiB pieces)", "2c-TALVO01", "2c-cat", "<=", 1.0, bool(p["taskset"])),
        Ratio("2 cores: TALVO01 / cat F4 (4 KiB pieces)", "2c-TALVO01-4k", "2c-cat-F4", "<=", 0.8,
              bool(p["taskset"])),
        Ratio("2 cores: TALVO02 / cat F1 (2 MiB pieces)", "2c-TALVO02", "2c-cat-F1", "<=", 1.0, bool(p["taskset"])),
        Ratio("2 cores: TALVO02 / cat F14 (4 KiB pieces)", "2c-TALVO02-4k", "2c-cat-F14", "<=", 1.0,
              bool(p["taskset"])),
        # The rebuild's targets on the disk: the durable write speed bounds
        # it, and the copy that syncs is the yardstick; on the RAM disk, cp.
        Ratio("TALVO03 / cp F (1 % changed)", "TALVO03", "cp", "<=", 1.1),
        Ratio("TALVO03 / cp F (50 % changed)", "TALVO03-50", "cp", "<=", 1.3),
        Ratio("TALVO03 / (cp F && sync G)", "TALVO03", "cp-sync", "<=", 0.97),
        Ratio("RAM disk: TALVO02 / cp F (100 % changed)", "ram-TALVO02-100", "ram-cp", "<=", 1.2, bool(p["R"])),
        Ratio("RAM disk: TALVO03 / cp F (1 % changed)", "ram-TALVO03", "ram-cp", "<=", 1.05, bool(p["R"])),
        Ratio("RAM disk: TALVO03 / cp F (50 % changed)", "ram-TALVO03-50", "ram-cp", "<=", 1.25, bool(p["R"])),
        Ratio("RAM disk: TALVO03 / cp F (100 % changed)", "ram-TALVO03-100", "ram-cp", "<=", 1.35, bool(p["R"])),
        Ratio("cold: TALVO01 / cat F", "cold-TALVO01", "cold-cat", "<=", 1.05, p["cold"]),
        Ratio("cold: TALVO03 / cp F", "cold-TALVO03", "cold-cp", "<=", 1.05, p["cold"]),
        Ratio("rdiff signature / TALVO01", "rdiff-signature", "TALVO01", ">=", 20),
        Ratio("rdiff delta / TALVO02 (1 % changed)", "rdiff-delta", "TALVO02", ">=", 20),
        Ratio("rdiff delta / TALVO02 (1 MiB appended)", "rdiff-delta-append", "TALVO02-append", ">=", 20),
        Ratio("rdiff patch / TALVO03", "rdiff-patch", "TALVO03", ">=", 2),
    ]
    for bytes_ in p["many_sizes"]:
        h, m = human_size(bytes_), f"many{bytes_}"
        small = bytes_ == KIB10
        out += [
            Ratio(f"{h} x 100: TALVO01 ALL / cat", f"{m}-TALVO01", f"{m}-cat", "<=" if small else None, 3),
            Ratio(f"{h} x 100: TALVO01 ALL / durable floor", f"{m}-TALVO01", f"{m}-floor", "<=", 1.15, small),
            Ratio(f"{h} x 100: TALVO02 ALL / cat", f"{m}-TALVO02", f"{m}-cat1"),
            Ratio(f"{h} x 100: rdiff signature / TALVO01 ALL", f"{m}-rdiff-signature", f"{m}-TALVO01"),
            Ratio(f"{h} x 100: rdiff delta / TALVO02 ALL", f"{m}-rdiff-delta", f"{m}-TALVO02"),
        ]
    ram_small = bool(p["R"]) and p["many_small"]
    out += [
        Ratio("RAM disk, 10 KiB x 100: TALVO01 ALL / cat", "ram-many-TALVO01", "ram-many-cat", "<=", 2.0, ram_small),
        Ratio("RAM disk, 10 KiB x 100: floor / cat", "ram-many-floor", "ram-many-cat", when=ram_small),
    ]
    return out


# The CPU time (user + sys) per GiB, against the floor row of the same file
# in the same rounds (None: a floor itself).
CPU_ROWS = [("TALVO01 F", "TALVO01", "floor-sign"), ("TALVO02 F1 (1 % changed)", "TALVO02", "floor-sign-F1"),
            ("floor: read + CRC-16 + XXH3 of F, 1 thread", "floor-sign", None),
            ("floor: the same of F1", "floor-sign-F1", None)]
CPU_BOUND = 1.3


# --- timing ------------------------------------------------------------------

class Rounds:
    """Alternating rounds: every round runs each row once, each round starting
    one row later, so no row always follows the same one."""

    def __init__(self, work, log, rounds, hyperfine):
        self.work, self.log, self.rounds, self.hyperfine = work, log, rounds, hyperfine
        self.times = {}  # label: [(wall s, user + sys s)]

    def run(self, members, group, prep_of):
        n = len(members)
        for round_ in range(self.rounds if n else 0):
            say(f"bench: {group} round {round_ + 1} of {self.rounds}")
            order = [members[(k + round_) % n] for k in range(n)]
            if self.hyperfine:
                self._hyperfine(order, prep_of)
            else:
                self._own(order, prep_of)

    def _hyperfine(self, order, prep_of):
        csv_path = os.path.join(self.work, "round.csv")
        args = ["hyperfine", "--runs", "1", "--style", "none", "--export-csv", csv_path]
        for row in order:
            args += ["--command-name", row.label, "--prepare", prep_of(row), row.cmd]
        with open(self.log, "a") as out:
            if subprocess.run(args, stdout=out, stderr=out).returncode != 0:
                with open(self.log) as f:
                    sys.stderr.write("".join(f.readlines()[-20:]))
                die("hyperfine failed")
        with open(csv_path) as f:
            for rec in csv.DictReader(f):
                self.times.setdefault(rec["command"], []).append(
                    (float(rec["mean"]), float(rec["user"]) + float(rec["system"])))

    def _own(self, order, prep_of):
        for row in order:
            if not sh(prep_of(row), self.log, check=False):
                die(f"prepare of {row.label} failed")
            start = time.monotonic_ns()
            with open(self.log, "a") as err:
                shell = subprocess.Popen(["bash", "-c", row.cmd], stdout=subprocess.DEVNULL, stderr=err)
                # The shell's usage holds that of the programs it waited for.
                _, status, usage = os.wait4(shell.pid, 0)
                shell.returncode = os.waitstatus_to_exitcode(status)
            wall = (time.monotonic_ns() - start) / 1e9
            if shell.returncode != 0:
                die(f"{row.label} failed")
            self.times.setdefault(row.label, []).append((wall, usage.ru_utime + usage.ru_stime))

    def stats(self, label):
        """(median, min, max) of the wall times, or None."""
        walls = [w for w, _ in self.times.get(label, [])]
        return (statistics.median(walls), min(walls), max(walls)) if walls else None

    def median(self, label):
        s = self.stats(label)
        return s[0] if s else None

    def cpu(self, label):
        cpus = [c for _, c in self.times.get(label, [])]
        return statistics.median(cpus) if cpus else None


def ratio(a, b):
    return "n/a" if a is None or b is None or b <= 0 else f"{a / b:.2f}"


def verdict(value, op, bound):
    if value == "n/a":
        return "-"
    v = float(value)
    return "met" if (v <= bound if op == "<=" else v >= bound) else "not met"


# --- the run -----------------------------------------------------------------

class Bench:
    def __init__(self, size, rounds):
        self.size, self.rounds = size, rounds
        self.pieces = {}

    # -- tools and programs

    def tools(self):
        def missing():
            out = [t for t in ("hyperfine", "rdiff", "strace") if not shutil.which(t)]
            if not os.access("/usr/bin/time", os.X_OK):
                out.append("time")
            return out
        lack = missing()
        if lack and os.getuid() == 0 and not os.environ.get("BENCH_NO_INSTALL") and shutil.which("apt-get"):
            say(f"bench: installing {' '.join(lack)}")
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            ok = subprocess.run(["bash", "-c", "apt-get update -q && apt-get install -y -q " + " ".join(lack)],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
            if not ok:
                say("bench: apt-get could not install them all")
            lack = missing()
        for tool in lack:
            say({"hyperfine": "bench: hyperfine is missing: timing with a loop of our own",
                 "rdiff": "bench: rdiff is missing: its rows show n/a",
                 "strace": "bench: strace is missing: the bytes read show n/a",
                 "time": "bench: /usr/bin/time is missing: peak memory shows n/a"}[tool])
        self.have = {t: t not in lack for t in ("hyperfine", "rdiff", "strace", "time")}

    def programs(self):
        programs = ("TALVO01", "TALVO02", "TALVO03")
        floors = ("talvo_floor_sign", "talvo_floor_durable")

        def present(folder, names):
            return all(os.access(os.path.join(folder, n), os.X_OK) for n in names)

        def build(folder, what, options, names):
            say(f"bench: building {what} (Release) in {os.path.basename(folder)}")
            for cmd in (["cmake", "-S", ROOT, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                         "-DTALVO_TESTS=OFF", *options],
                        ["cmake", "--build", folder, "-j8", "--target", *names]):
                if subprocess.run(cmd, stdout=subprocess.DEVNULL).returncode != 0:
                    die(f"the Release build in {folder} failed")
            return os.path.join(folder, "bin")
        bin_ = os.environ.get("BIN")
        if not bin_:
            bin_ = os.path.join(ROOT, "build", "bin")
            if not present(bin_, programs):
                bin_ = build(os.path.join(ROOT, "build-release"), "the programs", [], programs)
        if not present(bin_, programs):
            die(f"TALVO01, TALVO02 and TALVO03 are not all in BIN={bin_}")
        self.bin = os.path.realpath(bin_)
        # The floors beside the programs (a build with TALVO_BENCH=ON), else
        # a build of their own.
        self.floors = self.bin
        if not present(self.floors, floors):
            self.floors = os.path.realpath(
                build(os.path.join(ROOT, "build-bench"), "the floors", ["-DTALVO_BENCH=ON"], floors))
        self.build_type = "unknown build"
        cache = os.path.join(self.bin, "..", "CMakeCache.txt")
        if os.path.exists(cache):
            with open(cache) as f:
                m = re.search(r"^CMAKE_BUILD_TYPE:[A-Z]*=(.*)$", f.read(), re.M)
            self.build_type = f"{(m.group(1) if m else '') or 'no build type'} build"
            if not re.match(r"(Release|RelWithDebInfo|MinSizeRel)", self.build_type):
                say(f"bench: warning: {self.bin} is a {self.build_type}; its times say little")

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def run_in(self, folder, *command):
        with open(self.log, "a") as out:
            if subprocess.run(command, cwd=folder, stdout=out, stderr=out).returncode != 0:
                with open(self.log) as f:
                    sys.stderr.write("".join(f.readlines()[-20:]))
                die(f"'{' '.join(command)}' failed in {folder}")

    def same(self, a, b):
        return subprocess.run(["cmp", "-s", a, b]).returncode == 0

    def measure_pieces(self, key, paths):
        if os.getuid() != 0:
            self.pieces[key] = "unknown (needs root)"
            return
        try:
            self.pieces[key] = pieces_of(paths)
        except OSError:
            self.pieces[key] = "unknown (/proc/kpageflags not readable)"

    # -- files

    def make_files(self):
        P, size = self.path, self.size
        say(f"bench: making the files ({human_size(size)}) in {self.work}")
        with open(P("F"), "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 24)
                f.write(os.urandom(n))
                left -= n
        for copy in ("F1", "F2", "F3", "F5"):
            shutil.copyfile(P("F"), P(copy))
        self.changed = change_blocks(1, [P("F1")])
        with open(P("F2"), "ab") as f:
            f.write(os.urandom(1 << 20))
        self.changed50 = change_blocks(4, [P("F3")], 50)
        self.changed100 = change_blocks(7, [P("F5")], 100)
        for script, text in (("warm", WARM), ("small_pieces", SMALL_PIECES), ("fresh", FRESH)):
            with open(P(script), "w") as f:
                f.write(text)
            os.chmod(P(script), 0o755)
        open(P("resident"), "w").close()
        sh(f"{P('small_pieces')} {P('F')} {P('F4')}", self.log)
        sh(f"{P('small_pieces')} {P('F1')} {P('F14')}", self.log)
        # Every folder holds the file under one registered name. Hard links
        # cost no space or page cache; TALVO03 only renames the old file and
        # writes a new one.
        for folder, source in (("office", "F"), ("changed", "F1"), ("appended", "F2"), ("home", "F"),
                               ("changed50", "F3"), ("home50", "F"), ("office4", "F4"), ("changed4", "F14"),
                               ("changed100", "F5")):
            os.mkdir(P(folder))
            self.link(P(source), P(folder, "BIG.DAT"))
        os.mkdir(P("expect"))

    def link(self, a, b):
        try:
            os.link(a, b)
        except OSError:
            shutil.copyfile(a, b)

    def copy_made(self, src, dst, pattern):
        """Copies the files a program made in one folder to another."""
        for path in glob.glob(os.path.join(src, pattern)):
            shutil.copy(path, dst)

    def forget_change(self, folder):
        """Removes the change file TALVO02 made in folder and the results it
        keeps for the next TALVO02, which would then tell of this one: the
        next run finds the folder as the first one did."""
        for name in ("VESKOR00.CHG", "VESKOR00.RES"):
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))

    def bytes_read(self, folder):
        """What TALVO02 reads of the registered file in one run, by strace:
        the byte counts its reads of BIG.DAT returned, on every thread (a
        call another thread interrupts in the log resumes on a line of its
        own, without the file)."""
        trace = self.path("trace")
        self.run_in(folder, "strace", "-f", "-qq", "-y", "-e", "trace=read,pread64,readv,preadv,preadv2",
                    "-e", "signal=none", "-o", trace, os.path.join(self.bin, "TALVO02"), "BIG.DAT")
        total, pending = 0, {}
        with open(trace) as f:
            for line in f:
                pid, _, rest = line.rstrip("\n").partition(" ")
                rest = rest.lstrip()
                m = re.match(r"(?:read|pread64|readv|preadv|preadv2)\(\d+<([^>]*)>", rest)
                if m:
                    pending[pid] = m.group(1)
                    if rest.endswith("<unfinished ...>"):
                        continue
                elif not re.match(r"<\.\.\. (?:read|pread64|readv|preadv|preadv2) resumed>", rest):
                    continue
                done = re.search(r"\) += (\d+)$", rest)
                if done and pending.get(pid, "").endswith("/BIG.DAT"):
                    total += int(done.group(1))
        os.remove(trace)
        return total

    def first_pass(self):
        """One untimed pass of the whole road, which makes the inputs of the
        timed steps and proves that they give the right bytes."""
        P, B = self.path, self.bin
        T01, T02, T03 = (os.path.join(B, n) for n in ("TALVO01", "TALVO02", "TALVO03"))
        self.run_in(P("office"), T01, "BIG.DAT")
        for folder in ("changed", "appended", "changed50", "changed4", "changed100"):
            self.copy_made(P("office"), P(folder), "VESKOR*")
            self.run_in(P(folder), T02, "BIG.DAT")
            if not os.path.exists(P(folder, "VESKOR00.CHG")):
                die(f"TALVO02 left no change file in {folder}")
            shutil.copy(P(folder, "VESKOR00.CHG"), P("expect", f"{folder}.CHG"))
        shutil.copy(P("office", "VESKOR00.CHK"), P("expect", "office.CHK"))
        if not self.same(P("changed4", "VESKOR00.CHG"), P("expect", "changed.CHG")):
            die("TALVO02 wrote another change file for F1 in 4 KiB pieces")
        self.copy_made(P("office"), P("office4"), "VESKOR*")
        self.run_in(P("office4"), T01, "BIG.DAT")
        if not self.same(P("office4", "VESKOR00.CHK"), P("expect", "office.CHK")):
            die("TALVO01 wrote another check file for F in 4 KiB pieces")
        for home, changed, source, what in (("home", "changed", "F1", "changed one"),
                                            ("home50", "changed50", "F3", "50 % changed one")):
            for name in ("VESKOR.REG",):
                shutil.copy(P("office", name), P(home))
            shutil.copy(P(changed, "VESKOR00.CHG"), P(home))
            self.run_in(P(home), T03, "BIG.DAT")
            if not self.same(P(home, "BIG.DAT"), P(source)):
                die(f"TALVO03 rebuilt a file that differs from the {what}")
        # The bytes TALVO02 reads of the file it compares, at 50 and 100 %.
        self.read50 = self.read100 = None
        if self.have["strace"]:
            for folder in ("changed50", "changed100"):
                self.forget_change(P(folder))
                n = self.bytes_read(P(folder))
                if not self.same(P(folder, "VESKOR00.CHG"), P("expect", f"{folder}.CHG")):
                    die(f"TALVO02 under strace wrote another change file in {folder}")
                if folder == "changed50":
                    self.read50 = n
                else:
                    self.read100 = n
        # Those two change files are done with: they crowd the cache.
        for folder in ("changed50", "changed100"):
            os.remove(P("expect", f"{folder}.CHG"))
        self.chg_size = os.path.getsize(P("changed", "VESKOR00.CHG"))
        self.chg_append_size = os.path.getsize(P("appended", "VESKOR00.CHG"))
        self.delta_size = self.delta_append_size = None
        if self.have["rdiff"]:
            self.run_in(self.work, "rdiff", "signature", "-b", "512", "F", "F.sig")
            self.run_in(self.work, "rdiff", "delta", "F.sig", "F1", "F1.delta")
            self.run_in(self.work, "rdiff", "delta", "F.sig", "F2", "F2.delta")
            self.run_in(self.work, "rdiff", "patch", "F", "F1.delta", "F1.patched")
            if not self.same(P("F1.patched"), P("F1")):
                die("rdiff patch gave a file that differs from the changed one")
            os.remove(P("F1.patched"))
            self.delta_size = os.path.getsize(P("F1.delta"))
            self.delta_append_size = os.path.getsize(P("F2.delta"))

    def many_files(self):
        """Folders of 100 registered files each, for the ALL runs: office (the
        files), changed (1 % of each file's blocks changed, with office's
        register and check files), out (what the rdiff loops write) and, for
        10 KiB, floor (copies of office's check and digest files, which the
        durable floor replaces). A size is left out when 100 such files would
        exceed SIZE, which keeps a small run small."""
        self.many_sizes = [b for b in (KIB10, 1 << 20, 10 << 20) if 100 * b <= self.size]
        self.many_left_out = [b for b in (KIB10, 1 << 20, 10 << 20) if 100 * b > self.size]
        self.floor_args = {}
        names = [f"F{k:02d}.DAT" for k in range(100)]
        T01, T02, T03 = (os.path.join(self.bin, n) for n in ("TALVO01", "TALVO02", "TALVO03"))
        for bytes_ in self.many_sizes:
            say(f"bench: making 100 files of {human_size(bytes_)}")
            m = self.path(f"many{bytes_}")
            for sub in ("", "office", "changed", "home", "out", "expect"):
                os.mkdir(os.path.join(m, sub))
            for name in names:
                with open(os.path.join(m, "office", name), "wb") as f:
                    f.write(os.urandom(bytes_))
                shutil.copyfile(os.path.join(m, "office", name), os.path.join(m, "changed", name))
                self.run_in(os.path.join(m, "office"), T01, name)
            change_blocks(3, sorted(glob.glob(os.path.join(m, "changed", "F*.DAT"))))
            self.run_in(os.path.join(m, "office"), T01, "ALL")
            self.copy_made(os.path.join(m, "office"), os.path.join(m, "changed"), "VESKOR*")
            self.run_in(os.path.join(m, "changed"), T02, "ALL")
            for k in range(100):
                if not os.path.exists(os.path.join(m, "changed", f"VESKOR{k:02d}.CHG")):
                    die(f"TALVO02 ALL left no VESKOR{k:02d}.CHG for 100 files of {human_size(bytes_)}")
            self.copy_made(os.path.join(m, "changed"), os.path.join(m, "expect"), "VESKOR*.CHG")
            for name in names:
                self.link(os.path.join(m, "office", name), os.path.join(m, "home", name))
            shutil.copy(os.path.join(m, "office", "VESKOR.REG"), os.path.join(m, "home"))
            self.copy_made(os.path.join(m, "changed"), os.path.join(m, "home"), "VESKOR*.CHG")
            self.run_in(os.path.join(m, "home"), T03, "ALL")
            for name in names:
                if not self.same(os.path.join(m, "home", name), os.path.join(m, "changed", name)):
                    die(f"TALVO03 ALL rebuilt a {name} that differs from the changed one "
                        f"({human_size(bytes_)} files)")
            shutil.rmtree(os.path.join(m, "home"))
            if bytes_ == KIB10:
                self.floor_folder(os.path.join(m, "office"), os.path.join(m, "floor"))
            if self.have["rdiff"]:
                os.mkdir(os.path.join(m, "sig"))
                for name in names:
                    self.run_in(os.path.join(m, "office"), "rdiff", "signature", "-b", "512", name,
                                f"../sig/{name}.sig")

    def floor_folder(self, office, floor):
        """A folder of copies of office's check and digest files, and the
        arguments of the durable floor that replaces them with as many bytes."""
        os.mkdir(floor)
        made = sorted(n for n in os.listdir(office)
                      if re.fullmatch(r"VESKOR\d\d\.[A-Z]{3}", n) and not n.endswith(".CHG"))
        for name in made:
            shutil.copy(os.path.join(office, name), floor)
        self.floor_args[KIB10] = " ".join(f"{n}:{os.path.getsize(os.path.join(office, n))}" for n in made)

    def ram_files(self):
        """On the RAM disk: F with the change files of 1, 50 and 100 %, F5
        registered as F (what TALVO02 compares at 100 %), and 100 files of
        10 KiB registered, with their floor folder. F5 and its change file
        then leave the disk: no timed row there reads them."""
        P = self.path
        # Digests check what the timed runs make of F5 there.
        self.f5_digest, self.chg100_digest = (file_digest(P("F5")),
                                              file_digest(P("changed100", "VESKOR00.CHG")))
        self.place_on_ram()
        shutil.rmtree(P("changed100"))
        os.remove(P("F5"))

    def place_on_ram(self):
        self.ram = None
        where = os.environ.get("BENCH_RAM_DIR", "/dev/shm")
        if where == "none" or not os.path.isdir(where):
            self.ram_note = "none (BENCH_RAM_DIR)" if where == "none" else f"none ({where} is missing)"
            return
        fs = subprocess.run(["df", "-PT", where], capture_output=True, text=True).stdout.split("\n")
        kind = fs[1].split()[1] if len(fs) > 1 else "unknown"
        free = shutil.disk_usage(where).free
        P = self.path
        chg = [os.path.getsize(P(c, "VESKOR00.CHG")) for c in ("changed", "changed50", "changed100")]
        signed = sum(os.path.getsize(f) for f in glob.glob(P("office", "VESKOR*")))
        # F and F5, the three change files, F5's register and check files, and
        # one run's output at a time: a rebuilt copy, cp's copy or a change file.
        want = 2 * self.size + sum(chg) + signed + max(self.size, chg[2])
        if kind != "tmpfs" or free < want:
            self.ram_note = f"none ({where} is {kind} with {human_size(free)} free, {human_size(want)} needed)"
            return
        # What a RAM disk holds is never evicted: it must fit beside the files
        # the other rows keep in the page cache, and the fresh memory of a run.
        cached = dir_bytes(self.work) - os.path.getsize(P("F5")) - chg[2]
        available = mem_available()
        if available - cached - self.fresh_bytes() < want:
            self.ram_note = (f"none ({human_size(want)} on it, {human_size(cached)} of cached files and "
                             f"{human_size(self.fresh_bytes())} of fresh memory need more than the "
                             f"{human_size(available)} of memory available)")
            return
        say(f"bench: copying the files to the RAM disk {where}")
        self.ram = tempfile.mkdtemp(prefix="talvo-bench-ram.", dir=where)
        self.ram_note = f"{self.ram} ({kind}), {human_size(want)} of files and outputs at most"
        R = self.ram
        shutil.copyfile(P("F"), os.path.join(R, "F"))
        for home, changed in (("home", "changed"), ("home50", "changed50"), ("home100", "changed100")):
            os.mkdir(os.path.join(R, home))
            self.link(os.path.join(R, "F"), os.path.join(R, home, "BIG.DAT"))
            shutil.copy(P("office", "VESKOR.REG"), os.path.join(R, home))
            shutil.copy(P(changed, "VESKOR00.CHG"), os.path.join(R, home))
        self.run_in(os.path.join(R, "home100"), os.path.join(self.bin, "TALVO03"), "BIG.DAT")
        if not self.same(os.path.join(R, "home100", "BIG.DAT"), P("F5")):
            die("TALVO03 rebuilt a file that differs from the 100 % changed one")
        os.replace(os.path.join(R, "home100", "VESKOR00.OLD"), os.path.join(R, "home100", "BIG.DAT"))
        # F5 with F's register, check and digest files, as TALVO02 found it on the disk.
        os.mkdir(os.path.join(R, "changed100"))
        shutil.copyfile(P("F5"), os.path.join(R, "changed100", "BIG.DAT"))
        for path in glob.glob(P("office", "VESKOR*")):
            if not path.endswith(".LCK"):
                shutil.copy(path, os.path.join(R, "changed100"))
        if KIB10 in self.many_sizes:
            office = os.path.join(R, "many", "office")
            os.makedirs(office)
            src = P(f"many{KIB10}", "office")
            for name in os.listdir(src):
                if name != "VESKOR.LCK":
                    shutil.copy(os.path.join(src, name), office)
            self.run_in(office, os.path.join(self.bin, "TALVO01"), "ALL")
            self.floor_folder(office, os.path.join(R, "many", "floor"))

    # -- the rounds

    def fresh_bytes(self):
        """The memory freed before each timed run: as much as the most any
        row writes, a change file of the whole file."""
        return self.size + self.size // 16 + (16 << 20)

    def tidy(self):
        """What every preparation does first: removes what the large commands
        wrote and puts TALVO03's copies back (it leaves the old file as
        VESKOR00.OLD and will not replace it), so their outputs never crowd
        the inputs out of the cache; the rebuilt files of the timed runs are
        checked here, once each, before they go."""
        W, R = shlex.quote(self.work), shlex.quote(self.ram or "")
        # TALVO02's results files go too: each run would name the one before
        # it in its seal, and every timed run must write the first's bytes.
        lines = [f"rm -f {W}/G {W}/*/VESKOR00.RES"]
        if self.ram:
            lines.append(f"rm -f {R}/G {R}/*/VESKOR00.RES")
        lines.append(f"""if [ -e {W}/S1.patched ]; then
  cmp -s {W}/S1.patched {W}/F1 || {{ echo 'bench: timed rdiff patch gave a file that differs from the changed one' >&2; exit 1; }}
  rm -f {W}/S1.patched
fi""")
        homes = [(W, "home", f"cmp -s {W}/home/BIG.DAT {W}/F1", "changed one"),
                 (W, "home50", f"cmp -s {W}/home50/BIG.DAT {W}/F3", "50 % changed one")]
        if self.ram:
            homes += [(R, "home", f"cmp -s {R}/home/BIG.DAT {W}/F1", "changed one (RAM disk)"),
                      (R, "home50", f"cmp -s {R}/home50/BIG.DAT {W}/F3", "50 % changed one (RAM disk)"),
                      (R, "home100", f"[ \"$(b2sum <{R}/home100/BIG.DAT)\" = '{self.f5_digest}  -' ]",
                       "100 % changed one (RAM disk)")]
        if self.ram:
            lines.append(f"""if [ -e {R}/changed100/VESKOR00.CHG ]; then
  [ "$(b2sum <{R}/changed100/VESKOR00.CHG)" = '{self.chg100_digest}  -' ] || {{ echo 'bench: timed TALVO02 wrote another change file for the 100 % changed one (RAM disk)' >&2; exit 1; }}
  rm -f {R}/changed100/VESKOR00.CHG
fi""")
        for base, home, same, what in homes:
            lines.append(f"""if [ -e {base}/{home}/VESKOR00.OLD ]; then
  {same} || {{ echo 'bench: timed TALVO03 rebuilt a file that differs from the {what}' >&2; exit 1; }}
  mv -f {base}/{home}/VESKOR00.OLD {base}/{home}/BIG.DAT
fi""")
        return "\n".join(lines)

    def settle_all(self):
        P = self.path
        say("bench: settling the files in the page cache")
        files = [P("F"), P("F1"), P("F2")] + glob.glob(P("*.sig")) + glob.glob(P("*.delta"))
        for folder in ("office", "changed", "appended", "home"):
            files += glob.glob(P(folder, "VESKOR*"))
        settle(files, self.log)
        for bytes_ in self.many_sizes:
            settle(glob.glob(P(f"many{bytes_}", "office", "*")) + glob.glob(P(f"many{bytes_}", "changed", "*")),
                   self.log)
        # TALVO03 above left the old copy as VESKOR00.OLD and a rebuilt BIG.DAT.
        for home in ("home", "home50"):
            os.replace(P(home, "VESKOR00.OLD"), P(home, "BIG.DAT"))
        settle([P("F3")] + glob.glob(P("changed50", "VESKOR*")) + glob.glob(P("home50", "VESKOR*")), self.log)
        for key in ("F", "F1", "F2"):
            self.measure_pieces(key, [P(key)])
        sh(f"{P('small_pieces')} {P('F')} {P('F4')}", self.log)
        sh(f"{P('small_pieces')} {P('F1')} {P('F14')}", self.log)
        for key in ("F4", "F14"):
            self.measure_pieces(key, [P(key)])
        for bytes_ in self.many_sizes:
            self.measure_pieces(f"many{bytes_}", sorted(glob.glob(P(f"many{bytes_}", "office", "F*.DAT"))))

    def timed(self):
        q = shlex.quote
        cores = len(os.sched_getaffinity(0))
        self.cores = cores
        taskset = "taskset -c 0,1" if shutil.which("taskset") and cores >= 2 else ""
        cold = False
        if os.getuid() == 0 and not os.environ.get("BENCH_NO_COLD"):
            cold = sh("sync && echo 3 >/proc/sys/vm/drop_caches", self.log, check=False)
        self.params = {
            "W": q(self.work), "B": q(self.bin), "R": q(self.ram) if self.ram else "", "taskset": taskset,
            "FS": q(os.path.join(self.floors, "talvo_floor_sign")),
            "FD": q(os.path.join(self.floors, "talvo_floor_durable")),
            "rdiff": self.have["rdiff"], "cold": cold, "many_sizes": self.many_sizes,
            "many_small": KIB10 in self.many_sizes, "floor_args": self.floor_args,
        }
        only = os.environ.get("BENCH_ONLY")
        self.rows = [r for r in rows(self.params) if r.when and (not only or re.search(only, r.label))]
        tidy = self.tidy()
        W = q(self.work)

        fresh = self.fresh_bytes()

        def prep_of(row):
            # Every preparation syncs: a program that makes its output durable
            # must not wait in fsync for the writeback of what an earlier
            # command wrote.
            if row.cold:
                return f"{tidy}\n{row.prep}; sync; echo 3 > /proc/sys/vm/drop_caches"
            return f"{tidy}\n{row.prep}; sync; {W}/warm {row.label} {' '.join(row.warm)}; {W}/fresh {fresh}"
        self.timer = (f"hyperfine {subprocess.run(['hyperfine', '--version'], capture_output=True, text=True).stdout.split()[1]}"
                      ", one run per command and round" if self.have["hyperfine"]
                      else "own timer (monotonic clock around a shell)")
        rounds = Rounds(self.work, self.log, self.rounds, self.have["hyperfine"])
        # What the warm rows keep in the cache (hard links once), against memory.
        self.work_bytes = dir_bytes(self.work)
        self.load_before = self.loadavg()
        self.uptime_before = self.uptime()
        # The cold rounds come last, so that their drops never reach a warm run.
        rounds.run([r for r in self.rows if not r.cold], "warm", prep_of)
        P = self.path
        for key in ("F", "F1", "F2", "F4", "F14"):
            self.measure_pieces(f"{key}-after", [P(key)])
        rounds.run([r for r in self.rows if r.cold], "cold", prep_of)
        self.load_after = self.loadavg()
        self.uptime_after = self.uptime()
        if not sh(tidy, self.log, check=False):
            die("the last tidy-up failed")
        self.timing = rounds
        # The timed runs must have done the same work as the untimed pass.
        for got, want, what in (
                (P("office", "VESKOR00.CHK"), P("expect", "office.CHK"), "timed TALVO01 wrote another check file"),
                (P("changed", "VESKOR00.CHG"), P("expect", "changed.CHG"), "timed TALVO02 wrote another change file"),
                (P("office4", "VESKOR00.CHK"), P("expect", "office.CHK"),
                 "timed TALVO01 wrote another check file (4 KiB pieces)"),
                (P("changed4", "VESKOR00.CHG"), P("expect", "changed.CHG"),
                 "timed TALVO02 wrote another change file (4 KiB pieces)"),
                (P("appended", "VESKOR00.CHG"), P("expect", "appended.CHG"),
                 "timed TALVO02 wrote another change file for the appended file")):
            if not self.same(got, want):
                die(what)
        for bytes_ in self.many_sizes:
            for path in glob.glob(P(f"many{bytes_}", "expect", "*")):
                if not self.same(path, P(f"many{bytes_}", "changed", os.path.basename(path))):
                    die(f"timed TALVO02 ALL wrote another {os.path.basename(path)} ({human_size(bytes_)} files)")

    @staticmethod
    def loadavg():
        try:
            with open("/proc/loadavg") as f:
                return f.read().split()[0]
        except OSError:
            return "unknown"

    @staticmethod
    def uptime():
        return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip() or "unknown"

    def cache_state(self, label):
        """What the cache held when each command ran: "warm" when every run
        found its input cached before the warming and whole after it; how
        many runs found pages dropped (warming read them back); "NOT warm"
        with the least share cached after warming when the files do not fit."""
        if label.startswith("cold-"):
            return "cold"
        if not shutil.which("fincore"):
            return "warmed"
        runs = dropped = 0
        least = 1.0
        with open(self.path("resident")) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 4 or parts[0] != label:
                    continue
                before, after, want = map(int, parts[1:])
                runs += 1
                dropped += before < want
                share = after / want if want else 1
                least = share if runs == 1 else min(least, share)
        if not runs:
            return "-"
        if least < 1:
            return f"NOT warm: {int(1000 * least) / 10:.1f} % cached"
        return f"warm, {dropped} of {runs} refetched" if dropped else "warm"

    # -- peak memory and throughput

    def measure(self, folder, *command):
        """Runs a command in a folder under /usr/bin/time -v; returns its peak
        RSS (KiB, or n/a) and elapsed seconds (our own clock)."""
        rusage = self.path("rusage")
        prefix = ["/usr/bin/time", "-v", "-o", rusage] if self.have["time"] else []
        start = time.monotonic_ns()
        with open(self.log, "a") as err:
            # Output is thrown away: cat of a 16 GiB file would write all of it.
            ok = subprocess.run(prefix + list(command), cwd=folder, stdout=subprocess.DEVNULL,
                                stderr=err).returncode == 0
        elapsed = f"{(time.monotonic_ns() - start) / 1e9:.3f}"
        if not ok:
            die(f"'{' '.join(command)}' failed in {folder}")
        peak = "n/a"
        if self.have["time"]:
            with open(rusage) as f:
                m = re.search(r"Maximum resident set size \(kbytes\): *(\d+)", f.read())
                peak = m.group(1) if m else "n/a"
        return peak, elapsed

    def memory_and_sparse(self):
        P, B = self.path, self.bin
        T01, T02, T03 = (os.path.join(B, n) for n in ("TALVO01", "TALVO02", "TALVO03"))
        say(f"bench: peak memory at {human_size(self.size)}")
        self.rss = {}
        for path in glob.glob(P("office", "VESKOR*")):
            os.remove(path)
        self.rss["TALVO01"], _ = self.measure(P("office"), T01, "BIG.DAT")
        self.forget_change(P("changed"))
        self.rss["TALVO02"], _ = self.measure(P("changed"), T02, "BIG.DAT")
        self.rss["TALVO03"], _ = self.measure(P("home"), T03, "BIG.DAT")
        if self.have["rdiff"]:
            for name in ("S.sig", "S1.delta", "S1.patched"):
                if os.path.exists(P(name)):
                    os.remove(P(name))
            self.rss["rdiff-signature"], _ = self.measure(self.work, "rdiff", "signature", "-b", "512", "F", "S.sig")
            self.rss["rdiff-delta"], _ = self.measure(self.work, "rdiff", "delta", "F.sig", "F1", "S1.delta")
            self.rss["rdiff-patch"], _ = self.measure(self.work, "rdiff", "patch", "F", "F1.delta", "S1.patched")
        # The timed files are done with: their page cache goes to the sparse files.
        for name in os.listdir(self.work):
            if name not in ("log", "warm", "resident", "small_pieces"):
                path = P(name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        if self.ram:
            shutil.rmtree(self.ram)

        # A sparse file rebuilt: 64 MiB (at most SIZE) of holes with 5 % of it
        # data in scattered runs, 1 % of its blocks then changed; what the
        # rebuilt copy takes on disk against what cp makes of the changed file.
        say("bench: a sparse file rebuilt")
        holes = P("holes")
        os.makedirs(P("holes", "office"))
        os.makedirs(P("holes", "home"))
        self.hole_bytes = min(self.size, 64 << 20)
        big = P("holes", "office", "BIG.DAT")
        with open(big, "wb") as f:
            f.truncate(self.hole_bytes)
        rng = random.Random(5)
        run = 64 << 10
        fd = os.open(big, os.O_WRONLY)
        for _ in range(max(1, self.hole_bytes // 20 // run)):
            at = rng.randrange(max(1, self.hole_bytes // run)) * run
            n = min(run, self.hole_bytes - at)
            os.pwrite(fd, rng.getrandbits(8 * n).to_bytes(n, "little"), at)
        os.close(fd)
        self.run_in(P("holes", "office"), T01, "BIG.DAT")
        sh(f"cp --reflink=never --sparse=always {big} {P('holes', 'home', 'BIG.DAT')}", self.log)
        shutil.copy(P("holes", "office", "VESKOR.REG"), P("holes", "home"))
        change_blocks(6, [big])
        self.run_in(P("holes", "office"), T02, "BIG.DAT")
        shutil.copy(P("holes", "office", "VESKOR00.CHG"), P("holes", "home"))
        self.run_in(P("holes", "home"), T03, "BIG.DAT")
        if not self.same(P("holes", "home", "BIG.DAT"), big):
            die("TALVO03 rebuilt a sparse file that differs from the changed one")
        sh(f"cp --reflink=never {big} {P('holes', 'G')} && sync {P('holes', 'home', 'BIG.DAT')} {P('holes', 'G')}",
           self.log)

        def du(path):
            return subprocess.run(["du", "-k", path], capture_output=True, text=True).stdout.split()[0]
        self.du = (du(big), du(P("holes", "home", "BIG.DAT")), du(P("holes", "G")))
        shutil.rmtree(holes)

        # Sparse files: reading holes costs no disk, so 16 GiB stays quick.
        # They shrink with a small SIZE to keep a smoke run short.
        self.base = min(self.size, GIB)
        os.mkdir(P("sparse"))
        sparse = P("sparse", "BIG.DAT")
        self.sparse_rows = []
        for bytes_ in (self.base, 4 * self.base, 16 * self.base):
            say(f"bench: sparse file of {human_size(bytes_)}")
            for name in os.listdir(P("sparse")):
                os.remove(P("sparse", name))
            with open(sparse, "wb") as f:
                f.truncate(bytes_)
            # The first read of a hole fills the page cache with zeroed pages
            # at about 1 GB/s; time the runs after it, like the warm runs above.
            sh(f"cat {sparse} >/dev/null", self.log)
            sh(f"{P('warm')} sparse{bytes_} {sparse}", self.log)
            _, cat_s = self.measure(P("sparse"), "cat", "BIG.DAT")
            sh(f"{P('warm')} sparse{bytes_} {sparse}", self.log)
            self.rss_sparse_1, t_s = self.measure(P("sparse"), T01, "BIG.DAT")
            self.sparse_rows.append((bytes_, cat_s, t_s))
        # The largest one, still registered: change 1 % and extract.
        change_blocks(2, [sparse])
        self.sparse_note = "1 % changed"
        self.rss_sparse_2, self.sparse_t02 = self.measure(P("sparse"), T02, "BIG.DAT")
        shutil.rmtree(P("sparse"))

    # -- the table

    def table(self):
        t = self.timing
        out = []

        def put(text=""):
            out.append(text)
        size = self.size
        cpu = "unknown cpu"
        try:
            with open("/proc/cpuinfo") as f:
                m = re.search(r"^model name\s*: (.*)$", f.read(), re.M)
                cpu = m.group(1) if m else cpu
        except OSError:
            pass
        mem = 0
        try:
            with open("/proc/meminfo") as f:
                mem = int(re.search(r"^MemTotal:\s+(\d+)", f.read(), re.M).group(1)) * 1024
        except (OSError, AttributeError):
            pass
        df = subprocess.run(["df", "-PT", self.work], capture_output=True, text=True).stdout.split("\n")
        fs = df[1].split()[1] if len(df) > 1 and df[1] else "unknown"
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip() or "unknown"
        uname = " ".join(os.uname()[i] for i in (0, 2))
        blocks = (size + 511) // 512
        put()
        put(f"TALVO benchmark: {human_size(size)} ({size} bytes), warm page cache unless a row says cold")
        put(f"machine : {cpu}, {self.cores} cores, {human_size(mem)} memory, {uname}, scratch on {fs}")
        if self.cores < 15:
            put(f"          fewer than the 15 cores the targets were set on: the rows without \"2 cores\" "
                f"ran on {self.cores}")
        put(f"programs: {self.bin} ({self.build_type}, commit {commit})")
        if self.floors != self.bin:
            put(f"floors  : {self.floors}")
        put(f"timer   : {self.timer}, {self.rounds} rounds, alternating")
        put(f"load    : {self.load_before} before the rounds, {self.load_after} after them (1-minute load average; "
            "other work makes times noisy)")
        put(f"          uptime before: {self.uptime_before}")
        put(f"          uptime after : {self.uptime_after}")
        put(f"files   : F random; F1 = F with {self.changed} of {blocks} blocks overwritten; F2 = F + 1 MiB;")
        put(f"          F3 = F with {self.changed50} blocks overwritten (50 %); F5 = F with {self.changed100} "
            "(100 %);")
        put("          F4, F14 = F, F1 in 4 KiB pieces;")
        put("          each written back, dropped from the cache and read back in, then read again")
        put("          before each of its timed runs (cache: as fincore found it then)")
        put(f"cache   : the timed files take {human_size(self.work_bytes)} of {human_size(mem)} memory; a row whose "
            "input")
        put("          did not stay whole in the cache says NOT warm")
        put(f"RAM disk: {self.ram_note}")
        put("2 cores : " + (self.params["taskset"] if self.params["taskset"] else "none (needs taskset and 2 cores)"))
        rooted = os.getuid() == 0
        put("pieces  : " + ("page-cache pieces by share of the bytes (/proc/kpageflags of an mmap of each file)"
                            if rooted else "piece sizes need root (/proc/kpageflags)"))
        if not self.pieces["F"].startswith("unknown"):
            for key in ("F", "F1", "F2", "F4", "F14"):
                put(f"          {key:<4} {self.pieces[key]}")
            put("          after the warm rounds:")
            for key in ("F", "F1", "F2", "F4", "F14"):
                put(f"          {key:<4} {self.pieces[key + '-after']}")
            for bytes_ in self.many_sizes:
                put(f"          100 files of {human_size(bytes_)}: {self.pieces[f'many{bytes_}']}")
        elif "kpageflags" in self.pieces["F"]:
            put(f"          {self.pieces['F']}")
        put()
        put(f"{'command':<44} {'median s':>10} {'min - max s':>21}  cache")
        labels = {r.label for r in self.rows}
        for row in rows(self.params):
            if row.cold and not self.params["cold"]:
                if row.label == "cold-cat":
                    put(f"{'cold cache rows':<44} {'n/a':>10} {'n/a':>21}  need root and drop_caches")
                continue
            if not row.when and row.label.startswith(("2c-", "ram-")) or (not row.when and "floor" in row.label):
                continue
            s = t.stats(row.label) if row.label in labels else None
            if s:
                put(f"{row.text:<44} {s[0]:10.3f} {s[1]:10.3f} - {s[2]:<8.3f}  {self.cache_state(row.label)}")
            else:
                put(f"{row.text:<44} {'n/a':>10} {'n/a':>21}")
        for bytes_ in self.many_left_out:
            put(f"{'100 files of ' + human_size(bytes_):<44} {'-':>10} {'-':>21}  left out: more than SIZE")
        put()
        put(f"{'ratio of medians':<44} {'value':>10} {'target':>10} {'':>10}")
        for r in ratios(self.params):
            if not r.when:
                continue
            value = ratio(t.median(r.row), t.median(r.against))
            if r.op:
                put(f"{r.text:<44} {value:>10} {r.op + ' ' + format(r.bound, 'g'):>10} "
                    f"{verdict(value, r.op, r.bound):>10}")
            else:
                put(f"{r.text:<44} {value:>10} {'-':>10}")
        put()
        gib = size / GIB
        put(f"{'CPU time per GiB (user + sys, median)':<44} {'ms':>10} {'/ floor':>10} "
            f"{'<= ' + format(CPU_BOUND, 'g'):>10}")
        for text, label, floor in CPU_ROWS:
            c = t.cpu(label)
            if c is None:
                put(f"{text:<44} {'n/a':>10}")
            elif floor is None:
                put(f"{text:<44} {1000 * c / gib:10.1f}")
            else:
                value = ratio(c, t.cpu(floor))
                put(f"{text:<44} {1000 * c / gib:10.1f} {value:>10} {verdict(value, '<=', CPU_BOUND):>10}")
        put()
        put(f"{'TALVO02, bytes read from the file (strace)':<44} {'bytes':>12} {'x file':>8} {'<= 1':>10}")
        for text, n in (("F3 (50 % changed)", self.read50), ("F5 (100 % changed)", self.read100)):
            if n is None:
                put(f"{text:<44} {'n/a':>12}")
            else:
                value = ratio(n, size)
                put(f"{text:<44} {n:>12} {value:>8} {verdict(value, '<=', 1.0):>10}")
        put()
        put(f"{'change file against delta (bytes)':<44} {'VESKOR00.CHG':>12} {'rdiff delta':>12} {'ratio':>8}")
        put(f"{'F1 (1 % changed)':<44} {self.chg_size:>12} {str(self.delta_size or 'n/a'):>12} "
            f"{ratio(self.chg_size, self.delta_size):>8}")
        put(f"{'F2 (1 MiB appended)':<44} {self.chg_append_size:>12} {str(self.delta_append_size or 'n/a'):>12} "
            f"{ratio(self.chg_append_size, self.delta_append_size):>8}")
        put()
        put(f"{'peak RSS (KiB)':<44} {human_size(size):>12} {human_size(16 * self.base) + ' sparse':>12} "
            f"{'<= 32 MiB':>10}")

        def rss_row(text, a, b):
            v = "-"
            if a.isdigit():
                v = "met" if int(a) <= 32768 and not (b.isdigit() and int(b) > 32768) else "not met"
            put(f"{text:<44} {a:>12} {b:>12} {v:>10}")
        rss_row("TALVO01", self.rss["TALVO01"], self.rss_sparse_1)
        rss_row(f"TALVO02 (sparse: {self.sparse_note})", self.rss["TALVO02"], self.rss_sparse_2)
        rss_row("TALVO03", self.rss["TALVO03"], "-")
        for name in ("rdiff-signature", "rdiff-delta", "rdiff-patch"):
            put(f"{name.replace('-', ' '):<44} {self.rss.get(name, 'n/a'):>12} {'-':>12}")
        put()
        put(f"{'sparse file, one run each':<44} {'cat s':>10} {'TALVO01 s':>10} {'GB/s':>10} {'s per GiB':>10}  cache")
        for bytes_, cat_s, t_s in self.sparse_rows:
            ts = float(t_s)
            gbs = f"{bytes_ / ts / 1e9:.2f}" if ts > 0 else "n/a"
            put(f"{human_size(bytes_):<44} {cat_s:>10} {t_s:>10} {gbs:>10} {ts / (bytes_ / GIB):10.3f}  "
                f"{self.cache_state(f'sparse{bytes_}')}")
        put(f"{'TALVO02 on ' + human_size(16 * self.base) + ' sparse (' + self.sparse_note + ')':<44} "
            f"{'':>10} {self.sparse_t02:>10}")
        put()
        src, rebuilt, cp = self.du
        value = ratio(float(rebuilt), float(cp))
        put(f"{'sparse file rebuilt, KiB on disk (du)':<44} {'changed':>10} {'TALVO03':>10} {'cp':>10} {'ratio':>10}")
        put(f"{human_size(self.hole_bytes) + ', 5 % data, 1 % of blocks changed':<44} {src:>10} {rebuilt:>10} "
            f"{cp:>10} {value:>10}  {verdict(value, '<=', 1.05)}")
        print("\n".join(out))

    def main(self):
        self.tools()
        self.programs()
        parent = os.environ.get("BENCH_DIR") or os.environ.get("TMPDIR") or "/tmp"
        os.makedirs(parent, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="talvo-bench.", dir=parent)
        self.ram = None
        self.log = self.path("log")
        open(self.log, "w").close()
        try:
            self.make_files()
            self.first_pass()
            self.many_files()
            self.ram_files()
            self.settle_all()
            self.timed()
            self.memory_and_sparse()
            self.table()
        finally:
            shutil.rmtree(self.work, ignore_errors=True)
            if self.ram:
                shutil.rmtree(self.ram, ignore_errors=True)


def main():
    arg = sys.argv[1] if len(sys.argv) > 1 else "1G"
    size = parse_size(arg)
    if size is None:
        die(f"SIZE '{arg}' is not a size like 1G, 64M or 4096")
    rounds = os.environ.get("BENCH_ROUNDS", "5")
    if not re.fullmatch(r"[1-9][0-9]*", rounds):
        die(f"BENCH_ROUNDS '{rounds}' is not a positive count")
    try:
        Bench(size, int(rounds)).main()
    except KeyboardInterrupt:
        sys.exit(130)


if __name__ == "__main__":
    main()
