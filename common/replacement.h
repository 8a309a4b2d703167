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
};

// false: the temporary could not be created. It gets the permission bits of
// the open file like where given (see platform::create_temporary).
bool begin_replacement(Replacement& replacement, const char* target,
                       const char* mode,
                       platform::Handle like = platform::Handle{-1});
// Drops the temporary; the target stays as it was.
void abandon_replacement(Replacement& replacement);
// Writes out the writer (when given), makes the data durable, closes and
// renames over the target. false: something failed, and the temporary is gone.
bool commit_replacement(Replacement& replacement, BlockWriter* writer);
// The first half of commit_replacement without making the data durable, for
// files that make_staged_durable makes durable all together later, and that
// place_replacement then puts in their targets' places.
bool stage_replacement(Replacement& replacement, BlockWriter* writer);
// Makes the temporaries of staged replacements durable at once: their waits
// overlap, so the file system commits them together. durable[i] tells for
// each.
void make_staged_durable(Replacement* const* staged, std::size_t count,
                         bool* durable);
bool place_replacement(Replacement& replacement);
// The most replacements one run stages: two files for each register slot.
inline constexpr std::size_t MAX_STAGED = 200;

// Makes the staged replacements durable at once, then puts them in their
// targets' places in order, up to the first that cannot be made durable or
// placed: its temporary and those of the ones after it go, their targets
// stay as they were. Returns the index of that one, or count. count is at
// most MAX_STAGED.
std::size_t place_staged_in_order(Replacement* const* staged,
                                  std::size_t count);
