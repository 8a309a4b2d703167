/*
 * Turns digest file headers and whole results files into bytes and back, and derives file sizes
 * from the number of blocks. Both layouts store numbers low byte first and close with a
 * block_digest of all the bytes before it. Decoding tests that digest before it writes to the
 * caller's struct, so refused input leaves the struct unchanged. add_result keeps the list in the
 * order in which encode_results writes it.
 */
#include "common/digest_file.h"

#include <cstring>

#include "common/signature.h"

namespace {
constexpr std::uint8_t MAGIC[8] = {'T', 'A', 'L', 'V', 'O', 'S', 'U', 'M'};
// The header's own check covers the bytes before it.
constexpr std::size_t HEADER_CHECK_AT = 56;

// Rounds up, so a short last block counts: 0 bytes give 0 blocks, 1 byte gives 1, BLOCK_SIZE + 1
// bytes give 2.
std::uint64_t blocks_of(std::uint64_t file_length) {
  return (file_length + BLOCK_SIZE - 1) / BLOCK_SIZE;
}
}  // namespace

void encode_digest_header(const DigestFileHeader& header,
                          std::span<std::uint8_t, DIGEST_HEADER_SIZE> out) {
  // Bytes 12 to 15 get no field below but are covered by the check, so they need a fixed value.
  std::memset(out.data(), 0, out.size());
  std::memcpy(out.data(), MAGIC, sizeof MAGIC);
  put_le16(out.data() + 8, DIGEST_FORMAT_VERSION);
  put_le16(out.data() + 10, static_cast<std::uint16_t>(BLOCK_SIZE));
  put_le64(out.data() + 16, header.file_length);
  put_digest128(out.data() + 24, header.check_digest);
  put_digest128(out.data() + 40, header.snapshot);
  // Must come last, since it digests the finished fields; its 8 bytes fill 56 to 63, the end of
  // the header.
  put_le64(out.data() + HEADER_CHECK_AT,
           block_digest(out.first(HEADER_CHECK_AT)));
}

bool decode_digest_header(std::span<const std::uint8_t, DIGEST_HEADER_SIZE> in,
                          DigestFileHeader& header) {
  if (std::memcmp(in.data(), MAGIC, sizeof MAGIC) != 0) return false;
  // Digests of blocks of another size could not be matched with blocks cut here, so such a file is
  // refused as well.
  if (get_le16(in.data() + 8) != DIGEST_FORMAT_VERSION ||
      get_le16(in.data() + 10) != BLOCK_SIZE)
    return false;
  if (get_le64(in.data() + HEADER_CHECK_AT) !=
      block_digest(in.first(HEADER_CHECK_AT)))
    return false;
  header.file_length = get_le64(in.data() + 16);
  header.check_digest = get_digest128(in.data() + 24);
  header.snapshot = get_digest128(in.data() + 40);
  return true;
}

namespace {
constexpr std::uint8_t RESULTS_MAGIC[8] = {'T', 'A', 'L', 'V',
                                           'O', 'R', 'E', 'S'};
constexpr std::uint16_t RESULTS_FORMAT_VERSION = 1;
constexpr std::size_t RESULTS_AT = 32;
constexpr std::size_t RESULT_SIZE = 24;
}  // namespace

std::size_t encode_results(const ResultsList& list,
                           std::span<std::uint8_t, RESULTS_MAX_SIZE> out) {
  // The check follows the last result: two results put it at 32 + 2 * 24 = 80, for 88 bytes in
  // all. list.count must be at most RESULTS_KEPT; 8 results take 232 bytes, exactly
  // RESULTS_MAX_SIZE.
  const std::size_t check_at = RESULTS_AT + list.count * RESULT_SIZE;
  std::memset(out.data(), 0, check_at);
  std::memcpy(out.data(), RESULTS_MAGIC, sizeof RESULTS_MAGIC);
  put_le16(out.data() + 8, RESULTS_FORMAT_VERSION);
  put_le16(out.data() + 10, static_cast<std::uint16_t>(list.count));
  put_digest128(out.data() + 16, list.check_digest);
  for (std::size_t i = 0; i < list.count; ++i) {
    std::uint8_t* at = out.data() + RESULTS_AT + i * RESULT_SIZE;
    put_le64(at, list.results[i].length);
    put_digest128(at + 8, list.results[i].digest);
  }
  put_le64(out.data() + check_at, block_digest(out.first(check_at)));
  return check_at + 8;
}

bool decode_results(std::span<const std::uint8_t> in, ResultsList& list) {
  // 40 bytes is an empty list, the shortest valid file; testing this first keeps the fixed offsets
  // in range.
  if (in.size() < RESULTS_AT + 8 ||
      std::memcmp(in.data(), RESULTS_MAGIC, sizeof RESULTS_MAGIC) != 0 ||
      get_le16(in.data() + 8) != RESULTS_FORMAT_VERSION)
    return false;
  const std::size_t count = get_le16(in.data() + 10);
  const std::size_t check_at = RESULTS_AT + count * RESULT_SIZE;
  // The count comes from the input, so it is held to the array's size, and the length must match
  // it exactly, before the check is read at a place that depends on it.
  if (count > RESULTS_KEPT || in.size() != check_at + 8 ||
      get_le64(in.data() + check_at) != block_digest(in.first(check_at)))
    return false;
  list.check_digest = get_digest128(in.data() + 16);
  list.count = count;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* at = in.data() + RESULTS_AT + i * RESULT_SIZE;
    list.results[i] = ContentsId{get_le64(at), get_digest128(at + 8)};
  }
  return true;
}

void add_result(ResultsList& list, const ContentsId& result) {
  // Drops an equal entry in place: kept never passes i, so no unread entry is overwritten. Adding
  // B to A, B, C leaves A, C, then B.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.count; ++i)
    if (list.results[i].length != result.length ||
        !(list.results[i].digest == result.digest))
      list.results[kept++] = list.results[i];
  // Tested after the duplicate is gone, so moving an entry of a full list to the end costs no
  // other entry.
  if (kept == RESULTS_KEPT) {
    std::memmove(list.results, list.results + 1,
                 (RESULTS_KEPT - 1) * sizeof list.results[0]);
    --kept;
  }
  list.results[kept++] = result;
  list.count = kept;
}

// An empty file still has the 64-byte header; one block makes it 72.
std::uint64_t digest_file_size(std::uint64_t file_length) {
  return DIGEST_HEADER_SIZE + BLOCK_DIGEST_SIZE * blocks_of(file_length);
}

// No header is counted here, so an empty file gives 0.
std::uint64_t check_file_size(std::uint64_t file_length) {
  return SIGNATURE_SIZE * blocks_of(file_length);
}
