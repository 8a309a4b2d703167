#include "common/driver.h"
#include "creator/create_check_file.h"

int main(int argc, char** argv) {
  run_driver(argc, argv, "TALVO01 - Register & Create CHK File",
             "Usage: TALVO01 NAME | ALL\n"
             "Registers the file NAME of the current directory in VESKOR.REG "
             "and writes\n"
             "its check file VESKORnn.CHK, the snapshot TALVO02 compares "
             "with. ALL (or all)\n"
             "does so for every registered file. --help and --version work "
             "alone; there\n"
             "are no other options.\n"
             "Manual: man TALVO01; the road of a file: man talvo.\n",
             create_check_file, finish_check_files);
}
