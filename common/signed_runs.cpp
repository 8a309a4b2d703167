#include "common/signed_runs.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/block_io.h"
#include "common/digest.h"
#include "common/digest_file.h"

namespace {

constexpr std::size_t RUN_BYTES = BLOCKS_AT_ONCE * BLOCK_SIZE;
// A region is what one worker reads and signs at a time: as large as the
// page cache's largest pieces, so no two workers copy out of the same one,
// and each hand-over (a wake-up of a thread) serves more blocks.
constexpr std::size_t REGION_RUNS = 16;
constexpr std::size_t REGION_BYTES = REGION_RUNS * RUN_BYTES;
// Comparing workers keep few bytes of a region, so theirs are twice as
// large: half the hand-overs, each a wake-up the caller pays for. So are
// those of more than two signing workers, which keep none: the caller,
// which writes what they sign, is then the slower, and each region it
// hands back wakes one that waits for it. Two sign in smaller regions, so
// that neither waits long for the other's first or last.
constexpr std::size_t COMPARING_REGION_RUNS = 2 * REGION_RUNS;
constexpr unsigned LARGE_SIGNING_REGIONS_FROM = 3;
constexpr std::size_t MAX_REGION_BLOCKS =
    COMPARING_REGION_RUNS * BLOCKS_AT_ONCE;
// Where the caller takes the bytes too: a region for each worker to fill,
// one for the caller to take runs from and one ready behind it, 20 MiB.
constexpr unsigned MAX_WORKERS = 8;
// Where it takes the signatures alone, the bytes are read into a chunk of
// the worker's own, which stays in its cache, and only the signatures are
// kept: the copy out of the page cache costs a third less, memory no longer
// bounds the workers, and the cores can.
constexpr unsigned MAX_SIGNING_WORKERS = 14;
constexpr std::size_t SLOT_BYTES = (MAX_WORKERS + 2) * REGION_BYTES;
// Where the workers compare the blocks with the stored records, they read
// each chunk into their own as the signing workers do and copy out only the
// blocks that may have changed, one after another: a slot's memory is
// touched as far as the file changed, so the 20 MiB serve more workers, and
// a slot for each and two more. A slot then holds 1.25 MiB of its region's
// 4 MiB: where more of a region changed, its bytes are a ring that the
// caller frees run by run, and the worker waits for room, having handed over
// the runs before, so every block is read once.
constexpr unsigned MAX_COMPARING_WORKERS = 14;
// Slots without bytes are small: twice as many as workers, so that a worker
// seldom waits for one and the caller seldom has one to wake.
constexpr std::size_t MAX_SLOTS = 2 * MAX_SIGNING_WORKERS;
static_assert(MAX_COMPARING_WORKERS <= MAX_SIGNING_WORKERS &&
              MAX_COMPARING_WORKERS + 2 <= MAX_SLOTS);
// The caller's chunk and stored records, past the workers'.
constexpr unsigned CALLER = MAX_SIGNING_WORKERS;
static_assert(RUN_BYTES == IO_CHUNK,
              "a failed read ends the runs where the one-thread reader's does");

enum class SlotState { free, filling, ready };

struct Slot {
  unsigned long long region = 0;  // the region it is for
  unsigned long long start = 0;   // where the region starts in the file
  std::size_t length = 0;         // and its bytes, fewer at the file's end
  SlotState state = SlotState::free;
  std::size_t size = 0;  // bytes read
  bool failed = false;   // a read failed after size bytes
  // Wakes the one waiting for this slot: its worker, or the caller.
  std::condition_variable changed;
  RunSignatures runs[COMPARING_REGION_RUNS];
  // Where the workers compare: the place of each block's bytes among those
  // kept one after another in the ring of the slot's bytes, or NOT_KEPT.
  std::uint16_t place[MAX_REGION_BLOCKS];
  std::size_t kept = 0;
  // Blocks kept up to the end of each run, and how many of them the caller
  // is done with, whose room the worker may fill again.
  std::size_t kept_by_run[COMPARING_REGION_RUNS];
  std::atomic<std::size_t> freed{0};
  // Before the slot is ready: bytes of the runs the caller may take, handed
  // over by a worker that waits for room until freed reaches room_at (0:
  // none waits).
  std::size_t handed = 0;
  std::size_t room_at = 0;
  // The caller waits for the next of the runs handed over.
  std::atomic<bool> caller_waits{false};
};
constexpr std::uint16_t NOT_KEPT = 0xFFFF;
static_assert(MAX_REGION_BLOCKS < NOT_KEPT);
// A comparing worker that waits for room has handed over every run it kept
// blocks of; the ring must hold one run's at least.
static_assert(SLOT_BYTES / (MAX_COMPARING_WORKERS + 2) >= RUN_BYTES);

// A comparing worker's stored records for its region, and how many of their
// bytes could be read.
struct StoredAtHand {
  std::uint8_t records[MAX_REGION_BLOCKS * SIGNATURE_SIZE];
  std::uint8_t digests[MAX_REGION_BLOCKS * BLOCK_DIGEST_SIZE];
  std::size_t record_bytes = 0;
  std::size_t digest_bytes = 0;
};

struct Pool {
  std::mutex lock;
  bool stopping = false;
  platform::Handle file{-1};  // the file the workers read
  unsigned long long file_length = 0;
  unsigned long long next_region = 0;  // the next one a worker takes
  unsigned long long next_start = 0;   // and where it starts
  platform::Thread workers[MAX_SIGNING_WORKERS];
  unsigned worker_ids[MAX_SIGNING_WORKERS];
  unsigned worker_count = 0;
  std::size_t slot_count = 0;
  std::size_t region_bytes = REGION_BYTES;  // of this file
  // Where most blocks changed, comparing workers take regions a slot holds
  // whole, so none waits for the caller to free room and all read ahead.
  std::size_t dense_region_bytes = REGION_BYTES;
  std::atomic<bool> dense{false};
  bool keep_bytes = true;
  bool compare = false;  // the workers keep the bytes of changed blocks only
  // The caller fills regions too: where the workers do not compare, or a
  // slot holds a whole region's bytes, so that no filler waits for it.
  bool caller_fills = false;
  StoredRecords stored{{-1}, {-1}};
  Slot slots[MAX_SLOTS];
  // The slots' bytes, where they are kept: slot_capacity each.
  alignas(4096) std::uint8_t slot_bytes[SLOT_BYTES];
  std::size_t slot_capacity = 0;
  // The last is the caller's, which fills regions too.
  alignas(4096) std::uint8_t chunks[MAX_SIGNING_WORKERS + 1][RUN_BYTES];
  StoredAtHand stored_at_hand[MAX_SIGNING_WORKERS + 1];
};
Pool pool;

// One file's pass over its runs, as the caller sees it: where it is in
// them, and the blocks it had read again. The workers see the pool alone.
struct Pass {
  // The reader keeps the file's state at the start, whoever reads it; with
  // one thread its chunk holds the run.
  BlockReader reader;
  RunSignatures one_run;
  platform::Handle file{-1};
  unsigned long long file_length = 0;
  bool parallel = false;
  bool failed = false;
  bool at_end = false;
  unsigned long long region = 0;  // the one the caller takes runs from
  std::size_t run_in_region = 0;
  bool holding = false;  // the caller holds region's slot
  // Of the slot held: whether it is ready, the bytes of the runs the caller
  // may take, and the kept blocks the caller is done with.
  bool held_ready = false;
  std::size_t held_size = 0;
  std::size_t held_freed = 0;
  const RunSignatures* latest_signed = nullptr;
  std::span<const std::uint8_t> latest_run;  // the one handed out last
  unsigned long long runs_handed = 0;
  // Blocks of a run that the workers did not keep, read again from
  // reread_from on, for the run handed out as reread_run, and signed again:
  // whether any was not what the workers signed.
  alignas(4096) std::uint8_t reread[RUN_BYTES];
  RunSignatures resigned;
  unsigned long long reread_run = 0;
  std::size_t reread_from = 0;
  bool reread_differs = false;
};
Pass pass;

// Where the slot's bytes are kept; with none kept, a place that may stand
// for them.
std::uint8_t* bytes_of(const Slot& slot) {
  return pool.slot_bytes + (pool.keep_bytes
                                ? static_cast<std::size_t>(&slot - pool.slots) *
                                      pool.slot_capacity
                                : 0);
}

// Reads the stored records of the blocks from first on, as far as they go;
// a failed read leaves none.
void read_stored(unsigned long long first, std::size_t blocks,
                 StoredAtHand& at_hand) {
  int n = platform::read_all_at(pool.stored.check, at_hand.records,
                                static_cast<int>(blocks * SIGNATURE_SIZE),
                                first * SIGNATURE_SIZE);
  at_hand.record_bytes = n < 0 ? 0 : static_cast<std::size_t>(n);
  at_hand.digest_bytes = 0;
  if (pool.stored.digests.fd < 0) return;
  n = platform::read_all_at(pool.stored.digests, at_hand.digests,
                            static_cast<int>(blocks * BLOCK_DIGEST_SIZE),
                            DIGEST_HEADER_SIZE + first * BLOCK_DIGEST_SIZE);
  at_hand.digest_bytes = n < 0 ? 0 : static_cast<std::size_t>(n);
}

// The slot's kept block n, in the ring of its bytes.
std::uint8_t* kept_block(const Slot& slot, std::size_t n) {
  return bytes_of(slot) + n % (pool.slot_capacity / BLOCK_SIZE) * BLOCK_SIZE;
}

// Whether the ring has room for blocks more kept ones without a wait.
bool room_for(const Slot& slot, std::size_t blocks) {
  return slot.kept + blocks - slot.freed.load(std::memory_order_acquire) <=
         pool.slot_capacity / BLOCK_SIZE;
}

// Hands the runs of the slot's first handed bytes over to the caller, which
// may take them before the slot is ready.
void hand_over(Slot& slot, std::size_t handed) {
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    slot.handed = handed;
  }
  slot.changed.notify_all();
}

