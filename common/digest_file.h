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

// The results file VESKORnn.RES, written by TALVO02 beside the check file:
// what each change file made from one snapshot makes, the latest
// RESULTS_KEPT of them, oldest first, so that the next change file made from
// it still fits a copy that took one of them. It names its snapshot by the
// digest of the check file's bytes; one of another snapshot is an empty
// list.
inline constexpr std::size_t RESULTS_KEPT = 8;
inline constexpr std::size_t RESULTS_MAX_SIZE = 40 + RESULTS_KEPT * 24;

struct ResultsList {
  Digest128 check_digest;  // of the check file the snapshot is
  std::size_t count;
  ContentsId results[RESULTS_KEPT];
};

// Writes the list into out; returns the bytes it takes.
std::size_t encode_results(const ResultsList& list,
                           std::span<std::uint8_t, RESULTS_MAX_SIZE> out);
// false: not a results file of this format and version, or a damaged one.
bool decode_results(std::span<const std::uint8_t> in, ResultsList& list);
// Adds a result at the end, the oldest going where the list is full; one
// the list holds already moves to the end.
void add_result(ResultsList& list, const ContentsId& result);

// The digest file's size for a file of file_length bytes.
std::uint64_t digest_file_size(std::uint64_t file_length);
// The check file's size for a file of file_length bytes.
std::uint64_t check_file_size(std::uint64_t file_length);
