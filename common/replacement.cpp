#include "common/replacement.h"

bool begin_replacement(Replacement& replacement, const char* target,
                       const char* mode) {
  replacement.target = target;
  replacement.stream = platform::create_temporary(
      target, mode, replacement.temp_name, sizeof replacement.temp_name);
  return replacement.stream != nullptr;
}

void abandon_replacement(Replacement& replacement) {
  if (replacement.stream == nullptr) return;
  platform::close_stream(replacement.stream);
  replacement.stream = nullptr;
  platform::remove_file(replacement.temp_name);
}

bool commit_replacement(Replacement& replacement, BlockWriter* writer) {
  bool ok = writer == nullptr || writer_flush(*writer);
  ok = ok && platform::sync_stream(replacement.stream);
  ok = platform::close_stream(replacement.stream) && ok;
  replacement.stream = nullptr;
  ok = ok && platform::replace_file(replacement.temp_name, replacement.target);
  if (!ok) platform::remove_file(replacement.temp_name);
  return ok;
}
