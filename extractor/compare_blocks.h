#pragma once

#include "extractor/extraction.h"

// Reads the file's blocks through the signing workers, compares each with
// its stored signature (and digest, while the digest file serves), and
// writes a change record for each, then the one that ends the records.
// false: x.stop says why the work ends (the file changed while it was read,
// or a fault).
bool compare_file(Extraction& x);
