// Inputs the fuzz targets found faults with, run through the built programs.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

using talvo_test::files_in;
using talvo_test::pattern_bytes;
using talvo_test::run_program;
using talvo_test::RunResult;
using talvo_test::TempDir;

std::vector<std::string> check_files(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files_in(dir.path()))
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".CHK") == 0)
      names.push_back(name);
  return names;
}

// A check-name field of more than 8 characters is cut to 8. Where the cut
// leaves a blank or CR at its end, the loaded check name must still be one
// that a saved register gives back, or TALVO01 and the next program (or the
// next TALVO01) make the working files under two different names. Such a
// name is no VESKORnn, so every run refuses the entry alike and writes none.
struct LongCheckNameCase {
  const char* name;
  const char* line;
  const char* refused_check_name;  // nullptr: the entry is served
};
constexpr LongCheckNameCase LONG_CHECK_NAME_CASES[] = {
    {"blank before the cut", "DATA.DBF    VESKOR0 X\r\n", "VESKOR0"},
    {"two blanks before the cut", "DATA.DBF    VESKOR  X\r\n", "VESKOR"},
    {"CR before the cut", "DATA.DBF    VESKOR0\rX\r\n", "VESKOR0"},
    {"a whole check name before the cut", "DATA.DBF    VESKOR00X\r\n", nullptr},
};

TEST(FuzzRegressions, CheckNameCutBeforeABlankNamesOneCheckFile) {
  for (const LongCheckNameCase& c : LONG_CHECK_NAME_CASES) {
    TempDir dir;
    dir.write("VESKOR.REG", std::string(c.line) + "FFFFFFFF\r\n");
    dir.write("DATA.DBF", pattern_bytes(700, 3));
    const bool served = c.refused_check_name == nullptr;
    const std::string refusal =
        served ? ""
               : std::string(
                     "\nError: Register entry 'DATA.DBF' with check "
                     "name '") +
                     c.refused_check_name +
                     "' is refused: check names are VESKOR and two digits."
                     "\nHint : A line of 'VESKOR.REG' is the file name, "
                     "padded with blanks to 12 characters, then a check name "
                     "no other line holds: 'DATA.DBF    VESKOR00'.";

    RunResult first = run_program(talvo_test::talvo01(), dir.path(), {"ALL"});
    EXPECT_EQ(served ? 0 : 2, first.status) << c.name;
    EXPECT_EQ(refusal, first.err) << c.name;
    const std::string saved = dir.read("VESKOR.REG");

    dir.write("DATA.DBF", pattern_bytes(900, 4));
    RunResult extract =
        run_program(talvo_test::talvo02(), dir.path(), {"DATA.DBF"});
    EXPECT_EQ(served ? 0 : 2, extract.status) << c.name;
    EXPECT_EQ(refusal, extract.err)
        << c.name << ": TALVO02 does not find the check file TALVO01 wrote";

    RunResult again = run_program(talvo_test::talvo01(), dir.path(), {"ALL"});
    EXPECT_EQ(served ? 0 : 2, again.status) << c.name;
    EXPECT_EQ(saved, dir.read("VESKOR.REG"))
        << c.name << ": the saved register changed at the next save";
    EXPECT_EQ(served ? 1u : 0u, check_files(dir).size())
        << c.name << ": two runs on one entry wrote two check files";
  }
}

}  // namespace
