/*
 * Tests the byte format of a change file: records made of a three-byte header with or without
 * data, and the seal at the end. Records go through a BlockWriter into a pipe and are compared
 * with bytes spelled out by hand; headers are read by a BlockReader from a pipe filled beforehand.
 * Seals stay in memory: sample_seal builds one from a row of SEAL_CASES, encode_seal turns it into
 * bytes, and the tests decode, damage or alter these. Two tests pick rows of SEAL_CASES by index,
 * so the order of that table matters.
 */
#include "common/change_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/platform.h"
#include "tests/support/harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The factor 7 is odd, so the values run through all 256 bytes before they repeat: 3, 10, 17 and
// so on. Data that is shifted or cut therefore compares unequal, unless the shift is a multiple of
// 256.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// The head is a copy that is grown and handed back, so the caller's bytes stay as they were and
// calls can be nested.
Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Bytes read_all(int fd) {
  const std::string bytes = talvo_test::read_all(fd);
  return Bytes(bytes.begin(), bytes.end());
}

// Runs the writer over a pipe and hands back what came out of it.
class WriterPipe {
 public:
  // A failed pipe is only recorded here, as the ASSERT_ macros cannot be used in a constructor.
  // The writer is already built when this body runs, although it is declared further down.
  WriterPipe() {
    EXPECT_EQ(0, ::pipe(fds_));
    writer_start(*writer, platform::Handle{fds_[1]});
  }
  // After finish() the write end is -1 and must not be closed again: its number may have been
  // given to another descriptor meanwhile.
  ~WriterPipe() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    ::close(fds_[0]);
  }
  // Call it once, after the last record. The write end is closed before reading, or read_all would
  // wait for an end of file that never comes. Nothing drains the pipe while records are written,
  // so they must fit in its buffer; the largest output here is 1,312 bytes.
  Bytes finish() {
    EXPECT_TRUE(writer_flush(*writer));
    ::close(fds_[1]);
    fds_[1] = -1;
    return read_all(fds_[0]);
  }
  std::unique_ptr<BlockWriter> writer = std::make_unique<BlockWriter>();

 private:
  int fds_[2] = {-1, -1};
};

// The length goes into the header and, for the kinds that carry data, is also the number of data
// bytes that follow.
struct WriteCase {
  const char* name;
  std::uint8_t kind;
  std::uint16_t length;
  Bytes expected;
};

// Headers are the kind and then the length, low byte first: 188 = 0x00BC gives BC 00, 276 = 0x0114
// gives 14 01, and 512 = 0x0200 gives 00 02.
std::vector<WriteCase> write_cases() {
  const Bytes data = pattern(512);
  return {
      {"append, 3 bytes", CHG_APPEND, 3,
       concat({0x01, 0x03, 0x00}, Bytes(data.begin(), data.begin() + 3))},
      {"replace, full block", CHG_REPLACE, 512,
       concat({0x02, 0x00, 0x02}, data)},
      {"replace, 188 bytes", CHG_REPLACE, 188,
       concat({0x02, 0xBC, 0x00}, Bytes(data.begin(), data.begin() + 188))},
      {"keep, full block", CHG_KEEP, 512, {0x03, 0x00, 0x02}},
      {"keep, 276 bytes", CHG_KEEP, 276, {0x03, 0x14, 0x01}},
      {"end", CHG_END, 0, {0x09, 0x00, 0x00}},
      // The announcement of a sealed file is a header alone.
      {"sealed", CHG_SEALED, 1, {0x53, 0x01, 0x00}},
  };
}

TEST(WriteChangeRecord, BytesPerKind) {
  const Bytes data = pattern(512);
  for (const WriteCase& c : write_cases()) {
    // Each case needs a pipe of its own, since finish() closes the write end.
    WriterPipe pipe;
    // Data is at hand for every kind; only kinds 1 and 2 may write it.
    write_change_record(*pipe.writer, c.kind, c.length, data.data());
    EXPECT_EQ(c.expected, pipe.finish()) << c.name;
  }
}

