#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/support/harness.h"

// The whole road: register on side A, copy across to side B, change on A,
// extract, carry the change files, apply on B; then B holds A's bytes.
namespace {

using talvo_test::marks;
using talvo_test::pattern_bytes;
using talvo_test::processing;

namespace fs = std::filesystem;
using talvo_test::banner;
using talvo_test::run_program;
using talvo_test::RunResult;
using talvo_test::same_bytes;
using talvo_test::TempDir;
using talvo_test::TITLE01;
using talvo_test::TITLE02;
using talvo_test::TITLE03;

constexpr std::size_t BLOCK = 512;

std::size_t blocks_of(std::size_t size) { return (size + BLOCK - 1) / BLOCK; }

std::string working_name(std::size_t slot, const char* extension) {
  char digits[3] = {static_cast<char>('0' + slot / 10 % 10),
                    static_cast<char>('0' + slot % 10), '\0'};
  return std::string("VESKOR") + digits + extension;
}

// Size of the change file that turns old into now, worked out from the bytes
// themselves: a header per block of now, the bytes of every block that is new
// or differs, and one end record when blocks were lost.
std::size_t change_size(const std::string& old, const std::string& now) {
  const std::size_t old_blocks = blocks_of(old.size());
  const std::size_t new_blocks = blocks_of(now.size());
  std::size_t total = 0;
  for (std::size_t k = 0; k < new_blocks; ++k) {
    std::string block = now.substr(k * BLOCK, BLOCK);
    total += 3;
    if (k >= old_blocks || old.substr(k * BLOCK, BLOCK) != block)
      total += block.size();
  }
  if (old_blocks > new_blocks) total += 3;
  return total;
}

// TALVO03 turns the mark once per record, the end record included.
// Records of a sealed change file: the announcement, one per block, and
// CHG_END.
std::size_t record_count(const std::string& now) {
  return 1 + blocks_of(now.size()) + 1;
}

std::string result_line(const std::string& name, const std::string& old,
                        const std::string& now) {
  std::string field = name.substr(0, 11);
  field.resize(11, ' ');
  if (old == now) return "\r" + field + "  No change!" + std::string(39, ' ');
  const long long read = static_cast<long long>(now.size());
  const long long written = static_cast<long long>(change_size(old, now));
  char line[128];
  if (read == 0)
    std::snprintf(line, sizeof line, "\r%s  %8lld  ->  %8lld  (emptied)",
                  field.c_str(), read, written);
  else
    std::snprintf(line, sizeof line, "\r%s  %8lld  ->  %8lld  (%6.2f%%)",
                  field.c_str(), read, written,
                  static_cast<double>(written - read) * 100.0 /
                      static_cast<double>(read));
  return line;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename() != talvo_test::LOCK_FILE)
      names.insert(entry.path().filename().string());
  return names;
}

