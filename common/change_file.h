#pragma once

#include <cstdint>
#include <span>

#include "common/block_io.h"
#include "common/digest.h"

// A change file: records of a 3-byte header (kind, then length low byte
// first), followed by the block's bytes for CHG_APPEND and CHG_REPLACE.

inline constexpr std::uint8_t CHG_APPEND = 1;
inline constexpr std::uint8_t CHG_REPLACE = 2;
inline constexpr std::uint8_t CHG_KEEP = 3;
inline constexpr std::uint8_t CHG_END = 9;
inline constexpr std::size_t CHANGE_HEADER_SIZE = 3;

// A sealed change file starts with a record of this kind, whose length field
// holds the seal's version; a reader that knows only the four kinds above
// passes over its three bytes. It ends with CHG_END and then the seal, which
// such a reader never reaches. A seal is written at version 1, which older
// builds apply, unless it holds what only version 2 can say: a snapshot
// named by the check file's records, or earlier results. Its last SEAL_SIZE
// bytes are laid out alike in both versions, so a build that knows only
// version 1 refuses one of version 2 as made by a newer version.
inline constexpr std::uint8_t CHG_SEALED = 0x53;
inline constexpr std::uint16_t SEAL_VERSION = 2;
inline constexpr std::size_t SEAL_SIZE = 80;
// The results a seal names besides its snapshot: those of the change files
// made from the same snapshot before it, the latest ones.
inline constexpr std::size_t EARLIER_RESULTS_KEPT = 8;
inline constexpr std::size_t CONTENTS_ID_SIZE = 24;
inline constexpr std::size_t SEAL_MAX_SIZE =
    SEAL_SIZE + EARLIER_RESULTS_KEPT * CONTENTS_ID_SIZE + 8;

struct ChangeHeader {
  std::uint8_t kind;
  std::uint16_t length;
};

// What the change file promises: the contents it rebuilds, what it was made
// from where that was known, and its own bytes before the seal.
struct ChangeSeal {
  std::uint64_t new_length;
  Digest128 new_digest;
  bool has_snapshot;
  std::uint64_t snapshot_length;
  // As in the digest file's header; or, with by_check_records, the digest
  // of the check file's bytes, the records of the snapshot's blocks.
  Digest128 snapshot;
  Digest128 change_digest;
  bool by_check_records;
  // Contents the change files made from the same snapshot before this one
  // make, oldest first.
  std::size_t earlier_count;
  ContentsId earlier[EARLIER_RESULTS_KEPT];
  // Set by encode_seal and decode_seal: the version and the bytes it takes.
  std::uint16_t version;
  std::size_t size;
};

bool carries_data(std::uint8_t kind);

// Queues one record; data (length bytes) is written for kinds that carry it.
void write_change_record(BlockWriter& writer, std::uint8_t kind,
                         std::uint16_t length, const std::uint8_t* data);

enum class HeaderRead { record, end_of_file, cut_short, failed };

// Reads the next header; cut_short when the file ends inside it.
HeaderRead read_change_header(BlockReader& reader, ChangeHeader& header);

// Writes the seal into out and sets its version and size.
void encode_seal(ChangeSeal& seal, std::span<std::uint8_t, SEAL_MAX_SIZE> out);
// Reads the seal that ends tail (a change file's last bytes, at most
// SEAL_MAX_SIZE of them). false: none of a version this build knows, or a
// damaged one.
bool decode_seal(std::span<const std::uint8_t> tail, ChangeSeal& seal);
// true: tail ends with a whole seal of a later version than SEAL_VERSION.
bool is_newer_seal(std::span<const std::uint8_t> tail);

// Whether contents of length bytes with the digest are those the seal
// starts from or earlier change files made from the same snapshot made.
// records: the digest of those contents' records as a check file holds
// them, where the seal names its snapshot so.
bool seal_names_start(const ChangeSeal& seal, std::uint64_t length,
                      const Digest128& digest, const Digest128& records);

// What a change file's last bytes hold, read in one read that leaves the
// handle where it was: a seal this build knows (then in seal), one of a
// later version, or neither; empty for a file of no bytes.
enum class SealPlace { unreadable, empty, none, sealed, newer };
SealPlace read_seal_place(platform::Handle change, ChangeSeal& seal);
