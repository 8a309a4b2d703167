// The least one thread spends on a file's signatures: the file read a chunk
// at a time, and the CRC-16 and the digest of every block, nothing kept or
// written. bench/run.sh sets the CPU time of TALVO01 and TALVO02 against it.
//
//   talvo_floor_sign FILE      prints a sum of the signatures, status 0

#include <cstddef>
#include <cstdint>

#include "common/block_io.h"
#include "common/digest.h"
#include "common/platform/platform.h"
#include "common/signature.h"

namespace {

inline constexpr std::size_t CHUNK_BLOCKS = IO_CHUNK / BLOCK_SIZE;
alignas(4096) std::uint8_t chunk[IO_CHUNK];
std::uint16_t crcs[CHUNK_BLOCKS];
std::uint64_t digests[CHUNK_BLOCKS];

// Fills the chunk as far as the file goes: the count read, <0 on an error.
int fill(platform::Handle file) {
  int held = 0;
  while (held < static_cast<int>(IO_CHUNK)) {
    int n = platform::read_handle(file, chunk + held,
                                  static_cast<int>(IO_CHUNK) - held);
    if (n < 0) return n;
    if (n == 0) break;
    held += n;
  }
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    platform::write_text(platform::standard_error(),
                         "usage: talvo_floor_sign FILE\n");
    return 1;
  }
  platform::Stream* stream = platform::open_stream(argv[1], "rb");
  if (stream == nullptr) {
    platform::write_text(platform::standard_error(), "cannot open %s\n",
                         argv[1]);
    return 1;
  }
  const platform::Handle file = platform::handle_of(stream);
  // Summed and printed, so that no signature goes uncomputed.
  std::uint64_t sum = 0;
  for (int n; (n = fill(file)) != 0;) {
    if (n < 0) {
      platform::write_text(platform::standard_error(), "cannot read %s\n",
                           argv[1]);
      return 1;
    }
    const std::size_t bytes = static_cast<std::size_t>(n);
    const std::size_t whole = bytes / BLOCK_SIZE;
    block_crc16_blocks(chunk, whole, crcs);
    block_digests(chunk, whole, BLOCK_SIZE, digests);
    for (std::size_t i = 0; i < whole; ++i) sum += crcs[i] ^ digests[i];
    if (bytes % BLOCK_SIZE != 0) {
      std::span<const std::uint8_t> last{chunk + whole * BLOCK_SIZE,
                                         bytes % BLOCK_SIZE};
      sum += block_crc16(last) ^ block_digest(last);
    }
  }
  platform::close_stream(stream);
  platform::write_text(platform::standard_output(), "%016llx\n",
                       static_cast<unsigned long long>(sum));
  return platform::flush_standard_output() ? 0 : 1;
}
