#pragma once

#include <cstddef>

#include "common/block_io.h"
#include "common/platform/platform.h"

// A file written in full under a temporary name beside its target and put in
// the target's place only once it is complete, so a failed run leaves the
// previous file as it was.
struct Replacement {
  platform::Stream* stream = nullptr;
  const char* target = nullptr;
  char temp_name[40] = {};
  bool pending = false;  // the temporary exists and has not taken its place
  bool target_existed = false;  // when the temporary was made
  // Set by the caller: where the target is a regular file, placing swaps
  // the names, and the temporary's name then holds the old contents until
  // remove_old_contents (holds_old), which comes once the new name is
  // durable. For working files whose old contents have no other name; a
  // held temporary swaps too, to prove what took the name.
  bool swap = false;
  bool holds_old = false;
  // Where remove_target kept them, the target's old contents: freed when
  // this is closed, with the old contents of the others (remove_old_contents).
  platform::Handle kept{-1};
  // The temporary once written, held open until it takes the target's name
  // or goes: while it is held, no other file can have its device and inode,
  // so they prove that its name still holds what this run wrote.
  platform::Handle held{-1};
  // Why the temporary could not be created or take the target's name:
  // Cause::name_taken, something this run may not remove stands under its
  // name; Cause::not_held, another took the name meanwhile, and what is
  // there now is left alone.
  platform::Cause cause = platform::Cause::other;
};

// How messages name a fault of the machine behind cause: "no space left on
// the device", "too many open files"; nullptr for any other cause.
const char* machine_fault(platform::Cause cause);
// What follows "Cannot open file 'T'" when a working file T could not be
// made: ": " and the fault of the machine, or a hint naming the permission
// missing, or nothing for any other cause.
struct CauseWords {
  char text[96];
};
CauseWords cause_words(platform::Cause cause, const char* target);
// Where the latest call failed for want of descriptors, a fault of the
// machine, not of the file: says so, naming the file that could not be
// opened, and returns true, for the caller to end the run with. Called at
// once after the failed open.
bool said_out_of_handles(const char* name);

// false: the temporary could not be created (cause says why). It gets the
// permission bits of the open file like where given (see
// platform::create_temporary).
bool begin_replacement(Replacement& replacement, const char* target,
                       const char* mode,
                       platform::Handle like = platform::Handle{-1});
// Drops the temporary (or the old contents it holds once placed); the target
// stays as it is.
void abandon_replacement(Replacement& replacement);
// Writes out the writer (when given), makes the data durable, closes and
// renames over the target. false: something failed, and the temporary is gone.
bool commit_replacement(Replacement& replacement, BlockWriter* writer);
// The first half of commit_replacement without making the data durable, for
// files that make_staged_durable makes durable all together later, and that
// place_replacement then puts in their targets' places. The temporary stays
// open (held) until then.
bool stage_replacement(Replacement& replacement, BlockWriter* writer);
// Takes the written temporary of the open stream for a staged replacement
// of target, as stage_replacement does: the temporary is held open until it
// takes its name. false: the writes or the close failed, and the temporary
// is gone.
bool stage_written(Replacement& replacement, const char* target,
                   platform::Stream* stream, const char* temp_name);
// true while count more staged temporaries may be held open beside those
// that are: a run whose staged files would take the descriptors its later
// files need places them first.
bool may_stage(std::size_t count);
// Makes the temporaries of staged replacements durable at once, through the
// files they hold open: their waits overlap, so the disk serves them
// together. durable[i] tells for each.
void make_staged_durable(Replacement* const* staged, std::size_t count,
                         bool* durable);
// Puts the temporary in the target's place, once its name is proven to hold
// what this run wrote; false: it failed (cause says why), the target is as
// it was and the temporary is gone, or left to whoever put another file
// under its name.
bool place_replacement(Replacement& replacement);
// Removes the target's name ahead of placing, for a replacement whose target
// must be gone before it comes: where removals wait on the disk, its contents
// are kept and freed later with the old contents, off this thread. false:
// nothing could be removed.
bool remove_target(Replacement& replacement);
// Removes the old contents that placed replacements hold, several at a time,
// and closes what they keep.
void remove_old_contents(Replacement* const* placed, std::size_t count);
// Undoes placed replacements whose old contents are still held: each target
// gets its old contents back, or goes where it had none.
void take_back_placed(Replacement* const* placed, std::size_t count);
// The most replacements one run stages: two files for each register slot.
inline constexpr std::size_t MAX_STAGED = 200;

// Makes the staged replacements durable at once, then puts them in their
// targets' places in order, up to the first that cannot be made durable or
// placed: its temporary and those of the ones after it go, their targets
// stay as they were; the old contents of those placed are removed. The
// files come in groups of group, each group's files placed all or none: a
// group where one's temporary's name another took meanwhile (cause
// Cause::not_held) is passed over, every target of it as it was. Returns
// the index of the one that failed, or count. count is at most MAX_STAGED.
std::size_t place_staged_in_order(Replacement* const* staged, std::size_t count,
                                  std::size_t group);
