#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fault_sweep.h"
#include "tests/support/harness.h"

// Large files are read and signed by several threads. The faulty build takes
// TALVO_WORKERS to use them for small files too, so its runs are held here
// against the one-thread runs of the real build: every byte on disk and on
// both streams must agree.
namespace {

using talvo_test::Files;
using talvo_test::files_in;
using talvo_test::pattern_bytes;
using talvo_test::RunResult;
using talvo_test::TempDir;

constexpr std::size_t REGION = 2 << 20;  // what one worker reads at a time
// What a comparing worker reads at a time, and in one read.
constexpr std::size_t COMPARING_REGION = 4 << 20;
constexpr std::size_t CHUNK = 128 << 10;
// What 14 comparing workers read at a time where most blocks changed: as
// much as a slot of theirs holds.
constexpr std::size_t DENSE_REGION = 1280 << 10;

using talvo_test::Workers;

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned n = 0; n < 256; ++n) {
    unsigned crc = n;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x8408 : crc >> 1;
    table[n] = static_cast<std::uint16_t>(crc);
  }
  return table;
}
constexpr auto CRC_TABLE = make_crc_table();

std::uint16_t crc_x25(const std::string& bytes, std::size_t from,
                      std::size_t count) {
  unsigned crc = 0xFFFF;
  for (std::size_t i = from; i < from + count; ++i)
    crc = (crc >> 8) ^
          CRC_TABLE[(crc ^ static_cast<unsigned char>(bytes[i])) & 0xFF];
  return static_cast<std::uint16_t>(crc ^ 0xFFFF);
}

// Changes a byte of the block at start and makes its last two bytes bring
// the CRC-16 back (they determine it one to one): only the digest can tell.
void forge_same_crc(std::string& bytes, std::size_t start) {
  const std::size_t length = std::min<std::size_t>(512, bytes.size() - start);
  ASSERT_GE(length, 3U);
  const std::uint16_t wanted = crc_x25(bytes, start, length);
  bytes[start] = static_cast<char>(bytes[start] ^ 0x5A);
  // The CRC register before the last two bytes; each try adds only them.
  unsigned head = 0xFFFF;
  for (std::size_t i = start; i < start + length - 2; ++i)
    head = (head >> 8) ^
           CRC_TABLE[(head ^ static_cast<unsigned char>(bytes[i])) & 0xFF];
  for (unsigned value = 0; value < 65536; ++value) {
    unsigned crc = (head >> 8) ^ CRC_TABLE[(head ^ (value & 0xFF)) & 0xFF];
    crc = (crc >> 8) ^ CRC_TABLE[(crc ^ (value >> 8)) & 0xFF];
    if ((crc ^ 0xFFFF) != wanted) continue;
    bytes[start + length - 2] = static_cast<char>(value & 0xFF);
    bytes[start + length - 1] = static_cast<char>(value >> 8);
    return;
  }
  FAIL() << "no two bytes bring the CRC back";
}

struct SizeCase {
  const char* name;
  std::size_t size;
};
const SizeCase SIZES[] = {
    {"empty", 0},
    {"1 byte", 1},
    {"511 bytes", 511},
    {"512 bytes", 512},
    {"513 bytes", 513},
    {"a region less a block", REGION - 512},
    {"a region", REGION},
    {"a region and a byte", REGION + 1},
    {"three regions and a tail", 3 * REGION + 700},
    // Those that compare the blocks with the stored records read two at once.
    {"two regions and a byte", 2 * REGION + 1},
};

// The whole blocks of a file of size bytes that edited() rewrites to the
// same CRC-16, in every region: its first and last, and those on both sides
// of the edge between the runs of 256 blocks taken at once.
std::vector<std::size_t> forged_blocks(std::size_t size) {
  std::vector<std::size_t> starts;
  for (std::size_t region = 0; region * REGION < size; ++region)
    for (std::size_t block : {0u, 255u, 256u, 2047u}) {
      const std::size_t start = region * REGION + block * 512;
      if (start + 512 <= size) starts.push_back(start);
    }
  return starts;
}

