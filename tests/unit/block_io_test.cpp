#include "common/block_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/platform/platform.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The tests rely on equal arguments giving equal bytes, as they call this again to get the
// expected content. Different seeds keep the bytes of one piece from passing for those of another.
Bytes pattern(std::size_t size, unsigned seed) {
  const std::string bytes = talvo_test::pattern_bytes(size, seed);
  return Bytes(bytes.begin(), bytes.end());
}

class BlockIoTest : public testing::Test {
 protected:
  std::string path(const char* name) const { return (dir_ / name).string(); }

  void write_file(const char* name, const Bytes& bytes) const {
    // Truncating keeps an existing file's inode, so a stream already open on it sees the new
    // content. The file closes on return, before the caller opens it.
    std::ofstream file(dir_ / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  // A file that cannot be opened comes back as no bytes, the same as an empty one.
  Bytes read_file(const char* name) const {
    std::ifstream file(dir_ / name, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(file), {}};
    return {text.begin(), text.end()};
  }

  talvo_test::TempDir dir_;
  std::unique_ptr<BlockReader> reader = std::make_unique<BlockReader>();
  std::unique_ptr<BlockWriter> writer = std::make_unique<BlockWriter>();
};

struct ReadCase {
  std::size_t file_size;
  // Must not be empty, as the turn is taken modulo its size. Each request must be at least 1, or
  // the loop would never see a short read, and at most IO_CHUNK + 1, the size of the test's
  // buffer.
  std::vector<std::size_t> requests;  // used in turn until the file ends
};

// The sizes sit on and around the edges. A file of 1000 bytes read by 512 gives 512, then 488; one
// of exactly 512 gives 512, then 0. With requests of IO_CHUNK - 1 the second one straddles the
// offset IO_CHUNK, and IO_CHUNK + 1 asks for more than a chunk at once.
const std::vector<ReadCase>& read_cases() {
  static const std::vector<ReadCase> cases = {
      {0, {512}},
      {1, {512}},
      {512, {512}},
      {1000, {512}},
      {IO_CHUNK, {512}},
      {IO_CHUNK + 1, {512}},
      {3 * IO_CHUNK + 5, {512}},
      {2 * IO_CHUNK + 777, {3}},
      {2 * IO_CHUNK + 777, {7, 512, 4099, 1}},
      {2 * IO_CHUNK + 777, {IO_CHUNK - 1}},
      {2 * IO_CHUNK + 777, {IO_CHUNK + 1, 5}},
  };
  return cases;
}

TEST_F(BlockIoTest, ReaderHandsExactSizesAcrossChunks) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(testing::Message() << "file of " << c.file_size << " bytes, "
                                    << "first request " << c.requests[0]);
    const Bytes file = pattern(c.file_size, 1);
    write_file("data", file);
    platform::Stream* stream =
        platform::open_stream(path("data").c_str(), "rb");
    ASSERT_NE(nullptr, stream);
    reader_start(*reader, platform::handle_of(stream));

    Bytes got;
    Bytes buffer(IO_CHUNK + 1);
    for (std::size_t turn = 0;; ++turn) {
      std::size_t want = c.requests[turn % c.requests.size()];
      std::size_t left = file.size() - got.size();
      int n = read_bytes(*reader, {buffer.data(), want});
      // Short only where the file ends.
      ASSERT_EQ(static_cast<int>(std::min(want, left)), n) << "read " << turn;
      // The assertion above has ruled out -1 here, which would make the range run backwards.
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
      // A full read does not prove that more follows, so a file ending exactly on a request takes
      // one more turn, which returns 0.
      if (static_cast<std::size_t>(n) < want) break;
    }
    EXPECT_EQ(file, got);
    EXPECT_EQ(0, read_bytes(*reader, {buffer.data(), 512}));
    platform::close_stream(stream);
  }
}

