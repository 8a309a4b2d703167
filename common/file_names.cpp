#include "common/file_names.h"

#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/platform/platform.h"
#include "common/register.h"

void working_file_name(char (&out)[WORKING_NAME_SIZE], const char* check_name,
                       const char* extension) {
  std::snprintf(out, sizeof out, "%8s%4s", check_name, extension);
}

std::int16_t check_name_owner(const char* check_name, std::int16_t before) {
  char own[WORKING_NAME_SIZE];
  working_file_name(own, check_name, CHECK_EXTENSION);
  for (std::int16_t i = 0; i < before && !holds_end_mark(register_table[i]);
       ++i) {
    char other[WORKING_NAME_SIZE];
    working_file_name(other, register_table[i].check_name, CHECK_EXTENSION);
    if (register_table[i].file_name[0] != '\0' && std::strcmp(own, other) == 0)
      return i;
  }
  return -1;
}

bool holds_control_character(const char* name) {
  for (const char* c = name; *c != '\0';) {
    const NameCharacter character = name_character(c);
    if (character.control) return true;
    c += character.length;
  }
  return false;
}

bool entry_is_printable(std::int16_t index) {
  const RegisterEntry& entry = register_table[index];
  if (!holds_control_character(entry.file_name) &&
      !holds_control_character(entry.check_name))
    return true;
  print_file_error(
      "\nError: Register entry '%s' with check name '%s' is refused: its "
      "names hold a control character.",
      shown(entry.file_name).text, shown(entry.check_name).text);
  return false;
}

bool entry_is_local(std::int16_t index) {
  const RegisterEntry& entry = register_table[index];
  if (std::strchr(entry.file_name, '/') != nullptr ||
      std::strchr(entry.check_name, '/') != nullptr) {
    print_file_error(
        "\nError: Register entry '%s' with check name '%s' is refused: its "
        "files must lie in the current directory.",
        shown(entry.file_name).text, shown(entry.check_name).text);
    return false;
  }
  return true;
}

bool is_tool_set_check_name(const char* check_name) {
  return std::strncmp(check_name, "VESKOR", 6) == 0 && check_name[6] >= '0' &&
         check_name[6] <= '9' && check_name[7] >= '0' && check_name[7] <= '9' &&
         check_name[8] == '\0';
}

bool in_working_name_space(const char* name) {
  const char* rest = name[0] == '.' ? name + 1 : name;
  for (const char* own = "VESKOR"; *own != '\0'; ++own, ++rest)
    if ((*rest & ~0x20) != *own) return false;
  return true;
}

bool free_check_name(char (&out)[CHECK_NAME_WIDTH + 1]) {
  for (std::int16_t slot = 0; slot < REGISTER_SLOTS; ++slot) {
    new_check_name(out, slot);
    if (check_name_owner(out, REGISTER_SLOTS) == -1) return true;
  }
  return false;
}

namespace {
// What a line of the register looks like, with a check name that is free.
void hint_register_line(const char* file_name) {
  char check_name[CHECK_NAME_WIDTH + 1];
  if (!free_check_name(check_name)) return;
  print_error(
      "\nHint : A line of '%s' is the file name, padded with blanks to %d "
      "characters, then a check name no other line holds: '%-*s%s'.",
      REGISTER_FILE, NAME_WIDTH, NAME_WIDTH, shown(file_name).text, check_name);
}
}  // namespace

bool entry_has_tool_set_names(std::int16_t index) {
  const RegisterEntry& entry = register_table[index];
  // Slots without a name (an empty register's, those behind the end mark)
  // name no file.
  if (entry.file_name[0] == '\0') return true;
  if (!is_tool_set_check_name(entry.check_name)) {
    print_file_error(
        "\nError: Register entry '%s' with check name '%s' is refused: check "
        "names are VESKOR and two digits.",
        shown(entry.file_name).text, shown(entry.check_name).text);
    hint_register_line(entry.file_name);
    return false;
  }
  if (in_working_name_space(entry.file_name)) {
    print_file_error(
        "\nError: Register entry '%s' with check name '%s' is refused: names "
        "that begin with VESKOR are kept for the tool set's own files.",
        shown(entry.file_name).text, entry.check_name);
    return false;
  }
  return true;
}

bool entry_owns_its_check_name(std::int16_t index) {
  const RegisterEntry& entry = register_table[index];
  // Slots without a name (an empty register's, those behind the end mark)
  // name no file and share nothing.
  if (entry.file_name[0] == '\0') return true;
  std::int16_t owner = check_name_owner(entry.check_name, index);
  if (owner == -1) return true;
  print_file_error(
      "\nError: Register entry '%s' with check name '%s' is refused: entry "
      "'%s' uses the same check name.",
      entry.file_name, entry.check_name,
      shown(register_table[owner].file_name).text);
  return false;
}

bool entry_can_be_served(std::int16_t index) {
  return entry_is_printable(index) && entry_is_local(index) &&
         entry_has_tool_set_names(index) && entry_owns_its_check_name(index);
}

