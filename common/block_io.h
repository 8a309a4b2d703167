#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/background_sync.h"
#include "common/digest.h"
#include "common/platform/platform.h"

// How the bytes of the data files move: every block, signature, change
// record and rebuilt byte passes through a BlockReader or a BlockWriter, which
// talk to the handle in large chunks.

inline constexpr std::size_t IO_CHUNK = 128 * 1024;
// The storage block of the usual file systems (ext4, xfs, btrfs, tmpfs): the
// smallest hole a file can have.
inline constexpr std::size_t HOLE_BLOCK = 4096;

struct BlockReader {
  platform::Handle handle{-1};
  std::size_t next = 0;
  std::size_t held = 0;
  std::uint64_t left = UINT64_MAX;  // bytes the file may still give
  platform::FileState opened;       // of a file read as it was when opened
  bool at_end = false;
  bool failed = false;
  // When set, every byte handed out is added to it, up to the last
  // reader_settle_digest.
  DigestStream* digest = nullptr;
  std::size_t digested = 0;  // chunk bytes before this one are in digest
  alignas(4096) std::uint8_t chunk[IO_CHUNK];
};

struct WriteAhead;

struct BlockWriter {
  platform::Handle handle{-1};
  std::size_t held = 0;
  bool failed = false;  // a write failed or was short; stays set
  // When set, every byte queued is added to it, up to the last
  // writer_settle_digest; with by_blocks, the digests of its blocks of
  // BLOCK_SIZE bytes instead (the bytes written must then be whole blocks
  // but for the last).
  DigestStream* digest = nullptr;
  bool by_blocks = false;
  std::size_t digested = 0;  // chunk bytes before this one are in digest
  // Bytes written so far, and how many of them are on their way to the
  // disk: the final sync then waits for the tail alone.
  std::uint64_t written = 0;
  std::uint64_t sent = 0;
  // Large files are also made durable while they are written, behind the
  // writer; the flush waits for that and fails when it failed.
  BackgroundSync* behind = nullptr;  // made when first needed, then kept
  std::uint64_t durable_asked = 0;   // bytes written when last asked
  bool behind_asked = false;         // asked for this file
  // Set by the caller after writer_start: each whole HOLE_BLOCK of zeros at
  // a multiple of HOLE_BLOCK is left a hole, not written.
  bool holes = false;
  // Set by the caller after writer_start: once a file has AHEAD_FROM bytes,
  // its full chunks are written on a thread of their own, each in the one
  // write and at the place one thread gives it, while the caller fills the
  // next. A failed write then shows in failed only at a later chunk or at
  // writer_settle; failed_at says where it was.
  bool ahead = false;
  // The caller's count of what it has queued (records, say), kept current:
  // each chunk carries the count at the moment it filled. failed_at: the
  // count the chunk whose write failed carried.
  std::uint64_t progress = 0;
  std::uint64_t failed_at = 0;
  WriteAhead* queue = nullptr;  // while the chunks are written ahead
  std::uint8_t* at = chunk;  // the chunk being filled: chunk, or a queued one
  alignas(4096) std::uint8_t chunk[IO_CHUNK];
};
// Where a file's chunks begin to be written ahead.
inline constexpr std::uint64_t AHEAD_FROM = 8 * IO_CHUNK;

void reader_start(BlockReader& reader, platform::Handle handle);
// Starts reading a file that must not change while it is read: the reader
// gives at most the bytes the file holds now. false: its state cannot be had.
bool reader_start_unchanging(BlockReader& reader, platform::Handle handle);
// For a reader started with reader_start_unchanging, once it has given all:
// true when the file's size, inode, modification or status-change time is no
// longer what it was at the start, so the bytes read are no one state of the
// file.
bool reader_saw_change(const BlockReader& reader);
// Fills out with the next bytes of the file: returns out.size(), fewer only
// at the end of the file, or -1 when a read failed.
int read_bytes(BlockReader& reader, std::span<std::uint8_t> out);
// Hands out the next bytes of the file in place, without copying: as many
// whole units (blocks, signatures) as are at hand, at most max_units, and at
// the end of the file the short unit that ends it. Empty at the end of the
// file; failed is set when a read failed. The bytes stay valid until the next
// call on the reader.
std::span<const std::uint8_t> view_units(BlockReader& reader, std::size_t unit,
                                         std::size_t max_units);

// Brings the reader's digest up to the bytes handed out so far; set digest to
// nullptr after this to leave the next bytes out of it.
void reader_settle_digest(BlockReader& reader);

// The bytes read ahead and not yet handed out, left where they are (none
// says nothing about the end of the file).
inline std::span<const std::uint8_t> bytes_at_hand(const BlockReader& reader) {
  return {reader.chunk + reader.next, reader.held - reader.next};
}
// Hands out count of the bytes at hand, as view_units would have.
inline void take_at_hand(BlockReader& reader, std::size_t count) {
  reader.next += count;
}
// Fills out as read_bytes does, for a reader without a digest, but where
// half a chunk or more is still wanted past the bytes at hand, straight from
// the file, not through the chunk. Returns the bytes given; fewer only at the
// end of the file or where a read failed (failed is then set).
std::size_t read_bytes_direct(BlockReader& reader, std::span<std::uint8_t> out);

void writer_start(BlockWriter& writer, platform::Handle handle);
// Brings the writer's digest up to the bytes queued so far.
void writer_settle_digest(BlockWriter& writer);
// Queues the bytes; a failure shows in writer.failed.
void write_bytes_through(BlockWriter& writer,
                         std::span<const std::uint8_t> bytes);
inline void write_bytes(BlockWriter& writer,
                        std::span<const std::uint8_t> bytes) {
  // Most records are a few bytes that fit behind what is queued.
  if (bytes.size() < IO_CHUNK - writer.held) {
    std::memcpy(writer.at + writer.held, bytes.data(), bytes.size());
    writer.held += bytes.size();
    return;
  }
  write_bytes_through(writer, bytes);
}
// Free room in the chunk, at most max bytes, after writing out a full one:
// the caller fills part of it and queues that with writer_queue.
std::span<std::uint8_t> writer_room(BlockWriter& writer, std::size_t max);
// Queues the first count bytes of the room as if written with write_bytes.
void writer_queue(BlockWriter& writer, std::size_t count);
// The same for bytes the caller has added to the writer's digest itself,
// after writer_settle_digest.
void writer_queue_digested(BlockWriter& writer, std::size_t count);
// Writes out what is queued and waits for the syncs begun behind the writer;
// false when this or any earlier write, or one of those syncs, failed.
bool writer_flush(BlockWriter& writer);
// Waits until the chunks written ahead are written, as one thread would have
// by now, and lets go of the thread: the writer writes the rest itself.
// false when a write failed (failed and failed_at set). What is queued in
// the chunk being filled stays there.
bool writer_settle(BlockWriter& writer);
// The progress the last chunk known written carried: all queued before it
// is in the file. With no chunks written ahead, progress itself.
std::uint64_t writer_written_progress(const BlockWriter& writer);
