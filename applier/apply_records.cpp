#include "applier/apply_records.h"

#include <cstdint>
#include <cstring>
#include <span>

#include "common/block_io.h"
#include "common/change_file.h"
#include "common/console.h"
#include "common/digest.h"
#include "common/platform/platform.h"
#include "common/signature.h"

namespace {

constexpr char DAMAGED[] = "the change file is damaged";
constexpr char NEWER[] = "the change file was made by a newer version";
constexpr char CHANGE_UNREADABLE[] = "the change file cannot be read";
constexpr char OLD_UNREADABLE[] = "the old file cannot be read";
constexpr char OLD_SHORTER[] =
    "the old file is shorter than the change file expects";

// One mark per record, drawn in runs.
constexpr std::size_t MARKS_AT_ONCE = 256;

// Draws the marks owed, but where the rebuilt file is written ahead only
// those of records whose bytes are known written: a write found failed later
// then leaves the marks one thread leaves.
void draw_marks_written(Rebuild& rebuild) {
  const std::uint64_t drawn = rebuild.records - rebuild.marks.count;
  const std::uint64_t written = writer_written_progress(rebuild.io.new_writer);
  if (written <= drawn) return;
  const std::size_t rest = static_cast<std::size_t>(rebuild.records - written);
  rebuild.marks.count -= rest;
  draw_owed_marks(rebuild.marks);
  rebuild.marks.count = rest;
}

// Takes up count records, each with its mark; the writer's chunks carry the
// count.
void count_records(Rebuild& rebuild, std::size_t count) {
  rebuild.records += count;
  rebuild.io.new_writer.progress = rebuild.records;
  rebuild.marks.count += count;
  if (rebuild.marks.count >= MARKS_AT_ONCE) draw_marks_written(rebuild);
}

// Lets go of the chunks written ahead. Where one failed to be written, one
// thread stopped at the end of the record that filled it, before any stop
// in a later record (stopped_in; SIZE_MAX past the records), which then
// never came, and with the marks up to that record. false: a write failed.
bool settle_writes(Rebuild& rebuild, std::uint64_t stopped_in) {
  BlockWriter& new_writer = rebuild.io.new_writer;
  if (writer_settle(new_writer)) return true;
  const bool unwritable = rebuild.stop.reason == UNWRITABLE;
  if (!unwritable && new_writer.failed_at >= stopped_in) return false;
  if (!unwritable) {
    rebuild.stop = Stop{};
    rebuild.changed = rebuild.other_contents = rebuild.whole_copy = false;
    fault(rebuild, UNWRITABLE);
  }
  const std::uint64_t drawn = rebuild.records - rebuild.marks.count;
  rebuild.marks.count = static_cast<std::size_t>(new_writer.failed_at - drawn);
  return false;
}

// Adds the records of blocks: whole ones, or the one short block that ends
// the contents.
void old_records_add(OldDigest& old_digest,
                     std::span<const std::uint8_t> blocks) {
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

void old_digest_add(OldDigest& old_digest,
                    std::span<const std::uint8_t> bytes) {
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
    old_records_add(old_digest, {old_digest.partial, BLOCK_SIZE});
    old_digest.held = 0;
  }
  std::size_t whole = bytes.size() - bytes.size() % BLOCK_SIZE;
  digest_add_blocks(old_digest.stream, bytes.first(whole), BLOCK_SIZE);
  old_records_add(old_digest, bytes.first(whole));
  std::memcpy(old_digest.partial, bytes.data() + whole, bytes.size() - whole);
  old_digest.held = bytes.size() - whole;
}

// The old contents' digest, and that of their records.
Digest128 old_digest_result(OldDigest& old_digest, Digest128& records) {
  digest_add_blocks(old_digest.stream, {old_digest.partial, old_digest.held},
                    BLOCK_SIZE);
  old_records_add(old_digest, {old_digest.partial, old_digest.held});
  old_digest.held = 0;
  records = digest_result(old_digest.records);
  return digest_result(old_digest.stream);
}

// Takes up to length bytes from the reader into the new file, straight from
// the reader's buffer; done gets the count taken. false: a read failed.
bool copy_bytes(Rebuild& rebuild, BlockReader& reader, std::size_t length,
                std::size_t& done) {
  done = 0;
  while (done < length) {
    std::span<const std::uint8_t> run = view_units(reader, 1, length - done);
    if (reader.failed) return false;
    if (run.empty()) break;
    if (&reader == &rebuild.io.old_reader)
      old_digest_add(rebuild.io.old_digest, run);
    write_bytes(rebuild.io.new_writer, run);
    done += run.size();
  }
  return true;
}

// Passes over up to length bytes of the old contents (all of them with
// SIZE_MAX). false: a read failed.
bool skip_old(Rebuild& rebuild, std::size_t length) {
  BlockReader& old_reader = rebuild.io.old_reader;
  std::size_t done = 0;
  while (done < length) {
    std::span<const std::uint8_t> run =
        view_units(old_reader, 1, length - done);
    if (old_reader.failed) return false;
    if (run.empty()) break;
    old_digest_add(rebuild.io.old_digest, run);
    done += run.size();
  }
  return true;
}

// Takes one record's bytes into the new file, from the change file or the
// old contents. false: rebuild.stop says why.
bool apply_record(Rebuild& rebuild, const ChangeHeader& header) {
  if (header.kind != CHG_APPEND && header.kind != CHG_REPLACE &&
      header.kind != CHG_KEEP)
    return true;  // CHG_END is the caller's; other kinds are skipped
  if (header.length > BLOCK_SIZE)
    return refuse(rebuild, "a record is longer than a block");
  ApplierBuffers& io = rebuild.io;
  std::size_t done = 0;
  if (header.kind == CHG_KEEP) {
    if (!copy_bytes(rebuild, io.old_reader, header.length, done))
      return fault(rebuild, OLD_UNREADABLE);
    if (done != header.length)
      return refuse_rebuilt(rebuild, OLD_SHORTER, false);
  } else {
    // Past the old file's end a skip may come up short; that is harmless.
    if (header.kind == CHG_REPLACE && !skip_old(rebuild, header.length))
      return fault(rebuild, OLD_UNREADABLE);
    if (!copy_bytes(rebuild, io.change_reader, header.length, done))
      return fault(rebuild, CHANGE_UNREADABLE);
    if (done != header.length)
      return refuse(rebuild, "the change file ends inside a record");
  }
  if (io.new_writer.failed) return fault(rebuild, UNWRITABLE);
  return true;
}

// The header of a kept whole block as the change file holds it.
constexpr std::uint8_t KEEP_WHOLE[CHANGE_HEADER_SIZE] = {
    CHG_KEEP, BLOCK_SIZE & 0xFF, BLOCK_SIZE >> 8};

enum class Taken { none, some, stopped };

// A short run costs more taken apart than one record at a time.
constexpr std::size_t FEWEST_AT_ONCE = 8;

// The room in the new file's chunk for the blocks of the records that come
// next in the change file's buffer, each beginning with header, one every
// stride bytes: as many as are whole at hand and fit. Empty where fewer than
// FEWEST_AT_ONCE come, the chunk has no room for a whole block, or an
// interrupt is to be seen by the one-record path, which checks after each
// header.
std::span<std::uint8_t> room_for_run(Rebuild& rebuild,
                                     const std::uint8_t* header,
                                     std::size_t stride) {
  std::span<const std::uint8_t> at_hand =
      bytes_at_hand(rebuild.io.change_reader);
  std::size_t count = 0;
  while ((count + 1) * stride <= at_hand.size() &&
         std::memcmp(at_hand.data() + count * stride, header,
                     CHANGE_HEADER_SIZE) == 0)
    ++count;
  if (count < FEWEST_AT_ONCE) return {};
  std::span<std::uint8_t> room =
      writer_room(rebuild.io.new_writer, count * BLOCK_SIZE);
  count = room.size() / BLOCK_SIZE;
  if (count == 0 || platform::interrupted()) return {};
  return room.first(count * BLOCK_SIZE);
}

// Queues whole blocks put in the new file's chunk, their digests, which
// digests gets, added to the new contents' digest.
void queue_blocks(Rebuild& rebuild, std::span<const std::uint8_t> blocks,
                  std::uint64_t* digests) {
  BlockWriter& new_writer = rebuild.io.new_writer;
  const std::size_t count = blocks.size() / BLOCK_SIZE;
  block_digests(blocks.data(), count, BLOCK_SIZE, digests);
  writer_settle_digest(new_writer);
  digest_add_block_digests(rebuild.io.new_digest, digests, count);
  writer_queue_digested(new_writer, blocks.size());
}

// A run of kept whole blocks, most of a change file, goes at once: its
// headers are read where they lie in the change file's buffer, and the old
// bytes straight into the new file's chunk, where both digests take them.
// The records, marks and refusals are those of one record at a time; none
// where fewer such blocks come next, or the new file's chunk has no room for
// a whole one.
Taken take_kept_run(Rebuild& rebuild, std::uint64_t& new_length) {
  BlockReader& change_reader = rebuild.io.change_reader;
  BlockReader& old_reader = rebuild.io.old_reader;
  BlockWriter& new_writer = rebuild.io.new_writer;
  OldDigest& old_digest = rebuild.io.old_digest;
  std::span<std::uint8_t> room =
      room_for_run(rebuild, KEEP_WHOLE, CHANGE_HEADER_SIZE);
  if (room.empty()) return Taken::none;
  const std::size_t count = room.size() / BLOCK_SIZE;
  const std::size_t got = read_bytes_direct(old_reader, room);
  const std::size_t whole = got / BLOCK_SIZE;
  // A short block ends the run: its record is taken, and refused.
  const std::size_t taken = whole < count ? whole + 1 : count;
  take_at_hand(change_reader, taken * CHANGE_HEADER_SIZE);
  count_records(rebuild, taken);
  new_length += whole * BLOCK_SIZE;
  // The kept blocks are blocks of the old contents and of the new alike:
  // their digests serve both.
  std::uint64_t digests[IO_CHUNK / BLOCK_SIZE];
  queue_blocks(rebuild, room.first(whole * BLOCK_SIZE), digests);
  if (old_digest.wanted && old_digest.held == 0) {
    digest_add_block_digests(old_digest.stream, digests, whole);
    old_records_add(old_digest, room.first(whole * BLOCK_SIZE));
    old_digest.length += whole * BLOCK_SIZE;
  } else {
    old_digest_add(old_digest, room.first(whole * BLOCK_SIZE));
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

// The header of a whole block replaced, as the change file holds it.
constexpr std::uint8_t REPLACE_WHOLE[CHANGE_HEADER_SIZE] = {
    CHG_REPLACE, BLOCK_SIZE & 0xFF, BLOCK_SIZE >> 8};

// A run of whole blocks replaced, most of a change file where much changed,
// goes at once: the records whole in the change file's buffer, their bytes
// into the new file's chunk, where its digest takes them, and the old blocks
// they replace passed over first, as each record does before its bytes are
// taken. The records, marks and refusals are those of one record at a time;
// none where fewer such records come next, or the chunk has no room for a
// whole block.
Taken take_replaced_run(Rebuild& rebuild, std::uint64_t& new_length) {
  constexpr std::size_t RECORD = CHANGE_HEADER_SIZE + BLOCK_SIZE;
  BlockReader& change_reader = rebuild.io.change_reader;
  BlockReader& old_reader = rebuild.io.old_reader;
  std::span<std::uint8_t> room = room_for_run(rebuild, REPLACE_WHOLE, RECORD);
  if (room.empty()) return Taken::none;
  const std::size_t count = room.size() / BLOCK_SIZE;
  const std::uint8_t* records = bytes_at_hand(change_reader).data();
  // Past the old file's end the blocks passed over come up short; that is
  // harmless.
  std::size_t passed = 0;
  while (passed < count * BLOCK_SIZE) {
    std::span<const std::uint8_t> run =
        view_units(old_reader, 1, count * BLOCK_SIZE - passed);
    if (old_reader.failed) {
      // The record whose old block could not be read is taken, and stops.
      count_records(rebuild, passed / BLOCK_SIZE + 1);
      fault(rebuild, OLD_UNREADABLE);
      return Taken::stopped;
    }
    if (run.empty()) break;
    old_digest_add(rebuild.io.old_digest, run);
    passed += run.size();
  }
  for (std::size_t i = 0; i < count; ++i)
    std::memcpy(room.data() + i * BLOCK_SIZE,
                records + i * RECORD + CHANGE_HEADER_SIZE, BLOCK_SIZE);
  take_at_hand(change_reader, count * RECORD);
  count_records(rebuild, count);
  new_length += count * BLOCK_SIZE;
  std::uint64_t digests[IO_CHUNK / BLOCK_SIZE];
  queue_blocks(rebuild, room, digests);
  if (rebuild.io.new_writer.failed) {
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
bool read_seal(BlockReader& change_reader, ChangeSeal& seal, std::size_t size) {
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
  BlockReader& change_reader = rebuild.io.change_reader;
  OldDigest& old_digest = rebuild.io.old_digest;
  reader_settle_digest(change_reader);
  change_reader.digest = nullptr;
  ChangeSeal seal;
  if (!read_seal(change_reader, seal, seal_size)) {
    if (change_reader.failed) return fault(rebuild, CHANGE_UNREADABLE);
    return refuse(rebuild, DAMAGED);
  }
  if (!(digest_result(rebuild.io.change_digest) == seal.change_digest))
    return refuse(rebuild, DAMAGED);
  // The rest of the old contents, beyond what the records took, counts.
  if (!skip_old(rebuild, SIZE_MAX)) return fault(rebuild, OLD_UNREADABLE);
  Digest128 records{};
  const Digest128 old = old_digest_result(old_digest, records);
  if (old_digest.length == seal.new_length && old == seal.new_digest) {
    rebuild.already_new = !changed_meanwhile(rebuild);
    return rebuild.already_new;
  }
  if (seal.has_snapshot &&
      !seal_names_start(seal, old_digest.length, old, records))
    return refuse_other_contents(rebuild);
  if (new_length == seal.new_length &&
      digest_result(rebuild.io.new_digest) == seal.new_digest)
    return true;
  return refuse_rebuilt(
      rebuild,
      "the rebuilt file would differ from the one the change file was made "
      "from",
      true);
}

// The records up to CHG_END or the end of the change file, each taken into
// the new file. false: rebuild.stop says why.
bool take_records(Rebuild& rebuild, const Ending& ending, bool& sealed,
                  bool& ended, std::uint64_t& new_length) {
  BlockReader& change_reader = rebuild.io.change_reader;
  OldDigest& old_digest = rebuild.io.old_digest;
  bool first = true;
  SealedOrder order;
  ChangeHeader header{};
  for (;;) {
    // Past the announcement, in the order a sealed file may have them.
    if (!first && !(sealed && (order.appending || order.short_seen))) {
      Taken taken = take_kept_run(rebuild, new_length);
      if (taken == Taken::none) taken = take_replaced_run(rebuild, new_length);
      if (taken == Taken::stopped) return false;
      if (taken == Taken::some) continue;
    }
    rebuild.at_header = true;
    HeaderRead got = read_change_header(change_reader, header);
    if (got == HeaderRead::end_of_file) break;
    if (got == HeaderRead::failed) return fault(rebuild, CHANGE_UNREADABLE);
    // Any header read that brought bytes takes its mark, even a cut one.
    count_records(rebuild, 1);
    rebuild.at_header = false;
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
  rebuild.at_header = false;
  return true;
}

}  // namespace

bool rebuild_contents(Rebuild& rebuild) {
  Ending ending;
  if (!read_ending(rebuild, ending)) return false;
  ApplierBuffers& io = rebuild.io;
  BlockReader& change_reader = io.change_reader;
  BlockWriter& new_writer = io.new_writer;
  OldDigest& old_digest = io.old_digest;
  reader_start(change_reader, platform::handle_of(rebuild.change));
  reader_start(io.old_reader, platform::handle_of(rebuild.old_file));
  writer_start(new_writer, platform::handle_of(rebuild.new_file));
  new_writer.ahead = true;
  digest_start(io.change_digest);
  digest_start(io.new_digest);
  change_reader.digest = &io.change_digest;
  new_writer.digest = &io.new_digest;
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
  bool ended = false;  // at a CHG_END record
  std::uint64_t new_length = 0;
  if (!take_records(rebuild, ending, sealed, ended, new_length)) {
    settle_writes(rebuild, rebuild.records + (rebuild.at_header ? 1 : 0));
    return false;
  }
  if (!settle_writes(rebuild, SIZE_MAX)) return false;
  draw_owed_marks(rebuild.marks);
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
