#include <xxhash.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

// The copy is never silently wrong: a block that keeps its length and CRC-16
// but not its bytes still travels, and a change file that does not fit the
// copy, or is cut or damaged on the way, is refused with the copy as it was.
namespace {

namespace fs = std::filesystem;
using talvo_test::banner;
using talvo_test::Files;
using talvo_test::files_in;
using talvo_test::marks;
using talvo_test::pattern_bytes;
using talvo_test::processing;
using talvo_test::run_program;
using talvo_test::RunResult;
using talvo_test::same_files;
using talvo_test::sealed;
using talvo_test::TempDir;
using talvo_test::TITLE02;
using talvo_test::TITLE03;

constexpr std::size_t BLOCK = 512;
const std::string NAME = "DATA.BIN";
const std::string CHG = "VESKOR00.CHG";
const std::string REGISTER = talvo_test::register_bytes({{NAME, "VESKOR00"}});

const std::string DAMAGED = "the change file is damaged";
const std::string DIFFERS =
    "the rebuilt file would differ from the one the change file was made from";
const std::string OTHER = "it was made for other contents of 'DATA.BIN'";
const std::string HEADER_CUT = "the change file ends inside a record header";
const std::string NEWER = "the change file was made by a newer version";
const std::string NO_DIGEST_FILE =
    "\nHint : 'DATA.BIN' has no digest file 'VESKOR00.SUM': its blocks were "
    "compared by length and CRC alone, which can miss a changed block. "
    "TALVO01 renews the digest file.";
const std::string DATA_CUT = "the change file ends inside a record";

unsigned byte_at(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

std::string header(unsigned kind, std::size_t length) {
  std::string bytes;
  bytes += static_cast<char>(kind);
  bytes += static_cast<char>(length & 0xFF);
  bytes += static_cast<char>((length >> 8) & 0xFF);
  return bytes;
}
std::string keep(std::size_t length) { return header(3, length); }
std::string replace(const std::string& data) {
  return header(2, data.size()) + data;
}
std::string append(const std::string& data) {
  return header(1, data.size()) + data;
}

const std::string WHOLE_COPY =
    "\nHint : To bring '" + NAME +
    "' in step again, copy the whole file from the other side and take a new "
    "snapshot there with TALVO01.";
const std::string ALREADY_NEW = "\nHint : '" + NAME + "' already holds what '" +
                                CHG + "' makes; it is left as it was.";

// A refusal of this file alone: no line feed behind it, status 2.
// A copy that is not what the change file was made from is told the ways
// out, and one that it fits but rebuilds into other contents the whole
// copy; other refusals are not.
std::string refusal(const std::string& reason) {
  return "\nError: '" + CHG + "' cannot be applied to '" + NAME +
         "': " + reason + ". The file is left as it was." +
         (reason == OTHER
              ? "\nHint : To bring '" + NAME +
                    "' in step again, copy the whole file from the other side "
                    "and take a new snapshot there with TALVO01; or apply the "
                    "change files of the rounds this copy missed, in their "
                    "order."
          : reason == DIFFERS ? WHOLE_COPY
                              : "");
}

unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
}

std::string result_line(std::size_t read, std::size_t written) {
  char line[128];
  std::snprintf(line, sizeof line, "\r%-11s  %8zu  ->  %8zu  (%6.2f%%)",
                NAME.c_str(), read, written,
                (static_cast<double>(written) - static_cast<double>(read)) *
                    100.0 / static_cast<double>(read));
  return line;
}

// The office: registers the file, and extracts its changes later.
struct Office {
  TempDir dir;
  void snapshot(const std::string& contents) {
    dir.write(NAME, contents);
    RunResult run = run_program(talvo_test::talvo01(), dir.path(), {NAME});
    EXPECT_EQ(0, run.status) << run.err;
  }
  RunResult extract(const std::string& contents) {
    dir.write(NAME, contents);
    return run_program(talvo_test::talvo02(), dir.path(), {NAME});
  }
};

// The change file from a snapshot of old and the file now holding now, the
// digest file left as TALVO01 wrote it.
std::string change_of(const std::string& old, const std::string& now) {
  Office office;
  office.snapshot(old);
  RunResult run = office.extract(now);
  EXPECT_EQ(0, run.status) << run.err;
  return office.dir.read(CHG);
}

// The copy at home: the register, the file (mode 0640) and a change file.
struct Home {
  TempDir dir;
  Home(const std::string& copy, const std::string& change) {
    dir.write("VESKOR.REG", REGISTER);
    dir.write(NAME, copy);
    fs::permissions(dir / NAME, static_cast<fs::perms>(0640),
                    fs::perm_options::replace);
    dir.write(CHG, change);
  }
  // With no_links every link fails, as on a stick without second names,
  // and the rebuild takes the order without them.
  RunResult apply(bool no_links = false) {
    if (!no_links)
      return run_program(talvo_test::talvo03(), dir.path(), {NAME});
    std::vector<std::string> words =
        talvo_test::syscall_log_environment(logs / "calls", true);
    words.push_back(talvo_test::talvo03());
    words.push_back(NAME);
    return run_program("/usr/bin/env", dir.path(), words);
  }
  TempDir logs;
};

// Refusals are tried in both orders of the rebuild.
constexpr bool BOTH_ORDERS[] = {false, true};
std::string order_of(bool no_links) {
  return no_links ? ", without second names" : "";
}

// TALVO03 refused with reason, and every file at home is as it was: the
// same bytes and mode, no old file, no temporary.
void expect_refused(Home& home, const std::string& reason,
                    const std::string& about) {
  const Files before = files_in(home.dir.path());
  for (bool no_links : BOTH_ORDERS) {
    const std::string what = about + order_of(no_links);
    RunResult run = home.apply(no_links);
    EXPECT_EQ(2, run.status) << what;
    EXPECT_EQ(refusal(reason), run.err) << what;
    EXPECT_EQ(0u, run.out.rfind(banner(TITLE03) + processing(NAME), 0)) << what;
    EXPECT_EQ('\n', run.out.back()) << what;
    EXPECT_TRUE(same_files(before, files_in(home.dir.path()))) << what;
    EXPECT_EQ(0640u, mode_of(home.dir / NAME)) << what;
  }
}

// TALVO03 rebuilt now from the copy: exit 0, nothing said on stderr, the old
// contents in the old file, the change file kept.
void expect_applied(Home& home, const std::string& now, std::size_t records,
                    const std::string& what) {
  const std::string copy = home.dir.read(NAME);
  const std::string change = home.dir.read(CHG);
  RunResult run = home.apply();
  EXPECT_EQ(0, run.status) << what;
  EXPECT_EQ("", run.err) << what;
  EXPECT_EQ(banner(TITLE03) + processing(NAME, records) + "\n", run.out)
      << what;
  EXPECT_TRUE(same_files(Files{{"VESKOR.REG", REGISTER},
                               {NAME, now},
                               {"VESKOR00.OLD", copy},
                               {CHG, change}},
                         files_in(home.dir.path())))
      << what;
  EXPECT_EQ(0640u, mode_of(home.dir / NAME)) << what;
}

// TALVO03 found the copy holding what the change file makes: exit 0, the
// hint, and every file at home as it was, no old file made.
void expect_already_new(Home& home, std::size_t records,
                        const std::string& what) {
  const Files before = files_in(home.dir.path());
  for (bool no_links : BOTH_ORDERS) {
    RunResult run = home.apply(no_links);
    EXPECT_EQ(0, run.status) << what << order_of(no_links);
    EXPECT_EQ(ALREADY_NEW, run.err) << what << order_of(no_links);
    EXPECT_EQ(banner(TITLE03) + processing(NAME, records) + "\n", run.out)
        << what << order_of(no_links);
    EXPECT_TRUE(same_files(before, files_in(home.dir.path())))
        << what << order_of(no_links);
  }
}

// The CRC-16 of bytes, as the check file records it (high byte first).
unsigned crc_of(const std::string& bytes) {
  const std::string record = talvo_test::check_file_of(bytes);
  return byte_at(record, 2) << 8 | byte_at(record, 3);
}

// Other bytes of the same length and CRC-16: byte at changed, then the two
// bytes at fix chosen to put the CRC back. The CRC is affine in the bytes,
// so each of those 16 bits flips a fixed pattern of CRC bits, and some mix
// of them flips exactly the bits the change flipped.
std::string same_crc_other_bytes(const std::string& block, std::size_t at,
                                 std::size_t fix) {
  std::string forged = block;
  forged[at] = static_cast<char>(forged[at] ^ 0x5A);
  const std::string zeros(block.size(), '\0');
  const unsigned zero_crc = crc_of(zeros);
  unsigned effect[16];
  for (unsigned bit = 0; bit < 16; ++bit) {
    std::string one = zeros;
    one[fix + bit / 8] = static_cast<char>(1u << (bit % 8));
    effect[bit] = crc_of(one) ^ zero_crc;
  }
  const unsigned wanted = crc_of(forged) ^ crc_of(block);
  for (unsigned x = 1; x < 0x10000; ++x) {
    unsigned flips = 0;
    for (unsigned bit = 0; bit < 16; ++bit)
      if ((x >> bit & 1) != 0) flips ^= effect[bit];
    if (flips != wanted) continue;
    forged[fix] = static_cast<char>(byte_at(forged, fix) ^ (x & 0xFF));
    forged[fix + 1] = static_cast<char>(byte_at(forged, fix + 1) ^ (x >> 8));
    return forged;
  }
  return block;
}

// Three blocks; then block 1 rewritten to other bytes of the same length
// and CRC-16, and a tail appended so that the file counts as changed even
// where the rewritten block passes for unchanged.
const std::string OLD = pattern_bytes(3 * BLOCK, 71);
const std::string FORGED_BLOCK =
    same_crc_other_bytes(OLD.substr(BLOCK, BLOCK), 17, 300);
const std::string TAIL = pattern_bytes(100, 72);
const std::string FORGED =
    OLD.substr(0, BLOCK) + FORGED_BLOCK + OLD.substr(2 * BLOCK) + TAIL;

TEST(SameCrcBlock, TheForgeryKeepsLengthAndCrc) {
  EXPECT_NE(OLD.substr(BLOCK, BLOCK), FORGED_BLOCK);
  EXPECT_EQ(talvo_test::check_file_of(OLD.substr(BLOCK, BLOCK)),
            talvo_test::check_file_of(FORGED_BLOCK));
  EXPECT_EQ(talvo_test::check_file_of(OLD),
            talvo_test::check_file_of(FORGED.substr(0, OLD.size())));
}

struct DigestFileCase {
  const char* name;
  bool removed;
  std::string digest_file;      // put in place of TALVO01's, unless empty
  std::string check_file = "";  // the same for the check file
  std::string records = "";     // TALVO02's, where not the usual ones
};

std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string digest128_of(const std::string& bytes) {
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return le(hash.low64, 8) + le(hash.high64, 8);
}

// bytes put at offset at of a file whose own check, of the check_size bytes
// before it, is then made to fit again: only the field's check can refuse
// what this makes.
std::string with_field(std::string file, std::size_t at,
                       const std::string& bytes, std::size_t check_size) {
  file.replace(at, bytes.size(), bytes);
  file.replace(check_size, 8, le(XXH3_64bits(file.data(), check_size), 8));
  return file;
}

// The digest file of OLD with a header field changed.
std::string digest_file_with(std::size_t at, const std::string& bytes) {
  return with_field(talvo_test::digest_file_of(OLD), at, bytes, 56);
}

// With its digest file, TALVO02 sends the rewritten block and the copy gets
// it; without one that belongs to the check file, TALVO02 falls back to
// length and CRC-16, keeps the block, and TALVO03's check catches the miss.
// A digest file that is there but does not belong is named after the result
// line; a check file of an older version, with none, stays quiet.
TEST(SameCrcBlock, TravelsWithTheDigestFileAndIsCaughtWithout) {
  std::string damaged_header = talvo_test::digest_file_of(OLD);
  damaged_header[20] = static_cast<char>(damaged_header[20] ^ 1);
  const std::string other = pattern_bytes(OLD.size(), 73);
  const std::string check_short =
      talvo_test::check_file_of(OLD).substr(0, 2 * 4);
  const DigestFileCase cases[] = {
      {"digest file in place", false, ""},
      {"digest file removed", true, ""},
      // As when another program renewed the check file alone.
      {"digest file of another snapshot of the same length", false,
       talvo_test::digest_file_of(other)},
      {"digest file with a damaged header", false, damaged_header},
      {"digest file cut after its header", false,
       talvo_test::digest_file_of(OLD).substr(0, 64)},
      // Each field of the header refused by its own check.
      {"digest file of another kind", false, digest_file_with(0, "TALVOSUX")},
      {"digest file of version 2", false, digest_file_with(8, le(2, 2))},
      {"digest file of 1024-byte blocks", false,
       digest_file_with(10, le(1024, 2))},
      {"digest file of a file a block longer", false,
       digest_file_with(16, le(OLD.size() + BLOCK, 8))},
      {"digest file with an entry too many", false,
       talvo_test::digest_file_of(OLD) + le(1, 8)},
      // The check file a record short, and the header naming its digest.
      {"check file shorter than the header says", false,
       digest_file_with(24, digest128_of(check_short)), check_short,
       keep(BLOCK) + keep(BLOCK) + append(FORGED.substr(2 * BLOCK, BLOCK)) +
           append(TAIL)},
  };
  for (const DigestFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Office office;
    office.snapshot(OLD);
    ASSERT_EQ(talvo_test::digest_file_of(OLD), office.dir.read("VESKOR00.SUM"));
    if (c.removed) fs::remove(office.dir / "VESKOR00.SUM");
    if (!c.digest_file.empty()) office.dir.write("VESKOR00.SUM", c.digest_file);
    if (!c.check_file.empty()) office.dir.write("VESKOR00.CHK", c.check_file);
    const bool digests = !c.removed && c.digest_file.empty();
    RunResult run = office.extract(FORGED);

    const std::string records =
        !c.records.empty()
            ? c.records
            : keep(BLOCK) + (digests ? replace(FORGED_BLOCK) : keep(BLOCK)) +
                  keep(BLOCK) + append(TAIL);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(digests     ? ""
              : c.removed ? NO_DIGEST_FILE
                          : "\nHint : 'VESKOR00.SUM' does not belong to "
                            "'VESKOR00.CHK': the blocks of '" +
                                std::string(NAME) +
                                "' were compared by length and CRC alone. "
                                "TALVO01 renews both.",
              run.err);
    EXPECT_EQ(banner(TITLE02) + processing(NAME, 4) +
                  result_line(FORGED.size(), records.size()) + "\n",
              run.out);
    // Without digests the seal names the snapshot by the check file's
    // records: the copy is found to be it, and the rebuild to differ.
    const std::string described =
        c.check_file.empty() ? OLD : OLD.substr(0, 2 * BLOCK);
    const std::string change = office.dir.read(CHG);
    EXPECT_EQ(digests
                  ? sealed(records, FORGED, &OLD)
                  : talvo_test::sealed_after(records, FORGED, described, true),
              change);

    Home home(OLD, change);
    if (digests)
      expect_applied(home, FORGED, 6, c.name);
    else
      expect_refused(home, c.check_file.empty() ? DIFFERS : OTHER, c.name);
  }
}

// The rewritten block the only change: with the digest file, a change file
// carries it; without, TALVO02 cannot know and says so after "No change!".
TEST(SameCrcBlock, WithoutTheDigestFileNoChangeIsSaidAsAGuess) {
  const std::string forged_only =
      OLD.substr(0, BLOCK) + FORGED_BLOCK + OLD.substr(2 * BLOCK);
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "digest file removed" : "digest file in place");
    Office office;
    office.snapshot(OLD);
    if (removed) fs::remove(office.dir / "VESKOR00.SUM");
    office.dir.write(CHG, "an earlier change file");
    RunResult run = office.extract(forged_only);
    EXPECT_EQ(0, run.status);
    const std::string records =
        keep(BLOCK) + replace(FORGED_BLOCK) + keep(BLOCK);
    EXPECT_EQ(removed ? NO_DIGEST_FILE : "", run.err);
    EXPECT_EQ(banner(TITLE02) + processing(NAME, 3) +
                  (removed ? "\r" + NAME +
                                 "     No change!                          "
                                 "             "
                           : result_line(OLD.size(), records.size())) +
                  "\n",
              run.out);
    EXPECT_EQ(!removed, office.dir.exists(CHG));
  }
}

