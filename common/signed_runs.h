#pragma once

#include <cstdint>
#include <span>

#include "common/platform/platform.h"
#include "common/signature.h"

// The blocks of one file, in runs of at most BLOCKS_AT_ONCE, each with the
// signatures and digests of its blocks. A small file is read and signed in
// this thread; a large one in regions by a few worker threads, which hand
// their runs back in file order. The runs, and where a failed read ends
// them, are the same either way.

// Whether the caller reads the runs' bytes or only their signatures.
enum class RunBytes { kept, signatures_only };

// The stored records the caller compares the runs with, as the workers may
// read them: with RunBytes::kept they then keep the bytes only of the blocks
// that may differ from them.
struct StoredRecords {
  platform::Handle check;    // SIGNATURE_SIZE bytes a block from its start
  platform::Handle digests;  // -1 where the digests are not compared
};

// Starts on the open file, which must not change while it is read: the
// runs end at the size it has now at the latest. When its state cannot be
// had, the runs fail at once.
void signed_runs_start(platform::Handle file, RunBytes bytes,
                       const StoredRecords* stored = nullptr);
// The next run and its signatures, which stay valid until the next call.
// Empty at the end of the file, or when a read failed (signed_runs_failed).
// With RunBytes::signatures_only, or with stored records given, only the
// run's size counts: its bytes may be none that were read (its blocks' bytes
// are then had from signed_run_block).
std::span<const std::uint8_t> next_signed_run(const RunSignatures*& signed_run);
bool signed_runs_failed();
// The bytes of block i of the latest run, with RunBytes::kept, as they were
// read and signed. Where the workers took it for one the stored records
// hold, they are read again from the file and signed again: the same bytes
// while it does not change, which signed_runs_saw_change tells. nullptr when
// that read failed.
const std::uint8_t* signed_run_block(std::size_t i);
// Once the runs have ended: true when the file's size or modification time
// is no longer what it was at the start, or a block read again was not what
// was signed, so the bytes read are no one state of the file.
bool signed_runs_saw_change();
// Lets the workers go; every way out of a file's loop passes here (the
// process's exit does too).
void signed_runs_stop();