// In every region: a block changed, the blocks of forged_blocks rewritten to
// the same CRC, and then bytes appended or the tail cut off.
std::string edited(const std::string& data, bool grow) {
  std::string now = data;
  for (std::size_t start = 0; start < now.size(); start += REGION)
    if (now.size() - start > 512 + 3)
      now[start + 512 + 3] = static_cast<char>(now[start + 512 + 3] ^ 0x41);
  for (std::size_t start : forged_blocks(now.size()))
    forge_same_crc(now, start);
  if (grow) return now + pattern_bytes(1500, 9);
  return now.substr(0, now.size() > 1500 ? now.size() - 1500 : 0);
}

void expect_same(const RunResult& one, const RunResult& many,
                 const TempDir& one_dir, const TempDir& many_dir,
                 const std::string& what) {
  EXPECT_EQ(one.status, many.status) << what;
  EXPECT_EQ(one.out, many.out) << what;
  EXPECT_EQ(one.err, many.err) << what;
  EXPECT_TRUE(files_in(one_dir.path()) == files_in(many_dir.path())) << what;
}

TEST(Threads, SameFilesAndStreamsAsOneThread) {
  Workers workers("4");
  for (const SizeCase& c : SIZES) {
    for (bool grow : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (grow ? ", grown" : ", cut"));
      const std::string data = pattern_bytes(c.size, 31);
      TempDir one;
      TempDir many;
      one.write("DATA.BIN", data);
      many.write("DATA.BIN", data);
      TempDir log;
      ::setenv("TALVO_OPS_OUT", (log / "operations").c_str(), 1);
      RunResult threaded = talvo_test::run_with_fault(
          talvo_test::faulty_talvo01(), many.path(), {"DATA.BIN"}, "");
      ::unsetenv("TALVO_OPS_OUT");
      expect_same(talvo_test::run_program(talvo_test::talvo01(), one.path(),
                                          {"DATA.BIN"}),
                  threaded, one, many, "TALVO01");
      // The workers read the file, not this thread.
      if (c.size > 0) {
        EXPECT_NE(std::string::npos, log.read("operations").find("read_at\n"));
        EXPECT_EQ(std::string::npos,
                  log.read("operations").find("read_handle\n"));
      }
      const std::string now = edited(data, grow);
      one.write("DATA.BIN", now);
      many.write("DATA.BIN", now);
      expect_same(talvo_test::run_program(talvo_test::talvo02(), one.path(),
                                          {"DATA.BIN"}),
                  talvo_test::run_with_fault(talvo_test::faulty_talvo02(),
                                             many.path(), {"DATA.BIN"}, ""),
                  one, many, "TALVO02");
      // The forged blocks are carried, so the copy comes out right.
      const std::string change =
          many.exists("VESKOR00.CHG") ? many.read("VESKOR00.CHG") : "";
      for (std::size_t start : forged_blocks(std::min(c.size, now.size()))) {
        const std::string record =
            std::string("\x02\x00\x02", 3) + now.substr(start, 512);
        EXPECT_NE(std::string::npos, change.find(record))
            << "forged block " << start / 512;
      }
    }
  }
}

