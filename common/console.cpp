#include "common/console.h"

#include <cstdarg>

#include "common/platform/platform.h"

void print_out(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  platform::write_text_v(platform::standard_output(), format, arguments);
  va_end(arguments);
}

void print_error(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  platform::write_text_v(platform::standard_error(), format, arguments);
  va_end(arguments);
}

void fatal(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  platform::write_text_v(platform::standard_error(), format, arguments);
  va_end(arguments);
  platform::exit_process(1);
}

namespace {
constexpr char STARS[] =
    "*******************************************************************"
    "************";
static_assert(sizeof STARS - 1 == 79);
}  // namespace

void print_banner(const char* title) {
  print_out("\n%s", STARS);
  print_out("\n                 %.36s", title);
  print_out("\n        Orvandel Version 1.00 Beta");
  print_out("\n                   (c) 2026 The Orvandel developers");
  print_out("\n%s\n", STARS);
}

std::int16_t spin_progress(std::int16_t state) {
  static constexpr char MARKS[] = {'|', '/', '-', '\\', '|'};
  if (state < 0 || state > 4) return state;
  print_out("\b%c", MARKS[state]);
  return static_cast<std::int16_t>(state == 4 ? 0 : state + 1);
}
