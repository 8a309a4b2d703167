#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

// What reaches the disk, seen at the system call: the real programs run with
// a preloaded library that logs their writes, syncs and renames. A file the
// run leaves must be durable before it takes its name (synced after its last
// write, before its rename), and the folder's new names once they are made.
namespace {

namespace fs = std::filesystem;
using talvo_test::Files;
using talvo_test::pattern_bytes;
using talvo_test::RunResult;
using talvo_test::SyscallEvent;
using talvo_test::TempDir;

// Runs program in dir with the log; with no_links on a folder without
// second names.
RunResult run_logged(const char* program, const TempDir& dir,
                     const std::string& argument, const fs::path& log,
                     bool no_links = false) {
  std::vector<std::string> words =
      talvo_test::syscall_log_environment(log, no_links);
  words.push_back(program);
  words.push_back(argument);
  return talvo_test::run_program("/usr/bin/env", dir.path(), words);
}

// Whether a sync of file begins after event from and ends before event
// until.
bool synced_between(const std::vector<SyscallEvent>& events,
                    const std::string& file, std::size_t from,
                    std::size_t until) {
  for (std::size_t begin = from + 1; begin < until; ++begin) {
    if (events[begin].kind == "sync-all") return true;
    if (events[begin].kind != "sync-begin" || events[begin].file != file)
      continue;
    for (std::size_t end = begin + 1; end < until; ++end)
      if (events[end].kind == "sync-end" && events[end].file == file)
        return true;
  }
  return false;
}

// Every broken rule: each file in the folder at the end that the run wrote
// is synced after its last write and before the rename that gave it its
// name; the folder is synced after the last rename or link; and what a
// rename left under the name it came from (the old contents a swap put
// there) is removed only once the folder is synced after that rename, or a
// crash could leave neither the old contents nor the new under the name.
std::vector<std::string> durability_faults(
    const std::vector<SyscallEvent>& events, const fs::path& folder) {
  std::vector<std::string> faults;
  std::map<std::string, std::string> left;  // DEV:INO to name
  for (const auto& entry : fs::directory_iterator(folder))
    left[talvo_test::file_id(entry.path())] = entry.path().filename().string();
  std::map<std::string, std::size_t> last_write;
  std::size_t last_rename = 0;
  bool renamed = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == "write") last_write[events[i].file] = i;
    if (events[i].kind == "rename" || events[i].kind == "link") {
      last_rename = i;
      renamed = true;
    }
  }
  for (const auto& [file, written] : last_write) {
    auto found = left.find(file);
    if (found == left.end()) continue;
    std::size_t until = events.size();
    std::string named = "the end of the run";
    for (std::size_t i = written + 1; i < events.size(); ++i) {
      if (events[i].kind == "rename" && events[i].file == file) {
        until = i;
        named = "its rename from '" + events[i].name + "' to '" + events[i].to +
                "'";
        break;
      }
    }
    if (!synced_between(events, file, written, until))
      faults.push_back("'" + found->second +
                       "' is not synced between its last write and " + named);
  }
  const std::string self = talvo_test::file_id(folder);
  for (std::size_t removed = 0; removed < events.size(); ++removed) {
    if (events[removed].kind != "remove") continue;
    const std::string& name = events[removed].name;
    for (std::size_t i = removed; i-- > 0;) {
      // A file made anew under the name is no rename's leftover.
      if (events[i].kind == "open" && events[i].name == name) break;
      if (events[i].kind != "rename" || events[i].name != name) continue;
      if (!synced_between(events, self, i, removed))
        faults.push_back("'" + name + "' is removed after its rename to '" +
                         events[i].to + "' before the folder is synced");
      break;
    }
  }
  if (renamed && !synced_between(events, self, last_rename, events.size()))
    faults.push_back("the folder is not synced after its last rename ('" +
                     events[last_rename].name + "' to '" +
                     events[last_rename].to + "')");
  return faults;
}

std::string lines(const std::vector<std::string>& faults) {
  std::string all;
  for (const std::string& line : faults) all += "\n  " + line;
  return all;
}

