/*
 * Checks the block and stream digests, the methods that compute them, and the stored layouts of
 * the digest header and the results list. Inputs come from a fixed formula or a fixed seed, so a
 * failure repeats. Digests are reached by two routes, such as whole and in pieces, and must agree;
 * encoded bytes are read back, then damaged and must be refused. A stream goes through
 * digest_start, then digest_add or digest_add_blocks, then digest_result, and another digest_start
 * readies it for reuse. The method tests compare with xxHash itself and then check which method is
 * picked.
 */
#include "common/digest.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest_file.h"
#include "common/signature.h"

namespace {

// The bytes depend on their index alone: 7, 138, then 2 * 131 + 7 = 269, which the cast cuts to
// 13.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

TEST(DigestStream, PiecesCutAnywhereGiveTheSameDigest) {
  const std::vector<std::uint8_t> bytes = pattern(5000);
  DigestStream whole;
  digest_start(whole);
  digest_add(whole, bytes);
  const Digest128 expected = digest_result(whole);
  for (std::size_t piece : {1U, 3U, 64U, 511U, 512U, 4096U}) {
    DigestStream stream;
    digest_start(stream);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // The last piece holds only what is left: nine pieces of 511 take 4599 bytes, and the tenth
      // gets the other 401.
      std::size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
      digest_add(stream, {bytes.data() + at, n});
    }
    EXPECT_EQ(expected, digest_result(stream)) << "pieces of " << piece;
  }
}

