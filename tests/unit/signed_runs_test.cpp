#include "common/signed_runs.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest_file.h"
#include "common/platform/platform.h"
#include "common/signature.h"
#include "tests/support/harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two regions of the comparing workers, the second one short, and a short
// last block.
constexpr std::size_t FILE_SIZE = 5 * 1024 * 1024 + 700;
constexpr std::size_t BLOCKS = (FILE_SIZE + BLOCK_SIZE - 1) / BLOCK_SIZE;

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The check records and digest entries of every block, as the files hold
// them.
void sign_all(const Bytes& data, Bytes& records, Bytes& digests) {
  auto run = std::make_unique<RunSignatures>();
  for (std::size_t at = 0; at < data.size();
       at += BLOCKS_AT_ONCE * BLOCK_SIZE) {
    std::size_t size = std::min(BLOCKS_AT_ONCE * BLOCK_SIZE, data.size() - at);
    sign_run({data.data() + at, size}, true, *run);
    records.insert(records.end(), run->records,
                   run->records + run->count * SIGNATURE_SIZE);
    digests.insert(digests.end(), run->digest_entries,
                   run->digest_entries + run->count * 8);
  }
}

// Another block of the same size, as another process writes it.
void rewrite_block(const std::string& path, std::size_t block) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(block * BLOCK_SIZE));
  const std::string other(BLOCK_SIZE, 'R');
  file.write(other.data(), static_cast<std::streamsize>(other.size()));
}

// The workers are told of stored records that the first run's blocks 3 to 5
// stand for as follows; after the workers read them, each of those blocks is
// rewritten in the file, so what the caller is given shows where its bytes
// came from: the worker's copy (the bytes read first) or a read again.
struct StoredCase {
  const char* name;
  bool digests;         // the workers compare the digests too
  std::size_t records;  // stored check records, from the first block
};
constexpr StoredCase STORED_CASES[] = {
    {"with digests", true, BLOCKS},
    {"without digests", false, BLOCKS},
    {"check file cut short in the second region", true, 5000},
    {"without digests, check file cut short", false, 5000},
};
constexpr std::size_t SAME = 3;          // stored as it is
constexpr std::size_t OTHER_CRC = 4;     // stored with another CRC
constexpr std::size_t OTHER_DIGEST = 5;  // stored with another digest

TEST(SignedRuns, KeepTheBlocksThatMayDifferAndReadTheOthersAgain) {
  talvo_test::TempDir dir;
  const std::string data_path = (dir / "DATA.BIN").string();
  const std::string check_path = (dir / "DATA.CHK").string();
  const std::string digest_path = (dir / "DATA.SUM").string();
  const std::string text = talvo_test::pattern_bytes(FILE_SIZE, 7);
  const Bytes data(text.begin(), text.end());
  if (platform::workers_for(data.size(), 2) < 2)
    GTEST_SKIP() << "one processor: the runs are read by this thread";
  Bytes all_records;
  Bytes all_digests;
  sign_all(data, all_records, all_digests);
  for (const StoredCase& c : STORED_CASES) {
    SCOPED_TRACE(c.name);
    write_file(data_path, data);
    Bytes records(all_records.begin(),
                  all_records.begin() +
                      static_cast<std::ptrdiff_t>(c.records * SIGNATURE_SIZE));
    records[OTHER_CRC * SIGNATURE_SIZE + 2] ^= 0x01;
    write_file(check_path, records);
    Bytes digests(DIGEST_HEADER_SIZE + all_digests.size(), 0);
    std::memcpy(digests.data() + DIGEST_HEADER_SIZE, all_digests.data(),
                all_digests.size());
    digests[DIGEST_HEADER_SIZE + OTHER_DIGEST * 8] ^= 0x01;
    write_file(digest_path, digests);

    platform::Stream* file = platform::open_stream(data_path.c_str(), "rb");
    platform::Stream* check = platform::open_stream(check_path.c_str(), "rb");
    platform::Stream* digest = platform::open_stream(digest_path.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    ASSERT_NE(nullptr, check);
    ASSERT_NE(nullptr, digest);
    const StoredRecords stored{
        platform::handle_of(check),
        c.digests ? platform::handle_of(digest) : platform::Handle{-1}};
    signed_runs_start(platform::handle_of(file), RunBytes::kept, &stored);

    std::size_t block = 0;
    for (;;) {
      const RunSignatures* run = nullptr;
      std::span<const std::uint8_t> bytes = next_signed_run(run);
      ASSERT_FALSE(signed_runs_failed());
      if (bytes.empty()) break;
      if (block == 0) {
        for (std::size_t b : {SAME, OTHER_CRC, OTHER_DIGEST})
          rewrite_block(data_path, b);
        struct Expected {
          std::size_t block;
          bool kept;
        };
        const Expected expected[] = {
            {SAME, false}, {OTHER_CRC, true}, {OTHER_DIGEST, c.digests}};
        for (const Expected& e : expected) {
          const std::uint8_t* got = signed_run_block(e.block);
          ASSERT_NE(nullptr, got) << e.block;
          const Bytes given(got, got + BLOCK_SIZE);
          const Bytes first(
              data.begin() + static_cast<std::ptrdiff_t>(e.block * BLOCK_SIZE),
              data.begin() +
                  static_cast<std::ptrdiff_t>((e.block + 1) * BLOCK_SIZE));
          EXPECT_EQ(e.kept ? first : Bytes(BLOCK_SIZE, 'R'), given)
              << "block " << e.block;
          // Read again once, it is then the block's bytes for good.
          EXPECT_EQ(given, Bytes(signed_run_block(e.block),
                                 signed_run_block(e.block) + BLOCK_SIZE))
              << "block " << e.block;
        }
      }
      // Every other block is the file's, kept or read again, the short
      // last one and those past the stored records included.
      for (std::size_t i = 0; i < run->count; ++i, ++block) {
        if (block >= SAME && block <= OTHER_DIGEST) continue;
        const std::size_t length = run_block_length(*run, i);
        const std::uint8_t* got = signed_run_block(i);
        ASSERT_NE(nullptr, got) << block;
        ASSERT_EQ(0, std::memcmp(got, data.data() + block * BLOCK_SIZE, length))
            << "block " << block;
      }
    }
    EXPECT_EQ(BLOCKS, block);
    EXPECT_TRUE(signed_runs_saw_change());
    signed_runs_stop();
    platform::close_stream(file);
    platform::close_stream(check);
    platform::close_stream(digest);
  }
}

}  // namespace