// The workers keep the bytes only of the blocks the stored records may not
// hold, told which files hold them; the run must not depend on what they
// read there: a digest file that does not belong (the CRC alone decides, so
// the forged blocks are kept, not carried), a check file cut short (the
// blocks past it are appended), a stored record the workers cannot read or
// read short; and where every block changed, more than a slot of the many
// workers holds, each still read once.
TEST(Threads, SameChangesWhateverTheWorkersReadOfTheStoredRecords) {
  struct StoredCase {
    const char* name;
    const char* workers;
    const char* fault;  // for the threaded run
    bool digests;       // the digest file belongs
    bool remove_digests;
    bool foreign_digests;   // its header names another check file
    std::size_t cut_check;  // bytes of the check file left, 0: all
    bool all_changed;
  };
  const StoredCase CASES[] = {
      {"as made", "4", "", true, false, false, 0, false},
      {"no digest file", "4", "", false, true, false, 0, false},
      {"a digest file of another check file", "4", "", false, false, true, 0,
       false},
      {"check file cut short", "4", "", false, false, false, 4 * 5000 + 2,
       false},
      {"stored records unreadable", "4", "read_all_at:1,read_all_at:3", true,
       false, false, 0, false},
      {"stored records read short", "4",
       "read_all_at:2:short,read_all_at:5:short", true, false, false, 0, false},
      {"every block changed, many workers", "14", "", true, false, false, 0,
       true},
  };
  const std::string data = pattern_bytes(3 * REGION + 700, 33);
  const std::string edited_data = edited(data, true);
  for (const StoredCase& c : CASES) {
    SCOPED_TRACE(c.name);
    Workers workers(c.workers);
    const std::string now =
        c.all_changed ? pattern_bytes(edited_data.size(), 34) : edited_data;
    TempDir one;
    TempDir many;
    for (const TempDir* dir : {&one, &many}) {
      dir->write("DATA.BIN", data);
      ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir->path(),
                                           {"DATA.BIN"})
                       .status);
      if (c.remove_digests) std::filesystem::remove(*dir / "VESKOR00.SUM");
      if (c.foreign_digests) {
        std::string digests = dir->read("VESKOR00.SUM");
        digests[30] = static_cast<char>(digests[30] ^ 1);
        dir->write("VESKOR00.SUM", digests);
      }
      if (c.cut_check != 0)
        dir->write("VESKOR00.CHK",
                   dir->read("VESKOR00.CHK").substr(0, c.cut_check));
      dir->write("DATA.BIN", now);
    }
    TempDir log;
    ::setenv("TALVO_OPS_OUT", (log / "operations").c_str(), 1);
    RunResult threaded = talvo_test::run_with_fault(
        talvo_test::faulty_talvo02(), many.path(), {"DATA.BIN"}, c.fault);
    ::unsetenv("TALVO_OPS_OUT");
    expect_same(talvo_test::run_program(talvo_test::talvo02(), one.path(),
                                        {"DATA.BIN"}),
                threaded, one, many, "TALVO02");
    EXPECT_EQ(0, threaded.status);
    // The workers read the stored records, and where asked, that failed.
    const std::string operations = log.read("operations");
    EXPECT_NE(std::string::npos, operations.find("read_all_at\n"));
    if (c.fault[0] != '\0') {
      EXPECT_NE(std::string::npos,
                operations.find(std::strstr(c.fault, "short") != nullptr
                                    ? "read_all_at short\n"
                                    : "read_all_at eio\n"));
    }
    if (c.all_changed) {
      // Every block is read once, though more changed than a slot holds:
      // a read of each chunk, and two of the stored records for each
      // region (of 4 MiB, or as a slot holds where most changed), none
      // again.
      auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = operations.find(line); at != std::string::npos;
             at = operations.find(line, at + 1))
          if (at == 0 || operations[at - 1] == '\n') ++n;
        return n;
      };
      const std::size_t stored_reads = count("read_all_at\n");
      EXPECT_EQ(0U, stored_reads % 2);
      EXPECT_LE(2 * ((now.size() + COMPARING_REGION - 1) / COMPARING_REGION),
                stored_reads);
      EXPECT_GE(2 * ((now.size() + DENSE_REGION - 1) / DENSE_REGION),
                stored_reads);
      EXPECT_EQ((now.size() + CHUNK - 1) / CHUNK, count("read_at\n"));
      continue;
    }
    // The forged blocks are carried where their digests tell them apart.
    const std::string change = many.read("VESKOR00.CHG");
    for (std::size_t start : forged_blocks(data.size())) {
      const std::string record =
          std::string("\x02\x00\x02", 3) + now.substr(start, 512);
      const bool appended = c.cut_check != 0 && start / 512 >= 5000;
      if (appended) continue;
      EXPECT_EQ(c.digests, change.find(record) != std::string::npos)
          << "forged block " << start / 512;
    }
  }
}

// Counts the lines of the operations log that are line.
std::size_t lines_of(const std::string& log, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = log.find(line + "\n"); at != std::string::npos;
       at = log.find(line + "\n", at + 1))
    if (at == 0 || log[at - 1] == '\n') ++n;
  return n;
}

// The office's side: data registered, the file then holding now.
void registered_then_changed(const TempDir& office, const std::string& data,
                             const std::string& now) {
  office.write("DATA.BIN", data);
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), office.path(),
                                       {"DATA.BIN"})
                   .status);
  office.write("DATA.BIN", now);
}

