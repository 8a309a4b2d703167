#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "tests/support/fault_sweep.h"

namespace {

using talvo_test::marks;
using talvo_test::processing;
using talvo_test::register_bytes;

namespace fs = std::filesystem;
using talvo_test::banner;
using talvo_test::Files;
using talvo_test::files_in;
using talvo_test::pattern_bytes;
using talvo_test::run_program;
using talvo_test::RunResult;
using talvo_test::TempDir;
using talvo_test::TITLE03;

// Change records, written out by hand so the applier is tested on its own.
std::string header(unsigned kind, unsigned length) {
  std::string bytes;
  bytes += static_cast<char>(kind);
  bytes += static_cast<char>(length & 0xFF);
  bytes += static_cast<char>((length >> 8) & 0xFF);
  return bytes;
}
std::string append_record(const std::string& data) {
  return header(1, static_cast<unsigned>(data.size())) + data;
}
std::string replace_record(const std::string& data) {
  return header(2, static_cast<unsigned>(data.size())) + data;
}
std::string keep_record(unsigned length) { return header(3, length); }
const std::string END_RECORD = header(9, 0);

// A refusal of this file alone (the run goes on), or with ends_run the
// run's last words.
std::string failure(const std::string& reason, bool ends_run = false) {
  return "\nError: 'VESKOR07.CHG' cannot be applied to 'REPORT.DAT': " +
         reason + ". The file is left as it was." + (ends_run ? "\n" : "");
}

unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
}

void set_mode(const fs::path& path, unsigned mode) {
  fs::permissions(path, static_cast<fs::perms>(mode),
                  fs::perm_options::replace);
}

// The old contents of every file called REPORT.DAT below: three blocks of
// 512, 512 and 276 bytes.
const std::string OLD = pattern_bytes(1300, 7);
const std::string REGISTER = register_bytes({{"REPORT.DAT", "VESKOR07"}});

class ApplierTest : public testing::Test {
 protected:
  void SetUp() override {
    dir.write("VESKOR.REG", REGISTER);
    dir.write("REPORT.DAT", OLD);
  }
  RunResult apply(const std::vector<std::string>& args = {"REPORT.DAT"}) {
    return run_program(talvo_test::talvo03(), dir.path(), args);
  }
  TempDir dir;
};

struct RebuildCase {
  const char* name;
  std::string change;
  std::string rebuilt;
  std::size_t records;
};

std::vector<RebuildCase> rebuild_cases() {
  const std::string a = pattern_bytes(512, 11);
  const std::string b = pattern_bytes(512, 12);
  const std::string c = pattern_bytes(276, 13);
  const std::string d = pattern_bytes(188, 14);
  const std::string e = pattern_bytes(100, 15);
  const std::string head = OLD.substr(0, 512);
  std::string seven_appends;
  for (char ch : std::string("ABCDEFG")) seven_appends += append_record({ch});
  return {
      // Block 1 changed and a block added; block 2's skip of 512 old bytes
      // finds only 276.
      {"grown by a block",
       keep_record(512) + replace_record(a) + replace_record(b) +
           append_record(c),
       head + a + b + c, 4},
      {"cut to 700 bytes", keep_record(512) + replace_record(d) + END_RECORD,
       head + d, 3},
      // The skip of a middle block puts the old file where the next keep
      // expects it.
      {"middle block changed",
       keep_record(512) + replace_record(a) + keep_record(276),
       head + a + OLD.substr(1024), 3},
      {"end mark alone", END_RECORD, "", 1},
      {"unchanged blocks only",
       keep_record(512) + keep_record(512) + keep_record(276), OLD, 3},
      // Were its length honoured, the append behind it would be skipped.
      {"kind 5 consumes only its header",
       keep_record(512) + header(5, 513) + append_record("xyz"), head + "xyz",
       3},
      {"other unknown kinds",
       header(0, 3) + header(4, 0) + header(8, 512) + header(255, 0xFFFF) +
           keep_record(512),
       head, 5},
      {"cut at a record boundary", keep_record(512) + replace_record(a),
       head + a, 2},
      {"replace skip past the old end",
       keep_record(512) + keep_record(512) + keep_record(276) +
           replace_record(e),
       OLD + e, 4},
      {"seven records", seven_appends, "ABCDEFG", 7},
  };
}