TEST(Digests, EveryFlippedBitOfABlockChangesThem) {
  // What the CRC-16 misses, the digests must not: every single-bit change
  // of a block gives other 64- and 128-bit digests.
  std::vector<std::uint8_t> block = pattern(512);
  const std::uint64_t block_before = block_digest(block);
  DigestStream stream;
  digest_start(stream);
  digest_add(stream, block);
  const Digest128 before = digest_result(stream);
  // Bit 13, for example, is bit 5 of byte 1 and is flipped with the mask 0x20.
  for (std::size_t bit = 0; bit < 512 * 8; ++bit) {
    block[bit / 8] = static_cast<std::uint8_t>(block[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_NE(block_before, block_digest(block)) << bit;
    // Without a new start the stream would still hold the bytes of the round before and differ for
    // that reason alone.
    digest_start(stream);
    digest_add(stream, block);
    EXPECT_FALSE(before == digest_result(stream)) << bit;
    // The same XOR again restores the block, so each round differs from the original by exactly
    // one bit.
    block[bit / 8] = static_cast<std::uint8_t>(block[bit / 8] ^ (1 << (bit % 8)));
  }
}

TEST(LittleEndian, BytesInPlainOrder) {
  std::uint8_t out[16];
  // The first half is stored first, each half with its lowest byte in front: the 0x01 that ends
  // the first constant lands in out[0], the 0x10 that begins the second in out[15].
  put_digest128(out, Digest128{0x0807060504030201ULL, 0x100F0E0D0C0B0A09ULL});
  for (int i = 0; i < 16; ++i) EXPECT_EQ(i + 1, out[i]) << i;
  EXPECT_EQ((Digest128{0x0807060504030201ULL, 0x100F0E0D0C0B0A09ULL}),
            get_digest128(out));
}

TEST(DigestFileHeader, RoundTripAndRefusals) {
  const DigestFileHeader header{1300, {1, 2}, {3, 4}};
  std::uint8_t bytes[DIGEST_HEADER_SIZE];
  encode_digest_header(header, bytes);
  // The expected bytes contain zeros, at which a string comparison would stop; hence memcmp with a
  // length.
  EXPECT_EQ(0, std::memcmp(bytes, "TALVOSUM\x01\x00\x00\x02", 12));
  DigestFileHeader back{};
  ASSERT_TRUE(decode_digest_header(bytes, back));
  EXPECT_EQ(1300U, back.file_length);
  EXPECT_EQ(header.check_digest, back.check_digest);
  EXPECT_EQ(header.snapshot, back.snapshot);
  // Each round damages one byte of a fresh copy, so a refusal shows that this very byte is
  // checked, wherever in the header it lies.
  for (std::size_t at = 0; at < DIGEST_HEADER_SIZE; ++at) {
    std::uint8_t damaged[DIGEST_HEADER_SIZE];
    std::memcpy(damaged, bytes, sizeof damaged);
    damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ 0x01);
    EXPECT_FALSE(decode_digest_header(damaged, back)) << "byte " << at;
  }
}

TEST(DigestFileHeader, SizesFollowTheFileLength) {
  struct SizeCase {
    std::uint64_t length, check, digests;
  };
  // Each block of 512 bytes, even one only begun, adds 4 bytes to the check file and 8 to the
  // digest file, which takes 64 bytes for an empty file already. 1300 bytes begin three blocks: 3
  // * 4 = 12 and 64 + 3 * 8 = 88.
  constexpr SizeCase CASES[] = {
      {0, 0, 64}, {1, 4, 72}, {512, 4, 72}, {513, 8, 80}, {1300, 12, 88}};
  for (const SizeCase& c : CASES) {
    EXPECT_EQ(c.check, check_file_size(c.length)) << c.length;
    EXPECT_EQ(c.digests, digest_file_size(c.length)) << c.length;
  }
}

// Result i has the length 100 + i, so a slot's length tells which result it holds. A test can also
// make one again: i = 3 gives {103, {3, 53}}.
ResultsList results_of(std::size_t count) {
  ResultsList list{};
  list.check_digest = {0xC1, 0xC2};
  for (std::size_t i = 0; i < count; ++i)
    add_result(list, ContentsId{100 + i, Digest128{i, i + 50}});
  return list;
}

// The layout, read back; every flipped bit, a cut and a byte more are
// refused.
TEST(ResultsFile, RoundTripAndDamage) {
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, RESULTS_KEPT}) {
    const ResultsList list = results_of(count);
    std::uint8_t bytes[RESULTS_MAX_SIZE];
    const std::size_t size = encode_results(list, bytes);
    // The results take 24 bytes each and everything else 40, so a list of one is 64 bytes long.
    ASSERT_EQ(40 + 24 * count, size) << count;
    EXPECT_EQ(0, std::memcmp(bytes, "TALVORES\x01\x00", 10)) << count;
    EXPECT_EQ(count, bytes[10]) << count;
    // The check digest starts at byte 16 with the lowest byte of its first half.
    EXPECT_EQ(0xC1, bytes[16]) << count;
    ResultsList back{};
    ASSERT_TRUE(decode_results(std::span(bytes, size), back)) << count;
    EXPECT_EQ(list.check_digest, back.check_digest);
    ASSERT_EQ(count, back.count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(list.results[i].length, back.results[i].length);
      EXPECT_EQ(list.results[i].digest, back.results[i].digest);
    }
    // Only the length of the span changes here, not a byte in it, so the size given must be part
    // of what is checked.
    EXPECT_FALSE(decode_results(std::span(bytes, size - 1), back)) << count;
    // One byte more than the maximum, or a full list would leave no room for the extra zero byte.
    std::uint8_t longer[RESULTS_MAX_SIZE + 1] = {};
    std::memcpy(longer, bytes, size);
    EXPECT_FALSE(decode_results(std::span(longer, size + 1), back)) << count;
    for (std::size_t at = 0; at < size; ++at) {
      std::uint8_t damaged[RESULTS_MAX_SIZE];
      std::memcpy(damaged, bytes, size);
      damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ 0x10);
      EXPECT_FALSE(decode_results(std::span(damaged, size), back))
          << count << ", byte " << at;
    }
  }
}

