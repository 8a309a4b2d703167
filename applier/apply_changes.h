#pragma once

#include <cstdint>

// Moves name to its old file and rebuilds it from the old file and its
// change file. A damaged change file or a failing read or write ends the run
// with the file restored as it was.
void apply_changes(std::int16_t from_register, const char* name,
                   std::int16_t index);

// The rebuilt files of the run so far wait for this: made durable with one
// barrier, they take their names in the order of the run. false: one of them
// could not; it is named on the error stream, and it and those after it are
// left as they were.
bool place_rebuilt_files();
