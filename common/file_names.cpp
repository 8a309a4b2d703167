#include "common/file_names.h"

#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/register.h"

void working_file_name(char (&out)[WORKING_NAME_SIZE], const char* check_name,
                       const char* extension) {
  std::snprintf(out, sizeof out, "%8s%4s", check_name, extension);
}

bool entry_is_local(std::int16_t index) {
  const RegisterEntry& entry = register_table[index];
  if (std::strchr(entry.file_name, '/') == nullptr &&
      std::strchr(entry.check_name, '/') == nullptr)
    return true;
  print_error(
      "\nError: Register entry '%s' with check name '%s' is refused: its "
      "files must lie in the current directory.",
      entry.file_name, entry.check_name);
  return false;
}
