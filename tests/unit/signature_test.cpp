/*
 * Checks the block CRC-16 code in three layers: fixed vectors, a bit-by-bit CRC computed here, and
 * the library's own reference routine. The bitwise CRC vouches for the reference, and the
 * reference then supplies expected values for every method that crc16_methods() lists. Dispatch
 * tests feed made-up CPU feature sets to runs_on and crc16_pick, so choices for other machines can
 * be tested on this one. The parameterized suite runs each method the present CPU supports over
 * short inputs, odd addresses, runs of blocks and single set bits. The last tests pin the
 * four-byte record layout and the comparison of signatures.
 */
#include "common/signature.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Names a method in a failing case instead of its address.
void PrintTo(const Crc16Method* method, std::ostream* out) {
  *out << method->name;
}

namespace {

using Record = std::array<std::uint8_t, SIGNATURE_SIZE>;

// Takes the characters without a terminating zero, so "abc" gives 3 bytes and the length field of
// its record is 3.
std::vector<std::uint8_t> text_bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// The pattern starts again every 256 bytes, so the first 512 bytes are the same whatever the total
// size. That is why the 1000-byte and the 512-byte cases both expect 0x9A00.
std::vector<std::uint8_t> index_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i % 256);
  return bytes;
}

// The check-file records of a file: one per block of up to BLOCK_SIZE bytes.
std::vector<Record> records_of(const std::vector<std::uint8_t>& file) {
  std::vector<Record> records;
  // An empty file never enters the loop, and a file that is an exact multiple of BLOCK_SIZE leaves
  // it with start equal to the size, so neither yields a record of length 0.
  for (std::size_t start = 0; start < file.size(); start += BLOCK_SIZE) {
    std::size_t n = std::min(BLOCK_SIZE, file.size() - start);
    // The length must be set before the call, because block_crc16 takes it from the signature and
    // puts the two CRC bytes into the same object. For 1000 bytes the lengths are 512 and then
    // 488.
    BlockSignature signature{static_cast<std::uint16_t>(n), 0, 0};
    block_crc16(file.data() + start, signature);
    Record record{};
    encode_signature(signature, record);
    records.push_back(record);
  }
  return records;
}

// CRC-16/X-25 one bit at a time, low bit of each byte first, with none of the
// table arithmetic of the code under test.
std::uint16_t bitwise_x25(const std::uint8_t* bytes, std::size_t count) {
  // With no input the starting value and the final inversion cancel, giving 0x0000, which is the
  // CRC the empty vector expects.
  unsigned crc = 0xFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      unsigned in = (bytes[i] >> bit) & 1U;
      unsigned out = crc & 1U;
      crc >>= 1;
      // The polynomial is applied only when the input bit differs from the bit shifted out. For
      // the single byte 0xFF all eight pairs are equal, so 0xFFFF is merely shifted down to
      // 0x00FF, and the final inversion gives 0xFF00 as in the vector table.
      if ((in ^ out) != 0) crc ^= 0x8408;
    }
  }
  return static_cast<std::uint16_t>(crc ^ 0xFFFF);
}

// One input with its expected results. The records cover the whole input while first_crc covers at
// most BLOCK_SIZE bytes of it, so a longer input has more records than CRCs listed.
struct VectorCase {
  const char* name;
  std::vector<std::uint8_t> file;
  std::uint16_t first_crc;  // CRC of the first block
  std::vector<Record> records;
};

// Each record holds the length low byte first and then the CRC high byte first. The second block
// of the 1000-byte case has 488 bytes, 0x01E8, stored as E8 01, followed by its CRC 0x3BA8 stored
// as 3B A8.
std::vector<VectorCase> vector_cases() {
  return {
      {"check string",
       text_bytes("123456789"),
       0x906E,
       {{0x09, 0x00, 0x90, 0x6E}}},
      {"abc", text_bytes("abc"), 0x9E25, {{0x03, 0x00, 0x9E, 0x25}}},
      {"single 0x00", {0x00}, 0xF078, {{0x01, 0x00, 0xF0, 0x78}}},
      {"single 0xFF", {0xFF}, 0xFF00, {{0x01, 0x00, 0xFF, 0x00}}},
      {"512 zeros",
       std::vector<std::uint8_t>(512, 0),
       0xD397,
       {{0x00, 0x02, 0xD3, 0x97}}},
      {"1000 bytes of i mod 256",
       index_bytes(1000),
       0x9A00,
       {{0x00, 0x02, 0x9A, 0x00}, {0xE8, 0x01, 0x3B, 0xA8}}},
  };
}