TEST(WriteChangeRecord, RecordsFollowBackToBack) {
  // A file of 1,812 bytes against a check file of 1,300: keep, two
  // replacements, one appended block.
  const Bytes data = pattern(512);
  WriterPipe pipe;
  // A keep record has no data, so null will do here.
  write_change_record(*pipe.writer, CHG_KEEP, 512, nullptr);
  write_change_record(*pipe.writer, CHG_REPLACE, 512, data.data());
  // The check file ends 276 bytes into this third block (1,300 - 1,024), yet the block is replaced
  // whole, with 512 bytes. Only the last 276 bytes, from 1,536 on, lie fully past the old end and
  // are appended.
  write_change_record(*pipe.writer, CHG_REPLACE, 512, data.data());
  write_change_record(*pipe.writer, CHG_APPEND, 276, data.data());
  Bytes out = pipe.finish();

  Bytes expected{0x03, 0x00, 0x02};
  expected = concat(concat(expected, {0x02, 0x00, 0x02}), data);
  expected = concat(concat(expected, {0x02, 0x00, 0x02}), data);
  expected = concat(concat(expected, {0x01, 0x14, 0x01}),
                    Bytes(data.begin(), data.begin() + 276));
  // Four headers of 3 bytes each, and 512 + 512 + 276 bytes of data: 12 + 1,300.
  EXPECT_EQ(1312U, out.size());
  EXPECT_EQ(expected, out);
}

// The version and size are what encode_seal has to arrive at; the other fields shape the seal that
// sample_seal builds.
struct SealCase {
  const char* name;
  bool has_snapshot;
  bool by_check_records;
  std::size_t earlier;
  std::uint16_t version;
  std::size_t size;
};
// Version 1 where the seal holds nothing a build of version 1 cannot
// check; version 2 puts the earlier results (24 bytes each, and their check)
// before the last 80 bytes.
constexpr SealCase SEAL_CASES[] = {
    {"no snapshot", false, false, 0, 1, 80},
    {"snapshot of the digest file", true, false, 0, 1, 80},
    {"snapshot by check records", true, true, 0, 2, 80},
    {"one earlier result", true, false, 1, 2, 80 + 24 + 8},
    {"records and as many earlier results as kept", true, true,
     EARLIER_RESULTS_KEPT, 2, 80 + 24 * EARLIER_RESULTS_KEPT + 8},
};

// Version and size are not set here, as encode_seal fills them in. Earlier result i has length
// 1000 + i and digest {i, i + 100}, so that entries can be told apart. The cases of
// NamesItsStartAndNothingElse repeat these numbers and must change with them.
ChangeSeal sample_seal(const SealCase& c) {
  ChangeSeal seal{};
  seal.new_length = 1812;
  seal.new_digest = {0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL};
  seal.has_snapshot = c.has_snapshot;
  seal.snapshot_length = c.has_snapshot ? 1300U : 0U;
  seal.snapshot = c.has_snapshot ? Digest128{7, 8} : Digest128{0, 0};
  seal.change_digest = {0x1111111111111111ULL, 0x2222222222222222ULL};
  seal.by_check_records = c.by_check_records;
  seal.earlier_count = c.earlier;
  for (std::size_t i = 0; i < c.earlier; ++i)
    seal.earlier[i] = ContentsId{1000 + i, Digest128{i, i + 100}};
  return seal;
}

