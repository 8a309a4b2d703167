/*
 * Encodes change records and the seal that ends a change file, and reads both back. A record is a
 * small header with its kind and length, followed by data for some kinds, and passes through a
 * BlockWriter or BlockReader. The seal sits at the very end, so it is found from the file's length
 * without walking the records: read_seal_place reads the tail, decode_seal checks and unpacks it,
 * and is_newer_seal is asked only once that has refused. encode_seal and decode_seal share one
 * byte layout and must change together.
 */
#include "common/change_file.h"

#include <cstring>

namespace {
constexpr std::uint8_t SEAL_MAGIC[4] = {'S', 'E', 'A', 'L'};
constexpr std::uint16_t HAS_SNAPSHOT = 1;
// Version 2 alone: the snapshot digest is of the check file's records.
constexpr std::uint16_t BY_CHECK_RECORDS = 2;
// Version 2 alone: the high byte of the flags counts the earlier results,
// which stand before the last SEAL_SIZE bytes, each a length and a contents
// digest, followed by their own check.
constexpr int EARLIER_SHIFT = 8;
// The seal's own check covers the bytes before it.
constexpr std::size_t SEAL_CHECK_AT = 72;

// The earlier results' bytes before the last SEAL_SIZE, with their check.
std::size_t earlier_size(std::size_t count) {
  // With no earlier results there is no check either, so such a seal is just SEAL_SIZE bytes.
  return count == 0 ? 0 : count * CONTENTS_ID_SIZE + 8;
}
}  // namespace

bool carries_data(std::uint8_t kind) {
  return kind == CHG_APPEND || kind == CHG_REPLACE;
}

// The length goes into the header for every kind, but data is touched only where carries_data
// holds. A failed write shows in writer.failed, not here.
void write_change_record(BlockWriter& writer, std::uint8_t kind,
                         std::uint16_t length, const std::uint8_t* data) {
  std::uint8_t header[CHANGE_HEADER_SIZE];
  header[0] = kind;
  // Low byte first: a length of 300 (0x012C) is stored as 0x2C, 0x01, and read_change_header puts
  // it together again.
  header[1] = static_cast<std::uint8_t>(length & 0xFF);
  header[2] = static_cast<std::uint8_t>(length >> 8);
  write_bytes(writer, header);
  if (carries_data(kind)) write_bytes(writer, {data, length});
}

// Leaves the reader just behind the header, with any data still to be taken. The kind is passed on
// unchecked. Only an end exactly between records counts as end_of_file; one or two stray bytes are
// cut_short.
HeaderRead read_change_header(BlockReader& reader, ChangeHeader& header) {
  std::uint8_t bytes[CHANGE_HEADER_SIZE];
  int n = read_bytes(reader, bytes);
  if (n < 0) return HeaderRead::failed;
  if (n == 0) return HeaderRead::end_of_file;
  if (n < static_cast<int>(CHANGE_HEADER_SIZE)) return HeaderRead::cut_short;
  header.kind = bytes[0];
  header.length = static_cast<std::uint16_t>(bytes[1] | bytes[2] << 8);
  return HeaderRead::record;
}

// Sets seal.version and seal.size as well; only the first seal.size bytes of out are written.
// earlier_count must not exceed EARLIER_RESULTS_KEPT, or decode_seal refuses the result.
void encode_seal(ChangeSeal& seal, std::span<std::uint8_t, SEAL_MAX_SIZE> out) {
  const std::size_t earlier = earlier_size(seal.earlier_count);
  seal.version = seal.by_check_records || earlier != 0 ? 2 : 1;
  seal.size = earlier + SEAL_SIZE;
  // Fields left out, such as those of a missing snapshot, stay zero, so the check below covers
  // defined bytes.
  std::memset(out.data(), 0, seal.size);
  for (std::size_t i = 0; i < seal.earlier_count; ++i) {
    std::uint8_t* at = out.data() + i * CONTENTS_ID_SIZE;
    put_le64(at, seal.earlier[i].length);
    put_digest128(at + 8, seal.earlier[i].digest);
  }
  if (earlier != 0)
    put_le64(out.data() + earlier - 8, block_digest(out.first(earlier - 8)));
  std::uint8_t* trailer = out.data() + earlier;
  std::memcpy(trailer, SEAL_MAGIC, sizeof SEAL_MAGIC);
  put_le16(trailer + 4, seal.version);
  std::uint16_t flags = seal.has_snapshot ? HAS_SNAPSHOT : 0;
  // Set only beside HAS_SNAPSHOT, as decode_seal refuses it alone. With both and two earlier
  // results the flags are 0x0203.
  if (seal.has_snapshot && seal.by_check_records) flags |= BY_CHECK_RECORDS;
  flags =
      static_cast<std::uint16_t>(flags | seal.earlier_count << EARLIER_SHIFT);
  put_le16(trailer + 6, flags);
  put_le64(trailer + 8, seal.new_length);
  put_digest128(trailer + 16, seal.new_digest);
  if (seal.has_snapshot) {
    put_le64(trailer + 32, seal.snapshot_length);
    put_digest128(trailer + 40, seal.snapshot);
  }
  put_digest128(trailer + 56, seal.change_digest);
  // Comes last, since it covers every trailer field before it, the count of earlier results
  // included.
  put_le64(trailer + SEAL_CHECK_AT, block_digest({trailer, SEAL_CHECK_AT}));
}

