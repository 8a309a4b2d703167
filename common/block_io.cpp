#include "common/block_io.h"

#include <cstring>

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

void writer_start(BlockWriter& writer, platform::Handle handle) {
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
}

void writer_settle_digest(BlockWriter& writer) {
  if (writer.digest != nullptr && writer.held > writer.digested) {
    std::span<const std::uint8_t> bytes{writer.chunk + writer.digested,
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

// Writes the chunk at its place in the file but for its whole blocks of
// zeros; false when a write failed.
bool write_around_holes(const BlockWriter& writer) {
  std::size_t at = 0;
  while (at < writer.held) {
    std::size_t start = at;
    while (at < writer.held &&
           (writer.held - at < HOLE_BLOCK || !is_zero_block(writer.chunk + at)))
      at += writer.held - at < HOLE_BLOCK ? writer.held - at : HOLE_BLOCK;
    if (at > start && !platform::write_handle_at(
                          writer.handle, writer.chunk + start,
                          static_cast<int>(at - start), writer.written + start))
      return false;
    while (writer.held - at >= HOLE_BLOCK && is_zero_block(writer.chunk + at))
      at += HOLE_BLOCK;
  }
  return true;
}

void write_out(BlockWriter& writer) {
  writer_settle_digest(writer);
  writer.digested = 0;
  if (writer.held == 0 || writer.failed) {
    writer.held = 0;
    return;
  }
  int count = static_cast<int>(writer.held);
  if (writer.holes
          ? !write_around_holes(writer)
          : platform::write_handle(writer.handle, writer.chunk, count) != count)
    writer.failed = true;
  writer.held = 0;
  writer.written += static_cast<std::uint64_t>(count);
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
}
}  // namespace

void write_bytes_through(BlockWriter& writer,
                         std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (writer.held == IO_CHUNK) write_out(writer);
    std::size_t n = IO_CHUNK - writer.held;
    if (n > bytes.size() - done) n = bytes.size() - done;
    std::memcpy(writer.chunk + writer.held, bytes.data() + done, n);
    writer.held += n;
    done += n;
  }
  // Report a full disk while the file is being read, not only at its end.
  if (writer.held == IO_CHUNK) write_out(writer);
}

std::span<std::uint8_t> writer_room(BlockWriter& writer, std::size_t max) {
  if (writer.held == IO_CHUNK) write_out(writer);
  std::size_t room = IO_CHUNK - writer.held;
  return {writer.chunk + writer.held, room < max ? room : max};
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
