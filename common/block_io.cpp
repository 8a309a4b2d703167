#include "common/block_io.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/signature.h"

// A chunk holds whole blocks, so blocks written one after another never
// straddle two writes.
static_assert(IO_CHUNK % BLOCK_SIZE == 0);
// Chunks go out at multiples of IO_CHUNK, so their holes lie on blocks.
static_assert(IO_CHUNK % HOLE_BLOCK == 0);

void reader_start(BlockReader& reader, platform::Handle handle) {
  reader.handle = handle;
  reader.next = 0;
  reader.held = 0;
  reader.left = UINT64_MAX;
  reader.opened = platform::FileState{};
  reader.at_end = false;
  reader.failed = false;
  reader.digest = nullptr;
  reader.digested = 0;
}

void reader_settle_digest(BlockReader& reader) {
  if (reader.digest != nullptr && reader.next > reader.digested)
    digest_add(*reader.digest,
               {reader.chunk + reader.digested, reader.next - reader.digested});
  reader.digested = reader.next;
}

bool reader_start_unchanging(BlockReader& reader, platform::Handle handle) {
  reader_start(reader, handle);
  if (!platform::file_state(handle, reader.opened)) return false;
  reader.left = static_cast<std::uint64_t>(reader.opened.size);
  return true;
}

bool reader_saw_change(const BlockReader& reader) {
  platform::FileState now;
  if (!platform::file_state(reader.handle, now)) return true;
  return !platform::same_file_state(now, reader.opened);
}

namespace {
// One read of at most count bytes, never past the reader's limit; 0 once the
// limit is reached.
int read_some(BlockReader& reader, std::uint8_t* into, std::size_t count) {
  if (count > reader.left) count = static_cast<std::size_t>(reader.left);
  if (count == 0) return 0;
  int n = platform::read_handle(reader.handle, into, static_cast<int>(count));
  if (n > 0) reader.left -= static_cast<std::uint64_t>(n);
  return n;
}
}  // namespace

int read_bytes(BlockReader& reader, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (reader.failed) return -1;
    if (reader.next == reader.held) {
      if (reader.at_end) break;
      reader_settle_digest(reader);
      reader.digested = 0;
      int n = read_some(reader, reader.chunk, IO_CHUNK);
      if (n < 0) {
        reader.failed = true;
        return -1;
      }
      if (n == 0) {
        reader.at_end = true;
        break;
      }
      reader.next = 0;
      reader.held = static_cast<std::size_t>(n);
    }
    std::size_t n = reader.held - reader.next;
    if (n > out.size() - done) n = out.size() - done;
    std::memcpy(out.data() + done, reader.chunk + reader.next, n);
    reader.next += n;
    done += n;
  }
  return static_cast<int>(done);
}

std::size_t read_bytes_direct(BlockReader& reader,
                              std::span<std::uint8_t> out) {
  std::size_t done = 0;
  for (;;) {
    std::size_t n = reader.held - reader.next;
    if (n > out.size() - done) n = out.size() - done;
    std::memcpy(out.data() + done, reader.chunk + reader.next, n);
    reader.next += n;
    done += n;
    if (done == out.size() || reader.at_end || reader.failed) return done;
    // A short rest comes through the chunk, so a file taken in small
    // pieces is still read in large ones.
    const bool direct = out.size() - done >= IO_CHUNK / 2;
    std::uint8_t* into = direct ? out.data() + done : reader.chunk;
    int got = read_some(reader, into, direct ? out.size() - done : IO_CHUNK);
    if (got < 0) reader.failed = true;
    if (got == 0) reader.at_end = true;
    if (got <= 0) return done;
    if (direct) {
      done += static_cast<std::size_t>(got);
    } else {
      reader.next = 0;
      reader.held = static_cast<std::size_t>(got);
      reader.digested = 0;
    }
  }
}

