#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/block_io.h"
#include "common/change_file.h"
#include "common/signature.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/harness.h"

// Failures that real files cannot be made to show on demand (a close that
// fails, a rename that fails, a file that will not open at one exact step),
// run on the programs built over the fault-injecting platform layer.
namespace {

namespace fs = std::filesystem;
using talvo_test::banner;
using talvo_test::Files;
using talvo_test::files_in;
using talvo_test::marks;
using talvo_test::pattern_bytes;
using talvo_test::processing;
using talvo_test::register_bytes;
using talvo_test::RunResult;
using talvo_test::TempDir;

struct Case {
  const char* failures;
  int status;
  std::string out;
  std::string err;
  Files after;
};

void expect_case(const Case& c, const RunResult& run, const TempDir& dir) {
  SCOPED_TRACE(c.failures);
  EXPECT_EQ(c.status, run.status);
  EXPECT_EQ(c.out, run.out);
  EXPECT_EQ(c.err, run.err);
  EXPECT_EQ(c.after, files_in(dir.path()));
}

// Calls of TALVO01 for a known name: open and close the register, open the
// file, close it, write out the new check file and the new digest file (kept
// open to be synced), remove the old digest file, rename the check file over
// the old one and then the digest file, then close and rename the register.
// For a new name, the same; where the register cannot be saved, the new
// entry's files go again and what stood under their names comes back.
TEST(InjectedFaults, CreatorLeavesCheckFileAndRegisterAsTheyWere) {
  const std::string data = pattern_bytes(1300, 1);
  const std::string reg = register_bytes({{"DATA.BIN", "VESKOR00"}});
  const Files before{{"DATA.BIN", data},
                     {"NEW.BIN", "new"},
                     {"VESKOR.REG", reg},
                     {"VESKOR00.CHK", "old check"}};
  const std::string head = banner(talvo_test::TITLE01);
  const std::string check_failed =
      "\nError: Cannot write file 'VESKOR00.CHK' for 'DATA.BIN'; it is left "
      "as it was.\n";
  // A check file of an older version, without a digest file.
  const std::string digests_failed =
      "\nError: Cannot write file 'VESKOR00.SUM' for 'DATA.BIN'; it is not "
      "made.\n";
  const std::string register_failed =
      "\nError: Cannot write file 'VESKOR.REG'; it is left as it was.\n";
  Files renewed_alone = before;
  renewed_alone["VESKOR00.CHK"] = talvo_test::check_file_of(data);
  struct Row {
    const char* argument;
    Case expected;
  };
  const Row rows[] = {
      {"NEW.BIN",
       {"sync_stream:1", 1,
        head + "\n'NEW.BIN' is added to the Register." +
            processing("NEW.BIN", 1),
        register_failed, before}},
      {"DATA.BIN",
       {"release_stream:1", 1, head + processing("DATA.BIN", 3), check_failed,
        before}},
      {"DATA.BIN",
       {"release_stream:2", 1, head + processing("DATA.BIN", 3), digests_failed,
        before}},
      {"DATA.BIN",
       {"replace_file:1", 1, head + processing("DATA.BIN", 3), check_failed,
        before}},
      {"DATA.BIN",
       // The new check file stands alone, as one of the old kind.
       {"replace_file:2", 1, head + processing("DATA.BIN", 3),
        "\nError: Cannot write file 'VESKOR00.SUM' for 'DATA.BIN'; "
        "'VESKOR00.CHK' is renewed without it.\n",
        renewed_alone}},
      {"NEW.BIN",
       {"close_stream:3", 1,
        head + "\n'NEW.BIN' is added to the Register." +
            processing("NEW.BIN", 1),
        register_failed, before}},
      {"NEW.BIN",
       {"replace_file:3", 1,
        head + "\n'NEW.BIN' is added to the Register." +
            processing("NEW.BIN", 1),
        register_failed, before}},
  };
  for (const Row& row : rows) {
    TempDir dir;
    for (const auto& [name, bytes] : before) dir.write(name, bytes);
    RunResult run =
        talvo_test::run_with_fault(talvo_test::faulty_talvo01(), dir.path(),
                                   {row.argument}, row.expected.failures);
    expect_case(row.expected, run, dir);
  }
  // A folder with no register before is not told that one is kept.
  {
    TempDir dir;
    const Files none_before{{"NEW.BIN", "new"}};
    talvo_test::put_files(dir.path(), none_before);
    RunResult run = talvo_test::run_with_fault(
        talvo_test::faulty_talvo01(), dir.path(), {"NEW.BIN"}, "sync_stream:1");
    expect_case({"sync_stream:1, no register", 1,
                 head + "\n'NEW.BIN' is added to the Register." +
                     processing("NEW.BIN", 1),
                 "\nError: Cannot write file 'VESKOR.REG'; none is made.\n",
                 none_before},
                run, dir);
  }
  // The data must be on the disk before the new file takes the name. The
  // two files are synced at once, so either may be the one whose sync
  // fails.
  for (const char* failure : {"sync_handle:1", "sync_handle:2"}) {
    SCOPED_TRACE(failure);
    TempDir dir;
    for (const auto& [name, bytes] : before) dir.write(name, bytes);
    RunResult run = talvo_test::run_with_fault(
        talvo_test::faulty_talvo01(), dir.path(), {"DATA.BIN"}, failure);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(head + processing("DATA.BIN", 3), run.out);
    EXPECT_TRUE(run.err == check_failed || run.err == digests_failed)
        << run.err;
    EXPECT_EQ(before, files_in(dir.path()));
  }
  // Files left under the new entry's names by an entry taken out of the
  // register earlier: the check file comes back; the digest file went before
  // the new check file took its name, as in every renewal.
  Files left_over = before;
  left_over["VESKOR01.CHK"] = "an earlier entry's check file";
  left_over["VESKOR01.SUM"] = "an earlier entry's digest file";
  Files left_after = left_over;
  left_after.erase("VESKOR01.SUM");
  for (const char* failure : {"sync_stream:1", "replace_file:3"}) {
    SCOPED_TRACE(failure);
    TempDir dir;
    for (const auto& [name, bytes] : left_over) dir.write(name, bytes);
    RunResult run = talvo_test::run_with_fault(
        talvo_test::faulty_talvo01(), dir.path(), {"NEW.BIN"}, failure);
    expect_case({failure, 1,
                 head + "\n'NEW.BIN' is added to the Register." +
                     processing("NEW.BIN", 1),
                 register_failed, left_after},
                run, dir);
  }
}

// Calls of TALVO02: open and close the register, open the file, its check
// file and its digest file, close the three, open and close the change file
// of an earlier run (to read its seal), write out the new change file (kept
// open to be synced); then, once the result line is out, make it durable and
// rename it into place.
TEST(InjectedFaults, ExtractorLeavesNoPartialChangeFile) {
  const std::string old_bytes = pattern_bytes(1024, 2);
  std::string new_bytes = old_bytes;
  new_bytes[600] = static_cast<char>(new_bytes[600] ^ 1);
  const std::string failed =
      "\nError: Cannot write the changes of 'DATA.BIN'; the change file "
      "'VESKOR00.CHG' of an earlier run is left as it was.\n";
  const std::string processed =
      banner(talvo_test::TITLE02) + processing("DATA.BIN", 2);
  const std::string result =
      processed + "\rDATA.BIN         1024  ->       518  (-49.41%)";
  const struct {
    const char* failure;
    std::string out;
  } rows[] = {
      {"release_stream:1", processed},
      {"sync_handle:1", result},
      {"replace_file:1", result},
  };
  for (const auto& row : rows) {
    TempDir dir;
    dir.write("DATA.BIN", old_bytes);
    ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                         {"DATA.BIN"})
                     .status);
    dir.write("DATA.BIN", new_bytes);
    dir.write("VESKOR00.CHG", "earlier change file");
    const Files after = files_in(dir.path());  // the earlier one stays
    RunResult run = talvo_test::run_with_fault(
        talvo_test::faulty_talvo02(), dir.path(), {"DATA.BIN"}, row.failure);
    expect_case({row.failure, 1, row.out, failed, after}, run, dir);
  }
}