TEST_F(BlockIoTest, ReaderFillsRequestsFromShortReads) {
  // A pipe hands over whatever has been written so far; the reader must still
  // give whole requests until the end.
  const Bytes data = pattern(20000, 2);
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  // Writing from a second thread lets data arrive while the reader is already asking. The first
  // block of 512 takes 13 whole pieces of 37 and 31 bytes of the next. The write end has to be
  // closed when done, or the reader would wait for more bytes forever.
  std::thread feeder([&] {
    for (std::size_t at = 0; at < data.size(); at += 37) {
      std::size_t n = std::min<std::size_t>(37, data.size() - at);
      if (::write(fds[1], data.data() + at, n) != static_cast<ssize_t>(n))
        break;
    }
    ::close(fds[1]);
  });
  reader_start(*reader, platform::Handle{fds[0]});
  Bytes got;
  std::uint8_t block[512];
  int n;
  while ((n = read_bytes(*reader, block)) == 512)
    got.insert(got.end(), block, block + n);
  feeder.join();
  // 20000 bytes are 39 blocks of 512 and a last one of 32.
  EXPECT_EQ(static_cast<int>(data.size() % 512), n);
  // The loop also ends on 0 or -1, and neither leaves bytes to take.
  if (n > 0) got.insert(got.end(), block, block + n);
  EXPECT_EQ(data, got);
  ::close(fds[0]);
}

TEST_F(BlockIoTest, ReaderReportsReadError) {
  // A directory opens for reading, but reading it fails. The platform layer
  // opens regular files only, so it is opened here.
  int fd = ::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, fd);
  reader_start(*reader, platform::Handle{fd});
  std::uint8_t block[512];
  // An error gives -1, apart from the 0 of a normal end, so a failed read cannot pass for an empty
  // file.
  EXPECT_EQ(-1, read_bytes(*reader, block));
  EXPECT_EQ(-1, read_bytes(*reader, block));  // and stays failed
  ::close(fd);
}

// A reader of a file that must not change gives the bytes the file held at
// the start, however it grows, and tells whether anything changed: bytes
// added, or a byte rewritten in place (shown by the modification time, set
// well in the past first so that any write moves it), also where the writer
// puts the modification time back afterwards, as touch -d or rsync -t do:
// after a byte rewritten, or after the file was cut and grown again to the
// same size.
TEST_F(BlockIoTest, UnchangingReaderStopsAtTheFirstLengthAndSeesChanges) {
  enum class Change {
    none,
    appended,
    rewritten,
    truncated,
    rewritten_time_set_back,
    regrown_time_set_back
  };
  // A new kind of change must be listed here as well to be tested. The trace prints its number, so
  // 4 is rewritten_time_set_back.
  const Change changes[] = {Change::none,
                            Change::appended,
                            Change::rewritten,
                            Change::truncated,
                            Change::rewritten_time_set_back,
                            Change::regrown_time_set_back};
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, IO_CHUNK + 3}) {
    for (Change change : changes) {
      // Cutting an empty file changes nothing.
      if (size == 0 && (change == Change::truncated ||
                        change == Change::regrown_time_set_back))
        continue;
      SCOPED_TRACE(testing::Message()
                   << size << " bytes, change " << static_cast<int>(change));
      const Bytes file = pattern(size, 9);
      write_file("data", file);
      const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(0, ::utimensat(AT_FDCWD, path("data").c_str(), past, 0));
      // utimensat has itself just moved the status change time to the present. The reader should
      // start only when a later change would get a different stamp, since two cases below leave no
      // other trace.
      talvo_test::wait_past_change_time(path("data"));
      platform::Stream* stream =
          platform::open_stream(path("data").c_str(), "rb");
      ASSERT_NE(nullptr, stream);
      // The start has to come before the change, as it records the state that later ones are
      // compared with.
      ASSERT_TRUE(
          reader_start_unchanging(*reader, platform::handle_of(stream)));
      if (change == Change::appended) {
        std::ofstream more(path("data"), std::ios::binary | std::ios::app);
        more << "more bytes";
      } else if (change == Change::rewritten) {
        // Opening for both reading and writing keeps the content; for writing alone it would empty
        // the file. One byte at offset 0 is replaced, so the size stays, except that an empty file
        // grows to 1.
        std::fstream same(path("data"),
                          std::ios::binary | std::ios::in | std::ios::out);
        same.put('x');
      } else if (change == Change::truncated) {
        ASSERT_EQ(0, ::truncate(path("data").c_str(), 0));
      } else if (change == Change::rewritten_time_set_back) {
        {
          // The inner block closes the stream first. A byte flushed after the time was put back
          // would move it again.
          std::fstream same(path("data"),
                            std::ios::binary | std::ios::in | std::ios::out);
          same.put('x');
        }
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path("data").c_str(), past, 0));
      } else if (change == Change::regrown_time_set_back) {
        ASSERT_EQ(0, ::truncate(path("data").c_str(), 0));
        // Same inode and same size, but other bytes, so with the modification time put back only
        // the status change time differs.
        write_file("data", pattern(size, 10));
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path("data").c_str(), past, 0));
      }
      Bytes got;
      std::uint8_t block[512];
      int n;
      while ((n = read_bytes(*reader, block)) > 0)
        got.insert(got.end(), block, block + n);
      // A file cut short also ends with 0, not an error, so the caller learns of it only by asking
      // for changes.
      EXPECT_EQ(0, n);
      // Only here are the first bytes untouched. With 1000 bytes and 10 appended, the reader must
      // still give the first 1000.
      if (change == Change::none || change == Change::appended) {
        EXPECT_EQ(file, got);
      }
      EXPECT_EQ(change != Change::none, reader_saw_change(*reader));
      platform::close_stream(stream);
    }
  }
}

