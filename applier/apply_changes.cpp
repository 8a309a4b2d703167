#include "applier/apply_changes.h"

#include "common/block_io.h"
#include "common/change_file.h"
#include "common/console.h"
#include "common/file_names.h"
#include "common/platform/platform.h"
#include "common/register.h"
#include "common/signature.h"

namespace {

std::uint8_t block_buffer[BLOCK_SIZE];
BlockReader change_reader;
BlockReader old_reader;
BlockWriter new_writer;

struct Rebuild {
  const char* name;
  const char* change_file_name;
  const char* old_file_name;
  platform::Stream* change;
  platform::Stream* old_file;
  platform::Stream* new_file;
};

// Puts the file back as it was before the run: the partial rebuilt file goes
// and the old file takes the name again.
[[noreturn]] void restore_and_fail(Rebuild& rebuild, const char* reason) {
  platform::close_stream(rebuild.new_file);
  platform::close_stream(rebuild.old_file);
  platform::close_stream(rebuild.change);
  platform::remove_file(rebuild.name);
  if (!platform::rename_no_replace(rebuild.old_file_name, rebuild.name))
    fatal(
        "\nError: '%s' cannot be applied to '%s': %s. The file could not be "
        "restored; its contents are in '%s'.\n",
        rebuild.change_file_name, rebuild.name, reason, rebuild.old_file_name);
  fatal(
      "\nError: '%s' cannot be applied to '%s': %s. The file is left as it "
      "was.\n",
      rebuild.change_file_name, rebuild.name, reason);
}

// Reads exactly length bytes of the change file into the block buffer.
void read_record_data(Rebuild& rebuild, std::uint16_t length) {
  int n = read_bytes(change_reader, {block_buffer, length});
  if (n < 0) restore_and_fail(rebuild, "the change file cannot be read");
  if (n != length)
    restore_and_fail(rebuild, "the change file ends inside a record");
}

// Reads up to length bytes of the old contents; returns the count read.
int read_old(Rebuild& rebuild, std::uint16_t length) {
  int n = read_bytes(old_reader, {block_buffer, length});
  if (n < 0) restore_and_fail(rebuild, "the old file cannot be read");
  return n;
}

void apply_record(Rebuild& rebuild, const ChangeHeader& header) {
  if (header.kind != CHG_APPEND && header.kind != CHG_REPLACE &&
      header.kind != CHG_KEEP)
    return;  // CHG_END is the caller's; other kinds are skipped
  if (header.length > BLOCK_SIZE)
    restore_and_fail(rebuild, "a record is longer than a block");
  if (header.kind == CHG_KEEP) {
    if (read_old(rebuild, header.length) != header.length)
      restore_and_fail(rebuild,
                       "the old file is shorter than the change file expects");
  } else {
    // Past the old file's end a skip may come up short; that is harmless.
    if (header.kind == CHG_REPLACE) read_old(rebuild, header.length);
    read_record_data(rebuild, header.length);
  }
  write_bytes(new_writer, {block_buffer, header.length});
  if (new_writer.failed)
    restore_and_fail(rebuild, "the file cannot be written");
}

}  // namespace

void apply_changes(std::int16_t from_register, char* name, std::int16_t index) {
  if (from_register == 0) {
    index = register_find_or_report(name);
    if (index == -1) return;
  }
  if (!entry_is_local(index)) return;
  char change_file_name[WORKING_NAME_SIZE];
  working_file_name(change_file_name, register_table[index].check_name,
                    CHANGE_EXTENSION);
  platform::Stream* change = platform::open_stream(change_file_name, "rb");
  if (change == nullptr) {
    print_error("\nCannot open file '%s'. No change for '%s'.",
                change_file_name, name);
    return;
  }
  char old_file_name[WORKING_NAME_SIZE];
  working_file_name(old_file_name, register_table[index].check_name,
                    OLD_EXTENSION);
  if (!platform::rename_no_replace(name, old_file_name)) {
    print_error("\nError: Cannot rename file '%s' to '%s'.", name,
                old_file_name);
    platform::close_stream(change);
    return;
  }
  platform::Stream* old_file = platform::open_stream(old_file_name, "rb");
  if (old_file == nullptr) {
    print_error("\nError: Cannot open file '%s'.", old_file_name);
    print_error("\nHint : '%s' is the OLD file for '%s'.", old_file_name, name);
    platform::close_stream(change);
    return;
  }
  platform::Stream* new_file = platform::open_stream(name, "wb");
  if (new_file == nullptr)
    fatal("\nError: Cannot create/open file '%s'.\n", name);
  Rebuild rebuild{name,   change_file_name, old_file_name,
                  change, old_file,         new_file};
  // Set after creating, so the umask cannot take a bit away.
  if (!platform::copy_permission_bits(old_file_name,
                                      platform::handle_of(new_file)))
    restore_and_fail(rebuild, "its permissions cannot be kept");

  print_out("\nProcessing file '%s' ...  ", name);
  std::int16_t progress = 0;
  reader_start(change_reader, platform::handle_of(change));
  reader_start(old_reader, platform::handle_of(old_file));
  writer_start(new_writer, platform::handle_of(new_file));
  ChangeHeader header;
  for (;;) {
    HeaderRead got = read_change_header(change_reader, header);
    if (got == HeaderRead::end_of_file) break;
    if (got == HeaderRead::failed)
      restore_and_fail(rebuild, "the change file cannot be read");
    if (got == HeaderRead::cut_short)
      restore_and_fail(rebuild, "the change file ends inside a record header");
    progress = spin_progress(progress);
    if (header.kind == CHG_END) break;
    apply_record(rebuild, header);
  }
  if (!writer_flush(new_writer))
    restore_and_fail(rebuild, "the file cannot be written");
  rebuild.new_file = nullptr;
  if (!platform::close_stream(new_file)) {
    restore_and_fail(rebuild, "the file cannot be written");
  }
  platform::close_stream(old_file);
  platform::close_stream(change);
}