TEST(ChangeSealBytes, RoundTripAndLayout) {
  for (const SealCase& c : SEAL_CASES) {
    ChangeSeal seal = sample_seal(c);
    std::uint8_t bytes[SEAL_MAX_SIZE];
    encode_seal(seal, bytes);
    EXPECT_EQ(c.version, seal.version) << c.name;
    ASSERT_EQ(c.size, seal.size) << c.name;
    // The fixed part comes last. With one earlier result the seal has 112 bytes, so the trailer
    // starts at 32, behind 24 bytes of result and 8 of check.
    const std::uint8_t* trailer = bytes + seal.size - SEAL_SIZE;
    EXPECT_EQ(0, std::memcmp(trailer, "SEAL", 4)) << c.name;
    EXPECT_EQ(c.version, trailer[4]) << c.name;
    // Bit 0 of the flags stands for a snapshot and bit 1 for one told by check records, so a seal
    // with both has 3 here.
    EXPECT_EQ((c.has_snapshot ? 1 : 0) | (c.by_check_records ? 2 : 0),
              trailer[6])
        << c.name;
    EXPECT_EQ(c.earlier, trailer[7]) << c.name;
    // The new length, low byte first: 1812 = 0x0714.
    EXPECT_EQ(0x14, trailer[8]) << c.name;
    EXPECT_EQ(0x07, trailer[9]) << c.name;
    // The first word of the new digest starts at byte 16, also low byte first, so 0x...CDEF begins
    // with EF.
    EXPECT_EQ(0xEF, trailer[16]) << c.name;
    if (c.earlier > 0) {
      EXPECT_EQ(1000 & 0xFF, bytes[0]) << c.name;
    }
    // Bytes before the seal are no part of it.
    std::vector<std::uint8_t> tail(7 + seal.size, 0x5A);
    // The seal is put at the very end of a longer buffer, as decode_seal must find it from the end
    // and not from the front.
    std::memcpy(tail.data() + 7, bytes, seal.size);
    ChangeSeal back{};
    ASSERT_TRUE(decode_seal(tail, back)) << c.name;
    EXPECT_EQ(seal.version, back.version) << c.name;
    EXPECT_EQ(seal.size, back.size) << c.name;
    EXPECT_EQ(seal.new_length, back.new_length) << c.name;
    EXPECT_EQ(seal.new_digest, back.new_digest) << c.name;
    EXPECT_EQ(seal.has_snapshot, back.has_snapshot) << c.name;
    EXPECT_EQ(seal.by_check_records, back.by_check_records) << c.name;
    EXPECT_EQ(seal.snapshot_length, back.snapshot_length) << c.name;
    EXPECT_EQ(seal.snapshot, back.snapshot) << c.name;
    EXPECT_EQ(seal.change_digest, back.change_digest) << c.name;
    ASSERT_EQ(seal.earlier_count, back.earlier_count) << c.name;
    for (std::size_t i = 0; i < c.earlier; ++i) {
      EXPECT_EQ(seal.earlier[i].length, back.earlier[i].length) << c.name;
      EXPECT_EQ(seal.earlier[i].digest, back.earlier[i].digest) << c.name;
    }
    // Cut at its front, the earlier results are missing.
    if (c.earlier > 0) {
      // The trailer is still whole here and its own check holds, but it counts more earlier
      // results than the bytes before it can supply.
      EXPECT_FALSE(decode_seal(
          std::span<const std::uint8_t>(bytes + 1, c.size - 1), back))
          << c.name;
    }
  }
}

TEST(ChangeSealBytes, AnyFlippedBitIsRefused) {
  for (const SealCase& c : SEAL_CASES) {
    ChangeSeal seal = sample_seal(c);
    std::uint8_t good[SEAL_MAX_SIZE];
    encode_seal(seal, good);
    // The flips also cover the earlier results and their check, in front of the trailer: a seal of
    // 112 bytes gives 896 flips. Each starts from a fresh copy, so exactly one bit is wrong at a
    // time.
    for (std::size_t at = 0; at < seal.size; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::uint8_t bytes[SEAL_MAX_SIZE];
        std::memcpy(bytes, good, seal.size);
        bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ (1 << bit));
        ChangeSeal back{};
        EXPECT_FALSE(
            decode_seal(std::span<const std::uint8_t>(bytes, seal.size), back))
            << c.name << ", byte " << at << " bit " << bit;
      }
    }
  }
}

