#include "applier/apply_changes.h"

#include <cstdio>
#include <cstring>

#include "common/block_io.h"
#include "common/change_file.h"
#include "common/console.h"
#include "common/digest.h"
#include "common/entry.h"
#include "common/file_names.h"
#include "common/folder_trust.h"
#include "common/platform/platform.h"
#include "common/register.h"
#include "common/replacement.h"
#include "common/signature.h"
#include "common/stop.h"

namespace {

BlockReader change_reader;
BlockReader old_reader;
BlockWriter new_writer;
DigestStream change_digest;
DigestStream new_digest;

// One mark per record, drawn in runs.
constexpr std::size_t MARKS_AT_ONCE = 256;
OwedMarks marks;

// The digest of the old contents as the digest file has it, and where the
// seal asks for it the digest of their records as a check file holds them,
// taken from the bytes the rebuild reads anyway, in pieces cut anywhere.
struct OldDigest {
  DigestStream stream;
  DigestStream records;
  std::uint8_t partial[BLOCK_SIZE];
  std::size_t held = 0;
  std::uint64_t length = 0;
  bool wanted = false;
  bool records_wanted = false;
};
OldDigest old_digest;

// Adds the records of blocks: whole ones, or the one short block that ends
// the contents.
void old_records_add(std::span<const std::uint8_t> blocks) {
  if (!old_digest.records_wanted) return;
  std::uint8_t records[BLOCKS_AT_ONCE * SIGNATURE_SIZE];
  std::uint16_t crcs[BLOCKS_AT_ONCE];
  while (!blocks.empty()) {
    std::size_t count = blocks.size() / BLOCK_SIZE;
    if (count > BLOCKS_AT_ONCE) count = BLOCKS_AT_ONCE;
    if (count == 0) {
      BlockSignature short_one{static_cast<std::uint16_t>(blocks.size()), 0, 0};
      block_crc16(blocks.data(), short_one);
      encode_signature(short_one, std::span<std::uint8_t, SIGNATURE_SIZE>(
                                      records, SIGNATURE_SIZE));
      digest_add(old_digest.records, {records, SIGNATURE_SIZE});
      return;
    }
    block_crc16_blocks(blocks.data(), count, crcs);
    for (std::size_t i = 0; i < count; ++i)
      encode_signature(
          BlockSignature{static_cast<std::uint16_t>(BLOCK_SIZE),
                         static_cast<std::uint8_t>(crcs[i] >> 8),
                         static_cast<std::uint8_t>(crcs[i] & 0xFF)},
          std::span<std::uint8_t, SIGNATURE_SIZE>(records + i * SIGNATURE_SIZE,
                                                  SIGNATURE_SIZE));
    digest_add(old_digest.records, {records, count * SIGNATURE_SIZE});
    blocks = blocks.subspan(count * BLOCK_SIZE);
  }
}

void old_digest_add(std::span<const std::uint8_t> bytes) {
  if (!old_digest.wanted) return;
  old_digest.length += bytes.size();
  if (old_digest.held > 0) {
    std::size_t n = BLOCK_SIZE - old_digest.held;
    if (n > bytes.size()) n = bytes.size();
    std::memcpy(old_digest.partial + old_digest.held, bytes.data(), n);
    old_digest.held += n;
    bytes = bytes.subspan(n);
    if (old_digest.held < BLOCK_SIZE) return;
    digest_add_blocks(old_digest.stream, {old_digest.partial, BLOCK_SIZE},
                      BLOCK_SIZE);
    old_records_add({old_digest.partial, BLOCK_SIZE});
    old_digest.held = 0;
  }
  std::size_t whole = bytes.size() - bytes.size() % BLOCK_SIZE;
  digest_add_blocks(old_digest.stream, bytes.first(whole), BLOCK_SIZE);
  old_records_add(bytes.first(whole));
  std::memcpy(old_digest.partial, bytes.data() + whole, bytes.size() - whole);
  old_digest.held = bytes.size() - whole;
}

// The old contents' digest, and that of their records.
Digest128 old_digest_result(Digest128& records) {
  digest_add_blocks(old_digest.stream, {old_digest.partial, old_digest.held},
                    BLOCK_SIZE);
  old_records_add({old_digest.partial, old_digest.held});
  old_digest.held = 0;
  records = digest_result(old_digest.records);
  return digest_result(old_digest.stream);
}

struct Rebuild {
  const char* name;
  const char* change_file_name;
  const char* old_file_name;
  const char* new_file_name;
  platform::Stream* change;
  platform::Stream* old_file;
  platform::Stream* new_file;
  // The old file is a second name of the file, made by this run; false where
  // the file system has no second names, and the file keeps its one name
  // until the rebuilt contents are complete.
  bool linked;
  // The file under its name as the rebuild starts from it.
  platform::FileState started;
  Stop stop;  // what the change file was found to be, or the machine to do
  char reason[96];
  bool other_contents;  // the copy is not what the change file was made from
  // The rebuilt contents differ from what the change file makes: only a
  // whole copy brings the file in step.
  bool whole_copy;
  bool changed;      // the file changed while it was read
  bool already_new;  // the copy holds what the change file makes
};

// Both say why the rebuild stops, and return false for the caller to pass
// on.
bool refuse(Rebuild& rebuild, const char* reason) {
  return refuse(rebuild.stop, reason);
}
bool fault(Rebuild& rebuild, const char* reason) {
  return fault(rebuild.stop, reason);
}

constexpr char DAMAGED[] = "the change file is damaged";
constexpr char NEWER[] = "the change file was made by a newer version";
constexpr char UNWRITABLE[] = "the file cannot be written";
constexpr char CHANGE_UNREADABLE[] = "the change file cannot be read";
constexpr char OLD_UNREADABLE[] = "the old file cannot be read";
constexpr char OLD_SHORTER[] =
    "the old file is shorter than the change file expects";

// A copy that was written to while it was read is no contents at all.
bool changed_meanwhile(Rebuild& rebuild) {
  platform::FileState now;
  rebuild.changed =
      !platform::file_state(platform::handle_of(rebuild.old_file), now) ||
      !platform::same_file_state(now, rebuild.started);
  return rebuild.changed;
}

// The copy holds neither the contents the change file was made from nor
// the ones it makes.
bool refuse_other_contents(Rebuild& rebuild) {
  if (changed_meanwhile(rebuild)) return false;
  std::snprintf(rebuild.reason, sizeof rebuild.reason,
                "it was made for other contents of '%s'", rebuild.name);
  rebuild.other_contents = true;
  return refuse(rebuild, rebuild.reason);
}

// What the copy gives is not what the change file makes; whole_copy: the
// copy was taken for one it fits, and only a whole copy brings it in step.
bool refuse_rebuilt(Rebuild& rebuild, const char* reason, bool whole_copy) {
  if (changed_meanwhile(rebuild)) return false;
  rebuild.whole_copy = whole_copy;
  return refuse(rebuild, reason);
}

// Everything the rebuild made goes, and the file never lost its name.
void drop_rebuild(Rebuild& rebuild) {
  draw_owed_marks(marks);
  // Only while it is held open can its name be proven to be this run's.
  if (rebuild.new_file != nullptr)
    platform::remove_file(rebuild.new_file_name,
                          platform::handle_of(rebuild.new_file));
  platform::close_stream(rebuild.new_file);
  platform::close_stream(rebuild.old_file);
  platform::close_stream(rebuild.change);
  if (rebuild.linked) platform::remove_file(rebuild.old_file_name);
}

// The rebuild goes; the message says why, and a fault of the machine ends
// the run.
void give_up(Rebuild& rebuild) {
  drop_rebuild(rebuild);
  if (rebuild.changed) {
    print_file_error(
        "\nError: '%s' cannot be applied to '%s': the file was changed while "
        "it was rebuilt. It keeps what it holds now.",
        rebuild.change_file_name, rebuild.name);
    return;
  }
  if (rebuild.stop.kind == Stop::Kind::fault)
    fatal(
        "\nError: '%s' cannot be applied to '%s': %s. The file is left as it "
        "was.\n",
        rebuild.change_file_name, rebuild.name, rebuild.stop.reason);
  print_file_error(
      "\nError: '%s' cannot be applied to '%s': %s. The file is left as it "
      "was.",
      rebuild.change_file_name, rebuild.name, rebuild.stop.reason);
  if (rebuild.other_contents)
    print_error(
        "\nHint : To bring '%s' in step again, copy the whole file from the "
        "other side and take a new snapshot there with TALVO01; or apply the "
        "change files of the rounds this copy missed, in their order.",
        rebuild.name);
  if (rebuild.whole_copy)
    print_error(
        "\nHint : To bring '%s' in step again, copy the whole file from the "
        "other side and take a new snapshot there with TALVO01.",
        rebuild.name);
}

// The rebuilt files of a run wait, written in full and checked, for one
// durability barrier that serves them all; only then do they take their
// names, in the order of the run. Until then each file keeps its own
// contents under its name.
struct Staged {
  char name[sizeof RegisterEntry{}.file_name];
  char change_file_name[WORKING_NAME_SIZE];
  char old_file_name[WORKING_NAME_SIZE];
  bool linked;
  platform::FileState started;
  Replacement rebuilt;  // its temporary is VESKORnn.NEW
};
Staged staged[REGISTER_SLOTS];
std::size_t staged_count = 0;

// Takes up to length bytes from the reader into the new file, straight from
// the reader's buffer; done gets the count taken. false: a read failed.
bool copy_bytes(BlockReader& reader, std::size_t length, std::size_t& done) {
  done = 0;
  while (done < length) {
    std::span<const std::uint8_t> run = view_units(reader, 1, length - done);
    if (reader.failed) return false;
    if (run.empty()) break;
    if (&reader == &old_reader) old_digest_add(run);
    write_bytes(new_writer, run);
    done += run.size();
  }
  return true;
}

// Passes over up to length bytes of the old contents (all of them with
// SIZE_MAX). false: a read failed.
bool skip_old(std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    std::span<const std::uint8_t> run =
        view_units(old_reader, 1, length - done);
    if (old_reader.failed) return false;
    if (run.empty()) break;
    old_digest_add(run);
    done += run.size();
  }
  return true;
}

