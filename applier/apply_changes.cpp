#include "applier/apply_changes.h"

#include <cstdio>
#include <cstring>

#include "applier/apply_records.h"
#include "applier/rebuild.h"
#include "common/block_io.h"
#include "common/change_file.h"
#include "common/console.h"
#include "common/digest.h"
#include "common/entry.h"
#include "common/file_names.h"
#include "common/folder_trust.h"
#include "common/platform/platform.h"
#include "common/register.h"
#include "common/replacement.h"
#include "common/stop.h"

namespace {

ApplierBuffers buffers;

// The rebuilt files of a run wait, written in full and checked, for one
// durability barrier that serves them all; only then do they take their
// names, in the order of the run. Until then each file keeps its own
// contents under its name.
struct Staged {
  char name[sizeof RegisterEntry{}.file_name];
  char change_file_name[WORKING_NAME_SIZE];
  char old_file_name[WORKING_NAME_SIZE];
  bool linked;
  platform::FileState started;
  Replacement rebuilt;  // its temporary is VESKORnn.NEW
};
// Those staged so far, in the order of the run.
struct StagedFiles {
  Staged at[REGISTER_SLOTS];
  std::size_t count = 0;
};
StagedFiles staged;

// After "Cannot rename": the causes found, each with its way out.
void hint_rename_refused(const char* name, const char* old_file_name) {
  const bool old_left = platform::file_exists(old_file_name);
  // Only a run without the folder's lock keeps a second name.
  if (old_left && platform::same_file(name, old_file_name))
    print_error(
        "\nHint : '%s' is a second name of '%s' (a hard link): another run "
        "may be applying to it; remove it if none is.",
        old_file_name, name);
  else if (old_left)
    print_error(
        "\nHint : '%s' is left from an earlier apply: remove or move it away, "
        "then apply again.",
        old_file_name);
  if (!platform::file_exists(name))
    print_error(
        "\nHint : '%s' does not exist here: put the copy back, or copy the "
        "whole file from the other side.",
        name);
  else if (!old_left && !platform::may_write_current_directory())
    print_error("\nHint : There is no permission to write in this folder.");
}

// Opens the change file, which must be a regular file of this user's.
// false: said why; none is here (no change, the Stop's kind none), it is
// refused (kind refused), or no descriptor is to be had (kind fault).
bool open_change_file(Rebuild& rebuild) {
  const char* name = rebuild.entry.name;
  const auto& change_file_name = rebuild.entry.names.change;
  rebuild.change = platform::open_stream(change_file_name, "rb");
  if (rebuild.change == nullptr) {
    if (said_out_of_handles(change_file_name)) return fault(rebuild, nullptr);
    char other_case[WORKING_NAME_SIZE];
    if (refuse_special_file(change_file_name)) return refuse(rebuild, nullptr);
    const CaseSearch search = name_in_other_case(change_file_name, other_case);
    if (search == CaseSearch::no_handles) {
      print_error("\nError: Cannot list this folder: too many open files.\n");
      return fault(rebuild, nullptr);
    }
    if (search == CaseSearch::found) {
      // Carried by a mail program or a stick that changed its letter case:
      // there is a change, and it is not applied.
      print_file_error(
          "\nError: The change file of '%s' is here only as '%s': rename it "
          "to '%s' to apply it.",
          name, other_case, change_file_name);
      return refuse(rebuild, nullptr);
    }
    print_error("\nCannot open file '%s'. No change for '%s'.",
                change_file_name, name);
    return false;
  }
  if (refuse_planted_file(platform::handle_of(rebuild.change), change_file_name,
                          name))
    return refuse(rebuild, nullptr);
  return true;
}

// Whether an earlier rebuild of this run is staged for name (a register
// with the name twice).
bool is_staged(const char* name) {
  for (std::size_t i = 0; i < staged.count; ++i)
    if (std::strcmp(staged.at[i].name, name) == 0) return true;
  return false;
}

// A run without second names that stopped between its two renames left the
// contents before in the old file and the new ones in their temporary, and
// nothing under the file's name. true: that is so, and it was said.
bool tell_unfinished_placing(const Entry& entry) {
  const char* name = entry.name;
  const char* old_file_name = entry.names.old_file;
  const char* new_file_name = entry.names.new_file;
  if (platform::file_exists(name) || !platform::file_exists(old_file_name) ||
      !platform::file_exists(new_file_name))
    return false;
  print_file_error(
      "\nError: A run that gave '%s' its new contents was stopped: they are "
      "whole in '%s', and the contents before are in '%s'.",
      name, new_file_name, old_file_name);
  print_error(
      "\nHint : Rename '%s' to '%s' to finish it, or '%s' to '%s' to go "
      "back.",
      new_file_name, name, old_file_name, name);
  return true;
}

// A copy that holds what the change file makes already is left as it is:
// applied again, or where it was made.
void hint_already_new(const Entry& entry) {
  print_error(
      "\nHint : '%s' already holds what '%s' makes; it is left as it was.",
      entry.name, entry.names.change);
}

// Whether the file holds the contents a sealed change file makes (same),
// read once to its end; not also where either cannot be read. false: no
// descriptor is to be had, a fault, said.
bool holds_new_contents(Rebuild& rebuild, bool& same) {
  const char* name = rebuild.entry.name;
  same = false;
  ChangeSeal seal{};
  if (read_seal_place(platform::handle_of(rebuild.change), seal) !=
      SealPlace::sealed)
    return true;
  platform::Stream* file = platform::open_stream(name, "rb");
  if (file == nullptr) {
    if (said_out_of_handles(name)) return fault(rebuild, nullptr);
    return true;
  }
  unsigned long long length = 0;
  same = platform::file_length(platform::handle_of(file), length) &&
         length == seal.new_length;
  if (same) {
    BlockReader& reader = rebuild.io.old_reader;
    reader_start(reader, platform::handle_of(file));
    DigestStream& stream = rebuild.io.new_digest;  // free between rebuilds
    digest_start(stream);
    std::uint64_t read = 0;
    for (;;) {
      std::span<const std::uint8_t> run =
          view_units(reader, BLOCK_SIZE, IO_CHUNK / BLOCK_SIZE);
      if (reader.failed || run.empty()) break;
      digest_add_blocks(stream, run, BLOCK_SIZE);
      read += run.size();
    }
    same = !reader.failed && read == seal.new_length &&
           digest_result(stream) == seal.new_digest;
  }
  platform::close_stream(file);
  return true;
}

// An old file that is a second name of the file (left by a run of this
// order that was stopped, or made by hand) holds nothing the file does
// not, and goes, as does a temporary beside it; but only for the run that
// holds the folder's lock, since another run may be at work on them. true:
// so it was.
bool clear_second_name(const Entry& entry) {
  const char* name = entry.name;
  const char* old_file_name = entry.names.old_file;
  const char* new_file_name = entry.names.new_file;
  if (!platform::directory_lock_held() ||
      !platform::same_file(name, old_file_name) ||
      !platform::remove_file(old_file_name))
    return false;
  if (platform::file_exists(new_file_name) &&
      !platform::is_special_file(new_file_name) &&
      platform::remove_file(new_file_name))
    print_error(
        "\nHint : '%s' was a second name of '%s' (a hard link), and '%s' a "
        "temporary of an earlier run; they held nothing else and are removed.",
        old_file_name, name, new_file_name);
  else
    print_error(
        "\nHint : '%s' was a second name of '%s' (a hard link); it held "
        "nothing else and is removed.",
        old_file_name, name);
  return true;
}

// Makes the second name, or where the file system has none makes sure the
// old file's name is free. false: said (a Stop without its reason), nothing
// changed; refused, or a fault where no new name fits (the disk is full).
bool set_old_file_aside(Rebuild& rebuild) {
  const char* name = rebuild.entry.name;
  const char* old_file_name = rebuild.entry.names.old_file;
  // Its old file could be made, but not removed again, nor the file
  // replaced: refused before anything is made.
  if (!platform::may_replace(name)) {
    print_file_error(
        "\nError: '%s' cannot be applied to '%s': only its owner may replace "
        "it in this folder. The file is left as it was.",
        rebuild.entry.names.change, name);
    return refuse(rebuild, nullptr);
  }
  platform::LinkResult link = platform::link_no_replace(name, old_file_name);
  if (link == platform::LinkResult::refused && clear_second_name(rebuild.entry))
    link = platform::link_no_replace(name, old_file_name);
  rebuild.linked = link == platform::LinkResult::made;
  if (rebuild.linked) return true;
  // Where no new name fits, neither would the rebuilt file.
  if (link == platform::LinkResult::no_room) {
    if (const char* why = machine_fault(platform::last_cause()))
      print_error("\nError: Cannot create/open file '%s': %s.\n", name, why);
    else
      print_error("\nError: Cannot create/open file '%s'.\n", name);
    return fault(rebuild, nullptr);
  }
  if (link == platform::LinkResult::unsupported &&
      platform::file_exists(name) && !platform::file_exists(old_file_name))
    return true;
  print_file_error("\nError: Cannot rename file '%s' to '%s'.", name,
                   old_file_name);
  hint_rename_refused(name, old_file_name);
  return refuse(rebuild, nullptr);
}

// Opens the contents before: the old file, or without a second name the
// file under its own name, which keeps them until the rebuild is complete.
// false: it cannot be opened; the rebuild was let go of, then the refusal
// said, or the fault where no descriptor is to be had.
bool open_old_contents(Rebuild& rebuild) {
  const char* name = rebuild.entry.name;
  const char* old_contents =
      rebuild.linked ? rebuild.entry.names.old_file : name;
  rebuild.old_file = platform::open_stream(old_contents, "rb");
  if (rebuild.old_file != nullptr &&
      platform::file_state(platform::handle_of(rebuild.old_file),
                           rebuild.started))
    return true;
  const platform::Cause cause = platform::last_cause();
  // The second name goes; the file never lost its own.
  let_go(rebuild);
  if (cause == platform::Cause::no_handles) {
    print_error("\nError: Cannot open file '%s': too many open files.\n",
                old_contents);
    return fault(rebuild, nullptr);
  }
  print_file_error("\nError: Cannot open file '%s'.", old_contents);
  print_error("\nHint : '%s' is left as it was.", name);
  return refuse(rebuild, nullptr);
}

// Makes the temporary the rebuilt contents are written to. false: the
// rebuild was let go of, then it was said: another file stands under its
// name (refused), or the machine gives none (a fault: no room, no
// descriptor).
bool create_new_file(Rebuild& rebuild) {
  const char* name = rebuild.entry.name;
  rebuild.new_file = platform::create_rebuilt(rebuild.entry.names.new_file);
  if (rebuild.new_file != nullptr) return true;
  const platform::Cause cause = platform::last_cause();
  let_go(rebuild);
  if (cause == platform::Cause::name_taken) {
    refuse_standing_temporary(rebuild.entry.names.new_file, name);
    print_error("\nHint : '%s' is left as it was.", name);
    return refuse(rebuild, nullptr);
  }
  if (const char* why = machine_fault(cause))
    print_error("\nError: Cannot create/open file '%s': %s.\n", name, why);
  else
    print_error("\nError: Cannot create/open file '%s'.\n", name);
  return fault(rebuild, nullptr);
}

// The rebuilt contents wait among the staged files for their name; the
// second name stays with them. false: rebuild.stop holds the fault that
// kept them from it.
bool stage_rebuilt(Rebuild& rebuild) {
  const Entry& entry = rebuild.entry;
  Staged& stage = staged.at[staged.count];
  std::snprintf(stage.name, sizeof stage.name, "%s", entry.name);
  // Taken over by the stage, which lets go of it on a failure.
  platform::Stream* new_file = rebuild.new_file;
  rebuild.new_file = nullptr;
  if (!stage_written(stage.rebuilt, stage.name, new_file,
                     entry.names.new_file)) {
    const char* fault = machine_fault(stage.rebuilt.cause);
    rebuild.stop =
        Stop{Stop::Kind::fault, fault != nullptr ? fault : UNWRITABLE};
    return false;
  }
  ++staged.count;
  stage.linked = rebuild.linked;
  rebuild.linked = false;
  let_go(rebuild);
  std::memcpy(stage.change_file_name, entry.names.change,
              sizeof entry.names.change);
  std::memcpy(stage.old_file_name, entry.names.old_file,
              sizeof entry.names.old_file);
  stage.started = rebuild.started;
  return true;
}

}  // namespace