// The change file of every cut below: all record kinds, a short last block.
const std::string CUT_OLD = pattern_bytes(1000, 81);
const std::string CUT_NEW = CUT_OLD.substr(0, BLOCK) +
                            pattern_bytes(BLOCK, 82) + pattern_bytes(100, 83);

// What TALVO03 must say of the first length bytes of a sealed change file,
// and how many records it reads (a cut header counts). The seal's place is
// read first, so a cut shows as damage at the first record.
struct Outcome {
  std::string reason;
  std::size_t records;
};
Outcome cut_outcome(std::size_t length) {
  if (length == 0) return {DAMAGED, 0};
  if (length < 3) return {HEADER_CUT, 1};
  return {DAMAGED, 1};
}

TEST(DamagedChangeFile, CutAtEveryOffsetIsRefused) {
  const std::string change = change_of(CUT_OLD, CUT_NEW);
  ASSERT_EQ(sealed(keep(BLOCK) + replace(CUT_NEW.substr(BLOCK, BLOCK)) +
                       append(CUT_NEW.substr(2 * BLOCK)),
                   CUT_NEW, &CUT_OLD),
            change);
  // Nothing left at all is damage too: TALVO02 never writes an empty file.
  for (std::size_t length = 0; length < change.size(); ++length) {
    Home home(CUT_OLD, change.substr(0, length));
    const Outcome outcome = cut_outcome(length);
    const Files before = files_in(home.dir.path());
    for (bool no_links : BOTH_ORDERS) {
      const std::string what =
          "cut to " + std::to_string(length) + " bytes" + order_of(no_links);
      RunResult run = home.apply(no_links);
      EXPECT_EQ(2, run.status) << what;
      EXPECT_EQ(refusal(outcome.reason), run.err) << what;
      EXPECT_EQ(
          banner(TITLE03) + processing(NAME) + marks(outcome.records) + "\n",
          run.out)
          << what;
      EXPECT_TRUE(same_files(before, files_in(home.dir.path()))) << what;
      EXPECT_EQ(0640u, mode_of(home.dir / NAME)) << what;
      if (HasFailure()) return;  // one cut shows it; the rest would echo it
    }
  }
}

