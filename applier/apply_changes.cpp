#include "applier/apply_changes.h"

#include <cstdio>
#include <cstring>

#include "common/block_io.h"
#include "common/change_file.h"
#include "common/console.h"
#include "common/digest.h"
#include "common/file_names.h"
#include "common/platform/platform.h"
#include "common/register.h"
#include "common/replacement.h"
#include "common/signature.h"

namespace {

BlockReader change_reader;
BlockReader old_reader;
BlockWriter new_writer;
DigestStream change_digest;
DigestStream new_digest;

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
  // The old file is a second name of the file, made by this run, and the new
  // contents grow under temp_name; false where the file system has no second
  // names, and the file was renamed to its old file instead.
  bool linked;
  char temp_name[40];
};

// Puts the file back as it was before the run. With the old file a second
// name, the file never lost its own: the temporary and that name go. After a
// rename, the partial rebuilt file goes and the old file takes the name
// again.
[[noreturn]] void restore_and_fail(Rebuild& rebuild, const char* reason) {
  draw_owed_marks(marks);
  platform::close_stream(rebuild.new_file);
  platform::close_stream(rebuild.old_file);
  platform::close_stream(rebuild.change);
  if (rebuild.linked) {
    platform::remove_file(rebuild.temp_name);
    platform::remove_file(rebuild.old_file_name);
  } else {
    platform::remove_file(rebuild.name);
    if (!platform::rename_no_replace(rebuild.old_file_name, rebuild.name))
      fatal(
          "\nError: '%s' cannot be applied to '%s': %s. The file could not be "
          "restored; its contents are in '%s'.\n",
          rebuild.change_file_name, rebuild.name, reason,
          rebuild.old_file_name);
  }
  fatal(
      "\nError: '%s' cannot be applied to '%s': %s. The file is left as it "
      "was.\n",
      rebuild.change_file_name, rebuild.name, reason);
}

constexpr char DAMAGED[] = "the change file is damaged";
constexpr char UNWRITABLE[] = "the file cannot be written";

// The rebuilt files of a run wait, written in full and checked, for one
// durability barrier that serves them all; only then do they take their
// names, in the order of the run. Until then each file keeps its own
// contents under its name, and the old file is its second name.
struct Staged {
  char name[sizeof RegisterEntry{}.file_name];
  char change_file_name[WORKING_NAME_SIZE];
  char old_file_name[WORKING_NAME_SIZE];
  Replacement rebuilt;
};
Staged staged[REGISTER_SLOTS];
std::size_t staged_count = 0;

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
    std::span<const std::uint8_t> run =
        view_units(old_reader, 1, length - done);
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
  if (new_writer.failed) restore_and_fail(rebuild, UNWRITABLE);
}

// What a sealed change file may hold: records as the extractor writes them,
// one per block in block order, the appended ones last, only the last one
// shorter than a block. false: the record cannot belong to such a file.
struct SealedOrder {
  bool appending = false;
  bool short_seen = false;
};
bool fits_sealed_order(SealedOrder& order, const ChangeHeader& header) {
  if (header.kind != CHG_APPEND && header.kind != CHG_REPLACE &&
      header.kind != CHG_KEEP)
    return false;
  if (header.length == 0 || header.length > BLOCK_SIZE || order.short_seen)
    return false;
  if (header.kind == CHG_APPEND)
    order.appending = true;
  else if (order.appending)
    return false;
  order.short_seen = header.length < BLOCK_SIZE;
  return true;
}

// Reads the seal behind CHG_END; false when it is not whole, damaged, or
// followed by more bytes.
bool read_seal(ChangeSeal& seal) {
  std::uint8_t bytes[SEAL_SIZE];
  if (read_bytes(change_reader, bytes) != static_cast<int>(SEAL_SIZE))
    return false;
  std::uint8_t after[1];
  if (read_bytes(change_reader, after) != 0) return false;
  return decode_seal(bytes, seal);
}

// Whether what is left of the change file ends in a whole seal: a sealed
// change file whose announcement was damaged, which must not pass for one of
// the plain format (its kind turned into CHG_END would empty the file).
bool rest_ends_in_seal() {
  reader_settle_digest(change_reader);
  change_reader.digest = nullptr;
  std::uint8_t tail[SEAL_SIZE];
  std::size_t held = 0;
  for (;;) {
    std::uint8_t piece[SEAL_SIZE];
    int got = read_bytes(change_reader, piece);
    if (got <= 0) break;
    std::size_t count = static_cast<std::size_t>(got);
    std::size_t kept = held < SEAL_SIZE - count ? held : SEAL_SIZE - count;
    std::memmove(tail, tail + held - kept, kept);
    std::memcpy(tail + kept, piece, count);
    held = kept + count;
  }
  ChangeSeal seal;
  return held == SEAL_SIZE && decode_seal(tail, seal);
}