Stop::Kind apply_changes(const Entry& entry) {
  const char* name = entry.name;
  if (refuse_special_file(name)) return Stop::Kind::refused;
  Rebuild rebuild{entry, buffers};
  if (!open_change_file(rebuild)) return give_up(rebuild);
  // A register with the name twice: the earlier rebuild takes the name
  // first, as this one starts from what is under it; one that cannot (said)
  // is a fault.
  if (is_staged(name) && !place_rebuilt_files()) {
    let_go(rebuild);
    return Stop::Kind::fault;
  }
  if (tell_unfinished_placing(entry)) return give_up(rebuild);
  // The old file of the apply that gave the copy these contents may still
  // be there: nothing is to be set aside then.
  if (platform::file_exists(entry.names.old_file)) {
    bool already_new = false;
    if (!holds_new_contents(rebuild, already_new)) return give_up(rebuild);
    if (already_new) {
      let_go(rebuild);
      print_out("\nProcessing file '%s' ...  ", name);
      hint_already_new(entry);
      return Stop::Kind::none;
    }
  }
  if (!set_old_file_aside(rebuild) || !open_old_contents(rebuild))
    return give_up(rebuild);
  // The rebuilt files staged so far first take their names where this one
  // would hold a descriptor the run's later files need.
  if (!may_stage(1) && !place_rebuilt_files()) {
    let_go(rebuild);
    return Stop::Kind::fault;
  }
  if (!create_new_file(rebuild)) return give_up(rebuild);
  print_out("\nProcessing file '%s' ...  ", name);
  if (!rebuild_contents(rebuild)) return give_up(rebuild);
  if (rebuild.already_new) {
    let_go(rebuild);
    hint_already_new(entry);
    return Stop::Kind::none;
  }
  if (!stage_rebuilt(rebuild)) return give_up(rebuild);  // a fault
  return Stop::Kind::none;
}