void copy_over(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

enum class Mode { single, all };

// Side A, where the files change, and side B, which holds the copy. The road
// keeps what each file held when it was last registered (B's copy) and what
// it holds on A now, and checks every run against them.
class Road {
 public:
  // Registers a new file on A by name and copies it with the register to B.
  void add(const std::string& name, const std::string& bytes) {
    a_.write(name, bytes);
    expect_run(run_program(talvo_test::talvo01(), a_.path(), {name}),
               banner(TITLE01) + "\n'" + name + "' is added to the Register." +
                   processing(name, blocks_of(bytes.size())) + "\n",
               "", "TALVO01 " + name);
    names_.push_back(name);
    base_[name] = bytes;
    now_[name] = bytes;
    note_[name] = "registered";
    copy_over(a_ / name, b_ / name);
    copy_over(a_ / "VESKOR.REG", b_ / "VESKOR.REG");
  }

  // New contents on A; the note tells the failure messages what was done.
  void edit(const std::string& name, const std::string& bytes,
            const std::string& note) {
    a_.write(name, bytes);
    now_[name] = bytes;
    note_[name] = note;
  }

  // Takes up a change another program made to the file on A.
  void take(const std::string& name, const std::string& note) {
    now_[name] = a_.read(name);
    note_[name] = note;
  }

  // TALVO02 on A, the change files to B, TALVO03 on B; then both sides agree.
  void travel(Mode mode) {
    extract(mode);
    for (std::size_t slot = 0; slot < names_.size(); ++slot) {
      const std::string chg = working_name(slot, ".CHG");
      if (a_.exists(chg)) copy_over(a_ / chg, b_ / chg);
    }
    apply(mode);
    compare();
  }

  // The next snapshot on A (TALVO01 ALL). B removes its old files, without
  // which no further change applies, and the change files it has applied:
  // a change file fits only the contents it was made from.
  void next_round() {
    std::string out = banner(TITLE01);
    for (const std::string& name : names_)
      out += processing(name, blocks_of(now_[name].size()));
    expect_run(run_program(talvo_test::talvo01(), a_.path(), {"ALL"}),
               out + "\n", "", "TALVO01 ALL");
    EXPECT_EQ(a_.read("VESKOR.REG"), b_.read("VESKOR.REG"))
        << "TALVO01 ALL changed the register";
    for (std::size_t slot = 0; slot < names_.size(); ++slot) {
      fs::remove(b_ / working_name(slot, ".OLD"));
      fs::remove(b_ / working_name(slot, ".CHG"));
    }
    base_ = now_;
    for (auto& [name, note] : note_) note = "untouched";
    // The snapshot starts a new list of results.
    results_.clear();
  }

  const TempDir& a() const { return a_; }
  const TempDir& b() const { return b_; }
  const std::vector<std::string>& names() const { return names_; }
  const std::string& now(const std::string& name) { return now_[name]; }

 private:
  bool changed(const std::string& name) { return base_[name] != now_[name]; }

  std::string about(const std::string& name) {
    return "file " + name + " (" + note_[name] + ", " +
           std::to_string(base_[name].size()) + " -> " +
           std::to_string(now_[name].size()) + " bytes)";
  }

  void extract(Mode mode) {
    std::string all_out = banner(TITLE02);
    for (const std::string& name : names_) {
      std::string part = processing(name, blocks_of(now_[name].size())) +
                         result_line(name, base_[name], now_[name]);
      if (changed(name)) results_.insert(name);
      if (mode == Mode::single)
        expect_run(run_program(talvo_test::talvo02(), a_.path(), {name}),
                   banner(TITLE02) + part + "\n", "", "TALVO02 " + about(name));
      all_out += part;
    }
    if (mode == Mode::all)
      expect_run(run_program(talvo_test::talvo02(), a_.path(), {"ALL"}),
                 all_out + "\n", "", "TALVO02 ALL");
  }

  void apply(Mode mode) {
    std::string all_out = banner(TITLE03);
    std::string all_err;
    for (std::size_t slot = 0; slot < names_.size(); ++slot) {
      const std::string& name = names_[slot];
      std::string out;
      std::string err;
      if (changed(name))
        out = processing(name, record_count(now_[name]));
      else
        err = "\nCannot open file '" + working_name(slot, ".CHG") +
              "'. No change for '" + name + "'.";
      if (mode == Mode::single)
        expect_run(run_program(talvo_test::talvo03(), b_.path(), {name}),
                   banner(TITLE03) + out + "\n", err, "TALVO03 " + about(name));
      all_out += out;
      all_err += err;
    }
    if (mode == Mode::all)
      expect_run(run_program(talvo_test::talvo03(), b_.path(), {"ALL"}),
                 all_out + "\n", all_err, "TALVO03 ALL");
  }

  void compare() {
    std::set<std::string> on_a{"VESKOR.REG"};
    std::set<std::string> on_b{"VESKOR.REG"};
    for (std::size_t slot = 0; slot < names_.size(); ++slot) {
      const std::string& name = names_[slot];
      const std::string chg = working_name(slot, ".CHG");
      const std::string old = working_name(slot, ".OLD");
      on_a.insert(
          {name, working_name(slot, ".CHK"), working_name(slot, ".SUM")});
      on_b.insert(name);
      if (changed(name)) {
        on_a.insert(chg);
        on_b.insert({chg, old});
      }
      // What each change file made from this snapshot makes.
      if (results_.count(name) != 0) on_a.insert(working_name(slot, ".RES"));
      EXPECT_EQ(changed(name), a_.exists(chg)) << about(name) << ": " << chg;
      if (b_.exists(name)) {
        EXPECT_TRUE(same_bytes(now_[name], b_.read(name))) << about(name);
      }
      if (changed(name) && b_.exists(old)) {
        EXPECT_TRUE(same_bytes(base_[name], b_.read(old)))
            << about(name) << ": " << old;
      }
    }
    EXPECT_EQ(on_a, names_in(a_.path())) << "files on side A";
    EXPECT_EQ(on_b, names_in(b_.path())) << "files on side B";
  }

  void expect_run(const RunResult& run, const std::string& out,
                  const std::string& err, const std::string& what) {
    EXPECT_EQ(0, run.status) << what;
    EXPECT_EQ(out, run.out) << what;
    EXPECT_EQ(err, run.err) << what;
  }

  TempDir a_;
  TempDir b_;
  std::vector<std::string> names_;  // in slot order
  std::map<std::string, std::string> base_;
  std::map<std::string, std::string> now_;
  std::map<std::string, std::string> note_;
  std::set<std::string> results_;  // names a change file was made for
};

std::string with_byte_flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  return bytes;
}

struct SimpleCase {
  std::string name;
  std::string old;
  std::string now;
};

