#include "common/register.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

const std::string END_LINE = "FFFFFFFF\r\n";

// One entry line as the register holds it on disk.
std::string line(const std::string& name, const std::string& check) {
  char text[64];
  std::snprintf(text, sizeof text, "%-12s%8s\r\n", name.c_str(), check.c_str());
  return text;
}

std::string hundred_entries() {
  std::string out;
  for (int i = 0; i < REGISTER_SLOTS; ++i) {
    char name[32];
    char check[32];
    std::snprintf(name, sizeof name, "F%02d.TXT", i);
    std::snprintf(check, sizeof check, "VESKOR%02d", i);
    out += line(name, check);
  }
  return out;
}

using Slot = std::pair<std::string, std::string>;  // file_name, check_name

std::vector<Slot> hundred_slots() {
  std::vector<Slot> slots;
  for (int i = 0; i < REGISTER_SLOTS; ++i) {
    char name[32];
    char check[32];
    std::snprintf(name, sizeof name, "F%02d.TXT", i);
    std::snprintf(check, sizeof check, "VESKOR%02d", i);
    slots.emplace_back(name, check);
  }
  return slots;
}

// Each test runs in a directory of its own with an all-zero table, as a
// program starts.
class RegisterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(previous_, sizeof previous_));
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    std::memset(register_table, 0, sizeof register_table);
  }

  void TearDown() override { EXPECT_EQ(0, chdir(previous_)); }

  // Empties the directory and the table between the cases of one test.
  void reset() {
    for (const fs::directory_entry& entry : fs::directory_iterator("."))
      fs::remove_all(entry.path());
    std::memset(register_table, 0, sizeof register_table);
  }

  static void write_file(const char* name, const std::string& bytes) {
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static std::string read_file(const char* name) {
    std::ifstream file(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  static std::set<std::string> names_in_directory() {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator("."))
      names.insert(entry.path().filename().string());
    return names;
  }

  template <std::size_t N>
  static void put_text(char (&field)[N], const char* text) {
    std::size_t n = 0;
    for (; n < N - 1 && text[n] != '\0'; ++n) field[n] = text[n];
    field[n] = '\0';
  }

  static void set_slot(int i, const char* name, const char* check) {
    put_text(register_table[i].file_name, name);
    put_text(register_table[i].check_name, check);
  }

  // n entries in slots 0 to n-1, then the end mark where there is room.
  static void fill_entries(int n) {
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "E%02d.DAT", i);
      // Check names that the slot numbers would not give: register_add
      // must not consult them.
      set_slot(i, name, "ZZZZZZZZ");
    }
    if (n < REGISTER_SLOTS) set_slot(n, END_MARK, "");
  }

  static int first_end_mark() {
    for (int i = 0; i < REGISTER_SLOTS; ++i)
      if (holds_end_mark(register_table[i])) return i;
    return -1;
  }

  talvo_test::TempDir dir_;
  char previous_[4096] = {};
};

struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no VESKOR.REG
  std::int16_t count;
  std::vector<Slot> slots;  // slots 0 on; every slot after them stays empty
  int end_mark_slot;        // first slot holding the end mark, -1: none
  std::string saved;        // VESKOR.REG after register_save
};

