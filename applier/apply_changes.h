#pragma once

#include <cstdint>

// Moves name to its old file and rebuilds it from the old file and its
// change file. A damaged change file or a failing read or write ends the run
// with the file restored as it was.
void apply_changes(std::int16_t from_register, const char* name,
                   std::int16_t index);