struct FlipCase {
  std::string name;
  std::size_t at;
  unsigned mask;
};

// Offsets in the change file of CutAtEveryOffsetIsRefused: after the
// announcement (0 to 2) the keep, the replace (data from 9), the append (data
// from 524), CHG_END, then the seal.
std::vector<FlipCase> flip_cases(const std::string& change) {
  const std::size_t seal = change.size() - 80;
  std::vector<FlipCase> cases;
  for (std::size_t at :
       {std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{6},
        std::size_t{7}, std::size_t{8}, std::size_t{521}, std::size_t{522},
        std::size_t{523}, seal - 3, seal - 2, seal - 1})
    for (unsigned mask : {0x01u, 0x5Au, 0xFFu})
      cases.push_back({"record header byte " + std::to_string(at), at, mask});
  for (std::size_t at : {std::size_t{9}, std::size_t{300}, std::size_t{520},
                         std::size_t{524}, std::size_t{623}})
    cases.push_back({"record data byte " + std::to_string(at), at, 0x01});
  for (std::size_t at = seal; at < change.size(); ++at)
    cases.push_back({"seal byte " + std::to_string(at - seal), at, 0x01});
  cases.push_back(
      {"seal byte 40 (the change file's digest), all bits", seal + 40, 0xFF});
  return cases;
}

