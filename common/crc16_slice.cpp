/*
 * Computes the CRC with table lookups alone, for one run of bytes or for a row of blocks four at a
 * time, both through crc16_slice_update and with the same start and final inversion.
 */
#include <cstddef>
#include <cstdint>

#include "common/crc16_tables.h"
#include "common/signature.h"

namespace {

// Blocks worked side by side: one block's lookups wait on the previous
// sixteen bytes, so independent blocks fill the gaps.
inline constexpr std::size_t SLICE_INTERLEAVE = 4;

template <std::size_t Width>
void slice_group(const std::uint8_t* blocks, std::uint16_t* crcs) {
  unsigned crc[Width];
  for (std::size_t w = 0; w < Width; ++w) crc[w] = CRC16_INIT;
  // BLOCK_SIZE has to be a multiple of 16, since each step reads a full sixteen bytes.
  for (std::size_t at = 0; at < BLOCK_SIZE; at += 16)
    for (std::size_t w = 0; w < Width; ++w)
      crc[w] = crc16_slice_update(crc[w], blocks + w * BLOCK_SIZE + at, 16);
  for (std::size_t w = 0; w < Width; ++w)
    crcs[w] = static_cast<std::uint16_t>(crc[w] ^ CRC16_XOROUT);
}

}  // namespace

std::uint16_t crc16_slice_bytes(const std::uint8_t* data, std::size_t length) {
  return static_cast<std::uint16_t>(
      crc16_slice_update(CRC16_INIT, data, length) ^ CRC16_XOROUT);
}

void crc16_slice_blocks(const std::uint8_t* blocks, std::size_t count,
                        std::uint16_t* crcs) {
  // Nine blocks make two groups of four and leave one for the loop below.
  for (; count >= SLICE_INTERLEAVE; count -= SLICE_INTERLEAVE) {
    slice_group<SLICE_INTERLEAVE>(blocks, crcs);
    blocks += SLICE_INTERLEAVE * BLOCK_SIZE;
    crcs += SLICE_INTERLEAVE;
  }
  for (; count > 0; --count, blocks += BLOCK_SIZE, ++crcs)
    *crcs = crc16_slice_bytes(blocks, BLOCK_SIZE);
}
