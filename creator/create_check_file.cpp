#include "creator/create_check_file.h"

#include <cstdio>
#include <cstring>

#include "common/block_io.h"
#include "common/console.h"
#include "common/digest.h"
#include "common/digest_file.h"
#include "common/entry.h"
#include "common/file_names.h"
#include "common/folder_trust.h"
#include "common/platform/platform.h"
#include "common/register.h"
#include "common/replacement.h"
#include "common/signature.h"
#include "common/signed_runs.h"
#include "common/stop.h"

namespace {

constexpr std::size_t MAX_NAME = NAME_WIDTH;
static_assert(MAX_NAME == 12, "the refusal's text names the width");

// The writers' chunks and the digests' states are large: one of each for
// the run, in static storage rather than on the stack.
struct SnapshotBuffers {
  BlockWriter check;
  BlockWriter digests;
  DigestStream check_digest;
  DigestStream snapshot_digest;
};
SnapshotBuffers buffers;

// The check file and the digest file are renewed together or not at all.
struct Renewal {
  Replacement check;
  Replacement digests;
};

void abandon(Renewal& renewal) {
  abandon_replacement(renewal.check);
  abandon_replacement(renewal.digests);
}

// The files of a run wait, written in full, for one durability barrier that
// serves them all; only then do they take their names, in the order of the
// run. A new entry's take them only with the register that holds it.
struct Staged {
  char name[sizeof RegisterEntry{}.file_name];
  char check_file_name[WORKING_NAME_SIZE];
  char digest_file_name[WORKING_NAME_SIZE];
  bool had_check_file;
  bool had_digest_file;
  bool added;  // the entry is new in this run
  char results_file_name[WORKING_NAME_SIZE];
  Renewal renewal;
  std::int16_t index;  // the entry's slot
  bool pending;        // not yet placed or given up
};
// Those staged so far, in the order of the run; the slot after them is the
// current file's work's until its files are staged.
struct StagedFiles {
  Staged at[REGISTER_SLOTS];
  std::size_t count = 0;
};
StagedFiles staged;

// How a message about a check or digest file this run does not renew ends:
// the earlier one stays, or there was none and none is made; and a name this
// run was adding is not added, as the register is not saved with it. subject
// nullptr: the message named the file already ("it").
struct LeftAsItWas {
  char text[96];
};
LeftAsItWas left_as_it_was(const char* subject, bool existed,
                           const Staged& stage) {
  LeftAsItWas out{};
  int n = 0;
  if (subject == nullptr)
    n = std::snprintf(out.text, sizeof out.text, "%s",
                      existed ? "it is left as it was" : "it is not made");
  else
    n = std::snprintf(out.text, sizeof out.text,
                      existed ? "'%s' is left as it was" : "no '%s' is made",
                      subject);
  if (stage.added && n > 0 && static_cast<std::size_t>(n) < sizeof out.text)
    std::snprintf(out.text + n, sizeof out.text - static_cast<std::size_t>(n),
                  ", and '%s' is not added to the Register", stage.name);
  return out;
}

// Places the pending staged files of new entries (added) or of the others,
// one barrier for them all, in the order of the run; placed gets those that
// took their names, whose old contents are still held. false: one could
// not (said on the error stream); it and those after it are left as they
// were.
bool place_staged(bool added, Replacement** placed, std::size_t& placed_count) {
  Staged* of[REGISTER_SLOTS];
  Replacement* files[2 * REGISTER_SLOTS];
  std::size_t count = 0;
  for (std::size_t i = 0; i < staged.count; ++i) {
    if (!staged.at[i].pending || staged.at[i].added != added) continue;
    staged.at[i].pending = false;
    of[count] = &staged.at[i];
    files[2 * count] = &staged.at[i].renewal.check;
    files[2 * count + 1] = &staged.at[i].renewal.digests;
    ++count;
  }
  placed_count = 0;
  if (count == 0) return true;
  bool durable[2 * REGISTER_SLOTS];
  make_staged_durable(files, 2 * count, durable);
  bool all_placed = true;
  std::size_t placed_files = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Staged& s = *of[i];
    const char* unsynced = !durable[2 * i]       ? s.check_file_name
                           : !durable[2 * i + 1] ? s.digest_file_name
                                                 : nullptr;
    // The old digest file goes before the check file is renewed, and the
    // new one comes last: a run stopped between the steps leaves a check
    // file (old or new) alone, which the next extraction takes as one of
    // the old kind, never one beside a digest file of another snapshot.
    platform::Cause cause = platform::Cause::other;
    if (unsynced == nullptr) remove_target(s.renewal.digests);
    if (unsynced == nullptr && !place_replacement(s.renewal.check)) {
      unsynced = s.check_file_name;
      cause = s.renewal.check.cause;
    }
    if (unsynced == nullptr && !place_replacement(s.renewal.digests)) {
      const platform::Cause digest_cause = s.renewal.digests.cause;
      placed[placed_files++] = &s.renewal.check;
      if (digest_cause == platform::Cause::not_held) {
        abandon(s.renewal);
        print_file_error(
            "\nError: '%s' for '%s' is not renewed: its temporary was "
            "replaced by another run; '%s' is renewed without it.",
            s.digest_file_name, s.name, s.check_file_name);
        continue;
      }
      const char* fault = machine_fault(digest_cause);
      platform::sync_current_directory();
      print_error(
          "\nError: Cannot write file '%s' for '%s'%s%s; '%s' is renewed "
          "without it.\n",
          s.digest_file_name, s.name, fault != nullptr ? ": " : "",
          fault != nullptr ? fault : "", s.check_file_name);
      for (std::size_t j = i; j < count; ++j) abandon(of[j]->renewal);
      placed_count = placed_files;
      return false;
    }
    if (cause == platform::Cause::not_held) {
      // Another run's file under the temporary's name: left to it, and an
      // entry this run added goes again.
      abandon(s.renewal);
      if (s.added) register_take_back(s.index);
      print_file_error(
          "\nError: '%s' for '%s' is left as it was: its temporary was "
          "replaced by another run.",
          unsynced, s.name);
      continue;
    }
    if (unsynced != nullptr) {
      // The files placed before it keep their new names.
      if (placed_files > 0) platform::sync_current_directory();
      const bool existed =
          unsynced == s.check_file_name ? s.had_check_file : s.had_digest_file;
      const LeftAsItWas left = left_as_it_was(nullptr, existed, s);
      if (const char* fault = machine_fault(cause))
        print_error("\nError: Cannot write file '%s' for '%s': %s; %s.\n",
                    unsynced, s.name, fault, left.text);
      else
        print_error("\nError: Cannot write file '%s' for '%s'; %s.\n", unsynced,
                    s.name, left.text);
      for (std::size_t j = i; j < count; ++j) abandon(of[j]->renewal);
      all_placed = false;
      break;
    }
    // The results of change files made from the snapshot before.
    platform::remove_file(s.results_file_name);
    placed[placed_files++] = &s.renewal.check;
    placed[placed_files++] = &s.renewal.digests;
  }
  // The new names must last as the bytes do.
  if (placed_files > 0) platform::sync_current_directory();
  placed_count = placed_files;
  bool any_pending = false;
  for (std::size_t i = 0; i < staged.count; ++i)
    any_pending = any_pending || staged.at[i].pending;
  if (!any_pending) staged.count = 0;
  return all_placed;
}