std::span<const std::uint8_t> view_units(BlockReader& reader, std::size_t unit,
                                         std::size_t max_units) {
  if (reader.failed) return {};
  if (reader.held - reader.next < unit && !reader.at_end) {
    // Too little left for a whole unit: keep the rest at the front and read
    // behind it. A regular file read in whole chunks only comes here at a
    // chunk's end, where nothing is left, so its reads stay aligned.
    reader_settle_digest(reader);
    reader.digested = 0;
    std::size_t rest = reader.held - reader.next;
    std::memmove(reader.chunk, reader.chunk + reader.next, rest);
    reader.next = 0;
    reader.held = rest;
    while (reader.held < unit) {
      int n =
          read_some(reader, reader.chunk + reader.held, IO_CHUNK - reader.held);
      if (n < 0) {
        reader.failed = true;
        return {};
      }
      if (n == 0) {
        reader.at_end = true;
        break;
      }
      reader.held += static_cast<std::size_t>(n);
    }
  }
  std::size_t at_hand = reader.held - reader.next;
  std::size_t count = at_hand / unit;
  if (count > max_units) count = max_units;
  std::size_t size = count * unit;
  if (count == 0) size = at_hand;  // the short unit at the end of the file
  std::span<const std::uint8_t> run{reader.chunk + reader.next, size};
  reader.next += size;
  return run;
}

// The chunks of one file at a time, written on a thread of its own. The
// thread sleeps until a batch of them is queued and writes until none is
// left; the caller waits only where every chunk is taken, until a batch is
// free again: wake-ups stay few.
struct WriteAhead {
  static constexpr std::size_t CHUNKS = 32;
  static constexpr std::size_t BATCH = 8;
  std::mutex lock;
  std::condition_variable work;   // the thread waits for chunks
  std::condition_variable room;   // the caller waits for free ones
  BlockWriter* writer = nullptr;  // the one writing ahead, nullptr: none
  std::uint64_t queued = 0;       // chunks handed over, ever
  std::uint64_t done = 0;         // of them written, or passed over after
  std::size_t count[CHUNKS] = {};
  std::uint64_t progress[CHUNKS] = {};
  std::atomic<std::uint64_t> written_progress{0};
  bool failed = false;
  std::uint64_t failed_at = 0;
  bool idle = false;     // the thread waits for work
  bool waiting = false;  // the caller waits for room
  bool started = false;
  platform::Thread thread;
  alignas(4096) std::uint8_t chunks[CHUNKS][IO_CHUNK];
};

namespace {

// One for the program, never destroyed: its thread, once started, waits on
// it until the program has ended.
union KeptQueue {
  WriteAhead queue;
  KeptQueue() : queue() {}
  ~KeptQueue() {}
};
KeptQueue kept;

}  // namespace

bool writer_settle(BlockWriter& writer) {
  WriteAhead* const queue = writer.queue;
  if (queue == nullptr) return !writer.failed;
  std::unique_lock<std::mutex> hold(queue->lock);
  if (queue->idle) queue->work.notify_one();
  queue->waiting = true;
  queue->room.wait(hold, [queue] { return queue->done == queue->queued; });
  queue->waiting = false;
  if (queue->failed && !writer.failed) {
    writer.failed = true;
    writer.failed_at = queue->failed_at;
  }
  // The chunk being filled moves back into the writer, which writes the
  // rest itself.
  std::memcpy(writer.chunk, writer.at, writer.held);
  queue->writer = nullptr;
  writer.queue = nullptr;
  writer.at = writer.chunk;
  writer.ahead = false;
  return !writer.failed;
}

std::uint64_t writer_written_progress(const BlockWriter& writer) {
  if (writer.queue == nullptr) return writer.progress;
  return writer.queue->written_progress.load(std::memory_order_acquire);
}

void writer_start(BlockWriter& writer, platform::Handle handle) {
  // A file given up with chunks under way lets go of them first.
  writer_settle(writer);
  // What an earlier file left under way ends first; that file was flushed or
  // given up already.
  if (writer.behind_asked) background_sync_wait(*writer.behind);
  writer.behind_asked = false;
  writer.durable_asked = 0;
  writer.handle = handle;
  writer.held = 0;
  writer.failed = false;
  writer.digest = nullptr;
  writer.by_blocks = false;
  writer.digested = 0;
  writer.written = 0;
  writer.sent = 0;
  writer.holes = false;
  writer.ahead = false;
  writer.progress = 0;
  writer.failed_at = 0;
  writer.at = writer.chunk;
}