// Waits until the ring has room for blocks more kept ones, the runs of the
// first handed bytes handed over meanwhile; false when the workers stop.
bool wait_for_room(Slot& slot, std::size_t blocks, std::size_t handed) {
  if (room_for(slot, blocks)) return true;
  const std::size_t ring = pool.slot_capacity / BLOCK_SIZE;
  std::unique_lock<std::mutex> hold(pool.lock);
  slot.handed = handed;
  // Half the ring at least, so that the two wake each other seldom; all of
  // it is kept for handed runs, which the caller frees in the end.
  const std::size_t wanted = blocks > ring / 2 ? blocks : ring / 2;
  slot.room_at = slot.kept + wanted - ring;
  hold.unlock();
  slot.changed.notify_all();
  hold.lock();
  slot.changed.wait(hold, [&] {
    return pool.stopping ||
           slot.freed.load(std::memory_order_relaxed) >= slot.room_at;
  });
  slot.room_at = 0;
  return !pool.stopping;
}

// Tells apart the blocks of the run signed from offset on that may differ
// from the stored ones (any not surely the same, one whose stored records
// are missing included; the caller decides for itself), marking the others
// NOT_KEPT. Returns how many may differ.
std::size_t mark_changed(Slot& slot, std::size_t offset,
                         const RunSignatures& run,
                         const StoredAtHand& at_hand) {
  const std::size_t first = offset / BLOCK_SIZE;
  const bool digests = pool.stored.digests.fd >= 0;
  // The blocks whose stored records (and digests) are at hand.
  std::size_t covered = at_hand.record_bytes / SIGNATURE_SIZE;
  if (digests && at_hand.digest_bytes / BLOCK_DIGEST_SIZE < covered)
    covered = at_hand.digest_bytes / BLOCK_DIGEST_SIZE;
  covered = covered < first ? 0 : covered - first;
  if (covered > run.count) covered = run.count;
  // Each of those the same as stored, where blocks [i, i + count) are.
  auto same = [&](std::size_t i, std::size_t count) {
    const std::size_t block = first + i;
    return std::memcmp(run.records + i * SIGNATURE_SIZE,
                       at_hand.records + block * SIGNATURE_SIZE,
                       count * SIGNATURE_SIZE) == 0 &&
           (!digests || std::memcmp(run.digest_entries + i * BLOCK_DIGEST_SIZE,
                                    at_hand.digests + block * BLOCK_DIGEST_SIZE,
                                    count * BLOCK_DIGEST_SIZE) == 0);
  };
  // Most groups of blocks are unchanged alike, which one comparison tells.
  constexpr std::size_t GROUP = 8;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < run.count;) {
    if (i + GROUP <= covered && same(i, GROUP)) {
      for (std::size_t k = 0; k < GROUP; ++k)
        slot.place[first + i + k] = NOT_KEPT;
      i += GROUP;
      continue;
    }
    const std::size_t end = i + GROUP < run.count ? i + GROUP : run.count;
    for (; i < end; ++i) {
      const bool kept = i >= covered || !same(i, 1);
      slot.place[first + i] = kept ? 0 : NOT_KEPT;
      if (kept) ++changed;
    }
  }
  return changed;
}

