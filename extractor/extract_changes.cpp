#include "extractor/extract_changes.h"

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/block_io.h"
#include "common/change_file.h"
#include "common/console.h"
#include "common/digest.h"
#include "common/digest_file.h"
#include "common/entry.h"
#include "common/file_names.h"
#include "common/folder_trust.h"
#include "common/platform/platform.h"
#include "common/register.h"
#include "common/replacement.h"
#include "common/signature.h"
#include "common/signed_runs.h"

namespace {

constexpr int RESULT_NAME_WIDTH = 11;

// Per file: bytes read from the file, bytes of the change records, and
// whether any record but CHG_KEEP was written.
struct ExtractTotals {
  std::int64_t bytes_read;
  std::int64_t bytes_written;
  bool changed;
};

ExtractTotals totals;
BlockReader check_reader;
BlockReader digest_reader;
BlockWriter change_writer;
BlockWriter results_writer;
std::span<const std::uint8_t> stored_run;  // signatures read, not yet compared
std::span<const std::uint8_t> stored_digests;  // the same for digests
DigestStream new_digest;
DigestStream change_digest;

OwedMarks marks;

// What is left under the change file's name once this run's own is gone,
// after the reason: as the run's last words, or for this file alone.
void print_what_is_left(const char* reason, const char* change_file_name,
                        bool run_ends = true) {
  const bool earlier = platform::file_exists(change_file_name);
  if (!run_ends && earlier)
    print_file_error(
        "\nError: %s; the change file '%s' of an earlier run is left as it "
        "was.",
        reason, change_file_name);
  else if (!run_ends)
    print_file_error("\nError: %s; no change file '%s' is left.", reason,
                     change_file_name);
  else if (earlier)
    print_error(
        "\nError: %s; the change file '%s' of an earlier run is left as it "
        "was.\n",
        reason, change_file_name);
  else
    print_error("\nError: %s; no change file '%s' is left.\n", reason,
                change_file_name);
}

// The change files of a run wait, written in full, for one durability
// barrier that serves them all; only then do they take their names, in the
// order of the run.
struct Staged {
  char name[sizeof RegisterEntry{}.file_name];
  char change_file_name[WORKING_NAME_SIZE];
  char results_file_name[WORKING_NAME_SIZE];
  Replacement change;
  // The list of results with this change file's, placed before it.
  Replacement results;
};
Staged staged[REGISTER_SLOTS];
std::size_t staged_count = 0;

// The temporaries of the file at hand go: its change file's, and that of its
// list of results, which waits in the next stage.
void abandon_file_temporaries(Replacement& change) {
  abandon_replacement(change);
  abandon_replacement(staged[staged_count].results);
}

// A change file is only ever a complete one: the unfinished one goes, and
// one of an earlier run stays, since it still applies as it did. The format
// says what went wrong.
[[noreturn, gnu::format(printf, 3, 4)]] void discard_and_fail(
    Replacement& change, const char* change_file_name, const char* format,
    ...) {
  draw_owed_marks(marks);
  abandon_file_temporaries(change);
  char reason[160];
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(reason, sizeof reason, format, arguments);
  va_end(arguments);
  print_what_is_left(reason, change_file_name);
  platform::exit_process(1);
}

// Reads the next stored signature; false when the check file holds none.
// A record cut short by a damaged check file counts as a changed block.
// Where no stored signature is at hand, takes the next ones from the check
// file; none are at hand afterwards at its end.
void refill_stored(Replacement& change) {
  if (!stored_run.empty()) return;
  stored_run = view_units(check_reader, SIGNATURE_SIZE, BLOCKS_AT_ONCE);
  if (check_reader.failed) {
    draw_owed_marks(marks);
    abandon_file_temporaries(change);
    // The stream's error indicator: reads through the handle never set it.
    fatal("\nError: %d in reading CHK file.\n", 0);
  }
}

bool read_stored(BlockSignature& stored, Replacement& change) {
  refill_stored(change);
  if (stored_run.empty()) return false;
  if (stored_run.size() < SIGNATURE_SIZE) {
    stored = BlockSignature{0, 0, 0};
    stored_run = {};
    return true;
  }
  stored = decode_signature(stored_run.first<SIGNATURE_SIZE>());
  stored_run = stored_run.subspan(SIGNATURE_SIZE);
  return true;
}

enum class Belongs { yes, no, unreadable };

// The digest of the check file's bytes, and the length of the contents its
// records describe, or where they describe none (a record cut short, or a
// block shorter than 512 bytes before the last) false in described. The
// check file is read again from its start afterwards. false: it cannot be
// read.
bool digest_check_file(platform::Stream* check, Digest128& digest,
                       std::uint64_t& length, bool& described) {
  reader_start(check_reader, platform::handle_of(check));
  DigestStream& stream = change_digest;  // free until the change file starts
  digest_start(stream);
  length = 0;
  described = true;
  std::uint64_t at = 0;  // of the next byte in the check file
  std::uint16_t block = 0;
  for (;;) {
    std::span<const std::uint8_t> run = view_units(check_reader, 1, IO_CHUNK);
    if (check_reader.failed) return false;
    if (run.empty()) break;
    digest_add(stream, run);
    // Runs are cut anywhere, so a record's length may straddle two.
    for (std::size_t i = 0; i < run.size(); ++i, ++at) {
      if (at % SIGNATURE_SIZE == 0) {
        if (at > 0 && block != BLOCK_SIZE) described = false;
        block = run[i];
      } else if (at % SIGNATURE_SIZE == 1) {
        block = static_cast<std::uint16_t>(block | run[i] << 8);
        length += block;
      }
    }
  }
  if (at % SIGNATURE_SIZE != 0 ||
      (at > 0 && (block == 0 || block > BLOCK_SIZE)))
    described = false;
  digest = digest_result(stream);
  return platform::rewind_handle(platform::handle_of(check));
}

// The digest file belongs to this check file and this snapshot when its
// header says so, the sizes agree, and the check file's bytes have the digest
// it names. The check file is read again from its start afterwards.
Belongs digests_belong(platform::Stream* digests, platform::Stream* check,
                       DigestFileHeader& header) {
  std::uint8_t bytes[DIGEST_HEADER_SIZE];
  reader_start(digest_reader, platform::handle_of(digests));
  int got = read_bytes(digest_reader, bytes);
  if (got < 0) return Belongs::unreadable;
  unsigned long long check_length = 0;
  unsigned long long digests_length = 0;
  if (got != static_cast<int>(sizeof bytes) ||
      !decode_digest_header(bytes, header) ||
      !platform::file_length(platform::handle_of(check), check_length) ||
      !platform::file_length(platform::handle_of(digests), digests_length) ||
      check_length != check_file_size(header.file_length) ||
      digests_length != digest_file_size(header.file_length))
    return Belongs::no;
  Digest128 digest{};
  std::uint64_t length = 0;
  bool described = false;
  if (!digest_check_file(check, digest, length, described))
    return Belongs::unreadable;
  return digest == header.check_digest ? Belongs::yes : Belongs::no;
}

// The next stored digest; false when the digest file holds none, and the
// digests are then no longer used for this file.
// Where no stored digest is at hand, takes the next ones from the digest
// file; false when it holds no more.
bool refill_stored_digests(Replacement& change, const char* change_file_name,
                           const char* digest_file_name) {
  if (!stored_digests.empty()) return true;
  stored_digests = view_units(digest_reader, BLOCK_DIGEST_SIZE, BLOCKS_AT_ONCE);
  if (digest_reader.failed)
    discard_and_fail(change, change_file_name, "Cannot read file '%s'",
                     digest_file_name);
  return stored_digests.size() >= BLOCK_DIGEST_SIZE;
}

bool read_stored_digest(std::uint64_t& digest, Replacement& change,
                        const char* change_file_name,
                        const char* digest_file_name) {
  if (!refill_stored_digests(change, change_file_name, digest_file_name))
    return false;
  digest = get_le64(stored_digests.data());
  stored_digests = stored_digests.subspan(BLOCK_DIGEST_SIZE);
  return true;
}

void write_record(std::uint8_t kind, std::uint16_t length,
                  const std::uint8_t* data) {
  write_change_record(change_writer, kind, length, data);
  totals.bytes_written += static_cast<std::int64_t>(CHANGE_HEADER_SIZE);
  if (carries_data(kind)) {
    totals.changed = true;
    totals.bytes_written += length;
  }
}

// The bytes of the latest run's block i, for a record that carries them.
const std::uint8_t* block_bytes(std::size_t i, Replacement& change,
                                const char* change_file_name,
                                const char* name) {
  const std::uint8_t* block = signed_run_block(i);
  if (block == nullptr)
    discard_and_fail(change, change_file_name, "Cannot read file '%s'", name);
  return block;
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
std::size_t blocks_at_hand(const RunSignatures& signed_run, std::size_t first,
                           bool use_digests) {
  std::size_t count = signed_run.count - first;
  if (stored_run.size() / SIGNATURE_SIZE < count)
    count = stored_run.size() / SIGNATURE_SIZE;
  if (use_digests && stored_digests.size() / BLOCK_DIGEST_SIZE < count)
    count = stored_digests.size() / BLOCK_DIGEST_SIZE;
  return count;
}

// Compares the run's blocks from first on, as many as the stored ones at
// hand cover, with them in place. Each record is written as the
// block-by-block loop writes it.
void compare_at_once(const RunSignatures& signed_run, std::size_t first,
                     std::size_t count, bool use_digests, Replacement& change,
                     const char* change_file_name, const char* name) {
  const std::uint8_t* stored = stored_run.data();
  const std::uint8_t* digests = stored_digests.data();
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
  bool same[BLOCKS_AT_ONCE];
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
  // Only the file's last block may be short, and it is no kept whole one.
  const std::size_t end = first + count;
  const std::size_t whole_end =
      signed_run.signatures[end - 1].length == BLOCK_SIZE ? end : end - 1;
  for (std::size_t i = first; i < end;) {
    const std::uint16_t length = signed_run.signatures[i].length;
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
      marks.count += kept;
      totals.bytes_read += static_cast<std::int64_t>(kept * BLOCK_SIZE);
      totals.bytes_written +=
          static_cast<std::int64_t>(kept * CHANGE_HEADER_SIZE);
      write_bytes(change_writer,
                  {KEPT_WHOLE_BLOCKS, kept * CHANGE_HEADER_SIZE});
      i += kept;
    } else {
      ++marks.count;
      totals.bytes_read += length;
      write_record(
          same[i] ? CHG_KEEP : CHG_REPLACE, length,
          same[i] ? nullptr : block_bytes(i, change, change_file_name, name));
      ++i;
    }
    if (change_writer.failed)
      discard_and_fail(change, change_file_name,
                       "Cannot write the changes of '%s'", name);
  }
  stored_run = stored_run.subspan(count * SIGNATURE_SIZE);
  if (use_digests)
    stored_digests = stored_digests.subspan(count * BLOCK_DIGEST_SIZE);
}

// The name stands in a field of RESULT_NAME_WIDTH characters, cut or padded.
void print_result(const char* name) {
  if (!totals.changed) {
    print_out("\r%-*.*s  No change!                                       ",
              RESULT_NAME_WIDTH, RESULT_NAME_WIDTH, name);
  } else if (totals.bytes_read == 0) {
    print_out("\r%-*.*s  %8" PRId64 "  ->  %8" PRId64 "  (emptied)",
              RESULT_NAME_WIDTH, RESULT_NAME_WIDTH, name, totals.bytes_read,
              totals.bytes_written);
  } else {
    double percent =
        static_cast<double>(totals.bytes_written - totals.bytes_read) * 100.0 /
        static_cast<double>(totals.bytes_read);
    print_out("\r%-*.*s  %8" PRId64 "  ->  %8" PRId64 "  (%6.2f%%)",
              RESULT_NAME_WIDTH, RESULT_NAME_WIDTH, name, totals.bytes_read,
              totals.bytes_written, percent);
  }
}

// After a file skipped with an error: a change file an earlier run left
// describes the file as it was then.
void hint_earlier_change_file(const char* change_file_name) {
  if (platform::file_exists(change_file_name) &&
      !platform::is_special_file(change_file_name))
    print_error(
        "\nHint : '%s' is the change file of an earlier run: it must not "
        "travel.",
        change_file_name);
}

// What a change file made from snapshot makes, where the one an earlier run
// left was: it counts among the results of that snapshot.
void add_earlier_change_file(const char* change_file_name,
                             const ChangeSeal& snapshot, ResultsList& results) {
  platform::Stream* earlier = platform::open_stream(change_file_name, "rb");
  if (earlier == nullptr) {
    end_if_out_of_handles(change_file_name);
    return;
  }
  ChangeSeal seal{};
  if (read_seal_place(platform::handle_of(earlier), seal) ==
          SealPlace::sealed &&
      seal.has_snapshot && seal.by_check_records == snapshot.by_check_records &&
      seal.snapshot_length == snapshot.snapshot_length &&
      seal.snapshot == snapshot.snapshot)
    add_result(results, ContentsId{seal.new_length, seal.new_digest});
  platform::close_stream(earlier);
}

// The results of this snapshot that an earlier run kept; none where the
// results file is of another snapshot, damaged, or cannot be read. false:
// it was refused (said): no regular file, or one planted by another user.
bool read_results(const char* results_file_name, const char* name,
                  ResultsList& results) {
  const Digest128 check_digest = results.check_digest;
  results.count = 0;
  if (refuse_special_file(results_file_name)) return false;
  platform::Stream* file = platform::open_stream(results_file_name, "rb");
  if (file == nullptr) {
    end_if_out_of_handles(results_file_name);
    return true;
  }
  if (refuse_planted_file(platform::handle_of(file), results_file_name, name)) {
    platform::close_stream(file);
    return false;
  }
  std::uint8_t bytes[RESULTS_MAX_SIZE + 1];
  const int got = platform::read_at(platform::handle_of(file), bytes,
                                    static_cast<int>(sizeof bytes), 0);
  platform::close_stream(file);
  ResultsList kept{};
  if (got > 0 && decode_results({bytes, static_cast<std::size_t>(got)}, kept) &&
      kept.check_digest == check_digest)
    results = kept;
  return true;
}

// Starts the temporary of a working file of name, to be swapped in. false:
// one standing under its name refuses the file (said); a fault of the
// machine ends the run. Either way the temporary begun before goes.
bool begin_working_file(Replacement& working, const char* target,
                        platform::Stream* like, const char* name,
                        const char* change_file_name, Replacement& before) {
  if (begin_replacement(working, target, "wb", platform::handle_of(like))) {
    working.swap = true;
    return true;
  }
  abandon_replacement(before);
  if (working.cause == platform::Cause::name_taken) {
    refuse_standing_temporary(working.temp_name, name);
    hint_earlier_change_file(change_file_name);
    return false;
  }
  if (const char* fault = machine_fault(working.cause))
    fatal("\nError: Cannot create/open file '%s': %s.\n", target, fault);
  fatal("\nError: Cannot create/open file '%s'.\n", target);
}

}  // namespace

