#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/digest.h"

// The digest file VESKORnn.SUM, written beside the check file: a header, then
// the 64-bit digest of every block, low byte first, in block order. The
// header binds it to one snapshot of the file and to one check file, so a
// check file renewed without it is noticed.

inline constexpr std::size_t DIGEST_HEADER_SIZE = 64;
inline constexpr std::uint16_t DIGEST_FORMAT_VERSION = 1;

struct DigestFileHeader {
  std::uint64_t file_length;  // of the file at the snapshot
  Digest128 check_digest;     // of the check file's bytes
  Digest128 snapshot;         // of the digest entries as they lie in the file
};

void encode_digest_header(const DigestFileHeader& header,
                          std::span<std::uint8_t, DIGEST_HEADER_SIZE> out);
// false: not a digest file of this format and version, or a damaged header.
bool decode_digest_header(std::span<const std::uint8_t, DIGEST_HEADER_SIZE> in,
                          DigestFileHeader& header);

// The digest file's size for a file of file_length bytes.
std::uint64_t digest_file_size(std::uint64_t file_length);
// The check file's size for a file of file_length bytes.
std::uint64_t check_file_size(std::uint64_t file_length);
