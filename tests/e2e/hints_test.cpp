// The hints of the usual slips of the road: each names the cause and the
// next step where it belongs, and none shows where it does not.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

using talvo_test::Files;
using talvo_test::files_in;
using talvo_test::pattern_bytes;
using talvo_test::register_bytes;
using talvo_test::RunResult;
using talvo_test::TempDir;

// One round of DATA.BIN made in an office: the register, the copy's
// contents before, the change file and the contents it makes.
struct Round {
  std::string reg;
  std::string old_bytes;
  std::string new_bytes;
  std::string change;
  Files office;  // the office after TALVO02
};

Round make_round() {
  Round round;
  round.old_bytes = pattern_bytes(1500, 201);
  round.new_bytes = round.old_bytes.substr(0, 900) + "changed in the office";
  TempDir office;
  office.write("DATA.BIN", round.old_bytes);
  talvo_test::run_program(talvo_test::talvo01(), office.path(), {"DATA.BIN"});
  office.write("DATA.BIN", round.new_bytes);
  talvo_test::run_program(talvo_test::talvo02(), office.path(), {"DATA.BIN"});
  round.reg = office.read("VESKOR.REG");
  round.change = office.read("VESKOR00.CHG");
  round.office = files_in(office.path());
  return round;
}

const std::string NOT_HERE_HOME =
    "\nHint : The Register comes from the side where TALVO01 registered the "
    "file: carry 'VESKOR.REG' here again from there (do not run TALVO01 on "
    "this side).";
const std::string NOT_HERE_OFFICE =
    "\nHint : Add the file to the Register using TALVO01 program.";
const std::string OWN_NAMES =
    "\nHint : Names that begin with VESKOR are the tool set's own files: give "
    "the name of a registered file, or ALL.";

std::string not_present(const std::string& name) {
  return "\nError: '" + name + "' is not present in the Register.";
}

std::string working_file(const std::string& name, const std::string& what) {
  return "\nHint : '" + name + "' is the " + what +
         " of 'DATA.BIN': give the name of that file, or ALL.";
}

enum class Side { office, home };

struct HintCase {
  const char* title;
  Side side;
  int program;  // 1, 2 or 3
  std::string argument;
  Files extra;  // put beside the side's files, or over them
  int status;
  std::string err;
  bool applied;  // home: DATA.BIN holds the new contents
};

const char* program_path(int program) {
  return program == 1   ? talvo_test::talvo01()
         : program == 2 ? talvo_test::talvo02()
                        : talvo_test::talvo03();
}