TEST_F(ApplierTest, RebuildsFromOldFileAndChangeFile) {
  const std::vector<RebuildCase> cases = rebuild_cases();
  ASSERT_EQ(1312u, cases[0].change.size());
  ASSERT_EQ(1812u, cases[0].rebuilt.size());
  ASSERT_EQ(197u, cases[1].change.size());
  ASSERT_EQ(700u, cases[1].rebuilt.size());
  for (const RebuildCase& c : cases) {
    TempDir side;
    side.write("VESKOR.REG", REGISTER);
    side.write("REPORT.DAT", OLD);
    side.write("VESKOR07.CHG", c.change);

    RunResult run =
        run_program(talvo_test::talvo03(), side.path(), {"REPORT.DAT"});

    EXPECT_EQ(0, run.status) << c.name;
    EXPECT_EQ(
        banner(TITLE03) + processing("REPORT.DAT") + marks(c.records) + "\n",
        run.out)
        << c.name;
    EXPECT_EQ("", run.err) << c.name;
    Files expected{{"VESKOR.REG", REGISTER},
                   {"REPORT.DAT", c.rebuilt},
                   {"VESKOR07.OLD", OLD},
                   {"VESKOR07.CHG", c.change}};
    EXPECT_EQ(expected, files_in(side.path())) << c.name;
  }
}

TEST_F(ApplierTest, ProgressMarkTurnsOncePerRecord) {
  std::string change;
  for (int i = 0; i < 7; ++i) change += append_record("x");
  dir.write("VESKOR07.CHG", change);

  RunResult run = apply();

  EXPECT_EQ(banner(TITLE03) +
                "\nProcessing file 'REPORT.DAT' ...  \b|\b/\b-\b\\\b|\b|\b/\n",
            run.out);
}

// Behind the first argument the others are named and not taken; all in
// small letters is ALL.
TEST(ApplierArguments, FurtherArgumentsAreNamedAndSmallLettersAllIsAccepted) {
  const std::string change = keep_record(512) + append_record("new");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"REPORT.DAT", "OTHER.DAT"},
       2,
       "\nError: 'OTHER.DAT' is not taken: the programs take one name per run "
       "(use ALL, or a loop)."},
      {{"all"}, 0, ""}};
  for (const Case& c : cases) {
    TempDir side;
    side.write("VESKOR.REG", REGISTER);
    side.write("REPORT.DAT", OLD);
    side.write("VESKOR07.CHG", change);

    RunResult run = run_program(talvo_test::talvo03(), side.path(), c.args);

    EXPECT_EQ(c.status, run.status) << c.args[0];
    EXPECT_EQ(banner(TITLE03) + processing("REPORT.DAT") + marks(2) + "\n",
              run.out)
        << c.args[0];
    EXPECT_EQ(c.err, run.err) << c.args[0];
    EXPECT_EQ(OLD.substr(0, 512) + "new", side.read("REPORT.DAT")) << c.args[0];
  }
}

// After an ALL run, a change file whose check name no entry holds is named:
// it belongs to a file registered on the other side after the register
// travelled. A run for one name says nothing of it.
TEST(ApplierArguments, AllNamesChangeFilesOfNoEntry) {
  const std::string change = keep_record(512) + append_record("new");
  auto of_no_entry = [](const std::string& change_file) {
    return "\nHint : '" + change_file +
           "' belongs to no file registered here: carry 'VESKOR.REG' here "
           "again from the side where the file is changed.";
  };
  struct Case {
    const char* title;
    bool registered;
    const char* argument;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"no register", false, "ALL", banner(TITLE03) + "\n",
       "\nHint : No file is registered in this folder: there is no "
       "'VESKOR.REG'." +
           of_no_entry("VESKOR00.CHG") + of_no_entry("VESKOR03.CHG") +
           of_no_entry("VESKOR07.CHG")},
      {"a register without them", true, "ALL",
       banner(TITLE03) + processing("REPORT.DAT") + marks(2) + "\n",
       of_no_entry("VESKOR00.CHG") + of_no_entry("VESKOR03.CHG")},
      {"one name", true, "REPORT.DAT",
       banner(TITLE03) + processing("REPORT.DAT") + marks(2) + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir side;
    if (c.registered) side.write("VESKOR.REG", REGISTER);
    side.write("REPORT.DAT", OLD);
    side.write("VESKOR07.CHG", change);
    side.write("VESKOR00.CHG", change);
    side.write("VESKOR03.CHG", change);

    RunResult run =
        run_program(talvo_test::talvo03(), side.path(), {c.argument});

    EXPECT_EQ(0, run.status);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.err, run.err);
  }
}

// What TALVO03 says to a name not in the register, and to an old file that
// blocks the apply.
const std::string REGISTER_TRAVELS =
    "\nHint : The Register comes from the side where TALVO01 registered the "
    "file: carry 'VESKOR.REG' here again from there (do not run TALVO01 on "
    "this side).";
const std::string OLD_LEFT =
    "\nHint : 'VESKOR07.OLD' is left from an earlier apply: remove or move it "
    "away, then apply again.";

// Runs where nothing may be touched: every file stays as it was.
struct RefusalCase {
  const char* name;
  Files files;
  std::vector<std::string> args;
  int status;
  std::string err;
};