// TALVO03 on a copy holding data, with the office's register and change
// file (as the office's register was before the change file was made).
RunResult applied_to_copy(const TempDir& copy, const std::string& data,
                          const std::string& reg, const TempDir& office) {
  copy.write("DATA.BIN", data);
  copy.write("VESKOR.REG", reg);
  copy.write("VESKOR00.CHG", office.read("VESKOR00.CHG"));
  return talvo_test::run_program(talvo_test::talvo03(), copy.path(),
                                 {"DATA.BIN"});
}

// Where many blocks changed, the workers take smaller regions once they
// see it, and a slot's room runs out in the others: the same change file
// and streams as one thread, every block read once.
TEST(Threads, SameChangesWhereMostBlocksChanged) {
  const std::string data = pattern_bytes(10 * COMPARING_REGION + 900, 38);
  const std::size_t regions =
      (data.size() + COMPARING_REGION - 1) / COMPARING_REGION;
  struct DenseCase {
    const char* workers;
    std::size_t every;  // one block in every changed, 1: all
    bool smaller;       // the later regions are taken smaller
  };
  const DenseCase CASES[] = {
      {"4", 1, true}, {"4", 2, true}, {"4", 5, false}, {"2", 1, false}};
  for (const DenseCase& c : CASES) {
    SCOPED_TRACE(std::string(c.workers) + " workers, one block in " +
                 std::to_string(c.every));
    std::string now = data;
    for (std::size_t at = 0; at < now.size(); at += c.every * 512)
      now[at] = static_cast<char>(now[at] ^ 0x11);
    TempDir one;
    TempDir many;
    registered_then_changed(one, data, now);
    registered_then_changed(many, data, now);
    TempDir log;
    ::setenv("TALVO_OPS_OUT", (log / "operations").c_str(), 1);
    Workers workers(c.workers);
    RunResult threaded = talvo_test::run_with_fault(
        talvo_test::faulty_talvo02(), many.path(), {"DATA.BIN"}, "");
    ::unsetenv("TALVO_OPS_OUT");
    expect_same(talvo_test::run_program(talvo_test::talvo02(), one.path(),
                                        {"DATA.BIN"}),
                threaded, one, many, "TALVO02");
    const std::string operations = log.read("operations");
    EXPECT_EQ((now.size() + CHUNK - 1) / CHUNK,
              lines_of(operations, "read_at"));
    // Two reads of the stored records for each region.
    EXPECT_EQ(c.smaller, lines_of(operations, "read_all_at") > 2 * regions);
  }
}

// Where a block read once holds other bytes than a read of it later would
// (a writer through a shared mapping changes no size or time): every block
// changed, more than a slot of the many workers holds, and one read of the
// workers after another given another first byte. The change file that
// TALVO02 leaves applies, and rebuilds what was read.
TEST(Threads, BlocksReadOnceGiveAChangeFileThatApplies) {
  Workers workers("14");
  const std::string data = pattern_bytes(2 * COMPARING_REGION + 3000, 35);
  const std::string now = pattern_bytes(data.size(), 36);
  const std::size_t reads = (now.size() + CHUNK - 1) / CHUNK;
  TempDir office;
  registered_then_changed(office, data, now);
  const std::string reg = office.read("VESKOR.REG");
  for (std::size_t read = 1; read <= reads; read += 4) {
    SCOPED_TRACE("read_at:" + std::to_string(read));
    TempDir log;
    ::setenv("TALVO_OPS_OUT", (log / "operations").c_str(), 1);
    RunResult run = talvo_test::run_with_fault(
        talvo_test::faulty_talvo02(), office.path(), {"DATA.BIN"},
        "read_at:" + std::to_string(read) + ":flip");
    ::unsetenv("TALVO_OPS_OUT");
    ASSERT_EQ(1U, lines_of(log.read("operations"), "read_at flip"));
    ASSERT_EQ(0, run.status) << run.err;
    TempDir home;
    RunResult applied = applied_to_copy(home, data, reg, office);
    ASSERT_EQ(0, applied.status) << applied.err;
    // The file as read: one chunk's first byte other than the file's.
    const std::string rebuilt = home.read("DATA.BIN");
    ASSERT_EQ(now.size(), rebuilt.size());
    std::size_t differ = 0;
    for (std::size_t at = 0; at < now.size(); ++at)
      if (rebuilt[at] != now[at]) {
        ++differ;
        EXPECT_EQ(0U, at % CHUNK) << "byte " << at;
      }
    EXPECT_EQ(1U, differ);
  }
}

