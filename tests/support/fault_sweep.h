#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/harness.h"

// Runs the programs built over the fault-injecting platform layer, and checks
// what a run that failed, was killed or was interrupted left behind.
namespace talvo_test {

// The three programs over the fault-injecting platform layer.
const char* faulty_talvo01();
const char* faulty_talvo02();
const char* faulty_talvo03();

// Runs program with TALVO_FAIL=fault (see tests/support/platform_fake.cpp).
RunResult run_with_fault(const char* program, const std::filesystem::path& dir,
                         const std::vector<std::string>& args,
                         const std::string& fault);

enum class Tool { creator, extractor, applier };

// A directory and a run of one program in it.
struct Scenario {
  std::string title;
  Tool tool;
  Files before;
  std::vector<std::string> args;
  // Registered file name to check name, for the files the run may rebuild.
  std::vector<std::pair<std::string, std::string>> entries;
};

// The directory after the run without a fault, and the file operations that
// run made, in order.
struct CleanRun {
  RunResult run;
  Files after;
  std::vector<std::string> operations;
};

// Runs the scenario without a fault on the faulty build of its program.
CleanRun clean_run(const Scenario& scenario);

enum class Ending {
  failed,       // a call failed: the program must say so and stop cleanly
  killed,       // SIGKILL: nothing could clean up
  interrupted,  // SIGINT, SIGTERM or SIGHUP: status 1 and "interrupted"
};

// Every invariant the run broke, empty when all held. strays_allowed: a
// temporary beside a target may stay (the program was killed, or removing
// files was what failed).
std::vector<std::string> broken_invariants(const Scenario& scenario,
                                           const CleanRun& clean,
                                           const RunResult& run,
                                           const Files& now, Ending ending,
                                           bool strays_allowed);

// The ways of going wrong sweep gives an operation.
using Ways = std::function<std::vector<std::string>(const std::string&)>;

// How a sweep names the operation it makes go wrong: by its place among all
// operations of the run (any:N), or, where threads make that place vary
// from run to run, by its place among the calls of its own kind (OP:K).
enum class Counting { all_operations, each_kind };

// For each file operation of the clean run (numbered from 1), every way that
// ways gives for it ("eio", "short", "kill", ...): a fresh directory, the run
// with TALVO_FAIL=any:N:WAY (or OP:K:WAY), and the invariants. Returns what
// broke, each line naming N, the operation and the way; runs counts the runs
// made.
std::vector<std::string> sweep(const Scenario& scenario, const Ways& ways,
                               std::size_t& runs,
                               Counting counting = Counting::all_operations);

// Sweeps every scenario, with a test failure for each that broke anything;
// prints how many runs each made, "TITLE: N WHAT".
void expect_sweeps_hold(const std::vector<Scenario>& scenarios,
                        const Ways& ways, const char* what,
                        Counting counting = Counting::all_operations);

// The same for the creator's and the extractor's scenarios, with the threads
// reading even their small files (TALVO_WORKERS), each call counted among the
// calls of its kind.
void expect_threaded_sweeps_hold(const Ways& ways, const char* what);

// Names and sizes, for a failure message that stays readable.
std::string listing(const Files& files);

// Writes the files into dir.
void put_files(const std::filesystem::path& dir, const Files& files);

// The folder a run of TALVO01 or TALVO02 (program 1 or 2) finds in the
// office, DATA.BIN registered with old_bytes and changed to new_bytes since,
// or TALVO03 (3) at home: DATA.BIN with old_bytes, the register and the
// change file. The lock file left out.
Files folder_before_run(int program, const std::string& old_bytes,
                        const std::string& new_bytes);

// The scenarios every sweep goes over: small files of a few blocks, single
// names and ALL, earlier check and change files in place.
std::vector<Scenario> creator_scenarios();
std::vector<Scenario> extractor_scenarios();
std::vector<Scenario> applier_scenarios();

// The program of the faulty build for a tool.
const char* faulty_program(Tool tool);

}  // namespace talvo_test
