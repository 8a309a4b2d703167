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
  // Set by the caller: where the target is a regular file, placing swaps
  // the names, and the temporary's name then holds the old contents until
  // remove_old_contents (holds_old). For working files whose old contents
  // have no other name.
  bool swap = false;
  bool holds_old = false;
  // A staged temporary stays open until it is made durable.
  platform::Handle staged{-1};
};

// false: the temporary could not be created. It gets the permission bits of
// the open file like where given (see platform::create_temporary).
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
// open (staged) until then.
bool stage_replacement(Replacement& replacement, BlockWriter* writer);
// Makes the temporaries of staged replacements durable at once, through the
// files they hold open (by name where they hold none): their waits overlap,
// so the disk serves them together. durable[i] tells for each.
void make_staged_durable(Replacement* const* staged, std::size_t count,
                         bool* durable);
// Puts the temporary in the target's place; false: it failed, the target is
// as it was and the temporary is gone.
bool place_replacement(Replacement& replacement);
// Removes the old contents that placed replacements hold, several at a time.
void remove_old_contents(Replacement* const* placed, std::size_t count);
// The most replacements one run stages: two files for each register slot.
inline constexpr std::size_t MAX_STAGED = 200;

// Makes the staged replacements durable at once, then puts them in their
// targets' places in order, up to the first that cannot be made durable or
// placed: its temporary and those of the ones after it go, their targets
// stay as they were; the old contents of those placed are removed. Returns
// the index of that one, or count. count is at most MAX_STAGED.
std::size_t place_staged_in_order(Replacement* const* staged,
                                  std::size_t count);
