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

std::uint8_t block_buffer[BLOCK_SIZE];
BlockSignature block_signature;
ExtractTotals totals;
BlockReader file_reader;
BlockReader check_reader;
BlockWriter change_writer;

// Leaves no change file: neither the new one nor one of an earlier run.
void drop_change_files(Replacement& change, const char* change_file_name) {
  abandon_replacement(change);
  platform::remove_file(change_file_name);
}

// An incomplete change file could be applied as if it were whole.
[[noreturn]] void discard_and_fail(Replacement& change,
                                   const char* change_file_name,
                                   const char* message, const char* file) {
  drop_change_files(change, change_file_name);
  fatal("\nError: %s '%s'; no change file '%s' is left.\n", message, file,
        change_file_name);
}

// Reads the next stored signature; false when the check file holds none.
// A record cut short by a damaged check file counts as a changed block.
bool read_stored(BlockSignature& stored, Replacement& change,
                 const char* change_file_name) {
  std::uint8_t record[SIGNATURE_SIZE] = {};
  int r = read_bytes(check_reader, record);
  if (r < 0) {
    drop_change_files(change, change_file_name);
    // The stream's error indicator: reads through the handle never set it.
    fatal("\nError: %d in reading CHK file.\n", 0);
  }
  stored = decode_signature(record);
  if (r > 0 && r < static_cast<int>(SIGNATURE_SIZE)) stored.length = 0;
  return r > 0;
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
  std::int16_t progress = 0;
  totals = ExtractTotals{};
  reader_start(file_reader, platform::handle_of(file));
  reader_start(check_reader, platform::handle_of(check));
  writer_start(change_writer, platform::handle_of(change.stream));
  BlockSignature stored;
  for (;;) {
    int n = read_bytes(file_reader, block_buffer);
    if (n < 0)
      discard_and_fail(change, change_file_name, "Cannot read file", name);
    if (n == 0) break;
    progress = spin_progress(progress);
    std::uint16_t length = static_cast<std::uint16_t>(n);
    block_signature.length = length;
    totals.bytes_read += n;
    block_crc16(block_buffer, block_signature);
    if (!read_stored(stored, change, change_file_name))
      write_change_record(change_writer, CHG_APPEND, length, block_buffer,
                          totals);
    else if (same_block(block_signature, stored))
      write_change_record(change_writer, CHG_KEEP, length, nullptr, totals);
    else
      write_change_record(change_writer, CHG_REPLACE, length, block_buffer,
                          totals);
    if (change_writer.failed)
      discard_and_fail(change, change_file_name, "Cannot write the changes of",
                       name);
  }
  // One more stored signature means the file has become shorter.
  if (read_stored(stored, change, change_file_name)) {
    totals.changed = 1;
    write_change_record(change_writer, CHG_END, 0, nullptr, totals);
  }
  platform::close_stream(file);
  platform::close_stream(check);
  if (totals.changed == 0) {
    drop_change_files(change, change_file_name);
  } else if (!commit_replacement(change, &change_writer)) {
    discard_and_fail(change, change_file_name, "Cannot write the changes of",
                     name);
  }
  print_result(name, from_register);
}
