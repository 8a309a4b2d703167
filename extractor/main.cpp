/*
 * Describes the extracting program to the shared driver: its texts, extract_changes as the
 * operation, and place_change_files as the first of three run-end entries, the other two left
 * null.
 */
#include "common/driver.h"
#include "extractor/extract_changes.h"

// Nothing is returned here, so if run_driver comes back the exit status is 0; another status has
// to be set inside that call. The designated initializers must stay in the order in which Program
// declares its members.
int main(int argc, char** argv) {
  run_driver(
      argc, argv,
      Program{
          .title = "     TALVO02 - Extract Changes",
          .usage = "Usage: TALVO02 NAME | ALL\n"
                   "Compares the registered file NAME with its check file and "
                   "writes the change\n"
                   "file VESKORnn.CHG: the blocks that changed, for TALVO03 "
                   "where the copy lives.\n"
                   "ALL (or all) does so for every registered file. --help and "
                   "--version work\n"
                   "alone; there are no other options.\n"
                   "Manual: man TALVO02; the road of a file: man talvo.\n",
          .not_registered_hint =
              "\nHint : Add the file to the Register using TALVO01 program.",
          .name_may_be_taken = nullptr,
          .operation = extract_changes,
          .end = RunEnd{place_change_files, nullptr, nullptr}});
}