void expect_durable(const RunResult& run, const TempDir& dir,
                    const fs::path& log, const std::string& what) {
  EXPECT_EQ(0, run.status) << what << ": " << run.err;
  const std::vector<SyscallEvent> events = talvo_test::read_syscall_log(log);
  ASSERT_FALSE(events.empty()) << what << ": nothing logged";
  const std::vector<std::string> faults = durability_faults(events, dir.path());
  EXPECT_TRUE(faults.empty()) << what << ":" << lines(faults);
  // A file opened for reading gets no bytes: a stream that handed its
  // read-ahead back to the descriptor at its close would write them there.
  for (const SyscallEvent& event : events)
    EXPECT_NE("write-refused", event.kind)
        << what << ": a write to " << event.file << ", opened for reading";
}

// The road of two files, one large enough for the threads and the syncs
// behind the writer, in ALL runs of each program; TALVO03 with and without
// second names.
TEST(Durability, EveryFileIsSyncedBeforeItTakesItsNameAndTheFolderAfter) {
  const std::string big = pattern_bytes(5 << 20, 1);
  const std::string small = pattern_bytes(1300, 2);
  std::string big_now = big;
  for (std::size_t at = 0; at < big_now.size(); at += 300000)
    big_now[at] = static_cast<char>(big_now[at] ^ 0x11);
  const std::string small_now = small.substr(0, 700) + "grown";

  TempDir logs;
  TempDir office;
  office.write("A.BIN", big);
  office.write("B.TXT", small);
  for (const char* name : {"A.BIN", "B.TXT"}) {
    const fs::path log = logs / (std::string("01-") + name);
    expect_durable(run_logged(talvo_test::talvo01(), office, name, log), office,
                   log, std::string("TALVO01 ") + name);
  }
  {
    const fs::path log = logs / "01-ALL";
    expect_durable(run_logged(talvo_test::talvo01(), office, "ALL", log),
                   office, log, "TALVO01 ALL");
  }
  const Files home = talvo_test::files_in(office.path());
  office.write("A.BIN", big_now);
  office.write("B.TXT", small_now);
  // Again: the change files of the first run are replaced.
  for (const char* round : {"02-ALL", "02-ALL-again"}) {
    const fs::path log = logs / round;
    expect_durable(run_logged(talvo_test::talvo02(), office, "ALL", log),
                   office, log, round);
  }
  const Files changed = talvo_test::files_in(office.path());
  for (bool no_links : {false, true}) {
    const std::string what =
        std::string("TALVO03 ALL") + (no_links ? " without second names" : "");
    TempDir copy;
    const Files before{{"A.BIN", big},
                       {"B.TXT", small},
                       {"VESKOR.REG", home.at("VESKOR.REG")},
                       {"VESKOR00.CHG", changed.at("VESKOR00.CHG")},
                       {"VESKOR01.CHG", changed.at("VESKOR01.CHG")}};
    for (const auto& [name, bytes] : before) copy.write(name, bytes);
    const fs::path log = logs / (no_links ? "03-no-links" : "03");
    expect_durable(
        run_logged(talvo_test::talvo03(), copy, "ALL", log, no_links), copy,
        log, what);
    EXPECT_TRUE(talvo_test::same_bytes(big_now, copy.read("A.BIN"))) << what;
    EXPECT_EQ(small_now, copy.read("B.TXT")) << what;
  }
}

constexpr int MANY_FILES = 40;

// Puts MANY_FILES files of their own sizes in each folder, and returns
// their register entries.
std::vector<std::pair<std::string, std::string>> put_many_files(
    std::initializer_list<const TempDir*> folders) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < MANY_FILES; ++i) {
    char name[16];
    char check_name[16];
    std::snprintf(name, sizeof name, "F%02d.DAT", i);
    std::snprintf(check_name, sizeof check_name, "VESKOR%02d", i);
    entries.emplace_back(name, check_name);
    const std::string bytes = pattern_bytes(
        700 + 37 * static_cast<std::size_t>(i), static_cast<unsigned>(i));
    for (const TempDir* folder : folders) folder->write(name, bytes);
  }
  return entries;
}