// TALVO03 refuses the change file with one byte flipped; where the byte is
// one of data or of the seal, the change file's own digest tells.
void expect_flip_refused(const std::string& change, const FlipCase& c,
                         const std::string& reason = DAMAGED) {
  std::string flipped = change;
  flipped[c.at] = static_cast<char>(byte_at(flipped, c.at) ^ c.mask);
  Home home(CUT_OLD, flipped);
  const Files before = files_in(home.dir.path());
  for (bool no_links : BOTH_ORDERS) {
    const std::string what =
        c.name + " ^ " + std::to_string(c.mask) + order_of(no_links);
    RunResult run = home.apply(no_links);
    EXPECT_EQ(2, run.status) << what;
    const std::string lead =
        "\nError: '" + CHG + "' cannot be applied to '" + NAME + "': ";
    const std::string end = ". The file is left as it was.";
    EXPECT_EQ(0u, run.err.rfind(lead, 0)) << what << ": " << run.err;
    EXPECT_TRUE(run.err.size() > end.size() &&
                run.err.compare(run.err.size() - end.size(), end.size(), end) ==
                    0)
        << what << ": " << run.err;
    if (c.name.rfind("record header", 0) != 0) {
      EXPECT_EQ(refusal(reason), run.err) << what;
    }
    EXPECT_TRUE(same_files(before, files_in(home.dir.path()))) << what;
    EXPECT_EQ(0640u, mode_of(home.dir / NAME)) << what;
  }
}