bool apply_record(Rebuild& rebuild, const ChangeHeader& header) {
  if (header.kind != CHG_APPEND && header.kind != CHG_REPLACE &&
      header.kind != CHG_KEEP)
    return true;  // CHG_END is the caller's; other kinds are skipped
  if (header.length > BLOCK_SIZE)
    return refuse(rebuild, "a record is longer than a block");
  std::size_t done = 0;
  if (header.kind == CHG_KEEP) {
    if (!copy_bytes(old_reader, header.length, done))
      return fault(rebuild, OLD_UNREADABLE);
    if (done != header.length)
      return refuse_rebuilt(rebuild, OLD_SHORTER, false);
  } else {
    // Past the old file's end a skip may come up short; that is harmless.
    if (header.kind == CHG_REPLACE && !skip_old(header.length))
      return fault(rebuild, OLD_UNREADABLE);
    if (!copy_bytes(change_reader, header.length, done))
      return fault(rebuild, CHANGE_UNREADABLE);
    if (done != header.length)
      return refuse(rebuild, "the change file ends inside a record");
  }
  if (new_writer.failed) return fault(rebuild, UNWRITABLE);
  return true;
}

// The header of a kept whole block as the change file holds it.
constexpr std::uint8_t KEEP_WHOLE[CHANGE_HEADER_SIZE] = {
    CHG_KEEP, BLOCK_SIZE & 0xFF, BLOCK_SIZE >> 8};