// A run may hold open only some of its staged files at a time: with few
// descriptors to spare, those staged so far take their names before more
// are written, and all are as durable, and as the run without the limit
// writes them.
TEST(Durability, FilesBeyondWhatMayBeHeldOpenArePlacedFirst) {
  TempDir logs;
  TempDir limited;
  TempDir free;
  const auto entries = put_many_files({&limited, &free});
  limited.write("VESKOR.REG", talvo_test::register_bytes(entries));
  free.write("VESKOR.REG", talvo_test::register_bytes(entries));

  const fs::path log = logs / "limited";
  std::vector<std::string> words = talvo_test::syscall_log_environment(log);
  // 48 descriptors: 24 to spare, for 80 staged files.
  for (const char* word : {"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\" ALL",
                           talvo_test::talvo01()})
    words.push_back(word);
  expect_durable(talvo_test::run_program("/usr/bin/env", limited.path(), words),
                 limited, log, "TALVO01 ALL, 48 descriptors");
  ASSERT_EQ(0,
            talvo_test::run_program(talvo_test::talvo01(), free.path(), {"ALL"})
                .status);
  EXPECT_TRUE(talvo_test::files_in(free.path()) ==
              talvo_test::files_in(limited.path()));
}

// With 18 descriptors, ALL runs of the three programs over 40 files do all
// of them: the files, both output streams and the statuses are those of the
// runs without the limit.
TEST(Durability, EighteenDescriptorsServeEveryFile) {
  TempDir office[2];
  TempDir home[2];
  const auto entries =
      put_many_files({&office[0], &office[1], &home[0], &home[1]});
  // side 0 runs with the limit, side 1 without.
  auto run = [](int side, const char* program, const TempDir& dir) {
    if (side == 1) return talvo_test::run_program(program, dir.path(), {"ALL"});
    return talvo_test::run_program(
        "/bin/sh", dir.path(),
        {"-c", "ulimit -n 18 && exec \"$0\" ALL", program});
  };
  auto expect_same = [&](const char* what, const RunResult& limited,
                         const RunResult& free, const TempDir& limited_dir,
                         const TempDir& free_dir) {
    EXPECT_EQ(free.status, limited.status) << what << ": " << limited.err;
    EXPECT_EQ(free.out, limited.out) << what;
    EXPECT_EQ(free.err, limited.err) << what;
    EXPECT_TRUE(
        talvo_test::same_files(talvo_test::files_in(free_dir.path()),
                               talvo_test::files_in(limited_dir.path())))
        << what;
  };
  RunResult results[2];
  for (int side = 0; side < 2; ++side) {
    office[side].write("VESKOR.REG", talvo_test::register_bytes(entries));
    results[side] = run(side, talvo_test::talvo01(), office[side]);
  }
  EXPECT_EQ(0, results[0].status) << results[0].err;
  expect_same("TALVO01 ALL", results[0], results[1], office[0], office[1]);
  for (int side = 0; side < 2; ++side) {
    for (int i = 0; i < MANY_FILES; i += 3)
      office[side].write(entries[static_cast<std::size_t>(i)].first,
                         pattern_bytes(900, 1000 + static_cast<unsigned>(i)));
    results[side] = run(side, talvo_test::talvo02(), office[side]);
  }
  EXPECT_EQ(0, results[0].status) << results[0].err;
  expect_same("TALVO02 ALL", results[0], results[1], office[0], office[1]);
  for (int side = 0; side < 2; ++side) {
    home[side].write("VESKOR.REG", office[side].read("VESKOR.REG"));
    for (int i = 0; i < MANY_FILES; i += 3) {
      char change_name[16];
      std::snprintf(change_name, sizeof change_name, "VESKOR%02d.CHG", i);
      home[side].write(change_name, office[side].read(change_name));
    }
    results[side] = run(side, talvo_test::talvo03(), home[side]);
  }
  EXPECT_EQ(0, results[0].status) << results[0].err;
  expect_same("TALVO03 ALL", results[0], results[1], home[0], home[1]);
}

