#include "common/replacement.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <latch>

#include "common/console.h"

namespace {
// Staged temporaries held open: the run's later files need descriptors of
// their own.
std::atomic<std::size_t> held_open{0};

void let_go_of_held(Replacement& replacement) {
  if (replacement.held.fd < 0) return;
  platform::close_handle(replacement.held);
  replacement.held = platform::Handle{-1};
  --held_open;
}

void let_go_of_kept(Replacement& replacement) {
  platform::close_handle(replacement.kept);
  replacement.kept = platform::Handle{-1};
}

// Removes the temporary where its name still holds what this run wrote;
// one whose file is no longer held open is removed only by the run that
// holds the folder's lock, as no other run then writes one.
void remove_own_temporary(Replacement& replacement) {
  const platform::Handle own = replacement.stream != nullptr
                                   ? platform::handle_of(replacement.stream)
                                   : replacement.held;
  if (own.fd >= 0 || platform::directory_lock_held())
    platform::remove_file(replacement.temp_name, own);
}
}  // namespace

const char* machine_fault(platform::Cause cause) {
  if (cause == platform::Cause::no_room) return "no space left on the device";
  if (cause == platform::Cause::no_handles) return "too many open files";
  return nullptr;
}

CauseWords cause_words(platform::Cause cause, const char* target) {
  CauseWords words{};
  if (const char* fault = machine_fault(cause))
    std::snprintf(words.text, sizeof words.text, ": %s", fault);
  else if (cause == platform::Cause::no_permission)
    std::snprintf(words.text, sizeof words.text,
                  ".\nHint : There is no permission to write '%s'", target);
  return words;
}

bool said_out_of_handles(const char* name) {
  if (platform::last_cause() != platform::Cause::no_handles) return false;
  print_error("\nError: Cannot open file '%s': too many open files.\n", name);
  return true;
}

bool begin_replacement(Replacement& replacement, const char* target,
                       const char* mode, platform::Handle like) {
  replacement.target = target;
  replacement.stream = platform::create_temporary(
      target, mode, replacement.temp_name, sizeof replacement.temp_name, like,
      &replacement.target_existed);
  if (replacement.stream == nullptr) replacement.cause = platform::last_cause();
  replacement.pending = replacement.stream != nullptr;
  return replacement.pending;
}

void abandon_replacement(Replacement& replacement) {
  if (replacement.pending)
    remove_own_temporary(replacement);
  else if (replacement.holds_old)
    platform::remove_file(replacement.temp_name);
  if (replacement.stream != nullptr) platform::close_stream(replacement.stream);
  replacement.stream = nullptr;
  let_go_of_held(replacement);
  let_go_of_kept(replacement);
  replacement.pending = false;
  replacement.holds_old = false;
}

bool may_stage(std::size_t count) {
  static const std::size_t may_hold = platform::handles_to_spare();
  return held_open + count <= may_hold;
}