// An ALL run's files wait for one barrier at its end and take their names
// in the order of the run; a rename that fails there leaves the files before
// it done and the one it failed for, and every later one, as they were, with
// no temporary left.
TEST(InjectedFaults, AFailureAtTheBarrierKeepsTheFilesBeforeIt) {
  const std::vector<std::string> names = {"A.BIN", "B.BIN", "C.BIN"};
  TempDir made;
  for (std::size_t i = 0; i < names.size(); ++i) {
    made.write(names[i], pattern_bytes(1300, 20 + static_cast<unsigned>(i)));
    ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), made.path(),
                                         {names[i]})
                     .status);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    made.write(names[i], pattern_bytes(1400, 30 + static_cast<unsigned>(i)));
  }
  made.write("VESKOR01.CHG", "earlier change file");
  const Files office = files_in(made.path());
  // Where the copy lives: the old contents, the register and the change
  // files of all three.
  ASSERT_EQ(0,
            talvo_test::run_program(talvo_test::talvo02(), made.path(), {"ALL"})
                .status);
  const Files changed = files_in(made.path());
  Files home{{"VESKOR.REG", office.at("VESKOR.REG")}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    home[names[i]] = pattern_bytes(1300, 20 + static_cast<unsigned>(i));
    const std::string change = "VESKOR0" + std::to_string(i) + ".CHG";
    home[change] = changed.at(change);
  }
  struct Row {
    const char* program;
    const char* faulty;
    const Files& before;
    const char* failure;
    std::string err;
    std::vector<std::string> done;  // files that took their new contents
    std::vector<std::string> gone = {};  // files removed
  };
  const Row rows[] = {
      // The old digest file goes, then the check file takes its name before
      // the digest file: the third rename is the second file's check file.
      {talvo_test::talvo01(),
       talvo_test::faulty_talvo01(),
       office,
       "replace_file:3",
       "\nError: Cannot write file 'VESKOR01.CHK' for 'B.BIN'; it is left as "
       "it was.\n",
       {"VESKOR00.CHK", "VESKOR00.SUM"},
       {"VESKOR01.SUM"}},
      // Each change file's results file takes its name before it: the third
      // rename is the second file's results file.
      {talvo_test::talvo02(),
       talvo_test::faulty_talvo02(),
       office,
       "replace_file:3",
       "\nError: Cannot write the changes of 'B.BIN'; the change file "
       "'VESKOR01.CHG' of an earlier run is left as it was.\n",
       {"VESKOR00.RES", "VESKOR00.CHG"}},
      {talvo_test::talvo02(),
       talvo_test::faulty_talvo02(),
       office,
       "replace_file:5",
       "\nError: Cannot write the changes of 'C.BIN'; no change file "
       "'VESKOR02.CHG' is left.\n",
       {"VESKOR00.RES", "VESKOR00.CHG", "VESKOR01.RES", "VESKOR01.CHG"}},
      // The second file keeps its contents and gets no old file.
      {talvo_test::talvo03(),
       talvo_test::faulty_talvo03(),
       home,
       "replace_file:2",
       "\nError: 'VESKOR01.CHG' cannot be applied to 'B.BIN': the file cannot "
       "be written. The file is left as it was.\n",
       {"A.BIN", "VESKOR00.OLD"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failure);
    TempDir clean;
    TempDir dir;
    for (const auto& [name, bytes] : row.before) {
      clean.write(name, bytes);
      dir.write(name, bytes);
    }
    const RunResult done =
        talvo_test::run_program(row.program, clean.path(), {"ALL"});
    ASSERT_EQ(0, done.status) << done.err;
    const Files clean_after = files_in(clean.path());

    RunResult run = talvo_test::run_with_fault(row.faulty, dir.path(), {"ALL"},
                                               row.failure);

    EXPECT_EQ(1, run.status);
    EXPECT_EQ(row.err, run.err);
    // Every file was processed; its result stands on the console.
    EXPECT_EQ(done.out.substr(0, done.out.size() - 1), run.out);
    Files expected = row.before;
    for (const std::string& name : row.done)
      expected[name] = clean_after.at(name);
    for (const std::string& name : row.gone) expected.erase(name);
    EXPECT_EQ(expected, files_in(dir.path()));
  }
}

