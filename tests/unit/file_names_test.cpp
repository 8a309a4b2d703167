/*
 * Checks the rules that decide whether a register entry's names may be used: no slash, no control
 * character, and no check name that a lower entry already holds. The functions under test take a
 * slot number or a name and look into the global register_table. Every test therefore fills that
 * table before it asks, and what one test leaves there is wiped by the next fill.
 */
#include "common/file_names.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/register.h"

namespace {

struct Entry {
  const char* file_name;
  const char* check_name;
};

// The two flags are the expected answers for the slot at index; the other slots are only there to
// agree or clash with it.
struct EntryCase {
  const char* name;
  std::vector<Entry> table;  // from slot 0; the rest of the slots are empty
  std::int16_t index;
  bool local;
  bool owns_check_name;
};

// A slot counts as empty by its file name alone, so a check name left in it blocks nobody.
// Ownership goes to the lowest entry: slot 0 keeps a shared name and slot 1 is refused. Slots
// behind END_MARK can be refused because of an entry before the mark, but not because of each
// other.
const EntryCase ENTRY_CASES[] = {
    {"plain entries",
     {{"A.TXT", "VESKOR00"}, {"B.TXT", "VESKOR01"}},
     1,
     true,
     true},
    {"'/' in the file name", {{"sub/A.TXT", "VESKOR00"}}, 0, false, true},
    {"'/' in the check name", {{"A.TXT", "../VES00"}}, 0, false, true},
    {"the lower slot keeps a shared check name",
     {{"A.TXT", "VESKOR00"}, {"B.TXT", "VESKOR00"}},
     0,
     true,
     true},
    {"the higher slot is refused",
     {{"A.TXT", "VESKOR00"}, {"B.TXT", "VESKOR00"}},
     1,
     true,
     false},
    // The check file is "%8s" of the check name: " X" and "X" name one file.
    {"equal once padded", {{"A.TXT", "X"}, {"B.TXT", " X"}}, 1, true, false},
    {"a prefix is another name",
     {{"A.TXT", "VESKOR0"}, {"B.TXT", "VESKOR00"}},
     1,
     true,
     true},
    {"an empty slot shares nothing",
     {{"", "VESKOR00"}, {"B.TXT", "VESKOR00"}},
     1,
     true,
     true},
    {"an empty slot is refused nothing",
     {{"A.TXT", "VESKOR00"}, {"", "VESKOR00"}},
     1,
     true,
     true},
    // A single name is looked up behind the end mark too; the slots there
    // are no entries and own no check name.
    {"behind the end mark, an entry's check name",
     {{"A.TXT", "VESKOR00"}, {END_MARK, ""}, {"C.TXT", "VESKOR00"}},
     2,
     true,
     false},
    {"behind the end mark, another slot's check name",
     {{"A.TXT", "VESKOR00"},
      {END_MARK, ""},
      {"C.TXT", "VESKOR05"},
      {"D.TXT", "VESKOR05"}},
     3,
     true,
     true},
};

// Clearing the whole table first keeps longer tables of earlier cases from showing through. The
// copies are unbounded, so names must fit their fields with the closing zero, and the list must
// not be longer than the table.
void fill_table(const std::vector<Entry>& entries) {
  std::memset(register_table, 0, sizeof register_table);
  std::int16_t slot = 0;
  for (const Entry& entry : entries) {
    std::strcpy(register_table[slot].file_name, entry.file_name);
    std::strcpy(register_table[slot].check_name, entry.check_name);
    ++slot;
  }
}

TEST(RegisterEntryRefusals, LocalAndOwnerOfItsCheckName) {
  for (const EntryCase& c : ENTRY_CASES) {
    fill_table(c.table);
    EXPECT_EQ(c.local, entry_is_local(c.index)) << c.name;
    EXPECT_EQ(c.owns_check_name, entry_owns_its_check_name(c.index)) << c.name;
  }
}

TEST(RegisterEntryRefusals, ControlCharactersInEitherName) {
  struct Case {
    const char* name;
    Entry entry;
    bool printable;
  };
  // The refused characters are 001 to 037 and 177, in octal. The blank, 040, is the first one
  // allowed, and bytes above 177 pass as well.
  const Case CASES[] = {
      {"plain", {"A.TXT", "VESKOR00"}, true},
      {"blank, high bytes and a backslash", {"A B\xC3\xA9\\", "VESKOR00"}, true},
      {"escape in the name", {"A\033[2J", "VESKOR00"}, false},
      {"first control character", {"\001A", "VESKOR00"}, false},
      {"last control character", {"A\037", "VESKOR00"}, false},
      {"delete", {"A\177", "VESKOR00"}, false},
      {"tab in the check name", {"A.TXT", "VESK\tR00"}, false},
  };
  for (const Case& c : CASES) {
    fill_table({c.entry});
    EXPECT_EQ(c.printable, entry_is_printable(0)) << c.name;
    // Asks the same question of the two strings directly; a single control character in either
    // name must make the entry unprintable.
    EXPECT_EQ(!c.printable, holds_control_character(c.entry.file_name) ||
                                holds_control_character(c.entry.check_name))
        << c.name;
  }
}

TEST(CheckNameOwner, FirstLowerSlotWithThatCheckFile) {
  struct Case {
    const char* name;
    const char* check_name;
    std::int16_t before;
    std::int16_t owner;
  };
  // The answer is the lowest matching slot below before, or -1. For VESKOR01 a limit of 3 finds
  // slot 1 ahead of slot 2, while a limit of 1 leaves only slot 0 to look at. Two blanks and
  // VESKOR equal slot 0's name once that is padded to eight.
  constexpr Case CASES[] = {
      {"no one", "VESKOR02", 2, -1},
      {"the first of two", "VESKOR01", 3, 1},
      {"only slots below count", "VESKOR01", 1, -1},
      {"equal once padded", "  VESKOR", 3, 0},
  };
  fill_table({{"A.TXT", "VESKOR"},
              {"B.TXT", "VESKOR01"},
              {"C.TXT", "VESKOR01"},
              {END_MARK, ""}});
  for (const Case& c : CASES)
    EXPECT_EQ(c.owner, check_name_owner(c.check_name, c.before)) << c.name;
}

}  // namespace
