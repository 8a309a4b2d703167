#include "common/digest.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest_file.h"

namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

TEST(DigestStream, PiecesCutAnywhereGiveTheSameDigest) {
  const std::vector<std::uint8_t> bytes = pattern(5000);
  DigestStream whole;
  digest_start(whole);
  digest_add(whole, bytes);
  const Digest128 expected = digest_result(whole);
  for (std::size_t piece : {1U, 3U, 64U, 511U, 512U, 4096U}) {
    DigestStream stream;
    digest_start(stream);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      std::size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
      digest_add(stream, {bytes.data() + at, n});
    }
    EXPECT_EQ(expected, digest_result(stream)) << "pieces of " << piece;
  }
}

TEST(Digests, EveryFlippedBitOfABlockChangesThem) {
  // What the CRC-16 misses, the digests must not: every single-bit change
  // of a block gives other 64- and 128-bit digests.
  std::vector<std::uint8_t> block = pattern(512);
  const std::uint64_t block_before = block_digest(block);
  DigestStream stream;
  digest_start(stream);
  digest_add(stream, block);
  const Digest128 before = digest_result(stream);
  for (std::size_t bit = 0; bit < 512 * 8; ++bit) {
    block[bit / 8] = static_cast<std::uint8_t>(block[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_NE(block_before, block_digest(block)) << bit;
    digest_start(stream);
    digest_add(stream, block);
    EXPECT_FALSE(before == digest_result(stream)) << bit;
    block[bit / 8] = static_cast<std::uint8_t>(block[bit / 8] ^ (1 << (bit % 8)));
  }
}

TEST(LittleEndian, BytesInPlainOrder) {
  std::uint8_t out[16];
  put_digest128(out, Digest128{0x0807060504030201ULL, 0x100F0E0D0C0B0A09ULL});
  for (int i = 0; i < 16; ++i) EXPECT_EQ(i + 1, out[i]) << i;
  EXPECT_EQ((Digest128{0x0807060504030201ULL, 0x100F0E0D0C0B0A09ULL}),
            get_digest128(out));
}

TEST(DigestFileHeader, RoundTripAndRefusals) {
  const DigestFileHeader header{1300, {1, 2}, {3, 4}};
  std::uint8_t bytes[DIGEST_HEADER_SIZE];
  encode_digest_header(header, bytes);
  EXPECT_EQ(0, std::memcmp(bytes, "TALVOSUM\x01\x00\x00\x02", 12));
  DigestFileHeader back{};
  ASSERT_TRUE(decode_digest_header(bytes, back));
  EXPECT_EQ(1300U, back.file_length);
  EXPECT_EQ(header.check_digest, back.check_digest);
  EXPECT_EQ(header.snapshot, back.snapshot);
  for (std::size_t at = 0; at < DIGEST_HEADER_SIZE; ++at) {
    std::uint8_t damaged[DIGEST_HEADER_SIZE];
    std::memcpy(damaged, bytes, sizeof damaged);
    damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ 0x01);
    EXPECT_FALSE(decode_digest_header(damaged, back)) << "byte " << at;
  }
}

TEST(DigestFileHeader, SizesFollowTheFileLength) {
  struct SizeCase {
    std::uint64_t length, check, digests;
  };
  constexpr SizeCase CASES[] = {
      {0, 0, 64}, {1, 4, 72}, {512, 4, 72}, {513, 8, 80}, {1300, 12, 88}};
  for (const SizeCase& c : CASES) {
    EXPECT_EQ(c.check, check_file_size(c.length)) << c.length;
    EXPECT_EQ(c.digests, digest_file_size(c.length)) << c.length;
  }
}

}  // namespace

namespace {

TEST(ContentsDigest, BlocksInAnyPiecesGiveTheDigestOfTheirDigests) {
  const std::vector<std::uint8_t> bytes = pattern(512 * 300 + 77);
  std::vector<std::uint8_t> entries;
  for (std::size_t at = 0; at < bytes.size(); at += 512) {
    std::size_t n = std::min<std::size_t>(512, bytes.size() - at);
    std::uint8_t entry[8];
    put_le64(entry, block_digest({bytes.data() + at, n}));
    entries.insert(entries.end(), entry, entry + 8);
  }
  DigestStream expected;
  digest_start(expected);
  digest_add(expected, entries);
  for (std::size_t piece : {512U, 512U * 7, 512U * 256, 512U * 1000}) {
    DigestStream stream;
    digest_start(stream);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      std::size_t n = std::min(piece, bytes.size() - at);
      digest_add_blocks(stream, {bytes.data() + at, n}, 512);
    }
    EXPECT_EQ(digest_result(expected), digest_result(stream))
        << "pieces of " << piece;
  }
}

}  // namespace