void extract_changes(std::int16_t from_register, const char* name,
                     std::int16_t index) {
  Entry entry;
  if (ready_entry(
          from_register, name, index,
          "\nHint : Add the file to the Register using TALVO01 program.",
          entry) != EntryReady::ready)
    return;
  // The change files staged so far first take their names where this one's
  // and its results file's would hold descriptors the run's later files
  // need.
  if (!may_stage(2) && !place_change_files()) platform::exit_process(1);
  const auto& change_file_name = entry.names.change;
  platform::Stream* file = platform::open_stream(name, "rb");
  if (file == nullptr) {
    end_if_out_of_handles(name);
    if (!refuse_special_file(name))
      print_file_error("\nError: Cannot open file '%s'.", name);
    hint_earlier_change_file(change_file_name);
    return;
  }
  const auto& check_file_name = entry.names.check;
  platform::Stream* check = platform::open_stream(check_file_name, "rb");
  if (check == nullptr) {
    end_if_out_of_handles(check_file_name);
    if (!refuse_special_file(check_file_name)) {
      print_file_error("\nError: Cannot open file '%s'.", check_file_name);
      print_error("\nHint : '%s' is the CHK file for '%s'.", check_file_name,
                  name);
      print_error(
          "\nHint : TALVO01 takes the snapshot on this side; on the side "
          "where the copy lives, TALVO03 is the program to run.");
    }
    hint_earlier_change_file(change_file_name);
    platform::close_stream(file);
    return;
  }
  if (refuse_planted_file(platform::handle_of(check), check_file_name, name)) {
    hint_earlier_change_file(change_file_name);
    platform::close_stream(file);
    platform::close_stream(check);
    return;
  }
  const auto& digest_file_name = entry.names.digest;
  // Without a digest file of its own (one made by an older version, or a
  // check file renewed by another program) the CRC decides alone; the seal
  // still lets the other side find a block that it missed.
  DigestFileHeader snapshot{};
  platform::Stream* digests = platform::open_stream(digest_file_name, "rb");
  if (digests == nullptr) end_if_out_of_handles(digest_file_name);
  if (digests == nullptr && platform::file_exists(digest_file_name)) {
    if (!refuse_special_file(digest_file_name)) {
      print_file_error("\nError: Cannot open file '%s'.", digest_file_name);
      print_error("\nHint : '%s' is the digest file for '%s'.",
                  digest_file_name, name);
    }
    hint_earlier_change_file(change_file_name);
    platform::close_stream(file);
    platform::close_stream(check);
    return;
  }
  if (digests != nullptr && refuse_planted_file(platform::handle_of(digests),
                                                digest_file_name, name)) {
    hint_earlier_change_file(change_file_name);
    platform::close_stream(file);
    platform::close_stream(check);
    platform::close_stream(digests);
    return;
  }
  Belongs belongs = digests == nullptr
                        ? Belongs::no
                        : digests_belong(digests, check, snapshot);
  if (belongs == Belongs::unreadable) {
    Replacement none;
    if (check_reader.failed) fatal("\nError: %d in reading CHK file.\n", 0);
    discard_and_fail(none, change_file_name, "Cannot read file '%s'",
                     digest_file_name);
  }
  bool use_digests = belongs == Belongs::yes;
  // Without digests the seal names the snapshot by the check file's
  // records, which the other side can work out from its copy alike.
  // A check file whose records describe no contents (a damaged one) names
  // no snapshot, as before.
  ChangeSeal seal{};
  seal.has_snapshot = true;
  seal.by_check_records = !use_digests;
  ResultsList results{};
  if (use_digests) {
    seal.snapshot_length = snapshot.file_length;
    seal.snapshot = snapshot.snapshot;
    results.check_digest = snapshot.check_digest;
  } else if (!digest_check_file(check, results.check_digest,
                                seal.snapshot_length, seal.has_snapshot)) {
    fatal("\nError: %d in reading CHK file.\n", 0);
  } else if (seal.has_snapshot) {
    seal.snapshot = results.check_digest;
  } else {
    seal.by_check_records = false;
    seal.snapshot_length = 0;
  }
  // One of another snapshot or check file: said once the file is done.
  const bool foreign_digests = digests != nullptr && !use_digests;
  const bool no_digests = digests == nullptr;
  if (digests != nullptr && !use_digests) {
    platform::close_stream(digests);
    digests = nullptr;
  }
  const auto& results_file_name = entry.names.results;
  if (!read_results(results_file_name, name, results)) {
    hint_earlier_change_file(change_file_name);
    platform::close_stream(file);
    platform::close_stream(check);
    platform::close_stream(digests);
    return;
  }
  add_earlier_change_file(change_file_name, seal, results);
  // The seal names them all: a copy that took one of them may take this one.
  static_assert(RESULTS_KEPT == EARLIER_RESULTS_KEPT);
  seal.earlier_count = results.count;
  std::memcpy(seal.earlier, results.results,
              results.count * sizeof results.results[0]);

  // Nobody may read the changes, or what they make, who may not read the
  // file.
  Replacement change;
  Staged& stage = staged[staged_count];
  std::memcpy(stage.results_file_name, results_file_name,
              sizeof results_file_name);
  stage.results = Replacement{};
  Replacement none;
  if (!begin_working_file(change, change_file_name, file, name,
                          change_file_name, none) ||
      !begin_working_file(stage.results, stage.results_file_name, file, name,
                          change_file_name, change)) {
    platform::close_stream(file);
    platform::close_stream(check);
    platform::close_stream(digests);
    return;
  }

  print_out("\nProcessing file '%s' ...  ", name);
  marks = OwedMarks{};
  totals = ExtractTotals{};
  // The workers keep the bytes of the blocks these may not hold; this
  // thread still compares every block itself.
  const StoredRecords stored_records{
      platform::handle_of(check),
      use_digests ? platform::handle_of(digests) : platform::Handle{-1}};
  signed_runs_start(platform::handle_of(file), RunBytes::kept, &stored_records);
  reader_start(check_reader, platform::handle_of(check));
  writer_start(change_writer, platform::handle_of(change.stream));
  stored_run = {};
  stored_digests = {};
  digest_start(new_digest);
  digest_start(change_digest);
  change_writer.digest = &change_digest;
  // The version is known before a record is written: the seal holds what
  // is known already but the new contents.
  std::uint8_t seal_bytes[SEAL_MAX_SIZE];
  encode_seal(seal, seal_bytes);
  write_change_record(change_writer, CHG_SEALED, seal.version, nullptr);
  BlockSignature stored;
  for (;;) {
    const RunSignatures* signed_run = nullptr;
    std::span<const std::uint8_t> run = next_signed_run(signed_run);
    if (signed_runs_failed())
      discard_and_fail(change, change_file_name, "Cannot read file '%s'", name);
    if (platform::interrupted())
      discard_and_fail(change, change_file_name,
                       "Interrupted while reading '%s'", name);
    if (run.empty()) {
      if (!signed_runs_saw_change()) break;
      // Refused for this file alone: the run goes on with the next.
      draw_owed_marks(marks);
      abandon_file_temporaries(change);
      signed_runs_stop();
      platform::close_stream(file);
      platform::close_stream(check);
      platform::close_stream(digests);
      char reason[64];
      std::snprintf(reason, sizeof reason, "'%s' changed while it was read",
                    name);
      print_what_is_left(reason, change_file_name, false);
      hint_earlier_change_file(change_file_name);
      return;
    }
    digest_add(new_digest, {signed_run->digest_entries,
                            signed_run->count * BLOCK_DIGEST_SIZE});
    // The stored signatures and digests come many at a time, so the blocks
    // are compared as many at once as are at hand; where those run out,
    // the reads are those the next block would make, with its mark owed as
    // it is then.
    std::size_t done = 0;
    while (done < signed_run->count) {
      ++marks.count;
      refill_stored(change);
      if (use_digests && stored_run.size() >= SIGNATURE_SIZE &&
          !refill_stored_digests(change, change_file_name, digest_file_name))
        use_digests = false;
      --marks.count;
      const std::size_t count = blocks_at_hand(*signed_run, done, use_digests);
      if (count == 0) break;
      compare_at_once(*signed_run, done, count, use_digests, change,
                      change_file_name, name);
      done += count;
    }
    // The end of the stored signatures (a short one, or none) goes block by
    // block.
    for (std::size_t i = done; i < signed_run->count; ++i) {
      ++marks.count;
      const BlockSignature& signature = signed_run->signatures[i];
      std::uint16_t length = signature.length;
      totals.bytes_read += length;
      if (read_stored(stored, change)) {
        // The same block: the same length and CRC, and the same digest
        // where the digest file has it.
        bool same = same_block(signature, stored);
        std::uint64_t stored_digest = 0;
        if (use_digests &&
            !read_stored_digest(stored_digest, change, change_file_name,
                                digest_file_name))
          use_digests = false;
        if (use_digests) same = same && signed_run->digests[i] == stored_digest;
        write_record(
            same ? CHG_KEEP : CHG_REPLACE, length,
            same ? nullptr : block_bytes(i, change, change_file_name, name));
      } else {
        write_record(CHG_APPEND, length,
                     block_bytes(i, change, change_file_name, name));
      }
      if (change_writer.failed)
        discard_and_fail(change, change_file_name,
                         "Cannot write the changes of '%s'", name);
    }
    draw_owed_marks(marks);
  }
  // One more stored signature means the file has become shorter. A sealed
  // file ends with CHG_END in any case; only that one counts.
  if (read_stored(stored, change)) {
    write_record(CHG_END, 0, nullptr);
    totals.changed = true;
  } else {
    write_change_record(change_writer, CHG_END, 0, nullptr);
  }
  writer_settle_digest(change_writer);
  change_writer.digest = nullptr;
  seal.new_length = static_cast<std::uint64_t>(totals.bytes_read);
  seal.new_digest = digest_result(new_digest);
  seal.change_digest = digest_result(change_digest);
  encode_seal(seal, seal_bytes);
  write_bytes(change_writer, {seal_bytes, seal.size});
  signed_runs_stop();
  platform::close_stream(check);
  platform::close_stream(digests);
  const bool same_snapshot = totals.changed && results.count > 0;
  if (!totals.changed) {
    // Nothing to carry: a change file of an earlier run must not be applied.
    abandon_file_temporaries(change);
    if (!platform::remove_file(change_file_name) &&
        platform::file_exists(change_file_name))
      fatal("\nError: Cannot remove the change file '%s' of an earlier run.\n",
            change_file_name);
  } else {
    if (!stage_replacement(change, &change_writer))
      discard_and_fail(change, change_file_name,
                       "Cannot write the changes of '%s'", name);
    std::snprintf(stage.name, sizeof stage.name, "%s", name);
    std::memcpy(stage.change_file_name, change_file_name,
                sizeof change_file_name);
    stage.change = change;
    stage.change.target = stage.change_file_name;
    add_result(results, ContentsId{seal.new_length, seal.new_digest});
    std::uint8_t results_bytes[RESULTS_MAX_SIZE];
    const std::size_t size = encode_results(results, results_bytes);
    writer_start(results_writer, platform::handle_of(stage.results.stream));
    write_bytes(results_writer, {results_bytes, size});
    if (!stage_replacement(stage.results, &results_writer)) {
      Replacement& staged_change = stage.change;
      discard_and_fail(staged_change, change_file_name,
                       "Cannot write the changes of '%s'", name);
    }
    ++staged_count;
  }
  platform::close_stream(file);
  print_result(name);
  if (same_snapshot)
    print_error(
        "\nHint : A change file was made from this same snapshot of '%s' "
        "before; this one also fits a copy that took it. TALVO01 must follow "
        "every TALVO02.",
        name);
  if (foreign_digests)
    print_error(
        "\nHint : '%s' does not belong to '%s': the blocks of '%s' were "
        "compared by length and CRC alone. TALVO01 renews both.",
        digest_file_name, check_file_name, name);
  else if (no_digests)
    print_error(
        "\nHint : '%s' has no digest file '%s': its blocks were compared by "
        "length and CRC alone, which can miss a changed block. TALVO01 "
        "renews the digest file.",
        name, digest_file_name);
}