TEST(DamagedChangeFile, FlippedByteIsRefused) {
  const std::string change = change_of(CUT_OLD, CUT_NEW);
  ASSERT_EQ(707u, change.size());
  for (const FlipCase& c : flip_cases(change)) expect_flip_refused(change, c);
}

// A flipped byte in the announcement must not let the file pass for one of
// the plain format: turned into CHG_END (0x53 ^ 0x5A) it would empty the
// copy. The whole seal at the end tells it is damage, before any record;
// an announcement of a version above 2 is of a newer version, whatever
// seal stands at the end.
TEST(DamagedChangeFile, FlippedAnnouncementIsRefused) {
  const std::string change = change_of(CUT_OLD, CUT_NEW);
  for (std::size_t at = 0; at < 3; ++at)
    for (unsigned mask : {0x01u, 0x5Au, 0xFFu}) {
      std::string flipped = change;
      flipped[at] = static_cast<char>(byte_at(flipped, at) ^ mask);
      const bool newer =
          at > 0 && (byte_at(flipped, 1) | byte_at(flipped, 2) << 8) > 2;
      expect_flip_refused(change,
                          {"announcement byte " + std::to_string(at), at, mask},
                          newer ? NEWER : DAMAGED);
    }
}

// Damage in two places: the announcement, and one more byte of the seal or
// a byte appended. Neither may let the file pass for one of the plain
// format, which would empty or garble the copy.
TEST(DamagedChangeFile, DamagedAnnouncementAndOneMoreByteIsRefused) {
  const std::string change = change_of(CUT_OLD, CUT_NEW);
  const std::size_t seal = change.size() - 80;
  for (std::size_t at = 0; at < 3; ++at) {
    for (unsigned mask : {0x01u, 0x5Au}) {
      if (at > 0 && mask != 0x01u) continue;
      std::string announced = change;
      announced[at] = static_cast<char>(byte_at(announced, at) ^ mask);
      std::vector<std::pair<std::string, std::string>> damaged;
      for (std::size_t in_seal = 0; in_seal < 80; ++in_seal) {
        std::string both = announced;
        both[seal + in_seal] =
            static_cast<char>(byte_at(both, seal + in_seal) ^ 0x01);
        damaged.emplace_back("seal byte " + std::to_string(in_seal), both);
      }
      damaged.emplace_back("a byte appended", announced + "x");
      for (const auto& [what, bytes] : damaged) {
        const std::string name = "announcement byte " + std::to_string(at) +
                                 " ^ " + std::to_string(mask) + ", " + what;
        Home home(CUT_OLD, bytes);
        const Files before = files_in(home.dir.path());
        RunResult run = home.apply();
        EXPECT_EQ(2, run.status) << name;
        EXPECT_EQ(0u, run.err.rfind("\nError: '" + CHG +
                                        "' cannot be applied to '" + NAME + "'",
                                    0))
            << name << ": " << run.err;
        EXPECT_TRUE(same_files(before, files_in(home.dir.path()))) << name;
        if (HasFailure()) return;
      }
    }
  }
}

TEST(DamagedChangeFile, AnnouncementWithoutSealOrBytesAfterItIsRefused) {
  const std::string change = change_of(CUT_OLD, CUT_NEW);
  const std::string body = change.substr(0, change.size() - 80);
  const struct {
    const char* name;
    std::string change;
  } cases[] = {
      {"a byte after the seal", change + "x"},
      {"a second seal", change + change.substr(body.size())},
      {"records after CHG_END",
       body + append("x") + change.substr(body.size())},
      {"no seal", body},
  };
  for (const auto& c : cases) {
    Home home(CUT_OLD, c.change);
    expect_refused(home, DAMAGED, c.name);
  }
}

struct WrongCopyCase {
  const char* name;
  std::string copy;    // at home
  std::string change;  // carried there
  std::string reason;
};

