#pragma once

#include <cstddef>
#include <cstdint>

#include "common/register.h"

// Names of an entry's working files: its check name and an extension.

inline constexpr std::size_t WORKING_NAME_SIZE = 14;
inline constexpr char CHECK_EXTENSION[] = ".CHK";
inline constexpr char CHANGE_EXTENSION[] = ".CHG";
inline constexpr char OLD_EXTENSION[] = ".OLD";
inline constexpr char DIGEST_EXTENSION[] = ".SUM";
inline constexpr char RESULTS_EXTENSION[] = ".RES";
// TALVO03 builds the new contents of a file under this name, and then gives
// them the file's name.
inline constexpr char NEW_EXTENSION[] = ".NEW";

void working_file_name(char (&out)[WORKING_NAME_SIZE], const char* check_name,
                       const char* extension);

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

// Every file of the tool set lies in the current directory: an entry (which
// may come from another machine's register) whose names hold a '/' is
// refused with a message for that file. False: refused.
bool entry_is_local(std::int16_t index);

// true for the check names the tool set gives: VESKOR and two digits.
bool is_tool_set_check_name(const char* check_name);

// The tool set's working files and temporaries all begin with VESKOR or
// .VESKOR; a stick may ignore letter case, so any case counts.
bool in_working_name_space(const char* name);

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

// true when a and b are the same name but for the letter case of A to Z.
bool same_name_but_case(const char* a, const char* b);

// A name of the current directory that is name but for its letter case,
// where name itself is not there (a mail program or a stick may change the
// case of a name it carries); false when there is none.
bool name_in_other_case(const char* name, char (&found)[WORKING_NAME_SIZE]);

// Where name is, in any letter case, a working file of an entry (which the
// programs never take as a file's name), says in a hint whose it is and what
// to give instead. true when it is one.
bool hint_working_file_of_entry(const char* name);

// Names in a hint each change file VESKORnn.CHG of the folder, in any letter
// case, whose check name no entry holds: it belongs to a file registered on
// the other side after the register travelled.
void hint_change_files_of_no_entry();
