#pragma once

#include <cstdint>

#include "common/file_names.h"
#include "common/register.h"

// An entry of the register made ready for one file's work: found (or said
// not to be there), refused or not, and its working names built once.

struct Entry {
  std::int16_t slot = -1;  // -1: not in the register (yet)
  const char* name = nullptr;
  WorkingNames names{};
};

enum class EntryReady { ready, not_registered, refused };

// The name typed looked up, then the refusals of entry_can_be_served, and the
// working names of its check name. A name not in the register is said with
// a hint (a name of the tool set's own, or else not_registered_hint, which
// says what to do on this side); with not_registered_hint nullptr it is no
// error and nothing is said (TALVO01 registers it): entry.slot stays -1.
EntryReady ready_typed_entry(const char* name, const char* not_registered_hint,
                             Entry& entry);

// The same for the entry in slot, as the loop over the register takes it.
EntryReady ready_registered_entry(std::int16_t slot, Entry& entry);

// entry for the name in slot, its working names built.
void set_entry_slot(Entry& entry, std::int16_t slot);

// The first entry in a slot below before whose check file is that of
// check_name, or -1. Slots without a file name share nothing.
std::int16_t check_name_owner(const char* check_name, std::int16_t before);

// true when name holds a control character (see name_character).
bool holds_control_character(const char* name);

// A name with a control character is no name a user typed, and printed it
// could drive the terminal: an entry (from a register that travelled) whose
// names hold one is refused with a message for that file, its names shown
// escaped. False: refused.
bool entry_is_printable(std::int16_t index);

// false, with the error, for an entry that names no file (an empty line).
bool entry_is_named(std::int16_t index);

// Every file of the tool set lies in the current directory: an entry (which
// may come from another machine's register) whose names hold a '/' is
// refused with a message for that file. False: refused.
bool entry_is_local(std::int16_t index);

// An entry's working files are named after its check name: a check name the
// tool set does not give (a line typed by hand) would name some other file
// of the folder for them, and a file name of the tool set's own would be
// taken for another entry's working file. Such an entry is refused with a
// message for that file, before any file is opened. False: refused.
bool entry_has_tool_set_names(std::int16_t index);

// The first check name VESKORnn that no entry holds; false when all are.
bool free_check_name(char (&out)[CHECK_NAME_WIDTH + 1]);

// Two entries with one check file would carry one file's changes into the
// other, so the entry in the lower slot keeps it: a later entry with the same
// check file is refused with a message for that file. False: refused.
bool entry_owns_its_check_name(std::int16_t index);

// All the refusals of an entry above, in this order, each with its message;
// they come before any of its files is opened. False: refused.
bool entry_can_be_served(std::int16_t index);

// Where name is, in any letter case, a working file of an entry (which the
// programs never take as a file's name), says in a hint whose it is and what
// to give instead. true when it is one.
bool hint_working_file_of_entry(const char* name);

// Where name is longer than a register entry's name field holds, says in a
// hint that TALVO01 registers no such name and what to do (not for a name
// that begins with '-', which the driver takes for an option). true when
// said.
bool hint_name_too_long(const char* name);

// Names in a hint each change file VESKORnn.CHG of the folder, in any letter
// case, whose check name no entry holds: it belongs to a file registered on
// the other side after the register travelled.
void hint_change_files_of_no_entry();