std::vector<SimpleCase> simple_cases() {
  const std::string p1300 = pattern_bytes(1300, 5);
  return {
      {"empty", "", ""},
      {"511 bytes, last byte changed", pattern_bytes(511, 1),
       with_byte_flipped(pattern_bytes(511, 1), 510)},
      {"512 bytes, one byte changed", pattern_bytes(512, 2),
       with_byte_flipped(pattern_bytes(512, 2), 100)},
      {"513 bytes, the lone byte of block 1 changed", pattern_bytes(513, 3),
       with_byte_flipped(pattern_bytes(513, 3), 512)},
      {"a middle block changed", pattern_bytes(1536, 14),
       with_byte_flipped(pattern_bytes(1536, 14), 1000)},
      {"grown by one byte after a full block", pattern_bytes(1024, 4),
       pattern_bytes(1024, 4) + "x"},
      {"grown, block 1 changed and a block added", p1300,
       with_byte_flipped(p1300, 700) + pattern_bytes(512, 6)},
      {"grown inside the last block", pattern_bytes(700, 7),
       pattern_bytes(700, 7) + pattern_bytes(100, 8)},
      {"shrunk by whole blocks", pattern_bytes(1536, 9),
       pattern_bytes(1536, 9).substr(0, 1024)},
      {"shrunk inside the last block", p1300, p1300.substr(0, 1200)},
      {"shrunk to one byte", pattern_bytes(2000, 10),
       pattern_bytes(2000, 10).substr(0, 1)},
      {"untouched", pattern_bytes(1537, 11), pattern_bytes(1537, 11)},
      {"emptied", pattern_bytes(1000, 12), ""},
      {"grown from empty", "", pattern_bytes(600, 13)},
  };
}

// Each case on a road of its own, every program run with the file's name.
// Puts the pieces (offset, bytes) into a new file of size bytes; with holes,
// what lies between them is never written.
void write_pieces(
    const fs::path& path, std::size_t size,
    const std::vector<std::pair<std::size_t, std::string>>& pieces,
    bool holes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  if (holes) {
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
  } else {
    const std::string zeros(size, '\0');
    ASSERT_EQ(static_cast<ssize_t>(size), ::pwrite(fd, zeros.data(), size, 0));
  }
  for (const auto& [at, bytes] : pieces)
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)));
  ::close(fd);
}

// Where the next data (or hole) at or after offset starts; the end of the
// file for none. The end counts as a hole.
off_t seek_from(const fs::path& path, off_t offset, int whence) {
  int fd = ::open(path.c_str(), O_RDONLY);
  off_t at = ::lseek(fd, offset, whence);
  if (at < 0) at = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  return at;
}
off_t next_data(const fs::path& path, off_t offset) {
  return seek_from(path, offset, SEEK_DATA);
}
off_t next_hole(const fs::path& path, off_t offset) {
  return seek_from(path, offset, SEEK_HOLE);
}

// A run on a file with holes, ended where it takes longer than any run of
// these sizes could: a loop that never ends fails here, and says so.
RunResult run_in_time(const char* program, const TempDir& dir,
                      const std::string& name) {
  constexpr auto LIMIT = std::chrono::seconds(30);
  RunResult run =
      talvo_test::run_program_killed_after(program, dir.path(), {name}, LIMIT);
  EXPECT_EQ(0, run.signal) << program << " did not end within " << LIMIT.count()
                           << " s";
  return run;
}

// A copy with holes is rebuilt with holes wherever whole 4 KiB storage
// blocks stay zero, a block written into a hole included; one without holes
// is rebuilt whole, zeros and all. The bytes are the same either way.
TEST(RoundTrip, HolesStayHolesAndAFileWithoutStaysWhole) {
  constexpr std::size_t SIZE = (1 << 20) - 100;  // ends inside a block
  const std::string head = pattern_bytes(64 << 10, 71);
  const std::string tail = pattern_bytes(64 << 10, 72);
  const std::size_t tail_at = SIZE - tail.size();
  for (bool holes : {true, false}) {
    SCOPED_TRACE(holes ? "with holes" : "written whole");
    TempDir a;
    TempDir b;
    for (const TempDir* side : {&a, &b})
      write_pieces(*side / "DISK.IMG", SIZE, {{0, head}, {tail_at, tail}},
                   holes);
    struct stat status;
    ASSERT_EQ(0, ::stat((b / "DISK.IMG").c_str(), &status));
    if (holes && static_cast<std::size_t>(status.st_blocks) * 512 >= SIZE)
      GTEST_SKIP() << "the file system of " << b.path() << " has no holes";
    ASSERT_EQ(0, run_in_time(talvo_test::talvo01(), a, "DISK.IMG").status);
    copy_over(a / "VESKOR.REG", b / "VESKOR.REG");
    // A byte of the data changes, and a block is written into the hole.
    write_pieces(a / "DISK.IMG", SIZE,
                 {{0, head.substr(0, 3000) + "x" + head.substr(3001)},
                  {500 << 10, pattern_bytes(512, 73)},
                  {tail_at, tail}},
                 holes);
    ASSERT_EQ(0, run_in_time(talvo_test::talvo02(), a, "DISK.IMG").status);
    copy_over(a / "VESKOR00.CHG", b / "VESKOR00.CHG");
    RunResult run = run_in_time(talvo_test::talvo03(), b, "DISK.IMG");
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(same_bytes(a.read("DISK.IMG"), b.read("DISK.IMG")));
    const fs::path rebuilt_path = b / "DISK.IMG";
    if (holes) {
      constexpr off_t HOLE_AT = 500 << 10;  // a multiple of 4 KiB
      EXPECT_EQ(0, next_data(rebuilt_path, 0));
      EXPECT_EQ(static_cast<off_t>(head.size()), next_hole(rebuilt_path, 0));
      EXPECT_EQ(HOLE_AT, next_data(rebuilt_path, 64 << 10));
      EXPECT_EQ(HOLE_AT + 4096, next_hole(rebuilt_path, HOLE_AT));
      EXPECT_EQ(static_cast<off_t>(tail_at / 4096 * 4096),
                next_data(rebuilt_path, HOLE_AT + 4096));
    } else {
      EXPECT_EQ(static_cast<off_t>(SIZE), next_hole(rebuilt_path, 0));
    }
  }
}

