#include "common/signature.h"

std::uint16_t block_crc16(std::span<const std::uint8_t> block) {
  unsigned crc = 0xFFFF;
  for (std::uint8_t byte : block) {
    crc = (crc >> 4) ^ crc_nibble_table[(crc ^ byte) & 0x0F];
    crc = (crc >> 4) ^ crc_nibble_table[(crc ^ (byte >> 4)) & 0x0F];
  }
  return static_cast<std::uint16_t>(crc ^ 0xFFFF);
}

void block_crc16_blocks(const std::uint8_t* blocks, std::size_t count,
                        std::uint16_t* crcs) {
  for (std::size_t i = 0; i < count; ++i)
    crcs[i] = block_crc16({blocks + i * BLOCK_SIZE, BLOCK_SIZE});
}

void block_crc16(const std::uint8_t* block, BlockSignature& signature) {
  std::uint16_t crc = block_crc16({block, signature.length});
  signature.crc_high = static_cast<std::uint8_t>(crc >> 8);
  signature.crc_low = static_cast<std::uint8_t>(crc & 0xFF);
}

void encode_signature(const BlockSignature& signature,
                      std::span<std::uint8_t, SIGNATURE_SIZE> out) {
  out[0] = static_cast<std::uint8_t>(signature.length & 0xFF);
  out[1] = static_cast<std::uint8_t>(signature.length >> 8);
  out[2] = signature.crc_high;
  out[3] = signature.crc_low;
}

BlockSignature decode_signature(
    std::span<const std::uint8_t, SIGNATURE_SIZE> in) {
  return BlockSignature{static_cast<std::uint16_t>(in[0] | in[1] << 8), in[2],
                        in[3]};
}

bool same_block(const BlockSignature& a, const BlockSignature& b) {
  return a.length == b.length && a.crc_high == b.crc_high &&
         a.crc_low == b.crc_low;
}
