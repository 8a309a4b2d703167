#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "tests/support/fault_sweep.h"

// Where the file system gives no second names (FAT and exFAT sticks, FUSE,
// protected hard links in a shared folder, two mounts) and perhaps no
// RENAME_NOREPLACE either, TALVO03 builds the new contents in full beside
// the file, then moves the file to its old file and the new contents to its
// name: the apply works, and a kill at any point leaves the file whole under
// its name or, between the two renames, whole in the old file.
namespace {

namespace fs = std::filesystem;
using talvo_test::CleanRun;
using talvo_test::ExfatStick;
using talvo_test::Files;
using talvo_test::RunResult;
using talvo_test::Scenario;
using talvo_test::TempDir;

// Sets an environment variable for the programs started while it lives.
class Setting {
 public:
  Setting(const char* name, const char* value) : name_(name) {
    if (value != nullptr) ::setenv(name, value, 1);
  }
  ~Setting() { ::unsetenv(name_); }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  const char* name_;
};

// How link() fails, and how renameat2 with RENAME_NOREPLACE does (nullptr:
// it works).
struct Combination {
  const char* link;
  const char* renameat2;
};
constexpr Combination COMBINATIONS[] = {
    {"eperm", nullptr},      {"eperm", "einval"},      {"eperm", "enosys"},
    {"eopnotsupp", nullptr}, {"eopnotsupp", "einval"}, {"eopnotsupp", "enosys"},
    {"exdev", nullptr},      {"exdev", "einval"},      {"exdev", "enosys"},
};

std::string title(const Combination& c) {
  return std::string("link ") + c.link + ", renameat2 " +
         (c.renameat2 != nullptr ? c.renameat2 : "works");
}

TEST(NoHardLinks, EveryCombinationAppliesAsWithThem) {
  for (const Scenario& scenario : talvo_test::applier_scenarios()) {
    const CleanRun with_links = talvo_test::clean_run(scenario);
    ASSERT_EQ(0, with_links.run.status) << with_links.run.err;
    for (const Combination& c : COMBINATIONS) {
      SCOPED_TRACE(scenario.title + ", " + title(c));
      Setting link("TALVO_LINK", c.link);
      Setting rename("TALVO_RENAMEAT2", c.renameat2);
      const CleanRun without = talvo_test::clean_run(scenario);
      EXPECT_EQ(0, without.run.status);
      EXPECT_EQ("", without.run.err);
      EXPECT_EQ(with_links.run.out, without.run.out);
      EXPECT_TRUE(talvo_test::same_files(with_links.after, without.after));
      // The other order was taken: no second name was made.
      EXPECT_NE(with_links.operations, without.operations);
    }
  }
}

// Where renameat2 cannot swap two names (an older kernel, a file system that
// answers EOPNOTSUPP), TALVO01 and TALVO02 replace their earlier check,
// digest and change files by a rename all the same: the same files, the same
// output.
TEST(NoRenameat2, WorkingFilesAreReplacedAsWithIt) {
  for (const auto& scenarios :
       {talvo_test::creator_scenarios(), talvo_test::extractor_scenarios()}) {
    for (const Scenario& scenario : scenarios) {
      const CleanRun with_it = talvo_test::clean_run(scenario);
      ASSERT_EQ(0, with_it.run.status) << with_it.run.err;
      for (const char* how : {"einval", "enosys", "eopnotsupp"}) {
        SCOPED_TRACE(scenario.title + ", renameat2 " + how);
        Setting rename("TALVO_RENAMEAT2", how);
        const CleanRun without = talvo_test::clean_run(scenario);
        EXPECT_EQ(0, without.run.status);
        EXPECT_EQ("", without.run.err);
        EXPECT_EQ(with_it.run.out, without.run.out);
        EXPECT_TRUE(talvo_test::same_files(with_it.after, without.after));
      }
    }
  }
}

std::vector<std::string> kill(const std::string&) { return {"kill"}; }
std::vector<std::string> fail(const std::string& operation) {
  if (operation == "write_handle") return {"eio", "enospc", "short"};
  return {"eio"};
}

TEST(NoHardLinks, KillAtEveryOperationLeavesTheFileWhole) {
  for (const Combination& c : COMBINATIONS) {
    SCOPED_TRACE(title(c));
    Setting link("TALVO_LINK", c.link);
    Setting rename("TALVO_RENAMEAT2", c.renameat2);
    talvo_test::expect_sweeps_hold(talvo_test::applier_scenarios(), kill,
                                   "kill points without hard links");
  }
}

TEST(NoHardLinks, FailureAtEveryOperationLeavesTheFileWhole) {
  for (const Combination& c : COMBINATIONS) {
    SCOPED_TRACE(title(c));
    Setting link("TALVO_LINK", c.link);
    Setting rename("TALVO_RENAMEAT2", c.renameat2);
    talvo_test::expect_sweeps_hold(talvo_test::applier_scenarios(), fail,
                                   "faulty runs without hard links");
  }
}

// Killed between its two renames, a run leaves the contents before in the
// old file and the new ones in VESKOR00.NEW; the next run says so, and what
// to do, and touches nothing.
TEST(NoHardLinks, TheRunAfterAKillBetweenTheRenamesSaysWhichFileHoldsWhat) {
  const Scenario scenario = talvo_test::applier_scenarios()[0];
  ASSERT_EQ("DATA.BIN", scenario.entries[0].first);
  const CleanRun clean = talvo_test::clean_run(scenario);
  for (const Combination& c : COMBINATIONS) {
    SCOPED_TRACE(title(c));
    TempDir dir;
    talvo_test::put_files(dir.path(), scenario.before);
    {
      Setting link("TALVO_LINK", c.link);
      Setting rename("TALVO_RENAMEAT2", c.renameat2);
      // The first rename moves the file to its old file, the second gives
      // the new contents its name.
      RunResult killed =
          talvo_test::run_with_fault(talvo_test::faulty_talvo03(), dir.path(),
                                     {"DATA.BIN"}, "rename_no_replace:2:kill");
      ASSERT_EQ(SIGKILL, killed.signal) << killed.err;
    }
    Files left = talvo_test::files_in(dir.path());
    Files expected = scenario.before;
    expected.erase("DATA.BIN");
    expected["VESKOR00.OLD"] = scenario.before.at("DATA.BIN");
    expected["VESKOR00.NEW"] = clean.after.at("DATA.BIN");
    ASSERT_TRUE(talvo_test::same_files(expected, left));

    RunResult next =
        talvo_test::run_program(talvo_test::talvo03(), dir.path(), {"ALL"});
    EXPECT_EQ(2, next.status);
    EXPECT_EQ(talvo_test::banner(talvo_test::TITLE03) + "\n", next.out);
    EXPECT_EQ(
        "\nError: A run that gave 'DATA.BIN' its new contents was stopped: "
        "they are whole in 'VESKOR00.NEW', and the contents before are in "
        "'VESKOR00.OLD'."
        "\nHint : Rename 'VESKOR00.NEW' to 'DATA.BIN' to finish it, or "
        "'VESKOR00.OLD' to 'DATA.BIN' to go back.",
        next.err);
    EXPECT_TRUE(
        talvo_test::same_files(expected, talvo_test::files_in(dir.path())));
  }
}

// A file system that keeps no modes (fchmod fails, as through FUSE) and no
// second names: the three programs walk a round, their files made without
// modes, and nothing fails.
TEST(NoHardLinks, AFileSystemWithoutModesWalksTheRoad) {
  for (const char* fchmod_error : {"enosys", "eperm"}) {
    SCOPED_TRACE(fchmod_error);
    Setting modes("TALVO_FCHMOD", fchmod_error);
    Setting link("TALVO_LINK", "eperm");
    Setting rename("TALVO_RENAMEAT2", "einval");
    const std::string before = talvo_test::pattern_bytes(1500, 311);
    const std::string after = before.substr(0, 900) + "edited";
    TempDir office;
    TempDir home;
    office.write("DATA.TXT", before);
    home.write("DATA.TXT", before);
    auto run = [](const char* program, const TempDir& dir) {
      RunResult result = talvo_test::run_program(program, dir.path(), {"ALL"});
      EXPECT_EQ(0, result.status) << result.err;
      EXPECT_EQ("", result.err);
    };
    RunResult add = talvo_test::run_program(talvo_test::faulty_talvo01(),
                                            office.path(), {"DATA.TXT"});
    EXPECT_EQ(0, add.status) << add.err;
    EXPECT_EQ("", add.err);
    home.write("VESKOR.REG", office.read("VESKOR.REG"));
    office.write("DATA.TXT", after);
    run(talvo_test::faulty_talvo02(), office);
    home.write("VESKOR00.CHG", office.read("VESKOR00.CHG"));
    run(talvo_test::faulty_talvo03(), home);
    EXPECT_EQ(after, home.read("DATA.TXT"));
    EXPECT_EQ(before, home.read("VESKOR00.OLD"));
    run(talvo_test::faulty_talvo01(), office);
  }
}

void expect_clean(const RunResult& run, const std::string& what) {
  EXPECT_EQ(0, run.status) << what << ": " << run.err;
  EXPECT_EQ("", run.err) << what;
}

// Two rounds on the stick: the office registers and extracts, the home
// folder applies; both folders on the exFAT mount.
TEST(ExfatStickThroughFuse, TwoRoundsWalkTheRoad) {
  ExfatStick stick;
  if (!stick.ok()) GTEST_SKIP() << stick.why();
  TempDir office(stick.path());
  TempDir home(stick.path());
  const std::string first = talvo_test::pattern_bytes(5000, 301);
  std::string second = first;
  second[700] = 'x';
  second += talvo_test::pattern_bytes(900, 302);
  const std::string third = second.substr(0, 3000) + "round two";

  office.write("DATA.TXT", first);
  expect_clean(talvo_test::run_program(talvo_test::talvo01(), office.path(),
                                       {"DATA.TXT"}),
               "TALVO01");
  home.write("DATA.TXT", first);
  home.write("VESKOR.REG", office.read("VESKOR.REG"));
  for (const std::string& now : {second, third}) {
    SCOPED_TRACE(now.size());
    office.write("DATA.TXT", now);
    expect_clean(talvo_test::run_program(talvo_test::talvo02(), office.path(),
                                         {"DATA.TXT"}),
                 "TALVO02");
    home.write("VESKOR00.CHG", office.read("VESKOR00.CHG"));
    expect_clean(
        talvo_test::run_program(talvo_test::talvo03(), home.path(), {"ALL"}),
        "TALVO03");
    EXPECT_EQ(now, home.read("DATA.TXT"));
    EXPECT_TRUE(talvo_test::same_files(
        Files{{"VESKOR.REG", office.read("VESKOR.REG")},
              {"DATA.TXT", now},
              {"VESKOR00.CHG", office.read("VESKOR00.CHG")},
              {"VESKOR00.OLD", now == second ? first : second}},
        talvo_test::files_in(home.path())));
    // The next round: the old file goes at home, a new snapshot is taken in
    // the office.
    fs::remove(home / "VESKOR00.OLD");
    fs::remove(home / "VESKOR00.CHG");
    expect_clean(
        talvo_test::run_program(talvo_test::talvo01(), office.path(), {"ALL"}),
        "TALVO01 ALL");
  }
}

// The faulty TALVO03 killed before each of its file operations in turn, on
// the stick: the file is whole under its name, or in its old file.
TEST(ExfatStickThroughFuse, KillAtEveryOperationLeavesTheFileWhole) {
  ExfatStick stick;
  if (!stick.ok()) GTEST_SKIP() << stick.why();
  for (const Scenario& scenario : talvo_test::applier_scenarios()) {
    SCOPED_TRACE(scenario.title);
    TempDir log_dir;
    const std::string log = (log_dir / "operations").string();
    CleanRun clean;
    {
      TempDir dir(stick.path());
      talvo_test::put_files(dir.path(), scenario.before);
      std::vector<std::string> words{"TALVO_OPS_OUT=" + log,
                                     talvo_test::faulty_talvo03()};
      words.insert(words.end(), scenario.args.begin(), scenario.args.end());
      clean.run = talvo_test::run_program("/usr/bin/env", dir.path(), words);
      clean.after = talvo_test::files_in(dir.path());
      std::istringstream lines(log_dir.read("operations"));
      for (std::string line; std::getline(lines, line);)
        clean.operations.push_back(line);
    }
    expect_clean(clean.run, "the run without a kill");
    ASSERT_FALSE(clean.operations.empty());
    for (std::size_t n = 1; n <= clean.operations.size(); ++n) {
      TempDir dir(stick.path());
      talvo_test::put_files(dir.path(), scenario.before);
      RunResult run = talvo_test::run_with_fault(
          talvo_test::faulty_talvo03(), dir.path(), scenario.args,
          "any:" + std::to_string(n) + ":kill");
      EXPECT_EQ(SIGKILL, run.signal) << n;
      std::string broken;
      for (const std::string& line : talvo_test::broken_invariants(
               scenario, clean, run, talvo_test::files_in(dir.path()),
               talvo_test::Ending::killed, false))
        broken += "\n  " + line;
      EXPECT_EQ("", broken) << "killed before operation " << n << " ("
                            << clean.operations[n - 1] << ")";
    }
  }
}

}  // namespace
