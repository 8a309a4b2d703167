// The real platform layer, with exit_process renamed so that a definition of
// our own can throw instead of ending the process.

#define exit_process real_exit_process
#include "common/platform/platform_posix.cpp"  // the real layer, renamed
#undef exit_process

#include <initializer_list>

#include "tests/fuzz/platform_fuzz.h"

namespace platform {

[[noreturn]] void exit_process(int status);

void exit_process(int status) {
  prepare_console();
  flush_output(&out_stream);
  throw platform_fuzz::ProcessExit{status};
}

}  // namespace platform

namespace platform_fuzz {

void reset() {
  using namespace platform;
  prepare_console();
  for (Stream& s : stream_pool) {
    if (s.in_use) ::close(s.fd);
    s = Stream{};
  }
  static const bool keep_console = std::getenv("TALVO_FUZZ_CONSOLE") != nullptr;
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (Stream* s : {&out_stream, &err_stream}) {
    s->held = 0;
    s->next = 0;
    s->failed = false;
    s->terminal = false;
    if (!keep_console && null_fd >= 0) s->fd = null_fd;
  }
}

int open_streams() {
  int count = 0;
  for (const platform::Stream& s : platform::stream_pool)
    if (s.in_use) ++count;
  return count;
}

}  // namespace platform_fuzz