// New contents that end in a hole, or have one across the edge of the
// rebuild's 128 KiB chunks, on a copy with holes: the rebuilt file has every
// byte and its whole length, and the hole stays one.
TEST(RoundTrip, HolesAtTheEndAndAtAChunksEdgeKeepEveryByte) {
  constexpr std::size_t K = 1024;
  using Pieces = std::vector<std::pair<std::size_t, std::string>>;
  struct Case {
    const char* name;
    std::size_t size;
    Pieces old_pieces;
    Pieces new_pieces;
    std::size_t hole_from;  // where the new contents' hole starts
    std::size_t hole_to;
  };
  const std::string head = pattern_bytes(64 * K, 74);
  const std::string tail = pattern_bytes(64 * K, 75);
  const std::string edge = pattern_bytes(124 * K, 76);
  const Case cases[] = {
      {"data at the end cut to a hole",
       256 * K,
       {{0, head}, {192 * K, tail}},
       {{0, head}},
       64 * K,
       256 * K},
      {"a hole to the end from a chunk's edge",
       512 * K,
       {{0, edge}, {256 * K, pattern_bytes(256 * K, 77)}},
       {{0, edge}, {124 * K, pattern_bytes(4 * K, 78)}},
       128 * K,
       512 * K},
      {"a hole across a chunk's edge",
       384 * K,
       {{0, edge}, {256 * K, pattern_bytes(128 * K, 79)}},
       {{0, edge}, {136 * K, pattern_bytes(248 * K, 80)}},
       124 * K,
       136 * K},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir a;
    TempDir b;
    for (const TempDir* side : {&a, &b})
      write_pieces(*side / "DISK.IMG", c.size, c.old_pieces, true);
    struct stat status;
    ASSERT_EQ(0, ::stat((b / "DISK.IMG").c_str(), &status));
    if (static_cast<std::size_t>(status.st_blocks) * 512 >= c.size)
      GTEST_SKIP() << "the file system of " << b.path() << " has no holes";
    ASSERT_EQ(0, run_in_time(talvo_test::talvo01(), a, "DISK.IMG").status);
    copy_over(a / "VESKOR.REG", b / "VESKOR.REG");
    write_pieces(a / "DISK.IMG", c.size, c.new_pieces, true);
    ASSERT_EQ(0, run_in_time(talvo_test::talvo02(), a, "DISK.IMG").status);
    copy_over(a / "VESKOR00.CHG", b / "VESKOR00.CHG");
    RunResult run = run_in_time(talvo_test::talvo03(), b, "DISK.IMG");
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_TRUE(same_bytes(a.read("DISK.IMG"), b.read("DISK.IMG")));
    const fs::path rebuilt = b / "DISK.IMG";
    EXPECT_EQ(static_cast<off_t>(c.hole_from), next_hole(rebuilt, 0));
    EXPECT_EQ(static_cast<off_t>(c.hole_to),
              next_data(rebuilt, static_cast<off_t>(c.hole_from)));
  }
}

TEST(RoundTrip, SimpleCasesByName) {
  for (const SimpleCase& c : simple_cases()) {
    SCOPED_TRACE(c.name);
    Road road;
    road.add("DATA.DBF", c.old);
    if (c.now != c.old) road.edit("DATA.DBF", c.now, c.name);
    road.travel(Mode::single);
  }
}

// All cases in one register, every program run with ALL.
TEST(RoundTrip, SimpleCasesTogetherWithAll) {
  Road road;
  const std::vector<SimpleCase> cases = simple_cases();
  for (std::size_t i = 0; i < cases.size(); ++i)
    road.add("CASE" + std::to_string(10 + i) + ".DAT", cases[i].old);
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].now != cases[i].old)
      road.edit(road.names()[i], cases[i].now, cases[i].name);
  road.travel(Mode::all);
}

