#pragma once

#include <cstdint>

// Registers name when it is new and writes its check file: one signature per
// block. Ends the run when the check file cannot be written whole.
void create_check_file(std::int16_t from_register, const char* name,
                       std::int16_t index);

// The check and digest files written so far wait for this: made durable with
// one barrier, they take their names in the order of the run. false: one of
// them could not; it is named on the error stream, and it and those after it
// are left as they were.
bool place_check_files();
