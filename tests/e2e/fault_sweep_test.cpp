#include "tests/support/fault_sweep.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Every file operation of a run fails in turn, in each way it can: whatever
// failed, the registered file stays whole, the register and check files are
// the old or the new ones, a change file left is a complete one, and a
// failure is said on stderr.
namespace {

using talvo_test::Scenario;

// An error for every operation; a full disk where something is written; a
// short count for the reads and writes that return one; no second names.
std::vector<std::string> failure_ways(const std::string& operation) {
  static const std::set<std::string> WRITING = {
      "create_temporary", "write_text",   "write_handle",
      "sync_stream",      "close_stream", "release_stream"};
  static const std::set<std::string> COUNTED = {"read_handle", "write_handle",
                                                "write_text"};
  std::vector<std::string> ways{"eio"};
  if (WRITING.count(operation) != 0) ways.push_back("enospc");
  if (COUNTED.count(operation) != 0) ways.push_back("short");
  // A file system without second names: the rename takes their place.
  if (operation == "link_no_replace") ways.push_back("unsupported");
  return ways;
}

TEST(FaultSweep, Creator) {
  talvo_test::expect_sweeps_hold(talvo_test::creator_scenarios(), failure_ways,
                                 "faulty runs");
}

TEST(FaultSweep, Extractor) {
  talvo_test::expect_sweeps_hold(talvo_test::extractor_scenarios(),
                                 failure_ways, "faulty runs");
}

// The same with the threads on.
TEST(FaultSweep, CreatorAndExtractorWithThreads) {
  talvo_test::expect_threaded_sweeps_hold(failure_ways,
                                          "faulty runs with threads");
}

TEST(FaultSweep, Applier) {
  talvo_test::expect_sweeps_hold(talvo_test::applier_scenarios(), failure_ways,
                                 "faulty runs");
}

}  // namespace