// The list keeps the latest results in the order they were made: the
// oldest goes where it is full, and one made again counts as the latest.
TEST(ResultsFile, KeepsTheLatestInOrder) {
  ResultsList list = results_of(RESULTS_KEPT);
  // The list is full with lengths from 100 up, so this drops 100 and leaves 101 in slot 0.
  add_result(list, ContentsId{999, Digest128{9, 9}});
  ASSERT_EQ(RESULTS_KEPT, list.count);
  EXPECT_EQ(101u, list.results[0].length);
  EXPECT_EQ(999u, list.results[RESULTS_KEPT - 1].length);
  // This equals result 3 of results_of, so it moves to the end and nothing drops out: the list now
  // starts 101, 102, 104, and 999 stands just before the moved one.
  add_result(list, ContentsId{103, Digest128{3, 53}});
  ASSERT_EQ(RESULTS_KEPT, list.count);
  EXPECT_EQ(101u, list.results[0].length);
  EXPECT_EQ(104u, list.results[2].length);
  EXPECT_EQ(999u, list.results[RESULTS_KEPT - 2].length);
  EXPECT_EQ(103u, list.results[RESULTS_KEPT - 1].length);
  // The same length with another digest is another result.
  add_result(list, ContentsId{103, Digest128{3, 54}});
  // The earlier 103 stays next to the new one, and the full list gives up 101 for it.
  EXPECT_EQ(103u, list.results[RESULTS_KEPT - 2].length);
  EXPECT_EQ(102u, list.results[0].length);
}

}  // namespace

namespace {

TEST(ContentsDigest, BlocksInAnyPiecesGiveTheDigestOfTheirDigests) {
  // 300 full blocks and a last one of 77 bytes, which make 301 entries of 8 bytes.
  const std::vector<std::uint8_t> bytes = pattern(512 * 300 + 77);
  std::vector<std::uint8_t> entries;
  for (std::size_t at = 0; at < bytes.size(); at += 512) {
    std::size_t n = std::min<std::size_t>(512, bytes.size() - at);
    std::uint8_t entry[8];
    put_le64(entry, block_digest({bytes.data() + at, n}));
    entries.insert(entries.end(), entry, entry + 8);
  }
  DigestStream expected;
  digest_start(expected);
  digest_add(expected, entries);
  // Each size is a multiple of 512, so each call starts at the start of a block and only the last
  // one ends with a short block. 512 * 256 takes two calls; 512 * 1000 is more than the data and
  // takes one.
  for (std::size_t piece : {512U, 512U * 7, 512U * 256, 512U * 1000}) {
    DigestStream stream;
    digest_start(stream);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      std::size_t n = std::min(piece, bytes.size() - at);
      digest_add_blocks(stream, {bytes.data() + at, n}, 512);
    }
    EXPECT_EQ(digest_result(expected), digest_result(stream))
        << "pieces of " << piece;
  }
}

}  // namespace