// The staged files of entries the register on disk holds already.
bool place_registered() {
  Replacement* placed[2 * REGISTER_SLOTS];
  std::size_t placed_count = 0;
  const bool all_placed = place_staged(false, placed, placed_count);
  remove_old_contents(placed, placed_count);
  return all_placed;
}

}  // namespace

bool name_can_be_registered(const char* name) {
  const char* why = nullptr;
  const std::size_t length = std::strlen(name);
  if (holds_control_character(name))
    why = "holds a control character";
  else if (length > MAX_NAME)
    why = "is longer than 12 characters";
  else if (std::strncmp(name, END_MARK, sizeof END_MARK - 1) == 0)
    why = "begins with FFFFFFFF, the end mark of the Register,";
  else if (length > 0 && name[length - 1] == ' ')
    why = "ends in a blank, which the Register does not keep,";
  else if (in_working_name_space(name))
    why = "begins with VESKOR, kept for the tool set's own files,";
  if (why == nullptr) return true;
  print_file_error("\nError: '%s' %s and cannot be registered.",
                   shown(name).text, why);
  if (!holds_control_character(name)) {
    hint_working_file_of_entry(name);
    hint_name_too_long(name);
  }
  return false;
}

namespace {

// A register whose lines were taken out by hand leaves the slot's check name
// to a later entry; the user can type the line with a free one. Above the end
// mark: a line put after it (echo >>) is never read, and the next save drops
// it.
void hint_free_check_name(const char* name) {
  char check_name[CHECK_NAME_WIDTH + 1];
  if (!free_check_name(check_name)) return;
  print_error(
      "\nHint : '%s' is free: add the line '%-*s%s' to '%s' above its last "
      "line '%s', and run TALVO01 %s again.",
      check_name, NAME_WIDTH, name, check_name, REGISTER_FILE, END_MARK, name);
}

// One file's work, from the open of the file until its check and digest
// files are staged: it holds what the work opens, and give_up lets go of it.
struct Snapshot {
  const char* name;
  Entry& entry;
  // The run's next staged slot: its names are this file's from fill_stage
  // on, and it takes the renewal once both files are staged.
  Staged& stage;
  platform::Stream* file = nullptr;  // nullptr once closed
  Renewal renewal{};
  bool renewing = false;  // the renewal's temporaries were begun
  bool reading = false;   // the workers read the file
  bool added = false;     // the entry is new in this run
  std::uint64_t file_length = 0;
  LeftAsItWas check_left{}, check_kept{}, digests_kept{};
  Stop stop{};
  char reason[256] = {};  // room for the longest text a stop says
};

// A name not in the register yet is registered, unless the check name of
// its slot is another entry's (lines of the register taken out by hand):
// refused before it is added, as an entry that could never be served would
// stay in the register for good.
bool register_new_entry(Snapshot& s) {
  if (s.entry.slot != -1) return true;
  // A full register ends the run here (fatal): only a name typed is new,
  // in a run that has staged nothing to place.
  std::int16_t slot = register_free_slot(s.name);
  char check_name[CHECK_NAME_WIDTH + 1];
  new_check_name(check_name, slot);
  std::int16_t owner = check_name_owner(check_name, slot);
  if (owner != -1)
    return stop_for(
        s, refuse,
        "'%s' cannot be registered: its check name '%s' is used by entry '%s'",
        s.name, check_name, shown(register_table[owner].file_name).text);
  set_entry_slot(s.entry, register_add(s.name));
  s.added = true;
  print_out("\n'%s' is added to the Register.", s.name);
  return true;
}

// The slot gets the file's names.
void fill_stage(Snapshot& s) {
  Staged& stage = s.stage;
  std::snprintf(stage.name, sizeof stage.name, "%s", s.name);
  std::memcpy(stage.check_file_name, s.entry.names.check,
              sizeof stage.check_file_name);
  std::memcpy(stage.digest_file_name, s.entry.names.digest,
              sizeof stage.digest_file_name);
  stage.added = s.added;
  std::memcpy(stage.results_file_name, s.entry.names.results,
              sizeof stage.results_file_name);
  stage.index = s.entry.slot;
  stage.pending = true;
}

// The slot gets what stood under the check and digest files' names, as the
// making of their temporaries found it, and the work the texts that say a
// file is not renewed.
void note_what_stood(Snapshot& s) {
  Staged& stage = s.stage;
  stage.had_check_file = s.renewal.check.target_existed;
  stage.had_digest_file = s.renewal.digests.target_existed;
  s.check_left =
      left_as_it_was(stage.check_file_name, stage.had_check_file, stage);
  s.check_kept = left_as_it_was(nullptr, stage.had_check_file, stage);
  s.digests_kept = left_as_it_was(nullptr, stage.had_digest_file, stage);
}

// The temporaries of the check and digest files, with the file's
// permissions: nobody may read what describes the file who may not read
// the file. Refused where something this run may not remove stands under a
// temporary's name (the reason is that name).
bool begin_renewal(Snapshot& s) {
  s.renewing = true;
  Replacement* failed = nullptr;
  if (!begin_replacement(s.renewal.check, s.stage.check_file_name, "wb",
                         platform::handle_of(s.file)))
    failed = &s.renewal.check;
  else if (!begin_replacement(s.renewal.digests, s.stage.digest_file_name, "wb",
                              platform::handle_of(s.file)))
    failed = &s.renewal.digests;
  if (failed == nullptr) {
    s.renewal.check.swap = true;
    s.renewal.digests.swap = true;
    note_what_stood(s);
    return true;
  }
  if (failed->cause == platform::Cause::name_taken)
    return refuse(s.stop, failed->temp_name);
  return stop_for(s, fault, "Cannot create/open file '%s'%s", failed->target,
                  cause_words(failed->cause, failed->target).text);
}

// A fault: the check (or digest) file cannot be written whole.
bool check_unwritable(Snapshot& s) {
  return stop_for(s, fault, "Cannot write file '%s' for '%s'; %s",
                  s.stage.check_file_name, s.name, s.check_kept.text);
}
bool digests_unwritable(Snapshot& s) {
  return stop_for(s, fault, "Cannot write file '%s' for '%s'; %s",
                  s.stage.digest_file_name, s.name, s.digests_kept.text);
}

// Reads the file through the workers and writes its signatures to the check
// file and its block digests to the digest file, the header's place left
// for stage_snapshot; the file is closed once read whole.
bool write_snapshot(Snapshot& s) {
  print_out("\nProcessing file '%s' ...  ", s.name);
  std::int16_t progress = 0;
  signed_runs_start(platform::handle_of(s.file), RunBytes::signatures_only);
  s.reading = true;
  writer_start(buffers.check, platform::handle_of(s.renewal.check.stream));
  writer_start(buffers.digests, platform::handle_of(s.renewal.digests.stream));
  digest_start(buffers.check_digest);
  digest_start(buffers.snapshot_digest);
  const std::uint8_t header[DIGEST_HEADER_SIZE] = {};
  write_bytes(buffers.digests, header);
  s.file_length = 0;
  for (;;) {
    const RunSignatures* signed_run = nullptr;
    std::span<const std::uint8_t> run = next_signed_run(signed_run);
    // Going on would leave a check file of a shorter file than the one on
    // disk.
    if (signed_runs_failed())
      return stop_for(s, fault, "Cannot read file '%s'; %s", s.name,
                      s.check_left.text);
    if (platform::interrupted())
      return stop_for(s, fault, "Interrupted while reading '%s'; %s", s.name,
                      s.check_left.text);
    if (run.empty()) {
      if (!signed_runs_saw_change()) break;
      return stop_for(s, refuse, "'%s' changed while it was read; %s", s.name,
                      s.check_left.text);
    }
    s.file_length += run.size();
    progress = spin_progress(progress, signed_run->count);
    std::span<const std::uint8_t> signatures{
        signed_run->records, signed_run->count * SIGNATURE_SIZE};
    std::span<const std::uint8_t> digests{
        signed_run->digest_entries, signed_run->count * BLOCK_DIGEST_SIZE};
    write_bytes(buffers.check, signatures);
    write_bytes(buffers.digests, digests);
    digest_add(buffers.check_digest, signatures);
    digest_add(buffers.snapshot_digest, digests);
    if (buffers.check.failed) return check_unwritable(s);
    if (buffers.digests.failed) return digests_unwritable(s);
  }
  signed_runs_stop();
  s.reading = false;
  platform::close_stream(s.file);
  s.file = nullptr;
  return true;
}

// The check file staged, then the digest file with its header, which is
// known only now.
bool stage_snapshot(Snapshot& s) {
  std::uint8_t header[DIGEST_HEADER_SIZE];
  encode_digest_header(
      DigestFileHeader{s.file_length, digest_result(buffers.check_digest),
                       digest_result(buffers.snapshot_digest)},
      header);
  if (!stage_replacement(s.renewal.check, &buffers.check))
    return check_unwritable(s);
  if (!writer_flush(buffers.digests) ||
      !platform::write_handle_at(platform::handle_of(s.renewal.digests.stream),
                                 header, static_cast<int>(sizeof header), 0) ||
      !stage_replacement(s.renewal.digests, nullptr))
    return digests_unwritable(s);
  return true;
}

// Lets go of what the work opened, each way out as it ends, and says why:
// what the file had stays, an entry this run added goes again. Returns the
// stop's kind; a fault is the driver's to end the run with.
Stop::Kind give_up(Snapshot& s) {
  if (s.stop.kind == Stop::Kind::fault) {
    if (s.renewing) abandon(s.renewal);
    // While the workers read the file it is left to the run's end, which
    // stops them first.
    if (!s.reading && s.file != nullptr) platform::close_stream(s.file);
    print_error("\nError: %s.\n", s.stop.reason);
    return Stop::Kind::fault;
  }
  if (!s.renewing) {
    // Refused before it was registered.
    print_file_error("\nError: %s.", s.stop.reason);
    hint_free_check_name(s.name);
    platform::close_stream(s.file);
    return Stop::Kind::refused;
  }
  abandon(s.renewal);
  if (!s.reading) {
    // Something else stands under a temporary's name.
    platform::close_stream(s.file);
    refuse_standing_temporary(s.stop.reason, s.name);
    if (s.added) register_take_back(s.entry.slot);
    return Stop::Kind::refused;
  }
  // The file changed while it was read.
  signed_runs_stop();
  platform::close_stream(s.file);
  if (s.added) register_take_back(s.entry.slot);
  print_file_error("\nError: %s.", s.stop.reason);
  return Stop::Kind::refused;
}

}  // namespace

