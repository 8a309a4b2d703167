#pragma once

#include <cstddef>
#include <cstdint>

// Texts for the user. Standard output carries the banner, the processing
// lines, progress marks and results; standard error the errors and hints.
[[gnu::format(printf, 1, 2)]] void print_out(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void print_error(const char* format, ...);

// A file the run had to skip: writes the message to standard error, and the
// run, which goes on with the next file, ends with status 2.
[[gnu::format(printf, 1, 2)]] void print_file_error(const char* format, ...);
// True once print_file_error has run.
bool some_file_skipped();
// Forgets the files skipped so far, as at the start of a process: for a
// harness that runs a program's operation many times in one process.
void forget_skipped_files();

// Writes the message to standard error, ends the process with status 1 from
// where it is called. Only for what ends a run before any file is staged
// (the argument, the folder's lock, the register's load, a full register):
// the exit places nothing. A fault later on is said with print_error and
// returned to the driver, which stops the workers and places the files
// done first.
[[noreturn, gnu::format(printf, 1, 2)]] void fatal(const char* format, ...);

// The character a name continues with at text: its bytes (a well-formed
// UTF-8 sequence, or else one byte) and whether it is a control character:
// a C0 control (0x01 to 0x1F), DEL, a C1 control written in UTF-8 (U+0080 to
// U+009F, such as C2 9B), or a byte 0x80 to 0x9F outside any UTF-8 sequence
// (a C1 control to a terminal that reads single bytes).
struct NameCharacter {
  std::size_t length;
  bool control;
};
NameCharacter name_character(const char* text);

// A name as the console shows it: each byte of a control character as a
// backslash and three octal digits (ESC as \033, CSI as \302\233), so that no
// name from a register or a command line reaches the terminal as a command.
// Room for the longest argument with every character escaped.
struct ShownName {
  char text[4 * 31 + 1];
};
ShownName shown(const char* name);

// The banner every program starts with; the title shows with at most 36
// characters.
void print_banner(const char* title);

// Draws the mark of state over the last character written and returns the
// next state: | / - \ | and round again. Any other state draws nothing.
std::int16_t spin_progress(std::int16_t state);
// The same for count blocks in a row: "\b" and a mark for each. On a
// terminal only the newest mark is drawn, a few dozen times a second at most,
// and the last one always before the next text.
std::int16_t spin_progress(std::int16_t state, std::size_t count);

// Marks of blocks (or records) taken up but not drawn yet. Drawn in runs, and
// before any message, the console shows what drawing them one by one shows.
struct OwedMarks {
  std::int16_t state = 0;
  std::size_t count = 0;
};
void draw_owed_marks(OwedMarks& marks);
