#pragma once

#include "applier/rebuild.h"

// Writes the new contents into the temporary, record by record, from the
// change file and the old contents, and checks them against the change
// file's seal where it has one. false: rebuild.stop says why, or
// rebuild.changed that the copy changed while it was read. With
// rebuild.already_new the copy holds the new contents already, and the
// temporary is not to take its name.
bool rebuild_contents(Rebuild& rebuild);
