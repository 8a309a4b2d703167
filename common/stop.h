#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Why the work on one file ends early, for the operation's top to say: the
// file refused (what is wrong is its own; the run goes on and ends with
// status 2) or a fault of the machine (the run ends with status 1).
struct Stop {
  enum class Kind : std::uint8_t { none, refused, fault };
  Kind kind = Kind::none;
  const char* reason = nullptr;  // static text, or a buffer of the work's own
};

// Both fill in stop and return false, for the caller to pass on.
inline bool refuse(Stop& stop, const char* reason) {
  stop = Stop{Stop::Kind::refused, reason};
  return false;
}
inline bool fault(Stop& stop, const char* reason) {
  stop = Stop{Stop::Kind::fault, reason};
  return false;
}

// The same for a work record that holds its Stop and a buffer for the
// reason (stop, reason): the reason formatted, kind refuse or fault.
template <typename Work>
[[gnu::format(printf, 3, 4)]] bool stop_for(Work& work,
                                            bool (*kind)(Stop&, const char*),
                                            const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(work.reason, sizeof work.reason, format, arguments);
  va_end(arguments);
  return kind(work.stop, work.reason);
}