// Where no thread can be created, the three programs do all the work on
// their own thread: over a file their workers would read, the files, both
// output streams and the statuses are those of the runs with threads.
TEST(Durability, NoThreadToBeHadChangesNothing) {
  const std::string big = pattern_bytes(5 << 20, 7);
  std::string big_now = big;
  for (std::size_t at = 0; at < big_now.size(); at += 250000)
    big_now[at] = static_cast<char>(big_now[at] ^ 0x5A);
  TempDir logs;
  TempDir office[2];
  TempDir home[2];
  // side 0 runs without threads, side 1 with.
  auto run_both = [&](const char* title, const char* program, TempDir* dirs) {
    SCOPED_TRACE(title);
    RunResult results[2];
    for (int side = 0; side < 2; ++side) {
      std::vector<std::string> words =
          talvo_test::syscall_log_environment(logs / std::to_string(side));
      if (side == 0) words.push_back("TALVO_SYSCALL_FAIL=pthread_create");
      words.push_back(program);
      words.push_back("BIG.BIN");
      results[side] =
          talvo_test::run_program("/usr/bin/env", dirs[side].path(), words);
    }
    EXPECT_EQ(0, results[0].status) << results[0].err;
    EXPECT_EQ(results[1].status, results[0].status);
    EXPECT_EQ(results[1].out, results[0].out);
    EXPECT_EQ(results[1].err, results[0].err);
    EXPECT_TRUE(talvo_test::same_files(talvo_test::files_in(dirs[1].path()),
                                       talvo_test::files_in(dirs[0].path())));
  };
  for (TempDir& dir : office) dir.write("BIG.BIN", big);
  run_both("TALVO01", talvo_test::talvo01(), office);
  for (TempDir& dir : office) dir.write("BIG.BIN", big_now);
  run_both("TALVO02", talvo_test::talvo02(), office);
  for (int side = 0; side < 2; ++side) {
    home[side].write("BIG.BIN", big);
    // The register and the change file are what is carried home.
    for (const auto& [name, bytes] : talvo_test::files_in(office[side].path()))
      if (name == "VESKOR.REG" || name.ends_with(".CHG"))
        home[side].write(name, bytes);
  }
  run_both("TALVO03", talvo_test::talvo03(), home);
  EXPECT_EQ(big_now, home[0].read("BIG.BIN"));
}

// Started with standard input, output and error closed, a program must take
// descriptors 0 to 2 for /dev/null before anything else: a file of its own
// under one of them would get the console's texts.
TEST(ClosedStandardStreams, NoFileOfTheRunTakesTheirNumbers) {
  const std::string data = pattern_bytes(3000, 3);
  TempDir logs;
  TempDir dir;
  dir.write("DATA.BIN", data);
  const struct {
    const char* (*program)();
    const char* title;
  } runs[] = {{talvo_test::talvo01, "TALVO01"},
              {talvo_test::talvo02, "TALVO02"},
              {talvo_test::talvo03, "TALVO03"}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.title);
    if (r.program == talvo_test::talvo02)
      dir.write("DATA.BIN", data.substr(0, 1000) + "changed");
    if (r.program == talvo_test::talvo03) dir.write("DATA.BIN", data);
    const fs::path log = logs / r.title;
    std::vector<std::string> words = talvo_test::syscall_log_environment(log);
    for (const char* word :
         {"/bin/sh", "-c", "\"$0\" \"$1\" <&- >&- 2>&-; echo $? >&2"})
      words.push_back(word);
    words.push_back(r.program());
    words.push_back("DATA.BIN");
    RunResult shell =
        talvo_test::run_program("/usr/bin/env", dir.path(), words);
    ASSERT_EQ("0\n", shell.err);
    bool opened = false;
    for (const SyscallEvent& event : talvo_test::read_syscall_log(log)) {
      if (event.kind != "open") continue;
      opened = true;
      if (event.fd <= 2) {
        EXPECT_EQ("/dev/null", event.name) << "descriptor " << event.fd;
      }
    }
    EXPECT_TRUE(opened);
  }
  EXPECT_EQ(data.substr(0, 1000) + "changed", dir.read("DATA.BIN"));
}

}  // namespace
