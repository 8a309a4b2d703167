/*
 * Runs the TALVO01 program in temporary folders and holds it to its exact exit status, console
 * text and files. A test writes a start state, runs the program, gives the result to expect_run
 * and then compares the folder as a map from file name to bytes, so a changed, lost or unexpected
 * working file fails it. Helpers at the top build the expected messages, and the fixtures own the
 * folder. The harder surroundings come last: a register carried from elsewhere, a disk that is
 * full or read-only, closed standard streams and files without write permission.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "tests/support/fault_sweep.h"
#include "tests/support/harness.h"

namespace {

using talvo_test::marks;
using talvo_test::processing;
using talvo_test::register_bytes;
using talvo_test::register_line;

using talvo_test::Files;
using talvo_test::RunResult;
using talvo_test::SmallDisk;
using talvo_test::TempDir;
using Entries = std::vector<std::pair<std::string, std::string>>;

// What follows the banner tells how a run ended. A run that goes through to its end, with status 0
// or 2, closes standard output with a line break; one that stops with status 1 does not, and its
// error text ends in a line break instead.
const std::string BANNER = talvo_test::banner(talvo_test::TITLE01);

using talvo_test::check_file_of;
using talvo_test::digest_file_of;

// Two digits keep the name at eight characters for slots 0 to 99, the width of the check name
// field: slot 7 gives VESKOR07.
std::string check_name(int slot) {
  char name[16];
  std::snprintf(name, sizeof name, "VESKOR%02d", slot);
  return name;
}

// Like the other message helpers, it starts with a line break and ends without one, so expected
// texts can be joined in the order the program prints them.
std::string added(const std::string& name) {
  return "\n'" + name + "' is added to the Register.";
}

std::string cannot_open(const std::string& name) {
  return "\nError: Cannot open file '" + name + "'.";
}

// Shows the entry as the register holds it, both fields, since either one of them may be what
// leads out of the directory.
std::string refused_entry(const std::string& name, const std::string& check) {
  return "\nError: Register entry '" + name + "' with check name '" + check +
         "' is refused: its files must lie in the current directory.";
}

// EXPECT and not ASSERT: a wrong status does not hide the texts, and the caller still goes on to
// compare the files. In these tests 0 means all was done, 2 that a file or name was passed over
// while the run went on, and 1 that the run stopped.
void expect_run(const RunResult& run, int status, const std::string& out,
                const std::string& err) {
  EXPECT_EQ(status, run.status);
  EXPECT_EQ(out, run.out);
  EXPECT_EQ(err, run.err);
}

// GoogleTest builds a new fixture object for each test, so dir starts out new every time. Tests
// that loop over cases mostly make a TempDir of their own per case, because dir lives through the
// whole loop and would carry files from one case into the next.
class Creator : public testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) const {
    return talvo_test::run_program(talvo_test::talvo01(), dir.path(), args);
  }
  // Adds to what is there: files not named in the map stay, and a name written before gets the new
  // bytes. Some tests rely on this to replace just the register between two runs.
  void put(const Files& files) const {
    for (const auto& [name, bytes] : files) dir.write(name, bytes);
  }
  // Takes a snapshot as a map, so comparisons do not depend on directory order. Subdirectories are
  // not entered and the lock file is not listed; tests that care about those look at the folder
  // directly.
  Files files() const { return talvo_test::files_in(dir.path()); }

  TempDir dir;
};

// A register the program would never write (bare LF, no end mark): if it is
// still there afterwards, the program did not rewrite it.
const std::string ODD_REGISTER = "DATA.BIN    VESKOR07\nsomething else";

TEST_F(Creator, NoArgumentLeavesTheRegisterAlone) {
  put({{"VESKOR.REG", ODD_REGISTER}, {"DATA.BIN", "data"}});
  expect_run(run({}), 1, BANNER,
             "\nError: This program accepts a 'file name' or 'ALL' as "
             "argument.\nHint : See 'TALVO01 --help'.\n");
  EXPECT_EQ((Files{{"VESKOR.REG", ODD_REGISTER}, {"DATA.BIN", "data"}}),
            files());
}

// With no register at the start, a run that loaded an empty one and saved it before looking at its
// arguments would leave a VESKOR.REG behind.
TEST_F(Creator, NoArgumentCreatesNoRegister) {
  expect_run(run({}), 1, BANNER,
             "\nError: This program accepts a 'file name' or 'ALL' as "
             "argument.\nHint : See 'TALVO01 --help'.\n");
  EXPECT_EQ(Files{}, files());
}

// What a shell's * hands over: the first file is registered, the others are
// named at once, before the register is read, and the run ends with
// status 2.
TEST_F(Creator, OnlyTheFirstOfManyNamesIsTaken) {
  struct Case {
    std::vector<std::string> others;
    std::string err;
  };
  // The verb stands before this shared ending because it changes with the count: "is" for one
  // extra name, "are" for more.
  const std::string rule =
      " not taken: the programs take one name per run (use ALL, or a loop).";
  // The number in the message leaves out the extra argument that is named: four others read as
  // 'B.BIN' and the 3 arguments after it. ALL in second place counts as one more argument and does
  // not start an ALL run.
  const Case cases[] = {
      {{"B.BIN"}, "\nError: 'B.BIN' is" + rule},
      {{"B.BIN", "ALL"},
       "\nError: 'B.BIN' and the argument after it are" + rule},
      {{"B.BIN", "C.BIN", "D.BIN", "E.BIN"},
       "\nError: 'B.BIN' and the 3 arguments after it are" + rule}};
  const std::string data = talvo_test::pattern_bytes(700, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Files before{{"A.BIN", data}};
    // ALL is a word here and not a file, so no file is made for it. The other names do exist,
    // which shows that they are passed over for their position and not because they are missing.
    for (const std::string& name : c.others)
      if (name != "ALL") before[name] = "contents of " + name;
    // The loop reuses the fixture's folder, so it is emptied first. A register left by the case
    // before would already know A.BIN, and the line saying it is added would not appear. files()
    // returns a finished map, so removing files during the loop does not disturb it.
    for (const auto& [name, bytes] : files())
      std::filesystem::remove(dir / name);
    put(before);
    std::vector<std::string> args{"A.BIN"};
    args.insert(args.end(), c.others.begin(), c.others.end());
    // 700 bytes make two blocks, 512 and 188, hence two marks. The status is 2 although A.BIN
    // itself was handled in full.
    expect_run(run(args), 2,
               BANNER + added("A.BIN") + processing("A.BIN", 2) + "\n", c.err);
    // Check and digest files are expected for A.BIN alone; one made for any of the further names
    // would show up as an extra file.
    Files after = before;
    after["VESKOR.REG"] = register_bytes({{"A.BIN", "VESKOR00"}});
    after["VESKOR00.CHK"] = check_file_of(data);
    after["VESKOR00.SUM"] = digest_file_of(data);
    EXPECT_EQ(after, files());
  }
}

TEST_F(Creator, OnlyAllAndAllInSmallLettersSelectEveryEntry) {
  struct Case {
    const char* argument;
    bool all_run;
  };
  // Just the two spellings in one letter case select all entries. A mixed one is looked up as a
  // file name, and since no such file exists here, the run ends with status 2 and a hint.
  constexpr Case CASES[] = {
      {"ALL", true}, {"all", true}, {"All", false}, {"aLL", false}};
  const std::string a = talvo_test::pattern_bytes(100, 2);
  const std::string b = talvo_test::pattern_bytes(1100, 3);
  // Already in the form the program saves, so the register compares equal whether or not the run
  // wrote it again. The marks follow from the sizes: 100 bytes give one, and 1100 bytes give three
  // (512, 512 and 76).
  const std::string reg =
      register_bytes({{"A.TXT", "VESKOR00"}, {"B.TXT", "VESKOR01"}});
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.argument);
    TempDir fresh;
    fresh.write("A.TXT", a);
    fresh.write("B.TXT", b);
    fresh.write("VESKOR.REG", reg);
    RunResult result = talvo_test::run_program(talvo_test::talvo01(),
                                               fresh.path(), {c.argument});
    Files expected{{"A.TXT", a}, {"B.TXT", b}, {"VESKOR.REG", reg}};
    if (c.all_run) {
      expect_run(
          result, 0,
          BANNER + processing("A.TXT", 1) + processing("B.TXT", 3) + "\n", "");
      expected["VESKOR00.CHK"] = check_file_of(a);
      expected["VESKOR00.SUM"] = digest_file_of(a);
      expected["VESKOR01.CHK"] = check_file_of(b);
      expected["VESKOR01.SUM"] = digest_file_of(b);
    } else {
      expect_run(result, 2, BANNER + "\n",
                 cannot_open(c.argument) +
                     talvo_test::all_hint(c.argument, "TALVO01"));
    }
    EXPECT_EQ(expected, talvo_test::files_in(fresh.path()));
  }
}

// An ALL run that finds no entry says why, with or without a register; in
// a folder without one it leaves none, nor a lock file.
TEST_F(Creator, AllWithoutRegisterWritesNothing) {
  expect_run(run({"ALL"}), 0, BANNER + "\n",
             "\nHint : No file is registered in this folder: there is no "
             "'VESKOR.REG'.");
  // is_empty is used here instead of files() because it would also see a lock file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The end mark alone is a register with no entries. The run must tell this from a missing
  // register, so the hint differs while the status stays 0.
  put({{"VESKOR.REG", "FFFFFFFF\r\n"}});
  expect_run(run({"ALL"}), 0, BANNER + "\n",
             "\nHint : No file is registered in this folder: 'VESKOR.REG' "
             "holds no entry.");
  EXPECT_EQ((Files{{"VESKOR.REG", "FFFFFFFF\r\n"}}), files());
}

TEST_F(Creator, NewNameTakesTheFirstFreeSlot) {
  // The check name follows the slot, not the check names already in use.
  const std::string data = talvo_test::pattern_bytes(1000, 4);
  // Two entries fill slots 0 and 1, so the new name goes to slot 2 and gets VESKOR02, although
  // VESKOR05 and VESKOR07 are the names in use.
  put({{"DATA.BIN", data},
       {"VESKOR.REG",
        register_bytes({{"A.TXT", "VESKOR05"}, {"B.TXT", "VESKOR07"}})}});
  expect_run(run({"DATA.BIN"}), 0,
             BANNER + added("DATA.BIN") + processing("DATA.BIN", 2) + "\n", "");
  EXPECT_EQ((Files{{"DATA.BIN", data},
                   {"VESKOR.REG", register_bytes({{"A.TXT", "VESKOR05"},
                                                  {"B.TXT", "VESKOR07"},
                                                  {"DATA.BIN", "VESKOR02"}})},
                   {"VESKOR02.CHK", check_file_of(data)},
                   {"VESKOR02.SUM", digest_file_of(data)}}),
            files());
}

TEST_F(Creator, NewNameWhoseCheckNameIsTakenIsNotAdded) {
  // From another machine's register: slot 1, which the new name would take,
  // has the check name VESKOR01, and A.TXT owns it. Once added, the entry
  // would be refused in every later run.
  const std::string reg =
      register_bytes({{"A.TXT", "VESKOR01"}, {"B.TXT", "VESKOR00"}});
  // One entry fills slot 0, so NEW.TXT would take slot 1 and with it VESKOR01, the name A.TXT
  // holds. Sharing it would let one file's check data replace the other's.
  put({{"A.TXT", "a"},
       {"NEW.TXT", "new"},
       {"VESKOR.REG", register_bytes({{"A.TXT", "VESKOR01"}})},
       {"VESKOR01.CHK", "of A.TXT"}});
  const Files before = files();
  // The line offered in the hint must be usable as it stands: NEW.TXT has 7 characters, and 5
  // blanks fill the 12-character name field before the check name.
  const std::string refused =
      "\nError: 'NEW.TXT' cannot be registered: its check name 'VESKOR01' is "
      "used by entry 'A.TXT'."
      "\nHint : 'VESKOR00' is free: add the line 'NEW.TXT     VESKOR00' to "
      "'VESKOR.REG' above its last line 'FFFFFFFF', and run TALVO01 NEW.TXT "
      "again.";
  expect_run(run({"NEW.TXT"}), 2, BANNER + "\n", refused);
  // Nothing may have changed, least of all VESKOR01.CHK, which belongs to A.TXT.
  EXPECT_EQ(before, files());

  // Slot 2 is taken by nobody: the next new name is added there.
  put({{"VESKOR.REG", reg}, {"B.TXT", "b"}});
  // With two entries the next slot is 2, and VESKOR02 is held by neither of them, so the same
  // command now succeeds. B.TXT is not processed, as this is a run for one name.
  expect_run(run({"NEW.TXT"}), 0,
             BANNER + added("NEW.TXT") + processing("NEW.TXT", 1) + "\n", "");
  EXPECT_EQ(register_bytes({{"A.TXT", "VESKOR01"},
                            {"B.TXT", "VESKOR00"},
                            {"NEW.TXT", "VESKOR02"}}),
            dir.read("VESKOR.REG"));
}

TEST_F(Creator, KnownNameOverwritesItsCheckFile) {
  const std::string data = talvo_test::pattern_bytes(2000, 5);
  const std::string reg =
      register_bytes({{"A.TXT", "VESKOR00"}, {"DATA.BIN", "VESKOR09"}});
  // The old check file is 40 bytes long, while the new one takes 16: 2000 bytes make four blocks
  // of one 4-byte record each. Writing over the old bytes without cutting the file would leave a
  // tail.
  put({{"DATA.BIN", data},
       {"VESKOR.REG", reg},
       {"VESKOR09.CHK", std::string(40, 'x')}});
  expect_run(run({"DATA.BIN"}), 0, BANNER + processing("DATA.BIN", 4) + "\n",
             "");
  EXPECT_EQ((Files{{"DATA.BIN", data},
                   {"VESKOR.REG", reg},
                   {"VESKOR09.CHK", check_file_of(data)},
                   {"VESKOR09.SUM", digest_file_of(data)}}),
            files());
}

TEST_F(Creator, MissingFileIsSkippedAndTheRegisterStillSaved) {
  // Bare LF line ends load the same; the save writes CR LF.
  put({{"VESKOR.REG", "A.TXT       VESKOR00\nFFFFFFFF\n"},
       {"VESKOR00.CHK", "keep"}});
  // The skipped name gives status 2 and gets no entry, yet the register is written again: its line
  // ends change from LF to CR LF. The check file of A.TXT, which was not asked for, keeps its
  // bytes.
  expect_run(run({"GONE.TXT"}), 2, BANNER + "\n", cannot_open("GONE.TXT"));
  EXPECT_EQ((Files{{"VESKOR.REG", register_bytes({{"A.TXT", "VESKOR00"}})},
                   {"VESKOR00.CHK", "keep"}}),
            files());
}

// A record has four bytes: the block length in two, low byte first, then two that depend on the
// block's content. A block is 512 bytes, or what is left at the end of the file. Each block also
// puts a backspace and one character on the console, so a mark replaces the one before it.
TEST_F(Creator, CheckFileHasOneRecordPerBlock) {
  struct Case {
    const char* name;
    std::string data;
    const char* marks;  // the end of the processing line, byte for byte
    std::string check;  // empty: computed from data
  };
  // Sizes sit on both sides of a block border: 1536 bytes are exactly three blocks, and 1537 open
  // a fourth with a single byte. 2600 bytes are five full blocks and one of 40. The literal
  // records carry an explicit length of 4 because they hold zero bytes, at which a plain string
  // literal would be cut.
  const Case CASES[] = {
      {"empty", "", "", ""},
      {"check string", "123456789", "\b|", std::string("\x09\x00\x90\x6E", 4)},
      {"one zero block", std::string(512, '\0'), "\b|",
       std::string("\x00\x02\xD3\x97", 4)},
      {"1536 bytes", talvo_test::pattern_bytes(1536, 6), "\b|\b/\b-", ""},
      {"1537 bytes", talvo_test::pattern_bytes(1537, 7), "\b|\b/\b-\b\\", ""},
      {"four blocks", talvo_test::pattern_bytes(2048, 8), "\b|\b/\b-\b\\", ""},
      {"six blocks", talvo_test::pattern_bytes(2600, 9), "\b|\b/\b-\b\\\b|\b|",
       ""},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    fresh.write("DATA.BIN", c.data);
    RunResult result = talvo_test::run_program(talvo_test::talvo01(),
                                               fresh.path(), {"DATA.BIN"});
    expect_run(result, 0,
               BANNER + added("DATA.BIN") +
                   "\nProcessing file 'DATA.BIN' ...  " + c.marks + "\n",
               "");
    // Where the bytes are spelled out they take the place of check_file_of, so those cases hold
    // the program to fixed values and not to the test's own computation.
    const std::string check = c.check.empty() ? check_file_of(c.data) : c.check;
    EXPECT_EQ((Files{{"DATA.BIN", c.data},
                     {"VESKOR.REG", register_bytes({{"DATA.BIN", "VESKOR00"}})},
                     {"VESKOR00.CHK", check},
                     {"VESKOR00.SUM", digest_file_of(c.data)}}),
              talvo_test::files_in(fresh.path()));
  }
}

TEST_F(Creator, LastShortBlockGetsItsOwnLength) {
  // 1537 is 3 * 512 + 1, so there are four records in 16 bytes. The first three start with 00 02,
  // which is 512 with its low byte first, and the last one, at offset 12, starts with 01 00.
  const std::string data = talvo_test::pattern_bytes(1537, 10);
  put({{"DATA.BIN", data}});
  ASSERT_EQ(0, run({"DATA.BIN"}).status);
  const std::string check = dir.read("VESKOR00.CHK");
  // Must be an ASSERT: the substr calls below throw when their start lies past the end of a
  // shorter file.
  ASSERT_EQ(16u, check.size());
  for (int record = 0; record < 3; ++record)
    EXPECT_EQ(std::string("\x00\x02", 2),
              check.substr(static_cast<std::size_t>(record) * 4, 2));
  EXPECT_EQ(std::string("\x01\x00", 2), check.substr(12, 2));
  EXPECT_EQ(check_file_of(data), check);
}

TEST_F(Creator, NameInOtherLetterCaseIsANewEntry) {
  const std::string data = talvo_test::pattern_bytes(600, 11);
  const std::string reg = register_bytes({{"DATA.BIN", "VESKOR00"}});
  // Both spellings must be able to exist side by side, so this needs a file system that tells
  // letter case apart. The register lookup compares names the same way: data.bin gets slot 1, and
  // no check file is made for DATA.BIN.
  put({{"DATA.BIN", data}, {"data.bin", data}, {"VESKOR.REG", reg}});
  expect_run(run({"data.bin"}), 0,
             BANNER + added("data.bin") + processing("data.bin", 2) + "\n", "");
  EXPECT_EQ((Files{{"DATA.BIN", data},
                   {"data.bin", data},
                   {"VESKOR.REG", register_bytes({{"DATA.BIN", "VESKOR00"},
                                                  {"data.bin", "VESKOR01"}})},
                   {"VESKOR01.CHK", check_file_of(data)},
                   {"VESKOR01.SUM", digest_file_of(data)}}),
            files());
}

TEST_F(Creator, AllGoesOnAfterAMissingFile) {
  const std::string a = talvo_test::pattern_bytes(300, 12);
  const std::string c = talvo_test::pattern_bytes(5000, 13);
  const std::string reg = register_bytes(
      {{"A.TXT", "VESKOR00"}, {"GONE.TXT", "VESKOR01"}, {"C.TXT", "VESKOR02"}});
  // The missing file stands between two that exist, so C.TXT shows that the run goes on after it.
  // The old check file of GONE.TXT must stay, as there is nothing to replace it with. 5000 bytes
  // are nine full blocks and one of 392, ten marks.
  put({{"A.TXT", a},
       {"C.TXT", c},
       {"VESKOR.REG", reg},
       {"VESKOR00.CHK", "stale"},
       {"VESKOR01.CHK", "kept"}});
  expect_run(run({"ALL"}), 2,
             BANNER + processing("A.TXT", 1) + processing("C.TXT", 10) + "\n",
             cannot_open("GONE.TXT"));
  EXPECT_EQ((Files{{"A.TXT", a},
                   {"C.TXT", c},
                   {"VESKOR.REG", reg},
                   {"VESKOR00.CHK", check_file_of(a)},
                   {"VESKOR00.SUM", digest_file_of(a)},
                   {"VESKOR01.CHK", "kept"},
                   {"VESKOR02.CHK", check_file_of(c)},
                   {"VESKOR02.SUM", digest_file_of(c)}}),
            files());
}

// The loader looks at the start of a line, so the entry FFFFFFFF.DAT reads as the end of the
// register. B.TXT behind it is never loaded, and the save then writes A.TXT alone, with status 0
// and no message. New names that begin this way are refused for the same reason.
TEST_F(Creator, AllStopsAtANameThatBeginsWithTheEndMark) {
  const std::string a = talvo_test::pattern_bytes(10, 14);
  put({{"A.TXT", a},
       {"FFFFFFFF.DAT", "x"},
       {"B.TXT", "b"},
       {"VESKOR.REG", register_bytes({{"A.TXT", "VESKOR00"},
                                      {"FFFFFFFF.DAT", "VESKOR01"},
                                      {"B.TXT", "VESKOR02"}})}});
  expect_run(run({"ALL"}), 0, BANNER + processing("A.TXT", 1) + "\n", "");
  EXPECT_EQ((Files{{"A.TXT", a},
                   {"FFFFFFFF.DAT", "x"},
                   {"B.TXT", "b"},
                   {"VESKOR.REG", register_bytes({{"A.TXT", "VESKOR00"}})},
                   {"VESKOR00.CHK", check_file_of(a)},
                   {"VESKOR00.SUM", digest_file_of(a)}}),
            files());
}

// One entry for each of the 100 slots, with the same number in both fields: NAME07.TXT goes with
// VESKOR07. A test can thus tell the slot from the name.
Entries full_register_entries() {
  Entries entries;
  for (int slot = 0; slot < 100; ++slot) {
    char name[16];
    std::snprintf(name, sizeof name, "NAME%02d.TXT", slot);
    entries.emplace_back(name, check_name(slot));
  }
  return entries;
}

// The full register with bare LF line ends, which a save would turn into
// CR LF: so it shows whether the file was written again.
std::string full_register_with_lf() {
  std::string bytes;
  for (const auto& [name, check] : full_register_entries()) {
    // register_line ends in CR LF; the last two characters are cut off and a bare LF takes their
    // place.
    std::string line = register_line(name, check);
    bytes += line.substr(0, line.size() - 2) + "\n";
  }
  return bytes + "FFFFFFFF\n";
}

TEST_F(Creator, FullRegisterRefusesANewName) {
  const std::string reg = full_register_with_lf();
  // NEW.TXT exists, so the full table is the one reason to refuse it. The run stops with status 1
  // and does not save, which the bare LF line ends still in place confirm.
  put({{"NEW.TXT", "new"}, {"VESKOR.REG", reg}});
  expect_run(run({"NEW.TXT"}), 1, BANNER,
             "\nError: Table maximum reached. 'NEW.TXT' can not be added.\n");
  EXPECT_EQ((Files{{"NEW.TXT", "new"}, {"VESKOR.REG", reg}}), files());
}

TEST_F(Creator, FullRegisterStillServesItsOwnNames) {
  const std::string data = talvo_test::pattern_bytes(900, 15);
  // NAME99.TXT sits in the last slot, 99, so the lookup has to reach the end of the table before
  // it may call the name new. This time the register is saved, and its line ends turn into CR LF.
  put({{"NAME99.TXT", data}, {"VESKOR.REG", full_register_with_lf()}});
  expect_run(run({"NAME99.TXT"}), 0,
             BANNER + processing("NAME99.TXT", 2) + "\n", "");
  EXPECT_EQ((Files{{"NAME99.TXT", data},
                   {"VESKOR.REG", register_bytes(full_register_entries())},
                   {"VESKOR99.CHK", check_file_of(data)},
                   {"VESKOR99.SUM", digest_file_of(data)}}),
            files());
}

TEST_F(Creator, AllReadsNoMoreThanAHundredEntries) {
  // A 101st line stands where the end mark should; it is never read.
  std::string reg;
  for (const auto& [name, check] : full_register_entries())
    reg += register_line(name, check);
  // EXTRA.TXT does exist, so reading the extra line would show as a processing line. The hundred
  // registered files do not exist, and the run names each of them in register order.
  reg += register_line("EXTRA.TXT", "VESKOR99") + "FFFFFFFF\r\n";
  put({{"VESKOR.REG", reg}, {"EXTRA.TXT", "extra"}});
  std::string err;
  for (const auto& entry : full_register_entries())
    err += cannot_open(entry.first);
  expect_run(run({"ALL"}), 2, BANNER + "\n", err);
  // The save writes the hundred loaded entries and the end mark, so the extra line is gone
  // afterwards.
  EXPECT_EQ((Files{{"EXTRA.TXT", "extra"},
                   {"VESKOR.REG", register_bytes(full_register_entries())}}),
            files());
}

// An empty register file ends where it ends: it is the empty register, not
// a hundred empty slots.
TEST_F(Creator, EmptyRegisterFileIsTheEmptyRegister) {
  put({{"VESKOR.REG", ""}, {"NEW.TXT", "new"}});
  expect_run(run({"ALL"}), 0, BANNER + "\n",
             "\nHint : No file is registered in this folder: 'VESKOR.REG' "
             "holds no entry.");
  // An existing register is saved even with nothing in it, so the empty file gains its end mark. A
  // folder without a register gets none from the same command.
  EXPECT_EQ((Files{{"VESKOR.REG", "FFFFFFFF\r\n"}, {"NEW.TXT", "new"}}),
            files());

  // The ALL run has just given the file its end mark; it is emptied again so that the second run,
  // too, starts from zero bytes.
  put({{"VESKOR.REG", ""}});
  expect_run(run({"NEW.TXT"}), 0,
             BANNER + added("NEW.TXT") + processing("NEW.TXT", 1) + "\n", "");
  EXPECT_EQ("NEW.TXT     VESKOR00\r\nFFFFFFFF\r\n", files()["VESKOR.REG"]);
}

TEST_F(Creator, ArgumentLongerThan31CharactersIsRefused) {
  // 36 characters. The message shows the first 31, up to the 4, and then three dots.
  const std::string too_long = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  put({{"VESKOR.REG", ODD_REGISTER}});
  expect_run(run({too_long}), 1, BANNER,
             "\nError: The argument 'ABCDEFGHIJKLMNOPQRSTUVWXYZ01234...' is "
             "longer than 31 characters.\n");
  EXPECT_EQ((Files{{"VESKOR.REG", ODD_REGISTER}}), files());

  TempDir empty;
  // Cut to 32 characters, the shortest length refused here, the argument gives the same text as
  // the 36 did. 31 still pass this check and are then refused as a register name in the next test.
  // The run leaves an empty folder without a register.
  RunResult result = talvo_test::run_program(
      talvo_test::talvo01(), empty.path(), {too_long.substr(0, 32)});
  expect_run(result, 1, BANNER,
             "\nError: The argument 'ABCDEFGHIJKLMNOPQRSTUVWXYZ01234...' is "
             "longer than 31 characters.\n");
  EXPECT_EQ(Files{}, talvo_test::files_in(empty.path()));
}

TEST_F(Creator, NamesThatCannotBeRegistered) {
  struct Case {
    const char* argument;
    std::string err;
  };
  // The literals are split after \x9C because a hex escape takes in every hex digit that follows,
  // and the b and e of the name are such digits. Control characters are expected as octal escapes,
  // so a line break shows as \012 and the console never receives the raw byte.
  const Case CASES[] = {
      {"ABCDEFGHI.TXT",
       "\nError: 'ABCDEFGHI.TXT' is longer than 12 characters and cannot be "
       "registered." +
           talvo_test::SHORTER_NAME_HINT},
      // 31 characters: a whole argument, still no register entry.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234",
       "\nError: 'ABCDEFGHIJKLMNOPQRSTUVWXYZ01234' is longer than 12 "
       "characters and cannot be registered." +
           talvo_test::SHORTER_NAME_HINT},
      // 12 letters, 13 bytes: the limit is said in bytes.
      {"\xC3\x9C"
       "bersicht.md",
       "\nError: '\xC3\x9C"
       "bersicht.md' is longer than 12 characters and "
       "cannot be registered.\nHint : The 12 are bytes: '\xC3\x9C"
       "bersicht.md' takes 13, as each letter beyond ASCII takes more than "
       "one." +
           talvo_test::SHORTER_NAME_HINT},
      {"sub/X.TXT",
       "\nError: 'sub/X.TXT' is not a file of the current folder." +
           talvo_test::path_hint("TALVO01")},
      {"./DATA.BIN",
       "\nError: './DATA.BIN' is not a file of the current folder." +
           talvo_test::path_hint("TALVO01")},
      // Names the register cannot carry back as they were typed: one that
      // reads as its end mark, one split over two lines or cut at a CR, one
      // whose blank the loader trims. Control characters show escaped.
      {"FFFFFFFF.BIN",
       "\nError: 'FFFFFFFF.BIN' begins with FFFFFFFF, the end mark of the "
       "Register, and cannot be registered."},
      {"FFFFFFFF",
       "\nError: 'FFFFFFFF' begins with FFFFFFFF, the end mark of the "
       "Register, and cannot be registered."},
      {"A\nB",
       "\nError: 'A\\012B' holds a control character and cannot be "
       "registered."},
      {"AB\r",
       "\nError: 'AB\\015' holds a control character and cannot be "
       "registered."},
      {"TRAIL ",
       "\nError: 'TRAIL ' ends in a blank, which the Register does not keep, "
       "and cannot be registered."},
      // The tool set's own names, in any letter case: a stick may not tell
      // them apart, and the file would be taken for a stale temporary.
      {"VESKOR00.NEW",
       "\nError: 'VESKOR00.NEW' begins with VESKOR, kept for the tool set's "
       "own files, and cannot be registered.\nHint : 'VESKOR00.NEW' is the "
       "rebuilt file of 'A.TXT': give the name of that file, or ALL."},
      {".veskor.reg",
       "\nError: '.veskor.reg' begins with VESKOR, kept for the tool set's "
       "own files, and cannot be registered."},
      {"\033[2J\033[HX",
       "\nError: '\\033[2J\\033[HX' holds a control character and cannot be "
       "registered."},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.argument);
    TempDir fresh;
    std::filesystem::create_directory(fresh / "sub");
    fresh.write("sub/X.TXT", "x");
    fresh.write("DATA.BIN", "data");
    // A file is made under the very name that is tried, so the refusal is for the name and not for
    // a missing file. For sub/X.TXT and ./DATA.BIN this overwrites the files written just above,
    // which is why the snapshot is taken later.
    fresh.write(c.argument, "named");
    fresh.write("VESKOR.REG", "A.TXT       VESKOR00\nFFFFFFFF\n");
    Files before = talvo_test::files_in(fresh.path());
    RunResult result = talvo_test::run_program(talvo_test::talvo01(),
                                               fresh.path(), {c.argument});
    expect_run(result, 2, BANNER + "\n", c.err);
    // Saved again (now with CR LF), with no new entry and no check file.
    before["VESKOR.REG"] = register_bytes({{"A.TXT", "VESKOR00"}});
    EXPECT_EQ(before, talvo_test::files_in(fresh.path()));
    // files_in does not enter sub, so the folder is looked at on its own: X.TXT must still be its
    // single file, with no check file beside it.
    EXPECT_EQ(1u, talvo_test::files_in(fresh / "sub").size());
  }
}

// A register that cannot be saved for what stands under its temporary's
// name (a directory with a file in it): the name is not added, its check
// and digest files go again and what stood under their names comes back,
// and a folder that had no register is left as it was, lock file included,
// and is not told that one is kept.
TEST_F(Creator, ABlockedRegisterSaveTakesTheNewEntryBack) {
  const std::string data = talvo_test::pattern_bytes(700, 41);
  const std::string reg = register_bytes({{"A.TXT", "VESKOR00"}});
  // The first folder has no register. In the second NEW.BIN gets slot 1, whose VESKOR01.CHK is
  // already there from an earlier time: the run replaces it before the save fails and has to bring
  // the old bytes back.
  const Files cases[] = {
      {{"NEW.BIN", data}},
      {{"NEW.BIN", data},
       {"A.TXT", "a"},
       {"VESKOR.REG", reg},
       {"VESKOR01.CHK", "an earlier entry's check file"}},
  };
  for (const Files& before : cases) {
    SCOPED_TRACE(before.size());
    TempDir fresh;
    for (const auto& [name, bytes] : before) fresh.write(name, bytes);
    // A plain file left under this name would be replaced by the next run. A directory with
    // something in it cannot be, so the save fails after the check file has been written.
    std::filesystem::create_directory(fresh / ".VESKOR.REG");
    fresh.write(".VESKOR.REG/INSIDE", "");
    RunResult result = talvo_test::run_program(talvo_test::talvo01(),
                                               fresh.path(), {"NEW.BIN"});
    const bool had_register = before.count("VESKOR.REG") != 0;
    expect_run(result, 2,
               BANNER + added("NEW.BIN") + processing("NEW.BIN", 2) + "\n",
               "\nError: '.VESKOR.REG' is not a regular file.\nHint : " +
                   std::string(had_register ? "'VESKOR.REG' is left as it was."
                                            : "No 'VESKOR.REG' is made.") +
                   "\nHint : 'NEW.BIN' is not added to the Register.");
    EXPECT_EQ(before, talvo_test::files_in(fresh.path()));
    // The lock file stays where a register is in use, and goes again where the folder had none.
    EXPECT_EQ(had_register, fresh.exists(talvo_test::LOCK_FILE));
  }
}

TEST_F(Creator, NameOfTwelveCharactersFillsTheNameField) {
  const std::string data = talvo_test::pattern_bytes(513, 16);
  put({{"ABCDEFGH.TXT", data}});
  expect_run(
      run({"ABCDEFGH.TXT"}), 0,
      BANNER + added("ABCDEFGH.TXT") + processing("ABCDEFGH.TXT", 2) + "\n",
      "");
  // The name takes all 12 characters of its field, so no blank separates it from the check name.
  // The register is spelled out here to show exactly that.
  EXPECT_EQ((Files{{"ABCDEFGH.TXT", data},
                   {"VESKOR.REG", "ABCDEFGH.TXTVESKOR00\r\nFFFFFFFF\r\n"},
                   {"VESKOR00.CHK", check_file_of(data)},
                   {"VESKOR00.SUM", digest_file_of(data)}}),
            files());
}

// A register carried from elsewhere may point outside the current directory.
class CreatorForeignRegister : public Creator {
 protected:
  void SetUp() override {
    // The subfolder has to exist before a file can be written into it. The members a, c and reg
    // are already set, since GoogleTest calls SetUp after the fixture is constructed.
    std::filesystem::create_directory(dir / "sub");
    put({{"A.TXT", a},
         {"sub/X.TXT", "outside"},
         {"B.TXT", "b"},
         {"C.TXT", c},
         {"VESKOR.REG", reg}});
  }
  // Needed beside files(), which does not look into sub. Comparing the whole folder catches both a
  // changed X.TXT and a new check file such as one under the name CK02.
  void expect_nothing_written_below() const {
    EXPECT_EQ((Files{{"X.TXT", "outside"}}), talvo_test::files_in(dir / "sub"));
  }

  const std::string a = talvo_test::pattern_bytes(40, 17);
  const std::string c = talvo_test::pattern_bytes(1030, 18);
  // The two foreign entries lead out in different ways, one by its file name and one by its check
  // name. Proper entries stand before and after them, so the run has to go on past both.
  const std::string reg = register_bytes({{"A.TXT", "VESKOR00"},
                                          {"sub/X.TXT", "VESKOR01"},
                                          {"B.TXT", "sub/CK02"},
                                          {"C.TXT", "VESKOR03"}});
};

TEST_F(CreatorForeignRegister, AllRefusesEntriesOutsideTheDirectory) {
  expect_run(run({"ALL"}), 2,
             BANNER + processing("A.TXT", 1) + processing("C.TXT", 3) + "\n",
             refused_entry("sub/X.TXT", "VESKOR01") +
                 refused_entry("B.TXT", "sub/CK02"));
  // The refused entries stay in the register: it is kept as carried over, and they are merely not
  // acted upon. B.TXT gets no check file at all, not even one under a name in this folder.
  EXPECT_EQ((Files{{"A.TXT", a},
                   {"B.TXT", "b"},
                   {"C.TXT", c},
                   {"VESKOR.REG", reg},
                   {"VESKOR00.CHK", check_file_of(a)},
                   {"VESKOR00.SUM", digest_file_of(a)},
                   {"VESKOR03.CHK", check_file_of(c)},
                   {"VESKOR03.SUM", digest_file_of(c)}}),
            files());
  expect_nothing_written_below();
}

TEST_F(CreatorForeignRegister, SingleNameRunRefusesTheEntry) {
  struct Case {
    const char* argument;
    std::string err;
  };
  const Case CASES[] = {
      {"B.TXT", refused_entry("B.TXT", "sub/CK02")},
      // A name with '/' is refused as typed, before the register is asked.
      {"sub/X.TXT",
       "\nError: 'sub/X.TXT' is not a file of the current folder." +
           talvo_test::path_hint("TALVO01")},
  };
  // Taken once for both cases, which works because a refused run must leave every file as it was;
  // the second case starts from the same state.
  const Files before = files();
  for (const Case& k : CASES) {
    SCOPED_TRACE(k.argument);
    expect_run(run({k.argument}), 2, BANNER + "\n", k.err);
    EXPECT_EQ(before, files());
    expect_nothing_written_below();
  }
}

TEST_F(Creator, OverlongCheckNameFieldIsCutAndTheLineSkipped) {
  const std::string a = talvo_test::pattern_bytes(50, 19);
  const std::string b = talvo_test::pattern_bytes(60, 20);
  // The check name field is eight characters wide, so XYZ and the 150 letters Z are surplus. They
  // must be skipped up to the line end: read as a further line, they would become an entry whose
  // file cannot be opened, and the ALL run would not end with status 0.
  put({{"A.TXT", a},
       {"B.TXT", b},
       {"VESKOR.REG", "A.TXT       VESKOR00XYZ\r\nB.TXT       VESKOR01" +
                          std::string(150, 'Z') + "\r\nFFFFFFFF\r\n"}});
  expect_run(run({"ALL"}), 0,
             BANNER + processing("A.TXT", 1) + processing("B.TXT", 1) + "\n",
             "");
  EXPECT_EQ((Files{{"A.TXT", a},
                   {"B.TXT", b},
                   {"VESKOR.REG", register_bytes({{"A.TXT", "VESKOR00"},
                                                  {"B.TXT", "VESKOR01"}})},
                   {"VESKOR00.CHK", check_file_of(a)},
                   {"VESKOR00.SUM", digest_file_of(a)},
                   {"VESKOR01.CHK", check_file_of(b)},
                   {"VESKOR01.SUM", digest_file_of(b)}}),
            files());
}

// A directory under a registered name is no file to read: it is refused for
// itself, before it is registered or a check file is touched, and an ALL run
// goes on. A read that fails is the fault layer's (read_handle:1).
TEST_F(Creator, DirectoryIsRefusedAndAFailedReadKeepsThePreviousCheckFile) {
  struct Case {
    const char* argument;
    const char* register_before;
    bool directory;  // else SUBDIR is a file whose first read fails
    int status;
    std::string out;
    std::string err;
    bool writes_a;
  };
  const std::string reg =
      register_bytes({{"A.TXT", "VESKOR00"}, {"SUBDIR", "VESKOR01"}});
  const std::string refused = "\nError: 'SUBDIR' is not a regular file.";
  const std::string failed01 =
      "\nError: Cannot read file 'SUBDIR'; 'VESKOR01.CHK' is left as it "
      "was.\n";
  // A directory is found before anything is done with the name, so the run goes on and ends with
  // 2. A read that fails comes after the processing line and stops the run with 1, with no mark
  // because no block was read. The check name in the message follows the slot: VESKOR01 when the
  // entry is known, VESKOR00 when the register is new.
  const Case CASES[] = {
      {"SUBDIR", "known", true, 2, BANNER + "\n", refused, false},
      {"ALL", "known", true, 2, BANNER + processing("A.TXT", 1) + "\n", refused,
       true},
      {"SUBDIR", "none", true, 2, BANNER + "\n", refused, false},
      {"SUBDIR", "known", false, 1, BANNER + processing("SUBDIR", 0), failed01,
       false},
      {"SUBDIR", "none", false, 1,
       BANNER + added("SUBDIR") + processing("SUBDIR", 0),
       // A first registration: there was no check file to leave.
       "\nError: Cannot read file 'SUBDIR'; no 'VESKOR00.CHK' is made, and "
       "'SUBDIR' is not added to the Register.\n",
       false},
  };
  const std::string a = talvo_test::pattern_bytes(77, 21);
  for (const Case& c : CASES) {
    SCOPED_TRACE(std::string(c.argument) + " " + c.register_before +
                 (c.directory ? ", directory" : ", failed read"));
    TempDir fresh;
    if (c.directory)
      std::filesystem::create_directory(fresh / "SUBDIR");
    else
      fresh.write("SUBDIR", "a file that cannot be read");
    fresh.write("A.TXT", a);
    // Enough for the cases without a register: neither a refused name nor a failed first
    // registration may leave a VESKOR.REG behind. A directory named SUBDIR is not part of the map.
    Files expected = talvo_test::files_in(fresh.path());
    // strcmp is needed because the field is a char pointer; == would compare addresses.
    if (std::strcmp(c.register_before, "known") == 0) {
      fresh.write("VESKOR.REG", reg);
      fresh.write("VESKOR00.CHK", "old a");
      fresh.write("VESKOR01.CHK", "old subdir");
      // Taken again now that the register and old check files are there. Just the ALL case then
      // changes A.TXT's files; VESKOR01.CHK must keep its old bytes in each case.
      expected = talvo_test::files_in(fresh.path());
      if (c.writes_a) {
        expected["VESKOR00.CHK"] = check_file_of(a);
        expected["VESKOR00.SUM"] = digest_file_of(a);
      }
    }
    RunResult result =
        c.directory ? talvo_test::run_program(talvo_test::talvo01(),
                                              fresh.path(), {c.argument})
                    : talvo_test::run_with_fault(talvo_test::faulty_talvo01(),
                                                 fresh.path(), {c.argument},
                                                 "read_handle:1");
    expect_run(result, c.status, c.out, c.err);
    EXPECT_EQ(expected, talvo_test::files_in(fresh.path()));
  }
}

// Writes zeros into path until the file system refuses another byte.
bool fill_disk(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  static const char zeros[65536] = {};
  // Halving the chunk from 65536 down to 1 uses up the room that a larger chunk no longer fits
  // into. A short write ends the inner loop just as an error does, and the next smaller size tries
  // again.
  for (std::size_t chunk = sizeof zeros; chunk > 0; chunk /= 2) {
    while (::write(fd, zeros, chunk) == static_cast<ssize_t>(chunk)) {
    }
  }
  ::close(fd);
  // The premise of every full-disk case: not one more byte fits.
  std::filesystem::path probe = path.parent_path() / "probe";
  fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // When not even an empty file can be created, the disk counts as full as well.
  if (fd < 0) return true;
  // The disk is full if this single byte is not taken. The probe is removed in either case, so it
  // takes up no room in the test that follows.
  bool full = ::write(fd, "x", 1) != 1;
  ::close(fd);
  ::unlink(probe.c_str());
  return full;
}

// Makes a mounted file system read-only for the scope; even root can then
// create nothing in it.
class ReadOnly {
 public:
  // A remount needs rights the test may not have. Failure is kept in done_ and why_ instead of
  // being thrown, so the caller can ask ok() and skip the test with the reason.
  explicit ReadOnly(const std::filesystem::path& mount_point)
      : mount_point_(mount_point) {
    if (::mount(nullptr, mount_point_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
                nullptr) == 0)
      done_ = true;
    else
      why_ = std::string("cannot remount read-only: ") + std::strerror(errno);
  }
  ~ReadOnly() {
    // Undone only if the first remount worked. Leaving out MS_RDONLY makes the file system
    // writable again, which the folder on it needs before it can be cleared away, so a ReadOnly is
    // declared after the files are written.
    if (done_)
      ::mount(nullptr, mount_point_.c_str(), nullptr, MS_REMOUNT, nullptr);
  }
  // Not copyable, since the destructor of a copy would end the read-only state while the first
  // object is still in use.
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;
  bool ok() const { return done_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path mount_point_;
  bool done_ = false;
  std::string why_;
};

const std::string READ_ONLY_FOLDER =
    "\nError: This run cannot write its files: the file system of this "
    "folder is mounted read-only.\n";

class CreatorOnSmallDisk : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the empty dir is never dereferenced
    // there.
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    dir.emplace(disk.path());
  }
  // The folder lies on the small disk, so it is let go first, while the disk is still there. After
  // a skipped SetUp dir is empty, and reset does nothing.
  void TearDown() override { dir.reset(); }
  RunResult run(const std::vector<std::string>& args) const {
    return talvo_test::run_program(talvo_test::talvo01(), dir->path(), args);
  }
  void put(const Files& files) const {
    for (const auto& [name, bytes] : files) dir->write(name, bytes);
  }
  Files files() const { return talvo_test::files_in(dir->path()); }

  // Small, so that filling it takes a moment, yet with ample room for the few kilobytes a test
  // writes first.
  SmallDisk disk{256 * 1024};
  // Optional because the folder can be made only once the disk is known to work. Declared after
  // disk, it would also be destroyed before it.
  std::optional<TempDir> dir;
};

TEST_F(CreatorOnSmallDisk, RegisterTemporaryCannotBeCreated) {
  const std::string reg = "GONE.TXT    VESKOR00\nFFFFFFFF\n";
  put({{"VESKOR.REG", reg}});
  ReadOnly read_only(disk.path());
  if (!read_only.ok()) GTEST_SKIP() << read_only.why();
  // The run stops before it looks at any entry: GONE.TXT does not exist, yet no message about it
  // is expected.
  expect_run(run({"ALL"}), 1, BANNER, READ_ONLY_FOLDER);
  EXPECT_EQ((Files{{"VESKOR.REG", reg}}), files());
}

TEST_F(CreatorOnSmallDisk, CheckTemporaryCannotBeCreated) {
  struct Case {
    const char* name;
    Files before;
  };
  const std::string data = talvo_test::pattern_bytes(3000, 22);
  const Case CASES[] = {
      {"new name", {{"DATA.BIN", data}}},
      {"known name",
       {{"DATA.BIN", data},
        {"VESKOR.REG", register_bytes({{"DATA.BIN", "VESKOR00"}})},
        {"VESKOR00.CHK", "old check"}}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    {
      TempDir fresh(disk.path());
      for (const auto& [name, bytes] : c.before) fresh.write(name, bytes);
      // Declared after fresh and therefore destroyed before it, at the end of each case. The disk
      // is then writable again for clearing this folder and for making the next one.
      ReadOnly read_only(disk.path());
      if (!read_only.ok()) GTEST_SKIP() << read_only.why();
      RunResult result = talvo_test::run_program(talvo_test::talvo01(),
                                                 fresh.path(), {"DATA.BIN"});
      // Said before the name is added.
      expect_run(result, 1, BANNER, READ_ONLY_FOLDER);
      EXPECT_EQ(c.before, talvo_test::files_in(fresh.path()));
    }
  }
}

TEST_F(CreatorOnSmallDisk, RegisterSaveOnAFullDiskKeepsTheOldRegister) {
  const std::string reg = "A.TXT       VESKOR00\nFFFFFFFF\n";
  put({{"VESKOR.REG", reg}});
  ASSERT_TRUE(fill_disk(disk.path() / "filler"));
  // The register is saved after the file was looked for, so both messages appear, in that order.
  // The failed save decides the status: 1, and not the 2 of a skipped file.
  expect_run(run({"GONE.TXT"}), 1, BANNER,
             cannot_open("GONE.TXT") +
                 "\nError: Cannot write file 'VESKOR.REG': no space left on "
                 "the device; it is left as it was.\n");
  EXPECT_EQ((Files{{"VESKOR.REG", reg}}), files());
}

TEST_F(CreatorOnSmallDisk, CheckWriteOnAFullDiskKeepsTheOldCheckFile) {
  struct Case {
    const char* name;
    Files before;
    std::string head;  // stdout before the marks
    std::string err;
  };
  // 8192 bytes are 16 blocks, so 16 marks are the most a run can show before the failure.
  const std::string data = talvo_test::pattern_bytes(8192, 23);
  const Case CASES[] = {
      {"known name",
       {{"DATA.BIN", data},
        {"VESKOR.REG", register_bytes({{"DATA.BIN", "VESKOR00"}})},
        {"VESKOR00.CHK", "old check"}},
       BANNER + processing("DATA.BIN", 0),
       "\nError: Cannot write file 'VESKOR00.CHK' for 'DATA.BIN'; it is left "
       "as it was.\n"},
      {"new name",
       {{"DATA.BIN", data}},
       BANNER + added("DATA.BIN") + processing("DATA.BIN", 0),
       "\nError: Cannot write file 'VESKOR00.CHK' for 'DATA.BIN'; it is not "
       "made, and 'DATA.BIN' is not added to the Register.\n"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    TempDir fresh(disk.path());
    for (const auto& [name, bytes] : c.before) fresh.write(name, bytes);
    // Filled after the case's own files are written, and emptied again at the end of the loop, or
    // the next case could not write its files.
    ASSERT_TRUE(fill_disk(disk.path() / "filler"));
    RunResult result = talvo_test::run_program(talvo_test::talvo01(),
                                               fresh.path(), {"DATA.BIN"});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(c.err, result.err);
    // The failure may show at any block's write; the marks up to it are
    // those of a normal run.
    ASSERT_GE(result.out.size(), c.head.size());
    EXPECT_EQ(c.head, result.out.substr(0, c.head.size()));
    const std::string tail = result.out.substr(c.head.size());
    // Two characters to a mark, a backspace and the sign. The comparison with marks(shown) also
    // catches a tail with half a mark, as its length would be odd.
    const std::size_t shown = tail.size() / 2;
    EXPECT_GE(shown, 1u);
    EXPECT_LE(shown, 16u);
    EXPECT_EQ(marks(shown), tail);
    EXPECT_EQ(c.before, talvo_test::files_in(fresh.path()));
    std::filesystem::remove(disk.path() / "filler");
  }
}

// Started with its standard streams closed, the program must not let its
// console texts land in the first files it opens. 3,000,000 bytes give more
// marks than one buffer of standard output holds.
TEST_F(Creator, ClosedStandardStreamsKeepTheFilesClean) {
  const std::string data = talvo_test::pattern_bytes(3000000, 41);
  put({{"DATA.BIN", data}});
  // A newly opened file gets the lowest free descriptor, so with 0, 1 and 2 closed the first files
  // opened could stand where console output goes. The shell's own status is that of echo, so the
  // program's status is passed on through STATUS.TXT. The 5860 blocks give 11720 bytes of marks.
  RunResult shell = talvo_test::run_program(
      "/bin/sh", dir.path(),
      {"-c", "\"$0\" \"$1\" <&- >&- 2>&-; echo $? >STATUS.TXT",
       talvo_test::talvo01(), "DATA.BIN"});
  ASSERT_EQ(0, shell.status) << shell.err;
  EXPECT_EQ("0\n", dir.read("STATUS.TXT"));
  std::filesystem::remove(dir / "STATUS.TXT");
  // DATA.BIN is compared too, since console text could land in the file being read as well as in
  // those being written.
  EXPECT_EQ((Files{{"DATA.BIN", data},
                   {"VESKOR.REG", register_bytes({{"DATA.BIN", "VESKOR00"}})},
                   {"VESKOR00.CHK", check_file_of(data)},
                   {"VESKOR00.SUM", digest_file_of(data)}}),
            files());
}

// A read-only register, check or digest file is refused as writing it in
// place would be, although the new one is written beside it and renamed;
// a hint names the cause.
TEST_F(Creator, ReadOnlyFilesAreNotReplaced) {
  // Root may write a file whatever its permission bits say, so the program has to run without
  // those rights; where that cannot be arranged the test is skipped.
  const std::string unavailable =
      talvo_test::unprivileged_unavailable(talvo_test::talvo01());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  struct Case {
    const char* read_only;
    bool processed;  // the check file is written before the register
    const char* message;
  };
  // Both the check file and the digest file are tested before processing starts, so a read-only
  // VESKOR00.SUM also leaves the old VESKOR00.CHK in place and the two stay a matching pair.
  const Case CASES[] = {
      {"VESKOR00.CHK", false,
       "\nError: Cannot create/open file 'VESKOR00.CHK'.\nHint : There is no "
       "permission to write 'VESKOR00.CHK'.\n"},
      {"VESKOR00.SUM", false,
       "\nError: Cannot create/open file 'VESKOR00.SUM'.\nHint : There is no "
       "permission to write 'VESKOR00.SUM'.\n"},
      {"VESKOR.REG", true,
       "\nError: Cannot open file 'VESKOR.REG'.\nHint : There is no "
       "permission to write 'VESKOR.REG'; it is left as it was.\n"},
  };
  const std::string data = talvo_test::pattern_bytes(1500, 42);
  const std::string reg = register_bytes({{"DATA.BIN", "VESKOR00"}});
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.read_only);
    TempDir fresh;
    // The folder is open to everyone, so the unprivileged run can create and rename files in it.
    // That leaves the permission bits of the one read-only file as the cause of the refusal.
    std::filesystem::permissions(fresh.path(), std::filesystem::perms::all);
    const Files before{{"DATA.BIN", data},
                       {"VESKOR.REG", reg},
                       {"VESKOR00.CHK", "old check"},
                       {"VESKOR00.SUM", "old digests"}};
    for (const auto& [name, bytes] : before) {
      fresh.write(name, bytes);
      std::filesystem::permissions(fresh / name,
                                   std::filesystem::perms::owner_read |
                                       std::filesystem::perms::owner_write |
                                       std::filesystem::perms::group_read |
                                       std::filesystem::perms::group_write |
                                       std::filesystem::perms::others_read |
                                       std::filesystem::perms::others_write);
    }
    std::filesystem::permissions(fresh / c.read_only,
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read);
    RunResult result = talvo_test::run_unprivileged(talvo_test::talvo01(),
                                                    fresh.path(), {"DATA.BIN"});
    expect_run(result, 1,
               BANNER + (c.processed ? processing("DATA.BIN", 3) : ""),
               c.message);
    // With a read-only register the new check and digest files stay: DATA.BIN was registered
    // before, so the old register still describes them correctly.
    Files after = before;
    if (c.processed) {
      after["VESKOR00.CHK"] = check_file_of(data);
      after["VESKOR00.SUM"] = digest_file_of(data);
    }
    EXPECT_EQ(after, talvo_test::files_in(fresh.path()));
  }
}

}  // namespace
