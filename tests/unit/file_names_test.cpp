/*
 * Checks how a working file's name is put together from a check name and an extension.
 */
#include "common/file_names.h"

#include <gtest/gtest.h>

namespace {

TEST(WorkingFileName, CheckNameAndExtensionRightAlignedAndCutToFit) {
  struct Case {
    const char* name;
    const char* check_name;
    const char* extension;
    const char* expected;
  };
  // The check name is padded in front to 8 characters and the extension to 4, so "X" becomes "
  // X". Longer texts keep their length until the whole is cut at 13 characters: VESKOR1234 takes
  // 10 and leaves 3 for the extension.
  constexpr Case CASES[] = {
      {"the tool set's own", "VESKOR07", CHECK_EXTENSION, "VESKOR07.CHK"},
      {"a short check name", "AB", DIGEST_EXTENSION, "      AB.SUM"},
      {"no check name", "", RESULTS_EXTENSION, "        .RES"},
      {"a short extension", "VESKOR07", "X", "VESKOR07   X"},
      {"one longer than its width", "VESKOR123", CHANGE_EXTENSION,
       "VESKOR123.CHG"},
      {"cut to the room", "VESKOR1234", OLD_EXTENSION, "VESKOR1234.OL"},
      {"the check name alone cut", "ABCDEFGHIJKLMNOP", NEW_EXTENSION,
       "ABCDEFGHIJKLM"},
  };
  for (const Case& c : CASES) {
    char out[WORKING_NAME_SIZE];
    working_file_name(out, c.check_name, c.extension);
    EXPECT_STREQ(c.expected, out) << c.name;
  }
}

}  // namespace
