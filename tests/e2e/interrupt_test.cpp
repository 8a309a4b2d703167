#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fault_sweep.h"

// SIGINT, SIGTERM and SIGHUP are failures like any other: the run ends with
// status 1 and says it was interrupted; TALVO01 keeps the previous check
// file and register, TALVO02 leaves no incomplete change file, TALVO03 puts
// the file back from its old file.
namespace {

using talvo_test::banner;
using talvo_test::Files;
using talvo_test::RunResult;
using talvo_test::Scenario;
using talvo_test::TempDir;

std::vector<std::string> signals(const std::string&) {
  return {"int", "term", "hup"};
}

TEST(InterruptAtEveryOperation, Creator) {
  talvo_test::expect_sweeps_hold(talvo_test::creator_scenarios(), signals,
                                 "interrupted runs");
}

TEST(InterruptAtEveryOperation, Extractor) {
  talvo_test::expect_sweeps_hold(talvo_test::extractor_scenarios(), signals,
                                 "interrupted runs");
}

// The same with the threads on.
TEST(InterruptAtEveryOperation, CreatorAndExtractorWithThreads) {
  talvo_test::expect_threaded_sweeps_hold(signals,
                                          "interrupted runs with threads");
}

TEST(InterruptAtEveryOperation, Applier) {
  talvo_test::expect_sweeps_hold(talvo_test::applier_scenarios(), signals,
                                 "interrupted runs");
}

// Where the signal arrives is certain: before the register is read, or at
// the first read inside the file. The message says which, and the files are
// those from before the run.
TEST(InterruptMessages, SayWhereTheRunStopped) {
  const Scenario creator = talvo_test::creator_scenarios()[0];
  const Scenario extractor = talvo_test::extractor_scenarios()[0];
  const Scenario applier = talvo_test::applier_scenarios()[0];
  struct Case {
    const Scenario& scenario;
    const char* fault;
    std::string err;
  };
  const Case cases[] = {
      {creator, "open_stream:1:int", "\nError: Interrupted.\n"},
      {creator, "read_handle:1:term",
       "\nError: Interrupted while reading 'NEW.BIN'; no 'VESKOR01.CHK' is "
       "made, and 'NEW.BIN' is not added to the Register.\n"},
      {extractor, "open_stream:1:hup", "\nError: Interrupted.\n"},
      {extractor, "read_handle:1:int",
       "\nError: Interrupted while reading 'DATA.BIN'; the change file "
       "'VESKOR00.CHG' of an earlier run is left as it was.\n"},
      {applier, "open_stream:1:term", "\nError: Interrupted.\n"},
      {applier, "read_handle:1:hup",
       "\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': the run was "
       "interrupted. The file is left as it was.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.title + ", " + c.fault);
    TempDir dir;
    talvo_test::put_files(dir.path(), c.scenario.before);
    RunResult run =
        talvo_test::run_with_fault(talvo_test::faulty_program(c.scenario.tool),
                                   dir.path(), c.scenario.args, c.fault);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(0, run.signal);
    EXPECT_EQ(c.err, run.err);
    // Whatever it was doing, an interrupted run leaves the files as they
    // were, a change file of an earlier run too.
    const Files expected = c.scenario.before;
    const Files now = talvo_test::files_in(dir.path());
    EXPECT_TRUE(expected == now) << "expected" << talvo_test::listing(expected)
                                 << "\nleft" << talvo_test::listing(now);
  }
}

// A signal at the last operation of an ALL run's first file: that file is
// done (the operation goes on), and the run stops before the second file,
// whose files stay as they were.
TEST(InterruptMessages, AllRunNeverStartsTheNextFile) {
  struct Case {
    Scenario scenario;
    const char* fault;  // the first file's last operation
    std::string err;
    std::vector<std::string> first_files;
    std::vector<std::string> second_files;
  };
  const Case cases[] = {
      {talvo_test::creator_scenarios()[1],
       "release_stream:2:int",
       // The register save that follows is what the interrupt stops.
       "\nError: Interrupted.\n",
       {"VESKOR00.CHK", "VESKOR00.SUM"},
       {"VESKOR01.CHK", "VESKOR01.SUM", "VESKOR.REG"}},
      {talvo_test::extractor_scenarios()[1],
       "release_stream:1:term",
       "\nError: Interrupted after 'A.BIN'.\n",
       {"VESKOR00.CHG"},
       {"VESKOR01.CHG"}},
      {talvo_test::applier_scenarios()[1],
       "close_stream:4:hup",
       "\nError: Interrupted after 'A.BIN'.\n",
       {"A.BIN", "VESKOR00.OLD"},
       {"B.BIN", "VESKOR01.OLD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.title + ", " + c.fault);
    const talvo_test::CleanRun clean = talvo_test::clean_run(c.scenario);
    ASSERT_EQ(0, clean.run.status) << clean.run.err;
    TempDir dir;
    talvo_test::put_files(dir.path(), c.scenario.before);

    RunResult run =
        talvo_test::run_with_fault(talvo_test::faulty_program(c.scenario.tool),
                                   dir.path(), c.scenario.args, c.fault);

    EXPECT_EQ(1, run.status);
    EXPECT_EQ(c.err, run.err);
    EXPECT_EQ(std::string::npos, run.out.find("'B.")) << run.out;
    const Files now = talvo_test::files_in(dir.path());
    auto state = [](const Files& files, const std::string& name) {
      auto found = files.find(name);
      return found == files.end() ? std::string("(absent)") : found->second;
    };
    for (const std::string& name : c.first_files)
      EXPECT_EQ(state(clean.after, name), state(now, name)) << name;
    for (const std::string& name : c.second_files)
      EXPECT_EQ(state(c.scenario.before, name), state(now, name)) << name;
  }
}

// A signal while the register is being written: the check and digest files
// are already in place, the register stays byte for byte as it was (its bare LF
// line ends show that no save got through).
TEST(InterruptMessages, RegisterSaveLeavesTheRegisterAsItWas) {
  const std::string data = talvo_test::pattern_bytes(1300, 31);
  const std::string reg = "DATA.BIN    VESKOR00\nFFFFFFFF\n";
  for (const char* fault : {"write_text:1:int", "write_text:2:term"}) {
    SCOPED_TRACE(fault);
    TempDir dir;
    dir.write("DATA.BIN", data);
    dir.write("VESKOR.REG", reg);
    dir.write("VESKOR00.CHK", "an earlier check");
    TempDir clean;
    clean.write("DATA.BIN", data);
    ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), clean.path(),
                                         {"DATA.BIN"})
                     .status);

    RunResult run = talvo_test::run_with_fault(talvo_test::faulty_talvo01(),
                                               dir.path(), {"DATA.BIN"}, fault);

    EXPECT_EQ(1, run.status);
    EXPECT_EQ("\nError: Interrupted.\n", run.err);
    Files expected = talvo_test::files_in(clean.path());
    expected["VESKOR.REG"] = reg;
    const Files now = talvo_test::files_in(dir.path());
    EXPECT_TRUE(expected == now) << "expected" << talvo_test::listing(expected)
                                 << "\nleft" << talvo_test::listing(now);
    EXPECT_EQ(reg, now.at("VESKOR.REG"));
  }
}

}  // namespace
