#include "common/driver.h"

#include <cstring>

#include "common/console.h"
#include "common/platform/platform.h"
#include "common/register.h"

namespace {
constexpr std::size_t ARGUMENT_SIZE = 32;
char argument_buffer[ARGUMENT_SIZE];

// Between steps, a signal ends the run before the next one starts; inside a
// file the operation itself looks and cleans up.
void stop_if_interrupted() {
  if (platform::interrupted()) fatal("\nError: Interrupted.\n");
}
}  // namespace

void run_driver(int argc, char** argv, const char* title,
                PerFileOperation operation, void (*after_last_file)()) {
  platform::catch_interrupts();
  print_banner(title);
  if (argc < 2)
    fatal(
        "\nError: This program accepts a 'file name' or 'ALL' as argument.\n");
  if (std::strlen(argv[1]) >= ARGUMENT_SIZE)
    fatal("\nError: The argument '%.31s...' is longer than %zu characters.\n",
          argv[1], ARGUMENT_SIZE - 1);
  std::strcpy(argument_buffer, argv[1]);
  register_load();
  stop_if_interrupted();
  if (std::strcmp(argument_buffer, "ALL") == 0 ||
      std::strcmp(argument_buffer, "all") == 0) {
    for (std::int16_t i = 0;
         i < REGISTER_SLOTS && !holds_end_mark(register_table[i]); ++i) {
      operation(1, register_table[i].file_name, i);
      stop_if_interrupted();
    }
  } else {
    operation(0, argument_buffer, 0);
    stop_if_interrupted();
  }
  if (after_last_file != nullptr) after_last_file();
  stop_if_interrupted();
  print_out("\n");
  platform::exit_process(0);
}
