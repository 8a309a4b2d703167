#pragma once

#include <cstdint>

// Registers name when it is new and writes its check file: one signature per
// block. Ends the run when the check file cannot be written whole.
void create_check_file(std::int16_t from_register, const char* name,
                       std::int16_t index);

// After the last file: makes the run's check and digest files durable with
// one barrier, gives them their names, then saves the register. Ends the run
// when one of them cannot take its place.
void finish_check_files();