std::vector<RefusalCase> refusal_cases() {
  const std::string change = keep_record(512) + append_record("new");
  const std::string earlier = pattern_bytes(900, 21);
  const std::string not_registered =
      "\nError: 'OTHER.DAT' is not present in the Register." + REGISTER_TRAVELS;
  const std::string rename_refused =
      "\nError: Cannot rename file 'REPORT.DAT' to 'VESKOR07.OLD'.";
  return {
      {"name not in the register",
       {{"VESKOR.REG", REGISTER},
        {"REPORT.DAT", OLD},
        {"OTHER.DAT", "other"},
        {"VESKOR07.CHG", change}},
       {"OTHER.DAT"},
       2,
       not_registered},
      {"letter case of ALL matters",
       {{"VESKOR.REG", REGISTER},
        {"REPORT.DAT", OLD},
        {"VESKOR07.CHG", change}},
       {"All"},
       2,
       "\nError: 'All' is not present in the Register." +
           talvo_test::all_hint("All", "TALVO03")},
      {"no change file",
       {{"VESKOR.REG", REGISTER}, {"REPORT.DAT", OLD}},
       {"REPORT.DAT"},
       0,
       "\nCannot open file 'VESKOR07.CHG'. No change for 'REPORT.DAT'."},
      // The old file of an earlier run is never replaced.
      {"old file left by an earlier run",
       {{"VESKOR.REG", REGISTER},
        {"REPORT.DAT", OLD},
        {"VESKOR07.OLD", earlier},
        {"VESKOR07.CHG", change}},
       {"REPORT.DAT"},
       2,
       rename_refused + OLD_LEFT},
      {"registered file missing",
       {{"VESKOR.REG", REGISTER}, {"VESKOR07.CHG", change}},
       {"REPORT.DAT"},
       2,
       rename_refused +
           "\nHint : 'REPORT.DAT' does not exist here: put the copy back, or "
           "copy the whole file from the other side."},
      {"entry outside the current directory",
       {{"VESKOR.REG", register_bytes({{"../X.DAT", "VESKOR07"}})},
        {"VESKOR07.CHG", change}},
       {"ALL"},
       2,
       "\nError: Register entry '../X.DAT' with check name 'VESKOR07' is "
       "refused: its files must lie in the current directory."},
      {"check name outside the current directory",
       {{"VESKOR.REG", register_bytes({{"REPORT.DAT", "../VES07"}})},
        {"REPORT.DAT", OLD}},
       {"REPORT.DAT"},
       2,
       "\nError: Register entry 'REPORT.DAT' with check name '../VES07' is "
       "refused: its files must lie in the current directory."},
      {"no argument",
       {{"VESKOR.REG", REGISTER},
        {"REPORT.DAT", OLD},
        {"VESKOR07.CHG", change}},
       {},
       1,
       "\nError: This program accepts a 'file name' or 'ALL' as argument."
       "\nHint : See 'TALVO03 --help'.\n"},
      {"argument of 32 characters",
       {{"VESKOR.REG", REGISTER},
        {"REPORT.DAT", OLD},
        {"VESKOR07.CHG", change}},
       {std::string(31, 'N') + "X"},
       1,
       "\nError: The argument '" + std::string(31, 'N') +
           "...' is longer than 31 characters.\n"},
  };
}

TEST(ApplierRefusals, LeaveEveryFileAsItWas) {
  for (const RefusalCase& c : refusal_cases()) {
    TempDir side;
    for (const auto& [name, bytes] : c.files) side.write(name, bytes);

    RunResult run = run_program(talvo_test::talvo03(), side.path(), c.args);

    EXPECT_EQ(c.status, run.status) << c.name;
    EXPECT_EQ(banner(TITLE03) + (c.status != 1 ? "\n" : ""), run.out) << c.name;
    EXPECT_EQ(c.err, run.err) << c.name;
    EXPECT_EQ(c.files, files_in(side.path())) << c.name;
  }
}

// A second run finds the old file of the first and changes nothing.
TEST_F(ApplierTest, SecondRunStopsAtTheOldFile) {
  const std::string change = keep_record(512) + append_record("new");
  dir.write("VESKOR07.CHG", change);
  ASSERT_EQ(0, apply().status);
  const Files after_first = files_in(dir.path());

  RunResult run = apply();

  EXPECT_EQ(2, run.status);
  EXPECT_EQ(banner(TITLE03) + "\n", run.out);
  EXPECT_EQ(
      "\nError: Cannot rename file 'REPORT.DAT' to 'VESKOR07.OLD'." + OLD_LEFT,
      run.err);
  EXPECT_EQ(after_first, files_in(dir.path()));
}