// A block that the workers took for one the stored records hold and this
// thread finds changed (the check file rewritten under the run) is read
// again and signed again: the same bytes go in the change file; others are
// a change while reading, the earlier change file kept.
TEST(Threads, ABlockReadAgainIsSignedAgain) {
  Workers workers("2");
  const std::string data = pattern_bytes(5 * CHUNK + 700, 37);
  std::string now = data;
  now[300 * 512] = static_cast<char>(now[300 * 512] ^ 1);
  struct AgainCase {
    const char* name;
    const char* faults;  // the workers' second read of the stored records
                         // rewrites the check file's first record
    int status;
    const char* err;
  };
  const AgainCase CASES[] = {
      {"read again as signed", "read_all_at:2:rewrite", 0, ""},
      {"read again otherwise", "read_all_at:2:rewrite,read_all_at:3:flip", 2,
       "\nError: 'DATA.BIN' changed while it was read; the change file "
       "'VESKOR00.CHG' of an earlier run is left as it was.\nHint : "
       "'VESKOR00.CHG' is the change file of an earlier run: it must not "
       "travel."},
  };
  for (const AgainCase& c : CASES) {
    SCOPED_TRACE(c.name);
    TempDir office;
    registered_then_changed(office, data, now);
    office.write("VESKOR00.CHG", "an earlier change file");
    const std::string reg = office.read("VESKOR.REG");
    Files expected = files_in(office.path());
    expected["VESKOR00.CHK"][0] =
        static_cast<char>(expected["VESKOR00.CHK"][0] ^ 0xFF);
    TempDir log;
    ::setenv("TALVO_OPS_OUT", (log / "operations").c_str(), 1);
    ::setenv("TALVO_ALTER", "VESKOR00.CHK", 1);
    RunResult run = talvo_test::run_with_fault(
        talvo_test::faulty_talvo02(), office.path(), {"DATA.BIN"}, c.faults);
    ::unsetenv("TALVO_ALTER");
    ::unsetenv("TALVO_OPS_OUT");
    // Two reads of the stored records, then the block read again.
    const std::string operations = log.read("operations");
    EXPECT_EQ(3U, lines_of(operations, "read_all_at") +
                      lines_of(operations, "read_all_at rewrite") +
                      lines_of(operations, "read_all_at flip"));
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.err, run.err);
    if (c.status != 0) {
      EXPECT_EQ(expected, files_in(office.path()));
      continue;
    }
    TempDir home;
    EXPECT_EQ(0, applied_to_copy(home, data, reg, office).status);
    EXPECT_EQ(now, home.read("DATA.BIN"));
  }
}

// Every block changed, more than a slot of the many workers holds, so they
// wait for the merging thread to free room: a read that fails, an interrupt
// or a write of the change file that fails meanwhile still ends the run at
// once, the workers let go, the earlier change file left as it was.
TEST(Threads, FaultsWhileTheWorkersWaitForRoom) {
  Workers workers("14");
  const std::string data = pattern_bytes(3 * COMPARING_REGION + 700, 39);
  const std::string now = pattern_bytes(data.size(), 40);
  const std::string left =
      "the change file 'VESKOR00.CHG' of an earlier run is left as it was.\n";
  struct RoomCase {
    const char* fault;
    const char* err;
  };
  const RoomCase CASES[] = {
      {"read_at:60", "\nError: Cannot read file 'DATA.BIN'; "},
      {"read_at:60:int", "\nError: Interrupted while reading 'DATA.BIN'; "},
      {"write_handle:5", "\nError: Cannot write the changes of 'DATA.BIN'; "},
      {"write_handle:5:short",
       "\nError: Cannot write the changes of 'DATA.BIN'; "},
  };
  for (const RoomCase& c : CASES) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    registered_then_changed(dir, data, now);
    dir.write("VESKOR00.CHG", "earlier change file");
    const Files before = files_in(dir.path());
    // A worker left waiting for room would keep the run from ending.
    RunResult run = talvo_test::run_program_killed_after(
        "/usr/bin/env", dir.path(),
        {std::string("TALVO_FAIL=") + c.fault, talvo_test::faulty_talvo02(),
         "DATA.BIN"},
        std::chrono::seconds(30));
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(std::string(c.err) + left, run.err);
    EXPECT_TRUE(before == files_in(dir.path()));
  }
}

