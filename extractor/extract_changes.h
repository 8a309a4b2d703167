#pragma once

#include <cstdint>

// Compares name block by block with its check file, writes its change file
// and prints the result line; a file without change keeps no change file.
void extract_changes(std::int16_t from_register, const char* name,
                     std::int16_t index);
