#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

// The exit status tells a caller whether every file was done: 0 when each
// was done or had nothing to do, 2 when the run went on past a file it had
// to skip, whatever came after it.
namespace {

using talvo_test::Files;
using talvo_test::pattern_bytes;
using talvo_test::register_bytes;
using talvo_test::RunResult;
using talvo_test::TempDir;

// A.TXT changed since its check file was written, B.TXT not: TALVO02 has a
// change file to write for A.TXT alone, and TALVO03 one to apply.
Files base_files() {
  TempDir dir;
  dir.write("A.TXT", pattern_bytes(1100, 1));
  dir.write("B.TXT", pattern_bytes(700, 2));
  // The order matters: A.TXT is registered first and gets VESKOR00, B.TXT second and gets
  // VESKOR01. The expected messages below have these names written into them.
  for (const char* name : {"A.TXT", "B.TXT"})
    if (talvo_test::run_program(talvo_test::talvo01(), dir.path(), {name})
            .status != 0)
      throw std::runtime_error("cannot register the files");
  // The length stays at 1100, so only the contents differ from the snapshot taken above.
  dir.write("A.TXT", pattern_bytes(1100, 3));
  // Must come after the rewrite of A.TXT, or there would be no difference to extract. B.TXT is
  // left out, so the set holds no VESKOR01.CHG.
  if (talvo_test::run_program(talvo_test::talvo02(), dir.path(), {"A.TXT"})
          .status != 0)
    throw std::runtime_error("cannot extract the changes");
  // The contents are read into memory here, so the result does not depend on the temporary
  // directory.
  return talvo_test::files_in(dir.path());
}

std::string not_present(const std::string& name) {
  return "\nError: '" + name +
         "' is not present in the Register.\nHint : Add the file to the "
         "Register using TALVO01 program.";
}

std::string cannot_open(const std::string& name) {
  return "\nError: Cannot open file '" + name + "'.";
}

const std::string NO_CHANGE_FOR_B =
    "\nCannot open file 'VESKOR01.CHG'. No change for 'B.TXT'.";
const std::string FOREIGN_B =
    "\nError: Register entry 'B.TXT' with check name '../VES01' is refused: "
    "its files must lie in the current directory.";
const std::string SHARED_B =
    "\nError: Register entry 'B.TXT' with check name 'VESKOR00' is refused: "
    "entry 'A.TXT' uses the same check name.";
// The base files hold A.TXT's change file, made from the snapshot that is
// still there: run again, TALVO02 warns, and a skip of A.TXT names it.
const std::string SAME_SNAPSHOT_A =
    "\nHint : A change file was made from this same snapshot of 'A.TXT' "
    "before; this one also fits a copy that took it. TALVO01 must follow "
    "every TALVO02.";
// TALVO03 where the change file was made.
const std::string ALREADY_A =
    "\nHint : 'A.TXT' already holds what 'VESKOR00.CHG' makes; it is left as "
    "it was.";
const std::string EARLIER_A =
    "\nHint : 'VESKOR00.CHG' is the change file of an earlier run: it must "
    "not travel.";
const std::string OLD_LEFT_A =
    "\nError: Cannot rename file 'A.TXT' to 'VESKOR00.OLD'."
    "\nHint : 'VESKOR00.OLD' is left from an earlier apply: remove or move it "
    "away, then apply again.";

struct Case {
  const char* title;
  // A function, not a path, so the table holds talvo01 and its siblings themselves and the path is
  // asked for only when the case runs.
  const char* (*program)();
  std::string argument;
  // Taken away before the files of put are laid over, so a name in both ends up present.
  std::vector<std::string> removed;  // from the base files
  Files put;                         // over the base files
  int status;
  // The whole error output, compared exactly. It can be non-empty with status 0, as for a hint.
  std::string err;
};

std::vector<Case> cases() {
  const Files foreign{{"VESKOR.REG", register_bytes({{"A.TXT", "VESKOR00"},
                                                     {"B.TXT", "../VES01"}})}};
  const Files shared{{"VESKOR.REG", register_bytes({{"A.TXT", "VESKOR00"},
                                                    {"B.TXT", "VESKOR00"}})}};
  const Files taken{{"NEW.TXT", "new"},
                    {"VESKOR.REG", register_bytes({{"A.TXT", "VESKOR02"},
                                                   {"B.TXT", "VESKOR01"}})}};
  // The copy as it was before the change: the old file of the apply that
  // would give it the change stands in the way.
  const Files old_left{{"VESKOR00.OLD", "earlier"},
                       {"A.TXT", pattern_bytes(1100, 1)}};
  using talvo_test::talvo01;
  using talvo_test::talvo02;
  using talvo_test::talvo03;
  return {
      {"all done", talvo01, "ALL", {}, {}, 0, ""},
      {"missing file", talvo01, "GONE.TXT", {}, {}, 2, cannot_open("GONE.TXT")},
      {"first of all missing",
       talvo01,
       "ALL",
       {"A.TXT"},
       {},
       2,
       cannot_open("A.TXT")},
      {"name too long",
       talvo01,
       "ABCDEFGHI.TXT",
       {},
       {},
       2,
       "\nError: 'ABCDEFGHI.TXT' is longer than 12 characters and cannot be "
       "registered." +
           talvo_test::SHORTER_NAME_HINT},
      {"name outside the directory",
       talvo01,
       "sub/A.TXT",
       {},
       {},
       2,
       "\nError: 'sub/A.TXT' is not a file of the current folder." +
           talvo_test::path_hint("TALVO01")},
      {"entry outside the directory",
       talvo01,
       "B.TXT",
       {},
       foreign,
       2,
       FOREIGN_B},
      {"entry outside the directory",
       talvo01,
       "ALL",
       {},
       foreign,
       2,
       FOREIGN_B},
      {"shared check name", talvo01, "ALL", {}, shared, 2, SHARED_B},
      {"new name's check name taken",
       talvo01,
       "NEW.TXT",
       {},
       taken,
       2,
       "\nError: 'NEW.TXT' cannot be registered: its check name 'VESKOR02' "
       "is used by entry 'A.TXT'.\nHint : 'VESKOR00' is free: add the line "
       "'NEW.TXT     VESKOR00' to 'VESKOR.REG' above its last line "
       "'FFFFFFFF', and run TALVO01 NEW.TXT again."},

      {"a change and no change", talvo02, "ALL", {}, {}, 0, SAME_SNAPSHOT_A},
      {"no change", talvo02, "B.TXT", {}, {}, 0, ""},
      {"not registered",
       talvo02,
       "GONE.TXT",
       {},
       {},
       2,
       not_present("GONE.TXT")},
      {"missing file",
       talvo02,
       "A.TXT",
       {"A.TXT"},
       {},
       2,
       cannot_open("A.TXT") + EARLIER_A},
      {"first of all missing",
       talvo02,
       "ALL",
       {"A.TXT"},
       {},
       2,
       cannot_open("A.TXT") + EARLIER_A},
      {"missing check file",
       talvo02,
       "ALL",
       {"VESKOR00.CHK"},
       {},
       2,
       cannot_open("VESKOR00.CHK") +
           "\nHint : 'VESKOR00.CHK' is the CHK file for 'A.TXT'."
           "\nHint : 'VESKOR00.SUM' is here, so this is the side where the "
           "file is changed and its check file was lost: copy 'A.TXT' whole "
           "to the other side, then take a new snapshot here with TALVO01." +
           EARLIER_A},
      {"entry outside the directory",
       talvo02,
       "ALL",
       {},
       foreign,
       2,
       SAME_SNAPSHOT_A + FOREIGN_B},
      {"shared check name", talvo02, "B.TXT", {}, shared, 2, SHARED_B},
      // A.TXT's result line, padded to its field, leaves the name as it was.
      {"shared check name",
       talvo02,
       "ALL",
       {},
       shared,
       2,
       SAME_SNAPSHOT_A + SHARED_B},

      // Where the change file was made: the copy holds its result.
      {"a change and no change file",
       talvo03,
       "ALL",
       {},
       {},
       0,
       ALREADY_A + NO_CHANGE_FOR_B},
      {"no change file", talvo03, "B.TXT", {}, {}, 0, NO_CHANGE_FOR_B},
      {"not registered",
       talvo03,
       "All",
       {},
       {},
       2,
       "\nError: 'All' is not present in the Register." +
           talvo_test::all_hint("All", "TALVO03")},
      {"old file left", talvo03, "A.TXT", {}, old_left, 2, OLD_LEFT_A},
      {"old file left",
       talvo03,
       "ALL",
       {},
       old_left,
       2,
       OLD_LEFT_A + NO_CHANGE_FOR_B},
      {"entry outside the directory",
       talvo03,
       "B.TXT",
       {},
       foreign,
       2,
       FOREIGN_B},
      {"shared check name",
       talvo03,
       "ALL",
       {},
       shared,
       2,
       ALREADY_A + SHARED_B},
  };
}

TEST(ExitStatus, TwoWhenAFileWasSkipped) {
  const Files base = base_files();
  for (const Case& c : cases()) {
    // Titles repeat between programs, so the program and argument are needed to tell which row
    // failed.
    SCOPED_TRACE(std::string(c.title) + ": " + c.program() + " " + c.argument);
    TempDir dir;
    Files files = base;
    // Erasing a name that is not in the set does nothing, so a misspelt name here would go
    // unnoticed.
    for (const std::string& name : c.removed) files.erase(name);
    for (const auto& [name, bytes] : c.put) files[name] = bytes;
    for (const auto& [name, bytes] : files) dir.write(name, bytes);

    RunResult run =
        talvo_test::run_program(c.program(), dir.path(), {c.argument});

    // EXPECT rather than ASSERT lets the remaining checks and cases run after a mismatch.
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.err, run.err);
    // The run went to its end.
    EXPECT_EQ('\n', run.out.empty() ? '\0' : run.out.back());
  }
}

}  // namespace