enum class Taken { none, some, stopped };

// A run of kept whole blocks, most of a change file, goes at once: its
// headers are read where they lie in the change file's buffer, and the old
// bytes straight into the new file's chunk, where both digests take them.
// The records, marks and refusals are those of one record at a time; none
// where fewer such blocks come next, or the new file's chunk has no room for
// a whole one.
Taken take_kept_run(Rebuild& rebuild, std::uint64_t& new_length) {
  std::span<const std::uint8_t> headers = bytes_at_hand(change_reader);
  std::size_t count = 0;
  while ((count + 1) * CHANGE_HEADER_SIZE <= headers.size() &&
         std::memcmp(headers.data() + count * CHANGE_HEADER_SIZE, KEEP_WHOLE,
                     CHANGE_HEADER_SIZE) == 0)
    ++count;
  // A short run costs more taken apart here than one record at a time.
  constexpr std::size_t FEWEST = 8;
  if (count < FEWEST) return Taken::none;
  std::span<std::uint8_t> room = writer_room(new_writer, count * BLOCK_SIZE);
  count = room.size() / BLOCK_SIZE;
  // The one-record path checks for an interrupt after each header.
  if (count == 0 || platform::interrupted()) return Taken::none;
  const std::size_t got =
      read_bytes_direct(old_reader, room.first(count * BLOCK_SIZE));
  const std::size_t whole = got / BLOCK_SIZE;
  // A short block ends the run: its record is taken, and refused.
  const std::size_t taken = whole < count ? whole + 1 : count;
  take_at_hand(change_reader, taken * CHANGE_HEADER_SIZE);
  marks.count += taken;
  if (marks.count >= MARKS_AT_ONCE) draw_owed_marks(marks);
  new_length += whole * BLOCK_SIZE;
  // The kept blocks are blocks of the old contents and of the new alike:
  // their digests serve both.
  std::uint64_t digests[IO_CHUNK / BLOCK_SIZE];
  block_digests(room.data(), whole, BLOCK_SIZE, digests);
  writer_settle_digest(new_writer);
  digest_add_block_digests(new_digest, digests, whole);
  writer_queue_digested(new_writer, whole * BLOCK_SIZE);
  if (old_digest.wanted && old_digest.held == 0) {
    digest_add_block_digests(old_digest.stream, digests, whole);
    old_records_add(room.first(whole * BLOCK_SIZE));
    old_digest.length += whole * BLOCK_SIZE;
  } else {
    old_digest_add(room.first(whole * BLOCK_SIZE));
  }
  if (whole < count) {
    if (old_reader.failed)
      fault(rebuild, OLD_UNREADABLE);
    else
      refuse_rebuilt(rebuild, OLD_SHORTER, false);
    return Taken::stopped;
  }
  if (new_writer.failed) {
    fault(rebuild, UNWRITABLE);
    return Taken::stopped;
  }
  return Taken::some;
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

// What the change file's end holds, read before a byte is rebuilt: a seal
// of this version, one of a later version, or neither.
struct Ending {
  bool sealed = false;
  bool newer = false;
  ChangeSeal seal{};
};

// One read of the seal's place. false: the change file is empty (damaged:
// the extractor never writes one) or cannot be read.
bool read_ending(Rebuild& rebuild, Ending& ending) {
  const SealPlace place =
      read_seal_place(platform::handle_of(rebuild.change), ending.seal);
  if (place == SealPlace::unreadable) return fault(rebuild, CHANGE_UNREADABLE);
  if (place == SealPlace::empty) return refuse(rebuild, DAMAGED);
  ending.sealed = place == SealPlace::sealed;
  ending.newer = place == SealPlace::newer;
  return true;
}

// The announcement against the seal at the end. sealed: the file is to be
// checked against its seal. false: refused before the rebuild.
bool decide_format(Rebuild& rebuild, const Ending& ending,
                   const ChangeHeader& first, bool& sealed) {
  const bool announced = first.kind == CHG_SEALED;
  // Whatever its end holds, a later version may have put its own seal
  // behind one an older build knows.
  if (announced && first.length > SEAL_VERSION) return refuse(rebuild, NEWER);
  sealed = announced && ending.sealed && first.length == ending.seal.version;
  if (sealed) return true;
  // A whole seal behind another first record: the announcement was damaged.
  if (ending.sealed || (ending.newer && !announced))
    return refuse(rebuild, DAMAGED);
  if (ending.newer) return refuse(rebuild, NEWER);
  if (announced) return refuse(rebuild, DAMAGED);  // cut, or its seal damaged
  return true;
}

// The copy must hold contents the change file was made from or fits, by
// their length alone so far; or already the new ones.
bool copy_may_fit(Rebuild& rebuild, const ChangeSeal& seal) {
  unsigned long long length = 0;
  if (!seal.has_snapshot ||
      !platform::file_length(platform::handle_of(rebuild.old_file), length))
    return true;
  if (length == seal.snapshot_length || length == seal.new_length) return true;
  for (std::size_t i = 0; i < seal.earlier_count; ++i)
    if (length == seal.earlier[i].length) return true;
  return refuse_other_contents(rebuild);
}

// Reads the seal behind CHG_END, of the size the one at the end has; false
// when it is not whole, damaged, or followed by more bytes.
bool read_seal(ChangeSeal& seal, std::size_t size) {
  std::uint8_t bytes[SEAL_MAX_SIZE];
  if (size > sizeof bytes ||
      read_bytes(change_reader, {bytes, size}) != static_cast<int>(size))
    return false;
  std::uint8_t after[1];
  if (read_bytes(change_reader, after) != 0) return false;
  return decode_seal({bytes, size}, seal) && seal.size == size;
}

// A sealed change file decides before the new contents take the name: the
// change file must be whole, the copy must be contents it was made from or
// fits (or already the new ones), and what was rebuilt must be what it made.
bool check_seal(Rebuild& rebuild, std::uint64_t new_length,
                std::size_t seal_size) {
  reader_settle_digest(change_reader);
  change_reader.digest = nullptr;
  ChangeSeal seal;
  if (!read_seal(seal, seal_size)) {
    if (change_reader.failed) return fault(rebuild, CHANGE_UNREADABLE);
    return refuse(rebuild, DAMAGED);
  }
  if (!(digest_result(change_digest) == seal.change_digest))
    return refuse(rebuild, DAMAGED);
  // The rest of the old contents, beyond what the records took, counts.
  if (!skip_old(SIZE_MAX)) return fault(rebuild, OLD_UNREADABLE);
  Digest128 records{};
  const Digest128 old = old_digest_result(records);
  if (old_digest.length == seal.new_length && old == seal.new_digest) {
    rebuild.already_new = !changed_meanwhile(rebuild);
    return rebuild.already_new;
  }
  if (seal.has_snapshot &&
      !seal_names_start(seal, old_digest.length, old, records))
    return refuse_other_contents(rebuild);
  if (new_length == seal.new_length &&
      digest_result(new_digest) == seal.new_digest)
    return true;
  return refuse_rebuilt(
      rebuild,
      "the rebuilt file would differ from the one the change file was made "
      "from",
      true);
}

// Writes the new contents into the temporary, record by record, and checks
// them. false: rebuild.stop says why.
bool rebuild_contents(Rebuild& rebuild) {
  Ending ending;
  if (!read_ending(rebuild, ending)) return false;
  reader_start(change_reader, platform::handle_of(rebuild.change));
  reader_start(old_reader, platform::handle_of(rebuild.old_file));
  writer_start(new_writer, platform::handle_of(rebuild.new_file));
  digest_start(change_digest);
  digest_start(new_digest);
  change_reader.digest = &change_digest;
  new_writer.digest = &new_digest;
  new_writer.by_blocks = true;
  // A file with holes keeps them: like a copy by cp, its rebuilt zeros
  // become holes where they fill whole storage blocks. One without is
  // written whole, as whoever allocated it may want it.
  new_writer.holes = platform::has_holes(platform::handle_of(rebuild.old_file));
  old_digest.held = 0;
  old_digest.length = 0;
  old_digest.wanted = false;
  old_digest.records_wanted = false;
  bool sealed = false;
  bool first = true;
  bool ended = false;  // at a CHG_END record
  SealedOrder order;
  std::uint64_t new_length = 0;
  ChangeHeader header{};
  for (;;) {
    // Past the announcement, in the order a sealed file may have them.
    if (!first && !(sealed && (order.appending || order.short_seen))) {
      Taken taken = take_kept_run(rebuild, new_length);
      if (taken == Taken::stopped) return false;
      if (taken == Taken::some) continue;
    }
    HeaderRead got = read_change_header(change_reader, header);
    if (got == HeaderRead::end_of_file) break;
    if (got == HeaderRead::failed) return fault(rebuild, CHANGE_UNREADABLE);
    // Any header read that brought bytes takes its mark, even a cut one.
    if (++marks.count == MARKS_AT_ONCE) draw_owed_marks(marks);
    if (got == HeaderRead::cut_short)
      return refuse(rebuild, "the change file ends inside a record header");
    if (platform::interrupted())
      return fault(rebuild, "the run was interrupted");
    if (first) {
      first = false;
      if (!decide_format(rebuild, ending, header, sealed)) return false;
      if (sealed) {
        if (!copy_may_fit(rebuild, ending.seal)) return false;
        // Also without a snapshot: a copy that holds the new contents
        // already is left as it is.
        old_digest.wanted = true;
        digest_start(old_digest.stream);
        old_digest.records_wanted = ending.seal.by_check_records;
        if (old_digest.records_wanted) digest_start(old_digest.records);
        continue;
      }
    }
    if (header.kind == CHG_END) {
      ended = true;
      break;
    }
    if (sealed && !fits_sealed_order(order, header))
      return refuse(rebuild, DAMAGED);
    if (!apply_record(rebuild, header)) return false;
    if (header.kind == CHG_APPEND || header.kind == CHG_REPLACE ||
        header.kind == CHG_KEEP)
      new_length += header.length;
  }
  draw_owed_marks(marks);
  if (!writer_flush(new_writer)) return fault(rebuild, UNWRITABLE);
  if (sealed) {
    // Without its CHG_END the change file was cut short.
    if (!ended) return refuse(rebuild, DAMAGED);
    if (!check_seal(rebuild, new_length, ending.seal.size)) return false;
    if (rebuild.already_new) return true;
  } else if (ended) {
    // The plain format's writer puts nothing behind CHG_END.
    std::uint8_t after[1];
    int got = read_bytes(change_reader, after);
    if (got < 0) return fault(rebuild, CHANGE_UNREADABLE);
    if (got != 0) return refuse(rebuild, DAMAGED);
  }
  // Set once the bytes are written: the umask cannot take a bit away, and
  // no write after it clears a set-ID bit.
  if (!platform::copy_owner_and_mode(platform::handle_of(rebuild.old_file),
                                     platform::handle_of(rebuild.new_file)))
    return fault(rebuild, "its permissions cannot be kept");
  return true;
}

// After "Cannot rename": the causes found, each with its way out.
void hint_rename_refused(const char* name, const char* old_file_name) {
  const bool old_left = platform::file_exists(old_file_name);
  // Only a run without the folder's lock keeps a second name.
  if (old_left && platform::same_file(name, old_file_name))
    print_error(
        "\nHint : '%s' is a second name of '%s' (a hard link): another run "
        "may be applying to it; remove it if none is.",
        old_file_name, name);
  else if (old_left)
    print_error(
        "\nHint : '%s' is left from an earlier apply: remove or move it away, "
        "then apply again.",
        old_file_name);
  if (!platform::file_exists(name))
    print_error("\nHint : '%s' does not exist here.", name);
  else if (!old_left && !platform::may_write_current_directory())
    print_error("\nHint : There is no permission to write in this folder.");
}

// An old file that is a second name of the file (left by a run of this
// order that was stopped, or made by hand) holds nothing the file does
// not, and goes, as does a temporary beside it; but only for the run that
// holds the folder's lock, since another run may be at work on them. true:
// so it was.
bool clear_second_name(const Rebuild& rebuild) {
  if (!platform::directory_lock_held() ||
      !platform::same_file(rebuild.name, rebuild.old_file_name) ||
      !platform::remove_file(rebuild.old_file_name))
    return false;
  if (platform::file_exists(rebuild.new_file_name) &&
      !platform::is_special_file(rebuild.new_file_name) &&
      platform::remove_file(rebuild.new_file_name))
    print_error(
        "\nHint : '%s' was a second name of '%s' (a hard link), and '%s' a "
        "temporary of an earlier run; they held nothing else and are removed.",
        rebuild.old_file_name, rebuild.name, rebuild.new_file_name);
  else
    print_error(
        "\nHint : '%s' was a second name of '%s' (a hard link); it held "
        "nothing else and is removed.",
        rebuild.old_file_name, rebuild.name);
  return true;
}

// Makes the second name, or where the file system has none makes sure the
// old file's name is free. false: refused, reported, nothing changed.
bool set_old_file_aside(Rebuild& rebuild) {
  // Its old file could be made, but not removed again, nor the file
  // replaced: refused before anything is made.
  if (!platform::may_replace(rebuild.name)) {
    print_file_error(
        "\nError: '%s' cannot be applied to '%s': only its owner may replace "
        "it in this folder. The file is left as it was.",
        rebuild.change_file_name, rebuild.name);
    return false;
  }
  platform::LinkResult link =
      platform::link_no_replace(rebuild.name, rebuild.old_file_name);
  if (link == platform::LinkResult::refused && clear_second_name(rebuild))
    link = platform::link_no_replace(rebuild.name, rebuild.old_file_name);
  rebuild.linked = link == platform::LinkResult::made;
  if (rebuild.linked) return true;
  // Where no new name fits, neither would the rebuilt file.
  if (link == platform::LinkResult::no_room) {
    if (const char* fault = machine_fault(platform::last_cause()))
      fatal("\nError: Cannot create/open file '%s': %s.\n", rebuild.name,
            fault);
    fatal("\nError: Cannot create/open file '%s'.\n", rebuild.name);
  }
  if (link == platform::LinkResult::unsupported &&
      platform::file_exists(rebuild.name) &&
      !platform::file_exists(rebuild.old_file_name))
    return true;
  print_file_error("\nError: Cannot rename file '%s' to '%s'.", rebuild.name,
                   rebuild.old_file_name);
  hint_rename_refused(rebuild.name, rebuild.old_file_name);
  return false;
}

// A run without second names that stopped between its two renames left the
// contents before in the old file and the new ones in their temporary, and
// nothing under the file's name. true: that is so, and it was said.
bool tell_unfinished_placing(const char* name, const char* old_file_name,
                             const char* new_file_name) {
  if (platform::file_exists(name) || !platform::file_exists(old_file_name) ||
      !platform::file_exists(new_file_name))
    return false;
  print_file_error(
      "\nError: A run that gave '%s' its new contents was stopped: they are "
      "whole in '%s', and the contents before are in '%s'.",
      name, new_file_name, old_file_name);
  print_error(
      "\nHint : Rename '%s' to '%s' to finish it, or '%s' to '%s' to go "
      "back.",
      new_file_name, name, old_file_name, name);
  return true;
}

// A copy that holds what the change file makes already is left as it is:
// applied again, or where it was made.
void hint_already_new(const char* name, const char* change_file_name) {
  print_error(
      "\nHint : '%s' already holds what '%s' makes; it is left as it was.",
      name, change_file_name);
}

// Whether the file under name holds the contents a sealed change file
// makes, read once to its end; false also where either cannot be read.
bool holds_new_contents(const char* name, platform::Stream* change) {
  ChangeSeal seal{};
  if (read_seal_place(platform::handle_of(change), seal) != SealPlace::sealed)
    return false;
  platform::Stream* file = platform::open_stream(name, "rb");
  if (file == nullptr) {
    end_if_out_of_handles(name);
    return false;
  }
  unsigned long long length = 0;
  bool same = platform::file_length(platform::handle_of(file), length) &&
              length == seal.new_length;
  if (same) {
    reader_start(old_reader, platform::handle_of(file));
    DigestStream& stream = new_digest;  // free between rebuilds
    digest_start(stream);
    std::uint64_t read = 0;
    for (;;) {
      std::span<const std::uint8_t> run =
          view_units(old_reader, BLOCK_SIZE, IO_CHUNK / BLOCK_SIZE);
      if (old_reader.failed || run.empty()) break;
      digest_add_blocks(stream, run, BLOCK_SIZE);
      read += run.size();
    }
    same = !old_reader.failed && read == seal.new_length &&
           digest_result(stream) == seal.new_digest;
  }
  platform::close_stream(file);
  return same;
}

}  // namespace