// Copies the blocks mark_changed kept of the run signed from chunk into the
// ring, one after another. The chunk may lie in the ring, at the place of
// the first block it keeps.
void keep_changed(Slot& slot, std::size_t offset, const std::uint8_t* chunk,
                  const RunSignatures& run) {
  const std::size_t first = offset / BLOCK_SIZE;
  for (std::size_t i = 0; i < run.count; ++i) {
    const std::size_t block = first + i;
    if (slot.place[block] == NOT_KEPT) continue;
    slot.place[block] = static_cast<std::uint16_t>(slot.kept);
    std::uint8_t* to = kept_block(slot, slot.kept++);
    if (to != chunk + i * BLOCK_SIZE)
      std::memmove(to, chunk + i * BLOCK_SIZE, run_block_length(run, i));
  }
}

// Reads and signs the slot's region, a chunk at a time as the one-thread
// reader would, each chunk signed while it is still in the cache; stops at a
// failed read or an early end, or when the workers stop.
void fill(Slot& slot, unsigned worker) {
  std::uint8_t* chunk = pool.chunks[worker];
  const unsigned long long start = slot.start;
  const std::size_t want = slot.length;
  std::size_t size = 0;
  slot.failed = false;
  slot.kept = 0;
  if (pool.compare)
    read_stored(start / BLOCK_SIZE, (want + BLOCK_SIZE - 1) / BLOCK_SIZE,
                pool.stored_at_hand[worker]);
  const bool in_place = pool.keep_bytes && !pool.compare;
  // Where most blocks of a chunk changed, the next is read straight behind
  // the kept ones, which saves copying it again, where the ring has room
  // for it in one piece.
  bool behind_kept = false;
  while (size < want) {
    std::size_t piece = want - size < RUN_BYTES ? want - size : RUN_BYTES;
    const std::size_t piece_blocks = (piece + BLOCK_SIZE - 1) / BLOCK_SIZE;
    std::uint8_t* into = in_place ? bytes_of(slot) + size : chunk;
    const bool in_ring =
        behind_kept &&
        slot.kept % (pool.slot_capacity / BLOCK_SIZE) + piece_blocks <=
            pool.slot_capacity / BLOCK_SIZE &&
        room_for(slot, piece_blocks);
    if (in_ring) into = kept_block(slot, slot.kept);
    std::size_t got = 0;
    while (got < piece) {
      int n =
          platform::read_at(pool.file, into + got,
                            static_cast<int>(piece - got), start + size + got);
      if (n < 0) {
        slot.failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (slot.failed) break;
    if (got > 0) {
      RunSignatures& run = slot.runs[size / RUN_BYTES];
      sign_run({into, got}, true, run);
      if (pool.compare) {
        const std::size_t changed =
            mark_changed(slot, size, run, pool.stored_at_hand[worker]);
        if (!in_ring && !wait_for_room(slot, changed, size)) break;
        keep_changed(slot, size, into, run);
        slot.kept_by_run[size / RUN_BYTES] = slot.kept;
        behind_kept = 2 * changed > run.count;
        // A caller that waits for this slot's next run gets it at once.
        if (slot.caller_waits.load(std::memory_order_acquire))
          hand_over(slot, size + got);
      }
    }
    size += got;
    if (got < piece) break;  // the file ends early
  }
  slot.size = size;
  // Kept more than half of what a slot holds of a region, the next
  // regions are taken smaller.
  if (pool.compare && pool.dense_region_bytes < pool.region_bytes)
    pool.dense.store(2 * slot.kept * BLOCK_SIZE * pool.region_bytes >
                         pool.slot_capacity * want,
                     std::memory_order_relaxed);
}

// A region a filler takes: which, where it starts, and its bytes.
struct Taken {
  unsigned long long region;
  unsigned long long start;
  std::size_t length;
};

// Takes the next region, under the lock.
Taken take_region() {
  Taken taken{pool.next_region++, pool.next_start,
              pool.dense.load(std::memory_order_relaxed)
                  ? pool.dense_region_bytes
                  : pool.region_bytes};
  if (pool.file_length - taken.start < taken.length)
    taken.length = static_cast<std::size_t>(pool.file_length - taken.start);
  pool.next_start += taken.length;
  return taken;
}

// Fills the region taken in its free slot, the lock let go meanwhile.
void fill_taken(std::unique_lock<std::mutex>& hold, Slot& slot,
                const Taken& taken, unsigned worker) {
  slot.state = SlotState::filling;
  slot.start = taken.start;
  slot.length = taken.length;
  slot.freed.store(0, std::memory_order_relaxed);
  hold.unlock();
  fill(slot, worker);
  hold.lock();
  slot.state = SlotState::ready;
}

// Where the next region no worker has taken has its slot free, takes it and
// fills it, the lock let go meanwhile; false where there is none.
bool fill_next_region(std::unique_lock<std::mutex>& hold, unsigned worker) {
  if (!pool.caller_fills || pool.stopping ||
      pool.next_start >= pool.file_length)
    return false;
  Slot& slot = pool.slots[pool.next_region % pool.slot_count];
  if (slot.state != SlotState::free || slot.region != pool.next_region)
    return false;
  fill_taken(hold, slot, take_region(), worker);
  return true;
}

void work(unsigned worker) {
  std::unique_lock<std::mutex> hold(pool.lock);
  for (;;) {
    if (pool.stopping || pool.next_start >= pool.file_length) return;
    const Taken mine = take_region();
    Slot& slot = pool.slots[mine.region % pool.slot_count];
    slot.changed.wait(hold, [&] {
      return pool.stopping ||
             (slot.state == SlotState::free && slot.region == mine.region);
    });
    if (pool.stopping) return;
    fill_taken(hold, slot, mine, worker);
    // Woken outside the lock, the caller need not wait for it at once.
    hold.unlock();
    slot.changed.notify_all();
    hold.lock();
  }
}

void stop_at_exit() { signed_runs_stop(); }

void run_worker(void* id) { work(*static_cast<unsigned*>(id)); }

// false: a worker could not be started; those that were stop at once.
bool start_workers(const Pass& p, unsigned count, bool keep_bytes,
                   const StoredRecords* stored) {
  static bool exit_hook = false;
  if (!exit_hook) {
    exit_hook = true;
    std::atexit(stop_at_exit);
  }
  std::lock_guard<std::mutex> hold(pool.lock);
  pool.stopping = false;
  pool.file = p.file;
  pool.file_length = p.file_length;
  pool.keep_bytes = keep_bytes;
  pool.compare = keep_bytes && stored != nullptr;
  pool.region_bytes =
      pool.compare || (!keep_bytes && count >= LARGE_SIGNING_REGIONS_FROM)
          ? COMPARING_REGION_RUNS * RUN_BYTES
          : REGION_BYTES;
  pool.next_region = 0;
  pool.next_start = 0;
  pool.dense.store(false, std::memory_order_relaxed);
  if (pool.compare) pool.stored = *stored;
  pool.slot_count = keep_bytes ? count + 2 : 2 * count;
  pool.slot_capacity = 0;
  if (keep_bytes) {
    pool.slot_capacity = SLOT_BYTES / pool.slot_count / BLOCK_SIZE * BLOCK_SIZE;
    if (pool.slot_capacity > pool.region_bytes)
      pool.slot_capacity = pool.region_bytes;
  }
  pool.dense_region_bytes = pool.compare
                                ? pool.slot_capacity / RUN_BYTES * RUN_BYTES
                                : pool.region_bytes;
  for (std::size_t i = 0; i < pool.slot_count; ++i) {
    pool.slots[i].region = i;
    pool.slots[i].state = SlotState::free;
    pool.slots[i].handed = 0;
  }
  // The caller is one of those that fill where it may: it does while it
  // would wait.
  pool.caller_fills = !pool.compare || pool.slot_capacity >= pool.region_bytes;
  const unsigned wanted = pool.caller_fills ? count - 1 : count;
  // Each waits for the lock until all are started.
  for (pool.worker_count = 0; pool.worker_count < wanted; ++pool.worker_count) {
    const unsigned i = pool.worker_count;
    pool.worker_ids[i] = i;
    if (!platform::start_thread(pool.workers[i], run_worker,
                                &pool.worker_ids[i])) {
      pool.stopping = true;
      return false;
    }
  }
  return true;
}

// Gives the region's slot to the worker that takes the region slot_count
// on.
void release_region(Pass& p) {
  Slot& slot = pool.slots[p.region % pool.slot_count];
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    slot.region += pool.slot_count;
    slot.state = SlotState::free;
    slot.handed = 0;
  }
  // Woken outside the lock, the worker need not wait for it at once.
  slot.changed.notify_all();
  p.holding = false;
}

// Frees the kept blocks of the run handed out last, waking a worker that
// waits for their room.
void free_handed_run(Pass& p, Slot& slot) {
  const std::size_t upto = slot.kept_by_run[p.run_in_region - 1];
  if (upto == p.held_freed) return;
  p.held_freed = upto;
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    slot.freed.store(upto, std::memory_order_release);
    wake = slot.room_at != 0 && upto >= slot.room_at;
  }
  if (wake) slot.changed.notify_all();
}

