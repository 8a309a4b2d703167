#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/cpu_features.h"

// Strong digests: 64 bits per block, where a 16-bit CRC lets one rewritten
// block in 65,536 pass as unchanged; 128 bits for whole contents.

inline constexpr std::size_t BLOCK_DIGEST_SIZE = 8;
inline constexpr std::size_t DIGEST128_SIZE = 16;

struct Digest128 {
  std::uint64_t low;
  std::uint64_t high;
};

inline bool operator==(const Digest128& a, const Digest128& b) {
  return a.low == b.low && a.high == b.high;
}

// Whole contents, told by their length and contents digest (below).
struct ContentsId {
  std::uint64_t length;
  Digest128 digest;
};

// The digest of one block (or any short run of bytes).
std::uint64_t block_digest(std::span<const std::uint8_t> bytes);
// digests[i] = the digest of the i-th of count whole blocks of block_size
// bytes lying one after another from blocks.
void block_digests(const std::uint8_t* blocks, std::size_t count,
                   std::size_t block_size, std::uint64_t* digests);

// A 128-bit digest of bytes handed over piece by piece; the pieces may be
// cut anywhere. Statically sized, so it lives in static storage or on the
// stack.
struct DigestStream {
  alignas(64) std::uint8_t state[640];
};
void digest_start(DigestStream& stream);
void digest_add(DigestStream& stream, std::span<const std::uint8_t> bytes);
Digest128 digest_result(const DigestStream& stream);

// The digest of whole contents is the 128-bit digest of their block
// digests, each low byte first, in block order: it is built a block at a
// time, in any number of pieces. Adds count block digests.
void digest_add_block_digests(DigestStream& stream,
                              const std::uint64_t* digests, std::size_t count);
// Adds the digests of the blocks of bytes, cut every block_size bytes (the
// last may be shorter).
void digest_add_blocks(DigestStream& stream, std::span<const std::uint8_t> bytes,
                       std::size_t block_size);

// One build of the digests for an instruction set; all give the same values.
struct DigestMethod {
  const char* name;
  bool (*runs_on)(const CpuFeatures& cpu);  // whether such a CPU can run it
  std::uint64_t (*bytes)(const std::uint8_t* data, std::size_t length);
  void (*blocks)(const std::uint8_t* blocks, std::size_t count,
                 std::size_t block_size, std::uint64_t* digests);
  void (*start)(void* state);
  void (*add)(void* state, const std::uint8_t* data, std::size_t length);
  void (*result)(const void* state, std::uint64_t* low, std::uint64_t* high);
};
// Every method built for this machine's architecture, narrowest first.
std::span<const DigestMethod> digest_methods();
// The method named forced (may be null) where it runs on cpu, else the last
// one that does.
const DigestMethod& digest_pick(const CpuFeatures& cpu, const char* forced);
// The name of the environment variable that forces a method.
inline constexpr char DIGEST_METHOD_VARIABLE[] = "TALVO_DIGEST_METHOD";
// The method the digests above use: digest_pick for this CPU and the method
// the environment forces, picked once.
const DigestMethod& digest_chosen();

// Numbers on disk, low byte first.
inline void put_le16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value & 0xFF);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}
inline std::uint16_t get_le16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | in[1] << 8);
}
inline void put_le64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}
inline std::uint64_t get_le64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}
// Low half first, each half low byte first.
inline void put_digest128(std::uint8_t* out, const Digest128& digest) {
  put_le64(out, digest.low);
  put_le64(out + 8, digest.high);
}
inline Digest128 get_digest128(const std::uint8_t* in) {
  return Digest128{get_le64(in), get_le64(in + 8)};
}
