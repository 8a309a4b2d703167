#include "common/signature.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Record = std::array<std::uint8_t, SIGNATURE_SIZE>;

std::vector<std::uint8_t> text_bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> index_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i % 256);
  return bytes;
}

// The check-file records of a file: one per block of up to BLOCK_SIZE bytes.
std::vector<Record> records_of(const std::vector<std::uint8_t>& file) {
  std::vector<Record> records;
  for (std::size_t start = 0; start < file.size(); start += BLOCK_SIZE) {
    std::size_t n = std::min(BLOCK_SIZE, file.size() - start);
    BlockSignature signature{static_cast<std::uint16_t>(n), 0, 0};
    block_crc16(file.data() + start, signature);
    Record record{};
    encode_signature(signature, record);
    records.push_back(record);
  }
  return records;
}

// CRC-16/X-25 one bit at a time, low bit of each byte first, with none of the
// table arithmetic of the code under test.
std::uint16_t bitwise_x25(const std::uint8_t* bytes, std::size_t count) {
  unsigned crc = 0xFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      unsigned in = (bytes[i] >> bit) & 1U;
      unsigned out = crc & 1U;
      crc >>= 1;
      if ((in ^ out) != 0) crc ^= 0x8408;
    }
  }
  return static_cast<std::uint16_t>(crc ^ 0xFFFF);
}

struct VectorCase {
  const char* name;
  std::vector<std::uint8_t> file;
  std::uint16_t first_crc;  // CRC of the first block
  std::vector<Record> records;
};

std::vector<VectorCase> vector_cases() {
  return {
      {"check string",
       text_bytes("123456789"),
       0x906E,
       {{0x09, 0x00, 0x90, 0x6E}}},
      {"abc", text_bytes("abc"), 0x9E25, {{0x03, 0x00, 0x9E, 0x25}}},
      {"single 0x00", {0x00}, 0xF078, {{0x01, 0x00, 0xF0, 0x78}}},
      {"single 0xFF", {0xFF}, 0xFF00, {{0x01, 0x00, 0xFF, 0x00}}},
      {"512 zeros",
       std::vector<std::uint8_t>(512, 0),
       0xD397,
       {{0x00, 0x02, 0xD3, 0x97}}},
      {"1000 bytes of i mod 256",
       index_bytes(1000),
       0x9A00,
       {{0x00, 0x02, 0x9A, 0x00}, {0xE8, 0x01, 0x3B, 0xA8}}},
  };
}

TEST(BlockCrc16, KnownVectors) {
  for (const VectorCase& c : vector_cases()) {
    std::size_t first = std::min(BLOCK_SIZE, c.file.size());
    EXPECT_EQ(c.first_crc, block_crc16({c.file.data(), first})) << c.name;
    EXPECT_EQ(c.first_crc, bitwise_x25(c.file.data(), first)) << c.name;
    EXPECT_EQ(c.records, records_of(c.file)) << c.name;
  }
}

TEST(BlockCrc16, EmptyFileHasNoRecords) { EXPECT_TRUE(records_of({}).empty()); }

TEST(BlockCrc16, FullBlocksGiveNoTrailingEmptyRecord) {
  std::vector<Record> records = records_of(std::vector<std::uint8_t>(1024, 0));
  ASSERT_EQ(2U, records.size());
  EXPECT_EQ((Record{0x00, 0x02, 0xD3, 0x97}), records[1]);
}

TEST(BlockCrc16, MatchesBitwiseReferenceForEveryLength) {
  std::mt19937 random(20260101);
  std::uniform_int_distribution<int> byte(0, 255);
  // Bytes past the length are filled too: they must not count.
  std::array<std::uint8_t, BLOCK_SIZE + 8> buffer{};
  for (std::size_t length = 1; length <= BLOCK_SIZE; ++length) {
    for (std::uint8_t& b : buffer) b = static_cast<std::uint8_t>(byte(random));
    std::uint16_t expected = bitwise_x25(buffer.data(), length);
    EXPECT_EQ(expected, block_crc16({buffer.data(), length}))
        << "length " << length;
    BlockSignature signature{static_cast<std::uint16_t>(length), 0, 0};
    block_crc16(buffer.data(), signature);
    EXPECT_EQ(length, signature.length);
    EXPECT_EQ(expected >> 8, signature.crc_high) << "length " << length;
    EXPECT_EQ(expected & 0xFF, signature.crc_low) << "length " << length;
  }
}

struct EncodeCase {
  const char* name;
  BlockSignature signature;
  Record bytes;
};

constexpr EncodeCase ENCODE_CASES[] = {
    {"full block", {512, 0xD3, 0x97}, {0x00, 0x02, 0xD3, 0x97}},
    {"one byte", {1, 0xF0, 0x78}, {0x01, 0x00, 0xF0, 0x78}},
    {"length and crc in opposite orders",
     {0x1234, 0xAB, 0xCD},
     {0x34, 0x12, 0xAB, 0xCD}},
    {"all bits set", {0xFFFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(Signature, EncodeAndDecode) {
  for (const EncodeCase& c : ENCODE_CASES) {
    Record out{};
    encode_signature(c.signature, out);
    EXPECT_EQ(c.bytes, out) << c.name;
    BlockSignature back = decode_signature(c.bytes);
    EXPECT_EQ(c.signature.length, back.length) << c.name;
    EXPECT_EQ(c.signature.crc_high, back.crc_high) << c.name;
    EXPECT_EQ(c.signature.crc_low, back.crc_low) << c.name;
  }
}

struct SameCase {
  const char* name;
  BlockSignature other;
  bool same;
};

constexpr BlockSignature BASE{512, 0xD3, 0x97};
constexpr SameCase SAME_CASES[] = {
    {"equal", {512, 0xD3, 0x97}, true},
    {"length low byte differs", {511, 0xD3, 0x97}, false},
    {"length high byte differs", {0, 0xD3, 0x97}, false},
    {"crc_high differs", {512, 0xD2, 0x97}, false},
    {"crc_low differs", {512, 0xD3, 0x96}, false},
    {"crc bytes swapped", {512, 0x97, 0xD3}, false},
};

TEST(Signature, SameBlockNeedsAllThreeFields) {
  for (const SameCase& c : SAME_CASES) {
    EXPECT_EQ(c.same, same_block(BASE, c.other)) << c.name;
    EXPECT_EQ(c.same, same_block(c.other, BASE)) << c.name;
  }
}

}  // namespace