// A change file and its results file take their names both or neither:
// where another run put a file of its own under either temporary, the
// second file of an ALL run gets neither (status 2), what stands under the
// replaced temporary is left alone, and the files before and after it are
// done.
TEST(InjectedFaults, AChangeFileAndItsResultsTakeTheirNamesTogether) {
  const std::vector<std::string> names = {"A.BIN", "B.BIN", "C.BIN"};
  TempDir made;
  for (std::size_t i = 0; i < names.size(); ++i) {
    made.write(names[i], pattern_bytes(1300, 50 + static_cast<unsigned>(i)));
    ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), made.path(),
                                         {names[i]})
                     .status);
    made.write(names[i], pattern_bytes(1400, 60 + static_cast<unsigned>(i)));
  }
  made.write("VESKOR01.CHG", "earlier change file");
  made.write("VESKOR01.RES", "earlier results");
  const Files before = files_in(made.path());
  TempDir clean;
  talvo_test::put_files(clean.path(), before);
  const RunResult done =
      talvo_test::run_program(talvo_test::talvo02(), clean.path(), {"ALL"});
  ASSERT_EQ(0, done.status) << done.err;
  const Files clean_after = files_in(clean.path());
  // The results file of each takes its name before its change file: the
  // third and fourth renames are the second file's.
  const struct {
    const char* failure;
    const char* replaced;
  } rows[] = {{"replace_file:3:save", ".VESKOR01.RES"},
              {"replace_file:4:save", ".VESKOR01.CHG"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.replaced);
    TempDir dir;
    talvo_test::put_files(dir.path(), before);
    RunResult run =
        talvo_test::run_program("/usr/bin/env", dir.path(),
                                {"TALVO_FAIL=" + std::string(row.failure),
                                 "TALVO_ALTER=" + std::string(row.replaced),
                                 talvo_test::faulty_talvo02(), "ALL"});
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(done.out, run.out);
    EXPECT_EQ(
        "\nError: The changes of 'B.BIN' were not given their name: "
        "its temporary '" +
            std::string(row.replaced) +
            "' was replaced by another run; 'VESKOR01.CHG' is left as "
            "it was.",
        run.err);
    Files expected = before;
    for (const char* name :
         {"VESKOR00.RES", "VESKOR00.CHG", "VESKOR02.RES", "VESKOR02.CHG"})
      expected[name] = clean_after.at(name);
    expected[row.replaced] = "saved by an editor\n";
    EXPECT_EQ(expected, files_in(dir.path()));
  }
}

