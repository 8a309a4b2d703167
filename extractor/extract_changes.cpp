#include "extractor/extract_changes.h"

#include <cinttypes>
#include <cstring>

#include "common/block_io.h"
#include "common/change_file.h"
#include "common/console.h"
#include "common/file_names.h"
#include "common/platform/platform.h"
#include "common/register.h"
#include "common/replacement.h"
#include "common/signature.h"

namespace {

constexpr std::int16_t NAME_FIELD = 12;

// Blocks taken from the reader at a time, and so signatures computed at once.
constexpr std::size_t BLOCKS_AT_ONCE = 256;

std::uint16_t crcs[BLOCKS_AT_ONCE];
ExtractTotals totals;
BlockReader file_reader;
BlockReader check_reader;
BlockWriter change_writer;
std::span<const std::uint8_t> stored_run;  // signatures read, not yet compared

OwedMarks marks;

// A change file is only ever a complete one: the unfinished one goes, and
// one of an earlier run stays, since it still applies as it did.
[[noreturn]] void discard_and_fail(Replacement& change,
                                   const char* change_file_name,
                                   const char* message, const char* file) {
  draw_owed_marks(marks);
  abandon_replacement(change);
  if (platform::file_exists(change_file_name))
    fatal(
        "\nError: %s '%s'; the change file '%s' of an earlier run is left as "
        "it was.\n",
        message, file, change_file_name);
  fatal("\nError: %s '%s'; no change file '%s' is left.\n", message, file,
        change_file_name);
}

// Reads the next stored signature; false when the check file holds none.
// A record cut short by a damaged check file counts as a changed block.
bool read_stored(BlockSignature& stored, Replacement& change) {
  if (stored_run.empty()) {
    stored_run = view_units(check_reader, SIGNATURE_SIZE, BLOCKS_AT_ONCE);
    if (check_reader.failed) {
      draw_owed_marks(marks);
      abandon_replacement(change);
      // The stream's error indicator: reads through the handle never set it.
      fatal("\nError: %d in reading CHK file.\n", 0);
    }
    if (stored_run.empty()) return false;
  }
  if (stored_run.size() < SIGNATURE_SIZE) {
    stored = BlockSignature{0, 0, 0};
    stored_run = {};
    return true;
  }
  stored = decode_signature(stored_run.first<SIGNATURE_SIZE>());
  stored_run = stored_run.subspan(SIGNATURE_SIZE);
  return true;
}

void print_result(char* name, std::int16_t from_register) {
  if (from_register == 0) {
    std::size_t length = std::strlen(name);
    if (length < static_cast<std::size_t>(NAME_FIELD))
      std::memset(name + length, 0,
                  static_cast<std::size_t>(NAME_FIELD) - length);
  }
  pad_right(name, NAME_FIELD);
  if (totals.changed == 0) {
    print_out("\r%-.11s  No change!                                       ",
              name);
  } else if (totals.bytes_read == 0) {
    print_out("\r%-.11s  %8" PRId64 "  ->  %8" PRId64 "  (emptied)", name,
              totals.bytes_read, totals.bytes_written);
  } else {
    double percent =
        static_cast<double>(totals.bytes_written - totals.bytes_read) * 100.0 /
        static_cast<double>(totals.bytes_read);
    print_out("\r%-.11s  %8" PRId64 "  ->  %8" PRId64 "  (%6.2f%%)", name,
              totals.bytes_read, totals.bytes_written, percent);
  }
}

}  // namespace

void extract_changes(std::int16_t from_register, char* name,
                     std::int16_t index) {
  if (from_register == 0) {
    index = register_find_or_report(name);
    if (index == -1) return;
  }
  if (!entry_is_local(index)) return;
  platform::Stream* file = platform::open_stream(name, "rb");
  if (file == nullptr) {
    print_error("\nError: Cannot open file '%s'.", name);
    return;
  }
  char check_file_name[WORKING_NAME_SIZE];
  working_file_name(check_file_name, register_table[index].check_name,
                    CHECK_EXTENSION);
  platform::Stream* check = platform::open_stream(check_file_name, "rb");
  if (check == nullptr) {
    print_error("\nError: Cannot open file '%s'.", check_file_name);
    print_error("\nHint : '%s' is the CHK file for '%s'.", check_file_name,
                name);
    platform::close_stream(file);
    return;
  }
  char change_file_name[WORKING_NAME_SIZE];
  working_file_name(change_file_name, register_table[index].check_name,
                    CHANGE_EXTENSION);
  Replacement change;
  if (!begin_replacement(change, change_file_name, "wb"))
    fatal("\nError: Cannot create/open file '%s'.\n", change_file_name);

  print_out("\nProcessing file '%s' ...  ", name);
  marks = OwedMarks{};
  totals = ExtractTotals{};
  reader_start(file_reader, platform::handle_of(file));
  reader_start(check_reader, platform::handle_of(check));
  writer_start(change_writer, platform::handle_of(change.stream));
  stored_run = {};
  BlockSignature stored;
  for (;;) {
    std::span<const std::uint8_t> run =
        view_units(file_reader, BLOCK_SIZE, BLOCKS_AT_ONCE);
    if (file_reader.failed)
      discard_and_fail(change, change_file_name, "Cannot read file", name);
    if (platform::interrupted())
      discard_and_fail(change, change_file_name, "Interrupted while reading",
                       name);
    if (run.empty()) break;
    std::size_t blocks = run.size() / BLOCK_SIZE;
    block_crc16_blocks(run.data(), blocks, crcs);
    std::size_t count = blocks;
    if (run.size() % BLOCK_SIZE != 0)
      crcs[count++] = block_crc16(run.subspan(blocks * BLOCK_SIZE));
    for (std::size_t i = 0; i < count; ++i) {
      ++marks.count;
      const std::uint8_t* block = run.data() + i * BLOCK_SIZE;
      std::size_t left = run.size() - i * BLOCK_SIZE;
      std::uint16_t length =
          static_cast<std::uint16_t>(left < BLOCK_SIZE ? left : BLOCK_SIZE);
      BlockSignature signature{length, static_cast<std::uint8_t>(crcs[i] >> 8),
                               static_cast<std::uint8_t>(crcs[i] & 0xFF)};
      totals.bytes_read += length;
      if (!read_stored(stored, change))
        write_change_record(change_writer, CHG_APPEND, length, block, totals);
      else if (same_block(signature, stored))
        write_change_record(change_writer, CHG_KEEP, length, nullptr, totals);
      else
        write_change_record(change_writer, CHG_REPLACE, length, block, totals);
      if (change_writer.failed)
        discard_and_fail(change, change_file_name,
                         "Cannot write the changes of", name);
    }
    draw_owed_marks(marks);
  }
  // One more stored signature means the file has become shorter.
  if (read_stored(stored, change)) {
    totals.changed = 1;
    write_change_record(change_writer, CHG_END, 0, nullptr, totals);
  }
  platform::close_stream(file);
  platform::close_stream(check);
  if (totals.changed == 0) {
    // Nothing to carry: a change file of an earlier run must not be applied.
    abandon_replacement(change);
    if (!platform::remove_file(change_file_name) &&
        platform::file_exists(change_file_name))
      fatal("\nError: Cannot remove the change file '%s' of an earlier run.\n",
            change_file_name);
  } else if (!commit_replacement(change, &change_writer)) {
    discard_and_fail(change, change_file_name, "Cannot write the changes of",
                     name);
  }
  print_result(name, from_register);
}
