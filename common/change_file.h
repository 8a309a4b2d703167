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
// holds SEAL_VERSION; a reader that knows only the four kinds above passes
// over its three bytes. It ends with CHG_END and then the seal, which such a
// reader never reaches.
inline constexpr std::uint8_t CHG_SEALED = 0x53;
inline constexpr std::uint16_t SEAL_VERSION = 1;
inline constexpr std::size_t SEAL_SIZE = 80;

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
  Digest128 snapshot;  // as in the digest file's header
  Digest128 change_digest;
};

bool carries_data(std::uint8_t kind);

// Queues one record; data (length bytes) is written for kinds that carry it.
void write_change_record(BlockWriter& writer, std::uint8_t kind,
                         std::uint16_t length, const std::uint8_t* data);

enum class HeaderRead { record, end_of_file, cut_short, failed };

// Reads the next header; cut_short when the file ends inside it.
HeaderRead read_change_header(BlockReader& reader, ChangeHeader& header);

void encode_seal(const ChangeSeal& seal, std::span<std::uint8_t, SEAL_SIZE> out);
// false: not a seal of this version, or a damaged one.
bool decode_seal(std::span<const std::uint8_t, SEAL_SIZE> in, ChangeSeal& seal);
// true: a whole seal of a later version than SEAL_VERSION.
bool is_newer_seal(std::span<const std::uint8_t, SEAL_SIZE> in);

// What a change file's last SEAL_SIZE bytes hold, read in one read that
// leaves the handle where it was: a seal of this version (then in seal), one
// of a later version, or neither; empty for a file of no bytes.
enum class SealPlace { unreadable, empty, none, sealed, newer };
SealPlace read_seal_place(platform::Handle change, ChangeSeal& seal);