// Every open a run makes (and a listing of the folder), not only those of
// the file and its working files, says a want of descriptors as the fault
// of the machine it is (status 1, every file as it was) rather than passing
// the file over or refusing it.
TEST(InjectedFaults, EveryOpenSaysTooManyOpenFiles) {
  const std::string old_bytes = pattern_bytes(1300, 70);
  const std::string new_bytes = pattern_bytes(1300, 71);
  // The office after a TALVO02 with no TALVO01 behind it: the next TALVO02
  // reads the results file and the earlier change file's seal.
  TempDir office;
  office.write("DATA.BIN", old_bytes);
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), office.path(),
                                       {"DATA.BIN"})
                   .status);
  office.write("DATA.BIN", new_bytes);
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo02(), office.path(),
                                       {"DATA.BIN"})
                   .status);
  Files office_files = files_in(office.path());
  office_files["DATA.BIN"] = pattern_bytes(1300, 72);
  // A copy that took the change already, its old file still there: TALVO03
  // reads the copy to tell.
  const Files home{{"DATA.BIN", new_bytes},
                   {"VESKOR.REG", office_files.at("VESKOR.REG")},
                   {"VESKOR00.CHG", office_files.at("VESKOR00.CHG")},
                   {"VESKOR00.OLD", old_bytes}};
  // The change file carried under another letter case: TALVO03 lists the
  // folder to find it.
  const Files home_other_case{
      {"DATA.BIN", old_bytes},
      {"VESKOR.REG", office_files.at("VESKOR.REG")},
      {"veskor00.chg", office_files.at("VESKOR00.CHG")}};
  auto cannot_open = [](const std::string& name) {
    return "\nError: Cannot open file '" + name + "': too many open files.\n";
  };
  const struct {
    const char* program;
    const std::string& title;
    const Files& before;
    const char* failure;
    std::string err;
  } rows[] = {
      {talvo_test::faulty_talvo01(), talvo_test::TITLE01, office_files,
       "open_stream:1:emfile", cannot_open("VESKOR.REG")},
      {talvo_test::faulty_talvo02(), talvo_test::TITLE02, office_files,
       "open_stream:2:emfile", cannot_open("DATA.BIN")},
      {talvo_test::faulty_talvo02(), talvo_test::TITLE02, office_files,
       "open_stream:5:emfile", cannot_open("VESKOR00.RES")},
      {talvo_test::faulty_talvo02(), talvo_test::TITLE02, office_files,
       "open_stream:6:emfile", cannot_open("VESKOR00.CHG")},
      {talvo_test::faulty_talvo03(), talvo_test::TITLE03, home,
       "open_stream:3:emfile", cannot_open("DATA.BIN")},
      {talvo_test::faulty_talvo03(), talvo_test::TITLE03, home_other_case,
       "list_directory:1:emfile",
       "\nError: Cannot list this folder: too many open files.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title + ", " + row.failure);
    TempDir dir;
    talvo_test::put_files(dir.path(), row.before);
    RunResult run = talvo_test::run_with_fault(row.program, dir.path(),
                                               {"DATA.BIN"}, row.failure);
    expect_case({row.failure, 1, banner(row.title), row.err, row.before}, run,
                dir);
  }
}

