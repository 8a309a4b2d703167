#include "common/driver.h"
#include "extractor/extract_changes.h"

int main(int argc, char** argv) {
  run_driver(argc, argv, "     TALVO02 - Extract Changes", extract_changes,
             nullptr);
}