// Random choices that stay the same on every standard library: the engine's
// sequence is fixed, the distributions are not.
class Random {
 public:
  explicit Random(unsigned seed) : engine_(seed) {}
  std::size_t below(std::size_t n) { return engine_() % n; }
  bool one_in(std::size_t n) { return below(n) == 0; }

  // Bytes of one of two kinds: noise, or a two-letter alphabet, in which an
  // overwrite often puts back what was there and blocks repeat.
  std::string bytes(std::size_t size, bool plain) {
    std::string s(size, '\0');
    for (char& c : s)
      c = plain ? static_cast<char>('a' + below(2))
                : static_cast<char>(engine_() & 0xFF);
    return s;
  }

  // Sizes close to a block boundary most of the time.
  std::size_t size() {
    switch (below(10)) {
      case 0:
      case 1:
        return below(3000);
      case 2:
        return large_size();
      case 3:
      case 4:
        return near(below(64) * BLOCK);
      default:
        return near(below(9) * BLOCK);
    }
  }

  // Past or at the 128 KiB chunks in which the programs move their bytes.
  std::size_t large_size() {
    if (one_in(2)) return near((256 + 256 * below(2)) * BLOCK);
    return near(below(600) * BLOCK);
  }

  // A block boundary, one byte short of it or one byte past it.
  std::size_t near(std::size_t boundary) {
    std::size_t delta = below(3);
    if (delta == 0) return boundary == 0 ? 0 : boundary - 1;
    return boundary + delta - 1;
  }

 private:
  std::mt19937 engine_;
};

// Changes bytes in place at random; returns what was done.
std::string random_edit(Random& random, std::string& bytes, bool plain,
                        bool allow_mix = true) {
  const std::size_t size = bytes.size();
  switch (random.below(allow_mix ? 9 : 8)) {
    case 0:
      return "no change";
    case 1:
    case 2: {
      if (size == 0) break;
      std::size_t at = random.below(size);
      std::size_t length = 1 + random.below(random.one_in(3) ? 2000 : 8);
      if (length > size - at) length = size - at;
      bytes.replace(at, length, random.bytes(length, plain));
      return "overwrite " + std::to_string(length) + " at " +
             std::to_string(at);
    }
    case 3: {
      std::size_t length = random.one_in(8)
                               ? random.large_size() + 1
                               : random.near(random.below(4) * BLOCK) + 1;
      bytes += random.bytes(length, plain);
      return "append " + std::to_string(length);
    }
    case 4: {
      if (size == 0) break;
      std::size_t to = random.one_in(2)
                           ? random.below(size)
                           : random.near(blocks_of(size) / 2 * BLOCK);
      if (to > size) to = size;
      if (random.one_in(6)) to = 0;
      bytes.resize(to);
      return "truncate to " + std::to_string(to);
    }
    case 5: {
      if (random.one_in(2)) {
        bytes = random.bytes(size, plain);
        return "rewrite at the same size";
      }
      bytes = random.bytes(random.size(), plain);
      return "rewrite";
    }
    case 6: {
      std::size_t at = random.below(size + 1);
      std::size_t length = 1 + random.below(600);
      bytes.insert(at, random.bytes(length, plain));
      return "insert " + std::to_string(length) + " at " + std::to_string(at);
    }
    case 7: {
      if (size == 0) break;
      std::size_t at = random.below(size);
      std::size_t length = 1 + random.below(size - at);
      bytes.erase(at, length);
      return "erase " + std::to_string(length) + " at " + std::to_string(at);
    }
    default: {
      std::string note = "mix:";
      for (std::size_t n = 2 + random.below(2); n > 0; --n)
        note += " " + random_edit(random, bytes, plain, false) + ";";
      return note;
    }
  }
  // Nothing to cut or overwrite in an empty file: grow it instead.
  bytes = random.bytes(random.size(), plain);
  return "rewrite of an empty file";
}

// Names of 12 and of 3 characters among the usual ones (i below 100).
std::string random_name(std::size_t i) {
  const std::string number = std::string(i < 10 ? "0" : "") + std::to_string(i);
  if (i % 5 == 4) return "LONGNA" + number + ".DAT";
  if (i % 7 == 3) return "Q" + number;
  return "FILE" + number + ".DAT";
}

TEST(RoundTrip, RandomFilesAndEditsOverSeveralRounds) {
  constexpr unsigned SEED = 20260117;
  constexpr int ROUNDS = 4;
  constexpr std::size_t FIRST_FILES = 28;
  SCOPED_TRACE("seed " + std::to_string(SEED));
  Random random(SEED);
  Road road;
  std::map<std::string, bool> plain;
  auto add_file = [&](std::size_t i) {
    const std::string name = random_name(i);
    plain[name] = random.one_in(4);
    // The first few are large, so that the 128 KiB chunks are crossed.
    road.add(name, random.bytes(i < 3 ? random.large_size() : random.size(),
                                plain[name]));
  };
  for (std::size_t i = 0; i < FIRST_FILES; ++i) add_file(i);
  ASSERT_FALSE(HasFailure());

  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      road.next_round();
      if (round == 2)
        for (std::size_t i = FIRST_FILES; i < FIRST_FILES + 3; ++i) add_file(i);
    }
    for (const std::string& name : road.names()) {
      std::string bytes = road.now(name);
      std::string note = random_edit(random, bytes, plain[name]);
      road.edit(name, bytes, note);
    }
    road.travel(round % 2 == 0 ? Mode::single : Mode::all);
    // Later rounds build on this one; their failures would only echo it.
    if (HasFailure()) return;
  }
}