bool same_name_but_case(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (*a == *b) continue;
    const char upper_a = *a >= 'a' && *a <= 'z' ? *a - 'a' + 'A' : *a;
    const char upper_b = *b >= 'a' && *b <= 'z' ? *b - 'a' + 'A' : *b;
    if (upper_a != upper_b) return false;
  }
  return *a == *b;
}

namespace {
struct OtherCase {
  const char* name;
  char (&found)[WORKING_NAME_SIZE];
  bool seen;
};

bool look_for_other_case(const char* name, void* context) {
  OtherCase& search = *static_cast<OtherCase*>(context);
  if (std::strcmp(name, search.name) == 0 ||
      !same_name_but_case(name, search.name))
    return true;
  std::snprintf(search.found, sizeof search.found, "%s", name);
  search.seen = true;
  return false;
}
}  // namespace

bool name_in_other_case(const char* name, char (&found)[WORKING_NAME_SIZE]) {
  if (std::strlen(name) >= sizeof found || platform::file_exists(name))
    return false;
  OtherCase search{name, found, false};
  platform::list_directory(look_for_other_case, &search);
  return search.seen;
}

namespace {
struct WorkingFileKind {
  const char* extension;
  const char* what;
};
constexpr WorkingFileKind WORKING_FILE_KINDS[] = {
    {CHECK_EXTENSION, "check file"},
    {DIGEST_EXTENSION, "digest file"},
    {CHANGE_EXTENSION, "change file"},
    {OLD_EXTENSION, "old file"},
    {NEW_EXTENSION, "rebuilt file"}};
}  // namespace

bool hint_working_file_of_entry(const char* name) {
  if (!in_working_name_space(name)) return false;
  for (std::int16_t i = 0;
       i < REGISTER_SLOTS && !holds_end_mark(register_table[i]); ++i) {
    const RegisterEntry& entry = register_table[i];
    if (entry.file_name[0] == '\0' || !is_tool_set_check_name(entry.check_name))
      continue;
    for (const WorkingFileKind& kind : WORKING_FILE_KINDS) {
      char own[WORKING_NAME_SIZE];
      working_file_name(own, entry.check_name, kind.extension);
      if (!same_name_but_case(own, name)) continue;
      print_error(
          "\nHint : '%s' is the %s of '%s': give the name of that file, or "
          "ALL.",
          own, kind.what, shown(entry.file_name).text);
      return true;
    }
  }
  return false;
}

namespace {
// The change files of the folder whose names are VESKORnn.CHG but for their
// letter case, by slot: the first found of each.
struct ChangeFilesInOtherCase {
  char names[REGISTER_SLOTS][WORKING_NAME_SIZE];
};

bool note_change_file_in_other_case(const char* name, void* context) {
  auto& other = *static_cast<ChangeFilesInOtherCase*>(context);
  for (std::int16_t slot = 0; slot < REGISTER_SLOTS; ++slot) {
    char check_name[CHECK_NAME_WIDTH + 1];
    new_check_name(check_name, slot);
    char own[WORKING_NAME_SIZE];
    working_file_name(own, check_name, CHANGE_EXTENSION);
    if (std::strcmp(own, name) == 0 || !same_name_but_case(own, name)) continue;
    if (other.names[slot][0] == '\0')
      std::snprintf(other.names[slot], sizeof other.names[slot], "%s", name);
    break;
  }
  return true;
}

// true when an entry's change file is name, in any letter case where
// any_case.
bool change_file_held(const char* name, bool any_case) {
  for (std::int16_t i = 0;
       i < REGISTER_SLOTS && !holds_end_mark(register_table[i]); ++i) {
    char own[WORKING_NAME_SIZE];
    working_file_name(own, register_table[i].check_name, CHANGE_EXTENSION);
    if (any_case ? same_name_but_case(own, name) : std::strcmp(own, name) == 0)
      return true;
  }
  return false;
}
}  // namespace

void hint_change_files_of_no_entry() {
  static ChangeFilesInOtherCase other;
  other = ChangeFilesInOtherCase{};
  platform::list_directory(note_change_file_in_other_case, &other);
  for (std::int16_t slot = 0; slot < REGISTER_SLOTS; ++slot) {
    char check_name[CHECK_NAME_WIDTH + 1];
    new_check_name(check_name, slot);
    char change_file_name[WORKING_NAME_SIZE];
    working_file_name(change_file_name, check_name, CHANGE_EXTENSION);
    const bool exists = platform::file_exists(change_file_name);
    if (exists && !change_file_held(change_file_name, false))
      print_error(
          "\nHint : '%s' belongs to no file registered here: carry '%s' here "
          "again from the side where the file is changed.",
          change_file_name, REGISTER_FILE);
    // One whose entry is here was named with that entry; where letter case
    // makes no difference, it was the file just named.
    const char* other_name = other.names[slot];
    if (other_name[0] != '\0' && !change_file_held(other_name, true) &&
        !(exists && platform::same_file(change_file_name, other_name)))
      print_error(
          "\nHint : '%s' belongs to no file registered here: carry '%s' here "
          "again from the side where the file is changed, and name it '%s'.",
          other_name, REGISTER_FILE, change_file_name);
  }
}
