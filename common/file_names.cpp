#include "common/file_names.h"

#include <cstdio>
#include <cstring>

#include "common/platform/platform.h"

namespace {
// Puts text right-aligned in width (blanks before it) at out[at], as far as
// out has room before its NUL.
void put_aligned(char (&out)[WORKING_NAME_SIZE], std::size_t& at,
                 const char* text, std::size_t width) {
  const std::size_t length = std::strlen(text);
  for (std::size_t i = length; i < width && at + 1 < sizeof out; ++i)
    out[at++] = ' ';
  for (std::size_t i = 0; i < length && at + 1 < sizeof out; ++i)
    out[at++] = text[i];
}
}  // namespace

// As "%8s%4s" and cut to fit: an ALL run looks up every entry's check file
// name for each entry, which printf's machinery made a tenth of the run's
// own work.
void working_file_name(char (&out)[WORKING_NAME_SIZE], const char* check_name,
                       const char* extension) {
  std::size_t at = 0;
  put_aligned(out, at, check_name, 8);
  put_aligned(out, at, extension, 4);
  out[at] = '\0';
}

void working_names(WorkingNames& out, const char* check_name) {
  working_file_name(out.check, check_name, CHECK_EXTENSION);
  working_file_name(out.digest, check_name, DIGEST_EXTENSION);
  working_file_name(out.change, check_name, CHANGE_EXTENSION);
  working_file_name(out.old_file, check_name, OLD_EXTENSION);
  working_file_name(out.new_file, check_name, NEW_EXTENSION);
  working_file_name(out.results, check_name, RESULTS_EXTENSION);
}

bool is_tool_set_check_name(const char* check_name) {
  return std::strncmp(check_name, "VESKOR", 6) == 0 && check_name[6] >= '0' &&
         check_name[6] <= '9' && check_name[7] >= '0' && check_name[7] <= '9' &&
         check_name[8] == '\0';
}

bool in_working_name_space(const char* name) {
  const char* rest = name[0] == '.' ? name + 1 : name;
  for (const char* own = "VESKOR"; *own != '\0'; ++own, ++rest)
    if ((*rest & ~0x20) != *own) return false;
  return true;
}

bool same_name_but_case(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (*a == *b) continue;
    const char upper_a = *a >= 'a' && *a <= 'z' ? *a - 'a' + 'A' : *a;
    const char upper_b = *b >= 'a' && *b <= 'z' ? *b - 'a' + 'A' : *b;
    if (upper_a != upper_b) return false;
  }
  return *a == *b;
}

namespace {
struct OtherCase {
  const char* name;
  char (&found)[WORKING_NAME_SIZE];
  bool seen;
};

bool look_for_other_case(const char* name, void* context) {
  OtherCase& search = *static_cast<OtherCase*>(context);
  if (std::strcmp(name, search.name) == 0 ||
      !same_name_but_case(name, search.name))
    return true;
  std::snprintf(search.found, sizeof search.found, "%s", name);
  search.seen = true;
  return false;
}
}  // namespace

CaseSearch name_in_other_case(const char* name,
                              char (&found)[WORKING_NAME_SIZE]) {
  if (std::strlen(name) >= sizeof found || platform::file_exists(name))
    return CaseSearch::none;
  OtherCase search{name, found, false};
  // Not seen for want of descriptors is not known to be missing.
  if (!platform::list_directory(look_for_other_case, &search) &&
      platform::last_cause() == platform::Cause::no_handles)
    return CaseSearch::no_handles;
  return search.seen ? CaseSearch::found : CaseSearch::none;
}