std::span<const std::uint8_t> next_parallel_run(
    Pass& p, const RunSignatures*& signed_run) {
  if (p.holding && pool.compare && p.run_in_region > 0)
    free_handed_run(p, pool.slots[p.region % pool.slot_count]);
  for (;;) {
    if (p.at_end || p.failed) return {};
    Slot& slot = pool.slots[p.region % pool.slot_count];
    std::size_t offset = p.holding ? p.run_in_region * RUN_BYTES : 0;
    if (!p.holding || (!p.held_ready && offset >= p.held_size)) {
      std::unique_lock<std::mutex> hold(pool.lock);
      // Where the worker hands runs over before the slot is ready, it hands
      // the next one over as soon as it has it.
      const bool streaming = p.holding;
      if (streaming) slot.caller_waits.store(true, std::memory_order_release);
      // Waiting for a worker, the caller fills the regions after it itself
      // where it may: with as many threads as cores, no core then idles.
      while (slot.region != p.region ||
             (slot.state != SlotState::ready && slot.handed <= offset))
        if (!fill_next_region(hold, CALLER)) slot.changed.wait(hold);
      if (streaming) slot.caller_waits.store(false, std::memory_order_relaxed);
      if (!p.holding) {
        p.holding = true;
        p.run_in_region = 0;
        p.held_freed = 0;
      }
      p.held_ready = slot.state == SlotState::ready;
      p.held_size = p.held_ready ? slot.size : slot.handed;
    }
    if (offset < p.held_size) {
      std::size_t n =
          p.held_size - offset < RUN_BYTES ? p.held_size - offset : RUN_BYTES;
      signed_run = &slot.runs[p.run_in_region++];
      p.latest_signed = signed_run;
      // Where the workers compare, the blocks' bytes are found through
      // signed_run_block alone.
      p.latest_run = {bytes_of(slot) + (pool.compare ? 0 : offset), n};
      ++p.runs_handed;
      return p.latest_run;
    }
    // The region is used up: a failed read or an early end stops here.
    if (slot.failed) p.failed = true;
    if (slot.size < slot.length || slot.start + slot.size == p.file_length)
      p.at_end = true;
    release_region(p);
    ++p.region;
  }
}

