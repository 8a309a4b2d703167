#include "applier/apply_changes.h"
#include "common/driver.h"
#include "common/entry.h"

int main(int argc, char** argv) {
  run_driver(
      argc, argv, "       TALVO03 - Apply Changes",
      "Usage: TALVO03 NAME | ALL\n"
      "Rebuilds the copy NAME from its contents and the change file "
      "VESKORnn.CHG\n"
      "that TALVO02 wrote; the contents before go to VESKORnn.OLD, "
      "which must not\n"
      "exist yet. ALL (or all) does so for every registered file. "
      "--help and\n"
      "--version work alone; there are no other options.\n"
      "Manual: man TALVO03; the road of a file: man talvo.\n",
      apply_changes,
      RunEnd{place_rebuilt_files, nullptr, hint_change_files_of_no_entry});
}
