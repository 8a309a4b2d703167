#include "extractor/extract_changes.h"

#include <cinttypes>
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
#include "extractor/compare_blocks.h"
#include "extractor/extraction.h"

namespace {

constexpr int RESULT_NAME_WIDTH = 11;

ExtractorBuffers buffers;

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
// Those staged so far, in the order of the run.
struct StagedFiles {
  Staged at[REGISTER_SLOTS];
  std::size_t count = 0;
};
StagedFiles staged;

// The temporaries of the file at hand go: its change file's, and that of its
// list of results.
void abandon_file_temporaries(Extraction& x) {
  abandon_replacement(x.change);
  abandon_replacement(x.results);
}

enum class Belongs { yes, no, unreadable };

// The digest of the check file's bytes, and the length of the contents its
// records describe, or where they describe none (a record cut short, or a
// block shorter than 512 bytes before the last) false in described. The
// check file is read again from its start afterwards. false: it cannot be
// read.
bool digest_check_file(platform::Stream* check, Digest128& digest,
                       std::uint64_t& length, bool& described) {
  reader_start(buffers.check_reader, platform::handle_of(check));
  DigestStream& stream =
      buffers.change_digest;  // free until the change file starts
  digest_start(stream);
  length = 0;
  described = true;
  std::uint64_t at = 0;  // of the next byte in the check file
  std::uint16_t block = 0;
  for (;;) {
    std::span<const std::uint8_t> run =
        view_units(buffers.check_reader, 1, IO_CHUNK);
    if (buffers.check_reader.failed) return false;
    if (run.empty()) break;
    digest_add(stream, run);
    std::size_t i = 0;
    // Where the run starts at a record, its whole records in a loop without
    // a branch (8 MiB of records for a GiB): every one before the last
    // must be of a whole block.
    if (at % SIGNATURE_SIZE == 0 && run.size() >= SIGNATURE_SIZE) {
      const std::size_t records = run.size() / SIGNATURE_SIZE;
      if (at > 0 && block != BLOCK_SIZE) described = false;
      // Summed apart from length, which the bytes might alias: the
      // compiler then widens the loop.
      std::size_t sum = 0;
      std::size_t short_blocks = 0;
      for (std::size_t r = 0; r + 1 < records; ++r) {
        const std::size_t n = std::size_t{run[r * SIGNATURE_SIZE]} |
                              std::size_t{run[r * SIGNATURE_SIZE + 1]} << 8;
        sum += n;
        short_blocks |= n ^ BLOCK_SIZE;
      }
      length += sum;
      if (short_blocks != 0) described = false;
      const std::size_t last = (records - 1) * SIGNATURE_SIZE;
      block = static_cast<std::uint16_t>(run[last] | run[last + 1] << 8);
      length += block;
      i = records * SIGNATURE_SIZE;
      at += i;
    }
    // Runs are cut anywhere, so a record's length may straddle two.
    for (; i < run.size(); ++i, ++at) {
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
// it names. The check file is read again from its start afterwards; what its
// records hash to is kept in records where it was read.
Belongs digests_belong(platform::Stream* digests, platform::Stream* check,
                       DigestFileHeader& header, CheckRecords& records) {
  std::uint8_t bytes[DIGEST_HEADER_SIZE];
  reader_start(buffers.digest_reader, platform::handle_of(digests));
  int got = read_bytes(buffers.digest_reader, bytes);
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
  if (!digest_check_file(check, records.digest, records.length,
                         records.described))
    return Belongs::unreadable;
  records.known = true;
  return records.digest == header.check_digest ? Belongs::yes : Belongs::no;
}

// The name stands in a field of RESULT_NAME_WIDTH characters, cut or padded.
void print_result(const char* name, const ExtractTotals& totals) {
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
// left was: it counts among the results of that snapshot. false: a fault,
// said (no descriptor to be had).
bool add_earlier_change_file(const char* change_file_name,
                             const ChangeSeal& snapshot, ResultsList& results) {
  platform::Stream* earlier = platform::open_stream(change_file_name, "rb");
  if (earlier == nullptr) return !said_out_of_handles(change_file_name);
  ChangeSeal seal{};
  if (read_seal_place(platform::handle_of(earlier), seal) ==
          SealPlace::sealed &&
      seal.has_snapshot && seal.by_check_records == snapshot.by_check_records &&
      seal.snapshot_length == snapshot.snapshot_length &&
      seal.snapshot == snapshot.snapshot)
    add_result(results, ContentsId{seal.new_length, seal.new_digest});
  platform::close_stream(earlier);
  return true;
}

// The results of x's snapshot that an earlier run kept, in x.result_list;
// none where the results file is of another snapshot, damaged, or cannot be
// read. false, said, with x.stop: it was refused (no regular file, or one
// planted by another user), or a fault (no descriptor to be had).
bool read_results(Extraction& x) {
  ResultsList& results = x.result_list;
  const char* results_file_name = x.entry.names.results;
  const Digest128 check_digest = results.check_digest;
  results.count = 0;
  if (refuse_special_file(results_file_name)) return refuse(x.stop, nullptr);
  platform::Stream* file = platform::open_stream(results_file_name, "rb");
  if (file == nullptr) {
    if (said_out_of_handles(results_file_name)) return fault(x.stop, nullptr);
    return true;
  }
  if (refuse_planted_file(platform::handle_of(file), results_file_name,
                          x.entry.name)) {
    platform::close_stream(file);
    return refuse(x.stop, nullptr);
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

// Starts the temporary of a working file of the file at hand, to be swapped
// in. false, said: one standing under its name refuses the file, or a fault
// of the machine. Either way the temporary begun before goes.
bool begin_working_file(Extraction& x, Replacement& working, const char* target,
                        Replacement* before) {
  if (begin_replacement(working, target, "wb", platform::handle_of(x.file))) {
    working.swap = true;
    return true;
  }
  if (before != nullptr) abandon_replacement(*before);
  if (working.cause == platform::Cause::name_taken) {
    refuse_standing_temporary(working.temp_name, x.entry.name);
    return refuse(x.stop, nullptr);
  }
  print_error("\nError: Cannot create/open file '%s'%s.\n", target,
              cause_words(working.cause, target).text);
  return fault(x.stop, nullptr);
}

void close_inputs(Extraction& x) {
  platform::close_stream(x.file);
  platform::close_stream(x.check);
  platform::close_stream(x.digests);
}

// Lets go of what the work on x's file opened, as its way out asks, and
// returns the stop's kind. A fault is said (unless it was where it was
// found) and is the driver's to end the run with; the streams are left to
// the exit, as they always have been. A change file is only ever a complete
// one: the unfinished one goes, and one of an earlier run stays, since it
// still applies as it did.
Stop::Kind give_up(Extraction& x) {
  const char* change_file_name = x.entry.names.change;
  if (x.stop.kind == Stop::Kind::fault) {
    draw_owed_marks(x.marks);
    abandon_file_temporaries(x);
    // The stream's error indicator: reads through the handle never set it.
    if (x.check_unreadable)
      print_error("\nError: %d in reading CHK file.\n", 0);
    else if (x.stop.reason != nullptr)
      print_what_is_left(x.stop.reason, change_file_name);
    return Stop::Kind::fault;
  }
  if (x.begun) {
    // Refused for this file alone: the run goes on with the next.
    draw_owed_marks(x.marks);
    abandon_file_temporaries(x);
    signed_runs_stop();
    close_inputs(x);
    print_what_is_left(x.stop.reason, change_file_name, false);
    hint_earlier_change_file(change_file_name);
    return Stop::Kind::refused;
  }
  // Refused before a byte was read, and said.
  hint_earlier_change_file(change_file_name);
  close_inputs(x);
  return Stop::Kind::refused;
}

// Opens the file. false: refused and said, or a fault (said where no
// descriptor is to be had).
bool open_file(Extraction& x) {
  const char* name = x.entry.name;
  x.file = platform::open_stream(name, "rb");
  if (x.file != nullptr) return true;
  if (said_out_of_handles(name)) return fault(x.stop, nullptr);
  if (!refuse_special_file(name))
    print_file_error("\nError: Cannot open file '%s'.", name);
  return refuse(x.stop, nullptr);
}

// Opens the file's check file, with hints of where it went where it is
// missing. false: refused and said, or a fault (said where no descriptor is
// to be had).
bool open_check_file(Extraction& x) {
  const char* name = x.entry.name;
  const auto& check_file_name = x.entry.names.check;
  x.check = platform::open_stream(check_file_name, "rb");
  if (x.check == nullptr) {
    if (said_out_of_handles(check_file_name)) return fault(x.stop, nullptr);
    if (!refuse_special_file(check_file_name)) {
      print_file_error("\nError: Cannot open file '%s'.", check_file_name);
      print_error("\nHint : '%s' is the CHK file for '%s'.", check_file_name,
                  name);
      // The digest file never travels: where it is here, so was the
      // snapshot, and its check file was lost.
      if (platform::file_exists(x.entry.names.digest))
        print_error(
            "\nHint : '%s' is here, so this is the side where the file is "
            "changed and its check file was lost: copy '%s' whole to the "
            "other side, then take a new snapshot here with TALVO01.",
            x.entry.names.digest, name);
      else
        print_error(
            "\nHint : TALVO01 takes the snapshot on this side; on the side "
            "where the copy lives, TALVO03 is the program to run.");
    }
    return refuse(x.stop, nullptr);
  }
  if (refuse_planted_file(platform::handle_of(x.check), check_file_name, name))
    return refuse(x.stop, nullptr);
  return true;
}

// Opens the file's digest file where there is one, and finds whether it
// belongs. false: refused and said, or a fault (said where no descriptor is
// to be had).
bool open_digest_file(Extraction& x) {
  const char* name = x.entry.name;
  const auto& digest_file_name = x.entry.names.digest;
  // Without a digest file of its own (one made by an older version, or a
  // check file renewed by another program) the CRC decides alone; the seal
  // still lets the other side find a block that it missed.
  x.digests = platform::open_stream(digest_file_name, "rb");
  if (x.digests == nullptr && said_out_of_handles(digest_file_name))
    return fault(x.stop, nullptr);
  if (x.digests == nullptr && platform::file_exists(digest_file_name)) {
    if (!refuse_special_file(digest_file_name)) {
      print_file_error("\nError: Cannot open file '%s'.", digest_file_name);
      print_error("\nHint : '%s' is the digest file for '%s'.",
                  digest_file_name, name);
    }
    return refuse(x.stop, nullptr);
  }
  if (x.digests != nullptr &&
      refuse_planted_file(platform::handle_of(x.digests), digest_file_name,
                          name))
    return refuse(x.stop, nullptr);
  Belongs belongs =
      x.digests == nullptr
          ? Belongs::no
          : digests_belong(x.digests, x.check, x.snapshot, x.check_records);
  if (belongs == Belongs::unreadable) {
    if (buffers.check_reader.failed) return fail_check_read(x);
    return stop_for(x, fault, "Cannot read file '%s'", digest_file_name);
  }
  x.use_digests = belongs == Belongs::yes;
  return true;
}

// Names the snapshot in x.seal and x.result_list: by the digest file's header
// where it belongs; without it by the check file's records, which the other
// side can work out from its copy alike; a check file whose records describe
// no contents (a damaged one) names no snapshot. A digest file that does not
// belong is closed, its hint said once the file is done. false: the check
// file cannot be read (a fault).
bool name_snapshot(Extraction& x) {
  ChangeSeal& seal = x.seal;
  seal.has_snapshot = true;
  seal.by_check_records = !x.use_digests;
  if (x.use_digests) {
    seal.snapshot_length = x.snapshot.file_length;
    seal.snapshot = x.snapshot.snapshot;
    x.result_list.check_digest = x.snapshot.check_digest;
  } else {
    // A digest file that does not belong had the check file read whole
    // already.
    if (!x.check_records.known &&
        !digest_check_file(x.check, x.check_records.digest,
                           x.check_records.length, x.check_records.described))
      return fail_check_read(x);
    x.result_list.check_digest = x.check_records.digest;
    seal.has_snapshot = x.check_records.described;
    if (seal.has_snapshot) {
      seal.snapshot_length = x.check_records.length;
      seal.snapshot = x.result_list.check_digest;
    } else {
      seal.by_check_records = false;
      seal.snapshot_length = 0;
    }
  }
  x.foreign_digests = x.digests != nullptr && !x.use_digests;
  x.no_digests = x.digests == nullptr;
  if (x.foreign_digests) {
    platform::close_stream(x.digests);
    x.digests = nullptr;
  }
  return true;
}

// The results of this snapshot that earlier runs made, from the results
// file and the change file an earlier run left, named in x.seal: a copy that
// took one of them may take this change file. false, said, with x.stop: the
// results file was refused, or a fault (no descriptor to be had).
bool gather_earlier_results(Extraction& x) {
  if (!read_results(x)) return false;
  if (!add_earlier_change_file(x.entry.names.change, x.seal, x.result_list))
    return fault(x.stop, nullptr);
  static_assert(RESULTS_KEPT == EARLIER_RESULTS_KEPT);
  x.seal.earlier_count = x.result_list.count;
  std::memcpy(x.seal.earlier, x.result_list.results,
              x.result_list.count * sizeof x.result_list.results[0]);
  return true;
}

// The temporaries of the change file and of its results file. Nobody may
// read the changes, or what they make, who may not read the file. false,
// said: refused or a fault, none of them left.
bool begin_working_files(Extraction& x) {
  return begin_working_file(x, x.change, x.entry.names.change, nullptr) &&
         begin_working_file(x, x.results, x.entry.names.results, &x.change);
}

// Reads the file once, comparing each block with the stored ones, and writes
// the change file's records and then its seal; the workers stop and the
// check and digest files are closed after. false, with x.stop: refused (the
// file changed while it was read) or a fault (a read, a write, an
// interrupt).
bool write_changes(Extraction& x) {
  ExtractorBuffers& io = x.io;
  // The workers keep the bytes of the blocks these may not hold; this
  // thread still compares every block itself.
  const StoredRecords stored_records{
      platform::handle_of(x.check),
      x.use_digests ? platform::handle_of(x.digests) : platform::Handle{-1}};
  signed_runs_start(platform::handle_of(x.file), RunBytes::kept,
                    &stored_records);
  x.begun = true;
  BlockWriter& change_writer = io.change_writer;
  reader_start(io.check_reader, platform::handle_of(x.check));
  writer_start(change_writer, platform::handle_of(x.change.stream));
  change_writer.ahead = true;
  digest_start(io.new_digest);
  digest_start(io.change_digest);
  change_writer.digest = &io.change_digest;
  // The version is known before a record is written: the seal holds what
  // is known already but the new contents.
  ChangeSeal& seal = x.seal;
  std::uint8_t seal_bytes[SEAL_MAX_SIZE];
  encode_seal(seal, seal_bytes);
  write_change_record(change_writer, CHG_SEALED, seal.version, nullptr);
  if (!compare_file(x)) return false;
  writer_settle_digest(change_writer);
  change_writer.digest = nullptr;
  seal.new_length = static_cast<std::uint64_t>(x.totals.bytes_read);
  seal.new_digest = digest_result(io.new_digest);
  seal.change_digest = digest_result(io.change_digest);
  encode_seal(seal, seal_bytes);
  write_bytes(change_writer, {seal_bytes, seal.size});
  signed_runs_stop();
  platform::close_stream(x.check);
  platform::close_stream(x.digests);
  return true;
}

// Nothing to carry: the temporaries go, and so does a change file of an
// earlier run, which must not be applied. false: it cannot be removed, said,
// a fault.
bool remove_earlier_change_file(Extraction& x) {
  const char* change_file_name = x.entry.names.change;
  abandon_file_temporaries(x);
  if (platform::remove_file(change_file_name) ||
      !platform::file_exists(change_file_name))
    return true;
  print_error(
      "\nError: Cannot remove the change file '%s' of an earlier run.\n",
      change_file_name);
  return false;
}

// The change file and its results file, this one's result added, wait
// written in full among the staged files for their names. false, with
// x.stop: a fault kept them from it.
bool stage_change_files(Extraction& x) {
  const Entry& entry = x.entry;
  if (!stage_replacement(x.change, &x.io.change_writer))
    return stop_for(x, fault, "Cannot write the changes of '%s'", entry.name);
  Staged& stage = staged.at[staged.count];
  std::snprintf(stage.name, sizeof stage.name, "%s", entry.name);
  std::memcpy(stage.change_file_name, entry.names.change,
              sizeof entry.names.change);
  stage.change = x.change;
  stage.change.target = stage.change_file_name;
  add_result(x.result_list, ContentsId{x.seal.new_length, x.seal.new_digest});
  std::uint8_t results_bytes[RESULTS_MAX_SIZE];
  const std::size_t size = encode_results(x.result_list, results_bytes);
  BlockWriter& results_writer = x.io.results_writer;
  writer_start(results_writer, platform::handle_of(x.results.stream));
  write_bytes(results_writer, {results_bytes, size});
  if (!stage_replacement(x.results, &results_writer))
    return stop_for(x, fault, "Cannot write the changes of '%s'", entry.name);
  std::memcpy(stage.results_file_name, entry.names.results,
              sizeof entry.names.results);
  stage.results = x.results;
  stage.results.target = stage.results_file_name;
  ++staged.count;
  return true;
}

// The file is closed, its result line printed, and the hints of how it was
// compared: from a snapshot that made a change file before, or without
// digests of its own.
void report_result(Extraction& x) {
  const Entry& entry = x.entry;
  const char* name = entry.name;
  platform::close_stream(x.file);
  print_result(name, x.totals);
  if (x.totals.changed && x.seal.earlier_count > 0)
    print_error(
        "\nHint : A change file was made from this same snapshot of '%s' "
        "before; this one also fits a copy that took it. TALVO01 must follow "
        "every TALVO02.",
        name);
  if (x.foreign_digests)
    print_error(
        "\nHint : '%s' does not belong to '%s': the blocks of '%s' were "
        "compared by length and CRC alone. TALVO01 renews both.",
        entry.names.digest, entry.names.check, name);
  else if (x.no_digests)
    print_error(
        "\nHint : '%s' has no digest file '%s': its blocks were compared by "
        "length and CRC alone, which can miss a changed block. TALVO01 "
        "renews the digest file.",
        name, entry.names.digest);
}

}  // namespace

Stop::Kind extract_changes(const Entry& entry) {
  // The change files staged so far first take their names where this one's
  // and its results file's would hold descriptors the run's later files
  // need; one that cannot (said) is a fault.
  if (!may_stage(2) && !place_change_files()) return Stop::Kind::fault;
  Extraction x{entry, buffers};
  if (!open_file(x) || !open_check_file(x) || !open_digest_file(x) ||
      !name_snapshot(x) || !gather_earlier_results(x) ||
      !begin_working_files(x))
    return give_up(x);
  print_out("\nProcessing file '%s' ...  ", entry.name);
  if (!write_changes(x)) return give_up(x);
  if (!x.totals.changed) {
    if (!remove_earlier_change_file(x)) return Stop::Kind::fault;  // said
  } else if (!stage_change_files(x)) {
    return give_up(x);  // a fault
  }
  report_result(x);
  return Stop::Kind::none;
}

bool place_change_files() {
  // Each list of results before its change file: a list that names a result
  // no change file makes is harmless, a change file whose result the next
  // one could not name is not. The two take their names both or neither.
  Replacement* files[2 * REGISTER_SLOTS] = {};
  for (std::size_t i = 0; i < staged.count; ++i) {
    files[2 * i] = &staged.at[i].results;
    files[2 * i + 1] = &staged.at[i].change;
  }
  const std::size_t count = staged.count;
  staged.count = 0;
  const std::size_t failed = place_staged_in_order(files, 2 * count, 2) / 2;
  for (std::size_t i = 0; i < failed; ++i) {
    const Replacement& results = staged.at[i].results;
    const Replacement& change = staged.at[i].change;
    const Replacement* replaced =
        results.cause == platform::Cause::not_held  ? &results
        : change.cause == platform::Cause::not_held ? &change
                                                    : nullptr;
    if (replaced != nullptr)
      print_file_error(
          "\nError: The changes of '%s' were not given their name: its "
          "temporary '%s' was replaced by another run; '%s' is left as it "
          "was.",
          staged.at[i].name, replaced->temp_name,
          staged.at[i].change_file_name);
  }
  if (failed == count) return true;
  // It and the files after it keep what they had.
  const Staged& stage = staged.at[failed];
  const char* fault = machine_fault(stage.results.cause);
  if (fault == nullptr) fault = machine_fault(stage.change.cause);
  char reason[160];
  std::snprintf(reason, sizeof reason, "Cannot write the changes of '%.*s'%s%s",
                static_cast<int>(sizeof stage.name), stage.name,
                fault != nullptr ? ": " : "", fault != nullptr ? fault : "");
  print_what_is_left(reason, stage.change_file_name);
  return false;
}
