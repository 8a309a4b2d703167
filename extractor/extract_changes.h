#pragma once

#include "common/entry.h"
#include "common/stop.h"

// Compares the entry's file block by block with its check file, writes its
// change file and prints the result line; a file without change keeps no
// change file. Returns how the work ended, said: a fault (a failing read or
// write) is the driver's to end the run with.
Stop::Kind extract_changes(const Entry& entry);

// The change files written so far wait for this: made durable with one
// barrier, they take their names in the order of the run. false: one of them
// could not; it is named on the error stream, and it and those after it are
// left as they were.
bool place_change_files();