// A rewrite within the same second shows only in the nanoseconds: a state
// that differs from the one at the opening in any one field, if only by a
// nanosecond, is a change.
TEST_F(BlockIoTest, UnchangingReaderTakesANanosecondForAChange) {
  write_file("data", pattern(1000, 11));
  platform::Stream* stream = platform::open_stream(path("data").c_str(), "rb");
  ASSERT_NE(nullptr, stream);
  const struct {
    const char* field;
    // Flipping the lowest bit of the nanoseconds moves them by one and keeps them in range:
    // 999999999 becomes 999999998, where adding one would overflow into a full second.
    void (*nudge)(platform::FileState&);
  } cases[] = {
      {"none", [](platform::FileState&) {}},
      {"size", [](platform::FileState& s) { ++s.size; }},
      {"inode", [](platform::FileState& s) { ++s.inode; }},
      {"modification seconds", [](platform::FileState& s) { ++s.modified_s; }},
      {"modification nanoseconds",
       [](platform::FileState& s) { s.modified_ns ^= 1; }},
      {"status change seconds", [](platform::FileState& s) { ++s.changed_s; }},
      {"status change nanoseconds",
       [](platform::FileState& s) { s.changed_ns ^= 1; }},
  };
  for (const auto& c : cases) {
    // Each case starts afresh, so that the opening state is recorded anew and nudges do not add
    // up.
    ASSERT_TRUE(reader_start_unchanging(*reader, platform::handle_of(stream)));
    // The file stays as it is and the remembered state is altered instead, which allows a
    // difference in exactly one field.
    c.nudge(reader->opened);
    EXPECT_EQ(std::string(c.field) != "none", reader_saw_change(*reader))
        << c.field;
  }
  platform::close_stream(stream);
}

