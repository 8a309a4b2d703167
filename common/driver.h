#pragma once

#include <cstdint>

// What a program does with one file: the name typed (from_register 0) or
// that of register slot index (1).
using PerFileOperation = void (*)(std::int16_t from_register, const char* name,
                                  std::int16_t index);

// The main routine shared by the three programs: banner, argument check,
// register load, then the operation for the named file or for every entry;
// after_last_file (may be null) runs once at the end. Ends the process: status
// 0, or 2 when a file was skipped with an error. --help alone prints usage
// instead, --version alone the version; the title's first word is the
// program's name.
[[noreturn]] void run_driver(int argc, char** argv, const char* title,
                             const char* usage, PerFileOperation operation,
                             void (*after_last_file)());