// A file of several megabytes is made durable while it is written, behind
// the writer: a sync that fails there fails the file as one before its
// rename would, with every file left as it was.
TEST(InjectedFaults, AFailedSyncBehindTheWriterFailsTheFile) {
  const std::string old_bytes = pattern_bytes(5 << 20, 41);
  const std::string new_bytes = pattern_bytes(5 << 20, 42);  // all changed
  TempDir office;
  office.write("BIG.BIN", old_bytes);
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), office.path(),
                                       {"BIG.BIN"})
                   .status);
  office.write("BIG.BIN", new_bytes);
  const Files extracting = files_in(office.path());
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo02(), office.path(),
                                       {"BIG.BIN"})
                   .status);
  const Files applying{
      {"BIG.BIN", old_bytes},
      {"VESKOR.REG", extracting.at("VESKOR.REG")},
      {"VESKOR00.CHG", files_in(office.path()).at("VESKOR00.CHG")}};
  const struct {
    const char* faulty;
    const Files& before;
    std::string err;
  } rows[] = {
      {talvo_test::faulty_talvo02(), extracting,
       "\nError: Cannot write the changes of 'BIG.BIN'; no change file "
       "'VESKOR00.CHG' is left.\n"},
      {talvo_test::faulty_talvo03(), applying,
       "\nError: 'VESKOR00.CHG' cannot be applied to 'BIG.BIN': the file "
       "cannot be written. The file is left as it was.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.faulty);
    TempDir dir;
    for (const auto& [name, bytes] : row.before) dir.write(name, bytes);
    RunResult run = talvo_test::run_with_fault(row.faulty, dir.path(),
                                               {"BIG.BIN"}, "sync_data:1");
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(row.err, run.err);
    EXPECT_TRUE(talvo_test::same_files(row.before, files_in(dir.path())));
  }
}

// A write of the change file that fails while the file is still being read:
// the marks of every block taken up so far, the one whose record did not fit
// included, come before the message.
TEST(InjectedFaults, ExtractorDrawsTheOwedMarksBeforeAFailedWrite) {
  constexpr std::size_t BLOCKS = 300;
  const std::string old_bytes = pattern_bytes(BLOCKS * BLOCK_SIZE, 5);
  // Every block changed: each record is a header and a whole block, and the
  // first write is due with the record that no longer fits the writer.
  const std::size_t taken_up = IO_CHUNK / (CHANGE_HEADER_SIZE + BLOCK_SIZE) + 1;
  ASSERT_LT(taken_up, BLOCKS);
  for (const char* failure : {"write_handle:1", "write_handle:1:short"}) {
    TempDir dir;
    dir.write("DATA.BIN", old_bytes);
    ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                         {"DATA.BIN"})
                     .status);
    dir.write("DATA.BIN", pattern_bytes(BLOCKS * BLOCK_SIZE, 6));
    const Files before = files_in(dir.path());
    RunResult run = talvo_test::run_with_fault(
        talvo_test::faulty_talvo02(), dir.path(), {"DATA.BIN"}, failure);
    expect_case({failure, 1,
                 banner(talvo_test::TITLE02) + processing("DATA.BIN", taken_up),
                 "\nError: Cannot write the changes of 'DATA.BIN'; no change "
                 "file 'VESKOR00.CHG' is left.\n",
                 before},
                run, dir);
  }
}

// The same where whole runs of blocks are kept, which leave in one write:
// a write that fails shows after the very mark it shows after record by
// record, that of the record that did not fit the writer, by one thread or
// by the workers.
TEST(InjectedFaults, ExtractorDrawsTheMarksOfRecordByRecordBeforeAFailedWrite) {
  constexpr std::size_t BLOCKS = 24000;  // three regions of the workers
  struct MarksCase {
    const char* name;
    std::size_t every;  // each every-th block changed
    const char* workers;
    std::uint8_t due;  // the kind of the record the write is due with
  };
  const MarksCase CASES[] = {
      {"long runs kept, one thread", 200, "1", CHG_KEEP},
      {"long runs kept, workers", 200, "4", CHG_KEEP},
      {"short runs kept, one thread", 7, "1", CHG_REPLACE},
      {"short runs kept, workers", 7, "4", CHG_REPLACE},
  };
  const std::string old_bytes = pattern_bytes(BLOCKS * BLOCK_SIZE, 5);
  for (const MarksCase& c : CASES) {
    SCOPED_TRACE(c.name);
    talvo_test::Workers workers(c.workers);
    std::string now = old_bytes;
    for (std::size_t block = 1; block < BLOCKS; block += c.every)
      now[block * BLOCK_SIZE] = static_cast<char>(now[block * BLOCK_SIZE] ^ 1);
    TempDir dir;
    dir.write("DATA.BIN", old_bytes);
    ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                         {"DATA.BIN"})
                     .status);
    dir.write("DATA.BIN", now);
    // Record by record, the first write is due with the record that reaches
    // the end of the writer's chunk.
    ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo02(), dir.path(),
                                         {"DATA.BIN"})
                     .status);
    const std::string change = dir.read("VESKOR00.CHG");
    std::size_t end = CHANGE_HEADER_SIZE;
    std::size_t taken_up = 0;
    std::uint8_t kind = 0;
    while (end < IO_CHUNK) {
      kind = static_cast<std::uint8_t>(change.at(end));
      const std::size_t length =
          static_cast<std::uint8_t>(change.at(end + 1)) +
          256 * static_cast<std::size_t>(
                    static_cast<std::uint8_t>(change.at(end + 2)));
      end += CHANGE_HEADER_SIZE + (carries_data(kind) ? length : 0);
      ++taken_up;
    }
    ASSERT_EQ(c.due, kind);
    std::filesystem::remove(dir / "VESKOR00.CHG");
    const Files before = files_in(dir.path());
    RunResult run =
        talvo_test::run_with_fault(talvo_test::faulty_talvo02(), dir.path(),
                                   {"DATA.BIN"}, "write_handle:1");
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(
        "\nError: Cannot write the changes of 'DATA.BIN'; no change file "
        "'VESKOR00.CHG' is left.\n",
        run.err);
    EXPECT_EQ(before, files_in(dir.path()));
    // Told as a count: the marks alone are thousands of bytes.
    const std::string head =
        banner(talvo_test::TITLE02) + processing("DATA.BIN");
    ASSERT_EQ(0U, run.out.rfind(head, 0));
    const std::size_t drawn = (run.out.size() - head.size()) / 2;
    EXPECT_EQ(taken_up, drawn);
    EXPECT_TRUE(talvo_test::marks(drawn) == run.out.substr(head.size()))
        << "the marks are not one per block";
  }
}