namespace {

// Every method gives the shared library's values: for each length around
// XXH3's inner steps (16, 128, 240 bytes, its 64-byte stripes and 1 KiB
// blocks), at an odd address, whole and in pieces; and the blocks entry
// writes count digests and no more.
TEST(DigestMethods, EachGivesTheLibrarysValues) {
  std::mt19937 random(20261225);
  // Enough for the furthest read below, nine blocks from offset 1: 1 + 9 * 512 = 4609 bytes.
  std::vector<std::uint8_t> data(5000);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
  const std::uint8_t* bytes = data.data() + 1;
  const CpuFeatures cpu = cpu_features();
  for (const DigestMethod& method : digest_methods()) {
    // A method may use instructions that this CPU lacks, and calling it could then end the whole
    // test program.
    if (!method.runs_on(cpu)) continue;
    // Each length up to 1100 is tried, then steps of 97 up to 1100 + 35 * 97 = 4495.
    for (std::size_t length = 0; length <= 4500;
         length += length < 1100 ? 1 : 97) {
      ASSERT_EQ(XXH3_64bits(bytes, length), method.bytes(bytes, length))
          << method.name << ", " << length << " bytes";
      const XXH128_hash_t want = XXH3_128bits(bytes, length);
      // The methods work on raw state bytes, so the buffer has the size of the state in
      // DigestStream and the 64-byte alignment that XXH3 needs for its own.
      alignas(64) std::uint8_t state[sizeof DigestStream{}.state];
      method.start(state);
      // For length 0 nothing is added, which checks the result of a state only just started. 333
      // is no multiple of 64, so pieces also end inside a stripe.
      for (std::size_t at = 0; at < length; at += 333)
        method.add(state, bytes + at, std::min<std::size_t>(333, length - at));
      std::uint64_t low = 0;
      std::uint64_t high = 0;
      method.result(state, &low, &high);
      ASSERT_EQ(want.low64, low) << method.name << ", " << length << " bytes";
      ASSERT_EQ(want.high64, high) << method.name << ", " << length << " bytes";
    }
    for (std::size_t count = 0; count <= 9; ++count) {
      // The extra last element is a guard that must keep its 0x5A5A; for a count of 0 it is the
      // only element.
      std::vector<std::uint64_t> digests(count + 1, 0x5A5A);
      method.blocks(bytes, count, 512, digests.data());
      for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(XXH3_64bits(bytes + i * 512, 512), digests[i])
            << method.name << ", " << count << " blocks, block " << i;
      EXPECT_EQ(0x5A5AU, digests[count])
          << method.name << ", " << count << " blocks: wrote past the end";
    }
  }
}

// The machine's widest, unless the environment forces another that runs
// here: a narrower method chosen would pass every other test.
TEST(DigestMethods, ChoosesTheWidestOrTheForcedOne) {
  const CpuFeatures cpu = cpu_features();
  const char* forced = std::getenv(DIGEST_METHOD_VARIABLE);
  const DigestMethod* wanted = nullptr;
  // The last method that runs here wins, so this relies on digest_methods() listing them from
  // narrowest to widest.
  for (const DigestMethod& method : digest_methods())
    if (method.runs_on(cpu)) wanted = &method;
  ASSERT_NE(nullptr, wanted);
  // A forced name that is unknown, or whose method cannot run here, leaves the widest in place.
  // The null test must come first, as a null pointer cannot be compared with a std::string.
  for (const DigestMethod& method : digest_methods())
    if (forced != nullptr && forced == std::string(method.name) &&
        method.runs_on(cpu))
      wanted = &method;
  EXPECT_STREQ(wanted->name, digest_chosen().name);
}

TEST(DigestMethods, PicksWhatTheCpuRuns) {
  struct Case {
    const char* name;
    bool avx2;
    bool avx512;
    // With nullptr nothing is forced.
    const char* forced;
    const char* picked;  // on x86-64
    bool sse41 = false;  // with PCLMULQDQ, as the CRC's methods want them
  };
  constexpr Case CASES[] = {
      {"AVX-512", true, true, nullptr, "avx512"},
      {"AVX2", true, false, nullptr, "avx2"},
      {"no AVX2", false, false, nullptr, "baseline"},
      {"forced to the baseline", true, true, "baseline", "baseline"},
      {"forced to AVX2", true, true, "avx2", "avx2"},
      {"forced beyond the CPU", false, false, "avx2", "baseline"},
      {"forced beyond the CPU's AVX2", true, false, "avx512", "avx2"},
      {"forced to no method", true, true, "sha1", "avx512"},
      // What the CRC's folding methods run on is not what AVX2 needs.
      {"SSE4.1, no AVX2", false, false, nullptr, "baseline", true},
      {"SSE4.1, forced to AVX2", false, false, "avx2", "baseline", true},
  };
  // With a single method in the list there is nothing to choose, and each case must then give the
  // baseline.
  bool x86 = digest_methods().size() > 1;
  for (const Case& c : CASES) {
    CpuFeatures cpu;
    cpu.avx2 = c.avx2;
    cpu.avx512 = c.avx512;
    cpu.sse41 = c.sse41;
    cpu.pclmulqdq = c.sse41;
    // Only the name of the picked method is read and none of its functions is called, so the
    // AVX-512 cases can be tried on a CPU without it.
    const DigestMethod& picked = digest_pick(cpu, c.forced);
    if (x86)
      EXPECT_STREQ(c.picked, picked.name) << c.name;
    else
      EXPECT_STREQ("baseline", picked.name) << c.name;
  }
}

}  // namespace