std::vector<LoadCase> load_cases() {
  const std::string two =
      line("DATA.DBF", "VESKOR00") + line("REPORT.TXT", "VESKOR01");
  const std::string one = line("DATA.DBF", "VESKOR00");
  return {
      {"missing file", std::nullopt, 0, {{"FFFFFFFF", ""}}, 0, END_LINE},
      // The end of the file ends the register as the end mark does.
      {"0-byte file", "", 0, {{"FFFFFFFF", ""}}, 0, END_LINE},
      {"end mark alone", END_LINE, 0, {{"FFFFFFFF", ""}}, 0, END_LINE},
      {"CR LF line ends",
       two + END_LINE,
       2,
       {{"DATA.DBF", "VESKOR00"}, {"REPORT.TXT", "VESKOR01"}, {"FFFFFFFF", ""}},
       2,
       two + END_LINE},
      {"bare LF line ends",
       "DATA.DBF    VESKOR00\nREPORT.TXT  VESKOR01\nFFFFFFFF\n",
       2,
       {{"DATA.DBF", "VESKOR00"}, {"REPORT.TXT", "VESKOR01"}, {"FFFFFFFF", ""}},
       2,
       two + END_LINE},
      {"name beginning with the end mark",
       one + line("FFFFFFFF.TXT", "VESKOR01") + line("REPORT.TXT", "VESKOR02") +
           END_LINE,
       1,
       {{"DATA.DBF", "VESKOR00"}, {"FFFFFFFF.TXT", ""}},
       1,
       one + END_LINE},
      // A last line cut before or inside its check name is no entry.
      {"last line without check name, no line end",
       one + "REPORT.TXT",
       1,
       {{"DATA.DBF", "VESKOR00"}, {"FFFFFFFF", ""}},
       1,
       one + END_LINE},
      {"last line without check name, CR LF",
       one + "REPORT.TXT\r\n",
       1,
       {{"DATA.DBF", "VESKOR00"}, {"FFFFFFFF", ""}},
       1,
       one + END_LINE},
      {"last line cut inside its check name",
       one + "REPORT.TXT  VESKOR",
       1,
       {{"DATA.DBF", "VESKOR00"}, {"FFFFFFFF", ""}},
       1,
       one + END_LINE},
      {"last line cut before its line end",
       one + "REPORT.TXT  VESKOR01",
       2,
       {{"DATA.DBF", "VESKOR00"}, {"REPORT.TXT", "VESKOR01"}, {"FFFFFFFF", ""}},
       2,
       one + line("REPORT.TXT", "VESKOR01") + END_LINE},
      // A line that ends inside its name field has no check name: the next
      // line is its own entry, and an empty line is saved as it stood.
      {"empty line between entries",
       one + "\r\n" + line("REPORT.TXT", "VESKOR01") + END_LINE,
       3,
       {{"DATA.DBF", "VESKOR00"},
        {"", ""},
        {"REPORT.TXT", "VESKOR01"},
        {"FFFFFFFF", ""}},
       3,
       one + "\r\n" + line("REPORT.TXT", "VESKOR01") + END_LINE},
      {"name without check name between entries",
       one + "NOTES.TXT\r\n" + line("REPORT.TXT", "VESKOR01") + END_LINE,
       3,
       {{"DATA.DBF", "VESKOR00"},
        {"NOTES.TXT", ""},
        {"REPORT.TXT", "VESKOR01"},
        {"FFFFFFFF", ""}},
       3,
       one + line("NOTES.TXT", "") + line("REPORT.TXT", "VESKOR01") + END_LINE},
      {"first line a name without check name",
       "REPORT.TXT\r\n",
       0,
       {{"FFFFFFFF", ""}},
       0,
       END_LINE},
      {"no end-mark line",
       one,
       1,
       {{"DATA.DBF", "VESKOR00"}, {"FFFFFFFF", ""}},
       1,
       one + END_LINE},
      {"end-mark line cut",
       one + "FFFF",
       1,
       {{"DATA.DBF", "VESKOR00"}, {"FFFFFFFF", ""}},
       1,
       one + END_LINE},
      {"100 entries, lines after them not read",
       hundred_entries() + line("EXTRA.TXT", "VESKOR99") + END_LINE, 100,
       hundred_slots(), -1, hundred_entries() + END_LINE},
      {"12-character names",
       "ABCDEFGH.TXTVESKOR00\r\nREPORT.TXT  VESKOR01\r\nFFFFFFFF\r\n",
       2,
       {{"ABCDEFGH.TXT", "VESKOR00"},
        {"REPORT.TXT", "VESKOR01"},
        {"FFFFFFFF", ""}},
       2,
       "ABCDEFGH.TXTVESKOR00\r\nREPORT.TXT  VESKOR01\r\nFFFFFFFF\r\n"},
      {"11-character names, CR LF",
       line("ABCDEFG.TXT", "VESKOR00") + line("B.TXT", "VESKOR01") + END_LINE,
       2,
       {{"ABCDEFG.TXT", "VESKOR00"}, {"B.TXT", "VESKOR01"}, {"FFFFFFFF", ""}},
       2,
       line("ABCDEFG.TXT", "VESKOR00") + line("B.TXT", "VESKOR01") + END_LINE},
      {"name with a blank inside",
       line("MY FILE.TXT", "VESKOR00") + END_LINE,
       1,
       {{"MY FILE.TXT", "VESKOR00"}, {"FFFFFFFF", ""}},
       1,
       line("MY FILE.TXT", "VESKOR00") + END_LINE},
      {"lines after the end mark",
       line("A.TXT", "VESKOR00") + END_LINE + line("B.TXT", "VESKOR01") +
           END_LINE,
       1,
       {{"A.TXT", "VESKOR00"}, {"FFFFFFFF", ""}},
       1,
       line("A.TXT", "VESKOR00") + END_LINE},
      {"check-name field of 9 characters",
       "A.TXT       VESKOR001\r\n" + line("B.TXT", "VESKOR01") + END_LINE,
       2,
       {{"A.TXT", "VESKOR00"}, {"B.TXT", "VESKOR01"}, {"FFFFFFFF", ""}},
       2,
       line("A.TXT", "VESKOR00") + line("B.TXT", "VESKOR01") + END_LINE},
      {"check-name field with a long tail, bare LF",
       "A.TXT       VESKOR00" + std::string(150, 'x') +
           "\nB.TXT       VESKOR01\nFFFFFFFF\n",
       2,
       {{"A.TXT", "VESKOR00"}, {"B.TXT", "VESKOR01"}, {"FFFFFFFF", ""}},
       2,
       line("A.TXT", "VESKOR00") + line("B.TXT", "VESKOR01") + END_LINE},
  };
}

