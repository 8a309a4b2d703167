/*
 * Writes and checks the fixed 64-byte header of a digest file and works out file sizes from the
 * number of blocks.
 */
#include "common/digest_file.h"

#include <cstring>

#include "common/signature.h"

namespace {
constexpr std::uint8_t MAGIC[8] = {'T', 'A', 'L', 'V', 'O', 'S', 'U', 'M'};
// The header's own check covers the bytes before it.
constexpr std::size_t HEADER_CHECK_AT = 56;

// Rounds up, so a short last block counts: BLOCK_SIZE + 1 bytes make two blocks, an empty file
// none.
std::uint64_t blocks_of(std::uint64_t file_length) {
  return (file_length + BLOCK_SIZE - 1) / BLOCK_SIZE;
}
}  // namespace

void encode_digest_header(const DigestFileHeader& header,
                          std::span<std::uint8_t, DIGEST_HEADER_SIZE> out) {
  // No field covers bytes 12 to 15, yet the header check does, so they need a fixed value.
  std::memset(out.data(), 0, out.size());
  std::memcpy(out.data(), MAGIC, sizeof MAGIC);
  put_le16(out.data() + 8, DIGEST_FORMAT_VERSION);
  put_le16(out.data() + 10, static_cast<std::uint16_t>(BLOCK_SIZE));
  put_le64(out.data() + 16, header.file_length);
  put_digest128(out.data() + 24, header.check_digest);
  put_digest128(out.data() + 40, header.snapshot);
  // Comes last because it digests the 56 bytes filled in above.
  put_le64(out.data() + HEADER_CHECK_AT,
           block_digest(out.first(HEADER_CHECK_AT)));
}

bool decode_digest_header(std::span<const std::uint8_t, DIGEST_HEADER_SIZE> in,
                          DigestFileHeader& header) {
  if (std::memcmp(in.data(), MAGIC, sizeof MAGIC) != 0) return false;
  if (get_le16(in.data() + 8) != DIGEST_FORMAT_VERSION ||
      get_le16(in.data() + 10) != BLOCK_SIZE)
    return false;
  if (get_le64(in.data() + HEADER_CHECK_AT) !=
      block_digest(in.first(HEADER_CHECK_AT)))
    return false;
  // The caller's header is written only once every test has passed; on false it keeps its old
  // values.
  header.file_length = get_le64(in.data() + 16);
  header.check_digest = get_digest128(in.data() + 24);
  header.snapshot = get_digest128(in.data() + 40);
  return true;
}

std::uint64_t digest_file_size(std::uint64_t file_length) {
  return DIGEST_HEADER_SIZE + BLOCK_DIGEST_SIZE * blocks_of(file_length);
}

std::uint64_t check_file_size(std::uint64_t file_length) {
  return SIGNATURE_SIZE * blocks_of(file_length);
}