void apply_changes(std::int16_t from_register, const char* name,
                   std::int16_t index) {
  // TALVO01 is not run on this side: a register of its own here would
  // give the check names of the other side's files to others.
  Entry entry;
  if (ready_entry(from_register, name, index,
                  "\nHint : The Register comes from the side where TALVO01 "
                  "registered the file: carry 'VESKOR.REG' here again from "
                  "there (do not run TALVO01 on this side).",
                  entry) != EntryReady::ready ||
      refuse_special_file(name))
    return;
  const auto& change_file_name = entry.names.change;
  platform::Stream* change = platform::open_stream(change_file_name, "rb");
  if (change == nullptr) {
    end_if_out_of_handles(change_file_name);
    char other_case[WORKING_NAME_SIZE];
    if (refuse_special_file(change_file_name)) return;
    if (name_in_other_case(change_file_name, other_case)) {
      // Carried by a mail program or a stick that changed its letter case:
      // there is a change, and it is not applied.
      print_file_error(
          "\nError: The change file of '%s' is here only as '%s': rename it "
          "to '%s' to apply it.",
          name, other_case, change_file_name);
    } else {
      print_error("\nCannot open file '%s'. No change for '%s'.",
                  change_file_name, name);
    }
    return;
  }
  if (refuse_planted_file(platform::handle_of(change), change_file_name,
                          name)) {
    platform::close_stream(change);
    return;
  }
  const auto& old_file_name = entry.names.old_file;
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
  Rebuild rebuild{name,
                  change_file_name,
                  old_file_name,
                  entry.names.new_file,
                  change,
                  nullptr,
                  nullptr,
                  false,
                  {},
                  {},
                  {},
                  false,
                  false,
                  false,
                  false};
  if (tell_unfinished_placing(name, old_file_name, rebuild.new_file_name)) {
    platform::close_stream(change);
    return;
  }
  // The old file of the apply that gave the copy these contents may still
  // be there: nothing is to be set aside then.
  if (platform::file_exists(old_file_name) &&
      holds_new_contents(name, change)) {
    platform::close_stream(change);
    print_out("\nProcessing file '%s' ...  ", name);
    hint_already_new(name, change_file_name);
    return;
  }
  if (!set_old_file_aside(rebuild)) {
    platform::close_stream(change);
    return;
  }
  // Without a second name the contents before are read under the file's
  // own name, which keeps them until the rebuild is complete.
  const char* old_contents = rebuild.linked ? old_file_name : name;
  rebuild.old_file = platform::open_stream(old_contents, "rb");
  if (rebuild.old_file == nullptr ||
      !platform::file_state(platform::handle_of(rebuild.old_file),
                            rebuild.started)) {
    const platform::Cause cause = platform::last_cause();
    platform::close_stream(rebuild.old_file);
    platform::close_stream(change);
    // The second name goes; the file never lost its own.
    if (rebuild.linked) platform::remove_file(old_file_name);
    if (cause == platform::Cause::no_handles)
      fatal("\nError: Cannot open file '%s': too many open files.\n",
            old_contents);
    print_file_error("\nError: Cannot open file '%s'.", old_contents);
    print_error("\nHint : '%s' is left as it was.", name);
    return;
  }
  // The rebuilt files staged so far first take their names where this one
  // would hold a descriptor the run's later files need.
  if (!may_stage(1) && !place_rebuilt_files()) {
    platform::close_stream(rebuild.old_file);
    platform::close_stream(change);
    if (rebuild.linked) platform::remove_file(old_file_name);
    platform::exit_process(1);
  }
  rebuild.new_file = platform::create_rebuilt(rebuild.new_file_name);
  if (rebuild.new_file == nullptr) {
    const platform::Cause cause = platform::last_cause();
    platform::close_stream(rebuild.old_file);
    platform::close_stream(change);
    if (rebuild.linked) platform::remove_file(old_file_name);
    if (cause == platform::Cause::name_taken) {
      refuse_standing_temporary(rebuild.new_file_name, name);
      print_error("\nHint : '%s' is left as it was.", name);
      return;
    }
    if (const char* fault = machine_fault(cause))
      fatal("\nError: Cannot create/open file '%s': %s.\n", name, fault);
    fatal("\nError: Cannot create/open file '%s'.\n", name);
  }
  print_out("\nProcessing file '%s' ...  ", name);
  marks = OwedMarks{};
  if (!rebuild_contents(rebuild)) {
    give_up(rebuild);
    return;
  }
  if (rebuild.already_new) {
    drop_rebuild(rebuild);
    hint_already_new(name, change_file_name);
    return;
  }
  platform::Stream* new_file = rebuild.new_file;
  rebuild.new_file = nullptr;
  Staged& stage = staged[staged_count];
  std::snprintf(stage.name, sizeof stage.name, "%s", name);
  if (!stage_written(stage.rebuilt, stage.name, new_file,
                     rebuild.new_file_name)) {
    const char* fault = machine_fault(stage.rebuilt.cause);
    rebuild.stop =
        Stop{Stop::Kind::fault, fault != nullptr ? fault : UNWRITABLE};
    give_up(rebuild);  // ends the run
    return;
  }
  ++staged_count;
  platform::close_stream(rebuild.old_file);
  platform::close_stream(change);
  std::memcpy(stage.change_file_name, change_file_name,
              sizeof change_file_name);
  std::memcpy(stage.old_file_name, old_file_name, sizeof old_file_name);
  stage.linked = rebuild.linked;
  stage.started = rebuild.started;
}