namespace {

// The name must still hold the file the rebuild started from: one saved
// over it meanwhile (an editor writes a new file and renames it over) keeps
// what it holds now. false: refused and said; this run's files for it are
// gone.
bool still_the_file(Staged& stage) {
  platform::FileState now;
  if (platform::name_state(stage.name, now) &&
      platform::same_file_state(now, stage.started))
    return true;
  abandon_replacement(stage.rebuilt);
  if (stage.linked) platform::remove_file(stage.old_file_name);
  print_file_error(
      "\nError: '%s' cannot be applied to '%s': the file was changed while it "
      "was rebuilt. It keeps what it holds now.",
      stage.change_file_name, stage.name);
  return false;
}

// Another run put a file of its own under the rebuilt file's temporary
// name: what it holds now is that run's, and is left to it.
void refuse_temporary_taken(Staged& stage) {
  abandon_replacement(stage.rebuilt);
  if (stage.linked) platform::remove_file(stage.old_file_name);
  print_file_error(
      "\nError: '%s' cannot be applied to '%s': its temporary '%s' was "
      "replaced by another run. The file is left as it was.",
      stage.change_file_name, stage.name, stage.rebuilt.temp_name);
}

// Gives the rebuilt contents the file's name. With a second name that is
// one rename over the file; without, the file moves to its old file (never
// replacing one) and the rebuilt contents take the name it freed. false: a
// fault of the machine, said; the file is left as it was.
bool place_one(Staged& stage) {
  platform::Cause cause = platform::Cause::other;
  if (stage.linked) {
    if (place_replacement(stage.rebuilt)) return true;
    cause = stage.rebuilt.cause;
    if (cause == platform::Cause::not_held) {
      refuse_temporary_taken(stage);
      return true;
    }
  } else {
    if (!platform::rename_no_replace(stage.name, stage.old_file_name)) {
      cause = platform::last_cause();
      abandon_replacement(stage.rebuilt);
      if (const char* fault = machine_fault(cause)) {
        print_error("\nError: Cannot rename file '%s' to '%s': %s.\n",
                    stage.name, stage.old_file_name, fault);
        return false;
      }
      print_file_error("\nError: Cannot rename file '%s' to '%s'.", stage.name,
                       stage.old_file_name);
      hint_rename_refused(stage.name, stage.old_file_name);
      return true;
    }
    // From here on the temporary may hold the only new contents: abandoning
    // it only lets go of it.
    stage.rebuilt.pending = false;
    if (platform::rename_no_replace(stage.rebuilt.temp_name, stage.name,
                                    stage.rebuilt.held)) {
      abandon_replacement(stage.rebuilt);
      return true;
    }
    cause = platform::last_cause();
    if (!platform::rename_no_replace(stage.old_file_name, stage.name)) {
      abandon_replacement(stage.rebuilt);
      print_error(
          "\nError: '%s' cannot be applied to '%s': %s. Its contents before "
          "are in '%s', the new ones in '%s'.\n",
          stage.change_file_name, stage.name, UNWRITABLE, stage.old_file_name,
          stage.rebuilt.temp_name);
      return false;
    }
    if (cause == platform::Cause::not_held) {
      refuse_temporary_taken(stage);
      return true;
    }
    platform::remove_file(stage.rebuilt.temp_name, stage.rebuilt.held);
    abandon_replacement(stage.rebuilt);
  }
  if (stage.linked) platform::remove_file(stage.old_file_name);
  const char* fault = machine_fault(cause);
  print_error(
      "\nError: '%s' cannot be applied to '%s': %s. The file is left as it "
      "was.\n",
      stage.change_file_name, stage.name,
      fault != nullptr ? fault : UNWRITABLE);
  return false;
}

}  // namespace