// A read that fails, or an interrupt, while the workers read: the run stops
// as the one-thread run does, with the marks of the blocks before the failed
// read at most, and leaves the earlier files as they were.
TEST(Threads, FailedReadOrInterruptLeavesNothingPartial) {
  Workers workers("4");
  const std::string data = pattern_bytes(3 * REGION + 700, 32);
  const std::string now = edited(data, true);
  struct Case {
    const char* fault;
    const char* creator_error;
    const char* extractor_error;
  };
  const Case CASES[] = {
      {"read_at:13",
       "\nError: Cannot read file 'DATA.BIN'; 'VESKOR00.CHK' is left as it "
       "was.\n",
       "\nError: Cannot read file 'DATA.BIN'; the change file 'VESKOR00.CHG' "
       "of an earlier run is left as it was.\n"},
      {"read_at:13:int",
       "\nError: Interrupted while reading 'DATA.BIN'; 'VESKOR00.CHK' is left "
       "as it was.\n",
       "\nError: Interrupted while reading 'DATA.BIN'; the change file "
       "'VESKOR00.CHG' of an earlier run is left as it was.\n"},
  };
  const std::string head01 = talvo_test::banner(talvo_test::TITLE01) +
                             talvo_test::processing("DATA.BIN", 0);
  const std::string head02 = talvo_test::banner(talvo_test::TITLE02) +
                             talvo_test::processing("DATA.BIN", 0);
  const std::size_t blocks = (now.size() + 511) / 512;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    dir.write("DATA.BIN", data);
    ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                         {"DATA.BIN"})
                     .status);
    dir.write("DATA.BIN", now);
    dir.write("VESKOR00.CHG", "earlier change file");
    const Files before = files_in(dir.path());
    struct Program {
      const char* path;
      const char* error;
      const std::string& head;
    };
    const Program programs[] = {
        {talvo_test::faulty_talvo01(), c.creator_error, head01},
        {talvo_test::faulty_talvo02(), c.extractor_error, head02}};
    for (const Program& p : programs) {
      RunResult run =
          talvo_test::run_with_fault(p.path, dir.path(), {"DATA.BIN"}, c.fault);
      EXPECT_EQ(1, run.status) << p.path;
      EXPECT_EQ(p.error, run.err) << p.path;
      EXPECT_EQ(before, files_in(dir.path())) << p.path;
      // The marks stop at a run's end, short of the last block.
      ASSERT_EQ(0U, run.out.compare(0, p.head.size(), p.head)) << p.path;
      std::size_t drawn = (run.out.size() - p.head.size()) / 2;
      EXPECT_EQ(talvo_test::marks(drawn), run.out.substr(p.head.size()))
          << p.path;
      EXPECT_LT(drawn, blocks) << p.path;
      if (c.fault == std::string("read_at:13")) {
        EXPECT_EQ(0U, drawn % 256) << p.path;
      }
    }
  }
}

// A file large enough that the file written from it is written on a thread
// of its own while it is read, and the same changed: kept runs, single
// changed blocks and a stretch of them, and an appended tail. TALVO03's copy
// at home, with the register and the change file, or TALVO02's folder in
// the office, with most of the file changed.
std::string large_old() { return pattern_bytes((6 << 20) + 700, 44); }
std::string large_now(std::size_t stretch_size) {
  std::string now = large_old();
  for (std::size_t at = 1000; at < now.size(); at += 100000)
    now[at] = static_cast<char>(now[at] ^ 0x3C);
  const std::string stretch = pattern_bytes(stretch_size, 45);
  now.replace(1 << 20, stretch.size(), stretch);
  return now + pattern_bytes(3000, 46);
}
talvo_test::Files large_copy_at_home() {
  return talvo_test::folder_before_run(3, large_old(), large_now(1 << 20));
}
talvo_test::Files large_file_changed() {
  return talvo_test::folder_before_run(2, large_old(), large_now(5 << 20));
}