TEST_F(RegisterTest, LoadAndSave) {
  for (const LoadCase& c : load_cases()) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.file) write_file(REGISTER_FILE, *c.file);

    EXPECT_EQ(c.count, register_load());
    for (int i = 0; i < REGISTER_SLOTS; ++i) {
      const RegisterEntry& entry = register_table[i];
      if (static_cast<std::size_t>(i) < c.slots.size()) {
        const Slot& slot = c.slots[static_cast<std::size_t>(i)];
        // The end-mark slot is known by its first 8 characters only; a line
        // end may stay behind them.
        if (slot.first == END_MARK) {
          EXPECT_TRUE(holds_end_mark(entry)) << "slot " << i;
        } else {
          EXPECT_STREQ(slot.first.c_str(), entry.file_name) << "slot " << i;
        }
        EXPECT_STREQ(slot.second.c_str(), entry.check_name) << "slot " << i;
      } else {
        EXPECT_STREQ("", entry.file_name) << "slot " << i;
        EXPECT_STREQ("", entry.check_name) << "slot " << i;
      }
    }
    EXPECT_EQ(c.end_mark_slot, first_end_mark());

    ASSERT_EQ(RegisterSave::saved, register_save());
    EXPECT_EQ(c.saved, read_file(REGISTER_FILE));
    EXPECT_EQ(std::set<std::string>{REGISTER_FILE}, names_in_directory());
  }
}