bool place_change_files() {
  // Each list of results before its change file: a list that names a result
  // no change file makes is harmless, a change file whose result the next
  // one could not name is not. The two take their names both or neither.
  Replacement* files[2 * REGISTER_SLOTS] = {};
  for (std::size_t i = 0; i < staged_count; ++i) {
    files[2 * i] = &staged[i].results;
    files[2 * i + 1] = &staged[i].change;
  }
  const std::size_t count = staged_count;
  staged_count = 0;
  const std::size_t failed = place_staged_in_order(files, 2 * count, 2) / 2;
  for (std::size_t i = 0; i < failed; ++i) {
    const Replacement& results = staged[i].results;
    const Replacement& change = staged[i].change;
    const Replacement* replaced =
        results.cause == platform::Cause::not_held  ? &results
        : change.cause == platform::Cause::not_held ? &change
                                                    : nullptr;
    if (replaced != nullptr)
      print_file_error(
          "\nError: The changes of '%s' were not given their name: its "
          "temporary '%s' was replaced by another run; '%s' is left as it "
          "was.",
          staged[i].name, replaced->temp_name, staged[i].change_file_name);
  }
  if (failed == count) return true;
  // It and the files after it keep what they had.
  const Staged& stage = staged[failed];
  const char* fault = machine_fault(stage.results.cause);
  if (fault == nullptr) fault = machine_fault(stage.change.cause);
  char reason[160];
  std::snprintf(reason, sizeof reason, "Cannot write the changes of '%.*s'%s%s",
                static_cast<int>(sizeof stage.name), stage.name,
                fault != nullptr ? ": " : "", fault != nullptr ? fault : "");
  print_what_is_left(reason, stage.change_file_name);
  return false;
}
