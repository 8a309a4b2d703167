#include "applier/apply_changes.h"
#include "common/driver.h"

int main(int argc, char** argv) {
  run_driver(argc, argv, "       TALVO03 - Apply Changes", apply_changes,
             nullptr);
}
