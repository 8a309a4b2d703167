// The message is carried as a 128-bit (or 256-bit) remainder that only has to
// stay congruent to it modulo P: each step multiplies the remainder forward
// past the next bytes and adds them in. The last remainder, sixteen bytes,
// then goes through the tables from a zero register, which ends the CRC
// without a Barrett reduction.
//
// Lanes are bit-reflected like the CRC: the first bit of a 16-byte lane is its
// highest power. A 64x64 carry-less product of reflected halves comes out one
// bit low in a 128-bit lane, so every constant carries one power less.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "common/cpu_features.h"
#include "common/crc16_tables.h"
#include "common/signature.h"

namespace {

// x^n mod P, unreflected, degree below 16.
constexpr std::uint32_t x_pow_mod(unsigned n) {
  std::uint32_t v = 1;
  for (unsigned i = 0; i < n; ++i) {
    v <<= 1;
    if ((v & 0x10000) != 0) v ^= 0x10000 | CRC16_POLY;
  }
  return v;
}
static_assert(x_pow_mod(15) == 0x8000 && x_pow_mod(16) == CRC16_POLY &&
              x_pow_mod(17) == 0x2042);

// A residue as a reflected 64-bit half: the power d sits at bit 63 - d.
constexpr std::uint64_t reflect_to_half(std::uint32_t residue) {
  std::uint64_t half = 0;
  for (unsigned d = 0; d < 16; ++d)
    if (((residue >> d) & 1) != 0) half |= std::uint64_t{1} << (63 - d);
  return half;
}

struct FoldConstants {
  std::uint64_t low_half;   // multiplies the earlier 64 bits of a lane
  std::uint64_t high_half;  // multiplies the later 64 bits
};
// Moves a 128-bit lane forward by distance bits: its earlier half stands
// 64 bits higher than its later one.
constexpr FoldConstants fold_by(unsigned distance) {
  return {reflect_to_half(x_pow_mod(distance + 64 - 1)),
          reflect_to_half(x_pow_mod(distance - 1))};
}
inline constexpr FoldConstants FOLD_128 = fold_by(128);
inline constexpr FoldConstants FOLD_256 = fold_by(256);
inline constexpr FoldConstants FOLD_384 = fold_by(384);
inline constexpr FoldConstants FOLD_512 = fold_by(512);
inline constexpr FoldConstants FOLD_1024 = fold_by(1024);
static_assert(reflect_to_half(1) == std::uint64_t{1} << 63 &&
              reflect_to_half(0x8000) == std::uint64_t{1} << 48);

// Blocks worked side by side: a fold waits on the product before it, so
// independent blocks keep the multiplier busy.
inline constexpr std::size_t FOLD_INTERLEAVE = 4;

// ---- 128 bits a step

#define TALVO_CLMUL gnu::target("pclmul,sse4.1")

[[TALVO_CLMUL]] inline __m128i constants_128(FoldConstants k) {
  return _mm_set_epi64x(static_cast<long long>(k.high_half),
                        static_cast<long long>(k.low_half));
}

[[TALVO_CLMUL]] inline __m128i load_128(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The first lane of a message with the register's start value laid over its
// first two bytes.
[[TALVO_CLMUL]] inline __m128i load_first_128(const std::uint8_t* at) {
  return _mm_xor_si128(load_128(at), _mm_cvtsi32_si128(CRC16_INIT));
}

[[TALVO_CLMUL]] inline __m128i fold_128(__m128i lane, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00),
                       _mm_clmulepi64_si128(lane, k, 0x11));
}

// The CRC of a message congruent to lane, followed by tail_length bytes.
[[TALVO_CLMUL]] inline std::uint16_t finish(__m128i lane,
                                            const std::uint8_t* tail,
                                            std::size_t tail_length) {
  // The earlier half folded onto the later leaves 80 bits, the last ten
  // bytes of the lane: six fewer lookups for one product.
  const __m128i k64 = _mm_cvtsi64_si128(
      static_cast<long long>(reflect_to_half(x_pow_mod(64 - 1))));
  lane = _mm_xor_si128(_mm_clmulepi64_si128(lane, k64, 0x00),
                       _mm_unpackhi_epi64(_mm_setzero_si128(), lane));
  std::uint8_t bytes[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), lane);
  unsigned crc = 0;
  for (std::size_t i = 6; i < 16; ++i)
    crc ^= crc16_slice_tables[15 - i][bytes[i]];
  crc = crc16_slice_update(crc, tail, tail_length);
  return static_cast<std::uint16_t>(crc ^ CRC16_XOROUT);
}

