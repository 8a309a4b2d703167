#pragma once

#include <cstdint>

// What a program does with one file: the name typed (from_register 0) or
// that of register slot index (1).
using PerFileOperation = void (*)(std::int16_t from_register, const char* name,
                                  std::int16_t index);

// What a program does once its files are done; any may be null.
struct RunEnd {
  // Gives the files the run wrote, written in full and kept back, their
  // names. It runs at every end of the run, also one that stops early, so
  // that the files done before it stand. false: one could not take its name
  // (said on the error stream), and the run ends with status 1.
  bool (*place_files)();
  // A step before place_files that an interrupt after a file leaves out.
  void (*after_last_file)();
  // Hints at the end of an ALL run, before the closing line feed.
  void (*after_all_run)();
};

// The main routine shared by the three programs: banner, argument check,
// register load, then the operation for the named file or for every entry,
// then the run's end. Ends the process: status 0, or 2 when a file was
// skipped with an error. --help alone prints usage instead, --version alone
// the version; the title's first word is the program's name.
[[noreturn]] void run_driver(int argc, char** argv, const char* title,
                             const char* usage, PerFileOperation operation,
                             RunEnd end);