Stop::Kind create_check_file(const Entry& ready) {
  // A name not in the register yet is registered below.
  Entry entry = ready;
  const char* name = entry.name;
  // The files staged so far first take their names where this one's would
  // hold descriptors the run's later files need; one that cannot (said) is
  // a fault.
  if (!may_stage(2) && !place_registered()) return Stop::Kind::fault;
  Snapshot s{name, entry, staged.at[staged.count]};
  s.file = platform::open_stream(name, "rb");
  if (s.file == nullptr) {
    if (said_out_of_handles(name)) return Stop::Kind::fault;
    if (!refuse_special_file(name))
      print_file_error("\nError: Cannot open file '%s'.", name);
    return Stop::Kind::refused;
  }
  if (!register_new_entry(s)) return give_up(s);
  fill_stage(s);
  if (!begin_renewal(s) || !write_snapshot(s) || !stage_snapshot(s))
    return give_up(s);
  s.stage.renewal = s.renewal;
  ++staged.count;
  return Stop::Kind::none;
}

bool place_check_files() {
  // A new entry's files wait for the register (finish_registration); where
  // the run ended before it, they go.
  for (std::size_t i = 0; i < staged.count; ++i) {
    if (!staged.at[i].pending || !staged.at[i].added) continue;
    abandon(staged.at[i].renewal);
    staged.at[i].pending = false;
  }
  return place_registered();
}

bool finish_registration() {
  if (!place_registered()) return false;
  const char* adding[REGISTER_SLOTS];
  std::size_t adding_count = 0;
  for (std::size_t i = 0; i < staged.count; ++i)
    if (staged.at[i].pending && staged.at[i].added)
      adding[adding_count++] = staged.at[i].name;
  // A run that registered nothing leaves a folder without a register so.
  if (adding_count == 0 && !platform::file_exists(REGISTER_FILE)) return true;
  Replacement* placed[2 * REGISTER_SLOTS];
  std::size_t placed_count = 0;
  if (!place_staged(true, placed, placed_count)) {
    take_back_placed(placed, placed_count);
    return false;
  }
  const RegisterSave saved = register_save();
  if (saved != RegisterSave::saved) {
    // The register on disk does not hold the new entries: their files go,
    // and what stood under those names before comes back.
    take_back_placed(placed, placed_count);
    if (saved == RegisterSave::failed) return false;
    for (std::size_t i = 0; i < adding_count; ++i)
      print_error("\nHint : '%s' is not added to the Register.",
                  shown(adding[i]).text);
    return true;
  }
  remove_old_contents(placed, placed_count);
  return true;
}