namespace {

// The name must still hold the file the rebuild started from: one saved
// over it meanwhile (an editor writes a new file and renames it over) keeps
// what it holds now. false: refused and said; this run's files for it are
// gone.
bool still_the_file(Staged& stage) {
  platform::FileState now;
  if (platform::name_state(stage.name, now) &&
      platform::same_file_state(now, stage.started))
    return true;
  abandon_replacement(stage.rebuilt);
  if (stage.linked) platform::remove_file(stage.old_file_name);
  print_file_error(
      "\nError: '%s' cannot be applied to '%s': the file was changed while it "
      "was rebuilt. It keeps what it holds now.",
      stage.change_file_name, stage.name);
  return false;
}

// Another run put a file of its own under the rebuilt file's temporary
// name: what it holds now is that run's, and is left to it.
void refuse_temporary_taken(Staged& stage) {
  abandon_replacement(stage.rebuilt);
  if (stage.linked) platform::remove_file(stage.old_file_name);
  print_file_error(
      "\nError: '%s' cannot be applied to '%s': its temporary '%s' was "
      "replaced by another run. The file is left as it was.",
      stage.change_file_name, stage.name, stage.rebuilt.temp_name);
}

// Gives the rebuilt contents the file's name. With a second name that is
// one rename over the file; without, the file moves to its old file (never
// replacing one) and the rebuilt contents take the name it freed. false: a
// fault of the machine, said; the file is left as it was.
bool place_one(Staged& stage) {
  platform::Cause cause = platform::Cause::other;
  if (stage.linked) {
    if (place_replacement(stage.rebuilt)) return true;
    cause = stage.rebuilt.cause;
    if (cause == platform::Cause::not_held) {
      refuse_temporary_taken(stage);
      return true;
    }
  } else {
    if (!platform::rename_no_replace(stage.name, stage.old_file_name)) {
      cause = platform::last_cause();
      abandon_replacement(stage.rebuilt);
      if (const char* fault = machine_fault(cause)) {
        print_error("\nError: Cannot rename file '%s' to '%s': %s.\n",
                    stage.name, stage.old_file_name, fault);
        return false;
      }
      print_file_error("\nError: Cannot rename file '%s' to '%s'.", stage.name,
                       stage.old_file_name);
      hint_rename_refused(stage.name, stage.old_file_name);
      return true;
    }
    // From here on the temporary may hold the only new contents: abandoning
    // it only lets go of it.
    stage.rebuilt.pending = false;
    if (platform::rename_no_replace(stage.rebuilt.temp_name, stage.name,
                                    stage.rebuilt.held)) {
      abandon_replacement(stage.rebuilt);
      return true;
    }
    cause = platform::last_cause();
    if (!platform::rename_no_replace(stage.old_file_name, stage.name)) {
      abandon_replacement(stage.rebuilt);
      print_error(
          "\nError: '%s' cannot be applied to '%s': %s. Its contents before "
          "are in '%s', the new ones in '%s'.\n",
          stage.change_file_name, stage.name, UNWRITABLE, stage.old_file_name,
          stage.rebuilt.temp_name);
      return false;
    }
    if (cause == platform::Cause::not_held) {
      refuse_temporary_taken(stage);
      return true;
    }
    platform::remove_file(stage.rebuilt.temp_name, stage.rebuilt.held);
    abandon_replacement(stage.rebuilt);
  }
  if (stage.linked) platform::remove_file(stage.old_file_name);
  const char* fault = machine_fault(cause);
  print_error(
      "\nError: '%s' cannot be applied to '%s': %s. The file is left as it "
      "was.\n",
      stage.change_file_name, stage.name,
      fault != nullptr ? fault : UNWRITABLE);
  return false;
}

}  // namespace