bool place_rebuilt_files() {
  Replacement* files[REGISTER_SLOTS] = {};
  bool durable[REGISTER_SLOTS] = {};
  for (std::size_t i = 0; i < staged.count; ++i)
    files[i] = &staged.at[i].rebuilt;
  const std::size_t count = staged.count;
  staged.count = 0;
  make_staged_durable(files, count, durable);
  std::size_t failed = 0;
  for (; failed < count; ++failed) {
    Staged& stage = staged.at[failed];
    if (!durable[failed]) {
      print_error(
          "\nError: '%s' cannot be applied to '%s': %s. The file is left as "
          "it was.\n",
          stage.change_file_name, stage.name, UNWRITABLE);
      if (stage.linked) platform::remove_file(stage.old_file_name);
      break;
    }
    if (!still_the_file(stage)) continue;
    if (!place_one(stage)) break;
  }
  // The names given must last as the bytes do; only then do the old
  // contents the temporaries took go.
  if (count > 0) platform::sync_current_directory();
  remove_old_contents(files, failed);
  if (failed == count) return true;
  // It and the files after it keep their names and contents; the files
  // this run made for them go.
  abandon_replacement(staged.at[failed].rebuilt);
  for (std::size_t j = failed + 1; j < count; ++j) {
    abandon_replacement(staged.at[j].rebuilt);
    if (staged.at[j].linked) platform::remove_file(staged.at[j].old_file_name);
  }
  return false;
}