// The bytes of block i of the latest run, read again where the workers took
// it for one the stored records hold.
const std::uint8_t* run_block(Pass& p, std::size_t i) {
  if (!p.parallel || !pool.compare) return p.latest_run.data() + i * BLOCK_SIZE;
  Slot& slot = pool.slots[p.region % pool.slot_count];
  const std::size_t offset = (p.run_in_region - 1) * RUN_BYTES + i * BLOCK_SIZE;
  const std::uint16_t place = slot.place[offset / BLOCK_SIZE];
  if (place != NOT_KEPT) return kept_block(slot, place);
  // Taken for one the stored records hold, which the caller finds changed
  // (the stored records changed under the run): read again, with the rest
  // of the run, whose next blocks are likely the same, and signed again.
  if (p.reread_run != p.runs_handed || i < p.reread_from) {
    const std::size_t want = p.latest_run.size() - i * BLOCK_SIZE;
    int n = platform::read_all_at(p.file, p.reread, static_cast<int>(want),
                                  slot.start + offset);
    if (n < 0) return nullptr;
    const std::size_t got = static_cast<std::size_t>(n);
    // A writer through a mapping changes no size or time: bytes other than
    // those the workers signed, or fewer, are a change while reading all
    // the same.
    if (got > 0) sign_run({p.reread, got}, true, p.resigned);
    const std::size_t blocks = p.latest_signed->count - i;
    if (got != want || p.resigned.count != blocks ||
        std::memcmp(p.resigned.records,
                    p.latest_signed->records + i * SIGNATURE_SIZE,
                    blocks * SIGNATURE_SIZE) != 0 ||
        std::memcmp(p.resigned.digest_entries,
                    p.latest_signed->digest_entries + i * BLOCK_DIGEST_SIZE,
                    blocks * BLOCK_DIGEST_SIZE) != 0)
      p.reread_differs = true;
    // Short where the file has become shorter.
    std::memset(p.reread + got, 0, want - got);
    p.reread_run = p.runs_handed;
    p.reread_from = i;
  }
  return p.reread + (i - p.reread_from) * BLOCK_SIZE;
}

}  // namespace

