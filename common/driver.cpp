#include "common/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/console.h"
#include "common/file_names.h"
#include "common/folder_trust.h"
#include "common/platform/platform.h"
#include "common/register.h"
#include "common/signed_runs.h"
#include "common/stop.h"

namespace {
constexpr std::size_t ARGUMENT_SIZE = 32;
// The one file of the tool set that every run locks; only the run that made
// it removes it, where it leaves no register.
constexpr char LOCK_FILE[] = "VESKOR.LCK";
char argument_buffer[ARGUMENT_SIZE];

// The end of a run that stops early, once a file's work or a step of the
// run met a fault and said it: the workers stopped, then the files staged
// for earlier entries given their names (what they did stands), status 1.
// The lock file is left at the exit, as at every end.
[[noreturn]] void end_stopped_run(const RunEnd& end) {
  signed_runs_stop();
  if (end.place_files != nullptr) end.place_files();
  platform::exit_process(1);
}

// Between steps, a signal ends the run before the next one starts; inside a
// file the operation itself looks and cleans up.
void stop_if_interrupted(const RunEnd& end) {
  if (!platform::interrupted()) return;
  print_error("\nError: Interrupted.\n");
  end_stopped_run(end);
}

// The program's name: the title's first word ("TALVO01").
struct Word {
  const char* start;
  int length;
};
Word program_name(const char* title) {
  while (*title == ' ') ++title;
  int length = 0;
  while (title[length] != '\0' && title[length] != ' ') ++length;
  return {title, length};
}

// --help or --version alone answers on standard output and ends the run
// before the banner: nothing is read or written.
void answer_help_or_version(int argc, char** argv, const char* title,
                            const char* usage) {
  if (argc != 2) return;
  if (std::strcmp(argv[1], "--help") == 0) {
    print_out("%s", usage);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    const Word name = program_name(title);
    print_out("%.*s (talvo) %s\n", name.length, name.start, TALVO_VERSION);
  } else {
    return;
  }
  // The one answer of such a run: one that never arrived must not pass for
  // done.
  if (!platform::flush_standard_output())
    fatal("\nError: Cannot write to standard output.\n");
  platform::exit_process(0);
}

// After a file, where no step follows the files: what the run did for that
// file stands (a change file in place is complete), so the message must not
// read as its failure.
void stop_if_interrupted_after(const RunEnd& end, const char* name,
                               bool step_follows) {
  if (!platform::interrupted()) return;
  if (step_follows) stop_if_interrupted(end);
  print_error("\nError: Interrupted after '%s'.\n", shown(name).text);
  end_stopped_run(end);
}

// Who may not write in the folder can do none of a run's work: said before
// anything is read or announced.
void refuse_folder_not_written() {
  switch (platform::current_directory_access()) {
    case platform::FolderAccess::writable:
      return;
    case platform::FolderAccess::no_permission:
      fatal(
          "\nError: This run cannot write its files: there is no permission "
          "to write in this folder.\n");
    case platform::FolderAccess::read_only_file_system:
      fatal(
          "\nError: This run cannot write its files: the file system of this "
          "folder is mounted read-only.\n");
  }
}

// A lock file only its owner can mend: named, with the way out.
[[noreturn]] void refuse_lock_file(const char* why) {
  unsigned owner = 0;
  char owner_name[64] = "?";
  if (platform::owner_of_name(LOCK_FILE, owner))
    platform::user_name(owner, owner_name, sizeof owner_name);
  fatal(
      "%s\nHint : Its owner '%s' may remove it while no run is going on; the "
      "next run makes it anew for all who may write in this folder.\n",
      why, shown(owner_name).text);
}

// One run per folder: from before the register is read until the end, so
// that no run reads a register or a file another one is rewriting. Its
// refusals end the run at once (fatal): nothing is staged yet.
void take_turn_in_folder() {
  refuse_folder_not_written();
  platform::DirectoryLock lock =
      platform::lock_current_directory(LOCK_FILE, false);
  // Checked before waiting: whoever put it there could hold it for good.
  if (platform::directory_lock_file().fd >= 0)
    refuse_planted_folder_file(platform::directory_lock_file(), LOCK_FILE);
  if (lock == platform::DirectoryLock::busy) {
    print_error("\nWaiting for another run in this folder ...");
    lock = platform::lock_current_directory(LOCK_FILE, true);
  }
  if (lock == platform::DirectoryLock::not_regular)
    fatal("\nError: '%s' is not a regular file.\n", LOCK_FILE);
  // Who may not write it may not write the folder's files either.
  if (lock == platform::DirectoryLock::not_writable)
    refuse_lock_file(
        "\nError: Cannot open file 'VESKOR.LCK' for writing; every run in "
        "this folder must lock it.");
  if (lock == platform::DirectoryLock::too_wide)
    refuse_lock_file(
        "\nError: 'VESKOR.LCK' is refused: users who may not write in this "
        "folder may open it and hold every run up, and only its owner may "
        "narrow its bits.");
  if (lock == platform::DirectoryLock::unsupported)
    print_error(
        "\nWarning: No lock can be had on '%s'; a run started here meanwhile "
        "could undo what this one does.",
        LOCK_FILE);
}

// A run that leaves no register leaves no lock file: the folder stays as it
// was. At the exit, once every file of the run has its name: the run's end
// and fatal's alike.
void leave_no_lock_file() {
  if (!platform::file_exists(REGISTER_FILE))
    platform::remove_lock_file_made_here(LOCK_FILE);
}

// A name with a folder in it names a file no run here works on.
void refuse_path(const char* argument, const char* title) {
  char start[ARGUMENT_SIZE];
  std::snprintf(start, sizeof start, "%s", argument);
  const bool cut = std::strlen(argument) >= ARGUMENT_SIZE;
  print_file_error("\nError: '%s%s' is not a file of the current folder.",
                   shown(start).text, cut ? "..." : "");
  const Word name = program_name(title);
  print_error(
      "\nHint : The programs work on files of the current folder: change to "
      "the file's folder and name the file alone ('%.*s NAME').",
      name.length, name.start);
}

// Where the argument names no file and reads as an option or as ALL in
// other letters, the hint that says how it was taken goes to hint. true
// when it does.
bool hint_for_mistyped(const char* argument, const char* title,
                       char (&hint)[256]) {
  const bool option = argument[0] == '-';
  if (!option && !same_name_but_case(argument, "ALL")) return false;
  if (platform::file_exists(argument)) return false;
  const Word name = program_name(title);
  if (option)
    std::snprintf(hint, sizeof hint,
                  "\nHint : '%s' was taken as a file name: the programs take "
                  "no options but --help and --version. See '%.*s --help'.",
                  shown(argument).text, name.length, name.start);
  else
    std::snprintf(hint, sizeof hint,
                  "\nHint : '%s' was taken as a file name: for every "
                  "registered file, type ALL or all ('%.*s ALL').",
                  shown(argument).text, name.length, name.start);
  return true;
}

// The work on one file: its entry made ready, then the program's operation.
// A fault, said, ends the run.
void serve(const Program& program, EntryReady ready, const Entry& entry) {
  if (ready == EntryReady::refused) return;
  // Only a program that registers names is handed one not registered.
  if (ready == EntryReady::not_registered &&
      program.not_registered_hint != nullptr)
    return;
  if (program.operation(entry) == Stop::Kind::fault)
    end_stopped_run(program.end);
}

// The same for the name typed; typed_hint, where not nullptr, is said in
// place of the program's hint for a name not registered.
EntryReady serve_typed_name(const Program& program, const char* name,
                            const char* typed_hint) {
  if (program.name_may_be_taken != nullptr && !program.name_may_be_taken(name))
    return EntryReady::refused;
  const char* hint = program.not_registered_hint;
  if (hint != nullptr && typed_hint != nullptr) hint = typed_hint;
  Entry entry;
  const EntryReady ready = ready_typed_entry(name, hint, entry);
  serve(program, ready, entry);
  return ready;
}
}  // namespace