// Where the folder may not be written, the run says so before it reads a
// file (status 1): it could do none of its work.
TEST(ApplierRefusals, AFolderThatMayNotBeWrittenIsNamed) {
  const std::string unavailable =
      talvo_test::unprivileged_unavailable(talvo_test::talvo03());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempDir side;
  side.write("VESKOR.REG", REGISTER);
  side.write("REPORT.DAT", OLD);
  side.write("VESKOR07.CHG", keep_record(512) + append_record("new"));
  // The lock file is there already, open to the runner.
  side.write("VESKOR.LCK", "");
  set_mode(side / "VESKOR.LCK", 0666);
  // The runner's own file, so that protected hard links do not come in.
  if (::geteuid() == 0) {
    for (const char* name : {"REPORT.DAT", "VESKOR07.CHG"})
      ASSERT_EQ(0, ::chown((side / name).c_str(), 65534, 65534)) << name;
  }
  const Files before = files_in(side.path());
  set_mode(side.path(), 0555);

  RunResult run = talvo_test::run_unprivileged(talvo_test::talvo03(),
                                               side.path(), {"REPORT.DAT"});
  set_mode(side.path(), 0755);

  EXPECT_EQ(1, run.status);
  EXPECT_EQ(
      "\nError: This run cannot write its files: there is no permission to "
      "write in this folder.\n",
      run.err);
  EXPECT_EQ(before, files_in(side.path()));
}

// A run killed before the rebuilt contents took the name leaves the old file
// as a second name of the file and perhaps its temporary: the next run
// removes them, says so, and applies. An old file that is another file stays
// refused (the table above).
TEST(ApplierRefusals, WhatAStoppedRunLeftIsClearedAway) {
  const std::string change = keep_record(512) + append_record("new");
  for (bool temporary : {true, false}) {
    SCOPED_TRACE(temporary ? "second name and temporary" : "second name");
    TempDir side;
    side.write("VESKOR.REG", REGISTER);
    side.write("REPORT.DAT", OLD);
    side.write("VESKOR07.CHG", change);
    fs::create_hard_link(side / "REPORT.DAT", side / "VESKOR07.OLD");
    if (temporary) side.write("VESKOR07.NEW", OLD.substr(0, 300));

    RunResult run =
        run_program(talvo_test::talvo03(), side.path(), {"REPORT.DAT"});

    EXPECT_EQ(0, run.status);
    EXPECT_EQ(banner(TITLE03) + processing("REPORT.DAT") + marks(2) + "\n",
              run.out);
    EXPECT_EQ(temporary
                  ? "\nHint : 'VESKOR07.OLD' was a second name of 'REPORT.DAT' "
                    "(a hard link), and 'VESKOR07.NEW' a temporary of an "
                    "earlier run; they held nothing else and are removed."
                  : "\nHint : 'VESKOR07.OLD' was a second name of 'REPORT.DAT' "
                    "(a hard link); it held nothing else and is removed.",
              run.err);
    EXPECT_EQ((Files{{"VESKOR.REG", REGISTER},
                     {"REPORT.DAT", OLD.substr(0, 512) + "new"},
                     {"VESKOR07.OLD", OLD},
                     {"VESKOR07.CHG", change}}),
              files_in(side.path()));
  }
}

// Without the folder's lock the same second name may be another run's, at
// work on the file: it and the temporary beside it stay, the file is
// refused, and the hint says what the old file is.
TEST(ApplierRefusals, ASecondNameStaysWithoutTheLock) {
  const std::string change = keep_record(512) + append_record("new");
  TempDir side;
  side.write("VESKOR.REG", REGISTER);
  side.write("REPORT.DAT", OLD);
  side.write("VESKOR07.CHG", change);
  fs::create_hard_link(side / "REPORT.DAT", side / "VESKOR07.OLD");
  side.write("VESKOR07.NEW", OLD.substr(0, 300));
  Files before = files_in(side.path());

  RunResult run = run_program(
      "/usr/bin/env", side.path(),
      {"TALVO_LOCK=enolck", talvo_test::faulty_talvo03(), "REPORT.DAT"});

  EXPECT_EQ(2, run.status);
  EXPECT_EQ(banner(TITLE03) + "\n", run.out);
  EXPECT_EQ(talvo_test::NO_LOCK_WARNING +
                "\nError: Cannot rename file 'REPORT.DAT' to "
                "'VESKOR07.OLD'.\nHint : 'VESKOR07.OLD' is a second name of "
                "'REPORT.DAT' (a hard link): another run may be applying to "
                "it; remove it if none is.",
            run.err);
  Files now = files_in(side.path());
  now.erase("VESKOR.LCK");
  EXPECT_EQ(before, now);
}

// Three entries, the second without a change file.
void prepare_three_entries(const TempDir& side) {
  side.write("VESKOR.REG", register_bytes({{"ALPHA.TXT", "VESKOR00"},
                                           {"B", "VESKOR01"},
                                           {"TWELVE.CHARS", "VESKOR02"}}));
  side.write("ALPHA.TXT", pattern_bytes(600, 31));
  side.write("B", pattern_bytes(100, 32));
  side.write("TWELVE.CHARS", pattern_bytes(1024, 33));
  side.write("VESKOR00.CHG", keep_record(512) + replace_record("88"));
  side.write("VESKOR02.CHG", keep_record(512) + keep_record(512) +
                                 append_record("!") + END_RECORD);
}

