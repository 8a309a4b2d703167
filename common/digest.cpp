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