void signed_runs_start(platform::Handle file, RunBytes bytes,
                       const StoredRecords* stored) {
  signed_runs_stop();
  pass.file = file;
  pass.failed = false;
  pass.at_end = false;
  pass.region = 0;
  pass.holding = false;
  pass.parallel = false;
  pass.reread_differs = false;
  if (!reader_start_unchanging(pass.reader, file)) {
    pass.failed = true;
    return;
  }
  pass.file_length = pass.reader.left;
  pass.at_end = pass.file_length == 0;
  const bool keep_bytes = bytes == RunBytes::kept;
  unsigned most = MAX_SIGNING_WORKERS;
  if (keep_bytes)
    most = stored != nullptr ? MAX_COMPARING_WORKERS : MAX_WORKERS;
  unsigned workers = platform::workers_for(pass.file_length, most);
  pass.parallel = workers > 1;
  // Without the threads wanted, this one reads the file alone.
  if (pass.parallel && !start_workers(pass, workers, keep_bytes, stored)) {
    signed_runs_stop();
    pass.parallel = false;
  }
}

std::span<const std::uint8_t> next_signed_run(
    const RunSignatures*& signed_run) {
  if (pass.parallel) return next_parallel_run(pass, signed_run);
  if (pass.failed) return {};
  std::span<const std::uint8_t> run =
      view_units(pass.reader, BLOCK_SIZE, BLOCKS_AT_ONCE);
  if (pass.reader.failed) {
    pass.failed = true;
    return {};
  }
  sign_run(run, true, pass.one_run);
  signed_run = &pass.one_run;
  pass.latest_run = run;
  ++pass.runs_handed;
  return run;
}

const std::uint8_t* signed_run_block(std::size_t i) {
  return run_block(pass, i);
}

bool signed_runs_failed() { return pass.failed; }

bool signed_runs_saw_change() {
  return reader_saw_change(pass.reader) || pass.reread_differs;
}

void signed_runs_stop() {
  if (pool.worker_count == 0) return;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.stopping = true;
    for (std::size_t i = 0; i < pool.slot_count; ++i)
      pool.slots[i].changed.notify_all();
  }
  for (unsigned i = 0; i < pool.worker_count; ++i)
    platform::join_thread(pool.workers[i]);
  pool.worker_count = 0;
  pass.parallel = false;
}