TEST(ApplierAll, GoesOnPastAnEntryWithoutChangeFile) {
  TempDir side;
  prepare_three_entries(side);
  Files before = files_in(side.path());

  RunResult run = run_program(talvo_test::talvo03(), side.path(), {"ALL"});

  EXPECT_EQ(0, run.status);
  EXPECT_EQ(banner(TITLE03) + processing("ALPHA.TXT") + marks(2) +
                processing("TWELVE.CHARS") + marks(4) + "\n",
            run.out);
  EXPECT_EQ("\nCannot open file 'VESKOR01.CHG'. No change for 'B'.", run.err);
  Files expected = before;
  expected["ALPHA.TXT"] = before["ALPHA.TXT"].substr(0, 512) + "88";
  expected["VESKOR00.OLD"] = before["ALPHA.TXT"];
  expected["TWELVE.CHARS"] = before["TWELVE.CHARS"] + "!";
  expected["VESKOR02.OLD"] = before["TWELVE.CHARS"];
  EXPECT_EQ(expected, files_in(side.path()));
}

// Both streams into one pipe: the message stands between the two files.
TEST(ApplierAll, MessageComesBetweenTheFiles) {
  TempDir side;
  prepare_three_entries(side);

  RunResult run =
      run_program("/bin/sh", side.path(),
                  {"-c", "exec \"$0\" ALL 2>&1", talvo_test::talvo03()});

  EXPECT_EQ(0, run.status);
  EXPECT_EQ(banner(TITLE03) + processing("ALPHA.TXT") + marks(2) +
                "\nCannot open file 'VESKOR01.CHG'. No change for 'B'." +
                processing("TWELVE.CHARS") + marks(4) + "\n",
            run.out);
}

// A damaged change file is refused for its file alone: the files before
// and after it are rebuilt, and the run ends with status 2.
TEST(ApplierAll, DamageSkipsTheFile) {
  TempDir side;
  prepare_three_entries(side);
  side.write("VESKOR01.CHG", keep_record(100) + keep_record(1));
  Files before = files_in(side.path());

  RunResult run = run_program(talvo_test::talvo03(), side.path(), {"ALL"});

  EXPECT_EQ(2, run.status);
  EXPECT_EQ(banner(TITLE03) + processing("ALPHA.TXT") + marks(2) +
                processing("B") + marks(2) + processing("TWELVE.CHARS") +
                marks(4) + "\n",
            run.out);
  EXPECT_EQ(
      "\nError: 'VESKOR01.CHG' cannot be applied to 'B': the old file "
      "is shorter than the change file expects. The file is left as it "
      "was.",
      run.err);
  Files expected = before;
  expected["ALPHA.TXT"] = before["ALPHA.TXT"].substr(0, 512) + "88";
  expected["VESKOR00.OLD"] = before["ALPHA.TXT"];
  expected["TWELVE.CHARS"] = before["TWELVE.CHARS"] + "!";
  expected["VESKOR02.OLD"] = before["TWELVE.CHARS"];
  EXPECT_EQ(expected, files_in(side.path()));
}

// A register made by hand that names one file twice: each rebuild starts
// from what the one before it left under the name, as when they ran one
// after the other.
TEST(ApplierAll, AFileRegisteredTwiceIsRebuiltTwiceInTurn) {
  TempDir side;
  const std::string old_bytes = pattern_bytes(600, 61);
  side.write("A.BIN", old_bytes);
  side.write("VESKOR.REG",
             register_bytes({{"A.BIN", "VESKOR00"}, {"A.BIN", "VESKOR01"}}));
  side.write("VESKOR00.CHG", keep_record(512) + append_record("1"));
  side.write("VESKOR01.CHG",
             keep_record(512) + keep_record(1) + append_record("2"));
  Files expected = files_in(side.path());

  RunResult run = run_program(talvo_test::talvo03(), side.path(), {"ALL"});

  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  expected["A.BIN"] = old_bytes.substr(0, 512) + "12";
  expected["VESKOR00.OLD"] = old_bytes;
  expected["VESKOR01.OLD"] = old_bytes.substr(0, 512) + "1";
  EXPECT_EQ(expected, files_in(side.path()));
}

struct DamageCase {
  const char* name;
  std::string change;
  const char* reason;
  std::size_t records;  // headers read whole before the damage shows
};