TEST(BlockCrc16, KnownVectors) {
  for (const VectorCase& c : vector_cases()) {
    std::size_t first = std::min(BLOCK_SIZE, c.file.size());
    // The constant is compared with both the library and bitwise_x25, so a mistake in the local
    // bitwise routine shows up here too, before other tests depend on it.
    EXPECT_EQ(c.first_crc, block_crc16({c.file.data(), first})) << c.name;
    EXPECT_EQ(c.first_crc, bitwise_x25(c.file.data(), first)) << c.name;
    EXPECT_EQ(c.records, records_of(c.file)) << c.name;
  }
}

TEST(BlockCrc16, EmptyFileHasNoRecords) { EXPECT_TRUE(records_of({}).empty()); }

TEST(BlockCrc16, FullBlocksGiveNoTrailingEmptyRecord) {
  // 1024 zeros are two full blocks. The second must have the same record as the first, which shows
  // that no CRC state is carried from one block to the next.
  std::vector<Record> records = records_of(std::vector<std::uint8_t>(1024, 0));
  ASSERT_EQ(2U, records.size());
  EXPECT_EQ((Record{0x00, 0x02, 0xD3, 0x97}), records[1]);
}

TEST(BlockCrc16, MatchesBitwiseReferenceForEveryLength) {
  // The fixed seed repeats the same bytes on each run of a given build, so a failing length can be
  // reproduced.
  std::mt19937 random(20260101);
  std::uniform_int_distribution<int> byte(0, 255);
  // Bytes past the length are filled too: they must not count.
  std::array<std::uint8_t, BLOCK_SIZE + 8> buffer{};
  for (std::size_t length = 1; length <= BLOCK_SIZE; ++length) {
    for (std::uint8_t& b : buffer) b = static_cast<std::uint8_t>(byte(random));
    std::uint16_t expected = bitwise_x25(buffer.data(), length);
    EXPECT_EQ(expected, block_crc16({buffer.data(), length}))
        << "length " << length;
    BlockSignature signature{static_cast<std::uint16_t>(length), 0, 0};
    block_crc16(buffer.data(), signature);
    // The call fills in the CRC bytes and must leave the length as it was given.
    EXPECT_EQ(length, signature.length);
    // The 16-bit value is split with its upper half in crc_high: 0x906E must arrive as 0x90 and
    // 0x6E.
    EXPECT_EQ(expected >> 8, signature.crc_high) << "length " << length;
    EXPECT_EQ(expected & 0xFF, signature.crc_low) << "length " << length;
  }
}

TEST(BlockCrc16, ReferenceMatchesBitwiseForEveryLength) {
  std::mt19937 random(20260102);
  std::array<std::uint8_t, BLOCK_SIZE> buffer{};
  // Starts at 0 so that the empty block is covered as well. Later tests take block_crc16_reference
  // as the expected value, and this loop over every block length is what justifies that.
  for (std::size_t length = 0; length <= BLOCK_SIZE; ++length) {
    for (std::uint8_t& b : buffer) b = static_cast<std::uint8_t>(random());
    EXPECT_EQ(bitwise_x25(buffer.data(), length),
              block_crc16_reference({buffer.data(), length}))
        << "length " << length;
  }
}

