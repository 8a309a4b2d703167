#include "applier/apply_changes.h"

#include "common/block_io.h"
#include "common/change_file.h"
#include "common/console.h"
#include "common/file_names.h"
#include "common/platform/platform.h"
#include "common/register.h"
#include "common/signature.h"

namespace {

BlockReader change_reader;
BlockReader old_reader;
BlockWriter new_writer;

// One mark per record, drawn in runs.
constexpr std::size_t MARKS_AT_ONCE = 256;
OwedMarks marks;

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
  draw_owed_marks(marks);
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

// Takes up to length bytes from the reader into the new file, straight from
// the reader's buffer; returns the count taken.
std::size_t copy_bytes(Rebuild& rebuild, BlockReader& reader,
                       std::size_t length, const char* unreadable) {
  std::size_t done = 0;
  while (done < length) {
    std::span<const std::uint8_t> run = view_units(reader, 1, length - done);
    if (reader.failed) restore_and_fail(rebuild, unreadable);
    if (run.empty()) break;
    write_bytes(new_writer, run);
    done += run.size();
  }
  return done;
}

// Passes over up to length bytes of the old contents.
void skip_old(Rebuild& rebuild, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    std::span<const std::uint8_t> run = view_units(old_reader, 1, length - done);
    if (old_reader.failed)
      restore_and_fail(rebuild, "the old file cannot be read");
    if (run.empty()) break;
    done += run.size();
  }
}

void apply_record(Rebuild& rebuild, const ChangeHeader& header) {
  if (header.kind != CHG_APPEND && header.kind != CHG_REPLACE &&
      header.kind != CHG_KEEP)
    return;  // CHG_END is the caller's; other kinds are skipped
  if (header.length > BLOCK_SIZE)
    restore_and_fail(rebuild, "a record is longer than a block");
  if (header.kind == CHG_KEEP) {
    if (copy_bytes(rebuild, old_reader, header.length,
                   "the old file cannot be read") != header.length)
      restore_and_fail(rebuild,
                       "the old file is shorter than the change file expects");
  } else {
    // Past the old file's end a skip may come up short; that is harmless.
    if (header.kind == CHG_REPLACE) skip_old(rebuild, header.length);
    if (copy_bytes(rebuild, change_reader, header.length,
                   "the change file cannot be read") != header.length)
      restore_and_fail(rebuild, "the change file ends inside a record");
  }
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
    platform::close_stream(change);
    // The file takes its name back; only where that fails do its contents
    // stay in the old file.
    if (platform::rename_no_replace(old_file_name, name))
      print_error("\nHint : '%s' is left as it was.", name);
    else
      print_error("\nHint : '%s' is the OLD file for '%s'.", old_file_name,
                  name);
    return;
  }
  platform::Stream* new_file = platform::open_stream(name, "wb");
  if (new_file == nullptr) {
    platform::close_stream(old_file);
    platform::close_stream(change);
    if (!platform::rename_no_replace(old_file_name, name))
      fatal("\nError: Cannot create/open file '%s'; its contents are in '%s'.\n",
            name, old_file_name);
    fatal("\nError: Cannot create/open file '%s'.\n", name);
  }
  Rebuild rebuild{name,   change_file_name, old_file_name,
                  change, old_file,         new_file};
  // Set after creating, so the umask cannot take a bit away.
  if (!platform::copy_permission_bits(old_file_name,
                                      platform::handle_of(new_file)))
    restore_and_fail(rebuild, "its permissions cannot be kept");

  print_out("\nProcessing file '%s' ...  ", name);
  marks = OwedMarks{};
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
    if (++marks.count == MARKS_AT_ONCE) draw_owed_marks(marks);
    if (platform::interrupted())
      restore_and_fail(rebuild, "the run was interrupted");
    if (header.kind == CHG_END) break;
    apply_record(rebuild, header);
  }
  draw_owed_marks(marks);
  if (!writer_flush(new_writer))
    restore_and_fail(rebuild, "the file cannot be written");
  rebuild.new_file = nullptr;
  if (!platform::close_stream(new_file)) {
    restore_and_fail(rebuild, "the file cannot be written");
  }
  platform::close_stream(old_file);
  platform::close_stream(change);
}