std::vector<DamageCase> damage_cases() {
  const char* header_cut = "the change file ends inside a record header";
  const char* data_cut = "the change file ends inside a record";
  const char* too_long = "a record is longer than a block";
  const char* old_short =
      "the old file is shorter than the change file expects";
  const char* damaged = "the change file is damaged";
  const std::string k = keep_record(512);
  return {
      // A header read that brings any bytes takes its mark, cut or not.
      {"header of 1 byte", "\x03", header_cut, 1},
      {"header of 2 bytes after a record", k + std::string("\x01\x05", 2),
       header_cut, 2},
      {"header of 1 byte after the last block",
       k + k + keep_record(276) + "\x09", header_cut, 4},
      {"append data cut short", k + header(1, 10) + "abcde", data_cut, 2},
      {"append without data", header(1, 1), data_cut, 1},
      {"replace data cut short", k + header(2, 512) + pattern_bytes(100, 41),
       data_cut, 2},
      {"append of 513 bytes", header(1, 513) + pattern_bytes(513, 42), too_long,
       1},
      {"replace of 513 bytes", k + header(2, 513) + pattern_bytes(513, 43),
       too_long, 2},
      {"keep of 513 bytes", header(3, 513), too_long, 1},
      {"keep of 65535 bytes", k + header(3, 0xFFFF), too_long, 2},
      {"keep past the old end", k + k + k, old_short, 3},
      // Kept whole blocks taken as a run: the record of the short block
      // takes its mark, as it does one record at a time.
      {"a run of kept blocks past the old end",
       k + k + k + k + k + k + k + k + k + k + k + k, old_short, 3},
      {"keep on a used-up old file", k + k + keep_record(276) + keep_record(1),
       old_short, 4},
      // What a failed copy onto a full stick leaves: never written by
      // TALVO02, and no record to rebuild from.
      {"empty change file", "", damaged, 0},
      {"bytes after the end mark", k + END_RECORD + append_record("tail"),
       damaged, 2},
  };
}

// The file must come back exactly: same bytes, same permission bits, and no
// old file beside it.
TEST(ApplierDamage, RestoresTheFile) {
  for (const DamageCase& c : damage_cases()) {
    TempDir side;
    side.write("VESKOR.REG", REGISTER);
    side.write("REPORT.DAT", OLD);
    set_mode(side / "REPORT.DAT", 0640);
    side.write("VESKOR07.CHG", c.change);

    RunResult run =
        run_program(talvo_test::talvo03(), side.path(), {"REPORT.DAT"});

    EXPECT_EQ(2, run.status) << c.name;
    EXPECT_EQ(
        banner(TITLE03) + processing("REPORT.DAT") + marks(c.records) + "\n",
        run.out)
        << c.name;
    EXPECT_EQ(failure(c.reason), run.err) << c.name;
    Files expected{{"VESKOR.REG", REGISTER},
                   {"REPORT.DAT", OLD},
                   {"VESKOR07.CHG", c.change}};
    EXPECT_EQ(expected, files_in(side.path())) << c.name;
    EXPECT_EQ(0640u, mode_of(side / "REPORT.DAT")) << c.name;
  }
}

// A directory under the file's name is no file to rebuild: it is refused
// before anything is moved, and stays as it was.
TEST(ApplierDamage, DirectoryUnderTheNameIsRefused) {
  TempDir side;
  side.write("VESKOR.REG", REGISTER);
  fs::create_directory(side / "REPORT.DAT");
  side.write("REPORT.DAT/INNER.TXT", "inside");
  set_mode(side / "REPORT.DAT", 0750);
  const std::string change = keep_record(512);
  side.write("VESKOR07.CHG", change);

  RunResult run =
      run_program(talvo_test::talvo03(), side.path(), {"REPORT.DAT"});

  EXPECT_EQ(2, run.status);
  EXPECT_EQ(banner(TITLE03) + "\n", run.out);
  EXPECT_EQ("\nError: 'REPORT.DAT' is not a regular file.", run.err);
  EXPECT_TRUE(fs::is_directory(side / "REPORT.DAT"));
  EXPECT_EQ(0750u, mode_of(side / "REPORT.DAT"));
  EXPECT_EQ((Files{{"INNER.TXT", "inside"}}), files_in(side / "REPORT.DAT"));
  EXPECT_EQ((Files{{"VESKOR.REG", REGISTER}, {"VESKOR07.CHG", change}}),
            files_in(side.path()));
}