std::string find_on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string dirs = path;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (end > start && access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
    start = end + 1;
  }
  return "";
}

// A database changed by real SQL, carried across twice.
TEST(RoundTrip, SqliteDatabase) {
  const std::string sqlite = find_on_path("sqlite3");
  if (sqlite.empty()) GTEST_SKIP() << "sqlite3 is not on PATH";
  auto sql = [&](const TempDir& side, const std::string& statements) {
    RunResult run =
        run_program(sqlite.c_str(), side.path(),
                    {"-batch", "-init", "/dev/null", "SHOP.DB", statements});
    EXPECT_EQ(0, run.status) << statements << "\n" << run.err;
    return run.out;
  };
  const std::string query =
      "SELECT id, name, price, note FROM items WHERE id % 50 = 0 OR id > 4000 "
      "OR id BETWEEN 995 AND 1405 ORDER BY id;";

  Road road;
  {
    TempDir scratch;
    sql(scratch,
        "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
        "price INTEGER, note TEXT);"
        "CREATE INDEX items_price ON items(price);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 4000) INSERT INTO items SELECT i, 'item ' || i, "
        "(i * 7919) % 1000, printf('%040d', i * 2654435761) FROM n;"
        // Some 20 MB of pages that VACUUM moves: with a CRC-16 alone, about
        // one moved block in 65,536 would pass for unchanged.
        "CREATE TABLE bulk(id INTEGER PRIMARY KEY, body BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 20000) INSERT INTO bulk SELECT i, randomblob(900) FROM n;");
    road.add("SHOP.DB", scratch.read("SHOP.DB"));
  }
  ASSERT_FALSE(HasFailure());
  const std::string before = sql(road.a(), query);

  sql(road.a(),
      "INSERT INTO items VALUES (5001, 'new item a', 1, 'added'), "
      "(5002, 'new item b', 2, 'added');"
      "UPDATE items SET price = price + 1, note = 'repriced' "
      "WHERE id % 50 = 0;"
      "DELETE FROM items WHERE id BETWEEN 1000 AND 1400;"
      "VACUUM;");
  road.take("SHOP.DB", "inserts, updates, deletes, VACUUM");
  const std::string after = sql(road.a(), query);
  ASSERT_NE(before, after);
  road.travel(Mode::single);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ("ok\n", sql(road.b(), "PRAGMA integrity_check;"));
  EXPECT_EQ(after, sql(road.b(), query));
  EXPECT_NE(std::string::npos, after.find("5001|new item a|1|added\n"));
  EXPECT_EQ("3601\n", sql(road.b(), "SELECT count(*) FROM items;"));

  // A small update touches a few pages: the change file carries only those.
  road.next_round();
  sql(road.a(), "UPDATE items SET note = 'sold out' WHERE id = 2500;");
  road.take("SHOP.DB", "one row updated");
  road.travel(Mode::all);
  ASSERT_FALSE(HasFailure());
  EXPECT_LT(road.a().read("VESKOR00.CHG").size(),
            road.now("SHOP.DB").size() / 10);
  EXPECT_EQ("ok\n", sql(road.b(), "PRAGMA integrity_check;"));
  EXPECT_EQ(sql(road.a(), query), sql(road.b(), query));
  EXPECT_EQ("2500|sold out\n",
            sql(road.b(), "SELECT id, note FROM items WHERE id = 2500;"));

  // More rounds of updates and deletes, every other one ending in VACUUM,
  // which rewrites most pages: each a snapshot, a change file and a rebuild
  // that must give the same bytes and a sound database.
  for (int round = 3; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    road.next_round();
    const std::string n = std::to_string(round);
    const bool vacuum = round % 2 == 1;
    std::string statements =
        "UPDATE items SET price = price * " + n + " % 997, note = printf('%0" +
        std::to_string(20 + round * 5) + "d', id * " + n + ") WHERE id % " +
        std::to_string(round + 1) + " = 0;";
    statements += "DELETE FROM items WHERE id % 97 = " + n + ";";
    statements += "INSERT INTO items SELECT id + 10000 * " + n +
                  ", name || ' again', price, note FROM items "
                  "WHERE id % 89 = 0;";
    statements += "UPDATE bulk SET body = randomblob(900) WHERE id % " +
                  std::to_string(round * 7) + " = 0;";
    statements += "DELETE FROM bulk WHERE id % 53 = " + n + ";";
    if (vacuum) statements += "VACUUM;";
    sql(road.a(), statements);
    road.take("SHOP.DB",
              vacuum ? "updates, deletes, VACUUM" : "updates, deletes");
    road.travel(vacuum ? Mode::single : Mode::all);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ("ok\n", sql(road.b(), "PRAGMA integrity_check;"));
    EXPECT_EQ(sql(road.a(), query), sql(road.b(), query));
    const std::string sums =
        "SELECT count(*), sum(price) FROM items;"
        "SELECT count(*), sum(length(body)), hex(max(body)) FROM bulk;";
    EXPECT_EQ(sql(road.a(), sums), sql(road.b(), sums));
  }
}

}  // namespace