TEST(BlockCrc16, BlocksEntryMatchesReference) {
  std::mt19937 random(20260105);
  // The extra byte makes room for starting at data() + 1, so the blocks do not begin where the
  // allocation does. Nine blocks then end exactly at the end of the vector.
  std::vector<std::uint8_t> data(9 * BLOCK_SIZE + 1);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
  for (std::size_t count = 0; count <= 9; ++count) {
    // The additional last element is a guard that must keep 0x5A5A. With a count of 0 it is the
    // only element, so the call must then write nothing at all.
    std::vector<std::uint16_t> crcs(count + 1, 0x5A5A);
    block_crc16_blocks(data.data() + 1, count, crcs.data());
    for (std::size_t i = 0; i < count; ++i)
      EXPECT_EQ(
          block_crc16_reference({data.data() + 1 + i * BLOCK_SIZE, BLOCK_SIZE}),
          crcs[i])
          << count << " blocks, block " << i;
    EXPECT_EQ(0x5A5A, crcs[count]) << count << " blocks: wrote past the end";
  }
}

// The machine's best, unless the environment forces another that runs here:
// a slower method chosen would pass every other test.
TEST(BlockCrc16, ChoosesTheBestMethodOrTheForcedOne) {
  const CpuFeatures cpu = cpu_features();
  const Crc16Method* last = nullptr;
  // The last method that runs here wins, so this relies on crc16_methods() listing them from the
  // least to the most preferred. A new method has to be inserted at its rank.
  for (const Crc16Method& method : crc16_methods())
    if (method.runs_on(cpu)) last = &method;
  ASSERT_NE(nullptr, last);
  const char* forced = std::getenv(CRC16_METHOD_VARIABLE);
  // The forced name replaces the default only if it matches a listed method that this CPU runs. An
  // unset variable, an unknown name or an unsupported method leaves the best one expected.
  const Crc16Method* wanted = last;
  for (const Crc16Method& method : crc16_methods())
    if (forced != nullptr && forced == std::string(method.name) &&
        method.runs_on(cpu))
      wanted = &method;
  EXPECT_STREQ(wanted->name, crc16_chosen().name);
  EXPECT_TRUE(crc16_chosen().runs_on(cpu));
}

// Each method with the instruction sets its code is built for (named as
// /proc/cpuinfo names them): it runs where all are, and nowhere one lacks,
// since there its first instruction would end the program with SIGILL.
struct NeedsCase {
  const char* method;
  std::vector<std::string> flags;
};
// The names must match Crc16Method::name exactly. A method added to the library without a row here
// fails the dispatch test, while a row for a method that this build does not list is simply not
// used.
const NeedsCase NEEDS[] = {
    {"nibble", {}},
    {"slice16", {}},
    {"pclmulqdq", {"pclmulqdq", "sse4_1"}},
    {"vpclmulqdq", {"pclmulqdq", "sse4_1", "avx2", "vpclmulqdq"}},
    {"vpclmulqdq512",
     {"pclmulqdq", "sse4_1", "avx2", "vpclmulqdq", "avx512f", "avx512vl"}},
};

CpuFeatures with_flags(const std::set<std::string>& flags) {
  CpuFeatures cpu;
  cpu.pclmulqdq = flags.count("pclmulqdq") != 0;
  cpu.sse41 = flags.count("sse4_1") != 0;
  cpu.avx2 = flags.count("avx2") != 0;
  cpu.vpclmulqdq = flags.count("vpclmulqdq") != 0;
  // Two flags share one field, so losing either avx512f or avx512vl clears it. This lets the
  // dispatch test remove them one at a time.
  cpu.avx512 = flags.count("avx512f") != 0 && flags.count("avx512vl") != 0;
  return cpu;
}

const std::set<std::string> ALL_FLAGS = {
    "pclmulqdq", "sse4_1", "avx2", "vpclmulqdq", "avx512f", "avx512vl"};

