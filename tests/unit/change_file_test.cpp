#include "common/change_file.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Bytes read_all(int fd) {
  Bytes out;
  std::uint8_t buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.insert(out.end(), buffer, buffer + n);
  return out;
}

// Runs the writer over a pipe and hands back what came out of it.
class WriterPipe {
 public:
  WriterPipe() {
    EXPECT_EQ(0, ::pipe(fds_));
    writer_start(*writer, platform::Handle{fds_[1]});
  }
  ~WriterPipe() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    ::close(fds_[0]);
  }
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

struct WriteCase {
  const char* name;
  std::uint8_t kind;
  std::uint16_t length;
  Bytes expected;
  std::int16_t changed;
};

std::vector<WriteCase> write_cases() {
  const Bytes data = pattern(512);
  return {
      {"append, 3 bytes", CHG_APPEND, 3,
       concat({0x01, 0x03, 0x00}, Bytes(data.begin(), data.begin() + 3)), 1},
      {"replace, full block", CHG_REPLACE, 512,
       concat({0x02, 0x00, 0x02}, data), 1},
      {"replace, 188 bytes", CHG_REPLACE, 188,
       concat({0x02, 0xBC, 0x00}, Bytes(data.begin(), data.begin() + 188)), 1},
      {"keep, full block", CHG_KEEP, 512, {0x03, 0x00, 0x02}, 0},
      {"keep, 276 bytes", CHG_KEEP, 276, {0x03, 0x14, 0x01}, 0},
      // The extractor marks the change of a CHG_END itself.
      {"end", CHG_END, 0, {0x09, 0x00, 0x00}, 0},
  };
}

TEST(WriteChangeRecord, BytesAndTotalsPerKind) {
  const Bytes data = pattern(512);
  for (const WriteCase& c : write_cases()) {
    WriterPipe pipe;
    ExtractTotals totals{1000, 100, 0};
    // Data is at hand for every kind; only kinds 1 and 2 may write it.
    write_change_record(*pipe.writer, c.kind, c.length, data.data(), totals);
    EXPECT_EQ(c.expected, pipe.finish()) << c.name;
    EXPECT_EQ(1000, totals.bytes_read) << c.name;
    EXPECT_EQ(100 + static_cast<std::int64_t>(c.expected.size()),
              totals.bytes_written)
        << c.name;
    EXPECT_EQ(c.changed, totals.changed) << c.name;
  }
}

TEST(WriteChangeRecord, KeepLeavesEarlierChangeMarked) {
  WriterPipe pipe;
  ExtractTotals totals{0, 0, 1};
  write_change_record(*pipe.writer, CHG_KEEP, 512, nullptr, totals);
  EXPECT_EQ(1, totals.changed);
  EXPECT_EQ((Bytes{0x03, 0x00, 0x02}), pipe.finish());
}

TEST(WriteChangeRecord, RecordsFollowBackToBack) {
  // A file of 1,812 bytes against a check file of 1,300: keep, two
  // replacements, one appended block.
  const Bytes data = pattern(512);
  WriterPipe pipe;
  ExtractTotals totals{0, 0, 0};
  write_change_record(*pipe.writer, CHG_KEEP, 512, nullptr, totals);
  write_change_record(*pipe.writer, CHG_REPLACE, 512, data.data(), totals);
  write_change_record(*pipe.writer, CHG_REPLACE, 512, data.data(), totals);
  write_change_record(*pipe.writer, CHG_APPEND, 276, data.data(), totals);
  Bytes out = pipe.finish();

  Bytes expected{0x03, 0x00, 0x02};
  expected = concat(concat(expected, {0x02, 0x00, 0x02}), data);
  expected = concat(concat(expected, {0x02, 0x00, 0x02}), data);
  expected = concat(concat(expected, {0x01, 0x14, 0x01}),
                    Bytes(data.begin(), data.begin() + 276));
  EXPECT_EQ(1312U, out.size());
  EXPECT_EQ(expected, out);
  EXPECT_EQ(1312, totals.bytes_written);
  EXPECT_EQ(1, totals.changed);
}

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
  platform::Stream* stream = platform::open_stream(dir.c_str(), "rb");
  ASSERT_NE(nullptr, stream);
  auto reader = std::make_unique<BlockReader>();
  reader_start(*reader, platform::handle_of(stream));
  ChangeHeader header{0, 0};
  EXPECT_EQ(HeaderRead::failed, read_change_header(*reader, header));
  platform::close_stream(stream);
}

}  // namespace