// Calls of TALVO03: open and close the register, open the change file,
// give the file its second name as the old file, open the old file, create
// the temporary, close it; at the end of the run make it durable and rename
// it over the file.
TEST(InjectedFaults, ApplierRestoresOrSaysWhereTheContentsAre) {
  const std::string old_bytes = pattern_bytes(1300, 3);
  const std::string change =
      std::string("\x03\x00\x02", 3) + std::string("\x01\x05\x00", 3) + "added";
  const std::string rebuilt = old_bytes.substr(0, 512) + "added";
  const Files before{{"DATA.BIN", old_bytes},
                     {"VESKOR.REG", register_bytes({{"DATA.BIN", "VESKOR00"}})},
                     {"VESKOR00.CHG", change}};
  const std::string head = banner(talvo_test::TITLE03);
  const std::string processed = head + processing("DATA.BIN", 2);
  const std::string cannot_write =
      "\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': the file "
      "cannot be written. The file is left as it was.\n";
  const Case cases[] = {
      {"link_no_replace:1", 2, head + "\n",
       "\nError: Cannot rename file 'DATA.BIN' to 'VESKOR00.OLD'.", before},
      // The old file does not open, or the rebuilt one cannot be created:
      // the second name goes, and the file never lost its own.
      {"open_stream:3", 2, head + "\n",
       "\nError: Cannot open file 'VESKOR00.OLD'.\nHint : 'DATA.BIN' is left "
       "as it was.",
       before},
      {"create_rebuilt:1", 1, head,
       "\nError: Cannot create/open file 'DATA.BIN'.\n", before},
      {"copy_owner_and_mode:1", 1, processed,
       "\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': its "
       "permissions cannot be kept. The file is left as it was.\n",
       before},
      {"close_stream:2", 1, processed, cannot_write, before},
      {"sync_handle:1", 1, processed, cannot_write, before},
      {"replace_file:1", 1, processed, cannot_write, before},
      {"write_handle:1", 1, processed, cannot_write, before},
      {"read_handle:1", 1, head + processing("DATA.BIN"),
       "\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': the change "
       "file cannot be read. The file is left as it was.\n",
       before},
      // The old file's first read, for the record that keeps its block.
      {"read_handle:2", 1, head + processing("DATA.BIN", 1),
       "\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': the old "
       "file cannot be read. The file is left as it was.\n",
       before},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& [name, bytes] : before) dir.write(name, bytes);
    RunResult run = talvo_test::run_with_fault(
        talvo_test::faulty_talvo03(), dir.path(), {"DATA.BIN"}, c.failures);
    expect_case(c, run, dir);
  }
  // The same road without a fault, so the rows above show the faults alone.
  TempDir dir;
  for (const auto& [name, bytes] : before) dir.write(name, bytes);
  RunResult run = talvo_test::run_with_fault(talvo_test::faulty_talvo03(),
                                             dir.path(), {"DATA.BIN"}, "");
  Files done = before;
  done["VESKOR00.OLD"] = old_bytes;
  done["DATA.BIN"] = rebuilt;
  expect_case({"none", 0, processed + "\n", "", done}, run, dir);
}