TEST(Crc16Dispatch, EachMethodRunsOnlyWhereItsInstructionsAre) {
  for (const Crc16Method& method : crc16_methods()) {
    const NeedsCase* needs = nullptr;
    for (const NeedsCase& c : NEEDS)
      if (c.method == std::string(method.name)) needs = &c;
    ASSERT_NE(nullptr, needs) << method.name << " has no case";
    EXPECT_TRUE(method.runs_on(with_flags(ALL_FLAGS))) << method.name;
    // Only the listed flags are set here, which catches a runs_on that asks for more than the
    // method needs and would leave it idle on a capable CPU.
    std::set<std::string> just_those(needs->flags.begin(), needs->flags.end());
    EXPECT_TRUE(method.runs_on(with_flags(just_those))) << method.name;
    for (const std::string& flag : needs->flags) {
      // Starting from the full set and removing one flag means that nothing else can explain a
      // refusal. For pclmulqdq this is done twice, once without pclmulqdq and once without sse4_1.
      std::set<std::string> lacking = ALL_FLAGS;
      lacking.erase(flag);
      EXPECT_FALSE(method.runs_on(with_flags(lacking)))
          << method.name << " without " << flag;
    }
  }
}

TEST(Crc16Dispatch, PicksTheBestMethodTheCpuRuns) {
  struct Case {
    const char* name;
    std::set<std::string> flags;
    // Null stands for no forced method.
    const char* forced;
    const char* picked;  // on x86-64
  };
  // Dropping one flag can rule out several methods: without AVX2 the CPU still reports vpclmulqdq,
  // yet both wide methods need AVX2, so pclmulqdq is expected. Without SSE4.1 that one goes too
  // and slice16 is left.
  const Case CASES[] = {
      {"every flag", ALL_FLAGS, nullptr, "vpclmulqdq512"},
      {"no AVX-512 VL",
       {"pclmulqdq", "sse4_1", "avx2", "vpclmulqdq", "avx512f"},
       nullptr,
       "vpclmulqdq"},
      {"forced to the 256-bit fold", ALL_FLAGS, "vpclmulqdq", "vpclmulqdq"},
      {"no VPCLMULQDQ", {"pclmulqdq", "sse4_1", "avx2"}, nullptr, "pclmulqdq"},
      {"no AVX2", {"pclmulqdq", "sse4_1", "vpclmulqdq"}, nullptr, "pclmulqdq"},
      {"no SSE4.1", {"pclmulqdq", "avx2", "vpclmulqdq"}, nullptr, "slice16"},
      {"none", {}, nullptr, "slice16"},
      {"forced to the reference", ALL_FLAGS, "nibble", "nibble"},
      {"forced to slice16", ALL_FLAGS, "slice16", "slice16"},
      // A forced method the CPU cannot run is never taken.
      {"forced beyond the CPU",
       {"pclmulqdq", "sse4_1"},
       "vpclmulqdq",
       "pclmulqdq"},
      {"forced to no method", ALL_FLAGS, "crc32", "vpclmulqdq512"},
  };
  // The method list itself tells whether this is an x86 build. Elsewhere the names in the picked
  // column may not exist, so the test only asks for a method that runs with no features at all.
  bool x86 = false;
  for (const Crc16Method& method : crc16_methods())
    if (method.name == std::string("pclmulqdq")) x86 = true;
  for (const Case& c : CASES) {
    const Crc16Method& picked = crc16_pick(with_flags(c.flags), c.forced);
    if (x86)
      EXPECT_STREQ(c.picked, picked.name) << c.name;
    else
      EXPECT_TRUE(picked.runs_on(CpuFeatures{})) << c.name;
  }
}

// The flags the system reports, where it reports them.
std::optional<std::set<std::string>> proc_cpuinfo_flags() {
  std::ifstream file("/proc/cpuinfo");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string word; words >> word;) flags.insert(word);
    return flags;
  }
  return std::nullopt;
}

TEST(Crc16Dispatch, CpuFeaturesAreTheOnesTheSystemReports) {
  bool x86 = false;
  for (const Crc16Method& method : crc16_methods())
    if (method.name == std::string("pclmulqdq")) x86 = true;
  const auto flags = proc_cpuinfo_flags();
  if (!x86 || !flags) GTEST_SKIP() << "no x86 flags in /proc/cpuinfo";
  const CpuFeatures cpu = cpu_features();
  // The system's words go through the same mapping as the dispatch cases, so both sides have the
  // same form and avx512 is expected only when the two flags behind it are both reported.
  const CpuFeatures reported = with_flags(*flags);
  EXPECT_EQ(reported.pclmulqdq, cpu.pclmulqdq);
  EXPECT_EQ(reported.sse41, cpu.sse41);
  EXPECT_EQ(reported.avx2, cpu.avx2);
  EXPECT_EQ(reported.vpclmulqdq, cpu.vpclmulqdq);
  EXPECT_EQ(reported.avx512, cpu.avx512);
}

