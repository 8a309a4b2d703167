#include "common/entry.h"

#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/file_names.h"
#include "common/platform/platform.h"
#include "common/register.h"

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

// What a line of the register looks like, shown by one that is there.
void hint_existing_register_line() {
  for (std::int16_t i = 0;
       i < REGISTER_SLOTS && !holds_end_mark(register_table[i]); ++i) {
    const RegisterEntry& entry = register_table[i];
    if (entry.file_name[0] == '\0') continue;
    print_error(
        "\nHint : A line of '%s' is the file name, padded with blanks to %d "
        "characters, then its check name, as in '%-*s%s'.",
        REGISTER_FILE, NAME_WIDTH, NAME_WIDTH, shown(entry.file_name).text,
        shown(entry.check_name).text);
    return;
  }
}
}  // namespace

bool entry_is_named(std::int16_t index) {
  const RegisterEntry& entry = register_table[index];
  if (entry.file_name[0] != '\0') return true;
  print_file_error(
      "\nError: Register entry '' with check name '%s' is refused: it names "
      "no file.",
      shown(entry.check_name).text);
  hint_existing_register_line();
  return false;
}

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
  return entry_is_named(index) && entry_is_printable(index) &&
         entry_is_local(index) && entry_has_tool_set_names(index) &&
         entry_owns_its_check_name(index);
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
bool holds_letters_of_many_bytes(const char* name) {
  for (const char* c = name; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) >= 0x80) return true;
  return false;
}
}  // namespace

bool hint_name_too_long(const char* name) {
  static_assert(NAME_WIDTH == 12, "the hints name the width");
  const std::size_t length = std::strlen(name);
  // An option typed (a name that begins with '-') gets the driver's hint.
  if (length <= NAME_WIDTH || name[0] == '-') return false;
  // The field holds 12 bytes, and a letter beyond ASCII takes two or more.
  if (holds_letters_of_many_bytes(name))
    print_error(
        "\nHint : The 12 are bytes: '%s' takes %zu, as each letter beyond "
        "ASCII takes more than one.",
        shown(name).text, length);
  print_error(
      "\nHint : TALVO01 registers names of at most 12 characters: give the "
      "file a shorter name, on both sides, and register that one with "
      "TALVO01 where the file is changed.");
  return true;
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

namespace {
// register_find for the programs that only use the register: when name is
// not in it, prints the error and a hint: what a name of the tool set's own
// is, or else not_registered_hint, which says what to do on this side.
std::int16_t register_find_or_report(const char* name,
                                     const char* not_registered_hint) {
  std::int16_t index = register_find(name);
  if (index == -1) {
    print_file_error("\nError: '%s' is not present in the Register.",
                     shown(name).text);
    // TALVO01 registers no name of the tool set's own.
    if (hint_working_file_of_entry(name)) return index;
    if (in_working_name_space(name))
      print_error(
          "\nHint : Names that begin with VESKOR are the tool set's own "
          "files: give the name of a registered file, or ALL.");
    else {
      print_error("%s", not_registered_hint);
      // No register holds such a name: what the hint says needs more.
      hint_name_too_long(name);
    }
  }
  return index;
}

// The refusals of the entry in slot, then its working names.
EntryReady ready_slot(std::int16_t slot, Entry& entry) {
  if (!entry_can_be_served(slot)) return EntryReady::refused;
  set_entry_slot(entry, slot);
  return EntryReady::ready;
}
}  // namespace

EntryReady ready_typed_entry(const char* name, const char* not_registered_hint,
                             Entry& entry) {
  entry = Entry{};
  entry.name = name;
  const std::int16_t slot =
      not_registered_hint == nullptr
          ? register_find(name)
          : register_find_or_report(name, not_registered_hint);
  if (slot == -1) return EntryReady::not_registered;
  return ready_slot(slot, entry);
}

EntryReady ready_registered_entry(std::int16_t slot, Entry& entry) {
  entry = Entry{};
  entry.name = register_table[slot].file_name;
  return ready_slot(slot, entry);
}

void set_entry_slot(Entry& entry, std::int16_t slot) {
  entry.slot = slot;
  working_names(entry.names, register_table[slot].check_name);
}
