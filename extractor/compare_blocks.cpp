#include "extractor/compare_blocks.h"

#include <array>
#include <cstring>

#include "common/change_file.h"
#include "common/signature.h"
#include "common/signed_runs.h"

namespace {

enum class Stored { one, none, failed };

// Where no stored signature is at hand, takes the next ones from the check
// file; none are at hand afterwards at its end. false: it cannot be read.
bool refill_stored(Extraction& x) {
  if (!x.stored_run.empty()) return true;
  x.stored_run = view_units(x.io.check_reader, SIGNATURE_SIZE, BLOCKS_AT_ONCE);
  return !x.io.check_reader.failed || fail_check_read(x);
}

// Reads the next stored signature; none when the check file holds no more.
// A record cut short by a damaged check file counts as a changed block.
Stored read_stored(Extraction& x, BlockSignature& stored) {
  if (!refill_stored(x)) return Stored::failed;
  if (x.stored_run.empty()) return Stored::none;
  if (x.stored_run.size() < SIGNATURE_SIZE) {
    stored = BlockSignature{0, 0, 0};
    x.stored_run = {};
    return Stored::one;
  }
  stored = decode_signature(x.stored_run.first<SIGNATURE_SIZE>());
  x.stored_run = x.stored_run.subspan(SIGNATURE_SIZE);
  return Stored::one;
}

// Where no stored digest is at hand, takes the next ones from the digest
// file; none when it holds no more, and the digests are then no longer used
// for this file.
Stored refill_stored_digests(Extraction& x) {
  if (!x.stored_digests.empty()) return Stored::one;
  x.stored_digests =
      view_units(x.io.digest_reader, BLOCK_DIGEST_SIZE, BLOCKS_AT_ONCE);
  if (x.io.digest_reader.failed) {
    stop_for(x, fault, "Cannot read file '%s'", x.entry.names.digest);
    return Stored::failed;
  }
  return x.stored_digests.size() >= BLOCK_DIGEST_SIZE ? Stored::one
                                                      : Stored::none;
}

Stored read_stored_digest(Extraction& x, std::uint64_t& digest) {
  const Stored got = refill_stored_digests(x);
  if (got != Stored::one) return got;
  digest = get_le64(x.stored_digests.data());
  x.stored_digests = x.stored_digests.subspan(BLOCK_DIGEST_SIZE);
  return Stored::one;
}

// The change file's chunks carry the marks taken up so far: where they are
// written ahead, a failed one tells how far one thread got.
void note_progress(Extraction& x) {
  x.io.change_writer.progress = x.drawn + x.marks.count;
}

// Draws the marks owed, but where the change file is written ahead only
// those of blocks whose records are known written: a write found failed
// later then leaves the marks one thread leaves.
void draw_marks_written(Extraction& x) {
  note_progress(x);
  const std::uint64_t written = writer_written_progress(x.io.change_writer);
  if (written <= x.drawn) return;
  const std::size_t rest =
      static_cast<std::size_t>(x.drawn + x.marks.count - written);
  x.marks.count -= rest;
  x.drawn += x.marks.count;
  draw_owed_marks(x.marks);
  x.marks.count = rest;
}

void write_record(Extraction& x, std::uint8_t kind, std::uint16_t length,
                  const std::uint8_t* data) {
  note_progress(x);
  write_change_record(x.io.change_writer, kind, length, data);
  x.totals.bytes_written += static_cast<std::int64_t>(CHANGE_HEADER_SIZE);
  if (carries_data(kind)) {
    x.totals.changed = true;
    x.totals.bytes_written += length;
  }
}

// The record of the latest run's block i: kept, or of kind with the block's
// bytes. false: they cannot be had.
bool write_block_record(Extraction& x, std::size_t i, bool kept,
                        std::uint8_t kind, std::uint16_t length) {
  if (kept) {
    write_record(x, CHG_KEEP, length, nullptr);
    return true;
  }
  const std::uint8_t* block = signed_run_block(i);
  if (block == nullptr)
    return stop_for(x, fault, "Cannot read file '%s'", x.entry.name);
  write_record(x, kind, length, block);
  return true;
}

bool check_written(Extraction& x) {
  return !x.io.change_writer.failed ||
         stop_for(x, fault, "Cannot write the changes of '%s'", x.entry.name);
}

// The records of a run of kept whole blocks, one after another.
constexpr auto make_kept_whole_blocks() {
  std::array<std::uint8_t, BLOCKS_AT_ONCE * CHANGE_HEADER_SIZE> records{};
  for (std::size_t i = 0; i < BLOCKS_AT_ONCE; ++i) {
    records[i * CHANGE_HEADER_SIZE] = CHG_KEEP;
    records[i * CHANGE_HEADER_SIZE + 1] = BLOCK_SIZE & 0xFF;
    records[i * CHANGE_HEADER_SIZE + 2] = BLOCK_SIZE >> 8;
  }
  return records;
}
constexpr auto KEPT_WHOLE_BLOCKS_TABLE = make_kept_whole_blocks();
const std::uint8_t* const KEPT_WHOLE_BLOCKS = KEPT_WHOLE_BLOCKS_TABLE.data();
static_assert(KEPT_WHOLE_BLOCKS_TABLE[3] == 3 &&
              KEPT_WHOLE_BLOCKS_TABLE[4] == 0x00 &&
              KEPT_WHOLE_BLOCKS_TABLE[5] == 0x02);

// How many of the run's blocks from the first on the stored signatures (and
// digests) at hand cover, whole.
std::size_t blocks_at_hand(const Extraction& x, const RunSignatures& signed_run,
                           std::size_t first) {
  std::size_t count = signed_run.count - first;
  if (x.stored_run.size() / SIGNATURE_SIZE < count)
    count = x.stored_run.size() / SIGNATURE_SIZE;
  if (x.use_digests && x.stored_digests.size() / BLOCK_DIGEST_SIZE < count)
    count = x.stored_digests.size() / BLOCK_DIGEST_SIZE;
  return count;
}

// Marks in same, from the run's block first on, the count blocks whose
// length and CRC (and digest) equal the stored ones at hand.
void find_same_blocks(const Extraction& x, const RunSignatures& signed_run,
                      std::size_t first, std::size_t count,
                      bool (&same)[BLOCKS_AT_ONCE]) {
  const std::uint8_t* stored = x.stored_run.data();
  const std::uint8_t* digests = x.stored_digests.data();
  const bool use_digests = x.use_digests;
  // Equal bytes on disk are an equal length and CRC (and digest).
  auto equal = [&](std::size_t n, std::size_t blocks) {
    const std::size_t i = first + n;
    return std::memcmp(signed_run.records + i * SIGNATURE_SIZE,
                       stored + n * SIGNATURE_SIZE,
                       blocks * SIGNATURE_SIZE) == 0 &&
           (!use_digests ||
            std::memcmp(signed_run.digest_entries + i * BLOCK_DIGEST_SIZE,
                        digests + n * BLOCK_DIGEST_SIZE,
                        blocks * BLOCK_DIGEST_SIZE) == 0);
  };
  // Most groups of blocks are unchanged alike, which one comparison tells.
  constexpr std::size_t GROUP = 8;
  for (std::size_t n = 0; n < count;) {
    if (count - n >= GROUP && equal(n, GROUP)) {
      for (std::size_t k = 0; k < GROUP; ++k) same[first + n + k] = true;
      n += GROUP;
      continue;
    }
    const std::size_t blocks = count - n < GROUP ? count - n : GROUP;
    for (std::size_t k = 0; k < blocks; ++k, ++n) same[first + n] = equal(n, 1);
  }
}

// Compares the run's blocks from first on, as many as the stored ones at
// hand cover, with them in place. Each record is written as the
// block-by-block loop writes it.
bool compare_at_once(Extraction& x, const RunSignatures& signed_run,
                     std::size_t first, std::size_t count) {
  BlockWriter& change_writer = x.io.change_writer;
  bool same[BLOCKS_AT_ONCE];
  find_same_blocks(x, signed_run, first, count, same);
  // Only the file's last block may be short, and it is no kept whole one.
  const std::size_t end = first + count;
  const std::size_t whole_end =
      run_block_length(signed_run, end - 1) == BLOCK_SIZE ? end : end - 1;
  for (std::size_t i = first; i < end;) {
    const std::uint16_t length = run_block_length(signed_run, i);
    // Kept whole blocks in a row leave in one write, up to the record that
    // fills the change file's buffer: a failed write shows after the record
    // it shows after one at a time.
    const std::size_t until_full =
        (IO_CHUNK - change_writer.held + CHANGE_HEADER_SIZE - 1) /
        CHANGE_HEADER_SIZE;
    const std::size_t most = i >= whole_end               ? 0
                             : whole_end - i < until_full ? whole_end - i
                                                          : until_full;
    const void* out_of_row = std::memchr(same + i, false, most);
    const std::size_t kept =
        out_of_row == nullptr
            ? most
            : static_cast<std::size_t>(static_cast<const bool*>(out_of_row) -
                                       (same + i));
    if (kept > 0) {
      x.marks.count += kept;
      x.totals.bytes_read += static_cast<std::int64_t>(kept * BLOCK_SIZE);
      x.totals.bytes_written +=
          static_cast<std::int64_t>(kept * CHANGE_HEADER_SIZE);
      note_progress(x);
      write_bytes(change_writer,
                  {KEPT_WHOLE_BLOCKS, kept * CHANGE_HEADER_SIZE});
      i += kept;
    } else {
      ++x.marks.count;
      x.totals.bytes_read += length;
      if (!write_block_record(x, i, same[i], CHG_REPLACE, length)) return false;
      ++i;
    }
    if (!check_written(x)) return false;
  }
  x.stored_run = x.stored_run.subspan(count * SIGNATURE_SIZE);
  if (x.use_digests)
    x.stored_digests = x.stored_digests.subspan(count * BLOCK_DIGEST_SIZE);
  return true;
}

// The end of the stored signatures (a short one, or none) goes block by
// block, from the run's block first on.
bool compare_one_by_one(Extraction& x, const RunSignatures& signed_run,
                        std::size_t first) {
  BlockSignature stored;
  for (std::size_t i = first; i < signed_run.count; ++i) {
    ++x.marks.count;
    const BlockSignature signature =
        decode_signature(std::span<const std::uint8_t, SIGNATURE_SIZE>(
            signed_run.records + i * SIGNATURE_SIZE, SIGNATURE_SIZE));
    std::uint16_t length = signature.length;
    x.totals.bytes_read += length;
    const Stored got = read_stored(x, stored);
    if (got == Stored::failed) return false;
    if (got == Stored::one) {
      // The same block: the same length and CRC, and the same digest
      // where the digest file has it.
      bool same = same_block(signature, stored);
      std::uint64_t stored_digest = 0;
      if (x.use_digests) {
        const Stored digest = read_stored_digest(x, stored_digest);
        if (digest == Stored::failed) return false;
        if (digest == Stored::none) x.use_digests = false;
      }
      if (x.use_digests)
        same = same && get_le64(signed_run.digest_entries +
                                i * BLOCK_DIGEST_SIZE) == stored_digest;
      if (!write_block_record(x, i, same, CHG_REPLACE, length)) return false;
    } else if (!write_block_record(x, i, false, CHG_APPEND, length)) {
      return false;
    }
    if (!check_written(x)) return false;
  }
  return true;
}

// The runs, their blocks compared and their records written.
bool compare_runs(Extraction& x) {
  for (;;) {
    x.between_runs = true;
    const RunSignatures* signed_run = nullptr;
    std::span<const std::uint8_t> run = next_signed_run(signed_run);
    if (signed_runs_failed())
      return stop_for(x, fault, "Cannot read file '%s'", x.entry.name);
    if (platform::interrupted())
      return stop_for(x, fault, "Interrupted while reading '%s'", x.entry.name);
    if (run.empty()) {
      if (!signed_runs_saw_change()) break;
      // Refused for this file alone: the run goes on with the next.
      std::snprintf(x.reason, 64, "'%s' changed while it was read",
                    x.entry.name);
      return refuse(x.stop, x.reason);
    }
    digest_add(x.io.new_digest, {signed_run->digest_entries,
                                 signed_run->count * BLOCK_DIGEST_SIZE});
    // The stored signatures and digests come many at a time, so the blocks
    // are compared as many at once as are at hand; where those run out,
    // the reads are those the next block would make, with its mark owed as
    // it is then.
    x.between_runs = false;
    std::size_t done = 0;
    while (done < signed_run->count) {
      ++x.marks.count;
      if (!refill_stored(x)) return false;
      if (x.use_digests && x.stored_run.size() >= SIGNATURE_SIZE) {
        const Stored got = refill_stored_digests(x);
        if (got == Stored::failed) return false;
        if (got == Stored::none) x.use_digests = false;
      }
      --x.marks.count;
      const std::size_t count = blocks_at_hand(x, *signed_run, done);
      if (count == 0) break;
      if (!compare_at_once(x, *signed_run, done, count)) return false;
      done += count;
    }
    if (!compare_one_by_one(x, *signed_run, done)) return false;
    draw_marks_written(x);
  }
  x.between_runs = true;
  // One more stored signature means the file has become shorter. A sealed
  // file ends with CHG_END in any case; only that one counts.
  BlockSignature stored;
  const Stored got = read_stored(x, stored);
  if (got == Stored::failed) return false;
  if (got == Stored::one) {
    write_record(x, CHG_END, 0, nullptr);
    x.totals.changed = true;
  } else {
    note_progress(x);
    write_change_record(x.io.change_writer, CHG_END, 0, nullptr);
  }
  return true;
}

}  // namespace

bool compare_file(Extraction& x) {
  const bool compared = compare_runs(x);
  BlockWriter& change_writer = x.io.change_writer;
  if (writer_settle(change_writer)) {
    // All are written: the marks still owed are drawn as they were.
    if (compared) draw_marks_written(x);
    return compared;
  }
  // A write found failed only now stopped one thread at the end of the
  // block whose record filled its chunk: before any stop in a later block
  // (or between the runs, or past them), which then never came, and with
  // the marks up to that block.
  const std::uint64_t stopped_in =
      !compared ? x.drawn + x.marks.count + (x.between_runs ? 1 : 0)
                : UINT64_MAX;
  if (change_writer.failed_at >= stopped_in) return false;
  x.stop = Stop{};
  x.check_unreadable = false;
  x.marks.count = static_cast<std::size_t>(change_writer.failed_at - x.drawn);
  return check_written(x);
}