// ---- Every method against the reference

class Crc16MethodTest : public testing::TestWithParam<const Crc16Method*> {
 protected:
  // A skip in SetUp keeps the test body from running, so a method whose instructions are missing
  // is never executed.
  void SetUp() override {
    if (!method().runs_on(cpu_features()))
      GTEST_SKIP() << method().name << " needs instructions this CPU lacks";
  }
  const Crc16Method& method() const { return *GetParam(); }
  // For an empty vector data() may be null, so a method has to accept any pointer together with a
  // size of 0.
  std::uint16_t bytes(const std::vector<std::uint8_t>& data) const {
    return method().bytes(data.data(), data.size());
  }
};

// The bytes at misalign past a 64-byte boundary, ending where their
// allocation ends: no method can lean on alignment, and a read past the end
// is caught by the address sanitizer.
class Placed {
 public:
  // The member order matters: base_ is declared first and therefore initialized first, and data_
  // is computed from it. The allocation is exactly misalign plus the size, with no slack behind
  // the bytes.
  Placed(const std::vector<std::uint8_t>& bytes, std::size_t misalign)
      : base_(static_cast<std::uint8_t*>(
            ::operator new (misalign + bytes.size(), std::align_val_t{64}))),
        data_(base_ + misalign) {
    std::copy(bytes.begin(), bytes.end(), data_);
  }
  // Frees base_, the address that was allocated, and not data_. The alignment has to be the one
  // passed to operator new.
  ~Placed() { ::operator delete (base_, std::align_val_t{64}); }
  // Copies would free the same memory twice.
  Placed(const Placed&) = delete;
  Placed& operator=(const Placed&) = delete;
  const std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t* base_;
  std::uint8_t* data_;
};

struct VectorValue {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::uint16_t crc;
};

// All but the last value are constants. The one for 512 bytes of 0xFF comes from bitwise_x25,
// which shares no code with the methods.
std::vector<VectorValue> published_vectors() {
  std::vector<std::uint8_t> ones(BLOCK_SIZE, 0xFF);
  return {
      {"empty", {}, 0x0000},
      {"check string", text_bytes("123456789"), 0x906E},
      {"abc", text_bytes("abc"), 0x9E25},
      {"single 0x00", {0x00}, 0xF078},
      {"single 0xFF", {0xFF}, 0xFF00},
      {"512 zeros", std::vector<std::uint8_t>(BLOCK_SIZE, 0), 0xD397},
      {"512 bytes of i mod 256", index_bytes(BLOCK_SIZE), 0x9A00},
      {"512 bytes of 0xFF", ones, bitwise_x25(ones.data(), ones.size())},
  };
}

TEST_P(Crc16MethodTest, PublishedVectors) {
  for (const VectorValue& v : published_vectors()) {
    EXPECT_EQ(v.crc, bytes(v.bytes)) << v.name;
    // The blocks entry takes a count of whole blocks and no length, so only inputs of exactly
    // BLOCK_SIZE bytes can also be tried through it.
    if (v.bytes.size() == BLOCK_SIZE) {
      std::uint16_t crc = 0;
      method().blocks(v.bytes.data(), 1, &crc);
      EXPECT_EQ(v.crc, crc) << v.name << " as a whole block";
    }
  }
}

TEST_P(Crc16MethodTest, EveryLengthAtEveryAlignment) {
  std::mt19937 random(20260103);
  for (std::size_t length = 1; length <= BLOCK_SIZE; ++length) {
    std::vector<std::uint8_t> data(length);
    for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
    std::uint16_t expected = block_crc16_reference(data);
    // Each length at one offset; over all lengths every offset in a cache
    // line meets every length class.
    std::size_t misalign = (length * 7) % 64;
    Placed placed(data, misalign);
    EXPECT_EQ(expected, method().bytes(placed.data(), length))
        << "length " << length << " at offset " << misalign;
  }
}

