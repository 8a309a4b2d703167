#pragma once

#include <cstddef>
#include <cstdint>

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

// All the working names of one check name, built once for an entry's work.
struct WorkingNames {
  char check[WORKING_NAME_SIZE];
  char digest[WORKING_NAME_SIZE];
  char change[WORKING_NAME_SIZE];
  char old_file[WORKING_NAME_SIZE];
  char new_file[WORKING_NAME_SIZE];
  char results[WORKING_NAME_SIZE];
};
void working_names(WorkingNames& out, const char* check_name);

// true for the check names the tool set gives: VESKOR and two digits.
bool is_tool_set_check_name(const char* check_name);

// The tool set's working files and temporaries all begin with VESKOR or
// .VESKOR; a stick may ignore letter case, so any case counts.
bool in_working_name_space(const char* name);

// true when a and b are the same name but for the letter case of A to Z.
bool same_name_but_case(const char* a, const char* b);

// A name of the current directory that is name but for its letter case,
// where name itself is not there (a mail program or a stick may change the
// case of a name it carries): found, or none; no_handles where the folder
// could not be listed for want of descriptors (a fault of the machine, for
// the caller to say).
enum class CaseSearch { none, found, no_handles };
CaseSearch name_in_other_case(const char* name,
                              char (&found)[WORKING_NAME_SIZE]);