TEST_F(BlockIoTest, WriterWritesEverythingInOrder) {
  // With IO_CHUNK - 1, 2, 3 the second piece fills the chunk with its first byte and carries one
  // over, leaving 4 bytes for the flush. The empty list checks that a flush with nothing written
  // succeeds.
  const std::vector<std::vector<std::size_t>> piece_lists = {
      {},
      {1},
      {512, 512, 1},
      {IO_CHUNK},
      {IO_CHUNK - 1, 2, 3},
      {1, 511, IO_CHUNK - 1, 2, IO_CHUNK, 3, 5000},
      {3 * IO_CHUNK + 17},
  };
  for (const std::vector<std::size_t>& pieces : piece_lists) {
    SCOPED_TRACE(testing::Message() << pieces.size() << " pieces");
    platform::Stream* stream = platform::open_stream(path("out").c_str(), "wb");
    ASSERT_NE(nullptr, stream);
    writer_start(*writer, platform::handle_of(stream));
    Bytes expected;
    unsigned seed = 10;
    for (std::size_t size : pieces) {
      // A seed of its own for each piece makes swapped or repeated pieces show.
      Bytes piece = pattern(size, ++seed);
      write_bytes(*writer, piece);
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(writer_flush(*writer));
    EXPECT_FALSE(writer->failed);
    EXPECT_TRUE(platform::close_stream(stream));
    EXPECT_EQ(expected, read_file("out"));
  }
}

struct FailCase {
  const char* name;
  std::size_t size;
};

constexpr FailCase FAIL_CASES[] = {
    {"small write, failure at flush", 10},
    {"full chunk, failure before flush", IO_CHUNK},
    {"more than a chunk", IO_CHUNK + 10},
};

TEST_F(BlockIoTest, WriterFailsOnAFullDevice) {
  for (const FailCase& c : FAIL_CASES) {
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_LE(0, fd) << c.name;
    writer_start(*writer, platform::Handle{fd});
    // Ten bytes only wait in the buffer, so no failure can show before the flush.
    write_bytes(*writer, pattern(c.size, 3));
    // A whole chunk goes out at once, so its failure shows already.
    EXPECT_EQ(c.size >= IO_CHUNK, writer->failed) << c.name;
    EXPECT_FALSE(writer_flush(*writer)) << c.name;
    EXPECT_TRUE(writer->failed) << c.name;
    // The failure stays, also over later writes that have nowhere to go.
    write_bytes(*writer, pattern(5, 4));
    EXPECT_FALSE(writer_flush(*writer)) << c.name;
    ::close(fd);
  }
}

TEST_F(BlockIoTest, WriterFailsOnAReadOnlyHandle) {
  write_file("in", pattern(100, 5));
  platform::Stream* stream = platform::open_stream(path("in").c_str(), "rb");
  ASSERT_NE(nullptr, stream);
  writer_start(*writer, platform::handle_of(stream));
  write_bytes(*writer, pattern(512, 6));
  EXPECT_FALSE(writer_flush(*writer));
  EXPECT_TRUE(writer->failed);
  platform::close_stream(stream);
  // The refused write must leave the file's own bytes alone.
  EXPECT_EQ(pattern(100, 5), read_file("in"));
}

TEST_F(BlockIoTest, WriterStartClearsAnEarlierFailure) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_LE(0, full);
  writer_start(*writer, platform::Handle{full});
  write_bytes(*writer, pattern(10, 7));
  EXPECT_FALSE(writer_flush(*writer));
  ::close(full);

  platform::Stream* stream = platform::open_stream(path("out").c_str(), "wb");
  ASSERT_NE(nullptr, stream);
  writer_start(*writer, platform::handle_of(stream));
  // Another seed than for the full device: if the start kept the 10 bytes that never got out, they
  // would turn up in this file.
  write_bytes(*writer, pattern(10, 8));
  EXPECT_TRUE(writer_flush(*writer));
  platform::close_stream(stream);
  EXPECT_EQ(pattern(10, 8), read_file("out"));
}

// Written ahead, on a thread of its own past AHEAD_FROM bytes: the same
// bytes in the same places, runs of zeros left holes where asked, and the
// progress known written never past what was queued before the chunk.
TEST_F(BlockIoTest, WriterWrittenAheadWritesEverythingInOrder) {
  for (bool holes : {false, true}) {
    SCOPED_TRACE(holes ? "holes" : "no holes");
    platform::Stream* stream = platform::open_stream(path("out").c_str(), "wb");
    ASSERT_NE(nullptr, stream);
    writer_start(*writer, platform::handle_of(stream));
    writer->holes = holes;
    writer->ahead = true;
    Bytes expected;
    unsigned seed = 20;
    for (std::size_t piece = 0; expected.size() < 80 * IO_CHUNK; ++piece) {
      // Some pieces of zeros, whole chunks of them among them.
      Bytes bytes = piece % 5 == 3
                        ? Bytes(2 * IO_CHUNK + 4096)
                        : pattern(1000 + piece * 997 % 70000, ++seed);
      write_bytes(*writer, bytes);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      writer->progress = expected.size();
      EXPECT_LE(writer_written_progress(*writer), expected.size());
    }
    EXPECT_TRUE(writer_flush(*writer));
    EXPECT_EQ(expected.size(), writer_written_progress(*writer));
    EXPECT_TRUE(platform::close_stream(stream));
    EXPECT_EQ(expected, read_file("out"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path("out").c_str(), &st));
    const auto on_disk = static_cast<std::size_t>(st.st_blocks) * 512;
    if (holes) {
      EXPECT_LT(on_disk + 20 * IO_CHUNK, expected.size());
    }
  }
}

}  // namespace