// Whether the old contents are those the change file's snapshot describes:
// the same length and the same digest of their block digests.
bool old_matches_snapshot(Rebuild& rebuild, const ChangeSeal& seal) {
  if (!platform::rewind_handle(platform::handle_of(rebuild.old_file)))
    return true;  // cannot tell; say nothing about it
  reader_start(old_reader, platform::handle_of(rebuild.old_file));
  DigestStream& snapshot = change_digest;  // no longer needed as such
  digest_start(snapshot);
  std::uint64_t length = 0;
  for (;;) {
    std::span<const std::uint8_t> run =
        view_units(old_reader, BLOCK_SIZE, BLOCKS_AT_ONCE);
    if (old_reader.failed) return true;
    if (run.empty()) break;
    length += run.size();
    digest_add_blocks(snapshot, run, BLOCK_SIZE);
  }
  return length == seal.snapshot_length &&
         digest_result(snapshot) == seal.snapshot;
}

// A sealed change file decides before the new contents take the name: the
// change file must be whole, and what was rebuilt must be what it was made
// from.
void check_seal(Rebuild& rebuild, std::uint64_t new_length) {
  reader_settle_digest(change_reader);
  change_reader.digest = nullptr;
  ChangeSeal seal;
  if (!read_seal(seal)) restore_and_fail(rebuild, DAMAGED);
  if (change_reader.failed)
    restore_and_fail(rebuild, "the change file cannot be read");
  if (!(digest_result(change_digest) == seal.change_digest))
    restore_and_fail(rebuild, DAMAGED);
  if (new_length == seal.new_length &&
      digest_result(new_digest) == seal.new_digest)
    return;
  if (seal.has_snapshot && !old_matches_snapshot(rebuild, seal)) {
    char reason[64];
    std::snprintf(reason, sizeof reason,
                  "it was made for other contents of '%s'", rebuild.name);
    restore_and_fail(rebuild, reason);
  }
  restore_and_fail(
      rebuild,
      "the rebuilt file would differ from the one the change file was made "
      "from");
}

// Makes the second name, or where the file system has none renames the file
// as the old order does. false: refused, reported, nothing changed.
bool set_old_file_aside(Rebuild& rebuild) {
  platform::LinkResult link =
      platform::link_no_replace(rebuild.name, rebuild.old_file_name);
  rebuild.linked = link == platform::LinkResult::made;
  if (rebuild.linked) return true;
  // Where no new name fits, neither would the rebuilt file.
  if (link == platform::LinkResult::no_room)
    fatal("\nError: Cannot create/open file '%s'.\n", rebuild.name);
  if (link == platform::LinkResult::unsupported &&
      platform::rename_no_replace(rebuild.name, rebuild.old_file_name))
    return true;
  print_file_error("\nError: Cannot rename file '%s' to '%s'.", rebuild.name,
                   rebuild.old_file_name);
  return false;
}

}  // namespace

