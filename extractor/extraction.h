#pragma once

#include <cstdint>
#include <span>

#include "common/block_io.h"
#include "common/change_file.h"
#include "common/console.h"
#include "common/digest.h"
#include "common/digest_file.h"
#include "common/entry.h"
#include "common/platform/platform.h"
#include "common/replacement.h"
#include "common/stop.h"

// Per file: bytes read from the file, bytes of the change records, and
// whether any record but CHG_KEEP was written.
struct ExtractTotals {
  std::int64_t bytes_read;
  std::int64_t bytes_written;
  bool changed;
};

// The readers' and writers' chunks and the digests' states are large: one
// of each for the run, in static storage rather than on the stack.
struct ExtractorBuffers {
  BlockReader check_reader;
  BlockReader digest_reader;
  BlockWriter change_writer;
  BlockWriter results_writer;
  DigestStream new_digest;
  DigestStream change_digest;
};

// What the check file's records hash to and describe, once they were read
// whole (known).
struct CheckRecords {
  bool known = false;
  Digest128 digest{};
  std::uint64_t length = 0;
  bool described = false;
};

// The work on one file: what it has opened, let go of by give_up on each way
// out, and what it has found so far.
struct Extraction {
  const Entry& entry;
  ExtractorBuffers& io;
  // Closed in this order: the file, its check file, its digest file.
  platform::Stream* file = nullptr;
  platform::Stream* check = nullptr;
  platform::Stream* digests = nullptr;  // only while they are used
  // The temporaries of the change file and of its list of results.
  Replacement change{};
  Replacement results{};
  DigestFileHeader snapshot{};
  CheckRecords check_records{};
  bool use_digests = false;
  // What the digest file was found to be, for the hint once the file is
  // done: one of another snapshot or check file, or none at all.
  bool foreign_digests = false;
  bool no_digests = false;
  // What the change file promises, and what the change files made from its
  // snapshot make: those earlier runs kept, then this one's.
  ChangeSeal seal{};
  ResultsList result_list{};
  bool begun = false;  // the file is being read
  ExtractTotals totals{};
  OwedMarks marks{};
  std::uint64_t drawn = 0;    // marks drawn of this file
  bool between_runs = false;  // no block of a run taken up but not done
  // The stored signatures read and not yet compared, and the same for the
  // digests.
  std::span<const std::uint8_t> stored_run{};
  std::span<const std::uint8_t> stored_digests{};
  Stop stop{};
  bool check_unreadable = false;  // the fault: the check file failed a read
  char reason[160] = {};
};

// x.stop as the fault of a failed read of the check file; false.
inline bool fail_check_read(Extraction& x) {
  x.check_unreadable = true;
  return fault(x.stop, nullptr);
}