namespace {
constexpr std::size_t MAX_THREADS = 16;

// Runs body on count threads (at most 16), of which this is one: calls that
// wait on the file system overlap, and it serves them together. Where fewer
// threads can be had, those there take the whole work; missing(n) is told
// of the n not started before body runs here.
template <typename Body, typename Missing>
void on_threads(std::size_t count, Body body, Missing missing) {
  if (count > MAX_THREADS) count = MAX_THREADS;
  platform::Thread threads[MAX_THREADS];
  auto run = [](void* argument) { (*static_cast<Body*>(argument))(); };
  std::size_t started = 1;
  while (started < count &&
         platform::start_thread(threads[started], run, &body))
    ++started;
  if (started < count) missing(count - started);
  body();
  for (std::size_t i = 1; i < started; ++i) platform::join_thread(threads[i]);
}

// A call that returns within this waited on no disk: the file system keeps
// its files in memory, and threads to overlap such calls cost more than the
// calls (on a RAM disk a run over 100 small files took a quarter longer).
constexpr long long QUICK_US = 50;
// The same for starting a file's write-back, which on a disk allocates and
// sends its blocks at once: tried first, so that on a disk no sync is ever
// tried alone.
constexpr long long QUICK_WRITEBACK_US = 10;
// Slower calls that show a disk: one alone may only have lost its core.
constexpr int SLOW_CALLS = 2;

// Fewer calls than this go to threads at once: on a disk the calls tried
// here one after another would cost as much as all of them overlapped (a
// large file's two syncs).
constexpr std::size_t TRIED_FROM = 8;

// Runs work(i) for i from next on, below count, on this thread while the
// calls return within QUICK_US. true: SLOW_CALLS took longer and some are
// left, or there are too few to try.
template <typename Work>
bool here_while_quick(std::atomic<std::size_t>& next, std::size_t count,
                      Work& work, long long quick_us = QUICK_US) {
  if (count < TRIED_FROM) return next < count;
  int slow = 0;
  for (std::size_t i = next++; i < count; i = next++) {
    const long long start = platform::monotonic_us();
    work(i);
    if (platform::monotonic_us() - start > quick_us && ++slow == SLOW_CALLS)
      return next < count;
  }
  return false;
}

// Runs work(i) for every i below count: here while the calls are quick,
// then per_thread of those left to a thread.
template <typename Work>
void at_once(std::size_t count, std::size_t per_thread, Work work) {
  std::atomic<std::size_t> next{0};
  if (!here_while_quick(next, count, work)) return;
  const std::size_t left = count - next;
  on_threads((left + per_thread - 1) / per_thread,
             [&] {
               for (std::size_t i = next++; i < count; i = next++) work(i);
             },
             [](std::size_t) {});
}

// Writes out the writer (when given), makes the data durable where asked and
// closes the temporary. false: something failed, and the temporary is gone.
bool close_written(Replacement& replacement, BlockWriter* writer,
                   bool durable = false) {
  bool ok = writer == nullptr || writer_flush(*writer);
  if (durable) ok = ok && platform::sync_stream(replacement.stream);
  ok = platform::close_stream(replacement.stream) && ok;
  replacement.stream = nullptr;
  if (!ok) {
    replacement.cause = platform::last_cause();
    abandon_replacement(replacement);
  }
  return ok;
}
}  // namespace

bool commit_replacement(Replacement& replacement, BlockWriter* writer) {
  // Held on past the close, to prove what the name holds when it is placed.
  replacement.held =
      platform::duplicate_handle(platform::handle_of(replacement.stream));
  if (replacement.held.fd < 0) {
    replacement.cause = platform::last_cause();
    abandon_replacement(replacement);
    return false;
  }
  ++held_open;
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
  const bool written = writer == nullptr || writer_flush(*writer);
  replacement.held = platform::release_stream(replacement.stream);
  replacement.stream = nullptr;
  if (replacement.held.fd >= 0) ++held_open;
  if (written && replacement.held.fd >= 0) return true;
  replacement.cause = platform::last_cause();
  abandon_replacement(replacement);
  return false;
}

bool stage_written(Replacement& replacement, const char* target,
                   platform::Stream* stream, const char* temp_name) {
  replacement = Replacement{};
  replacement.target = target;
  std::snprintf(replacement.temp_name, sizeof replacement.temp_name, "%s",
                temp_name);
  replacement.pending = true;
  // Held on past the close, which tells whether every write went out.
  replacement.held = platform::duplicate_handle(platform::handle_of(stream));
  if (replacement.held.fd >= 0)
    ++held_open;
  else
    replacement.cause = platform::last_cause();
  const bool closed = platform::close_stream(stream);
  if (closed && replacement.held.fd >= 0) return true;
  abandon_replacement(replacement);
  return false;
}

bool place_replacement(Replacement& replacement) {
  // A held temporary swaps names with the target to prove what took it; what
  // it then holds goes once the caller has made the new name durable.
  const bool swaps = replacement.swap || replacement.held.fd >= 0;
  bool ok = platform::replace_file(replacement.temp_name, replacement.target,
                                   swaps ? &replacement.holds_old : nullptr,
                                   replacement.held);
  if (!ok) {
    replacement.cause = platform::last_cause();
    if (replacement.cause != platform::Cause::not_held)
      remove_own_temporary(replacement);
  }
  let_go_of_held(replacement);
  replacement.pending = false;
  return ok;
}