// The flags of version 2 under a seal of version 1, with its check put
// right: a build of version 1 would have refused them, so this one does.
TEST(ChangeSealBytes, VersionTwoFlagsInVersionOneAreRefused) {
  // This row gives a version 1 seal of exactly SEAL_SIZE bytes, so the offsets below count from
  // the start of the buffer. Its own flags are 1.
  ChangeSeal seal = sample_seal(SEAL_CASES[1]);
  std::uint8_t bytes[SEAL_MAX_SIZE];
  encode_seal(seal, bytes);
  for (std::uint8_t flags : {std::uint8_t{3}, std::uint8_t{5}}) {
    std::uint8_t changed[SEAL_SIZE];
    std::memcpy(changed, bytes, SEAL_SIZE);
    changed[6] = flags;
    // The last 8 bytes hold the digest of the 72 before them. Without a new one the seal would be
    // refused for its check, and the flags would not be tested at all.
    put_le64(changed + 72,
             block_digest(std::span<const std::uint8_t>(changed, 72)));
    ChangeSeal back{};
    EXPECT_FALSE(decode_seal(changed, back)) << int{flags};
  }
}

// A seal of a later version, whole, is told from a damaged one: only the
// first is "made by a newer version".
TEST(ChangeSealBytes, NewerVersionIsToldFromDamage) {
  for (const SealCase& c : SEAL_CASES) {
    ChangeSeal seal = sample_seal(c);
    std::uint8_t bytes[SEAL_MAX_SIZE];
    encode_seal(seal, bytes);
    // The span looks at the same bytes that are changed through trailer below, so each later call
    // sees the altered seal.
    const std::span<std::uint8_t> tail(bytes, seal.size);
    std::uint8_t* trailer = bytes + seal.size - SEAL_SIZE;
    EXPECT_FALSE(is_newer_seal(tail)) << c.name;
    trailer[4] = 3;  // version 3, the seal's check put right again
    put_le64(trailer + 72,
             block_digest(std::span<const std::uint8_t>(trailer, 72)));
    ChangeSeal back{};
    EXPECT_FALSE(decode_seal(tail, back)) << c.name;
    EXPECT_TRUE(is_newer_seal(tail)) << c.name;
    // Changed after the check was computed, so the check no longer fits: version 3 is still
    // written there, but it cannot be believed.
    trailer[20] = static_cast<std::uint8_t>(trailer[20] ^ 1);
    EXPECT_FALSE(is_newer_seal(tail)) << c.name << ", damaged";
  }
}

// The contents a copy may hold for the change file to take it: its
// snapshot (by the digest the seal names it with) or an earlier result;
// never anything else of the same length.
TEST(ChangeSealBytes, NamesItsStartAndNothingElse) {
  // A case gives the digest of the contents and the digest by check records separately, as the
  // seal's snapshot is compared with just one of them. The one that plays no part is {0, 0}.
  struct StartCase {
    const char* name;
    std::size_t seal;  // in SEAL_CASES
    std::uint64_t length;
    Digest128 digest;
    Digest128 records;
    bool named;
  };
  // Length and digest must match as a pair: 1001 is the length of earlier result 1, but {0, 100}
  // belongs to result 0. In the case without a snapshot the zeros equal the seal's zero fields, so
  // has_snapshot has to decide. The last earlier result is i = 7, which fits an
  // EARLIER_RESULTS_KEPT of 8.
  const StartCase cases[] = {
      {"the snapshot by digest", 1, 1300, {7, 8}, {0, 0}, true},
      {"the snapshot by digest, told by records",
       1,
       1300,
       {0, 0},
       {7, 8},
       false},
      {"the snapshot by records", 2, 1300, {0, 0}, {7, 8}, true},
      {"the snapshot by records, told by digest",
       2,
       1300,
       {7, 8},
       {0, 0},
       false},
      {"the snapshot's digest at another length",
       1,
       1301,
       {7, 8},
       {0, 0},
       false},
      {"no snapshot", 0, 0, {0, 0}, {0, 0}, false},
      {"an earlier result", 3, 1000, {0, 100}, {0, 0}, true},
      {"the last earlier result", 4, 1007, {7, 107}, {0, 0}, true},
      {"an earlier result's digest at another length",
       4,
       1001,
       {0, 100},
       {0, 0},
       false},
      {"the new contents",
       4,
       1812,
       {0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL},
       {0, 0},
       false},
  };
  for (const StartCase& c : cases) {
    const ChangeSeal seal = sample_seal(SEAL_CASES[c.seal]);
    EXPECT_EQ(c.named, seal_names_start(seal, c.length, c.digest, c.records))
        << c.name;
  }
}