// A register made on either kind of machine loads the same: each CR LF
// register here and its twin with bare LF line ends give one table, and one
// saved file.
TEST_F(RegisterTest, CrLfRegisterAndItsBareLfTwinLoadTheSame) {
  const std::string a = line("A.TXT", "VESKOR00");
  const std::string b = line("B.TXT", "VESKOR01");
  std::vector<std::pair<std::string, std::string>> cases = {
      {"a name-only line among entries", a + "REPORT.TXT\r\n" + b + END_LINE},
      {"a name of 12 characters alone", "ABCDEFGH.TXT\r\n" + b + END_LINE},
      {"an empty line", a + "\r\n" + b + END_LINE},
      {"a name longer than its field",
       "VERY_LONG_NAME.TXT  VESKOR01\r\n" + b + END_LINE},
      {"a name-only last line", a + "REPORT.TXT\r\n"},
  };
  // Long check-name tails put a line end at every place near the end of a
  // read buffer, the CR in one read and the LF in the next among them.
  for (std::size_t tail = 4050; tail < 4110; ++tail)
    cases.emplace_back(
        "a check-name tail of " + std::to_string(tail),
        a.substr(0, 20) + std::string(tail, 'x') + "\r\n" + b + END_LINE);
  for (const auto& [name, crlf] : cases) {
    SCOPED_TRACE(name);
    std::string lf;
    for (std::size_t i = 0; i < crlf.size(); ++i)
      if (!(crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n'))
        lf += crlf[i];

    reset();
    write_file(REGISTER_FILE, crlf);
    const std::int16_t crlf_count = register_load();
    RegisterEntry crlf_table[REGISTER_SLOTS];
    std::memcpy(crlf_table, register_table, sizeof crlf_table);
    ASSERT_EQ(RegisterSave::saved, register_save());
    const std::string crlf_saved = read_file(REGISTER_FILE);

    reset();
    write_file(REGISTER_FILE, lf);
    EXPECT_EQ(crlf_count, register_load());
    for (int i = 0; i < REGISTER_SLOTS; ++i) {
      EXPECT_STREQ(crlf_table[i].file_name, register_table[i].file_name)
          << "slot " << i;
      EXPECT_STREQ(crlf_table[i].check_name, register_table[i].check_name)
          << "slot " << i;
    }
    ASSERT_EQ(RegisterSave::saved, register_save());
    EXPECT_EQ(crlf_saved, read_file(REGISTER_FILE));
  }
}

// A register that is there but cannot be read is not an empty one: taken
// for empty, its check names would be handed out again and the next save
// would drop its entries. Nor is a directory (or a link, a FIFO) in its
// place.
TEST_F(RegisterTest, UnreadableRegisterEndsTheRun) {
  ASSERT_EQ(0, mkdir(REGISTER_FILE, 0755));
  EXPECT_EXIT(register_load(), testing::ExitedWithCode(1),
              "\nError: 'VESKOR.REG' is not a regular file.\n");
}

TEST_F(RegisterTest, SaveReplacesTheFileRatherThanRewritingIt) {
  const std::string old_bytes = line("OLD.TXT", "VESKOR00") + END_LINE;
  write_file(REGISTER_FILE, old_bytes);
  ASSERT_EQ(0, link(REGISTER_FILE, "KEPT.LNK"));
  set_slot(0, "NEW.TXT", "VESKOR00");
  set_slot(1, END_MARK, "");

  ASSERT_EQ(RegisterSave::saved, register_save());

  EXPECT_EQ(line("NEW.TXT", "VESKOR00") + END_LINE, read_file(REGISTER_FILE));
  // The old file was never opened for writing: its other name keeps it whole.
  EXPECT_EQ(old_bytes, read_file("KEPT.LNK"));
  EXPECT_EQ((std::set<std::string>{REGISTER_FILE, "KEPT.LNK"}),
            names_in_directory());
}

TEST_F(RegisterTest, SavePadsFieldsWithRemnantsOfLongerTexts) {
  // Bytes behind the NUL from an earlier, longer name stay out of the line.
  std::memcpy(register_table[0].file_name, "AB\0DEFGHIJKL", 13);
  std::memcpy(register_table[0].check_name, "VESKOR00", 9);
  // A check name that fills its field to the last byte loses that byte.
  std::memcpy(register_table[1].file_name, "C.TXT", 6);
  std::memcpy(register_table[1].check_name, "VESKOR019", 9);
  set_slot(2, END_MARK, "");

  ASSERT_EQ(RegisterSave::saved, register_save());

  EXPECT_EQ(line("AB", "VESKOR00") + line("C.TXT", "VESKOR01") + END_LINE,
            read_file(REGISTER_FILE));
}

TEST_F(RegisterTest, SaveFailsWhenNoTemporaryCanBeMade) {
  ASSERT_EQ(0, mkdir("gone", 0755));
  set_slot(0, END_MARK, "");
  EXPECT_EXIT(
      {
        // Nothing can be created in a directory that no longer exists.
        if (chdir("gone") != 0 || rmdir("../gone") != 0) std::_Exit(3);
        std::_Exit(register_save() == RegisterSave::saved ? 0 : 1);
      },
      testing::ExitedWithCode(1),
      "^\nError: Cannot open file 'VESKOR\\.REG'\\.\n$");
}

struct FindCase {
  const char* name;
  std::int16_t slot;
};

constexpr FindCase FIND_CASES[] = {
    {"DATA.DBF", 0},                     // lower of two equal names
    {"data.dbf", 1},                     // letter case matters
    {"Data.dbf", -1},  {"DATA.DB", -1},  // whole strings only
    {"DATA.DBF ", -1}, {"REPORT.TXT", 3},
    {"FFFFFFFF", 4},  // the end-mark slot takes part
    {"", 5},          // the first empty slot, after the end mark
};

TEST_F(RegisterTest, FindComparesWholeNamesExactly) {
  set_slot(0, "DATA.DBF", "VESKOR00");
  set_slot(1, "data.dbf", "VESKOR01");
  set_slot(2, "DATA.DBF", "VESKOR02");
  set_slot(3, "REPORT.TXT", "VESKOR03");
  set_slot(4, END_MARK, "");
  for (const FindCase& c : FIND_CASES)
    EXPECT_EQ(c.slot, register_find(c.name)) << "'" << c.name << "'";
}

TEST_F(RegisterTest, FindSearchesAllHundredSlots) {
  fill_entries(REGISTER_SLOTS);
  EXPECT_EQ(99, register_find("E99.DAT"));
  EXPECT_EQ(-1, register_find(""));
}

struct AddCase {
  int entries;  // slots in use before, end mark after them
  std::int16_t slot;
  const char* check_name;
  int end_mark_after;
};

constexpr AddCase ADD_CASES[] = {
    {0, 0, "VESKOR00", 1},
    {3, 3, "VESKOR03", 4},
    {98, 98, "VESKOR98", 99},
    {99, 99, "VESKOR99", -1},  // no slot after 99 for the end mark
};

TEST_F(RegisterTest, AddTakesTheEndMarkSlot) {
  for (const AddCase& c : ADD_CASES) {
    SCOPED_TRACE(testing::Message() << c.entries << " entries");
    reset();
    fill_entries(c.entries);

    EXPECT_EQ(c.slot, register_add("NEW.TXT"));
    EXPECT_STREQ("NEW.TXT", register_table[c.slot].file_name);
    EXPECT_STREQ(c.check_name, register_table[c.slot].check_name);
    EXPECT_EQ(c.end_mark_after, first_end_mark());
    if (c.end_mark_after >= 0) {
      EXPECT_STREQ(END_MARK, register_table[c.end_mark_after].file_name);
    }
    if (c.entries > 0) {
      EXPECT_STREQ("E00.DAT", register_table[0].file_name);
    }
    if (c.slot + 2 < REGISTER_SLOTS) {
      EXPECT_STREQ("", register_table[c.slot + 2].file_name);
    }
  }
}

TEST_F(RegisterTest, AddAfterLoadingMissingFile) {
  register_load();
  EXPECT_EQ(-1, register_find("DATA.DBF"));
  EXPECT_EQ(0, register_add("DATA.DBF"));
  EXPECT_EQ(1, register_add("REPORT.TXT"));
  EXPECT_STREQ("VESKOR01", register_table[1].check_name);
  EXPECT_EQ(1, register_find("REPORT.TXT"));
  ASSERT_EQ(RegisterSave::saved, register_save());
  EXPECT_EQ(
      line("DATA.DBF", "VESKOR00") + line("REPORT.TXT", "VESKOR01") + END_LINE,
      read_file(REGISTER_FILE));
}

TEST_F(RegisterTest, AddedEndMarkNameIsTakenAgain) {
  fill_entries(1);
  EXPECT_EQ(1, register_add("FFFFFFFF.TXT"));
  EXPECT_EQ(1, first_end_mark());
  EXPECT_EQ(1, register_add("NEXT.TXT"));
  EXPECT_STREQ("NEXT.TXT", register_table[1].file_name);
}

TEST_F(RegisterTest, AddToFullRegisterEndsTheRun) {
  fill_entries(REGISTER_SLOTS);
  EXPECT_EXIT(register_add("NEW.TXT"), testing::ExitedWithCode(1),
              "^\nError: Table maximum reached\\. 'NEW\\.TXT' can not be "
              "added\\.\n$");
}

// An empty register file is the empty register: the first entry goes to
// slot 0.
TEST_F(RegisterTest, AddAfterLoadingEmptyFile) {
  write_file(REGISTER_FILE, "");
  register_load();
  EXPECT_EQ(0, register_add("NEW.TXT"));
  EXPECT_STREQ("VESKOR00", register_table[0].check_name);
  EXPECT_EQ(1, first_end_mark());
}

// A field of n bytes followed by guard bytes that must stay untouched.
struct FieldCase {
  const char* name;
  std::string before;
  std::int16_t n;
  std::string after;
};

std::string field(const char* bytes, std::size_t size) { return {bytes, size}; }

void run_field_cases(const std::vector<FieldCase>& cases,
                     void (*operation)(char*, std::int16_t)) {
  for (const FieldCase& c : cases) {
    ASSERT_EQ(c.before.size(), c.after.size()) << c.name;
    std::string buffer = c.before + "####";
    operation(buffer.data(), c.n);
    EXPECT_EQ(c.after + "####", buffer) << c.name;
  }
}

TEST(TrimRight, ClearsTrailingBlanksLineEndsAndNuls) {
  run_field_cases(
      {
          {"blanks", "AB  ", 4, field("AB\0\0", 4)},
          {"CR LF", "AB\r\n", 4, field("AB\0\0", 4)},
          {"mixed", field("AB \0\r\0 ", 7), 7, field("AB\0\0\0\0\0", 7)},
          {"blank inside kept", "A B ", 4, field("A B\0", 4)},
          {"starts at the last position", field(" \0X\0", 4), 4,
           field(" \0X\0", 4)},
          {"all blanks", "    ", 4, field("\0\0\0\0", 4)},
          {"full text", "ABCD", 4, "ABCD"},
          {"tab is text", "AB\t", 3, "AB\t"},
          {"only the first n bytes", "A   ", 2, field("A\0  ", 4)},
          {"n = 0", "AB  ", 0, "AB  "},
      },
      trim_right);
}

TEST(PadRight, BlanksTrailingNulsAndEndsAtLastByte) {
  run_field_cases(
      {
          {"short text", field("AB\0\0\0", 5), 5, field("AB  \0", 5)},
          {"field of NULs", field("\0\0\0\0", 4), 4, field("   \0", 4)},
          {"last byte not NUL", "ABCD", 4, field("ABC\0", 4)},
          {"text fills the field", field("ABC\0", 4), 4, field("ABC\0", 4)},
          {"remnant of a longer text", field("AB\0DE\0\0", 7), 7,
           field("AB\0DE \0", 7)},
          {"n = 1, NUL", field("\0", 1), 1, field("\0", 1)},
          {"n = 1, text", "X", 1, field("\0", 1)},
      },
      pad_right);
}

}  // namespace