TEST_P(Crc16MethodTest, BytesPastTheLengthDoNotCount) {
  std::mt19937 random(20260104);
  // The 64 bytes behind the longest length are refilled with random values on each pass, so a
  // method that mixes any of them into its result will differ from the reference, which is given
  // only the first length bytes.
  std::vector<std::uint8_t> data(BLOCK_SIZE + 64);
  for (std::size_t length = 0; length <= BLOCK_SIZE; ++length) {
    for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
    EXPECT_EQ(block_crc16_reference({data.data(), length}),
              method().bytes(data.data(), length))
        << "length " << length;
  }
}

struct RunCase {
  const char* name;
  std::size_t misalign;
};

// The nonzero offsets lie one byte to either side of a multiple of 16, so none of them gives
// aligned 16-byte loads.
constexpr RunCase RUN_CASES[] = {
    {"aligned to 64", 0}, {"odd address", 1},  {"one short of 16", 15},
    {"past 32", 33},      {"odd past 32", 47},
};

TEST_P(Crc16MethodTest, RunsOfWholeBlocks) {
  std::mt19937 random(20260105);
  for (const RunCase& c : RUN_CASES) {
    // Every count up to past twice the widest interleave, so full groups,
    // smaller groups and single blocks all follow one another.
    for (std::size_t count = 1; count <= 17; ++count) {
      std::vector<std::uint8_t> data(count * BLOCK_SIZE);
      for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(random());
      Placed placed(data, c.misalign);
      // The element past the last CRC is a guard: it must still hold 0xA5A5 after the call.
      std::vector<std::uint16_t> crcs(count + 1, 0xA5A5);
      method().blocks(placed.data(), count, crcs.data());
      for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(
            block_crc16_reference({data.data() + i * BLOCK_SIZE, BLOCK_SIZE}),
            crcs[i])
            << c.name << ", " << count << " blocks, block " << i;
      EXPECT_EQ(0xA5A5, crcs[count])
          << c.name << ", " << count << " blocks: wrote past the last";
    }
  }
}

// The reference CRC of the block holding the one bit at position (bit mod 8
// of byte bit / 8), for every position.
const std::vector<std::uint16_t>& one_bit_crcs() {
  // Built on the first call and then shared by the tests of all methods, since it takes one
  // reference CRC for each of the BLOCK_SIZE * 8 positions.
  static const std::vector<std::uint16_t> crcs = [] {
    std::vector<std::uint16_t> all(BLOCK_SIZE * 8);
    std::array<std::uint8_t, BLOCK_SIZE> block{};
    for (std::size_t bit = 0; bit < all.size(); ++bit) {
      block[bit / 8] = static_cast<std::uint8_t>(1U << (bit % 8));
      all[bit] = block_crc16_reference(block);
      // Clears the bit again so that the next block also has exactly one bit set.
      block[bit / 8] = 0;
    }
    return all;
  }();
  return crcs;
}

// A block with one bit set weighs that bit alone: every position in every
// block of a group is checked, where random data may let errors cancel.
TEST_P(Crc16MethodTest, EachBitOfARunCounts) {
  constexpr std::size_t COUNT = 9;
  constexpr std::size_t BITS = BLOCK_SIZE * 8;
  const std::vector<std::uint16_t>& expected = one_bit_crcs();
  std::vector<std::uint8_t> data(COUNT * BLOCK_SIZE, 0);
  std::vector<std::uint16_t> crcs(COUNT);
  for (std::size_t bit = 0; bit < BITS; ++bit) {
    // Block i carries its bit i bytes further on, wrapping round the block.
    std::size_t at[COUNT];
    for (std::size_t i = 0; i < COUNT; ++i) {
      // Each block gets a different position, so CRCs stored in the wrong order are noticed. With
      // bit 4090, block 1 gets (4090 + 8) mod 4096 = 2, which is the value 4 in its byte 0.
      at[i] = (bit + 8 * i) % BITS;
      data[i * BLOCK_SIZE + at[i] / 8] =
          static_cast<std::uint8_t>(1U << (at[i] % 8));
    }
    method().blocks(data.data(), COUNT, crcs.data());
    for (std::size_t i = 0; i < COUNT; ++i)
      ASSERT_EQ(expected[at[i]], crcs[i]) << "bit " << at[i] << ", block " << i;
    // Block 0 has no shift and carries the bit at its own position, so the same data also tests
    // the single-buffer entry.
    ASSERT_EQ(expected[bit], method().bytes(data.data(), BLOCK_SIZE))
        << "bit " << bit << " in a block alone";
    // Only the bytes that were set are cleared, which returns the buffer to all zeros for the next
    // position without refilling it.
    for (std::size_t i = 0; i < COUNT; ++i)
      data[i * BLOCK_SIZE + at[i] / 8] = 0;
  }
}