template <std::size_t Width>
[[TALVO_CLMUL]] void clmul_group(const std::uint8_t* blocks,
                                 std::uint16_t* crcs) {
  const __m128i k128 = constants_128(FOLD_128);
  __m128i lane[Width];
  for (std::size_t w = 0; w < Width; ++w)
    lane[w] = load_first_128(blocks + w * BLOCK_SIZE);
  for (std::size_t at = 16; at < BLOCK_SIZE; at += 16)
    for (std::size_t w = 0; w < Width; ++w)
      lane[w] = _mm_xor_si128(fold_128(lane[w], k128),
                              load_128(blocks + w * BLOCK_SIZE + at));
  for (std::size_t w = 0; w < Width; ++w) crcs[w] = finish(lane[w], blocks, 0);
}

// ---- 256 bits a step

#define TALVO_VCLMUL gnu::target("avx2,vpclmulqdq,pclmul,sse4.1")

[[TALVO_VCLMUL]] inline __m256i constants_256(FoldConstants k) {
  return _mm256_set_epi64x(
      static_cast<long long>(k.high_half), static_cast<long long>(k.low_half),
      static_cast<long long>(k.high_half), static_cast<long long>(k.low_half));
}

[[TALVO_VCLMUL]] inline __m256i load_256(const std::uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

[[TALVO_VCLMUL]] inline __m256i load_first_256(const std::uint8_t* at) {
  return _mm256_xor_si256(load_256(at), _mm256_set_epi64x(0, 0, 0, CRC16_INIT));
}

// Both 128-bit lanes move forward by the same distance.
[[TALVO_VCLMUL]] inline __m256i fold_256(__m256i lanes, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(lanes, k, 0x00),
                          _mm256_clmulepi64_epi128(lanes, k, 0x11));
}

// One 128-bit lane congruent to the two: the first stands 128 bits higher.
[[TALVO_VCLMUL]] inline __m128i narrow(__m256i lanes) {
  return _mm_xor_si128(
      fold_128(_mm256_castsi256_si128(lanes), constants_128(FOLD_128)),
      _mm256_extracti128_si256(lanes, 1));
}

template <std::size_t Width>
[[TALVO_VCLMUL]] void vclmul_group(const std::uint8_t* blocks,
                                   std::uint16_t* crcs) {
  const __m256i k256 = constants_256(FOLD_256);
  __m256i lanes[Width];
  for (std::size_t w = 0; w < Width; ++w)
    lanes[w] = load_first_256(blocks + w * BLOCK_SIZE);
  for (std::size_t at = 32; at < BLOCK_SIZE; at += 32)
    for (std::size_t w = 0; w < Width; ++w)
      lanes[w] = _mm256_xor_si256(fold_256(lanes[w], k256),
                                  load_256(blocks + w * BLOCK_SIZE + at));
  for (std::size_t w = 0; w < Width; ++w)
    crcs[w] = finish(narrow(lanes[w]), blocks, 0);
}

// ---- 512 bits a step

#define TALVO_VCLMUL512 \
  gnu::target("avx512f,avx512vl,vpclmulqdq,avx2,pclmul,sse4.1")

// The zero-masked forms of the AVX-512 moves: the plain ones start from an
// undefined register, which GCC takes for one used uninitialised.
[[TALVO_VCLMUL512]] inline __m512i constants_512(FoldConstants k) {
  return _mm512_maskz_broadcast_i32x4(0xFFFF, constants_128(k));
}

[[TALVO_VCLMUL512]] inline __m512i load_512(const std::uint8_t* at) {
  return _mm512_loadu_si512(at);
}

