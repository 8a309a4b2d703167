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
// short count for the reads and writes that return one.
std::vector<std::string> failure_ways(const std::string& operation) {
  static const std::set<std::string> WRITING = {"create_temporary",
                                                "write_text", "write_handle",
                                                "sync_stream", "close_stream"};
  static const std::set<std::string> COUNTED = {"read_handle", "write_handle",
                                                "write_text"};
  std::vector<std::string> ways{"eio"};
  if (WRITING.count(operation) != 0) ways.push_back("enospc");
  if (COUNTED.count(operation) != 0) ways.push_back("short");
  return ways;
}

void sweep_all(const std::vector<Scenario>& scenarios) {
  for (const Scenario& scenario : scenarios) {
    std::size_t runs = 0;
    std::vector<std::string> broken =
        talvo_test::sweep(scenario, failure_ways, runs);
    std::string all;
    for (const std::string& line : broken) all += "\n  " + line;
    EXPECT_TRUE(broken.empty()) << scenario.title << ":" << all;
    EXPECT_GT(runs, 0u) << scenario.title;
    testing::Test::RecordProperty(scenario.title, static_cast<int>(runs));
    std::printf("%s: %zu faulty runs\n", scenario.title.c_str(), runs);
  }
}

TEST(FaultSweep, Creator) { sweep_all(talvo_test::creator_scenarios()); }

TEST(FaultSweep, Extractor) { sweep_all(talvo_test::extractor_scenarios()); }

TEST(FaultSweep, Applier) { sweep_all(talvo_test::applier_scenarios()); }

}  // namespace
