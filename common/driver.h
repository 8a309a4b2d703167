#pragma once

#include "common/entry.h"
#include "common/stop.h"

// What a program does with one file, its entry made ready by the driver;
// returns how the work ended, said: done (Stop::Kind::none), refused (the
// run goes on and ends with status 2), or a fault, which ends the run.
using FileOperation = Stop::Kind (*)(const Entry& entry);

// What a program does once its files are done; any may be null.
struct RunEnd {
  // Gives the files the run wrote, written in full and kept back, their
  // names. It runs at every end of the run, also one that stops early (a
  // fault or an interrupt), so that the files done before it stand. false:
  // one could not take its name (said on the error stream), and the run
  // ends with status 1.
  bool (*place_files)();
  // A step before place_files that an interrupt after a file leaves out.
  // false: a fault, said; the run ends as it does after one.
  bool (*after_last_file)();
  // Hints at the end of an ALL run, before the closing line feed.
  void (*after_all_run)();
};

// What a program hands the driver.
struct Program {
  const char* title;  // the banner's; its first word is the program's name
  const char* usage;  // what --help prints
  // Said after the error for a name typed that is not in the register;
  // nullptr: no error, the operation is handed its entry with slot -1 and
  // registers it.
  const char* not_registered_hint;
  // Where not nullptr, a name typed that passes it is looked up; false:
  // refused, and said.
  bool (*name_may_be_taken)(const char* name);
  FileOperation operation;
  RunEnd end;
};

// The main routine shared by the three programs: banner, argument check,
// register load, then the entry made ready and the operation for the named
// file or for every entry, then the run's end. Ends the process: status 0,
// or 2 when a file was skipped with an error; 1 where a fault or an
// interrupt stopped the run, once the workers are stopped and the files
// done are placed (before any file, the argument's, lock's and register's
// faults end it at once, with fatal). --help alone prints usage instead,
// --version alone the version.
[[noreturn]] void run_driver(int argc, char** argv, const Program& program);