// The four lanes move forward by the same distance, and the next bytes are
// added in the same step.
[[TALVO_VCLMUL512]] inline __m512i fold_512(__m512i lanes, __m512i k,
                                            __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, k, 0x00),
                                   _mm512_clmulepi64_epi128(lanes, k, 0x11),
                                   next, 0x96);
}

// One 128-bit lane congruent to the four: each earlier lane stands 128 bits
// higher than the one after it, so it is moved forward by that much more.
[[TALVO_VCLMUL512]] inline __m128i narrow_512(__m512i lanes) {
  const __m512i k = _mm512_inserti32x4(
      _mm512_inserti32x4(_mm512_inserti32x4(_mm512_setzero_si512(),
                                            constants_128(FOLD_384), 0),
                         constants_128(FOLD_256), 1),
      constants_128(FOLD_128), 2);
  __m512i moved = _mm512_xor_si512(_mm512_clmulepi64_epi128(lanes, k, 0x00),
                                   _mm512_clmulepi64_epi128(lanes, k, 0x11));
  // The last lane stays where it is.
  moved = _mm512_mask_blend_epi64(0xC0, moved, lanes);
  __m256i half =
      _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, moved, 0),
                       _mm512_maskz_extracti64x4_epi64(0xF, moved, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(half),
                       _mm256_extracti128_si256(half, 1));
}

template <std::size_t Width>
[[TALVO_VCLMUL512]] void vclmul512_group(const std::uint8_t* blocks,
                                         std::uint16_t* crcs) {
  const __m512i k512 = constants_512(FOLD_512);
  const __m512i init = _mm512_zextsi128_si512(_mm_cvtsi32_si128(CRC16_INIT));
  __m512i lanes[Width];
  for (std::size_t w = 0; w < Width; ++w)
    lanes[w] = _mm512_xor_si512(load_512(blocks + w * BLOCK_SIZE), init);
  for (std::size_t at = 64; at < BLOCK_SIZE; at += 64)
    for (std::size_t w = 0; w < Width; ++w)
      lanes[w] =
          fold_512(lanes[w], k512, load_512(blocks + w * BLOCK_SIZE + at));
  for (std::size_t w = 0; w < Width; ++w)
    crcs[w] = finish(narrow_512(lanes[w]), blocks, 0);
}

// Folds the blocks FOLD_INTERLEAVE at a time with group, and any left one by
// one with lone.
template <void (*group)(const std::uint8_t*, std::uint16_t*),
          std::uint16_t (*lone)(const std::uint8_t*, std::size_t)>
void in_groups(const std::uint8_t* blocks, std::size_t count,
               std::uint16_t* crcs) {
  for (; count >= FOLD_INTERLEAVE; count -= FOLD_INTERLEAVE) {
    group(blocks, crcs);
    blocks += FOLD_INTERLEAVE * BLOCK_SIZE;
    crcs += FOLD_INTERLEAVE;
  }
  for (; count > 0; --count, blocks += BLOCK_SIZE, ++crcs)
    *crcs = lone(blocks, BLOCK_SIZE);
}

}  // namespace

// What TALVO_CLMUL lets the compiler use.
bool crc16_clmul_runs_on(const CpuFeatures& cpu) {
  return cpu.pclmulqdq && cpu.sse41;
}

[[TALVO_CLMUL]] std::uint16_t crc16_clmul_bytes(const std::uint8_t* data,
                                                std::size_t length) {
  if (length < 32) return crc16_slice_bytes(data, length);
  const __m128i k128 = constants_128(FOLD_128);
  __m128i lane;
  if (length >= 128) {
    // Four lanes 64 bytes apart, so four folds run at once.
    const __m128i k512 = constants_128(FOLD_512);
    __m128i a0 = load_first_128(data);
    __m128i a1 = load_128(data + 16);
    __m128i a2 = load_128(data + 32);
    __m128i a3 = load_128(data + 48);
    for (data += 64, length -= 64; length >= 64; data += 64, length -= 64) {
      a0 = _mm_xor_si128(fold_128(a0, k512), load_128(data));
      a1 = _mm_xor_si128(fold_128(a1, k512), load_128(data + 16));
      a2 = _mm_xor_si128(fold_128(a2, k512), load_128(data + 32));
      a3 = _mm_xor_si128(fold_128(a3, k512), load_128(data + 48));
    }
    lane = _mm_xor_si128(fold_128(a0, k128), a1);
    lane = _mm_xor_si128(fold_128(lane, k128), a2);
    lane = _mm_xor_si128(fold_128(lane, k128), a3);
  } else {
    lane = load_first_128(data);
    data += 16;
    length -= 16;
  }
  for (; length >= 16; data += 16, length -= 16)
    lane = _mm_xor_si128(fold_128(lane, k128), load_128(data));
  return finish(lane, data, length);
}

