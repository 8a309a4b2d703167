// The platform layer with faults on demand, for what real files cannot be
// made to do: TALVO_FAIL="close_stream:3,rename_no_replace:2" makes the 3rd
// call of close_stream and the 2nd of rename_no_replace fail (each counted
// from the start of the process). Everything else is the real layer.

#include <iterator>

#define open_stream real_open_stream
#define close_stream real_close_stream
#define rename_no_replace real_rename_no_replace
#define replace_file real_replace_file
#define read_handle real_read_handle
#define write_handle real_write_handle
#include "common/platform/platform_posix.cpp"  // the real layer, renamed
#undef open_stream
#undef close_stream
#undef rename_no_replace
#undef replace_file
#undef read_handle
#undef write_handle

namespace platform {

Stream* open_stream(const char* name, const char* mode);
bool close_stream(Stream* stream);
bool rename_no_replace(const char* from, const char* to);
bool replace_file(const char* from, const char* to);
int read_handle(Handle handle, void* buffer, int count);
int write_handle(Handle handle, const void* buffer, int count);

namespace {

// True when this call of the named operation is the one asked to fail.
bool fails_now(const char* operation) {
  static constexpr const char* OPERATIONS[] = {
      "open_stream",  "close_stream", "rename_no_replace",
      "replace_file", "read_handle",  "write_handle"};
  static long calls[std::size(OPERATIONS)] = {};
  const char* wanted = std::getenv("TALVO_FAIL");
  std::size_t which = 0;
  while (std::strcmp(OPERATIONS[which], operation) != 0) ++which;
  long call = ++calls[which];
  if (wanted == nullptr) return false;
  std::size_t length = std::strlen(operation);
  for (const char* at = wanted; (at = std::strstr(at, operation)) != nullptr;
       at += length) {
    if (at[length] == ':' && std::strtol(at + length + 1, nullptr, 10) == call)
      return true;
  }
  return false;
}

}  // namespace

Stream* open_stream(const char* name, const char* mode) {
  return fails_now("open_stream") ? nullptr : real_open_stream(name, mode);
}

bool close_stream(Stream* stream) {
  bool ok = real_close_stream(stream);
  return fails_now("close_stream") ? false : ok;
}

bool rename_no_replace(const char* from, const char* to) {
  return !fails_now("rename_no_replace") && real_rename_no_replace(from, to);
}

bool replace_file(const char* from, const char* to) {
  return !fails_now("replace_file") && real_replace_file(from, to);
}

int read_handle(Handle handle, void* buffer, int count) {
  return fails_now("read_handle") ? -1
                                  : real_read_handle(handle, buffer, count);
}

int write_handle(Handle handle, const void* buffer, int count) {
  return fails_now("write_handle") ? -1
                                   : real_write_handle(handle, buffer, count);
}

}  // namespace platform