// A full disk stops the rebuild at the write that failed: the marks of the
// records taken up to it, not of every record, and the file as it was. Every
// record replaces a whole block, so the first write falls due with the 256th.
TEST(InjectedFaults, ApplierStopsAtTheFirstWriteThatFails) {
  constexpr std::size_t RECORDS = 600;
  const std::size_t due = IO_CHUNK / BLOCK_SIZE;
  ASSERT_LT(due, RECORDS);
  std::string change;
  for (std::size_t i = 0; i < RECORDS; ++i)
    change += std::string("\x02\x00\x02", 3) +
              pattern_bytes(BLOCK_SIZE, 100 + static_cast<unsigned>(i));
  const Files before{{"DATA.BIN", pattern_bytes(RECORDS * BLOCK_SIZE, 7)},
                     {"VESKOR.REG", register_bytes({{"DATA.BIN", "VESKOR00"}})},
                     {"VESKOR00.CHG", change}};
  for (const char* failure :
       {"write_handle:1:enospc", "write_handle:1:short"}) {
    TempDir dir;
    talvo_test::put_files(dir.path(), before);
    RunResult run = talvo_test::run_with_fault(
        talvo_test::faulty_talvo03(), dir.path(), {"DATA.BIN"}, failure);
    SCOPED_TRACE(failure);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(banner(talvo_test::TITLE03) + processing("DATA.BIN", due),
              run.out);
    EXPECT_EQ(
        "\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': the file "
        "cannot be written. The file is left as it was.\n",
        run.err);
    EXPECT_TRUE(talvo_test::same_files(before, files_in(dir.path())));
  }
}

// The old file cannot be read inside a run of kept whole blocks, which the
// rebuild takes at once: a fault of the machine, which ends the run, as one
// block at a time would; the record whose read failed has its mark. An
// interrupt that comes while such a run is read ends the rebuild at the
// record after it, as it would one record at a time.
TEST(InjectedFaults, AFaultInsideARunOfKeptBlocksEndsTheRunAtItsRecord) {
  // Past the reader's first 128 KiB chunk, so the runs read the file
  // themselves: the change file's read, the old file's first chunk, then
  // the second run's.
  const std::size_t blocks = 600;
  std::string change;
  for (std::size_t i = 0; i < blocks; ++i)
    change += std::string("\x03\x00\x02", 3);
  const Files before{{"DATA.BIN", pattern_bytes(blocks * 512, 5)},
                     {"VESKOR.REG", register_bytes({{"DATA.BIN", "VESKOR00"}})},
                     {"VESKOR00.CHG", change}};
  const struct {
    const char* fault;
    std::size_t records;
    const char* reason;
  } cases[] = {
      {"read_handle:3", 257, "the old file cannot be read"},
      {"read_handle:3:int", 513, "the run was interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    talvo_test::put_files(dir.path(), before);
    RunResult run = talvo_test::run_with_fault(
        talvo_test::faulty_talvo03(), dir.path(), {"DATA.BIN"}, c.fault);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(banner(talvo_test::TITLE03) + processing("DATA.BIN", c.records),
              run.out);
    EXPECT_EQ("\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': " +
                  std::string(c.reason) + ". The file is left as it was.\n",
              run.err);
    EXPECT_TRUE(talvo_test::same_files(before, files_in(dir.path())));
  }
}

// On a file system without second names the file is renamed aside; where
// renameat2 cannot refuse an existing name itself either (an older kernel, a
// file system that answers EOPNOTSUPP), that rename still never replaces an
// old file: one left by an earlier apply, or one planted just before the
// rename. Nor, where a second name stands in for it, is a second name whose
// first could not be removed taken for the rename done.
TEST(InjectedFaults, ApplierMovesAsideWithoutRenameat2) {
  const std::string old_bytes = pattern_bytes(1300, 4);
  const std::string change =
      std::string("\x03\x00\x02", 3) + std::string("\x01\x03\x00", 3) + "new";
  const Files before{{"DATA.BIN", old_bytes},
                     {"VESKOR.REG", register_bytes({{"DATA.BIN", "VESKOR00"}})},
                     {"VESKOR00.CHG", change}};
  const std::string head = banner(talvo_test::TITLE03);
  const std::string refused =
      "\nError: Cannot rename file 'DATA.BIN' to 'VESKOR00.OLD'.";
  const std::string left_hint =
      "\nHint : 'VESKOR00.OLD' is left from an earlier apply: remove or move "
      "it away, then apply again.";
  const std::string rebuilt = head + processing("DATA.BIN", 2) + "\n";
  Files done = before;
  done["DATA.BIN"] = old_bytes.substr(0, 512) + "new";
  done["VESKOR00.OLD"] = old_bytes;
  Files blocked = before;
  blocked["VESKOR00.OLD"] = "the old file of an earlier run";
  // A file of another folder that nothing else changes meanwhile (other
  // tests add users to /etc/passwd).
  TempDir elsewhere;
  elsewhere.write("SECRET.TXT", "a file elsewhere");
  const std::string planted = (elsewhere / "SECRET.TXT").string();
  struct Row {
    Case expected;
    Files put;
    std::vector<std::string> setting;  // more of the environment
  };
  const Row rows[] = {
      {{"moved aside", 0, rebuilt, "", done}, before, {}},
      {{"old file in the way", 2, head + "\n", refused + left_hint, blocked},
       blocked,
       {}},
      {{"an old file planted before the rename", 2, rebuilt,
        refused + left_hint, before},
       before,
       {"TALVO_PLANT=VESKOR00.OLD=" + planted,
        "TALVO_FAIL=link_no_replace:1:unsupported,rename_no_replace:1:plant"}},
      {{"the first name cannot be removed after link()", 2, rebuilt, refused,
        before},
       before,
       {"TALVO_UNLINK=after-link"}},
  };
  for (const char* how : {"einval", "enosys", "eopnotsupp"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(how) + ", " + row.expected.failures);
      TempDir dir;
      talvo_test::put_files(dir.path(), row.put);
      std::vector<std::string> words{
          std::string("TALVO_RENAMEAT2=") + how,
          "TALVO_FAIL=link_no_replace:1:unsupported"};
      words.insert(words.end(), row.setting.begin(), row.setting.end());
      words.push_back(talvo_test::faulty_talvo03());
      words.push_back("DATA.BIN");
      RunResult run =
          talvo_test::run_program("/usr/bin/env", dir.path(), words);
      Files after = row.expected.after;
      // What was planted stays, as it was: a link to a file elsewhere.
      if (!row.setting.empty() && row.setting[0].rfind("TALVO_PLANT", 0) == 0) {
        ASSERT_TRUE(fs::is_symlink(dir / "VESKOR00.OLD"));
        EXPECT_EQ(planted, fs::read_symlink(dir / "VESKOR00.OLD"));
        after["VESKOR00.OLD"] = "a file elsewhere";
      }
      expect_case({row.expected.failures, row.expected.status, row.expected.out,
                   row.expected.err, after},
                  run, dir);
    }
  }
}

