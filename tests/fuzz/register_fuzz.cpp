// The register loader on any bytes as VESKOR.REG, then look-ups, a save and
// a reload, and the same once more after adding an entry.
//
// After every input: every loaded field is a string that fits its slot;
// every name is found in the first slot that holds it; what is saved reloads
// as the same table; adding takes the end-mark slot with its own check name
// (or ends the run when the table is full); the file names an entry makes
// hold a '/' only where the entry is refused; and the register file is the
// only file left.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "common/entry.h"
#include "common/file_names.h"
#include "common/register.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/platform_fuzz.h"

namespace {

using Table = RegisterEntry[REGISTER_SLOTS];

// The slot that ends the register, or REGISTER_SLOTS when the table is full.
int end_slot(const Table& table) {
  int i = 0;
  while (i < REGISTER_SLOTS &&
         std::strncmp(table[i].file_name, END_MARK, sizeof END_MARK - 1) != 0)
    ++i;
  return i;
}

// strict: every field must come back from a save as it is.
void check_fields(const Table& table, bool strict) {
  for (const RegisterEntry& entry : table) {
    if (std::memchr(entry.file_name, '\0', sizeof entry.file_name) == nullptr ||
        std::memchr(entry.check_name, '\0', sizeof entry.check_name) == nullptr)
      fuzz_support::fail("a loaded field is not a string within its slot");
  }
  if (!strict) return;
  int end = end_slot(table);
  for (int i = 0; i < end; ++i) {
    const RegisterEntry& entry = table[i];
    for (const char* field : {entry.file_name, entry.check_name}) {
      std::size_t length = std::strlen(field);
      if (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\r'))
        fuzz_support::fail("a loaded field keeps a trailing blank or CR");
    }
  }
}

// The field without the trailing blanks and CRs a saved line cannot carry.
std::string carried(const char* field) {
  std::string text = field;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// Both tables hold the same register: the same entries up to the end mark.
// Loosely: the same once trailing blanks and CRs are dropped.
bool same_register(const Table& a, const Table& b, bool loosely) {
  int end = end_slot(a);
  if (end != end_slot(b)) return false;
  for (int i = 0; i < end; ++i) {
    const char* fields[][2] = {{a[i].file_name, b[i].file_name},
                               {a[i].check_name, b[i].check_name}};
    for (const auto& field : fields) {
      bool same = loosely ? carried(field[0]) == carried(field[1])
                          : std::strcmp(field[0], field[1]) == 0;
      if (!same) return false;
    }
  }
  return true;
}

void check_lookups(const Table& table) {
  for (int i = 0; i < REGISTER_SLOTS; ++i) {
    int first = 0;
    while (std::strcmp(table[first].file_name, table[i].file_name) != 0)
      ++first;
    if (register_find(table[i].file_name) != first)
      fuzz_support::fail("a name is not found in the first slot holding it");
  }
  if (register_find("NAME THAT IS LONGER THAN ANY FIELD") != -1)
    fuzz_support::fail("a name that cannot be in the table was found");
}

// An entry is refused when its files would lie elsewhere, or when an earlier
// entry already uses its check file; slots without a name share nothing.
void check_working_names(const Table& table) {
  int end = end_slot(table);
  for (std::int16_t i = 0; i < end; ++i) {
    char check_file[WORKING_NAME_SIZE];
    working_file_name(check_file, table[i].check_name, CHECK_EXTENSION);
    bool outside = std::strchr(check_file, '/') != nullptr ||
                   std::strchr(table[i].file_name, '/') != nullptr;
    bool shared = false;
    for (std::int16_t j = 0; j < i && table[i].file_name[0] != '\0'; ++j) {
      char other[WORKING_NAME_SIZE];
      working_file_name(other, table[j].check_name, CHECK_EXTENSION);
      if (table[j].file_name[0] != '\0' && std::strcmp(check_file, other) == 0)
        shared = true;
    }
    if ((entry_is_local(i) && entry_owns_its_check_name(i)) ==
        (outside || shared))
      fuzz_support::fail(
          "an entry naming a file elsewhere or sharing a check file is not "
          "refused");
    if (table[i].file_name[0] != '\0' && entry_can_be_served(i) &&
        (!is_tool_set_check_name(table[i].check_name) ||
         in_working_name_space(table[i].file_name)))
      fuzz_support::fail(
          "an entry whose working files are not the tool set's own is "
          "served");
  }
}

// Saves the table and loads it back into a zeroed table, as the next run
// would; false when the save ended the run.
bool save_and_reload() {
  try {
    if (register_save() != RegisterSave::saved) return false;
  } catch (const platform_fuzz::ProcessExit&) {
    return false;
  }
  std::memset(register_table, 0, sizeof register_table);
  register_load();
  return true;
}

void check_only_register_left() {
  std::map<std::string, std::string> left = fuzz_support::files();
  if (left.size() != 1 || left.count(REGISTER_FILE) != 1)
    fuzz_support::fail("a file other than the register is left");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzz_support::start_input();
  fuzz_support::write_file(REGISTER_FILE, data, size);

  // A NUL inside a field ends the name kept, and the trim, which runs over
  // the whole field, stops at the bytes behind the NUL: a blank or CR before
  // the NUL stays, and a save cannot carry it. Such a register must settle
  // after one save.
  bool holds_nul = std::memchr(data, '\0', size) != nullptr;
  register_load();
  if (platform_fuzz::open_streams() != 0)
    fuzz_support::fail("the register is still open after loading");
  check_fields(register_table, !holds_nul);
  check_lookups(register_table);
  check_working_names(register_table);
  Table loaded;
  std::memcpy(loaded, register_table, sizeof loaded);

  if (!save_and_reload()) fuzz_support::fail("saving the register failed");
  check_fields(register_table, true);
  if (!same_register(loaded, register_table, holds_nul))
    fuzz_support::fail("the saved register reloads as another table");
  check_only_register_left();
  std::memcpy(loaded, register_table, sizeof loaded);
  if (!save_and_reload()) fuzz_support::fail("saving the register failed");
  if (!same_register(loaded, register_table, false))
    fuzz_support::fail("a saved register changes at its next save");

  int end = end_slot(register_table);
  std::int16_t slot = -1;
  try {
    slot = register_add("NEWFILE.TXT");
  } catch (const platform_fuzz::ProcessExit& exit) {
    if (end != REGISTER_SLOTS || exit.status != 1)
      fuzz_support::fail("adding ended the run with room in the table");
    return 0;
  }
  if (slot != end) fuzz_support::fail("adding took a slot but the end mark's");
  char check_name[16];
  std::snprintf(check_name, sizeof check_name, "VESKOR%02d", slot);
  std::memcpy(loaded, register_table, sizeof loaded);
  if (!save_and_reload()) fuzz_support::fail("saving the register failed");
  if (std::strcmp(register_table[slot].file_name, "NEWFILE.TXT") != 0 ||
      std::strcmp(register_table[slot].check_name, check_name) != 0)
    fuzz_support::fail("the added entry does not reload as added");
  if (!same_register(loaded, register_table, false))
    fuzz_support::fail("the register with the added entry reloads changed");
  check_only_register_left();
  return 0;
}
