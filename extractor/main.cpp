/*
 * Gives the shared driver the extractor's texts and its two steps: extract_changes for a single
 * file, and place_change_files, which gives the written change files their names.
 */
#include "common/driver.h"
#include "extractor/extract_changes.h"

// Nothing is returned here, so coming back from run_driver means exit status 0; any other status
// must be set inside it.
int main(int argc, char** argv) {
  run_driver(argc, argv, "     TALVO02 - Extract Changes",
             "Usage: TALVO02 NAME | ALL\n"
             "Compares the registered file NAME with its check file and "
             "writes the change\n"
             "file VESKORnn.CHG: the blocks that changed, for TALVO03 where "
             "the copy lives.\n"
             "ALL (or all) does so for every registered file. --help and "
             "--version work\n"
             "alone; there are no other options.\n"
             "Manual: man TALVO02; the road of a file: man talvo.\n",
             extract_changes, RunEnd{place_change_files, nullptr, nullptr});
}
