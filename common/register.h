#pragma once

#include <cstdint>

// The list of files in the tool set's care, in memory and as VESKOR.REG.

inline constexpr int REGISTER_SLOTS = 100;
inline constexpr char REGISTER_FILE[] = "VESKOR.REG";
// A line holds a file name in a field of NAME_WIDTH characters, then its
// check name, right-aligned in CHECK_NAME_WIDTH; a line that begins with
// END_MARK ends the register.
inline constexpr int NAME_WIDTH = 12;
inline constexpr int CHECK_NAME_WIDTH = 8;
inline constexpr char END_MARK[] = "FFFFFFFF";

struct RegisterEntry {
  char file_name[NAME_WIDTH + 1];
  char check_name[CHECK_NAME_WIDTH + 1];  // VESKORnn
};

extern RegisterEntry register_table[REGISTER_SLOTS];

// True when the slot's file name begins with END_MARK.
bool holds_end_mark(const RegisterEntry& entry);

// Fills the table from VESKOR.REG (a missing file is the empty register);
// returns the number of complete entries read. The end of the file ends the
// register as the end mark does: the mark stands after the last complete
// entry. One that cannot be read ends the run (fatal): before any file is
// staged.
std::int16_t register_load();

// The first slot whose file name equals name exactly, or -1.
std::int16_t register_find(const char* name);

// The slot register_add fills next, the end-mark slot; ends the run (fatal)
// when the register is full, which only a name typed meets, in a run that
// has staged no file yet.
std::int16_t register_free_slot(const char* name);

// The check name of a new entry in slot: VESKORnn.
void new_check_name(char (&out)[CHECK_NAME_WIDTH + 1], std::int16_t slot);

// Puts name in the end-mark slot with its new check name and returns the
// slot; ends the run when the register is full.
std::int16_t register_add(const char* name);

// Takes back the entry register_add just put in slot: the end mark stands
// there again.
void register_take_back(std::int16_t slot);

enum class RegisterSave {
  saved,
  refused,  // for what stands under its temporary's name: said as a
            // skipped file's error, and the run goes on
  failed,   // said on the error stream; the run is to end with status 1
};
// Writes the table to VESKOR.REG, replacing the file only once the new one is
// complete; where it is not saved, the file is left as it was.
[[nodiscard]] RegisterSave register_save();

// Clears trailing blanks, line ends and NULs of a field of n bytes.
void trim_right(char* field, std::int16_t n);
// Turns trailing NULs of a field of n bytes into blanks and ends the field's
// text at its last byte.
void pad_right(char* field, std::int16_t n);
