#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fault_sweep.h"

// Programs killed with SIGKILL, where nothing can clean up: the registered
// file is still whole under its own name or, once TALVO03 has moved it, under
// its old file's name; the register, check and change files are the old or
// the complete new ones. A temporary may stay beside its target.
namespace {

using talvo_test::CleanRun;
using talvo_test::Files;
using talvo_test::RunResult;
using talvo_test::Scenario;
using talvo_test::TempDir;
using talvo_test::Tool;

std::string lines(const std::vector<std::string>& broken) {
  std::string all;
  for (const std::string& line : broken) all += "\n  " + line;
  return all;
}

// A kill just before each file operation of the run in turn.
std::vector<std::string> kill(const std::string&) { return {"kill"}; }

TEST(KillAtEveryOperation, Creator) {
  talvo_test::expect_sweeps_hold(talvo_test::creator_scenarios(), kill,
                                 "kill points");
}

TEST(KillAtEveryOperation, Extractor) {
  talvo_test::expect_sweeps_hold(talvo_test::extractor_scenarios(), kill,
                                 "kill points");
}

// The same with the threads on.
TEST(KillAtEveryOperation, CreatorAndExtractorWithThreads) {
  talvo_test::expect_threaded_sweeps_hold(kill, "kill points with threads");
}

TEST(KillAtEveryOperation, Applier) {
  talvo_test::expect_sweeps_hold(talvo_test::applier_scenarios(), kill,
                                 "kill points");
}

// A killed run may leave a temporary, but what it holds of a file that only
// its owner may read stays the owner's: with every file of the scenario at
// 0600, whatever is left beside them at every kill point has no group or
// other bits.
TEST(KillAtEveryOperation, TemporariesOfPrivateFilesStayPrivate) {
  for (const auto& scenarios :
       {talvo_test::creator_scenarios(), talvo_test::extractor_scenarios(),
        talvo_test::applier_scenarios()}) {
    for (const Scenario& scenario : scenarios) {
      SCOPED_TRACE(scenario.title);
      const CleanRun clean = talvo_test::clean_run(scenario);
      ASSERT_EQ(0, clean.run.status) << clean.run.err;
      // One line for each file opened to others, the first few of them.
      std::vector<std::string> opened;
      for (std::size_t n = 1; n <= clean.operations.size(); ++n) {
        TempDir dir;
        talvo_test::put_files(dir.path(), scenario.before);
        for (const auto& [name, bytes] : scenario.before)
          std::filesystem::permissions(dir / name,
                                       std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write,
                                       std::filesystem::perm_options::replace);
        const RunResult run = talvo_test::run_with_fault(
            talvo_test::faulty_program(scenario.tool), dir.path(),
            scenario.args, "any:" + std::to_string(n) + ":kill");
        EXPECT_EQ(SIGKILL, run.signal) << "kill point " << n;
        for (const auto& entry :
             std::filesystem::directory_iterator(dir.path())) {
          const auto bits = entry.symlink_status().permissions() &
                            (std::filesystem::perms::group_all |
                             std::filesystem::perms::others_all);
          if (bits != std::filesystem::perms::none)
            opened.push_back(
                "kill point " + std::to_string(n) + " (" +
                clean.operations[n - 1] + "): " +
                entry.path().filename().string() + ", group and other bits " +
                std::to_string(static_cast<unsigned>(bits) / 8 % 8) +
                std::to_string(static_cast<unsigned>(bits) % 8));
        }
      }
      std::string shown;
      for (std::size_t i = 0; i < opened.size() && i < 5; ++i)
        shown += "\n  " + opened[i];
      EXPECT_TRUE(opened.empty())
          << opened.size() << " files with group or other bits:" << shown;
    }
  }
}

// Large enough that a kill lands in the middle of reading and writing.
// Smaller under the sanitizers, which make every run several times slower.
#ifdef TALVO_SANITIZED
constexpr std::size_t LARGE = 16u << 20;
#else
constexpr std::size_t LARGE = 64u << 20;
#endif
constexpr int KILL_POINTS = 20;

const char* program_of(Tool tool) {
  switch (tool) {
    case Tool::creator:
      return talvo_test::talvo01();
    case Tool::extractor:
      return talvo_test::talvo02();
    case Tool::applier:
      return talvo_test::talvo03();
  }
  return nullptr;
}

// Random bytes, four to a draw: a large file is made in a moment.
std::string large_bytes(unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(LARGE, '\0');
  for (std::size_t i = 0; i < LARGE; i += 4) {
    auto word = static_cast<std::uint32_t>(random());
    for (std::size_t k = 0; k < 4; ++k)
      bytes[i + k] = static_cast<char>((word >> (8 * k)) & 0xFF);
  }
  return bytes;
}

// Edits spread over the whole file, so every part of the run writes.
std::string scattered_edits(std::string bytes, unsigned seed) {
  std::mt19937 random(seed);
  for (int i = 0; i < 2000; ++i) {
    std::size_t at = random() % bytes.size();
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  }
  return bytes;
}

void register_with(const TempDir& dir, const char* program) {
  RunResult run = talvo_test::run_program(program, dir.path(), {"DATA.BIN"});
  ASSERT_EQ(0, run.status) << run.err;
}

// A known file with an earlier check file, changed since.
Scenario large_creator() {
  TempDir dir;
  const std::string bytes = large_bytes(71);
  dir.write("DATA.BIN", bytes);
  register_with(dir, talvo_test::talvo01());
  dir.write("DATA.BIN", scattered_edits(bytes, 72));
  return {"large file, TALVO01",
          Tool::creator,
          talvo_test::files_in(dir.path()),
          {"DATA.BIN"},
          {}};
}

// A changed file with the complete change file of an earlier edit.
Scenario large_extractor() {
  TempDir dir;
  const std::string bytes = large_bytes(73);
  dir.write("DATA.BIN", bytes);
  register_with(dir, talvo_test::talvo01());
  dir.write("DATA.BIN", scattered_edits(bytes, 74));
  register_with(dir, talvo_test::talvo02());
  dir.write("DATA.BIN", scattered_edits(bytes, 75) + "grown");
  return {"large file, TALVO02",
          Tool::extractor,
          talvo_test::files_in(dir.path()),
          {"DATA.BIN"},
          {}};
}

// The old file and the change file that turns it into the changed one.
Scenario large_applier() {
  TempDir dir;
  const std::string bytes = large_bytes(76);
  dir.write("DATA.BIN", bytes);
  register_with(dir, talvo_test::talvo01());
  dir.write("DATA.BIN", scattered_edits(bytes, 77).substr(0, LARGE - 1000));
  register_with(dir, talvo_test::talvo02());
  Files before = talvo_test::files_in(dir.path());
  before["DATA.BIN"] = bytes;
  before.erase("VESKOR00.CHK");
  return {"large file, TALVO03",
          Tool::applier,
          before,
          {"DATA.BIN"},
          {{"DATA.BIN", "VESKOR00"}}};
}

// Kills after random delays (fixed seed) up to a little more than a whole
// run takes; a run that ends first must have done all its work.
void kill_after_random_delays(const Scenario& scenario, unsigned seed) {
  ASSERT_FALSE(scenario.before.empty());
  const char* program = program_of(scenario.tool);
  CleanRun clean;
  {
    // The fastest of a few clean runs: one slowed by a busy machine would
    // stretch the window past what most runs take, and few kills would land.
    auto took = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 3; ++attempt) {
      TempDir dir;
      talvo_test::put_files(dir.path(), scenario.before);
      auto start = std::chrono::steady_clock::now();
      clean.run = talvo_test::run_program(program, dir.path(), scenario.args);
      took = std::min(took, std::chrono::steady_clock::now() - start);
      clean.after = talvo_test::files_in(dir.path());
      ASSERT_EQ(0, clean.run.status) << clean.run.err;
    }
    std::mt19937 random(seed);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(took);
    std::uniform_int_distribution<long> delays(0, whole.count() * 11 / 10);
    int killed = 0;
    for (int point = 0; point < KILL_POINTS; ++point) {
      std::chrono::microseconds delay(delays(random));
      TempDir side;
      talvo_test::put_files(side.path(), scenario.before);
      RunResult run = talvo_test::run_program_killed_after(
          program, side.path(), scenario.args, delay);
      if (run.signal == SIGKILL) ++killed;
      std::vector<std::string> broken = talvo_test::broken_invariants(
          scenario, clean, run, talvo_test::files_in(side.path()),
          talvo_test::Ending::killed, false);
      EXPECT_TRUE(broken.empty()) << scenario.title << ", killed after "
                                  << delay.count() << " us:" << lines(broken);
    }
    std::printf("%s: %d kill points, %d landed before the end (run: %ld us)\n",
                scenario.title.c_str(), KILL_POINTS, killed,
                static_cast<long>(whole.count()));
    // Without a kill inside the run, only clean runs were checked.
    EXPECT_GT(killed, 0) << scenario.title;
  }
}

