#pragma once

#include "common/entry.h"
#include "common/stop.h"

// Rebuilds the entry's file from its contents and its change file under a
// temporary name, keeping the contents before as its old file. A change file
// that is damaged or does not fit the copy is refused for this file alone; a
// failing read or write is a fault, for the driver to end the run with.
// Either way the file is left as it was, and it was said; returns which.
Stop::Kind apply_changes(const Entry& entry);

// The rebuilt files of the run so far wait for this: made durable with one
// barrier, they take their names in the order of the run. false: one of them
// could not; it is named on the error stream, and it and those after it are
// left as they were.
bool place_rebuilt_files();
