#pragma once

#include "common/platform/platform.h"

// Whether what stands under a name of the folder may be trusted: no special
// file in a regular file's place, and in a folder others may write, nothing
// another user put there before its owner's run.

// A name that exists but is no regular file (a symbolic link, a directory,
// a FIFO, a device) is refused for its file with a message naming it; the
// programs never read or write through it. True: refused.
bool refuse_special_file(const char* name);

// In a folder that others may write but whose sticky bit keeps them from
// replacing what is there (like /tmp), anyone may have put a working file
// there before its owner's run made one: one that belongs to neither the
// user who runs the program nor the owner of the file name is refused for
// that file, with a message naming it and its owner. The user root is no
// exception. True: refused.
bool refuse_planted_file(platform::Handle working, const char* working_name,
                         const char* name);

// A temporary name of the tool set (for the file name, or for the folder
// where name is nullptr) that this run could not take: what stands there
// is refused with a message naming it, as no regular file, as another
// user's planted file, or, where this run does not hold the folder's lock,
// as what another run may be writing. Its file is left as it was.
void refuse_standing_temporary(const char* temp_name, const char* name);

// The same for a file of the whole folder (VESKOR.REG, the lock file),
// which must belong to the user who runs the program or to the folder's
// owner: nothing could be trusted after it, so the run ends (fatal), before
// any file is staged.
void refuse_planted_folder_file(platform::Handle working,
                                const char* working_name);