TEST(KillAfterRandomDelays, Creator) {
  kill_after_random_delays(large_creator(), 81);
}

TEST(KillAfterRandomDelays, Extractor) {
  kill_after_random_delays(large_extractor(), 82);
}

TEST(KillAfterRandomDelays, Applier) {
  kill_after_random_delays(large_applier(), 83);
}

}  // namespace

namespace {

// A killed run may leave its temporary .TARGET behind, as a file or even as
// a symbolic link someone put there: the next run replaces it (the name is
// the tool set's own), writes nothing through it, and succeeds.
TEST(StrayTemporaries, AreReplacedByTheNextRun) {
  struct Case {
    const char* title;
    const char* program;
    const char* stray_file;  // a plain file with junk
    const char* stray_link;  // a link to a file outside the directory
  };
  const Case cases[] = {
      {"TALVO01", talvo_test::talvo01(), ".VESKOR00.CHK", ".VESKOR.REG"},
      {"TALVO01, link as check temporary", talvo_test::talvo01(), ".VESKOR.REG",
       ".VESKOR00.CHK"},
      {"TALVO02", talvo_test::talvo02(), nullptr, ".VESKOR00.CHG"},
      {"TALVO02, plain file", talvo_test::talvo02(), ".VESKOR00.CHG", nullptr},
  };
  const std::string bytes = talvo_test::pattern_bytes(1300, 91);
  const std::string changed = bytes.substr(0, 900) + "changed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The same run in a clean directory gives the files expected.
    auto prepare = [&](const TempDir& dir) {
      dir.write("DATA.BIN", bytes);
      if (c.program == talvo_test::talvo02()) {
        RunResult first = talvo_test::run_program(talvo_test::talvo01(),
                                                  dir.path(), {"DATA.BIN"});
        ASSERT_EQ(0, first.status) << first.err;
        dir.write("DATA.BIN", changed);
      }
    };
    TempDir clean;
    prepare(clean);
    RunResult expected =
        talvo_test::run_program(c.program, clean.path(), {"DATA.BIN"});
    ASSERT_EQ(0, expected.status) << expected.err;

    TempDir outside;
    outside.write("VICTIM", "not to be touched");
    TempDir dir;
    prepare(dir);
    if (c.stray_file != nullptr)
      dir.write(c.stray_file, "junk of a killed run");
    if (c.stray_link != nullptr)
      std::filesystem::create_symlink(outside / "VICTIM", dir / c.stray_link);
    RunResult run =
        talvo_test::run_program(c.program, dir.path(), {"DATA.BIN"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(expected.out, run.out);
    const Files now = talvo_test::files_in(dir.path());
    const Files want = talvo_test::files_in(clean.path());
    EXPECT_TRUE(want == now) << "expected" << talvo_test::listing(want)
                             << "\nleft" << talvo_test::listing(now);
    if (c.stray_link != nullptr) {
      EXPECT_FALSE(dir.exists(c.stray_link));
    }
    EXPECT_EQ("not to be touched", outside.read("VICTIM"));
    EXPECT_EQ((Files{{"VICTIM", "not to be touched"}}),
              talvo_test::files_in(outside.path()));
  }
}

}  // namespace

namespace {

// Registered files named like another's temporary of the past (DATA and
// DATA.tmp) and a user's files named like the temporaries of the working
// files: the three programs walk a round over both registered files, and
// nothing else in either folder changes by a byte.
TEST(Temporaries, NeverTakeAUsersFile) {
  const Files bystanders{
      {"VESKOR.REG.tmp", "the user's"},   {"VESKOR00.CHK.tmp", "the user's"},
      {"VESKOR01.SUM.tmp", "the user's"}, {"VESKOR00.CHG.tmp", "the user's"},
      {"DATA.tmp.tmp", "the user's"},     {"DATA.BAK", "the user's"}};
  const std::string data = talvo_test::pattern_bytes(1300, 401);
  const std::string neighbour = talvo_test::pattern_bytes(900, 402);
  const std::string data_now = data.substr(0, 600) + "changed";
  const std::string neighbour_now = neighbour + "grown";
  TempDir office;
  TempDir home;
  talvo_test::put_files(office.path(), bystanders);
  talvo_test::put_files(home.path(), bystanders);
  office.write("DATA", data);
  office.write("DATA.tmp", neighbour);
  for (const char* name : {"DATA", "DATA.tmp"}) {
    RunResult run =
        talvo_test::run_program(talvo_test::talvo01(), office.path(), {name});
    ASSERT_EQ(0, run.status) << run.err;
  }
  home.write("DATA", data);
  home.write("DATA.tmp", neighbour);
  home.write("VESKOR.REG", office.read("VESKOR.REG"));
  office.write("DATA", data_now);
  office.write("DATA.tmp", neighbour_now);
  RunResult extract =
      talvo_test::run_program(talvo_test::talvo02(), office.path(), {"ALL"});
  ASSERT_EQ(0, extract.status) << extract.err;
  for (const char* change : {"VESKOR00.CHG", "VESKOR01.CHG"})
    home.write(change, office.read(change));

  RunResult apply =
      talvo_test::run_program(talvo_test::talvo03(), home.path(), {"ALL"});

  EXPECT_EQ(0, apply.status);
  EXPECT_EQ("", apply.err);
  Files expected = bystanders;
  expected["DATA"] = data_now;
  expected["DATA.tmp"] = neighbour_now;
  expected["VESKOR00.OLD"] = data;
  expected["VESKOR01.OLD"] = neighbour;
  expected["VESKOR.REG"] = office.read("VESKOR.REG");
  expected["VESKOR00.CHG"] = office.read("VESKOR00.CHG");
  expected["VESKOR01.CHG"] = office.read("VESKOR01.CHG");
  EXPECT_TRUE(
      talvo_test::same_files(expected, talvo_test::files_in(home.path())));
  const Files office_now = talvo_test::files_in(office.path());
  for (const auto& [name, bytes] : bystanders) {
    ASSERT_TRUE(office_now.count(name) != 0) << name;
    EXPECT_EQ(bytes, office_now.at(name)) << name;
  }
}

}  // namespace