// The tests use these pointers long after this function returns, so crc16_methods() must refer to
// storage that stays in place.
std::vector<const Crc16Method*> all_methods() {
  std::vector<const Crc16Method*> methods;
  for (const Crc16Method& method : crc16_methods()) methods.push_back(&method);
  return methods;
}

INSTANTIATE_TEST_SUITE_P(
    Methods, Crc16MethodTest, testing::ValuesIn(all_methods()),
    [](const testing::TestParamInfo<const Crc16Method*>& param) {
      // The method name becomes part of the test name, so it must be unique and made of letters,
      // digits and underscores, as GoogleTest requires.
      return std::string(param.param->name);
    });

struct EncodeCase {
  const char* name;
  BlockSignature signature;
  Record bytes;
};

// The third case has four different bytes, so any exchange shows: length 0x1234 is written as 34
// 12, while the CRC bytes AB CD keep their order.
constexpr EncodeCase ENCODE_CASES[] = {
    {"full block", {512, 0xD3, 0x97}, {0x00, 0x02, 0xD3, 0x97}},
    {"one byte", {1, 0xF0, 0x78}, {0x01, 0x00, 0xF0, 0x78}},
    {"length and crc in opposite orders",
     {0x1234, 0xAB, 0xCD},
     {0x34, 0x12, 0xAB, 0xCD}},
    {"all bits set", {0xFFFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(Signature, EncodeAndDecode) {
  for (const EncodeCase& c : ENCODE_CASES) {
    Record out{};
    encode_signature(c.signature, out);
    EXPECT_EQ(c.bytes, out) << c.name;
    // Decodes the expected bytes and not the encoder's output, so matching mistakes in the two
    // functions cannot hide each other.
    BlockSignature back = decode_signature(c.bytes);
    EXPECT_EQ(c.signature.length, back.length) << c.name;
    EXPECT_EQ(c.signature.crc_high, back.crc_high) << c.name;
    EXPECT_EQ(c.signature.crc_low, back.crc_low) << c.name;
  }
}

struct SameCase {
  const char* name;
  BlockSignature other;
  bool same;
};

constexpr BlockSignature BASE{512, 0xD3, 0x97};
// Each case is compared with BASE. Swapped CRC bytes have the same sum and the same XOR as the
// originals, so only a comparison of each byte in its own place tells them apart.
constexpr SameCase SAME_CASES[] = {
    {"equal", {512, 0xD3, 0x97}, true},
    {"length low byte differs", {511, 0xD3, 0x97}, false},
    {"length high byte differs", {0, 0xD3, 0x97}, false},
    {"crc_high differs", {512, 0xD2, 0x97}, false},
    {"crc_low differs", {512, 0xD3, 0x96}, false},
    {"crc bytes swapped", {512, 0x97, 0xD3}, false},
};

TEST(Signature, SameBlockNeedsAllThreeFields) {
  for (const SameCase& c : SAME_CASES) {
    EXPECT_EQ(c.same, same_block(BASE, c.other)) << c.name;
    // Repeats the comparison with the arguments exchanged, since the answer must not depend on
    // their order.
    EXPECT_EQ(c.same, same_block(c.other, BASE)) << c.name;
  }
}

}  // namespace
