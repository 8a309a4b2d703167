/*
 * Hands the shared driver the texts and callbacks that make it the registering program: a check on
 * new names, the work per entry, and the steps that put staged files in place.
 */
#include "common/driver.h"
#include "creator/create_check_file.h"

// Nothing is returned here, so coming back from run_driver means status 0; a failing status must
// be set inside it. The designated initializers have to follow the order in which Program declares
// its fields.
int main(int argc, char** argv) {
  run_driver(
      argc, argv,
      Program{.title = "TALVO01 - Register & Create CHK File",
              .usage =
                  "Usage: TALVO01 NAME | ALL\n"
                  "Registers the file NAME of the current directory in "
                  "VESKOR.REG and writes\n"
                  "its check file VESKORnn.CHK and digest file VESKORnn.SUM, "
                  "the snapshot TALVO02\n"
                  "compares with. ALL (or all) does so for every registered "
                  "file. --help and\n"
                  "--version work alone; there are no other options.\n"
                  "Manual: man TALVO01; the road of a file: man talvo.\n",
              // A name not registered yet is registered.
              .not_registered_hint = nullptr,
              .name_may_be_taken = name_can_be_registered,
              .operation = create_check_file,
              .end = RunEnd{place_check_files, finish_registration, nullptr}});
}