// A change file fits only the contents it was made from.
TEST(WrongCopy, IsRefusedAndLeftAsItWas) {
  const std::string now = CUT_NEW;
  // A copy changed at home in a block the change file keeps.
  std::string changed_at_home = CUT_OLD;
  changed_at_home[5] = 'h';
  // A folder elsewhere with a file of the same name under VESKOR00.
  const std::string elsewhere_old = pattern_bytes(1000, 91);
  const std::string elsewhere_new = elsewhere_old + "more";
  // Two rounds: the second change file reaches a copy that missed the
  // first, and keeps the block the first one changed.
  const std::string round_one = changed_at_home;
  std::string round_two = round_one;
  round_two[600] = 't';
  // Without a digest file at the office the seal names the snapshot by the
  // check file's records, which a copy changed at home no longer has.
  std::string no_digest_file;
  {
    Office office;
    office.snapshot(CUT_OLD);
    fs::remove(office.dir / "VESKOR00.SUM");
    EXPECT_EQ(0, office.extract(now).status);
    no_digest_file = office.dir.read(CHG);
  }
  const WrongCopyCase cases[] = {
      {"copy changed at home", changed_at_home, change_of(CUT_OLD, now), OTHER},
      {"change file of another folder", CUT_OLD,
       change_of(elsewhere_old, elsewhere_new), OTHER},
      {"a round skipped", CUT_OLD, change_of(round_one, round_two), OTHER},
      {"copy changed at home, no digest file at the office", changed_at_home,
       no_digest_file, OTHER},
  };
  for (const WrongCopyCase& c : cases) {
    Home home(c.copy, c.change);
    expect_refused(home, c.reason, c.name);
  }
}

// A copy that already holds the new contents is left as it is: applied
// twice, with the old file of the first apply still there or not, and in
// the office, where the file holds them from the start.
TEST(WrongCopy, AppliedAgainIsLeftAsItIs) {
  const std::string change = change_of(CUT_OLD, CUT_NEW);
  Home home(CUT_OLD, change);
  expect_applied(home, CUT_NEW, 5, "first time");
  // Read once to tell, no record taken.
  expect_already_new(home, 0, "again, the old file still there");
  fs::remove(home.dir / "VESKOR00.OLD");
  expect_already_new(home, 5, "again");
  // The office's own folder, as TALVO02 left it.
  Office office;
  office.snapshot(CUT_OLD);
  ASSERT_EQ(0, office.extract(CUT_NEW).status);
  const Files before = files_in(office.dir.path());
  RunResult run = run_program(talvo_test::talvo03(), office.dir.path(), {NAME});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(ALREADY_NEW, run.err);
  EXPECT_EQ(banner(TITLE03) + processing(NAME, 5) + "\n", run.out);
  EXPECT_TRUE(same_files(before, files_in(office.dir.path())));
}

// An append-only log, three rounds of it.
const std::string LOG_0 = pattern_bytes(1300, 111);
const std::string LOG_1 = LOG_0 + pattern_bytes(400, 112);
const std::string LOG_2 = LOG_1 + pattern_bytes(700, 113);

// Change files whose rebuild would match their seal whatever the copy held
// before: applied to a copy that is not their snapshot, they would take it
// back or turn it into another file. Each is refused, and the copy, its
// mode and every other file stay as they were.
TEST(WrongCopy, NothingIsRolledBack) {
  // Block 1 changed both at home and in the office: the office's record
  // replaces it and never reads the home edit.
  std::string edited_at_home = CUT_OLD;
  edited_at_home[BLOCK + 5] = 'h';
  // Another folder's file with a line inserted at its top: every block
  // moves, so the change file keeps none.
  const std::string foreign_old = pattern_bytes(1000, 114);
  const std::string foreign_new = "a line at the top\n" + foreign_old;
  const std::string foreign = change_of(foreign_old, foreign_new);
  ASSERT_EQ(std::string::npos, foreign.find(keep(BLOCK)));
  const WrongCopyCase cases[] = {
      {"last round's change file on the log", LOG_2, change_of(LOG_0, LOG_1),
       OTHER},
      {"a home edit in a block the office changed too", edited_at_home,
       change_of(CUT_OLD, CUT_NEW), OTHER},
      {"another folder's change file that keeps no block", CUT_OLD, foreign,
       OTHER},
  };
  for (const WrongCopyCase& c : cases) {
    Home home(c.copy, c.change);
    expect_refused(home, c.reason, c.name);
  }
  // Each round's own change file still applies, and again on its result
  // changes nothing.
  Home home(LOG_1, change_of(LOG_1, LOG_2));
  expect_applied(home, LOG_2, 7, "the log's round two");
  fs::remove(home.dir / "VESKOR00.OLD");
  expect_already_new(home, 7, "the log's round two again");
}

// What can be told from the seal alone is told before a record is
// rebuilt: a copy of another length than both the snapshot and the new
// contents is refused at the announcement's mark.
TEST(WrongCopy, ACopyOfAnotherLengthIsRefusedBeforeTheRebuild) {
  Home home(CUT_OLD + "longer at home", change_of(CUT_OLD, CUT_NEW));
  const Files before = files_in(home.dir.path());
  RunResult run = home.apply();
  EXPECT_EQ(2, run.status);
  EXPECT_EQ(refusal(OTHER), run.err);
  EXPECT_EQ(banner(TITLE03) + processing(NAME) + marks(1) + "\n", run.out);
  EXPECT_TRUE(same_files(before, files_in(home.dir.path())));
}

