/*
 * Turns change records and the seal that closes a sealed change file into bytes and back. Records
 * pass through the buffered BlockWriter and BlockReader; the seal has fixed offsets in an 80-byte
 * array, with a block_digest of the first 72 bytes in the last 8. read_seal_place reads the tail
 * of a file by offset and tries decode_seal before is_newer_seal, so a damaged seal and one of a
 * later version give different answers.
 */
#include "common/change_file.h"

#include <cstring>

namespace {
constexpr std::uint8_t SEAL_MAGIC[4] = {'S', 'E', 'A', 'L'};
constexpr std::uint16_t HAS_SNAPSHOT = 1;
// The seal's own check covers the bytes before it.
constexpr std::size_t SEAL_CHECK_AT = 72;
}  // namespace

bool carries_data(std::uint8_t kind) {
  return kind == CHG_APPEND || kind == CHG_REPLACE;
}

void write_change_record(BlockWriter& writer, std::uint8_t kind,
                         std::uint16_t length, const std::uint8_t* data) {
  std::uint8_t header[CHANGE_HEADER_SIZE];
  header[0] = kind;
  header[1] = static_cast<std::uint8_t>(length & 0xFF);
  header[2] = static_cast<std::uint8_t>(length >> 8);
  write_bytes(writer, header);
  // For other kinds data is not touched, so it may be null, and length can carry a plain number.
  if (carries_data(kind)) write_bytes(writer, {data, length});
}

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

void encode_seal(const ChangeSeal& seal,
                 std::span<std::uint8_t, SEAL_SIZE> out) {
  // Without a snapshot bytes 32 to 55 stay zero; the check covers them, so they must not be left
  // undefined.
  std::memset(out.data(), 0, out.size());
  std::memcpy(out.data(), SEAL_MAGIC, sizeof SEAL_MAGIC);
  put_le16(out.data() + 4, SEAL_VERSION);
  put_le16(out.data() + 6, seal.has_snapshot ? HAS_SNAPSHOT : 0);
  put_le64(out.data() + 8, seal.new_length);
  put_digest128(out.data() + 16, seal.new_digest);
  if (seal.has_snapshot) {
    put_le64(out.data() + 32, seal.snapshot_length);
    put_digest128(out.data() + 40, seal.snapshot);
  }
  put_digest128(out.data() + 56, seal.change_digest);
  // Comes last, since it covers all the fields above.
  put_le64(out.data() + SEAL_CHECK_AT, block_digest(out.first(SEAL_CHECK_AT)));
}

bool decode_seal(std::span<const std::uint8_t, SEAL_SIZE> in,
                 ChangeSeal& seal) {
  if (std::memcmp(in.data(), SEAL_MAGIC, sizeof SEAL_MAGIC) != 0) return false;
  if (get_le16(in.data() + 4) != SEAL_VERSION) return false;
  std::uint16_t flags = get_le16(in.data() + 6);
  if ((flags & ~HAS_SNAPSHOT) != 0) return false;
  // Nothing is stored in seal until this last check passes, so a false return leaves it as it was.
  if (get_le64(in.data() + SEAL_CHECK_AT) != block_digest(in.first(SEAL_CHECK_AT)))
    return false;
  seal.new_length = get_le64(in.data() + 8);
  seal.new_digest = get_digest128(in.data() + 16);
  seal.has_snapshot = (flags & HAS_SNAPSHOT) != 0;
  seal.snapshot_length = get_le64(in.data() + 32);
  seal.snapshot = get_digest128(in.data() + 40);
  seal.change_digest = get_digest128(in.data() + 56);
  return true;
}

SealPlace read_seal_place(platform::Handle change, ChangeSeal& seal) {
  unsigned long long length = 0;
  if (!platform::file_length(change, length)) return SealPlace::unreadable;
  if (length == 0) return SealPlace::empty;
  // Also keeps the offset below from wrapping: a 79-byte file would give a huge unsigned number.
  if (length < SEAL_SIZE) return SealPlace::none;
  std::uint8_t bytes[SEAL_SIZE];
  const int got = platform::read_at(change, bytes, static_cast<int>(SEAL_SIZE),
                                    length - SEAL_SIZE);
  if (got < 0) return SealPlace::unreadable;
  if (got != static_cast<int>(SEAL_SIZE)) return SealPlace::none;
  if (decode_seal(bytes, seal)) return SealPlace::sealed;
  return is_newer_seal(bytes) ? SealPlace::newer : SealPlace::none;
}

bool is_newer_seal(std::span<const std::uint8_t, SEAL_SIZE> in) {
  // Holds as long as later versions keep the size, the magic, the version field and the check in
  // the same places.
  return std::memcmp(in.data(), SEAL_MAGIC, sizeof SEAL_MAGIC) == 0 &&
         get_le16(in.data() + 4) > SEAL_VERSION &&
         get_le64(in.data() + SEAL_CHECK_AT) ==
             block_digest(in.first(SEAL_CHECK_AT));
}