void run_driver(int argc, char** argv, const Program& program) {
  const char* title = program.title;
  const RunEnd& end = program.end;
  answer_help_or_version(argc, argv, title, program.usage);
  // Also where fatal ends the run: before any file is staged.
  std::atexit(leave_no_lock_file);
  platform::catch_interrupts();
  print_banner(title);
  // An empty argument (a shell variable left unset) names nothing either.
  if (argc < 2 || argv[1][0] == '\0') {
    const Word name = program_name(title);
    fatal(
        "\nError: This program accepts a 'file name' or 'ALL' as argument."
        "\nHint : See '%.*s --help'.\n",
        name.length, name.start);
  }
  // A path too long for the buffer is only named, never opened.
  const bool path = std::strchr(argv[1], '/') != nullptr;
  if (!path && std::strlen(argv[1]) >= ARGUMENT_SIZE) {
    std::memcpy(argument_buffer, argv[1], ARGUMENT_SIZE - 1);
    fatal("\nError: The argument '%s...' is longer than %zu characters.\n",
          shown(argument_buffer).text, ARGUMENT_SIZE - 1);
  }
  std::snprintf(argument_buffer, sizeof argument_buffer, "%s", argv[1]);
  // One name per run (a shell's * hands over many): the first is taken, the
  // rest are named, and the run ends with status 2.
  if (argc == 3)
    print_file_error(
        "\nError: '%s' is not taken: the programs take one name per run (use "
        "ALL, or a loop).",
        shown(argv[2]).text);
  else if (argc == 4)
    print_file_error(
        "\nError: '%s' and the argument after it are not taken: the programs "
        "take one name per run (use ALL, or a loop).",
        shown(argv[2]).text);
  else if (argc > 4)
    print_file_error(
        "\nError: '%s' and the %d arguments after it are not taken: the "
        "programs take one name per run (use ALL, or a loop).",
        shown(argv[2]).text, argc - 3);
  // Said before the folder is looked at: a user who named the file from
  // another folder learns that first, also where this one may not be
  // written.
  if (path) refuse_path(argv[1], title);
  take_turn_in_folder();
  stop_if_interrupted(end);
  const bool register_found = platform::file_exists(REGISTER_FILE);
  register_load();
  stop_if_interrupted(end);
  const char* last_name = nullptr;
  const bool all_run = std::strcmp(argument_buffer, "ALL") == 0 ||
                       std::strcmp(argument_buffer, "all") == 0;
  if (all_run) {
    for (std::int16_t i = 0;
         i < REGISTER_SLOTS && !holds_end_mark(register_table[i]); ++i) {
      Entry entry;
      serve(program, ready_registered_entry(i, entry), entry);
      last_name = register_table[i].file_name;
      stop_if_interrupted_after(end, register_table[i].file_name,
                                end.after_last_file != nullptr);
    }
  } else {
    // Someone who typed an option, or ALL in other letters, gets told once
    // the name has had the treatment of any file name; whether such a file
    // exists is asked before the operation can make or move one.
    char typed_hint[256] = "";
    const bool mistyped = hint_for_mistyped(argument_buffer, title, typed_hint);
    EntryReady ready = EntryReady::refused;
    if (!path)
      ready = serve_typed_name(program, argument_buffer,
                               mistyped ? typed_hint : nullptr);
    last_name = argument_buffer;
    // Where it answered "not present in the Register", it was said there.
    if (mistyped && (ready != EntryReady::not_registered ||
                     program.not_registered_hint == nullptr))
      print_error("%s", typed_hint);
    stop_if_interrupted_after(end, argument_buffer,
                              end.after_last_file != nullptr);
  }
  // The files done take their names (TALVO01's end step places its own, with
  // the register's save); where one cannot, the run stops as after a fault,
  // and what that placing left was let go of, so nothing is placed twice.
  if (end.after_last_file != nullptr && !end.after_last_file())
    end_stopped_run(end);
  if (end.place_files != nullptr && !end.place_files()) end_stopped_run(end);
  if (end.after_last_file == nullptr && last_name != nullptr)
    stop_if_interrupted_after(end, last_name, false);
  stop_if_interrupted(end);
  // An ALL run that did nothing says why.
  if (all_run && last_name == nullptr) {
    if (register_found)
      print_error(
          "\nHint : No file is registered in this folder: '%s' holds no "
          "entry.",
          REGISTER_FILE);
    else
      print_error(
          "\nHint : No file is registered in this folder: there is no '%s'.",
          REGISTER_FILE);
  }
  if (all_run && end.after_all_run != nullptr) {
    end.after_all_run();
    // The files are done, but a run stopped while it looked for its hints
    // must not end as if it had not been.
    if (last_name != nullptr) stop_if_interrupted_after(end, last_name, false);
    stop_if_interrupted(end);
  }
  print_out("\n");
  platform::exit_process(some_file_skipped() ? 2 : 0);
}
