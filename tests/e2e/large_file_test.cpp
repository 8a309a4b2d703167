#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

using talvo_test::TempDir;

// Totals past 2 GiB must neither wrap nor be cut: a sparse file of zeros
// just over 2^31 bytes that grew by one byte since its check file was made.
TEST(LargeFile, TotalsBeyondTwoGibibytes) {
#ifdef TALVO_SANITIZED
  GTEST_SKIP()
      << "reads 2 GiB; too slow with sanitizers, runs in the normal build";
#endif
  constexpr std::int64_t BLOCKS = (std::int64_t{1} << 31) / 512 + 2;
  constexpr std::int64_t OLD_SIZE = BLOCKS * 512;
  TempDir dir;
  {
    std::ofstream file(dir / "BIG.DAT", std::ios::binary);
    ASSERT_TRUE(file);
  }
  ASSERT_EQ(0, truncate((dir / "BIG.DAT").c_str(), OLD_SIZE + 1));
  {
    // One record per block of zeros: length 512, CRC 0xD397.
    std::string records;
    records.reserve(static_cast<std::size_t>(BLOCKS) * 4);
    for (std::int64_t i = 0; i < BLOCKS; ++i)
      records += std::string("\x00\x02\xD3\x97", 4);
    dir.write("VESKOR00.CHK", records);
  }
  dir.write("VESKOR.REG", "BIG.DAT     VESKOR00\r\nFFFFFFFF\r\n");

  talvo_test::RunResult run =
      talvo_test::run_program(talvo_test::talvo02(), dir.path(), {"BIG.DAT"});

  EXPECT_EQ(0, run.status);
  EXPECT_EQ(
      "\nHint : 'BIG.DAT' has no digest file 'VESKOR00.SUM': its blocks were "
      "compared by length and CRC alone, which can miss a changed block. "
      "TALVO01 renews the digest file.",
      run.err);
  const std::int64_t written = BLOCKS * 3 + 3 + 1;
  char line[128];
  std::snprintf(line, sizeof line,
                "\rBIG.DAT      %8" PRId64 "  ->  %8" PRId64 "  (-99.41%%)\n",
                OLD_SIZE + 1, written);
  ASSERT_GE(run.out.size(), std::string(line).size());
  EXPECT_EQ(line, run.out.substr(run.out.size() - std::string(line).size()));
  // The records lie between the announcement and CHG_END with the seal, of
  // version 2: it names the snapshot by the check file's records.
  std::string change = dir.read("VESKOR00.CHG");
  constexpr std::size_t SEAL_AND_END = 3 + 80;
  ASSERT_EQ(static_cast<std::size_t>(written) + 3 + SEAL_AND_END,
            change.size());
  EXPECT_EQ(std::string("\x53\x02\x00\x03\x00\x02", 6), change.substr(0, 6));
  EXPECT_EQ(std::string("\x01\x01\x00\x00\x09\x00\x00SEAL\x02\x00\x03", 14),
            change.substr(change.size() - SEAL_AND_END - 4, 14));
}

}  // namespace