bool place_rebuilt_files() {
  Replacement* files[REGISTER_SLOTS] = {};
  bool durable[REGISTER_SLOTS] = {};
  for (std::size_t i = 0; i < staged_count; ++i) files[i] = &staged[i].rebuilt;
  const std::size_t count = staged_count;
  staged_count = 0;
  make_staged_durable(files, count, durable);
  std::size_t failed = 0;
  for (; failed < count; ++failed) {
    Staged& stage = staged[failed];
    if (!durable[failed]) {
      print_error(
          "\nError: '%s' cannot be applied to '%s': %s. The file is left as "
          "it was.\n",
          stage.change_file_name, stage.name, UNWRITABLE);
      if (stage.linked) platform::remove_file(stage.old_file_name);
      break;
    }
    if (!still_the_file(stage)) continue;
    if (!place_one(stage)) break;
  }
  // The names given must last as the bytes do; only then do the old
  // contents the temporaries took go.
  if (count > 0) platform::sync_current_directory();
  remove_old_contents(files, failed);
  if (failed == count) return true;
  // It and the files after it keep their names and contents; the files
  // this run made for them go.
  abandon_replacement(staged[failed].rebuilt);
  for (std::size_t j = failed + 1; j < count; ++j) {
    abandon_replacement(staged[j].rebuilt);
    if (staged[j].linked) platform::remove_file(staged[j].old_file_name);
  }
  return false;
}
