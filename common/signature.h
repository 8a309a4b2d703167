#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/cpu_features.h"

// Files are cut into blocks of BLOCK_SIZE bytes; each block is summed up by its
// length and CRC-16/X-25.

inline constexpr std::size_t BLOCK_SIZE = 512;
inline constexpr std::size_t SIGNATURE_SIZE = 4;

struct BlockSignature {
  std::uint16_t length;
  std::uint8_t crc_high;
  std::uint8_t crc_low;
};

// CRC-16/X-25 of the bytes, by the fastest method this CPU runs.
std::uint16_t block_crc16(std::span<const std::uint8_t> block);
// Fills in crc_high and crc_low over the first signature.length bytes of block.
void block_crc16(const std::uint8_t* block, BlockSignature& signature);
// crcs[i] = CRC of the i-th of count whole blocks lying one after another
// from blocks, which needs no alignment.
void block_crc16_blocks(const std::uint8_t* blocks, std::size_t count,
                        std::uint16_t* crcs);

// The CRC a nibble at a time: slow, plain, and the yardstick of the others.
std::uint16_t block_crc16_reference(std::span<const std::uint8_t> block);

// One way of computing the CRC, with the two entries above in its own form.
struct Crc16Method {
  const char* name;
  bool (*runs_on)(const CpuFeatures& cpu);  // whether such a CPU can run it
  std::uint16_t (*bytes)(const std::uint8_t* data, std::size_t length);
  void (*blocks)(const std::uint8_t* blocks, std::size_t count,
                 std::uint16_t* crcs);
};
// Every method built for this machine's architecture, slowest first; the
// first is the reference.
std::span<const Crc16Method> crc16_methods();
// The method named forced (may be null) where it runs on cpu, else the last
// one that does.
const Crc16Method& crc16_pick(const CpuFeatures& cpu, const char* forced);
// The name of the environment variable that forces a method.
inline constexpr char CRC16_METHOD_VARIABLE[] = "TALVO_CRC_METHOD";
// The method block_crc16 uses: crc16_pick for this CPU and the method the
// environment forces, picked once.
const Crc16Method& crc16_chosen();

// The four bytes on disk: length low byte first, then the CRC high byte first.
void encode_signature(const BlockSignature& signature,
                      std::span<std::uint8_t, SIGNATURE_SIZE> out);
BlockSignature decode_signature(
    std::span<const std::uint8_t, SIGNATURE_SIZE> in);

// Two blocks count as the same when length and both CRC bytes agree.
bool same_block(const BlockSignature& a, const BlockSignature& b);

// Blocks taken from a file at a time: their signatures (and digests) are
// computed in one call and leave in one write.
inline constexpr std::size_t BLOCKS_AT_ONCE = 256;

// What is known of a run of blocks: count blocks, all whole but perhaps the
// last. Only what the files hold, as they hold it: the thread that signs a
// run writes it once, and the one that writes or compares it takes each of
// its lines over from the signing core's cache.
struct RunSignatures {
  // No default: the slots' arrays of these are then left to the zeroed
  // memory a program starts with, not written one page each at start-up.
  std::size_t count;
  std::uint8_t records[BLOCKS_AT_ONCE * SIGNATURE_SIZE];  // the check file's
  // And the digest file's, when asked for.
  std::uint8_t digest_entries[BLOCKS_AT_ONCE * 8];
};
// The length of the run's block i, from its record.
inline std::uint16_t run_block_length(const RunSignatures& run, std::size_t i) {
  const std::uint8_t* record = run.records + i * SIGNATURE_SIZE;
  return static_cast<std::uint16_t>(record[0] | record[1] << 8);
}
// Signs the blocks of run (at most BLOCKS_AT_ONCE; whole blocks, then at
// most one short block that ends it), with their digests when with_digests.
void sign_run(std::span<const std::uint8_t> run, bool with_digests,
              RunSignatures& out);