// A change file of a later version of the format is refused as such, also
// where a whole seal this build knows stands behind its announcement; one
// whose announcement and seal are of two versions this build knows is
// damaged.
TEST(WrongCopy, ChangeFileOfANewerVersionIsRefused) {
  const std::string change = change_of(CUT_OLD, CUT_NEW);
  const std::size_t seal = change.size() - 80;
  // The seal as version 3 would write it: its version, and its check.
  auto version_three_seal = [&](std::string bytes) {
    bytes[seal + 4] = 3;
    const std::uint64_t check = XXH3_64bits(bytes.data() + seal, 72);
    for (std::size_t i = 0; i < 8; ++i)
      bytes[seal + 72 + i] = static_cast<char>((check >> (8 * i)) & 0xFF);
    return bytes;
  };
  std::string announced_three = change;
  announced_three[1] = 3;
  std::string announced_two = change;
  announced_two[1] = 2;
  // The announcement's place taken by a record of another kind.
  std::string unannounced = change;
  unannounced[0] = 3;
  const WrongCopyCase cases[] = {
      {"announced and sealed as version 3", CUT_OLD,
       version_three_seal(announced_three), NEWER},
      {"announced as version 3, an end of another kind", CUT_OLD,
       announced_three.substr(0, seal) + std::string(80, 'z'), NEWER},
      {"a seal of version 3", CUT_OLD, version_three_seal(change), NEWER},
      // Its announcement lost, the seal alone cannot tell the version.
      {"a seal of version 3 behind another first record", CUT_OLD,
       version_three_seal(unannounced), DAMAGED},
      {"announced as version 3, sealed as version 1", CUT_OLD, announced_three,
       NEWER},
      {"announced as version 2, sealed as version 1", CUT_OLD, announced_two,
       DAMAGED},
  };
  for (const WrongCopyCase& c : cases) {
    Home home(c.copy, c.change);
    expect_refused(home, c.reason, c.name);
  }
}

// The record loop as a reader that knows only kinds 1, 2, 3 and 9 has it.
std::string plain_rebuild(const std::string& change, const std::string& old) {
  std::string rebuilt;
  std::size_t at = 0;
  std::size_t in_old = 0;
  while (at + 3 <= change.size()) {
    const unsigned kind = byte_at(change, at);
    const std::size_t length = byte_at(change, at + 1) | byte_at(change, at + 2)
                                                             << 8;
    at += 3;
    if (kind == 9) break;
    if (kind == 1 || kind == 2) {
      rebuilt += change.substr(at, length);
      at += length;
      if (kind == 2) in_old += length;
    } else if (kind == 3) {
      rebuilt += old.substr(in_old, length);
      in_old += length;
    }
  }
  return rebuilt;
}

// The seal of change with a field changed and its own check made to fit.
std::string with_seal_field(const std::string& change, std::size_t at,
                            const std::string& bytes) {
  const std::size_t seal = change.size() - 80;
  const std::string fixed = with_field(change.substr(seal), at, bytes, 72);
  return change.substr(0, seal) + fixed;
}

// Each field of the seal is checked for itself, not only by the seal's own
// check: changed, with that check recomputed, it is still refused.
TEST(DamagedChangeFile, EachSealFieldIsRefusedUnderACorrectCheck) {
  const std::string change = change_of(CUT_OLD, CUT_NEW);
  const std::string longer = le(CUT_NEW.size() + 1, 8);
  const std::string other_digest = std::string(16, '\x5A');
  const struct {
    const char* name;
    std::string change;
    std::string reason;
  } cases[] = {
      {"another kind", with_seal_field(change, 0, "SEAX"), DAMAGED},
      {"version 3", with_seal_field(change, 4, le(3, 2)), NEWER},
      // Whole as a seal of version 2 without what version 2 adds, behind
      // an announcement of version 1.
      {"version 2", with_seal_field(change, 4, le(2, 2)), DAMAGED},
      {"an earlier result counted that is not there",
       with_seal_field(change, 6, le(1 | 1 << 8, 2)), DAMAGED},
      {"an unknown flag", with_seal_field(change, 6, le(3, 2)), DAMAGED},
      {"the change file's digest", with_seal_field(change, 56, other_digest),
       DAMAGED},
      {"the new length", with_seal_field(change, 8, longer), DIFFERS},
      {"the new digest", with_seal_field(change, 16, other_digest), DIFFERS},
      // The rebuild differs, and the copy is not the snapshot named.
      {"the snapshot's length",
       with_seal_field(with_seal_field(change, 8, longer), 32,
                       le(CUT_OLD.size() + 1, 8)),
       OTHER},
      {"the snapshot's digest",
       with_seal_field(with_seal_field(change, 8, longer), 40, other_digest),
       OTHER},
  };
  for (const auto& c : cases) {
    Home home(CUT_OLD, c.change);
    expect_refused(home, c.reason, c.name);
  }
}

