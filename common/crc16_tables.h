#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Tables and entry points of the CRC-16/X-25 methods behind block_crc16; only
// the methods and their chooser include this.

inline constexpr unsigned CRC16_POLY = 0x1021;  // x^16 + x^12 + x^5 + 1
// The CRC runs bit-reflected: the tables shift right.
constexpr unsigned reflect16(unsigned v) {
  unsigned r = 0;
  for (int i = 0; i < 16; ++i) r |= ((v >> i) & 1) << (15 - i);
  return r;
}
inline constexpr unsigned CRC16_POLY_REFLECTED = reflect16(CRC16_POLY);
static_assert(CRC16_POLY_REFLECTED == 0x8408);
inline constexpr unsigned CRC16_INIT = 0xFFFF;
inline constexpr unsigned CRC16_XOROUT = 0xFFFF;

// The register after one nibble, for the plain method of block_crc16_reference.
constexpr std::array<std::uint16_t, 16> make_nibble_table(unsigned poly) {
  std::array<std::uint16_t, 16> table{};
  for (unsigned n = 0; n < 16; ++n) {
    unsigned crc = n;
    for (int i = 0; i < 4; ++i) crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
    table[n] = static_cast<std::uint16_t>(crc);
  }
  return table;
}
inline constexpr auto crc_nibble_table =
    make_nibble_table(CRC16_POLY_REFLECTED);
static_assert(crc_nibble_table[1] == 0x1081 && crc_nibble_table[15] == 0xF78F);

using Crc16SliceTables = std::array<std::array<std::uint16_t, 256>, 16>;

// tables[k][b]: the register, started at 0, after byte b and then k zero
// bytes. Sixteen bytes then cost sixteen independent lookups.
constexpr Crc16SliceTables make_slice_tables(unsigned poly) {
  Crc16SliceTables tables{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned crc = b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
    tables[0][b] = static_cast<std::uint16_t>(crc);
  }
  for (std::size_t k = 1; k < 16; ++k) {
    for (std::size_t b = 0; b < 256; ++b) {
      unsigned crc = tables[k - 1][b];
      tables[k][b] =
          static_cast<std::uint16_t>((crc >> 8) ^ tables[0][crc & 0xFF]);
    }
  }
  return tables;
}
inline constexpr Crc16SliceTables crc16_slice_tables =
    make_slice_tables(CRC16_POLY_REFLECTED);
static_assert(crc16_slice_tables[0][0x01] == 0x1189 &&
              crc16_slice_tables[0][0x80] == 0x8408 &&
              crc16_slice_tables[0][0xFF] == 0x0F78);

// The same register worked out with the nibble table, to pin the slices
// against a second construction.
constexpr unsigned nibble_register_after(unsigned byte, unsigned zeros) {
  unsigned crc = 0;
  for (unsigned i = 0; i <= zeros; ++i) {
    unsigned in = i == 0 ? byte : 0;
    crc = (crc >> 4) ^ crc_nibble_table[(crc ^ in) & 0x0F];
    crc = (crc >> 4) ^ crc_nibble_table[(crc ^ (in >> 4)) & 0x0F];
  }
  return crc;
}
static_assert(crc16_slice_tables[1][0x01] == nibble_register_after(0x01, 1) &&
              crc16_slice_tables[7][0xA5] == nibble_register_after(0xA5, 7) &&
              crc16_slice_tables[15][0x80] == nibble_register_after(0x80, 15) &&
              crc16_slice_tables[15][0xFF] == nibble_register_after(0xFF, 15));

// Carries the register crc (not inverted) over length bytes.
inline unsigned crc16_slice_update(unsigned crc, const std::uint8_t* data,
                                   std::size_t length) {
  const Crc16SliceTables& t = crc16_slice_tables;
  if constexpr (std::endian::native == std::endian::little) {
    // Two loads instead of sixteen leave the load ports to the tables.
    for (; length >= 16; length -= 16, data += 16) {
      std::uint64_t first;
      std::uint64_t second;
      std::memcpy(&first, data, sizeof first);
      std::memcpy(&second, data + 8, sizeof second);
      // Only the first two lookups wait for the register.
      unsigned rest = 0;
      for (unsigned i = 0; i < 8; ++i) {
        if (i >= 2) rest ^= t[15 - i][(first >> (8 * i)) & 0xFF];
        rest ^= t[7 - i][(second >> (8 * i)) & 0xFF];
      }
      unsigned head = (crc ^ static_cast<unsigned>(first)) & 0xFFFF;
      crc = rest ^ t[15][head & 0xFF] ^ t[14][head >> 8];
    }
  }
  for (; length >= 16; length -= 16, data += 16) {
    crc = t[15][(crc ^ data[0]) & 0xFF] ^ t[14][(crc >> 8) ^ data[1]] ^
          t[13][data[2]] ^ t[12][data[3]] ^ t[11][data[4]] ^ t[10][data[5]] ^
          t[9][data[6]] ^ t[8][data[7]] ^ t[7][data[8]] ^ t[6][data[9]] ^
          t[5][data[10]] ^ t[4][data[11]] ^ t[3][data[12]] ^ t[2][data[13]] ^
          t[1][data[14]] ^ t[0][data[15]];
  }
  for (; length > 0; --length, ++data)
    crc = (crc >> 8) ^ t[0][(crc ^ *data) & 0xFF];
  return crc;
}

std::uint16_t crc16_slice_bytes(const std::uint8_t* data, std::size_t length);
void crc16_slice_blocks(const std::uint8_t* blocks, std::size_t count,
                        std::uint16_t* crcs);

struct CpuFeatures;

#if defined(__x86_64__)
// Carry-less multiply folding, 128 bits a step (PCLMULQDQ).
bool crc16_clmul_runs_on(const CpuFeatures& cpu);
std::uint16_t crc16_clmul_bytes(const std::uint8_t* data, std::size_t length);
void crc16_clmul_blocks(const std::uint8_t* blocks, std::size_t count,
                        std::uint16_t* crcs);
// The same 256 bits a step (VPCLMULQDQ on AVX2 registers).
bool crc16_vclmul_runs_on(const CpuFeatures& cpu);
std::uint16_t crc16_vclmul_bytes(const std::uint8_t* data, std::size_t length);
void crc16_vclmul_blocks(const std::uint8_t* blocks, std::size_t count,
                         std::uint16_t* crcs);
// Blocks folded 512 bits a step (VPCLMULQDQ on AVX-512 registers); any other
// length as the 256-bit method does.
bool crc16_vclmul512_runs_on(const CpuFeatures& cpu);
void crc16_vclmul512_blocks(const std::uint8_t* blocks, std::size_t count,
                            std::uint16_t* crcs);
#endif
