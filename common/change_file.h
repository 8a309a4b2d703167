#pragma once

#include <cstdint>

#include "common/block_io.h"

// A change file: records of a 3-byte header (kind, then length low byte
// first), followed by the block's bytes for CHG_APPEND and CHG_REPLACE.

inline constexpr std::uint8_t CHG_APPEND = 1;
inline constexpr std::uint8_t CHG_REPLACE = 2;
inline constexpr std::uint8_t CHG_KEEP = 3;
inline constexpr std::uint8_t CHG_END = 9;
inline constexpr std::size_t CHANGE_HEADER_SIZE = 3;

struct ChangeHeader {
  std::uint8_t kind;
  std::uint16_t length;
};

// Per file: bytes read from the file, bytes handed to the change file, and
// whether anything but CHG_KEEP was written.
struct ExtractTotals {
  std::int64_t bytes_read;
  std::int64_t bytes_written;
  std::int16_t changed;
};

bool carries_data(std::uint8_t kind);

// Queues one record; data (length bytes) is written for kinds that carry it.
void write_change_record(BlockWriter& writer, std::uint8_t kind,
                         std::uint16_t length, const std::uint8_t* data,
                         ExtractTotals& totals);

enum class HeaderRead { record, end_of_file, cut_short, failed };

// Reads the next header; cut_short when the file ends inside it.
HeaderRead read_change_header(BlockReader& reader, ChangeHeader& header);
