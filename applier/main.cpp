#include "applier/apply_changes.h"
#include "common/driver.h"
#include "common/entry.h"

int main(int argc, char** argv) {
  run_driver(
      argc, argv,
      Program{.title = "       TALVO03 - Apply Changes",
              .usage =
                  "Usage: TALVO03 NAME | ALL\n"
                  "Rebuilds the copy NAME from its contents and the change "
                  "file VESKORnn.CHG\n"
                  "that TALVO02 wrote; the contents before go to "
                  "VESKORnn.OLD, which must not\n"
                  "exist yet. ALL (or all) does so for every registered file. "
                  "--help and\n"
                  "--version work alone; there are no other options.\n"
                  "Manual: man TALVO03; the road of a file: man talvo.\n",
              // TALVO01 is not run on this side: a register of its own here
              // would give the check names of the other side's files to others.
              .not_registered_hint =
                  "\nHint : The Register comes from the side where TALVO01 "
                  "registered the file: carry 'VESKOR.REG' here again from "
                  "there (do not run TALVO01 on this side).",
              .name_may_be_taken = nullptr,
              .operation = apply_changes,
              .end = RunEnd{place_rebuilt_files, nullptr,
                            hint_change_files_of_no_entry}});
}
