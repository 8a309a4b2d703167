/*
 * Turns file bytes into the fixed-size records and digest entries that the check and digest files
 * hold. sign_run is the bulk path: it computes the CRCs of the whole blocks in one call, encodes
 * them, then treats a short last block by itself. The block_crc16 functions reach their CRC code
 * through crc16_chosen, so one table entry, picked once per process, decides how they compute.
 * encode_signature and encode_whole_blocks write the same four-byte layout and must change
 * together, with decode_signature as their inverse.
 */
#include "common/signature.h"

#include <bit>
#include <cstring>

#include "common/crc16_tables.h"
#include "common/digest.h"
#include "common/platform/platform.h"

// The header spells the digest size as a plain 8; this ties it to BLOCK_DIGEST_SIZE, by which
// encode_digests steps through the array.
static_assert(sizeof RunSignatures{}.digest_entries ==
              BLOCKS_AT_ONCE * BLOCK_DIGEST_SIZE);

std::uint16_t block_crc16_reference(std::span<const std::uint8_t> block) {
  unsigned crc = CRC16_INIT;
  for (std::uint8_t byte : block) {
    // The low nibble goes in before the high one, each mixed with the CRC's lowest four bits: byte
    // 0x31 feeds 1, then 3. Swapping the two lines would give another CRC.
    crc = (crc >> 4) ^ crc_nibble_table[(crc ^ byte) & 0x0F];
    crc = (crc >> 4) ^ crc_nibble_table[(crc ^ (byte >> 4)) & 0x0F];
  }
  return static_cast<std::uint16_t>(crc ^ CRC16_XOROUT);
}

namespace {

bool always(const CpuFeatures&) { return true; }

std::uint16_t reference_bytes(const std::uint8_t* data, std::size_t length) {
  return block_crc16_reference({data, length});
}

void reference_blocks(const std::uint8_t* blocks, std::size_t count,
                      std::uint16_t* crcs) {
  for (std::size_t i = 0; i < count; ++i)
    crcs[i] = block_crc16_reference({blocks + i * BLOCK_SIZE, BLOCK_SIZE});
}

// Order matters: crc16_pick prefers the last entry that runs. The 512 entry borrows
// crc16_vclmul_bytes, so its check must also cover what that function needs.
constexpr Crc16Method METHODS[] = {
    {"nibble", always, reference_bytes, reference_blocks},
    {"slice16", always, crc16_slice_bytes, crc16_slice_blocks},
#if defined(__x86_64__)
    {"pclmulqdq", crc16_clmul_runs_on, crc16_clmul_bytes, crc16_clmul_blocks},
    {"vpclmulqdq", crc16_vclmul_runs_on, crc16_vclmul_bytes,
     crc16_vclmul_blocks},
    {"vpclmulqdq512", crc16_vclmul512_runs_on, crc16_vclmul_bytes,
     crc16_vclmul512_blocks},
#endif
};

// Picked before main; the null test serves a caller in another file's static
// initialiser, which may run first.
const Crc16Method* chosen =
    &crc16_pick(cpu_features(), platform::environment(CRC16_METHOD_VARIABLE));

}  // namespace

const Crc16Method& crc16_pick(const CpuFeatures& cpu, const char* forced) {
  return pick_method<Crc16Method>(METHODS, cpu, forced);
}

std::span<const Crc16Method> crc16_methods() { return METHODS; }

const Crc16Method& crc16_chosen() {
  // Static storage is zeroed before any initialiser runs, so chosen reads null until it is set
  // here or by its own initialiser.
  if (chosen == nullptr)
    chosen = &crc16_pick(cpu_features(),
                         platform::environment(CRC16_METHOD_VARIABLE));
  return *chosen;
}

std::uint16_t block_crc16(std::span<const std::uint8_t> block) {
  return crc16_chosen().bytes(block.data(), block.size());
}

void block_crc16(const std::uint8_t* block, BlockSignature& signature) {
  // The length is an input here: the caller sets it before the call, and it must not exceed the
  // bytes at block.
  std::uint16_t crc = crc16_chosen().bytes(block, signature.length);
  signature.crc_high = static_cast<std::uint8_t>(crc >> 8);
  signature.crc_low = static_cast<std::uint8_t>(crc & 0xFF);
}

