#include "common/driver.h"
#include "common/register.h"
#include "creator/create_check_file.h"

int main(int argc, char** argv) {
  run_driver(argc, argv, "TALVO01 - Register & Create CHK File",
             create_check_file, register_save);
}
