#pragma once

#include <cstddef>
#include <cstdint>

// The entries of the digest methods, each XXH3 inlined into a file of its own
// built for the method's instruction set. Such a file includes nothing else of
// C++ that could leave a shared inline copy built for instructions other CPUs
// lack.

// Bytes a method's streaming state takes, at most, and its alignment.
inline constexpr std::size_t DIGEST_STATE_BYTES = 640;
inline constexpr std::size_t DIGEST_STATE_ALIGN = 64;

// Defines, in the including file and for the instructions it is built for,
// the entries of the method called name.
#define TALVO_DIGEST_KERNELS(name)                                            \
  static_assert(sizeof(XXH3_state_t) <= DIGEST_STATE_BYTES);                  \
  static_assert(alignof(XXH3_state_t) <= DIGEST_STATE_ALIGN);                 \
  std::uint64_t digest_##name##_bytes(const std::uint8_t* data,               \
                                      std::size_t length) {                   \
    return XXH3_64bits(data, length);                                         \
  }                                                                           \
  void digest_##name##_blocks(const std::uint8_t* blocks, std::size_t count,  \
                              std::size_t block_size,                         \
                              std::uint64_t* digests) {                       \
    for (std::size_t i = 0; i < count; ++i)                                   \
      digests[i] = XXH3_64bits(blocks + i * block_size, block_size);          \
  }                                                                           \
  void digest_##name##_start(void* state) {                                   \
    XXH3_128bits_reset(static_cast<XXH3_state_t*>(state));                    \
  }                                                                           \
  void digest_##name##_add(void* state, const std::uint8_t* data,             \
                           std::size_t length) {                              \
    XXH3_128bits_update(static_cast<XXH3_state_t*>(state), data, length);     \
  }                                                                           \
  void digest_##name##_result(const void* state, std::uint64_t* low,          \
                              std::uint64_t* high) {                          \
    XXH128_hash_t hash =                                                      \
        XXH3_128bits_digest(static_cast<const XXH3_state_t*>(state));         \
    *low = hash.low64;                                                        \
    *high = hash.high64;                                                      \
  }

#define TALVO_DIGEST_DECLARATIONS(name)                                       \
  std::uint64_t digest_##name##_bytes(const std::uint8_t* data,               \
                                      std::size_t length);                    \
  void digest_##name##_blocks(const std::uint8_t* blocks, std::size_t count,  \
                              std::size_t block_size, std::uint64_t* digests); \
  void digest_##name##_start(void* state);                                    \
  void digest_##name##_add(void* state, const std::uint8_t* data,             \
                           std::size_t length);                               \
  void digest_##name##_result(const void* state, std::uint64_t* low,          \
                              std::uint64_t* high);

// Built with the compiler's default instructions.
TALVO_DIGEST_DECLARATIONS(baseline)
#if defined(__x86_64__)
// Built with -mavx2.
TALVO_DIGEST_DECLARATIONS(avx2)
// Built with -mavx512f.
TALVO_DIGEST_DECLARATIONS(avx512)
#endif