// Fills the disk to its last page, then frees room_bytes again.
void fill_disk(const fs::path& disk, std::size_t room_bytes) {
  int fd =
      ::open((disk / "FILLER").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  static const char zeros[4096] = {};
  off_t size = 0;
  for (;;) {
    ssize_t n = ::write(fd, zeros, sizeof zeros);
    if (n <= 0) break;
    size += n;
  }
  ASSERT_EQ(ENOSPC, errno);
  ASSERT_GE(size, static_cast<off_t>(room_bytes));
  ASSERT_EQ(0, ::ftruncate(fd, size - static_cast<off_t>(room_bytes)));
  ::close(fd);
}

TEST(ApplierDamage, FullDiskRestoresTheFile) {
  // 300 appended blocks make a rebuilt file larger than one write chunk.
  std::string change = keep_record(512);
  for (unsigned i = 0; i < 300; ++i)
    change += append_record(pattern_bytes(512, 100 + i));
  // No room at all, then room for more than one chunk but not the whole
  // file, so the last write fails.
  for (std::size_t room : {std::size_t{0}, std::size_t{136 * 1024}}) {
    talvo_test::SmallDisk disk(1024 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    TempDir side(disk.path());
    side.write("VESKOR.REG", REGISTER);
    side.write("REPORT.DAT", OLD);
    set_mode(side / "REPORT.DAT", 0604);
    side.write("VESKOR07.CHG", change);
    ASSERT_NO_FATAL_FAILURE(fill_disk(disk.path(), room));

    RunResult run =
        run_program(talvo_test::talvo03(), side.path(), {"REPORT.DAT"});

    EXPECT_EQ(1, run.status) << room;
    // Where the failure shows depends on the write chunk: any whole number
    // of marks short of the end.
    const std::string start = banner(TITLE03) + processing("REPORT.DAT");
    ASSERT_EQ(start, run.out.substr(0, start.size())) << room;
    const std::size_t shown = (run.out.size() - start.size()) / 2;
    EXPECT_EQ(start + marks(shown), run.out) << room;
    EXPECT_LE(shown, 301u) << room;
    EXPECT_EQ(failure("the file cannot be written", true), run.err) << room;
    Files expected{{"VESKOR.REG", REGISTER},
                   {"REPORT.DAT", OLD},
                   {"VESKOR07.CHG", change}};
    EXPECT_EQ(expected, files_in(side.path())) << room;
    EXPECT_EQ(0604u, mode_of(side / "REPORT.DAT")) << room;
  }
}

// A tmpfs with room for a fixed number of files: the rename takes no new
// one, creating the rebuilt file would.
class FullDirectory {
 public:
  explicit FullDirectory(unsigned files) {
    std::string options = "size=1m,nr_inodes=" + std::to_string(files + 1);
    if (geteuid() != 0) {
      why_ = "a full directory needs a tmpfs mount, which needs root";
      return;
    }
    mounted_ = ::mount("tmpfs", mount_point_.path().c_str(), "tmpfs", 0,
                       options.c_str()) == 0;
    if (!mounted_)
      why_ = "cannot mount a tmpfs: " + std::string(strerror(errno));
  }
  ~FullDirectory() {
    if (mounted_) ::umount2(mount_point_.path().c_str(), MNT_DETACH);
  }
  FullDirectory(const FullDirectory&) = delete;
  FullDirectory& operator=(const FullDirectory&) = delete;
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return mount_point_.path(); }

 private:
  TempDir mount_point_;
  bool mounted_ = false;
  std::string why_;
};

// A directory with no room for one more file: the rebuilt file cannot be
// created once the file has become the old file.
TEST(ApplierFailures, FileThatCannotBeCreatedEndsTheRun) {
  FullDirectory side(3);
  if (!side.ok()) GTEST_SKIP() << side.why();
  const std::string change = keep_record(512) + append_record("new");
  const Files files{
      {"VESKOR.REG", REGISTER}, {"REPORT.DAT", OLD}, {"VESKOR07.CHG", change}};
  for (const auto& [name, bytes] : files) {
    std::FILE* f = std::fopen((side.path() / name).c_str(), "wb");
    ASSERT_NE(nullptr, f) << name;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    ASSERT_EQ(0, std::fclose(f)) << name;
  }
  ASSERT_EQ(nullptr, std::fopen((side.path() / "SPARE").c_str(), "wb"))
      << "the directory still has room for a file";

  RunResult run =
      run_program(talvo_test::talvo03(), side.path(), {"REPORT.DAT"});

  EXPECT_EQ(1, run.status);
  EXPECT_EQ(banner(TITLE03), run.out);
  EXPECT_EQ(talvo_test::NO_LOCK_WARNING +
                "\nError: Cannot create/open file 'REPORT.DAT': no space left "
                "on the device.\n",
            run.err);
  // The file takes its own name back: the run leaves it as it was.
  EXPECT_EQ(files, files_in(side.path()));
}

struct ModeCase {
  unsigned mode;
  unsigned umask;
};
constexpr ModeCase MODE_CASES[] = {
    {0755, 022},
    {0600, 022},
    {0640, 077},
    {0444, 022},
    {0666, 0},
    // Writing a file clears setuid and setgid unless the writer may keep
    // them: an ordinary user's run shows whether they are set too early.
    {04755, 022},
    {02750, 022},
    {06711, 077},
    {01644, 022}};

TEST(ApplierPermissions, RebuiltFileKeepsThePermissionBits) {
  const bool unprivileged =
      talvo_test::unprivileged_unavailable(talvo_test::talvo03()).empty();
  for (const ModeCase& c : MODE_CASES) {
    for (bool as_other_user : {false, true}) {
      if (as_other_user && !unprivileged) continue;
      SCOPED_TRACE(as_other_user ? "as an ordinary user" : "as the test user");
      TempDir side;
      fs::permissions(side.path(), fs::perms::all);
      side.write("VESKOR.REG", REGISTER);
      side.write("REPORT.DAT", OLD);
      // The user's own file (one owned by another loses setuid and setgid);
      // before the mode, which a change of owner clears.
      if (as_other_user && ::geteuid() == 0) {
        ASSERT_EQ(0, ::chown((side / "REPORT.DAT").c_str(), 65534, 65534));
      }
      set_mode(side / "REPORT.DAT", c.mode | (as_other_user ? 0444 : 0));
      side.write("VESKOR07.CHG", keep_record(512) + append_record("new"));
      const unsigned mode = mode_of(side / "REPORT.DAT");

      // The program inherits the umask of the test process.
      const mode_t saved = ::umask(static_cast<mode_t>(c.umask));
      RunResult run =
          as_other_user
              ? talvo_test::run_unprivileged(talvo_test::talvo03(), side.path(),
                                             {"REPORT.DAT"})
              : run_program(talvo_test::talvo03(), side.path(), {"REPORT.DAT"});
      ::umask(saved);

      EXPECT_EQ(0, run.status) << std::oct << mode;
      EXPECT_EQ("", run.err) << std::oct << mode;
      EXPECT_EQ(OLD.substr(0, 512) + "new", side.read("REPORT.DAT"))
          << std::oct << mode;
      EXPECT_EQ(mode, mode_of(side / "REPORT.DAT")) << std::oct << mode;
      EXPECT_EQ(mode, mode_of(side / "VESKOR07.OLD")) << std::oct << mode;
    }
  }
}

// Where the rebuilt file cannot be given the file's mode, the run refuses
// it rather than leave the file with the mode the temporary was made with.
TEST(ApplierPermissions, AModeThatCannotBeSetIsARefusal) {
  TempDir side;
  TempDir logs;
  side.write("VESKOR.REG", REGISTER);
  side.write("REPORT.DAT", OLD);
  set_mode(side / "REPORT.DAT", 0644);
  side.write("VESKOR07.CHG", keep_record(512) + append_record("new"));
  const Files before = files_in(side.path());
  std::vector<std::string> words =
      talvo_test::syscall_log_environment(logs / "calls");
  words.push_back("TALVO_SYSCALL_FAIL=fchmod");
  words.push_back(talvo_test::talvo03());
  words.push_back("REPORT.DAT");
  RunResult run = run_program("/usr/bin/env", side.path(), words);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(failure("its permissions cannot be kept") + "\n", run.err);
  EXPECT_EQ(before, files_in(side.path()));
  EXPECT_EQ(0644u, mode_of(side / "REPORT.DAT"));
}

}  // namespace