[[TALVO_CLMUL]] void crc16_clmul_blocks(const std::uint8_t* blocks,
                                        std::size_t count,
                                        std::uint16_t* crcs) {
  in_groups<clmul_group<FOLD_INTERLEAVE>, crc16_clmul_bytes>(blocks, count,
                                                             crcs);
}

// What TALVO_VCLMUL lets the compiler use; shorter inputs go to the 128-bit
// method.
bool crc16_vclmul_runs_on(const CpuFeatures& cpu) {
  return crc16_clmul_runs_on(cpu) && cpu.avx2 && cpu.vpclmulqdq;
}

[[TALVO_VCLMUL]] std::uint16_t crc16_vclmul_bytes(const std::uint8_t* data,
                                                  std::size_t length) {
  if (length < 64) return crc16_clmul_bytes(data, length);
  const __m256i k256 = constants_256(FOLD_256);
  __m256i lanes;
  if (length >= 256) {
    // Four pairs of lanes 128 bytes apart.
    const __m256i k1024 = constants_256(FOLD_1024);
    __m256i a0 = load_first_256(data);
    __m256i a1 = load_256(data + 32);
    __m256i a2 = load_256(data + 64);
    __m256i a3 = load_256(data + 96);
    for (data += 128, length -= 128; length >= 128;
         data += 128, length -= 128) {
      a0 = _mm256_xor_si256(fold_256(a0, k1024), load_256(data));
      a1 = _mm256_xor_si256(fold_256(a1, k1024), load_256(data + 32));
      a2 = _mm256_xor_si256(fold_256(a2, k1024), load_256(data + 64));
      a3 = _mm256_xor_si256(fold_256(a3, k1024), load_256(data + 96));
    }
    lanes = _mm256_xor_si256(fold_256(a0, k256), a1);
    lanes = _mm256_xor_si256(fold_256(lanes, k256), a2);
    lanes = _mm256_xor_si256(fold_256(lanes, k256), a3);
  } else {
    lanes = load_first_256(data);
    data += 32;
    length -= 32;
  }
  for (; length >= 32; data += 32, length -= 32)
    lanes = _mm256_xor_si256(fold_256(lanes, k256), load_256(data));
  __m128i lane = narrow(lanes);
  if (length >= 16) {
    lane =
        _mm_xor_si128(fold_128(lane, constants_128(FOLD_128)), load_128(data));
    data += 16;
    length -= 16;
  }
  return finish(lane, data, length);
}

[[TALVO_VCLMUL]] void crc16_vclmul_blocks(const std::uint8_t* blocks,
                                          std::size_t count,
                                          std::uint16_t* crcs) {
  in_groups<vclmul_group<FOLD_INTERLEAVE>, crc16_vclmul_bytes>(blocks, count,
                                                               crcs);
}

// What TALVO_VCLMUL512 lets the compiler use; a lone block goes to the
// 256-bit method.
bool crc16_vclmul512_runs_on(const CpuFeatures& cpu) {
  return crc16_vclmul_runs_on(cpu) && cpu.avx512;
}

[[TALVO_VCLMUL512]] void crc16_vclmul512_blocks(const std::uint8_t* blocks,
                                                std::size_t count,
                                                std::uint16_t* crcs) {
  in_groups<vclmul512_group<FOLD_INTERLEAVE>, crc16_vclmul_bytes>(blocks, count,
                                                                  crcs);
}

#endif