// tail must end where the file ends; bytes before the seal are ignored. seal is written only after
// every check has passed, so false leaves it as it was.
bool decode_seal(std::span<const std::uint8_t> tail, ChangeSeal& seal) {
  if (tail.size() < SEAL_SIZE) return false;
  const std::uint8_t* in = tail.data() + tail.size() - SEAL_SIZE;
  if (std::memcmp(in, SEAL_MAGIC, sizeof SEAL_MAGIC) != 0) return false;
  const std::uint16_t version = get_le16(in + 4);
  if (version != 1 && version != 2) return false;
  if (get_le64(in + SEAL_CHECK_AT) != block_digest({in, SEAL_CHECK_AT}))
    return false;
  const std::uint16_t flags = get_le16(in + 6);
  const std::size_t count = flags >> EARLIER_SHIFT;
  const std::uint16_t known =
      version == 1 ? HAS_SNAPSHOT : HAS_SNAPSHOT | BY_CHECK_RECORDS;
  if ((flags & 0xFF & ~known) != 0 || (version == 1 && count != 0) ||
      count > EARLIER_RESULTS_KEPT ||
      ((flags & BY_CHECK_RECORDS) != 0 && (flags & HAS_SNAPSHOT) == 0))
    return false;
  const std::size_t earlier = earlier_size(count);
  // The count comes from the file, so the tail must be known to reach back that far before the
  // list is read.
  if (tail.size() < earlier + SEAL_SIZE) return false;
  const std::uint8_t* list = in - earlier;
  if (earlier != 0 && get_le64(in - 8) != block_digest({list, earlier - 8}))
    return false;
  seal.version = version;
  seal.size = earlier + SEAL_SIZE;
  seal.new_length = get_le64(in + 8);
  seal.new_digest = get_digest128(in + 16);
  seal.has_snapshot = (flags & HAS_SNAPSHOT) != 0;
  seal.by_check_records = (flags & BY_CHECK_RECORDS) != 0;
  seal.snapshot_length = get_le64(in + 32);
  seal.snapshot = get_digest128(in + 40);
  seal.change_digest = get_digest128(in + 56);
  seal.earlier_count = count;
  for (std::size_t i = 0; i < count; ++i)
    seal.earlier[i] =
        ContentsId{get_le64(list + i * CONTENTS_ID_SIZE),
                   get_digest128(list + i * CONTENTS_ID_SIZE + 8)};
  return true;
}

// Relies on later versions keeping the magic, version and check at the same places in the last
// SEAL_SIZE bytes.
bool is_newer_seal(std::span<const std::uint8_t> tail) {
  if (tail.size() < SEAL_SIZE) return false;
  const std::uint8_t* in = tail.data() + tail.size() - SEAL_SIZE;
  return std::memcmp(in, SEAL_MAGIC, sizeof SEAL_MAGIC) == 0 &&
         get_le16(in + 4) > SEAL_VERSION &&
         get_le64(in + SEAL_CHECK_AT) == block_digest({in, SEAL_CHECK_AT});
}

bool seal_names_start(const ChangeSeal& seal, std::uint64_t length,
                      const Digest128& digest, const Digest128& records) {
  // The snapshot is compared with whichever digest it was made from; earlier results below are
  // always compared by contents digest.
  if (seal.has_snapshot && length == seal.snapshot_length &&
      (seal.by_check_records ? records : digest) == seal.snapshot)
    return true;
  for (std::size_t i = 0; i < seal.earlier_count; ++i)
    if (length == seal.earlier[i].length && digest == seal.earlier[i].digest)
      return true;
  return false;
}

SealPlace read_seal_place(platform::Handle change, ChangeSeal& seal) {
  unsigned long long length = 0;
  if (!platform::file_length(change, length)) return SealPlace::unreadable;
  if (length == 0) return SealPlace::empty;
  if (length < SEAL_SIZE) return SealPlace::none;
  // The seal's size is not known yet, so the longest possible one is read, or the whole file if
  // that is shorter.
  const std::size_t want =
      length < SEAL_MAX_SIZE ? static_cast<std::size_t>(length) : SEAL_MAX_SIZE;
  std::uint8_t bytes[SEAL_MAX_SIZE];
  const int got =
      platform::read_at(change, bytes, static_cast<int>(want), length - want);
  if (got < 0) return SealPlace::unreadable;
  // The file gave fewer bytes than its length promised, so these do not reach its end and cannot
  // be searched for a seal.
  if (got != static_cast<int>(want)) return SealPlace::none;
  const std::span<const std::uint8_t> tail{bytes, want};
  if (decode_seal(tail, seal)) return SealPlace::sealed;
  return is_newer_seal(tail) ? SealPlace::newer : SealPlace::none;
}