namespace {

// An editor saves the copy while TALVO03 rebuilds it (a new file renamed
// over it), during the rebuild or just before the rebuilt contents would
// take the name, with second names and without: the saved file stands, the
// run's old file and temporary go, and the change file stays for another
// try.
TEST(ApplierEditorSave, TheSavedFileIsKept) {
  struct Case {
    const char* when;
    const char* link;  // TALVO_LINK, or nullptr for second names
  };
  const Case cases[] = {{"read_handle:2:save", nullptr},
                        {"sync_handle:1:save", nullptr},
                        {"read_handle:2:save", "eperm"},
                        {"sync_handle:1:save", "eperm"}};
  const std::string change = keep_record(512) + append_record("new");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.when) + (c.link != nullptr ? ", no links" : ""));
    TempDir side;
    side.write("VESKOR.REG", REGISTER);
    side.write("REPORT.DAT", OLD);
    side.write("VESKOR07.CHG", change);
    std::vector<std::string> words{"TALVO_FAIL=" + std::string(c.when),
                                   "TALVO_ALTER=REPORT.DAT"};
    if (c.link != nullptr) words.push_back("TALVO_LINK=" + std::string(c.link));
    words.push_back(talvo_test::faulty_talvo03());
    words.push_back("REPORT.DAT");

    RunResult run = run_program("/usr/bin/env", side.path(), words);

    EXPECT_EQ(2, run.status);
    EXPECT_EQ(banner(TITLE03) + processing("REPORT.DAT") + marks(2) + "\n",
              run.out);
    EXPECT_EQ(
        "\nError: 'VESKOR07.CHG' cannot be applied to 'REPORT.DAT': the file "
        "was changed while it was rebuilt. It keeps what it holds now.",
        run.err);
    EXPECT_TRUE(
        talvo_test::same_files(Files{{"VESKOR.REG", REGISTER},
                                     {"REPORT.DAT", "saved by an editor\n"},
                                     {"VESKOR07.CHG", change}},
                               files_in(side.path())));
  }
}

}  // namespace
