#include "common/replacement.h"

#include <atomic>
#include <cassert>
#include <latch>
#include <thread>

namespace {
// Staged temporaries held open, and how many may be: the run's later files
// need descriptors of their own.
std::atomic<std::size_t> held_open{0};

void let_go_of_staged(Replacement& replacement) {
  if (replacement.staged.fd < 0) return;
  platform::close_handle(replacement.staged);
  replacement.staged = platform::Handle{-1};
  --held_open;
}
}  // namespace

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
  let_go_of_staged(replacement);
  if (replacement.pending || replacement.holds_old)
    platform::remove_file(replacement.temp_name);
  replacement.pending = false;
  replacement.holds_old = false;
}

namespace {
constexpr std::size_t MAX_THREADS = 16;

// Runs body on count threads (at most 16), of which this is one: calls that
// wait on the file system overlap, and it serves them together.
template <typename Body>
void on_threads(std::size_t count, Body body) {
  if (count > MAX_THREADS) count = MAX_THREADS;
  std::thread threads[MAX_THREADS];
  for (std::size_t i = 1; i < count; ++i) threads[i] = std::thread(body);
  body();
  for (std::size_t i = 1; i < count; ++i) threads[i].join();
}

// Runs work(i) for every i below count, per_thread of them to a thread.
template <typename Work>
void at_once(std::size_t count, std::size_t per_thread, Work work) {
  std::atomic<std::size_t> next{0};
  on_threads((count + per_thread - 1) / per_thread, [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  });
}

// Writes out the writer (when given), makes the data durable where asked and
// closes the temporary. false: something failed, and the temporary is gone.
bool close_written(Replacement& replacement, BlockWriter* writer,
                   bool durable = false) {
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
  // Past what may be held open, a temporary is closed, and synced by name.
  static const std::size_t may_hold = platform::handles_to_spare();
  if (held_open >= may_hold) return close_written(replacement, writer);
  const bool written = writer == nullptr || writer_flush(*writer);
  replacement.staged = platform::release_stream(replacement.stream);
  replacement.stream = nullptr;
  if (replacement.staged.fd >= 0) ++held_open;
  if (written && replacement.staged.fd >= 0) return true;
  abandon_replacement(replacement);
  return false;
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
  if (count == 0) return;
  std::atomic<std::size_t> next_written{0};
  std::atomic<std::size_t> next_synced{0};
  const std::size_t threads = count < MAX_THREADS ? count : MAX_THREADS;
  std::latch all_written(static_cast<std::ptrdiff_t>(threads));
  on_threads(threads, [&] {
    // Every file's bytes are sent to the disk before any sync waits: the
    // syncs then find them under way and wait for them together.
    for (std::size_t i = next_written++; i < count; i = next_written++)
      if (staged[i]->staged.fd >= 0)
        platform::start_writeback(staged[i]->staged, 0, 0);
    all_written.arrive_and_wait();
    for (std::size_t i = next_synced++; i < count; i = next_synced++) {
      Replacement& replacement = *staged[i];
      if (replacement.staged.fd < 0) {
        durable[i] = platform::sync_file(replacement.temp_name);
        continue;
      }
      durable[i] = platform::sync_handle(replacement.staged);
      let_go_of_staged(replacement);
    }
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
