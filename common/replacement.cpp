#include "common/replacement.h"

#include <atomic>
#include <cassert>
#include <thread>

bool begin_replacement(Replacement& replacement, const char* target,
                       const char* mode, platform::Handle like) {
  replacement.target = target;
  replacement.stream = platform::create_temporary(
      target, mode, replacement.temp_name, sizeof replacement.temp_name, like);
  replacement.pending = replacement.stream != nullptr;
  return replacement.pending;
}

void abandon_replacement(Replacement& replacement) {
  if (replacement.stream != nullptr) platform::close_stream(replacement.stream);
  replacement.stream = nullptr;
  if (replacement.pending) platform::remove_file(replacement.temp_name);
  replacement.pending = false;
}

namespace {
// Writes out the writer (when given), makes the data durable where asked and
// closes the temporary. false: something failed, and the temporary is gone.
bool close_written(Replacement& replacement, BlockWriter* writer,
                   bool durable) {
  bool ok = writer == nullptr || writer_flush(*writer);
  if (durable) ok = ok && platform::sync_stream(replacement.stream);
  ok = platform::close_stream(replacement.stream) && ok;
  replacement.stream = nullptr;
  if (!ok) abandon_replacement(replacement);
  return ok;
}
}  // namespace

bool commit_replacement(Replacement& replacement, BlockWriter* writer) {
  if (!close_written(replacement, writer, true) ||
      !place_replacement(replacement))
    return false;
  // The new name must last as the bytes do. Past the rename a failure
  // could no longer keep the old file, so it is not one.
  platform::sync_current_directory();
  return true;
}

bool stage_replacement(Replacement& replacement, BlockWriter* writer) {
  return close_written(replacement, writer, false);
}

bool place_replacement(Replacement& replacement) {
  bool ok = platform::replace_file(replacement.temp_name, replacement.target);
  if (!ok) platform::remove_file(replacement.temp_name);
  replacement.pending = false;
  return ok;
}

void make_staged_durable(Replacement* const* staged, std::size_t count,
                         bool* durable) {
  constexpr std::size_t MAX_SYNCERS = 16;
  std::atomic<std::size_t> next{0};
  auto sync_some = [&] {
    for (std::size_t i = next++; i < count; i = next++)
      durable[i] = platform::sync_file(staged[i]->temp_name);
  };
  std::thread syncers[MAX_SYNCERS];
  std::size_t started = count < MAX_SYNCERS ? count : MAX_SYNCERS;
  // This thread takes its share too.
  for (std::size_t i = 1; i < started; ++i) syncers[i] = std::thread(sync_some);
  sync_some();
  for (std::size_t i = 1; i < started; ++i) syncers[i].join();
}

std::size_t place_staged_in_order(Replacement* const* staged,
                                  std::size_t count) {
  assert(count <= MAX_STAGED);
  bool durable[MAX_STAGED];
  make_staged_durable(staged, count, durable);
  std::size_t placed = 0;
  while (placed < count && durable[placed] &&
         place_replacement(*staged[placed]))
    ++placed;
  for (std::size_t j = placed; j < count; ++j) abandon_replacement(*staged[j]);
  // The names given must last as the bytes do.
  if (placed > 0) platform::sync_current_directory();
  return placed;
}
