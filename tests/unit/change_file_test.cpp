/*
 * Pins down the bytes of a change file in both directions. Records go through a BlockWriter into a
 * pipe and are compared with literal byte arrays; headers go the other way, from literal bytes in
 * a pipe through a BlockReader. The seal tests need no pipe and work on plain buffers of SEAL_SIZE
 * bytes. Writing and reading happen in one thread, so a test must finish writing and close the
 * write end before it reads, and its data must fit into the pipe's buffer.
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

// Byte i is i * 7 + 3 cut to eight bits: 3, 10, 17 and so on. As 7 is odd, 256 neighbouring bytes
// all differ and then the run repeats, so data written from a slightly wrong offset does not
// compare equal.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// Takes head by value and grows that copy, so the caller's vector stays as it was.
Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The conversion from char wraps modulo 256, so 0xBC arrives as 0xBC even where char is signed.
Bytes read_all(int fd) {
  const std::string bytes = talvo_test::read_all(fd);
  return Bytes(bytes.begin(), bytes.end());
}

// Runs the writer over a pipe and hands back what came out of it.
class WriterPipe {
 public:
  WriterPipe() {
    EXPECT_EQ(0, ::pipe(fds_));
    writer_start(*writer, platform::Handle{fds_[1]});
  }
  // After finish() the write end is marked -1 and is skipped here. Closing the same number twice
  // could hit a descriptor opened in between.
  ~WriterPipe() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    ::close(fds_[0]);
  }
  Bytes finish() {
    // The order matters: flush hands the buffered bytes to the pipe, and closing the write end
    // lets the reader see an end of file. With the write end still open, reading to the end would
    // block forever. The writer has no open descriptor afterwards, so finish() is called once,
    // after the last record.
    EXPECT_TRUE(writer_flush(*writer));
    ::close(fds_[1]);
    fds_[1] = -1;
    return read_all(fds_[0]);
  }
  std::unique_ptr<BlockWriter> writer = std::make_unique<BlockWriter>();

 private:
  int fds_[2] = {-1, -1};
};

// One call of write_change_record; expected is the whole record: kind, length in two bytes, then
// the data if the kind carries any.
struct WriteCase {
  const char* name;
  std::uint8_t kind;
  std::uint16_t length;
  Bytes expected;
};

std::vector<WriteCase> write_cases() {
  const Bytes data = pattern(512);
  // Lengths are stored low byte first: 188 = 0x00BC gives BC 00, 276 = 0x0114 gives 14 01, and 512
  // = 0x0200 gives 00 02. In the sealed record the same two bytes carry the version instead of a
  // length.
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
      {"sealed", CHG_SEALED, SEAL_VERSION, {0x53, 0x01, 0x00}},
  };
}

TEST(WriteChangeRecord, BytesPerKind) {
  const Bytes data = pattern(512);
  for (const WriteCase& c : write_cases()) {
    // A new pipe for each case, so the comparison sees one record and nothing left from the case
    // before.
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
  // A keep record carries no data, so a null pointer is a valid argument here.
  write_change_record(*pipe.writer, CHG_KEEP, 512, nullptr);
  write_change_record(*pipe.writer, CHG_REPLACE, 512, data.data());
  write_change_record(*pipe.writer, CHG_REPLACE, 512, data.data());
  // Three full blocks cover 1,536 bytes of the file; the remaining 1,812 - 1,536 = 276 are the
  // last record.
  write_change_record(*pipe.writer, CHG_APPEND, 276, data.data());
  Bytes out = pipe.finish();

  Bytes expected{0x03, 0x00, 0x02};
  expected = concat(concat(expected, {0x02, 0x00, 0x02}), data);
  expected = concat(concat(expected, {0x02, 0x00, 0x02}), data);
  expected = concat(concat(expected, {0x01, 0x14, 0x01}),
                    Bytes(data.begin(), data.begin() + 276));
  // One bare header of 3 bytes, two records of 3 + 512 and one of 3 + 276 make 1,312.
  EXPECT_EQ(1312U, out.size());
  EXPECT_EQ(expected, out);
}

// Without a snapshot its length and digest are zero. The other fields hold values that differ from
// each other, so two fields swapped in the encoding would show.
ChangeSeal sample_seal(bool has_snapshot) {
  return ChangeSeal{1812,
                    {0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL},
                    has_snapshot,
                    has_snapshot ? 1300U : 0U,
                    has_snapshot ? Digest128{7, 8} : Digest128{0, 0},
                    {0x1111111111111111ULL, 0x2222222222222222ULL}};
}

TEST(ChangeSealBytes, RoundTripAndLayout) {
  for (bool has_snapshot : {false, true}) {
    ChangeSeal seal = sample_seal(has_snapshot);
    std::uint8_t bytes[SEAL_SIZE];
    encode_seal(seal, bytes);
    // Four letters, then the version in bytes 4 and 5, low byte first.
    EXPECT_EQ(0, std::memcmp(bytes, "SEAL\x01\x00", 6));
    EXPECT_EQ(has_snapshot ? 1 : 0, bytes[6]);
    // The new length, low byte first: 1812 = 0x0714.
    EXPECT_EQ(0x14, bytes[8]);
    EXPECT_EQ(0x07, bytes[9]);
    // The new digest starts at byte 16 with the low byte of its first half, 0x0123456789ABCDEF.
    EXPECT_EQ(0xEF, bytes[16]);
    // Starts out all zero, so in the run without a snapshot the snapshot fields match even if left
    // untouched; the run with one shows that they are decoded.
    ChangeSeal back{};
    ASSERT_TRUE(decode_seal(bytes, back)) << has_snapshot;
    EXPECT_EQ(seal.new_length, back.new_length);
    EXPECT_EQ(seal.new_digest, back.new_digest);
    EXPECT_EQ(seal.has_snapshot, back.has_snapshot);
    EXPECT_EQ(seal.snapshot_length, back.snapshot_length);
    EXPECT_EQ(seal.snapshot, back.snapshot);
    EXPECT_EQ(seal.change_digest, back.change_digest);
  }
}

TEST(ChangeSealBytes, AnyFlippedBitIsRefused) {
  std::uint8_t good[SEAL_SIZE];
  encode_seal(sample_seal(true), good);
  for (std::size_t at = 0; at < SEAL_SIZE; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::uint8_t bytes[SEAL_SIZE];
      // Every round starts from the good seal again, so exactly one bit is wrong. The loop also
      // reaches bytes that hold no field and the stored check itself.
      std::memcpy(bytes, good, SEAL_SIZE);
      bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ (1 << bit));
      ChangeSeal back{};
      EXPECT_FALSE(decode_seal(bytes, back)) << "byte " << at << " bit " << bit;
    }
  }
}

// A seal of a later version, whole, is told from a damaged one: only the
// first is "made by a newer version".
TEST(ChangeSealBytes, NewerVersionIsToldFromDamage) {
  std::uint8_t bytes[SEAL_SIZE];
  encode_seal(sample_seal(true), bytes);
  EXPECT_FALSE(is_newer_seal(bytes)) << "this version";
  bytes[4] = 2;  // version 2, the seal's check put right again
  // The check is the block digest of the first 72 bytes, stored right behind them. Without
  // renewing it the changed version byte would look like damage, and is_newer_seal would say no.
  put_le64(bytes + 72, block_digest(std::span<const std::uint8_t>(bytes, 72)));
  ChangeSeal back{};
  EXPECT_FALSE(decode_seal(bytes, back));
  EXPECT_TRUE(is_newer_seal(bytes));
  // Byte 20 lies inside the new digest. The check is not renewed this time, so a version of 2
  // alone must not be enough.
  bytes[20] = static_cast<std::uint8_t>(bytes[20] ^ 1);
  EXPECT_FALSE(is_newer_seal(bytes)) << "damaged";
}

// What one call of read_change_header must give; kind and length are compared only when the result
// is a record.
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

const std::vector<ReadCase>& read_cases() {
  // Headers follow each other directly, even behind kinds 1 and 2, because read_change_header
  // takes three bytes and leaves any data to its caller. It does not judge the values either: kind
  // 5 with length 0xFFFF is still a record.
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
    // The few bytes fit into the pipe at once, so this write cannot block although nobody reads
    // yet. Closing the write end afterwards turns the end of the bytes into an end of file.
    ASSERT_EQ(static_cast<ssize_t>(c.file.size()),
              ::write(fds[1], c.file.data(), c.file.size()));
    ::close(fds[1]);
    auto reader = std::make_unique<BlockReader>();
    reader_start(*reader, platform::Handle{fds[0]});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const HeaderStep& step = c.steps[i];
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
  // A failed read must stay distinct from end_of_file and cut_short, which say something about the
  // file's contents.
  EXPECT_EQ(HeaderRead::failed, read_change_header(*reader, header));
  ::close(fd);
}

}  // namespace