void writer_settle_digest(BlockWriter& writer) {
  if (writer.digest != nullptr && writer.held > writer.digested) {
    std::span<const std::uint8_t> bytes{writer.at + writer.digested,
                                        writer.held - writer.digested};
    if (writer.by_blocks)
      digest_add_blocks(*writer.digest, bytes, BLOCK_SIZE);
    else
      digest_add(*writer.digest, bytes);
  }
  writer.digested = writer.held;
}

namespace {
bool is_zero_block(const std::uint8_t* block) {
  static const std::uint8_t zeros[HOLE_BLOCK] = {};
  return std::memcmp(block, zeros, HOLE_BLOCK) == 0;
}

// Writes count bytes at their place in the file but for their whole blocks
// of zeros; false when a write failed.
bool write_around_holes(const BlockWriter& writer, const std::uint8_t* bytes,
                        std::size_t count) {
  std::size_t at = 0;
  while (at < count) {
    std::size_t start = at;
    while (at < count &&
           (count - at < HOLE_BLOCK || !is_zero_block(bytes + at)))
      at += count - at < HOLE_BLOCK ? count - at : HOLE_BLOCK;
    if (at > start && !platform::write_handle_at(writer.handle, bytes + start,
                                                 static_cast<int>(at - start),
                                                 writer.written + start))
      return false;
    while (count - at >= HOLE_BLOCK && is_zero_block(bytes + at))
      at += HOLE_BLOCK;
  }
  return true;
}

// Writes a chunk's bytes behind those written before, and sends them on
// their way to the disk; false when the write failed.
bool put_chunk(BlockWriter& writer, const std::uint8_t* bytes,
               std::size_t count) {
  const bool ok = writer.holes
                      ? write_around_holes(writer, bytes, count)
                      : platform::write_handle(writer.handle, bytes,
                                               static_cast<int>(count)) ==
                            static_cast<int>(count);
  writer.written += count;
  // Large files go to the disk while they are written, a few chunks at a
  // time.
  constexpr std::uint64_t WRITEBACK_STEP = 8 * IO_CHUNK;
  if (writer.written - writer.sent >= WRITEBACK_STEP) {
    platform::start_writeback(writer.handle, writer.sent,
                              writer.written - writer.sent);
    writer.sent = writer.written;
  }
  // And every few megabytes they are made durable behind the writer, so the
  // disk's cache is emptied while the file is written, not at its end.
  constexpr std::uint64_t DURABLE_STEP = 32 * IO_CHUNK;
  if (writer.written - writer.durable_asked >= DURABLE_STEP) {
    if (writer.behind == nullptr) writer.behind = background_sync_new();
    background_sync_ask(*writer.behind, writer.handle);
    writer.behind_asked = true;
    writer.durable_asked = writer.written;
  }
  return ok;
}

// The thread of write_ahead: the chunks in the order queued; after a failed
// one the rest are passed over, as one thread would never have written them.
[[noreturn]] void write_queued(void* argument) {
  WriteAhead* const queue = static_cast<WriteAhead*>(argument);
  std::unique_lock<std::mutex> hold(queue->lock);
  for (;;) {
    queue->idle = true;
    queue->work.wait(hold, [queue] { return queue->done < queue->queued; });
    queue->idle = false;
    while (queue->done < queue->queued) {
      const std::size_t at = queue->done % WriteAhead::CHUNKS;
      const bool pass = queue->failed;
      hold.unlock();
      // The writer's counts of bytes written and sent are this thread's
      // until the caller settles.
      const bool ok = pass || put_chunk(*queue->writer, queue->chunks[at],
                                        queue->count[at]);
      hold.lock();
      if (!ok) {
        queue->failed = true;
        queue->failed_at = queue->progress[at];
      } else if (!pass) {
        queue->written_progress.store(queue->progress[at],
                                      std::memory_order_release);
      }
      ++queue->done;
      if (queue->waiting && (queue->done == queue->queued ||
                             queue->queued - queue->done <=
                                 WriteAhead::CHUNKS - WriteAhead::BATCH))
        queue->room.notify_one();
    }
  }
}

// Takes the queue for the writer, with its thread; false: it is another
// writer's, or no thread is to be had.
bool take_queue(BlockWriter& writer) {
  WriteAhead& queue = kept.queue;
  std::lock_guard<std::mutex> hold(queue.lock);
  if (queue.writer != nullptr) return false;
  if (!queue.started) {
    queue.started =
        platform::start_detached_thread(queue.thread, write_queued, &queue);
    if (!queue.started) return false;
  }
  queue.writer = &writer;
  queue.queued = queue.done = 0;
  queue.failed = false;
  queue.written_progress.store(writer.progress, std::memory_order_relaxed);
  writer.queue = &queue;
  writer.at = queue.chunks[0];
  return true;
}

// Hands the full chunk to the thread and takes the next free one.
void hand_over(BlockWriter& writer) {
  WriteAhead& queue = *writer.queue;
  std::unique_lock<std::mutex> hold(queue.lock);
  const std::size_t at = queue.queued % WriteAhead::CHUNKS;
  queue.count[at] = writer.held;
  queue.progress[at] = writer.progress;
  ++queue.queued;
  if (queue.idle && queue.queued - queue.done >= WriteAhead::BATCH)
    queue.work.notify_one();
  if (queue.queued - queue.done == WriteAhead::CHUNKS) {
    queue.waiting = true;
    if (queue.idle) queue.work.notify_one();
    queue.room.wait(hold, [&queue] {
      return queue.queued - queue.done <=
             WriteAhead::CHUNKS - WriteAhead::BATCH;
    });
    queue.waiting = false;
  }
  if (queue.failed && !writer.failed) {
    writer.failed = true;
    writer.failed_at = queue.failed_at;
  }
  writer.at = queue.chunks[queue.queued % WriteAhead::CHUNKS];
}

void write_out(BlockWriter& writer) {
  writer_settle_digest(writer);
  writer.digested = 0;
  if (writer.held == 0 || writer.failed) {
    writer.held = 0;
    return;
  }
  if (writer.queue != nullptr) {
    hand_over(writer);
  } else {
    if (!put_chunk(writer, writer.at, writer.held)) {
      writer.failed = true;
      writer.failed_at = writer.progress;
    }
    if (writer.ahead && writer.written >= AHEAD_FROM && !writer.failed &&
        !take_queue(writer))
      writer.ahead = false;  // the caller writes them all
  }
  writer.held = 0;
}
}  // namespace

