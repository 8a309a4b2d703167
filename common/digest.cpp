#include "common/digest.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <new>

// The state is a plain C record; the byte array it lives in begins its
// lifetime.
static_assert(sizeof(XXH3_state_t) <= sizeof(DigestStream::state));
static_assert(alignof(XXH3_state_t) <= alignof(DigestStream));

namespace {
XXH3_state_t* state_of(DigestStream& stream) {
  return std::launder(reinterpret_cast<XXH3_state_t*>(stream.state));
}
const XXH3_state_t* state_of(const DigestStream& stream) {
  return std::launder(reinterpret_cast<const XXH3_state_t*>(stream.state));
}
}  // namespace

std::uint64_t block_digest(std::span<const std::uint8_t> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

void digest_start(DigestStream& stream) {
  XXH3_128bits_reset(state_of(stream));
}

void digest_add(DigestStream& stream, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  XXH3_128bits_update(state_of(stream), bytes.data(), bytes.size());
}

Digest128 digest_result(const DigestStream& stream) {
  XXH128_hash_t hash = XXH3_128bits_digest(state_of(stream));
  return Digest128{hash.low64, hash.high64};
}

void digest_add_block_digests(DigestStream& stream,
                              const std::uint64_t* digests, std::size_t count) {
  constexpr std::size_t AT_ONCE = 256;
  std::uint8_t entries[AT_ONCE * BLOCK_DIGEST_SIZE];
  while (count > 0) {
    std::size_t n = count < AT_ONCE ? count : AT_ONCE;
    for (std::size_t i = 0; i < n; ++i)
      put_le64(entries + i * BLOCK_DIGEST_SIZE, digests[i]);
    digest_add(stream, {entries, n * BLOCK_DIGEST_SIZE});
    digests += n;
    count -= n;
  }
}

void digest_add_blocks(DigestStream& stream, std::span<const std::uint8_t> bytes,
                       std::size_t block_size) {
  constexpr std::size_t AT_ONCE = 256;
  std::uint64_t digests[AT_ONCE];
  std::size_t count = 0;
  for (std::size_t at = 0; at < bytes.size(); at += block_size) {
    std::size_t n = bytes.size() - at < block_size ? bytes.size() - at
                                                   : block_size;
    digests[count++] = block_digest(bytes.subspan(at, n));
    if (count == AT_ONCE) {
      digest_add_block_digests(stream, digests, count);
      count = 0;
    }
  }
  digest_add_block_digests(stream, digests, count);
}