TEST(Hints, PointTheRightWayAndOnlyWhereTheyBelong) {
  const Round round = make_round();
  const std::string none;
  const std::string in_other_case =
      "\nError: The change file of 'DATA.BIN' is here only as "
      "'veskor00.chg': rename it to 'VESKOR00.CHG' to apply it.";
  const std::vector<HintCase> cases = {
      // A name the register here does not hold.
      {"home, a file registered after the register travelled",
       Side::home,
       3,
       "NEW.DBF",
       {{"NEW.DBF", "new"}},
       2,
       not_present("NEW.DBF") + NOT_HERE_HOME,
       false},
      {"office, a file not registered",
       Side::office,
       2,
       "NEW.DBF",
       {{"NEW.DBF", "new"}},
       2,
       not_present("NEW.DBF") + NOT_HERE_OFFICE,
       false},
      // A working file's name given for the file's.
      {"home, the change file's own name",
       Side::home,
       3,
       "VESKOR00.CHG",
       {},
       2,
       not_present("VESKOR00.CHG") +
           working_file("VESKOR00.CHG", "change file"),
       false},
      {"home, the change file's name in other letters",
       Side::home,
       3,
       "veskor00.chg",
       {},
       2,
       not_present("veskor00.chg") +
           working_file("VESKOR00.CHG", "change file"),
       false},
      {"office, the check file's name",
       Side::office,
       2,
       "VESKOR00.CHK",
       {},
       2,
       not_present("VESKOR00.CHK") + working_file("VESKOR00.CHK", "check file"),
       false},
      {"office, TALVO01 and the digest file's name",
       Side::office,
       1,
       "VESKOR00.SUM",
       {},
       2,
       "\nError: 'VESKOR00.SUM' begins with VESKOR, kept for the tool set's "
       "own files, and cannot be registered." +
           working_file("VESKOR00.SUM", "digest file"),
       false},
      {"home, a change file of no entry named",
       Side::home,
       3,
       "VESKOR07.CHG",
       {},
       2,
       not_present("VESKOR07.CHG") + OWN_NAMES,
       false},
      // The change file, carried under another letter case.
      {"home, the change file only in lower case",
       Side::home,
       3,
       "DATA.BIN",
       {{"veskor00.chg", round.change}},
       2,
       in_other_case,
       false},
      {"home, ALL, the change file only in lower case",
       Side::home,
       3,
       "ALL",
       {{"veskor00.chg", round.change}},
       2,
       in_other_case,
       false},
      {"home, ALL, a change file of no entry in lower case",
       Side::home,
       3,
       "ALL",
       {{"VESKOR00.CHG", round.change}, {"veskor05.chg", "other"}},
       0,
       "\nHint : 'veskor05.chg' belongs to no file registered here: carry "
       "'VESKOR.REG' here again from the side where the file is changed, and "
       "name it 'VESKOR05.CHG'.",
       true},
      {"home, ALL, a change file of no entry",
       Side::home,
       3,
       "ALL",
       {{"VESKOR00.CHG", round.change}, {"VESKOR05.CHG", "other"}},
       0,
       "\nHint : 'VESKOR05.CHG' belongs to no file registered here: carry "
       "'VESKOR.REG' here again from the side where the file is changed.",
       true},
      // The road as it should go: no hint at all.
      {"home, the change file as it should be",
       Side::home,
       3,
       "DATA.BIN",
       {{"VESKOR00.CHG", round.change}},
       0,
       none,
       true},
      {"home, ALL as it should be",
       Side::home,
       3,
       "ALL",
       {{"VESKOR00.CHG", round.change}},
       0,
       none,
       true},
      {"home, no change file",
       Side::home,
       3,
       "DATA.BIN",
       {},
       0,
       "\nCannot open file 'VESKOR00.CHG'. No change for 'DATA.BIN'.",
       false},
      {"office, a name that begins with VESKOR but is no working file",
       Side::office,
       2,
       "VESKORX.TXT",
       {},
       2,
       not_present("VESKORX.TXT") + OWN_NAMES,
       false},
  };
  for (const HintCase& c : cases) {
    SCOPED_TRACE(std::string(c.title) + ": TALVO0" + std::to_string(c.program) +
                 " " + c.argument);
    TempDir dir;
    if (c.side == Side::office) {
      for (const auto& [name, bytes] : round.office) dir.write(name, bytes);
    } else {
      dir.write("VESKOR.REG", round.reg);
      dir.write("DATA.BIN", round.old_bytes);
    }
    for (const auto& [name, bytes] : c.extra) dir.write(name, bytes);
    // Where letter case makes no difference, the lower-case name is the
    // change file itself; the hint for it cannot be told there.
    bool case_blind = false;
    for (const auto& [name, bytes] : c.extra)
      if (name == "veskor00.chg" && dir.exists("VESKOR00.CHG") &&
          !c.extra.count("VESKOR00.CHG"))
        case_blind = true;
    if (case_blind) continue;
    const Files before = files_in(dir.path());

    RunResult run = talvo_test::run_program(program_path(c.program), dir.path(),
                                            {c.argument});

    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.err, run.err);
    if (c.side == Side::home) {
      EXPECT_EQ(c.applied ? round.new_bytes : round.old_bytes,
                dir.read("DATA.BIN"));
    }
    if (!c.applied) {
      EXPECT_EQ(before, files_in(dir.path()));
    }
  }
}

// A registration refused because a later entry holds the slot's check name
// (a line was taken out of the register) names a free check name and the
// line to type; typed, the line is kept and served.
TEST(Hints, TakenCheckNameNamesAFreeOneAndTheLineToType) {
  TempDir dir;
  const std::string reg =
      register_bytes({{"A.TXT", "VESKOR00"}, {"C.TXT", "VESKOR02"}});
  dir.write("VESKOR.REG", reg);
  dir.write("A.TXT", "a");
  dir.write("C.TXT", "c");
  dir.write("D.TXT", "d");

  RunResult refused =
      talvo_test::run_program(talvo_test::talvo01(), dir.path(), {"D.TXT"});
  EXPECT_EQ(2, refused.status);
  EXPECT_EQ(
      "\nError: 'D.TXT' cannot be registered: its check name 'VESKOR02' is "
      "used by entry 'C.TXT'.\nHint : 'VESKOR01' is free: add the line "
      "'D.TXT       VESKOR01' to 'VESKOR.REG' above its last line "
      "'FFFFFFFF', and run TALVO01 D.TXT again.",
      refused.err);
  EXPECT_EQ(reg, dir.read("VESKOR.REG"));
  EXPECT_FALSE(dir.exists("VESKOR01.CHK"));

  // The line as the hint gives it.
  dir.write("VESKOR.REG", reg.substr(0, reg.size() - 10) +
                              "D.TXT       VESKOR01\r\nFFFFFFFF\r\n");
  RunResult typed =
      talvo_test::run_program(talvo_test::talvo01(), dir.path(), {"D.TXT"});
  EXPECT_EQ(0, typed.status);
  EXPECT_EQ("", typed.err);
  EXPECT_EQ(talvo_test::check_file_of("d"), dir.read("VESKOR01.CHK"));
}

}  // namespace