void write_bytes_through(BlockWriter& writer,
                         std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (writer.held == IO_CHUNK) write_out(writer);
    std::size_t n = IO_CHUNK - writer.held;
    if (n > bytes.size() - done) n = bytes.size() - done;
    std::memcpy(writer.at + writer.held, bytes.data() + done, n);
    writer.held += n;
    done += n;
  }
  // Report a full disk while the file is being read, not only at its end.
  if (writer.held == IO_CHUNK) write_out(writer);
}

std::span<std::uint8_t> writer_room(BlockWriter& writer, std::size_t max) {
  if (writer.held == IO_CHUNK) write_out(writer);
  std::size_t room = IO_CHUNK - writer.held;
  return {writer.at + writer.held, room < max ? room : max};
}

void writer_queue(BlockWriter& writer, std::size_t count) {
  writer.held += count;
  if (writer.held == IO_CHUNK) write_out(writer);
}

void writer_queue_digested(BlockWriter& writer, std::size_t count) {
  writer.held += count;
  writer.digested = writer.held;
  if (writer.held == IO_CHUNK) write_out(writer);
}

bool writer_flush(BlockWriter& writer) {
  // The last chunk goes from here, after all the others.
  writer_settle(writer);
  write_out(writer);
  // A file that ends in a hole gets its length all the same.
  if (writer.holes && !writer.failed &&
      !platform::set_length(writer.handle, writer.written))
    writer.failed = true;
  if (writer.behind_asked) {
    writer.behind_asked = false;
    if (!background_sync_wait(*writer.behind)) writer.failed = true;
  }
  return !writer.failed;
}