namespace {

// Runs program with standard output into a pipe whose reader has gone, as
// with `TALVO02 ALL | head -1`; returns the program's exit status.
int run_into_closed_pipe(const char* program, const TempDir& dir,
                         const std::string& argument) {
  RunResult shell = run_program(
      "/bin/sh", dir.path(),
      {"-c", "{ \"$0\" \"$1\" 2>/dev/null; echo $? >STATUS.TXT; } | true",
       program, argument});
  EXPECT_EQ(0, shell.status) << shell.err;
  const std::string status = dir.read("STATUS.TXT");
  std::filesystem::remove(dir / "STATUS.TXT");
  return std::atoi(status.c_str());
}

// Console writes that fail must not cut a run short: every program still
// writes its files whole. 20,000 blocks give more marks than a pipe holds.
TEST(RoundTrip, ConsoleThatGoesAwayChangesNothingOnDisk) {
  TempDir a;
  TempDir b;
  const std::string old_bytes = talvo_test::pattern_bytes(20000 * BLOCK, 31);
  std::string new_bytes = old_bytes;
  new_bytes.replace(7 * BLOCK, 100, std::string(100, 'x'));
  new_bytes.resize(new_bytes.size() - 3 * BLOCK + 17);
  a.write("DATA.BIN", old_bytes);
  b.write("DATA.BIN", old_bytes);

  EXPECT_EQ(0, run_into_closed_pipe(talvo_test::talvo01(), a, "DATA.BIN"));
  b.write("VESKOR.REG", a.read("VESKOR.REG"));
  a.write("DATA.BIN", new_bytes);
  EXPECT_EQ(0, run_into_closed_pipe(talvo_test::talvo02(), a, "DATA.BIN"));
  b.write("VESKOR00.CHG", a.read("VESKOR00.CHG"));
  EXPECT_EQ(0, run_into_closed_pipe(talvo_test::talvo03(), b, "ALL"));

  EXPECT_EQ(new_bytes, b.read("DATA.BIN"));
  EXPECT_EQ(old_bytes, b.read("VESKOR00.OLD"));
  std::set<std::string> names;
  for (const auto& [name, bytes] : talvo_test::files_in(a.path()))
    names.insert(name);
  EXPECT_EQ(
      (std::set<std::string>{"DATA.BIN", "VESKOR.REG", "VESKOR00.CHG",
                             "VESKOR00.CHK", "VESKOR00.RES", "VESKOR00.SUM"}),
      names);
}

// A pseudo-terminal's two ends, the screen side in raw mode (the bytes read
// back are the bytes written); why() is empty when both opened.
class Terminal {
 public:
  Terminal() { why_ = open_both(); }
  ~Terminal() {
    close_screen();
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  const std::string& why() const { return why_; }
  int master() const { return master_; }
  int screen() const { return screen_; }
  void close_screen() {
    if (screen_ >= 0) ::close(screen_);
    screen_ = -1;
  }

 private:
  // Empty, or why not.
  std::string open_both() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return failed("posix_openpt");
    if (::grantpt(master_) != 0) return failed("grantpt");
    if (::unlockpt(master_) != 0) return failed("unlockpt");
    const char* name = ::ptsname(master_);
    if (name == nullptr) return failed("ptsname");
    screen_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (screen_ < 0) return failed(name);
    termios mode;
    if (::tcgetattr(screen_, &mode) != 0) return failed("tcgetattr");
    ::cfmakeraw(&mode);
    if (::tcsetattr(screen_, TCSANOW, &mode) != 0) return failed("tcsetattr");
    return "";
  }
  static std::string failed(const char* step) {
    return std::string("no pseudo-terminal can be opened here (") + step +
           ": " + std::strerror(errno) + ")";
  }
  int master_ = -1;
  int screen_ = -1;
  std::string why_;
};

// Runs program in dir with standard output on a fresh pseudo-terminal and
// standard error into a pipe, or onto the terminal too.
RunResult run_on_terminal(const char* program, const fs::path& dir,
                          const std::string& argument,
                          bool errors_on_terminal = false) {
  RunResult result;
  Terminal terminal;
  int err[2];
  if (!terminal.why().empty() || ::pipe2(err, O_CLOEXEC) != 0) {
    result.err = terminal.why();
    return result;
  }
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::chdir(dir.c_str()) != 0) std::_Exit(127);
    ::dup2(null, STDIN_FILENO);
    ::dup2(terminal.screen(), STDOUT_FILENO);
    ::dup2(errors_on_terminal ? terminal.screen() : err[1], STDERR_FILENO);
    ::execl(program, program, argument.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  terminal.close_screen();
  ::close(err[1]);
  char buffer[65536];
  ssize_t n;
  // The terminal side reports EIO once the program has closed its end.
  while ((n = ::read(terminal.master(), buffer, sizeof buffer)) > 0)
    result.out.append(buffer, static_cast<std::size_t>(n));
  while ((n = ::read(err[0], buffer, sizeof buffer)) > 0)
    result.err.append(buffer, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  return result;
}

// What a terminal shows after the bytes: a backspace steps back over the last
// character, a carriage return to the start of the line.
std::vector<std::string> shown(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (char c : bytes) {
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else {
      std::string& line = lines.back();
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  return lines;
}

// On a terminal the marks are drawn a few dozen times a second at most, yet
// the terminal ends up showing what the mark for every block shows, and the
// files are the same as with standard output into a pipe.
TEST(RoundTrip, TerminalShowsWhatEveryMarkWouldShow) {
  {
    Terminal probe;
    if (!probe.why().empty()) GTEST_SKIP() << probe.why();
  }
  // The last mark (-) differs from the mark of every 256th block (|).
  const std::size_t blocks = 60003;
  const std::string old_bytes = talvo_test::pattern_bytes(blocks * BLOCK, 41);
  std::string new_bytes = old_bytes;
  new_bytes.replace(77 * BLOCK, 10, std::string(10, 'y'));
  new_bytes.resize(new_bytes.size() - 200);
  TempDir piped;
  TempDir terminal;
  TempDir piped_copy;
  TempDir terminal_copy;
  for (const TempDir* dir : {&piped, &terminal, &piped_copy, &terminal_copy})
    dir->write("DATA.BIN", old_bytes);

  struct Step {
    const char* program;
    const TempDir& piped_dir;
    const TempDir& terminal_dir;
  };
  const Step steps[] = {{talvo_test::talvo01(), piped, terminal},
                        {talvo_test::talvo02(), piped, terminal},
                        {talvo_test::talvo03(), piped_copy, terminal_copy}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.program);
    if (step.program == talvo_test::talvo02()) {
      piped.write("DATA.BIN", new_bytes);
      terminal.write("DATA.BIN", new_bytes);
    }
    if (step.program == talvo_test::talvo03()) {
      for (const char* name : {"VESKOR.REG", "VESKOR00.CHG"}) {
        piped_copy.write(name, piped.read(name));
        terminal_copy.write(name, terminal.read(name));
      }
    }
    RunResult by_pipe = run_program(step.program, step.piped_dir.path(),
                                    {"DATA.BIN"});
    RunResult on_terminal =
        run_on_terminal(step.program, step.terminal_dir.path(), "DATA.BIN");
    EXPECT_EQ(0, by_pipe.status);
    EXPECT_EQ(0, on_terminal.status);
    EXPECT_EQ(by_pipe.err, on_terminal.err);
    EXPECT_EQ(shown(by_pipe.out), shown(on_terminal.out));
    EXPECT_LT(on_terminal.out.size() * 10, by_pipe.out.size());
    EXPECT_EQ(talvo_test::files_in(step.piped_dir.path()),
              talvo_test::files_in(step.terminal_dir.path()));
  }
  EXPECT_EQ(new_bytes, terminal_copy.read("DATA.BIN"));
}

// A file skipped with an error lets the run go on: the last mark of the file
// before it, which the terminal has not been shown yet, is drawn before the
// message, not after it. 257 blocks are signed in two runs, and the second
// run's mark comes too soon after the first to be drawn at once.
TEST(RoundTrip, TerminalShowsThePendingMarkBeforeAnErrorTheRunGoesOnFrom) {
  {
    Terminal probe;
    if (!probe.why().empty()) GTEST_SKIP() << probe.why();
  }
  const std::size_t blocks = 257;
  TempDir dir;
  dir.write("A.BIN", talvo_test::pattern_bytes(blocks * BLOCK, 42));
  dir.write("B.BIN", "b");
  for (const char* name : {"A.BIN", "B.BIN"})
    ASSERT_EQ(0, run_program(talvo_test::talvo01(), dir.path(), {name}).status);
  fs::remove(dir / "B.BIN");
  RunResult run =
      run_on_terminal(talvo_test::talvo01(), dir.path(), "ALL", true);
  EXPECT_EQ(2, run.status);
  EXPECT_EQ(shown(talvo_test::banner(talvo_test::TITLE01) +
                  talvo_test::processing("A.BIN", blocks) +
                  "\nError: Cannot open file 'B.BIN'.\n"),
            shown(run.out));
}

}  // namespace
