#pragma once

#include <cstddef>
#include <cstdint>

#include "common/block_io.h"
#include "common/console.h"
#include "common/digest.h"
#include "common/entry.h"
#include "common/platform/platform.h"
#include "common/signature.h"
#include "common/stop.h"

// The digest of the old contents as the digest file has it, and where the
// seal asks for it the digest of their records as a check file holds them,
// taken from the bytes the rebuild reads anyway, in pieces cut anywhere.
struct OldDigest {
  DigestStream stream;
  DigestStream records;
  std::uint8_t partial[BLOCK_SIZE];
  std::size_t held = 0;
  std::uint64_t length = 0;
  bool wanted = false;
  bool records_wanted = false;
};

// The readers' and writer's chunks and the digests' states are large: one
// of each for the run, in static storage rather than on the stack.
struct ApplierBuffers {
  BlockReader change_reader;
  BlockReader old_reader;
  BlockWriter new_writer;
  DigestStream change_digest;
  DigestStream new_digest;
  OldDigest old_digest;
};

// The work on one file: the streams it opens and the second name it makes,
// let go of by let_go (or give_up) on each way out, and what it has found.
struct Rebuild {
  const Entry& entry;  // the file's name and its working names
  ApplierBuffers& io;
  platform::Stream* change = nullptr;
  platform::Stream* old_file = nullptr;  // the contents before
  platform::Stream* new_file = nullptr;  // the temporary VESKORnn.NEW
  // The old file is a second name of the file, made by this run; false where
  // the file system has no second names, and the file keeps its one name
  // until the rebuilt contents are complete.
  bool linked = false;
  // The file under its name as the rebuild starts from it.
  platform::FileState started{};
  OwedMarks marks{};          // one per record, drawn in runs
  std::uint64_t records = 0;  // records taken up, their marks drawn or owed
  bool at_header = false;     // reading the header of the next record
  // What the change file was found to be, or the machine to do; its reason
  // nullptr where it was said where it was found.
  Stop stop{};
  char reason[96] = {};
  bool other_contents = false;  // the copy is not what it was made from
  // The rebuilt contents differ from what the change file makes: only a
  // whole copy brings the file in step.
  bool whole_copy = false;
  bool changed = false;      // the file changed while it was read
  bool already_new = false;  // the copy holds what the change file makes
};

inline constexpr char UNWRITABLE[] = "the file cannot be written";

// Both say why the rebuild stops, and return false for the caller to pass
// on.
inline bool refuse(Rebuild& rebuild, const char* reason) {
  return refuse(rebuild.stop, reason);
}
inline bool fault(Rebuild& rebuild, const char* reason) {
  return fault(rebuild.stop, reason);
}

// Whether the copy was written to while it was read (so it is no contents
// at all); sets rebuild.changed.
bool changed_meanwhile(Rebuild& rebuild);

// The copy holds neither the contents the change file was made from nor
// the ones it makes. false.
bool refuse_other_contents(Rebuild& rebuild);

// What the copy gives is not what the change file makes; whole_copy: the
// copy was taken for one it fits, and only a whole copy brings it in step.
// false.
bool refuse_rebuilt(Rebuild& rebuild, const char* reason, bool whole_copy);

// Everything the rebuild made goes, and the file never lost its name: the
// owed marks drawn, the temporary removed while it is held, the streams
// closed, the second name removed. Let go of once; again it does nothing.
void let_go(Rebuild& rebuild);

// The rebuild goes (let_go) and the message says why, where it was not
// said already; returns the stop's kind. A fault of the machine is the
// driver's to end the run with; one said where it was found was let go of
// there as far as it had to be.
Stop::Kind give_up(Rebuild& rebuild);
