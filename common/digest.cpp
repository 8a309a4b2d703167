/*
 * Computes 64-bit XXH3 digests of blocks and 128-bit ones of streams through a table of methods,
 * one row per instruction set built in. All digest calls go through the one row picked, so a
 * stream is started, fed and read by the same XXH3 build. A stream needs digest_start before its
 * first add. Whole contents pass from digest_add_blocks, as block digests, through
 * digest_add_block_digests into digest_add.
 */
#include "common/digest.h"

#include <new>

#include "common/cpu_features.h"
#include "common/platform/platform.h"

// The baseline method is XXH3 inlined here, with the compiler's default
// instructions; the wider ones live in files built for theirs.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/digest_kernels.h"

TALVO_DIGEST_KERNELS(baseline)

// The state is a plain C record; the byte array it lives in begins its
// lifetime.
static_assert(DIGEST_STATE_BYTES <= sizeof(DigestStream::state));
// The kernels assert XXH3_state_t against the same two bounds, so a state too large or too
// strictly aligned fails the build instead of overrunning the array.
static_assert(DIGEST_STATE_ALIGN <= alignof(DigestStream));

namespace {

bool always(const CpuFeatures&) { return true; }
#if defined(__x86_64__)
bool with_avx2(const CpuFeatures& cpu) { return cpu.avx2; }
bool with_avx512(const CpuFeatures& cpu) { return cpu.avx512; }
#endif

#define TALVO_DIGEST_METHOD(name, runs_on)                                 \
  DigestMethod {                                                           \
    #name, runs_on, digest_##name##_bytes, digest_##name##_blocks,         \
        digest_##name##_start, digest_##name##_add, digest_##name##_result \
  }

// Order matters: without a forced name the last row that runs on the CPU wins, so a wider method
// goes after the narrower ones. The baseline row accepts every CPU, so there is one to fall back
// on.
constexpr DigestMethod METHODS[] = {
    TALVO_DIGEST_METHOD(baseline, always),
#if defined(__x86_64__)
    TALVO_DIGEST_METHOD(avx2, with_avx2),
    TALVO_DIGEST_METHOD(avx512, with_avx512),
#endif
};

// Picked before main; the null test serves a caller in another file's static
// initialiser, which may run first.
const DigestMethod* chosen = &digest_pick(
    cpu_features(), platform::environment(DIGEST_METHOD_VARIABLE));

void* state_of(DigestStream& stream) {
  return std::launder(reinterpret_cast<XXH3_state_t*>(stream.state));
}
const void* state_of(const DigestStream& stream) {
  return std::launder(reinterpret_cast<const XXH3_state_t*>(stream.state));
}

}  // namespace

const DigestMethod& digest_pick(const CpuFeatures& cpu, const char* forced) {
  return pick_method<DigestMethod>(METHODS, cpu, forced);
}

std::span<const DigestMethod> digest_methods() { return METHODS; }

const DigestMethod& digest_chosen() {
  // Static storage is zeroed before any initialiser runs, so null reliably means not picked yet.
  if (chosen == nullptr)
    chosen = &digest_pick(cpu_features(),
                          platform::environment(DIGEST_METHOD_VARIABLE));
  return *chosen;
}

std::uint64_t block_digest(std::span<const std::uint8_t> bytes) {
  return digest_chosen().bytes(bytes.data(), bytes.size());
}

void block_digests(const std::uint8_t* blocks, std::size_t count,
                   std::size_t block_size, std::uint64_t* digests) {
  digest_chosen().blocks(blocks, count, block_size, digests);
}

void digest_start(DigestStream& stream) {
  digest_chosen().start(state_of(stream));
}

void digest_add(DigestStream& stream, std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer; it leaves the state as it is.
  if (bytes.empty()) return;
  digest_chosen().add(state_of(stream), bytes.data(), bytes.size());
}

Digest128 digest_result(const DigestStream& stream) {
  Digest128 digest{};
  digest_chosen().result(state_of(stream), &digest.low, &digest.high);
  return digest;
}

void digest_add_block_digests(DigestStream& stream,
                              const std::uint64_t* digests, std::size_t count) {
  constexpr std::size_t AT_ONCE = 256;
  std::uint8_t entries[AT_ONCE * BLOCK_DIGEST_SIZE];
  while (count > 0) {
    std::size_t n = count < AT_ONCE ? count : AT_ONCE;
    for (std::size_t i = 0; i < n; ++i)
      put_le64(entries + i * BLOCK_DIGEST_SIZE, digests[i]);
    // Batches don't show in the result: 600 digests go in as 256, 256 and 88.
    digest_add(stream, {entries, n * BLOCK_DIGEST_SIZE});
    digests += n;
    count -= n;
  }
}

void digest_add_blocks(DigestStream& stream, std::span<const std::uint8_t> bytes,
                       std::size_t block_size) {
  constexpr std::size_t AT_ONCE = 256;
  std::uint64_t digests[AT_ONCE];
  std::size_t at = 0;
  while (at < bytes.size()) {
    // block_size must not be 0. For 1,300 bytes in blocks of 512, whole is 2 and 276 bytes remain
    // for the step below.
    std::size_t whole = (bytes.size() - at) / block_size;
    if (whole > AT_ONCE) whole = AT_ONCE;
    std::size_t count = whole;
    block_digests(bytes.data() + at, whole, block_size, digests);
    at += whole * block_size;
    // A short last block needs a free slot: after a full round of 256 it waits for the next, where
    // whole is 0. Since it is digested as a block of its own, only the last piece of the contents
    // may end inside a block.
    if (whole < AT_ONCE && at < bytes.size()) {
      digests[count++] = block_digest(bytes.subspan(at));
      at = bytes.size();
    }
    digest_add_block_digests(stream, digests, count);
  }
}
