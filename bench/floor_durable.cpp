// The least a durable replacement of small files costs, the calls alone:
// for each NAME:BYTES a temporary beside NAME gets BYTES bytes; all are made
// durable at once, several threads waiting together; each then takes its
// name in order (the names swap, so the old contents are removed after);
// the folder is made durable; the old contents go, several at a time.
// Nothing is read or signed. bench/run.sh sets TALVO01 ALL over small files
// against it, on the same disk. Run in the folder of the files. Threads pay
// where the syncs wait on a disk; on a RAM disk, where they return at once,
// one thread (-j1) is the least.
//
//   talvo_floor_durable [-jTHREADS] NAME:BYTES...   status 0, or 1 when a
//                                                   call failed

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/platform/platform.h"

namespace {

inline constexpr std::size_t MAX_FILES = 256;
inline constexpr std::size_t NAME_SIZE = 64;
inline constexpr std::size_t MAX_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_THREADS = 16;

struct Staged {
  char target[NAME_SIZE];
  char temp_name[NAME_SIZE];
  std::size_t bytes;
  platform::Handle handle;
  bool durable;
  bool holds_old;
};
Staged files[MAX_FILES];
std::uint8_t contents[MAX_BYTES];

// Runs work(i) for every i below count on up to threads threads.
template <typename Work>
void at_once(std::size_t count, std::size_t threads, Work work) {
  std::atomic<std::size_t> next{0};
  std::thread pool[MAX_THREADS];
  if (threads > count) threads = count;
  // The calling thread is one of them.
  for (std::size_t t = 1; t < threads; ++t)
    pool[t] = std::thread([&] {
      for (std::size_t i = next++; i < count; i = next++) work(i);
    });
  for (std::size_t i = next++; i < count; i = next++) work(i);
  for (std::size_t t = 1; t < threads; ++t) pool[t].join();
}

bool failed(const char* what, const char* name) {
  platform::write_text(platform::standard_error(), "cannot %s %s\n", what,
                       name);
  return false;
}

bool parse(std::size_t count, char** words) {
  for (std::size_t i = 0; i < count; ++i) {
    const char* colon = std::strrchr(words[i], ':');
    const std::size_t length =
        colon == nullptr ? 0 : static_cast<std::size_t>(colon - words[i]);
    char* end = nullptr;
    const unsigned long long bytes =
        colon == nullptr ? 0 : std::strtoull(colon + 1, &end, 10);
    if (length == 0 || length >= NAME_SIZE || end == nullptr || *end != '\0' ||
        bytes > MAX_BYTES)
      return failed("read", words[i]);
    std::memcpy(files[i].target, words[i], length);
    files[i].target[length] = '\0';
    files[i].bytes = static_cast<std::size_t>(bytes);
  }
  return true;
}

bool write_temporaries(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    Staged& f = files[i];
    platform::Stream* stream = platform::create_temporary(
        f.target, "wb", f.temp_name, sizeof f.temp_name);
    if (stream == nullptr) return failed("create a temporary for", f.target);
    f.handle = platform::release_stream(stream);
    const int bytes = static_cast<int>(f.bytes);
    if (f.handle.fd < 0 ||
        platform::write_handle(f.handle, contents, bytes) != bytes)
      return failed("write", f.temp_name);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = MAX_THREADS;
  int first = 1;
  if (argc > 1 && std::strncmp(argv[1], "-j", 2) == 0) {
    threads = std::strtoul(argv[1] + 2, nullptr, 10);
    first = 2;
  }
  const std::size_t count = static_cast<std::size_t>(argc - first);
  if (count == 0 || count > MAX_FILES || threads < 1 || threads > MAX_THREADS) {
    platform::write_text(platform::standard_error(),
                         "usage: talvo_floor_durable [-j1..%zu] NAME:BYTES... "
                         "(at most %zu)\n",
                         MAX_THREADS, MAX_FILES);
    return 1;
  }
  std::memset(contents, 0x5A, sizeof contents);
  if (!parse(count, argv + first) || !write_temporaries(count)) return 1;
  // Every file's bytes are on their way before any sync waits.
  for (std::size_t i = 0; i < count; ++i)
    platform::start_writeback(files[i].handle, 0, 0);
  at_once(count, threads, [](std::size_t i) {
    files[i].durable = platform::sync_handle(files[i].handle);
    platform::close_handle(files[i].handle);
  });
  for (std::size_t i = 0; i < count; ++i) {
    Staged& f = files[i];
    if (!f.durable ||
        !platform::replace_file(f.temp_name, f.target, &f.holds_old)) {
      failed(f.durable ? "rename" : "sync", f.temp_name);
      return 1;
    }
  }
  if (!platform::sync_current_directory()) {
    failed("sync", ".");
    return 1;
  }
  std::atomic<bool> removed{true};
  at_once(count, threads < 8 ? threads : 8, [&removed](std::size_t i) {
    if (files[i].holds_old && !platform::remove_file(files[i].temp_name))
      removed = false;
  });
  return removed ? 0 : 1;
}