// The calls of one kind a faulty program makes in a clean run over files.
std::size_t calls_of(const char* program, const char* kind,
                     const talvo_test::Files& files) {
  TempDir dir;
  TempDir log;
  talvo_test::put_files(dir.path(), files);
  ::setenv("TALVO_OPS_OUT", (log / "operations").c_str(), 1);
  RunResult run =
      talvo_test::run_with_fault(program, dir.path(), {"DATA.BIN"}, "");
  ::unsetenv("TALVO_OPS_OUT");
  EXPECT_EQ(0, run.status) << run.err;
  const std::string operations = log.read("operations");
  std::size_t count = 0;
  const std::string line = std::string(kind) + "\n";
  for (std::size_t at = operations.find(line); at != std::string::npos;
       at = operations.find(line, at + 1))
    if (at == 0 || operations[at - 1] == '\n') ++count;
  return count;
}

// A write of the rebuilt file or of the change file, or a read of the
// change file or the old contents, that fails at any call, in any way,
// while the writes go ahead of the reads: the files, both output streams
// and the status are those of the run where no thread is to be had, which
// stops at the record whose bytes could not be written, with the marks up
// to it. (TALVO02's reads are the workers' where they have threads.)
TEST(Threads, FileWrittenAheadFailsAsOnOneThread) {
  struct AheadCase {
    const char* name;
    const char* program;
    talvo_test::Files before;
    std::vector<const char*> kinds;
  };
  const AheadCase CASES[] = {
      {"TALVO03",
       talvo_test::faulty_talvo03(),
       large_copy_at_home(),
       {"write_handle", "read_handle"}},
      {"TALVO02",
       talvo_test::faulty_talvo02(),
       large_file_changed(),
       {"write_handle"}},
  };
  TempDir logs;
  for (const AheadCase& c : CASES) {
    for (const char* kind : c.kinds) {
      const std::size_t calls = calls_of(c.program, kind, c.before);
      EXPECT_LT(40U, calls) << c.name << " " << kind;
      for (std::size_t call = 1; call <= calls; ++call) {
        for (const char* way : {"eio", "short"}) {
          const std::string fault =
              std::string(kind) + ":" + std::to_string(call) + ":" + way;
          SCOPED_TRACE(std::string(c.name) + " " + fault);
          TempDir ahead;
          TempDir alone;
          talvo_test::put_files(ahead.path(), c.before);
          talvo_test::put_files(alone.path(), c.before);
          const RunResult threaded = talvo_test::run_with_fault(
              c.program, ahead.path(), {"DATA.BIN"}, fault);
          std::vector<std::string> words =
              talvo_test::syscall_log_environment(logs / "alone");
          words.emplace_back("TALVO_SYSCALL_FAIL=pthread_create");
          words.push_back("TALVO_FAIL=" + fault);
          words.push_back(c.program);
          words.push_back("DATA.BIN");
          const RunResult one =
              talvo_test::run_program("/usr/bin/env", alone.path(), words);
          // A short read is only a read that brought less.
          if (std::strcmp(kind, "read_handle") != 0 ||
              std::strcmp(way, "eio") == 0) {
            EXPECT_EQ(1, one.status);
          }
          expect_same(one, threaded, alone, ahead, fault);
        }
      }
    }
  }
}

// Killed before any file operation of the run, counted among those of its
// kind: the registered file is whole (the old or the rebuilt one), a change
// file left is a whole one.
TEST(Threads, FileWrittenAheadKilledAnywhere) {
  const talvo_test::Scenario SCENARIOS[] = {
      {"a large copy rebuilt",
       talvo_test::Tool::applier,
       large_copy_at_home(),
       {"DATA.BIN"},
       {{"DATA.BIN", "VESKOR00"}}},
      {"the changes of a large file",
       talvo_test::Tool::extractor,
       large_file_changed(),
       {"DATA.BIN"},
       {{"DATA.BIN", "VESKOR00"}}},
  };
  for (const talvo_test::Scenario& scenario : SCENARIOS) {
    std::size_t runs = 0;
    const std::vector<std::string> broken = talvo_test::sweep(
        scenario,
        [](const std::string&) { return std::vector<std::string>{"kill"}; },
        runs, talvo_test::Counting::each_kind);
    std::string all;
    for (const std::string& line : broken) all += "\n  " + line;
    EXPECT_TRUE(broken.empty()) << scenario.title << all;
    EXPECT_LT(100U, runs) << scenario.title;
  }
}

}  // namespace
