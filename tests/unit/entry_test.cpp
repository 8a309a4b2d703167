/*
 * Checks the rules that decide whether a register entry may be served and which check name is free
 * or already owned. The functions under test read the global register_table, so each test first
 * fills it through fill_table and then asks about a slot or a name. Cases are tables of small
 * registers with the expected answers, and the case name is printed on a failure. Two themes
 * recur: the end mark closes the register, and check names are compared as padded to eight
 * characters.
 */
#include "common/entry.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/register.h"

namespace {

// Holds pointers only, so the texts must live as long as the line is used.
struct TableLine {
  const char* file_name;
  const char* check_name;
};

struct EntryCase {
  const char* name;
  std::vector<TableLine> table;  // from slot 0; the rest of the slots are empty
  // The slot asked about, which may lie behind the end mark.
  std::int16_t index;
  // False where either name contains a '/'.
  bool local;
  // False where a lower slot that counts as an entry has the same check name. Slots with an empty
  // file name and slots behind the end mark do not count.
  bool owns_check_name;
};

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

// Replaces the whole table, so nothing of the case before remains. No end mark is added: a case
// that needs one lists it as a line. There must be no more lines than slots.
void fill_table(const std::vector<TableLine>& entries) {
  std::memset(register_table, 0, sizeof register_table);
  std::int16_t slot = 0;
  for (const TableLine& entry : entries) {
    // strcpy checks no length, so each name in the cases must fit its field with its NUL.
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
    TableLine entry;
    bool printable;
  };
  // Refused are the bytes 0x01 to 0x1F and 0x7F, and the controls from U+0080 on, in UTF-8 or as a
  // lone byte. 0x9C passes where it is the second byte of a letter, as in C3 9C. Some literals are
  // split because a hex escape takes in all hex digits that follow: unsplit, the 2 of "2J" would
  // become part of \x9B.
  const Case CASES[] = {
      {"plain", {"A.TXT", "VESKOR00"}, true},
      {"blank, high bytes and a backslash",
       {"A B\xC3\xA9\\", "VESKOR00"},
       true},
      {"escape in the name", {"A\033[2J", "VESKOR00"}, false},
      {"first control character", {"\001A", "VESKOR00"}, false},
      {"last control character", {"A\037", "VESKOR00"}, false},
      {"delete", {"A\177", "VESKOR00"}, false},
      {"tab in the check name", {"A.TXT", "VESK\tR00"}, false},
      {"CSI in UTF-8",
       {"A\xC2\x9B"
        "2J",
        "VESKOR00"},
       false},
      {"a lone CSI byte",
       {"A\x9B"
        "2J",
        "VESKOR00"},
       false},
      {"a letter that ends in 0x9C", {"B\xC3\x9CRO.TXT", "VESKOR00"}, true},
      {"U+0080 in the check name", {"A.TXT", "VESKOR\xC2\x80"}, false},
  };
  for (const Case& c : CASES) {
    fill_table({c.entry});
    EXPECT_EQ(c.printable, entry_is_printable(0)) << c.name;
    // The check of a single text must agree with the check of the slot: one bad name of the two is
    // enough to refuse the entry.
    EXPECT_EQ(!c.printable, holds_control_character(c.entry.file_name) ||
                                holds_control_character(c.entry.check_name))
        << c.name;
  }
}

TEST(RegisterEntryRefusals, OnlyTheToolSetsCheckNamesAndNoneOfItsFiles) {
  struct Case {
    const char* name;
    TableLine entry;
    bool served;
    bool named = true;  // served by the rule that an entry names a file
  };
  // A check name must be VESKOR and two digits, in capitals. File names that belong to the tool
  // set are refused in lower case too, while names that merely come close, such as VESKO.TXT,
  // pass.
  const Case CASES[] = {
      {"first check name", {"A.TXT", "VESKOR00"}, true},
      {"last check name", {"A.TXT", "VESKOR99"}, true},
      {"a user's name for a check name", {"NOTES.TXT", "REPORT01"}, false},
      {"eight letters", {"NOTES.TXT", "ABCDEFGH"}, false},
      {"lower case", {"A.TXT", "veskor01"}, false},
      {"one digit", {"A.TXT", "VESKOR1"}, false},
      {"a letter for a digit", {"A.TXT", "VESKOR0A"}, false},
      {"no check name", {"A.TXT", ""}, false},
      {"a check file's name registered", {"VESKOR01.CHK", "VESKOR00"}, false},
      {"the register's temporary, in lower case",
       {".veskor.reg", "VESKOR00"},
       false},
      {"VESKOR alone", {"VESKOR", "VESKOR00"}, false},
      {"close, but not the tool set's", {"VESKO.TXT", "VESKOR00"}, true},
      {"a dot, then another name", {".VESKO", "VESKOR00"}, true},
      // An empty line: no check-name rule holds it, but it names no file.
      {"an empty slot", {"", "X"}, true, false},
  };
  for (const Case& c : CASES) {
    // The end mark in slot 1 makes slot 0 the only line of the register.
    fill_table({c.entry, {END_MARK, ""}});
    EXPECT_EQ(c.served, entry_has_tool_set_names(0)) << c.name;
    // The two answers part only for the empty slot: its names break no rule, yet it cannot be
    // served.
    EXPECT_EQ(c.served && c.named, entry_can_be_served(0)) << c.name;
  }
}

TEST(FreeCheckName, LowestThatNoEntryHolds) {
  struct Case {
    const char* name;
    std::vector<TableLine> table;
    const char* free;  // nullptr: none
  };
  std::vector<TableLine> full;
  // The lines in full keep pointers, so each needs a buffer of its own; a single one, rewritten in
  // each turn, would leave all of them with the last name.
  static char names[REGISTER_SLOTS][16];
  static char checks[REGISTER_SLOTS][16];
  // Slot i gets VESKOR and i in two digits. The register is then full, with no slot left for an
  // end mark.
  for (int i = 0; i < REGISTER_SLOTS; ++i) {
    std::snprintf(names[i], sizeof names[i], "F%02d", i);
    std::snprintf(checks[i], sizeof checks[i], "VESKOR%02d", i);
    full.push_back({names[i], checks[i]});
  }
  // The lowest number not held is wanted, not the one after the highest: with 00 and 02 held, 01
  // is free.
  const Case CASES[] = {
      {"empty register", {{END_MARK, ""}}, "VESKOR00"},
      {"a line taken out",
       {{"A.TXT", "VESKOR00"}, {"C.TXT", "VESKOR02"}, {END_MARK, ""}},
       "VESKOR01"},
      {"out of order",
       {{"A.TXT", "VESKOR01"}, {"B.TXT", "VESKOR00"}, {END_MARK, ""}},
       "VESKOR02"},
      // Behind the end mark nothing is held.
      {"behind the end mark",
       {{"A.TXT", "VESKOR01"}, {END_MARK, ""}, {"C.TXT", "VESKOR00"}},
       "VESKOR00"},
      {"all held", full, nullptr},
  };
  for (const Case& c : CASES) {
    fill_table(c.table);
    char out[CHECK_NAME_WIDTH + 1] = {};
    EXPECT_EQ(c.free != nullptr, free_check_name(out)) << c.name;
    // Where all names are held only the false return counts; what out then contains is left open.
    if (c.free != nullptr) {
      EXPECT_STREQ(c.free, out) << c.name;
    }
  }
}

TEST(CheckNameOwner, FirstLowerSlotWithThatCheckFile) {
  struct Case {
    const char* name;
    const char* check_name;
    // Slots from this one on are not searched.
    std::int16_t before;
    // The slot found, or -1 for none.
    std::int16_t owner;
  };
  // VESKOR01 stands in slots 1 and 2: a search below 3 gives 1, the lower, and a search below 1
  // sees slot 0 alone and gives -1. "  VESKOR" finds slot 0, whose "VESKOR" is padded with two
  // blanks in front.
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