// Records as the extractor never writes them, under a seal that is right
// for what a plain reader rebuilds from them: the order alone refuses them.
TEST(DamagedChangeFile, RecordsOutOfTheSealedOrderAreRefused) {
  const std::string a = pattern_bytes(BLOCK, 84);
  const std::string b = pattern_bytes(BLOCK, 85);
  std::string eight_kept_blocks;
  for (int i = 0; i < 8; ++i) eight_kept_blocks += keep(BLOCK);
  // Long enough for the kept blocks: the order alone is wrong.
  const std::string long_old = pattern_bytes(12 * BLOCK, 87);
  const struct {
    const char* name;
    std::string records;
    const std::string& old = CUT_OLD;
  } cases[] = {
      {"a keep after an append", append(a) + keep(BLOCK)},
      {"a replace after an append", append(a) + replace(b)},
      {"a record after a short one", keep(100) + keep(BLOCK)},
      // Runs of kept whole blocks, which the rebuild takes at once.
      {"eight kept blocks after a short one", keep(100) + eight_kept_blocks,
       long_old},
      {"eight kept blocks after an append", append(a) + eight_kept_blocks,
       long_old},
      {"a record of no bytes", keep(BLOCK) + keep(0)},
      {"a record longer than a block",
       keep(BLOCK) + append(pattern_bytes(BLOCK + 1, 86))},
      {"a record of an unknown kind", keep(BLOCK) + header(5, 0) + keep(488)},
  };
  for (const auto& c : cases) {
    const std::string rebuilt = plain_rebuild(c.records, c.old);
    Home home(c.old, sealed(c.records, rebuilt, &c.old));
    expect_refused(home, DAMAGED, c.name);
  }
}

struct EditCase {
  const char* name;
  std::string old;
  std::string now;
};

std::vector<EditCase> edit_cases() {
  const std::string p = pattern_bytes(1300, 101);
  std::string middle = p;
  middle[700] = 'm';
  return {
      {"grown", CUT_OLD, CUT_NEW},
      {"middle block changed", p, middle},
      {"shrunk by a block", p, p.substr(0, 700)},
      {"shrunk inside the last block", p, p.substr(0, 1200)},
      {"emptied", p, ""},
      {"grown from empty", "", p},
  };
}

// A reader of the plain format passes over what sealing adds.
TEST(Compatibility, PlainReaderRebuildsSealedChangeFiles) {
  for (const EditCase& c : edit_cases()) {
    const std::string change = change_of(c.old, c.now);
    EXPECT_EQ(c.now, plain_rebuild(change, c.old)) << c.name;
    Home home(c.old, change);
    ASSERT_EQ(0, home.apply().status) << c.name;
    EXPECT_EQ(c.now, home.dir.read(NAME)) << c.name;
  }
}

// Without the announcement a change file is of the plain format: applied
// unverified, nothing new said.
TEST(Compatibility, ChangeFileWithoutAnnouncementIsAppliedAsBefore) {
  for (const EditCase& c : edit_cases()) {
    const std::string change = change_of(c.old, c.now);
    // The plain records: without the announcement and without what follows
    // the CHG_END that sealing adds.
    std::string plain = change.substr(3, change.size() - 3 - 80 - 3);
    if (c.old.size() > c.now.size() &&
        (c.old.size() + BLOCK - 1) / BLOCK > (c.now.size() + BLOCK - 1) / BLOCK)
      plain += header(9, 0);
    std::size_t records = 0;
    for (std::size_t at = 0; at < plain.size(); ++records)
      at += 3 + (plain[at] == 1 || plain[at] == 2
                     ? byte_at(plain, at + 1) | byte_at(plain, at + 2) << 8
                     : 0);
    Home home(c.old, plain);
    expect_applied(home, c.now, records, c.name);
  }
}

// A check file without its digest file, as other programs leave it: the
// plain result line and a hint, and a seal that names the snapshot by the
// check file's records.
TEST(Compatibility, CheckFileWithoutDigestFile) {
  for (const EditCase& c : edit_cases()) {
    if (c.old.empty() || c.now.empty()) continue;
    SCOPED_TRACE(c.name);
    const std::string with = change_of(c.old, c.now);
    Office office;
    office.snapshot(c.old);
    fs::remove(office.dir / "VESKOR00.SUM");
    RunResult run = office.extract(c.now);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(NO_DIGEST_FILE, run.err);
    const std::string body = with.substr(3, with.size() - 3 - 80);
    const std::size_t blocks = (c.now.size() + BLOCK - 1) / BLOCK;
    const std::size_t counted =
        body.size() - 3 + ((c.old.size() + BLOCK - 1) / BLOCK > blocks ? 3 : 0);
    EXPECT_EQ(banner(TITLE02) + processing(NAME, blocks) +
                  result_line(c.now.size(), counted) + "\n",
              run.out);
    const std::string change = office.dir.read(CHG);
    EXPECT_EQ(talvo_test::sealed_after(body, c.now, c.old, true), change);
    EXPECT_EQ(3u, byte_at(change, change.size() - 80 + 6));  // flags
    EXPECT_TRUE(same_files(
        Files{{"VESKOR.REG", REGISTER},
              {NAME, c.now},
              {"VESKOR00.CHK", talvo_test::check_file_of(c.old)},
              {"VESKOR00.RES", talvo_test::results_file_of(c.old, {c.now})},
              {CHG, change}},
        files_in(office.dir.path())));
    Home home(c.old, change);
    ASSERT_EQ(0, home.apply().status);
    EXPECT_EQ(c.now, home.dir.read(NAME));
  }
}

}  // namespace