// A full disk or quota at a rename is a fault of the machine, named as one:
// the run ends with status 1, and every file is as it was; TALVO01's first
// rename is the check file's, after the old digest file went.
TEST(InjectedFaults, NoRoomAtARenameIsAFullDisk) {
  struct CauseCase {
    int program;
    std::vector<std::string> words;  // the environment and the fault
    std::string out;
    std::string err;
  };
  const std::string old_bytes = pattern_bytes(1300, 81);
  const std::string new_bytes = old_bytes.substr(0, 700) + "changed";
  const CauseCase cases[] = {
      {1,
       {"TALVO_FAIL=replace_file:1:enospc"},
       banner(talvo_test::TITLE01) + processing("DATA.BIN", 2),
       "\nError: Cannot write file 'VESKOR00.CHK' for 'DATA.BIN': no space "
       "left on the device; it is left as it was.\n"},
      {2,
       {"TALVO_FAIL=replace_file:1:enospc"},
       banner(talvo_test::TITLE02) + processing("DATA.BIN", 2) +
           "\rDATA.BIN          707  ->       204  (-71.15%)",
       "\nError: Cannot write the changes of 'DATA.BIN': no space left on "
       "the device; no change file 'VESKOR00.CHG' is left.\n"},
      {3,
       {"TALVO_FAIL=replace_file:1:enospc"},
       banner(talvo_test::TITLE03) + processing("DATA.BIN", 4),
       "\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': no space "
       "left on the device. The file is left as it was.\n"},
      // Without second names (FAT, exFAT) the file first moves to its old
      // file, where a full folder shows.
      {3,
       {"TALVO_LINK=eperm", "TALVO_FAIL=rename_no_replace:1:enospc"},
       banner(talvo_test::TITLE03) + processing("DATA.BIN", 4),
       "\nError: Cannot rename file 'DATA.BIN' to 'VESKOR00.OLD': no space "
       "left on the device.\n"},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE("TALVO0" + std::to_string(c.program) + " " + c.words.back());
    TempDir dir;
    const Files before =
        talvo_test::folder_before_run(c.program, old_bytes, new_bytes);
    talvo_test::put_files(dir.path(), before);
    std::vector<std::string> words = c.words;
    words.push_back(c.program == 1   ? talvo_test::faulty_talvo01()
                    : c.program == 2 ? talvo_test::faulty_talvo02()
                                     : talvo_test::faulty_talvo03());
    words.push_back("DATA.BIN");

    RunResult run = talvo_test::run_program("/usr/bin/env", dir.path(), words);

    EXPECT_EQ(1, run.status);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.err, run.err);
    Files now = files_in(dir.path());
    now.erase("VESKOR.LCK");
    Files expected = before;
    if (c.program == 1) expected.erase("VESKOR00.SUM");
    EXPECT_TRUE(talvo_test::same_files(expected, now));
  }
}

}  // namespace
