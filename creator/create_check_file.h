#pragma once

#include "common/entry.h"
#include "common/stop.h"

// A name typed on the command line must fit the register and read back from
// it as typed (the driver refuses one of another folder). false: refused,
// and said.
bool name_can_be_registered(const char* name);

// Registers the entry's name when it is new (slot -1) and writes its check
// file: one signature per block. Returns how the work ended, said: a fault
// where the check file cannot be written whole, for the driver to end the
// run with.
Stop::Kind create_check_file(const Entry& entry);

// The check and digest files written so far for entries the register on disk
// holds wait for this: made durable with one barrier, they take their names
// in the order of the run. false: one of them could not; it is named on the
// error stream, and it and those after it are left as they were. Those of
// new entries that finish_registration did not place go.
bool place_check_files();

// The run's end: the staged check and digest files take their names, those
// of new entries last, then the register is saved; where that fails, the new
// entries' files are taken back and false (said) ends the run with status 1.
// Writes no register into a folder that has none where nothing was added.
bool finish_registration();