void apply_changes(std::int16_t from_register, const char* name,
                   std::int16_t index) {
  if (from_register == 0) {
    index = register_find_or_report(name);
    if (index == -1) return;
  }
  if (!entry_is_printable(index) || !entry_is_local(index) ||
      !entry_owns_its_check_name(index) || refuse_special_file(name))
    return;
  char change_file_name[WORKING_NAME_SIZE];
  working_file_name(change_file_name, register_table[index].check_name,
                    CHANGE_EXTENSION);
  platform::Stream* change = platform::open_stream(change_file_name, "rb");
  if (change == nullptr) {
    if (!refuse_special_file(change_file_name))
      print_error("\nCannot open file '%s'. No change for '%s'.",
                  change_file_name, name);
    return;
  }
  char old_file_name[WORKING_NAME_SIZE];
  working_file_name(old_file_name, register_table[index].check_name,
                    OLD_EXTENSION);
  // A register with the name twice: the earlier rebuild takes the name
  // first, as this one starts from what is under it.
  for (std::size_t i = 0; i < staged_count; ++i) {
    if (std::strcmp(staged[i].name, name) != 0) continue;
    if (!place_rebuilt_files()) {
      platform::close_stream(change);
      platform::exit_process(1);
    }
    break;
  }
  Rebuild rebuild{name,    change_file_name, old_file_name, change,
                  nullptr, nullptr,          false,         {}};
  if (!set_old_file_aside(rebuild)) {
    platform::close_stream(change);
    return;
  }
  rebuild.old_file = platform::open_stream(old_file_name, "rb");
  if (rebuild.old_file == nullptr) {
    print_file_error("\nError: Cannot open file '%s'.", old_file_name);
    platform::close_stream(change);
    // The second name goes, or the file takes its name back; only where that
    // fails do its contents stay in the old file.
    if (rebuild.linked) platform::remove_file(old_file_name);
    if (rebuild.linked || platform::rename_no_replace(old_file_name, name))
      print_error("\nHint : '%s' is left as it was.", name);
    else
      print_error("\nHint : '%s' is the OLD file for '%s'.", old_file_name,
                  name);
    return;
  }
  rebuild.new_file = rebuild.linked
                         ? platform::create_rebuilt(name, rebuild.temp_name,
                                                    sizeof rebuild.temp_name)
                         : platform::open_stream(name, "wb");
  if (rebuild.new_file == nullptr) {
    platform::close_stream(rebuild.old_file);
    platform::close_stream(change);
    // The file never lost its name where the old file is a second one.
    if (rebuild.linked)
      platform::remove_file(old_file_name);
    else if (!platform::rename_no_replace(old_file_name, name))
      fatal(
          "\nError: Cannot create/open file '%s'; its contents are in '%s'.\n",
          name, old_file_name);
    fatal("\nError: Cannot create/open file '%s'.\n", name);
  }
  print_out("\nProcessing file '%s' ...  ", name);
  marks = OwedMarks{};
  reader_start(change_reader, platform::handle_of(change));
  reader_start(old_reader, platform::handle_of(rebuild.old_file));
  writer_start(new_writer, platform::handle_of(rebuild.new_file));
  digest_start(change_digest);
  digest_start(new_digest);
  change_reader.digest = &change_digest;
  new_writer.digest = &new_digest;
  new_writer.by_blocks = true;
  bool sealed = false;
  bool first = true;
  bool ended = false;  // at a CHG_END record
  SealedOrder order;
  std::uint64_t new_length = 0;
  ChangeHeader header{};
  for (;;) {
    HeaderRead got = read_change_header(change_reader, header);
    if (got == HeaderRead::end_of_file) break;
    if (got == HeaderRead::failed)
      restore_and_fail(rebuild, "the change file cannot be read");
    // Any header read that brought bytes takes its mark, even a cut one.
    if (++marks.count == MARKS_AT_ONCE) draw_owed_marks(marks);
    if (got == HeaderRead::cut_short)
      restore_and_fail(rebuild, "the change file ends inside a record header");
    if (platform::interrupted())
      restore_and_fail(rebuild, "the run was interrupted");
    if (first && header.kind == CHG_SEALED && header.length == SEAL_VERSION) {
      sealed = true;
      first = false;
      continue;
    }
    first = false;
    if (header.kind == CHG_END) {
      ended = true;
      break;
    }
    if (sealed && !fits_sealed_order(order, header))
      restore_and_fail(rebuild, DAMAGED);
    apply_record(rebuild, header);
    if (header.kind == CHG_APPEND || header.kind == CHG_REPLACE ||
        header.kind == CHG_KEEP)
      new_length += header.length;
  }
  draw_owed_marks(marks);
  if (!writer_flush(new_writer)) restore_and_fail(rebuild, UNWRITABLE);
  if (sealed) {
    // Without its CHG_END the change file was cut short.
    if (!ended) restore_and_fail(rebuild, DAMAGED);
    check_seal(rebuild, new_length);
  } else if (rest_ends_in_seal()) {
    restore_and_fail(rebuild, DAMAGED);
  }
  // Set once the bytes are written: the umask cannot take a bit away, and
  // no write after it clears a set-ID bit.
  if (!platform::copy_owner_and_mode(platform::handle_of(rebuild.old_file),
                                     platform::handle_of(rebuild.new_file)))
    restore_and_fail(rebuild, "its permissions cannot be kept");
  // Renamed over the file, the new contents must be on disk before they take
  // the name; where they are written under it already, before the run ends.
  if (!rebuild.linked && !platform::sync_stream(rebuild.new_file))
    restore_and_fail(rebuild, UNWRITABLE);
  platform::Stream* new_file = rebuild.new_file;
  rebuild.new_file = nullptr;
  if (!platform::close_stream(new_file)) restore_and_fail(rebuild, UNWRITABLE);
  platform::close_stream(rebuild.old_file);
  platform::close_stream(change);
  if (!rebuild.linked) {
    // The file's new name for its old contents, and the new file under its
    // own, must last as the bytes do.
    platform::sync_current_directory();
    return;
  }
  Staged& stage = staged[staged_count++];
  std::snprintf(stage.name, sizeof stage.name, "%s", name);
  std::memcpy(stage.change_file_name, change_file_name,
              sizeof change_file_name);
  std::memcpy(stage.old_file_name, old_file_name, sizeof old_file_name);
  stage.rebuilt = Replacement{};
  stage.rebuilt.target = stage.name;
  std::memcpy(stage.rebuilt.temp_name, rebuild.temp_name,
              sizeof rebuild.temp_name);
  stage.rebuilt.pending = true;
}

bool place_rebuilt_files() {
  Replacement* files[REGISTER_SLOTS] = {};
  for (std::size_t i = 0; i < staged_count; ++i) files[i] = &staged[i].rebuilt;
  const std::size_t count = staged_count;
  staged_count = 0;
  const std::size_t failed = place_staged_in_order(files, count);
  if (failed == count) return true;
  // It and the files after it keep their names and contents; the second
  // names this run gave them go.
  for (std::size_t i = failed; i < count; ++i)
    platform::remove_file(staged[i].old_file_name);
  print_error(
      "\nError: '%s' cannot be applied to '%s': %s. The file is left as it "
      "was.\n",
      staged[failed].change_file_name, staged[failed].name, UNWRITABLE);
  return false;
}