void block_crc16_blocks(const std::uint8_t* blocks, std::size_t count,
                        std::uint16_t* crcs) {
  crc16_chosen().blocks(blocks, count, crcs);
}

void encode_signature(const BlockSignature& signature,
                      std::span<std::uint8_t, SIGNATURE_SIZE> out) {
  // A length of 512 (0x0200) is stored as 00 02, while a CRC of 0x1234 is stored as 12 34.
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

namespace {

// The records of count whole blocks, which share their length. Where the
// machine keeps numbers low byte first, a record is the number below as it
// lies in memory, stored whole: byte by byte, the compiler widened the loop
// through the stack.
void encode_whole_blocks(const std::uint16_t* crcs, std::size_t count,
                         std::uint8_t* records) {
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t crc = crcs[i];
      // For CRC 0x1234 the swap gives 0x3412 and the record 0x34120200, which lies in memory as 00
      // 02 12 34, just as encode_signature writes it.
      const std::uint32_t crc_high_first = (crc >> 8) | (crc & 0xFFu) << 8;
      const std::uint32_t record = BLOCK_SIZE | crc_high_first << 16;
      std::memcpy(records + i * SIGNATURE_SIZE, &record, SIGNATURE_SIZE);
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* record = records + i * SIGNATURE_SIZE;
    record[0] = BLOCK_SIZE & 0xFF;
    record[1] = BLOCK_SIZE >> 8;
    record[2] = static_cast<std::uint8_t>(crcs[i] >> 8);
    record[3] = static_cast<std::uint8_t>(crcs[i] & 0xFF);
  }
}

// The digest file's entries of count digests, likewise.
void encode_digests(const std::uint64_t* digests, std::size_t count,
                    std::uint8_t* entries) {
  if constexpr (std::endian::native == std::endian::little) {
    // Each number already lies low byte first, so one copy gives what put_le64 writes entry by
    // entry below.
    std::memcpy(entries, digests, count * BLOCK_DIGEST_SIZE);
    return;
  }
  for (std::size_t i = 0; i < count; ++i)
    put_le64(entries + i * BLOCK_DIGEST_SIZE, digests[i]);
}

}  // namespace

// The run may hold at most BLOCKS_AT_ONCE blocks, the short one included, or the stack arrays and
// out overflow. An empty run gives a count of 0.
void sign_run(std::span<const std::uint8_t> run, bool with_digests,
              RunSignatures& out) {
  // The CRCs and digests are made on the stack, which stays in this core's
  // cache; out is written once, as the files hold them.
  const std::size_t blocks = run.size() / BLOCK_SIZE;
  std::uint16_t crcs[BLOCKS_AT_ONCE];
  block_crc16_blocks(run.data(), blocks, crcs);
  encode_whole_blocks(crcs, blocks, out.records);
  std::size_t count = blocks;
  // A run of 1300 bytes has 2 whole blocks and 276 bytes over: the third record goes to offset 8
  // with length 276, and count becomes 3.
  if (run.size() % BLOCK_SIZE != 0) {
    std::span<const std::uint8_t> last = run.subspan(blocks * BLOCK_SIZE);
    BlockSignature signature{static_cast<std::uint16_t>(last.size()), 0, 0};
    block_crc16(last.data(), signature);
    encode_signature(
        signature, std::span<std::uint8_t, SIGNATURE_SIZE>(
                       out.records + blocks * SIGNATURE_SIZE, SIGNATURE_SIZE));
    ++count;
  }
  // Without digests, out.digest_entries keeps whatever an earlier run left there.
  if (with_digests) {
    std::uint64_t digests[BLOCKS_AT_ONCE];
    block_digests(run.data(), blocks, BLOCK_SIZE, digests);
    if (count > blocks)
      digests[blocks] = block_digest(run.subspan(blocks * BLOCK_SIZE));
    encode_digests(digests, count, out.digest_entries);
  }
  out.count = count;
}