bool remove_target(Replacement& replacement) {
  // On a disk that discards freed blocks a removal waits for it: once one
  // did, the others keep their contents, to be freed several at a time.
  static bool removals_wait = false;
  if (removals_wait)
    return platform::remove_file(replacement.target, platform::Handle{-1},
                                 &replacement.kept);
  const long long start = platform::monotonic_us();
  const bool removed = platform::remove_file(replacement.target);
  if (platform::monotonic_us() - start > QUICK_US) removals_wait = true;
  return removed;
}

void remove_old_contents(Replacement* const* placed, std::size_t count) {
  at_once(count, 8, [&](std::size_t i) {
    let_go_of_kept(*placed[i]);
    if (!placed[i]->holds_old) return;
    platform::remove_file(placed[i]->temp_name);
    placed[i]->holds_old = false;
  });
}

void take_back_placed(Replacement* const* placed, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    Replacement& replacement = *placed[i];
    if (replacement.holds_old) {
      bool new_at_temp = false;
      platform::replace_file(replacement.temp_name, replacement.target,
                             &new_at_temp);
      platform::remove_file(replacement.temp_name);
      replacement.holds_old = false;
    } else {
      platform::remove_file(replacement.target);
    }
    let_go_of_kept(replacement);
  }
  if (count > 0) platform::sync_current_directory();
}

void make_staged_durable(Replacement* const* staged, std::size_t count,
                         bool* durable) {
  if (count == 0) return;
  std::atomic<std::size_t> next_written{0};
  std::atomic<std::size_t> next_synced{0};
  auto write_back = [&](std::size_t i) {
    if (staged[i]->held.fd >= 0)
      platform::start_writeback(staged[i]->held, 0, 0);
  };
  // Each stays held until it takes its name.
  auto sync = [&](std::size_t i) {
    durable[i] =
        staged[i]->held.fd >= 0 && platform::sync_handle(staged[i]->held);
  };
  // Where neither the write-backs nor the syncs wait, all stay here.
  if (!here_while_quick(next_written, count, write_back, QUICK_WRITEBACK_US) &&
      !here_while_quick(next_synced, count, sync))
    return;
  const std::size_t left = count - next_synced;
  const std::size_t threads = left < MAX_THREADS ? left : MAX_THREADS;
  std::latch all_written(static_cast<std::ptrdiff_t>(threads));
  on_threads(
      threads,
      [&] {
        // Every file's bytes are sent to the disk before any sync waits: the
        // syncs then find them under way and wait for them together.
        for (std::size_t i = next_written++; i < count; i = next_written++)
          write_back(i);
        all_written.arrive_and_wait();
        for (std::size_t i = next_synced++; i < count; i = next_synced++)
          sync(i);
      },
      [&](std::size_t not_started) {
        all_written.count_down(static_cast<std::ptrdiff_t>(not_started));
      });
}

std::size_t place_staged_in_order(Replacement* const* staged, std::size_t count,
                                  std::size_t group) {
  assert(count <= MAX_STAGED && group > 0 && count % group == 0);
  bool durable[MAX_STAGED];
  make_staged_durable(staged, count, durable);
  std::size_t placed = 0;
  for (; placed < count && durable[placed]; ++placed) {
    if (place_replacement(*staged[placed])) continue;
    if (staged[placed]->cause != platform::Cause::not_held) break;
    // One whose name another took meanwhile is passed over with its whole
    // group: those of it placed take their old contents back, the rest go.
    const std::size_t first = placed - placed % group;
    take_back_placed(staged + first, placed - first);
    for (std::size_t j = placed + 1; j < first + group; ++j)
      abandon_replacement(*staged[j]);
    placed = first + group - 1;
  }
  for (std::size_t j = placed; j < count; ++j) abandon_replacement(*staged[j]);
  // The names given must last as the bytes do.
  if (placed > 0) platform::sync_current_directory();
  remove_old_contents(staged, placed);
  return placed;
}
