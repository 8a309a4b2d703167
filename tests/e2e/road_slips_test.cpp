#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fault_sweep.h"
#include "tests/support/harness.h"

// The slips of the road: a snapshot forgotten, a change file carried again,
// an office without its digest files or with a TALVO01 stopped half way, the
// copy edited while it is rebuilt. Each ends with the copy right or left as
// it was, and a stale change file never takes the copy back.
namespace {

namespace fs = std::filesystem;
using talvo_test::banner;
using talvo_test::files_in;
using talvo_test::pattern_bytes;
using talvo_test::processing;
using talvo_test::run_program;
using talvo_test::RunResult;
using talvo_test::same_files;
using talvo_test::TempDir;

constexpr std::size_t BLOCK = 512;
const std::string NAME = "DATA.BIN";
const std::string CHG = "VESKOR00.CHG";
const std::string OTHER =
    "\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': it was made for "
    "other contents of 'DATA.BIN'. The file is left as it was."
    "\nHint : To bring 'DATA.BIN' in step again, copy the whole file from the "
    "other side and take a new snapshot there with TALVO01; or apply the "
    "change files of the rounds this copy missed, in their order.";
const std::string ALREADY_NEW =
    "\nHint : 'DATA.BIN' already holds what 'VESKOR00.CHG' makes; it is left "
    "as it was.";

// bytes with the byte at `at` changed to value.
std::string edited(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

// The office, where the file is changed, and home, where its copy lives;
// change files travel by hand.
struct Road {
  TempDir office;
  TempDir home;

  explicit Road(const std::string& contents) {
    office.write(NAME, contents);
    snapshot();
    home.write(NAME, contents);
    home.write("VESKOR.REG", office.read("VESKOR.REG"));
  }
  void snapshot() {
    RunResult run = run_program(talvo_test::talvo01(), office.path(), {NAME});
    EXPECT_EQ(0, run.status) << run.err;
  }
  // TALVO02 of the office's file holding contents; the change file made.
  std::string extract(const std::string& contents) {
    office.write(NAME, contents);
    RunResult run = run_program(talvo_test::talvo02(), office.path(), {NAME});
    EXPECT_EQ(0, run.status) << run.err;
    return office.read(CHG);
  }
  // A change file at home, VESKOR00.OLD of the apply before taken away.
  RunResult apply(const std::string& change) {
    fs::remove(home / "VESKOR00.OLD");
    home.write(CHG, change);
    return run_program(talvo_test::talvo03(), home.path(), {NAME});
  }
};

// TALVO03 refused change at home as made for other contents; the copy
// stays as it was.
void expect_refused(Road& road, const std::string& change,
                    const std::string& what) {
  fs::remove(road.home / "VESKOR00.OLD");
  road.home.write(CHG, change);
  const auto before = files_in(road.home.path());
  RunResult run = run_program(talvo_test::talvo03(), road.home.path(), {NAME});
  EXPECT_EQ(2, run.status) << what;
  EXPECT_EQ(OTHER, run.err) << what;
  EXPECT_TRUE(same_files(before, files_in(road.home.path()))) << what;
}

// Three rounds of edits to one block, as a database rewrites its header.
// The office goes without digest files, or the snapshot after round one is
// taken by a TALVO01 killed before one of its renames; each round's change
// file still applies in its turn, and last round's (and the one before)
// carried again is refused: applied, it would take the copy back.
TEST(LastRoundAgain, IsRefusedWithoutDigestFileAndAfterAStoppedSnapshot) {
  struct Case {
    const char* what;
    bool no_digest_files;  // removed after every snapshot
    const char* kill;      // the snapshot after round one killed there
  };
  const Case cases[] = {
      {"no digest files in the office", true, nullptr},
      {"TALVO01 killed before its first rename", false, "replace_file:1:kill"},
      {"TALVO01 killed before its second rename", false, "replace_file:2:kill"},
  };
  const std::string c0 = pattern_bytes(4 * BLOCK, 301);
  const std::string c1 = edited(c0, 10, 'a');
  const std::string c2 = edited(c1, 10, 'b');
  const std::string c3 = edited(c2, 10, 'c');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Road road(c0);
    if (c.no_digest_files) fs::remove(road.office / "VESKOR00.SUM");
    const std::string x1 = road.extract(c1);
    ASSERT_EQ(0, road.apply(x1).status);
    if (c.kill != nullptr) {
      RunResult killed = talvo_test::run_with_fault(
          talvo_test::faulty_talvo01(), road.office.path(), {NAME}, c.kill);
      ASSERT_NE(0, killed.signal) << killed.err;
    } else {
      road.snapshot();
    }
    if (c.no_digest_files) fs::remove(road.office / "VESKOR00.SUM");
    const std::string x2 = road.extract(c2);
    RunResult run = road.apply(x2);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(c2, road.home.read(NAME));
    road.snapshot();
    if (c.no_digest_files) fs::remove(road.office / "VESKOR00.SUM");
    const std::string x3 = road.extract(c3);
    run = road.apply(x3);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(c3, road.home.read(NAME));

    expect_refused(road, x2, "last round's change file again");
    expect_refused(road, x1, "the change file of two rounds back");
    EXPECT_EQ(c3, road.home.read(NAME));
  }
}

// Round one applied at home, the snapshot after it forgotten, the office
// edits again: the next change file, made from the old snapshot, applies to
// the copy that took round one, whether the earlier change file stayed in
// the office or was moved to the stick, and whether round two changes
// another block or the same one. Then last round's change file again
// changes nothing, and the one of two rounds back is refused.
TEST(ForgottenSnapshot, CostsNothing) {
  const std::string c0 = pattern_bytes(5 * BLOCK + 100, 311);
  const std::string c1 = edited(c0, 2 * BLOCK + 7, 'a');
  struct Case {
    const char* what;
    std::string c2;
    bool moved;  // the earlier change file moved away, not copied
  };
  const Case cases[] = {
      {"another block, the change file copied",
       edited(c1, 4 * BLOCK, 'b') + "grown", false},
      {"another block, the change file moved", edited(c1, 4 * BLOCK, 'b'),
       true},
      {"the same block, the change file moved", edited(c1, 2 * BLOCK + 9, 'b'),
       true},
      {"shrunk by a block, the change file moved", c1.substr(0, 4 * BLOCK),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Road road(c0);
    const std::string x1 = road.extract(c1);
    if (c.moved) fs::remove(road.office / CHG);
    ASSERT_EQ(0, road.apply(x1).status);
    EXPECT_EQ(c1, road.home.read(NAME));

    road.office.write(NAME, c.c2);
    RunResult made =
        run_program(talvo_test::talvo02(), road.office.path(), {NAME});
    EXPECT_EQ(0, made.status);
    EXPECT_EQ(
        "\nHint : A change file was made from this same snapshot of "
        "'DATA.BIN' before; this one also fits a copy that took it. TALVO01 "
        "must follow every TALVO02.",
        made.err);
    const std::string x2 = road.office.read(CHG);
    RunResult run = road.apply(x2);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(c.c2, road.home.read(NAME));
    EXPECT_EQ(c1, road.home.read("VESKOR00.OLD"));

    // Carried once more, with the old file of its apply still there.
    const auto before = files_in(road.home.path());
    run = run_program(talvo_test::talvo03(), road.home.path(), {NAME});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(ALREADY_NEW, run.err);
    EXPECT_EQ(banner(talvo_test::TITLE03) + processing(NAME) + "\n", run.out);
    EXPECT_TRUE(same_files(before, files_in(road.home.path())));

    expect_refused(road, x1, "the change file of two rounds back");
    EXPECT_EQ(c.c2, road.home.read(NAME));
  }
}

// After a forgotten snapshot, round two puts round one's block back as it
// was at the snapshot: the new change file keeps it, the copy that took
// round one holds other bytes there, and the rebuild would differ. Refused,
// with the whole copy as the way out, the copy as it was.
TEST(ForgottenSnapshot, ABlockPutBackIsRefusedWithTheWayOut) {
  const std::string c0 = pattern_bytes(4 * BLOCK, 331);
  const std::string c1 = edited(c0, BLOCK + 5, 'a');
  const std::string c2 = edited(c0, 3 * BLOCK, 'b');
  Road road(c0);
  ASSERT_EQ(0, road.apply(road.extract(c1)).status);
  const std::string x2 = road.extract(c2);
  fs::remove(road.home / "VESKOR00.OLD");
  road.home.write(CHG, x2);
  const auto before = files_in(road.home.path());
  RunResult run = run_program(talvo_test::talvo03(), road.home.path(), {NAME});
  EXPECT_EQ(2, run.status);
  EXPECT_EQ(
      "\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': the rebuilt "
      "file would differ from the one the change file was made from. The "
      "file is left as it was.\nHint : To bring 'DATA.BIN' in step again, "
      "copy the whole file from the other side and take a new snapshot there "
      "with TALVO01.",
      run.err);
  EXPECT_TRUE(same_files(before, files_in(road.home.path())));
  EXPECT_EQ(c1, road.home.read(NAME));
}

// The copy written in place (same size, a byte changed) while TALVO03 reads
// it: the rebuild no longer starts from one state of it, which is said as
// such, not as a change file made for other contents.
TEST(InPlaceEdit, WhileTheCopyIsRebuiltIsSaidSo) {
  const std::string c0 = pattern_bytes(3 * BLOCK, 321);
  const std::string c1 = edited(c0, BLOCK + 3, 'x');
  std::string change;
  {
    Road road(c0);
    change = road.extract(c1);
  }
  for (const char* link : {static_cast<const char*>(nullptr), "eperm"}) {
    for (const char* when : {"read_handle:1", "read_handle:2"}) {
      SCOPED_TRACE(std::string(when) + (link != nullptr ? ", no links" : ""));
      TempDir home;
      home.write("VESKOR.REG",
                 talvo_test::register_bytes({{NAME, "VESKOR00"}}));
      home.write(NAME, c0);
      home.write(CHG, change);
      std::vector<std::string> words{
          "TALVO_FAIL=" + std::string(when) + ":rewrite",
          "TALVO_ALTER=" + NAME};
      if (link != nullptr) words.push_back("TALVO_LINK=" + std::string(link));
      words.push_back(talvo_test::faulty_talvo03());
      words.push_back(NAME);

      RunResult run = run_program("/usr/bin/env", home.path(), words);

      EXPECT_EQ(2, run.status);
      EXPECT_EQ(
          "\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': the file "
          "was changed while it was rebuilt. It keeps what it holds now.",
          run.err);
      // The copy keeps the edit; no old file or temporary is left.
      EXPECT_EQ(3u, files_in(home.path()).size());
      EXPECT_NE(c0, home.read(NAME));
      EXPECT_EQ(c0.size(), home.read(NAME).size());
      EXPECT_EQ(change, home.read(CHG));
    }
  }
}

}  // namespace