// Kind and length are compared only where the result is a record; elsewhere the zeros are fillers.
struct HeaderStep {
  HeaderRead result;
  std::uint8_t kind;
  std::uint16_t length;
};

struct ReadCase {
  const char* name;
  Bytes file;
  std::vector<HeaderStep> steps;
};

// No data bytes stand between the headers, not even after a replace of 188 bytes:
// read_change_header takes three bytes and leaves skipping data to its caller. It also passes
// unknown kinds and lengths over 512 on unjudged. No bytes left is the end of the file, one or two
// are a header cut short.
const std::vector<ReadCase>& read_cases() {
  static const std::vector<ReadCase> cases = {
      {"empty file", {}, {{HeaderRead::end_of_file, 0, 0}}},
      {"keep, full block",
       {0x03, 0x00, 0x02},
       {{HeaderRead::record, 3, 512}, {HeaderRead::end_of_file, 0, 0}}},
      {"end",
       {0x09, 0x00, 0x00},
       {{HeaderRead::record, 9, 0}, {HeaderRead::end_of_file, 0, 0}}},
      {"length low byte first",
       {0x02, 0xBC, 0x00, 0x01, 0x14, 0x01},
       {{HeaderRead::record, 2, 188},
        {HeaderRead::record, 1, 276},
        {HeaderRead::end_of_file, 0, 0}}},
      {"unknown kind, all bits set",
       {0x05, 0xFF, 0xFF, 0x03, 0x00, 0x02},
       {{HeaderRead::record, 5, 0xFFFF},
        {HeaderRead::record, 3, 512},
        {HeaderRead::end_of_file, 0, 0}}},
      {"one byte", {0x03}, {{HeaderRead::cut_short, 0, 0}}},
      {"two bytes", {0x03, 0x00}, {{HeaderRead::cut_short, 0, 0}}},
      {"cut after a whole header",
       {0x03, 0x00, 0x02, 0x03, 0x00},
       {{HeaderRead::record, 3, 512}, {HeaderRead::cut_short, 0, 0}}},
  };
  return cases;
}

TEST(ReadChangeHeader, ResultsOverAFile) {
  for (const ReadCase& c : read_cases()) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    // The whole file is written before the reader starts, which works because it is a few bytes.
    // The write end is then closed so that the reader meets an end of file.
    ASSERT_EQ(static_cast<ssize_t>(c.file.size()),
              ::write(fds[1], c.file.data(), c.file.size()));
    ::close(fds[1]);
    auto reader = std::make_unique<BlockReader>();
    reader_start(*reader, platform::Handle{fds[0]});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const HeaderStep& step = c.steps[i];
      // Cleared for each step, so that values left from the header before cannot pass for a fresh
      // read.
      ChangeHeader header{0, 0};
      EXPECT_EQ(step.result, read_change_header(*reader, header))
          << c.name << ", header " << i;
      if (step.result == HeaderRead::record) {
        EXPECT_EQ(step.kind, header.kind) << c.name << ", header " << i;
        EXPECT_EQ(step.length, header.length) << c.name << ", header " << i;
      }
    }
    ::close(fds[0]);
  }
}

TEST(ReadChangeHeader, ReadErrorIsFailed) {
  // A directory opens for reading, but reading it fails.
  std::string dir = std::filesystem::temp_directory_path().string();
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, fd);
  auto reader = std::make_unique<BlockReader>();
  reader_start(*reader, platform::Handle{fd});
  ChangeHeader header{0, 0};
  // A read error must not look like the end of the file or a header cut short.
  EXPECT_EQ(HeaderRead::failed, read_change_header(*reader, header));
  ::close(fd);
}

}  // namespace
