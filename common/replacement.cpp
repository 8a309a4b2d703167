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
  if (replacement.pending || replacement.holds_old)
    platform::remove_file(replacement.temp_name);
  replacement.pending = false;
  replacement.holds_old = false;
}

namespace {
// Runs work(i) for every i below count, on up to 16 threads of which this is
// one: calls that wait on the file system overlap, and it serves them
// together.
template <typename Work>
void at_once(std::size_t count, std::size_t per_thread, Work work) {
  constexpr std::size_t MAX_THREADS = 16;
  std::atomic<std::size_t> next{0};
  auto some = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::size_t started = (count + per_thread - 1) / per_thread;
  if (started > MAX_THREADS) started = MAX_THREADS;
  std::thread threads[MAX_THREADS];
  for (std::size_t i = 1; i < started; ++i) threads[i] = std::thread(some);
  some();
  for (std::size_t i = 1; i < started; ++i) threads[i].join();
}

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
  abandon_replacement(replacement);  // the old contents go at once
  return true;
}

bool stage_replacement(Replacement& replacement, BlockWriter* writer) {
  return close_written(replacement, writer, false);
}

bool place_replacement(Replacement& replacement) {
  bool ok = platform::replace_file(
      replacement.temp_name, replacement.target,
      replacement.swap ? &replacement.holds_old : nullptr);
  if (!ok) platform::remove_file(replacement.temp_name);
  replacement.pending = false;
  return ok;
}

void remove_old_contents(Replacement* const* placed, std::size_t count) {
  at_once(count, 8, [&](std::size_t i) {
    if (!placed[i]->holds_old) return;
    platform::remove_file(placed[i]->temp_name);
    placed[i]->holds_old = false;
  });
}

void make_staged_durable(Replacement* const* staged, std::size_t count,
                         bool* durable) {
  at_once(count, 1, [&](std::size_t i) {
    durable[i] = platform::sync_file(staged[i]->temp_name);
  });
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
  remove_old_contents(staged, placed);
  return placed;
}
