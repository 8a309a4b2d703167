/*
 * Repeats runs of the real programs with a fault injected at one operation after another, and
 * judges what each run leaves behind. A scenario's starting files go into an empty directory and
 * the program runs once without a fault, which yields the operation log and the files of a clean
 * run. The sweep then starts again from the same files for every logged operation and every way of
 * failing it, and holds the files, exit status and messages against the states before and after
 * the clean run. Findings are collected as text and become test failures at the end. Most starting
 * files come from real runs of the programs.
 */
#include "tests/support/fault_sweep.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace talvo_test {

const char* faulty_talvo01() { return FAULTY_TALVO01_PATH; }
const char* faulty_talvo02() { return FAULTY_TALVO02_PATH; }
const char* faulty_talvo03() { return FAULTY_TALVO03_PATH; }

// The switch has no default, so a compiler that checks enum switches can point out a Tool added
// without a case here. The return after it serves values outside the enumeration.
const char* faulty_program(Tool tool) {
  switch (tool) {
    case Tool::creator:
      return faulty_talvo01();
    case Tool::extractor:
      return faulty_talvo02();
    case Tool::applier:
      return faulty_talvo03();
  }
  return nullptr;
}

// Going through env sets TALVO_FAIL for this one program and leaves the test process's own
// environment alone. env replaces itself with the program, so the status or signal handed back is
// the program's own.
RunResult run_with_fault(const char* program, const std::filesystem::path& dir,
                         const std::vector<std::string>& args,
                         const std::string& fault) {
  std::vector<std::string> words{"TALVO_FAIL=" + fault, program};
  words.insert(words.end(), args.begin(), args.end());
  return run_program("/usr/bin/env", dir, words);
}

// Every name brings its own leading space, as does the word for an empty set, so the text can be
// appended directly to a sentence.
std::string listing(const Files& files) {
  std::string text;
  for (const auto& [name, bytes] : files)
    text += " '" + name + "' (" + std::to_string(bytes.size()) + " bytes)";
  return text.empty() ? " nothing" : text;
}

// The setup runs use the ordinary programs, so no fault can fire while the folder is prepared. For
// programs 1 and 2 the result is the registering side: a snapshot taken of old_bytes, with
// new_bytes now under the name. For program 3 it is the receiving side, which still holds
// old_bytes.
Files folder_before_run(int program, const std::string& old_bytes,
                        const std::string& new_bytes) {
  TempDir office;
  office.write("DATA.BIN", old_bytes);
  EXPECT_EQ(0, run_program(talvo01(), office.path(), {"DATA.BIN"}).status);
  office.write("DATA.BIN", new_bytes);
  if (program != 3) {
    Files files = files_in(office.path());
    // A lock file left by the setup run is not part of the starting state; erasing a name that is
    // not in the map does nothing.
    files.erase("VESKOR.LCK");
    return files;
  }
  EXPECT_EQ(0, run_program(talvo02(), office.path(), {"DATA.BIN"}).status);
  // The check file stays out: this side gets just the register, the old contents and the change
  // file that leads from old_bytes to new_bytes.
  return Files{{"VESKOR.REG", office.read("VESKOR.REG")},
               {"DATA.BIN", old_bytes},
               {"VESKOR00.CHG", office.read("VESKOR00.CHG")}};
}

// Overwrites the files named and leaves others in dir alone, so a caller that wants exactly this
// set must begin with an empty directory. An open that failed shows up in the same stream test as
// a failed write.
void put_files(const std::filesystem::path& dir, const Files& files) {
  for (const auto& [name, bytes] : files) {
    std::ofstream file(dir / name, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + name);
  }
}

namespace {

// Runs the scenario in dir on the faulty build with TALVO_FAIL=fault and
// hands back the operation log it left (empty when it left none).
RunResult run_logged(const Scenario& scenario, const TempDir& dir,
                     const std::string& fault,
                     std::vector<std::string>& operations) {
  TempDir log_dir;  // kept apart, so the log is not one of the run's files
  const std::string log = (log_dir / "operations").string();
  // Both variables are set through env as in run_with_fault. An empty fault still sets TALVO_FAIL,
  // to an empty value, which is how the clean run is made.
  std::vector<std::string> words{"TALVO_OPS_OUT=" + log, "TALVO_FAIL=" + fault,
                                 faulty_program(scenario.tool)};
  words.insert(words.end(), scenario.args.begin(), scenario.args.end());
  RunResult run = run_program("/usr/bin/env", dir.path(), words);
  operations.clear();
  // A run that ended before it wrote a log gives an empty string and so no operations, instead of
  // an error about a file that cannot be read.
  std::istringstream lines(log_dir.exists("operations")
                               ? log_dir.read("operations")
                               : std::string());
  for (std::string line; std::getline(lines, line);) operations.push_back(line);
  return run;
}

}  // namespace

// Uses the faulty build too, with no fault named, so that the operations logged here are counted
// by the same program the sweep will later fail.
CleanRun clean_run(const Scenario& scenario) {
  TempDir dir;
  put_files(dir.path(), scenario.before);
  CleanRun clean;
  clean.run = run_logged(scenario, dir, "", clean.operations);
  clean.after = files_in(dir.path());
  return clean;
}

namespace {

using State = std::optional<std::string>;

// An absent file is nullopt and an empty file is an empty string. The two must stay apart, since a
// file lost and a file cut to nothing are different findings.
State state_of(const Files& files, const std::string& name) {
  auto found = files.find(name);
  if (found == files.end()) return std::nullopt;
  return found->second;
}

// Both notes can appear together, when the file has the same bytes before and after a clean run.
std::string describe(const State& state, const State& before,
                     const State& after) {
  if (!state) return "absent";
  std::string text = std::to_string(state->size()) + " bytes";
  if (state == before) text += ", as before";
  if (state == after) text += ", as after a clean run";
  return text;
}

// A temporary of the tool set beside target: ".TARGET" for a working file,
// or VESKORnn.NEW, where TALVO03 builds the file of the entry VESKORnn.
bool is_temporary_of(const std::string& name, const std::string& target) {
  // The dotted form is tried first. For the other, the length test comes before name[6] and
  // name[7] are read: "VESKOR07.NEW" has 12 characters and belongs to the target "VESKOR07.OLD",
  // because the old file is the one that carries the entry's number after a clean run.
  if (name == "." + target) return true;
  return name.size() == 12 && name.compare(0, 6, "VESKOR") == 0 &&
         std::isdigit(static_cast<unsigned char>(name[6])) != 0 &&
         std::isdigit(static_cast<unsigned char>(name[7])) != 0 &&
         name.compare(8, 4, ".NEW") == 0 &&
         target == name.substr(0, 8) + ".OLD";
}

// Line ends and backspaces become blanks so that a finding stays on one line. The cut is judged by
// the full text: 300 characters are shown whole, 301 end in "...".
std::string excerpt(const std::string& text) {
  std::string shown = text.substr(0, 300);
  for (char& c : shown)
    if (c == '\n' || c == '\r' || c == '\b') c = ' ';
  return "'" + shown + (text.size() > 300 ? "...'" : "'");
}

}  // namespace

// Returns every broken rule instead of stopping at the first, so one run's report shows the whole
// picture. The exit status and messages are judged first, then the files: TALVO03's pairs, check
// and digest pairs, and the remaining names one by one. An empty result means that all the rules
// held.
std::vector<std::string> broken_invariants(const Scenario& scenario,
                                           const CleanRun& clean,
                                           const RunResult& run,
                                           const Files& now, Ending ending,
                                           bool strays_allowed) {
  std::vector<std::string> broken;
  const Files& before = scenario.before;
  const Files& after = clean.after;
  // A name from either side counts as known: one that a clean run removes occurs just in before,
  // one that it creates just in after.
  std::set<std::string> names;
  for (const auto& [name, bytes] : before) names.insert(name);
  for (const auto& [name, bytes] : after) names.insert(name);

  // Being meant to be killed is not enough. A run that was to be killed but ended by itself is
  // held to the full rules on status, messages and temporaries.
  const bool killed = ending == Ending::killed && run.signal == SIGKILL;
  Files kept = now;  // without the temporaries that may stay
  for (const auto& [name, bytes] : now) {
    if (names.count(name) != 0) continue;
    bool temporary =
        std::any_of(names.begin(), names.end(),
                    [&](const auto& t) { return is_temporary_of(name, t); });
    if (!temporary)
      broken.push_back("unexpected file '" + name + "' left");
    else if (!strays_allowed && !killed)
      broken.push_back("temporary '" + name + "' left behind");
    else
      kept.erase(name);
  }

  if (!killed) {
    if (run.signal != 0) {
      broken.push_back("ended by signal " + std::to_string(run.signal) +
                       "; stderr " + excerpt(run.err));
    } else {
      if (run.status != 0 && run.status != 1 && run.status != 2)
        broken.push_back("exit status " + std::to_string(run.status));
      if (run.status == 1 && run.err.empty())
        broken.push_back("exit status 1 without a message");
      // A skipped file is never reported as success, nor the other way.
      const bool said_error = run.err.find("\nError:") != std::string::npos;
      // The line break is part of the pattern, so the word counts where it begins a line after
      // earlier output, not in the middle of a sentence.
      if (run.status == 0 && said_error)
        broken.push_back("exit status 0 after " + excerpt(run.err));
      if (run.status == 2 && !said_error)
        broken.push_back("exit status 2 without an error message");
      if (ending == Ending::interrupted) {
        if (run.status != 1)
          broken.push_back("interrupted, but exit status " +
                           std::to_string(run.status));
        // Without its first letter the word matches in either case, at the start of a message or
        // inside one.
        if (run.err.find("nterrupted") == std::string::npos)
          broken.push_back("interrupted, but stderr " + excerpt(run.err) +
                           " does not say so");
      }
      // Status 0 with nothing on stderr is a claim of full success, so all files and stdout must
      // match the clean run. When status 0 comes with some message, the files are still judged by
      // name below.
      if (run.status == 0 && run.err.empty()) {
        // Compares kept, not now: a temporary that was allowed to stay must not make a successful
        // run look different.
        if (kept != after)
          broken.push_back(
              "reported success, but the files "
              "differ from a clean run's");
        if (run.out != clean.run.out)
          broken.push_back(
              "reported success, but stdout differs from a "
              "clean run's");
      }
    }
  }

  // TALVO03 moves a file aside and rebuilds it: the file and its old file
  // are judged together.
  std::set<std::string> judged_in_pairs;
  if (scenario.tool == Tool::applier) {
    for (const auto& [file, check] : scenario.entries) {
      const std::string old_name = check + ".OLD";
      judged_in_pairs.insert(file);
      judged_in_pairs.insert(old_name);
      const State old_contents = state_of(before, file);
      const State file_now = state_of(now, file);
      const State old_now = state_of(now, old_name);
      bool untouched =
          file_now == old_contents && old_now == state_of(before, old_name);
      // The file and its old file must both match the clean run. A new file beside a missing old
      // file is not done, as the old contents would be lost.
      bool done = file_now == state_of(after, file) &&
                  old_now == state_of(after, old_name);
      bool said_where = run.err.find("its contents are in '" + old_name +
                                     "'") != std::string::npos;
      // The first test matters: two absent states compare equal, so without it a file that never
      // existed would count as kept in its old file.
      bool aside = old_contents && old_now == old_contents;
      // A pair is whole when nothing moved or everything did. A killed run may also stop halfway,
      // provided the old contents survive under one of the two names. A run that ended by itself
      // may leave them in the old file only if its message says so.
      bool whole = untouched || done ||
                   (killed && (file_now == old_contents || aside)) ||
                   (said_where && aside);
      if (!whole)
        broken.push_back(
            "'" + file + "' is not whole under its name: '" + file + "' " +
            describe(file_now, old_contents, state_of(after, file)) + ", '" +
            old_name + "' " +
            describe(old_now, state_of(before, old_name),
                     state_of(after, old_name)));
    }
  }

  // A check file and its digest file are renewed together: the old digest
  // file goes first and the new one comes last, so between the steps (or
  // after one failed) a check file, old or new, may stand alone, which
  // TALVO02 takes as one of the old kind. No other mix may be left.
  for (const std::string& name : names) {
    // The length test keeps size() - 4 from wrapping round on a short name, which would make
    // compare throw.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".CHK") != 0)
      continue;
    const std::string sum = name.substr(0, name.size() - 4) + ".SUM";
    const State check = state_of(now, name);
    const State digest = state_of(now, sum);
    const bool previous =
        check == state_of(before, name) && digest == state_of(before, sum);
    const bool renewed =
        check == state_of(after, name) && digest == state_of(after, sum);
    const bool noticed =
        (check == state_of(before, name) || check == state_of(after, name)) &&
        !digest;
    // Both names are marked even when the pair is broken, so the loop below does not report the
    // same files again. A digest file with no counterpart before or after the run is entered here
    // as well, which is harmless.
    judged_in_pairs.insert(name);
    judged_in_pairs.insert(sum);
    if (!previous && !renewed && !noticed)
      broken.push_back(
          "'" + name + "' " +
          describe(check, state_of(before, name), state_of(after, name)) +
          " and '" + sum + "' " +
          describe(digest, state_of(before, sum), state_of(after, sum)) +
          " are neither the previous pair, the new one, nor a "
          "check file alone");
  }

  // What is left, such as the register, must be wholly old or wholly new. A file present on one
  // side only may also be absent, since absence is then one of its two states.
  for (const std::string& name : names) {
    if (judged_in_pairs.count(name) != 0) continue;
    const State is = state_of(now, name);
    const State was = state_of(before, name);
    const State will = state_of(after, name);
    if (is == was || is == will) continue;
    // A change file may go: TALVO02 removes one it cannot finish.
    if (scenario.tool == Tool::extractor && !is && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".CHG") == 0)
      continue;
    broken.push_back("'" + name +
                     "' is neither as before nor as after a "
                     "clean run: " +
                     describe(is, was, will));
  }
  return broken;
}

// Costs one program run for each pair of operation and way, each in a fresh directory, so no run
// sees what an earlier one left. The count is added to runs, which the caller sets to zero first.
std::vector<std::string> sweep(const Scenario& scenario, const Ways& ways,
                               std::size_t& runs, Counting counting) {
  std::vector<std::string> broken;
  const CleanRun clean = clean_run(scenario);
  // An empty log counts as a failure too: the loop below would have nothing to do and the sweep
  // would pass without testing anything.
  if (clean.run.status != 0 || !clean.run.err.empty() ||
      clean.operations.empty()) {
    broken.push_back(scenario.title + ": the run without a fault failed: " +
                     excerpt(clean.run.err));
    return broken;
  }
  std::map<std::string, std::size_t> calls;  // of each kind so far
  for (std::size_t n = 1; n <= clean.operations.size(); ++n) {
    const std::string& operation = clean.operations[n - 1];
    const std::size_t call = ++calls[operation];
    for (const std::string& way : ways(operation)) {
      TempDir dir;
      put_files(dir.path(), scenario.before);
      std::vector<std::string> logged;
      // Take a log of read_handle, remove_file, read_handle. For its third operation and the way
      // "kill" the fault is "any:3:kill" when all operations are counted, and "read_handle:2:kill"
      // when each kind is. Counting by kind suits threaded runs, where the order between kinds can
      // change from run to run and position 3 might be another operation.
      const std::string fault =
          counting == Counting::all_operations
              ? "any:" + std::to_string(n) + ":" + way
              : operation + ":" + std::to_string(call) + ":" + way;
      RunResult run = run_logged(scenario, dir, fault, logged);
      ++runs;
      const Files now = files_in(dir.path());
      // Without its fault the run is only a clean run once more.
      std::vector<std::string> unfired;
      // A fault that fired is logged as the operation followed by its way. Counting by kind, that
      // line may stand anywhere in the log; counting all operations, it must be line n.
      const bool fired_somewhere =
          std::find(logged.begin(), logged.end(), operation + " " + way) !=
          logged.end();
      // For a kill the signal itself is the proof that the fault fired, so the log is not
      // consulted.
      if (way == "kill") {
        if (run.signal != SIGKILL)
          unfired.push_back("no kill: signal " + std::to_string(run.signal) +
                            ", status " + std::to_string(run.status));
      } else if (counting == Counting::each_kind) {
        if (!fired_somewhere)
          unfired.push_back("the fault did not fire: no '" + operation + " " +
                            way + "' in the run's log");
      } else if (logged.size() < n || logged[n - 1] != operation + " " + way) {
        unfired.push_back(
            "the fault did not fire: the run logged operation " +
            std::to_string(n) + " as '" +
            (logged.size() < n ? std::string("nothing") : logged[n - 1]) + "'");
      }
      Ending ending = Ending::failed;
      if (way == "kill") ending = Ending::killed;
      if (way == "int" || way == "term" || way == "hup")
        ending = Ending::interrupted;
      // Temporaries may stay when the failed operation is the removal of a file, since that may be
      // the very step that clears them away.
      std::vector<std::string> found = broken_invariants(
          scenario, clean, run, now, ending, operation == "remove_file");
      // Goes in front, because the other findings of a run mean little when its fault never fired.
      found.insert(found.begin(), unfired.begin(), unfired.end());
      // A read may return fewer bytes than asked anywhere in a file.
      if (way == "short" && operation == "read_handle" &&
          (run.status != 0 || !run.err.empty() || now != clean.after))
        found.push_back("a short read is no failure, yet the run gave status " +
                        std::to_string(run.status) + ", stderr " +
                        excerpt(run.err));
      for (const std::string& line : found)
        broken.push_back(scenario.title + ", operation " + std::to_string(n) +
                         " (" + operation + ") " + way + ": " + line);
    }
  }
  return broken;
}

// Each scenario is swept to its end and all its findings go into one failure message, so a broken
// scenario does not hide those after it.
void expect_sweeps_hold(const std::vector<Scenario>& scenarios,
                        const Ways& ways, const char* what, Counting counting) {
  for (const Scenario& scenario : scenarios) {
    std::size_t runs = 0;
    std::vector<std::string> broken = sweep(scenario, ways, runs, counting);
    std::string all;
    for (const std::string& line : broken) all += "\n  " + line;
    EXPECT_TRUE(broken.empty()) << scenario.title << ":" << all;
    // Catches a ways function that offers nothing for any logged operation; without this such a
    // sweep would find nothing broken and pass.
    EXPECT_GT(runs, 0u) << scenario.title;
    testing::Test::RecordProperty(scenario.title, static_cast<int>(runs));
    std::printf("%s: %zu %s\n", scenario.title.c_str(), runs, what);
  }
}

void expect_threaded_sweeps_hold(const Ways& ways, const char* what) {
  // Has to be a named object: it lives until the function returns and so spans all the sweeps,
  // where an unnamed one would be gone before the first.
  Workers workers("4");
  for (const auto& scenarios : {creator_scenarios(), extractor_scenarios()})
    expect_sweeps_hold(scenarios, ways, what, Counting::each_kind);
}

// The fixtures: real programs make the check and change files.
namespace {

// Changes one byte of a copy and keeps the length. The position must lie inside the string, and a
// value the byte already holds changes nothing.
std::string edited(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

// Throws where a test would use EXPECT, so that no scenario is built on a half-made folder. Any
// text on stderr counts as failure, even with status 0.
void run_or_throw(const char* program, const TempDir& dir,
                  const std::string& argument) {
  RunResult run = run_program(program, dir.path(), {argument});
  if (run.status != 0 || !run.err.empty())
    throw std::runtime_error(std::string(program) + " " + argument +
                             " failed in a fixture: " + run.err);
}

// Check and digest files of an earlier snapshot, made by TALVO01, are
// renewed: every state left must keep or renew them as pairs.
Scenario renewed_pairs() {
  // Both files differ from their snapshots when the scenario starts. Byte 700 of A.TXT lies in its
  // second 512-byte block and its length stays 1300; B.TXT grows from 600 to 1100 bytes, from two
  // blocks to three.
  TempDir dir;
  dir.write("A.TXT", pattern_bytes(1300, 44));
  dir.write("B.TXT", pattern_bytes(600, 45));
  run_or_throw(talvo01(), dir, "A.TXT");
  run_or_throw(talvo01(), dir, "B.TXT");
  dir.write("A.TXT", edited(pattern_bytes(1300, 44), 700, 'r'));
  dir.write("B.TXT", pattern_bytes(1100, 46));
  return {"ALL renewing two earlier check and digest files",
          Tool::creator,
          files_in(dir.path()),
          {"ALL"},
          {}};
}

}  // namespace

std::vector<Scenario> creator_scenarios() {
  // The sizes cover a short last block and an exact fit: 700 is 512 + 188, 1300 is two blocks and
  // 276, and 512 is one block with nothing over. The earlier check file in the scenarios below is
  // plain text with no digest file beside it, so there the state before is a check file alone.
  const std::string known = pattern_bytes(700, 41);
  const std::string fresh = pattern_bytes(1300, 42);
  const std::string second = pattern_bytes(512, 43);
  return {
      {"a new name beside a known one",
       Tool::creator,
       {{"A.TXT", known},
        {"NEW.BIN", fresh},
        {"VESKOR.REG", register_bytes({{"A.TXT", "VESKOR00"}})},
        {"VESKOR00.CHK", "an earlier check"}},
       {"NEW.BIN"},
       {}},
      {"ALL over two files, one with an earlier check file",
       Tool::creator,
       {{"A.TXT", fresh},
        {"B.TXT", second},
        {"VESKOR.REG",
         register_bytes({{"A.TXT", "VESKOR00"}, {"B.TXT", "VESKOR01"}})},
        {"VESKOR00.CHK", "an earlier check"}},
       {"ALL"},
       {}},
      renewed_pairs(),
  };
}

std::vector<Scenario> extractor_scenarios() {
  std::vector<Scenario> scenarios;
  {
    // The earlier change file is a complete one, of an earlier edit.
    TempDir dir;
    const std::string first = pattern_bytes(1300, 51);
    dir.write("DATA.BIN", first);
    run_or_throw(talvo01(), dir, "DATA.BIN");
    dir.write("DATA.BIN", edited(first, 600, 'x'));
    run_or_throw(talvo02(), dir, "DATA.BIN");
    // The last round's change file stays; the next snapshot is taken.
    run_or_throw(talvo01(), dir, "DATA.BIN");
    // Starts again from first, not from the snapshot with 'x' at byte 600. So the first block gets
    // 'y' at byte 100, the second has its old byte back, and the third grows from 276 to 476
    // bytes.
    dir.write("DATA.BIN", edited(first, 100, 'y') + pattern_bytes(200, 52));
    scenarios.push_back({"one changed file, an earlier change file in place",
                         Tool::extractor,
                         files_in(dir.path()),
                         {"DATA.BIN"},
                         {}});
  }
  {
    TempDir dir;
    const std::string a = pattern_bytes(1300, 53);
    const std::string b = pattern_bytes(700, 54);
    dir.write("A.BIN", a);
    dir.write("B.BIN", b);
    run_or_throw(talvo01(), dir, "A.BIN");
    run_or_throw(talvo01(), dir, "B.BIN");
    // This edit exists to produce a change file for B.BIN, which is out of date once the old
    // contents are put back below.
    dir.write("B.BIN", edited(b, 3, 'z'));
    run_or_throw(talvo02(), dir, "B.BIN");
    dir.write("B.BIN", b);  // back as registered: "No change!" removes its
                            // change file
    dir.write("A.BIN", edited(a, 1000, 'w').substr(0, 1100));
    // A.BIN has shrunk from 1300 to 1100 bytes: byte 1000 falls in the second block, and the third
    // is cut from 276 bytes to 76. One run therefore has to write one change file and remove
    // another.
    scenarios.push_back({"ALL over a changed file and an unchanged one",
                         Tool::extractor,
                         files_in(dir.path()),
                         {"ALL"},
                         {}});
  }
  return scenarios;
}

std::vector<Scenario> applier_scenarios() {
  // Side one registers and changes; side two holds the old files.
  auto make =
      [](const std::string& title, const std::vector<std::string>& names,
         const std::vector<std::pair<std::string, std::string>>& contents,
         const std::string& argument) {
        TempDir one;
        Files before;
        std::vector<std::pair<std::string, std::string>> entries;
        // All files are registered before any is changed, and in the order of names, in a folder
        // that starts empty. The check names built from i rely on that order, and on there being
        // at most ten names, as the number is a single digit after "VESKOR0".
        for (std::size_t i = 0; i < names.size(); ++i) {
          one.write(names[i], contents[i].first);
          run_or_throw(talvo01(), one, names[i]);
          before[names[i]] = contents[i].first;
          std::string check = "VESKOR0" + std::to_string(i);
          entries.emplace_back(names[i], check);
        }
        // Each file must really differ from its first contents, because TALVO02 leaves no change
        // file to read when nothing changed.
        for (std::size_t i = 0; i < names.size(); ++i) {
          one.write(names[i], contents[i].second);
          run_or_throw(talvo02(), one, names[i]);
          before[entries[i].second + ".CHG"] =
              one.read(entries[i].second + ".CHG");
        }
        before["VESKOR.REG"] = one.read("VESKOR.REG");
        // The starting files hold no old file and no check files, so an old file found later was
        // made by the run under test. The entries tell the invariants which file and old file
        // belong together.
        return Scenario{title, Tool::applier, before, {argument}, entries};
      };
  const std::string a = pattern_bytes(1300, 61);
  const std::string b = pattern_bytes(1300, 62);
  // DATA.BIN grows from 1300 to 1700 bytes: its second block changes, the third fills up from 276
  // to 512 bytes and a fourth of 164 is added. In the other scenario A.BIN grows to 1400 bytes
  // within its third block, while B.BIN shrinks to 600, so its second block is cut to 88 bytes and
  // its third is gone.
  return {
      make("one file changed and grown", {"DATA.BIN"},
           {{a, edited(a, 600, 'x') + pattern_bytes(400, 63)}}, "DATA.BIN"),
      make("ALL over a grown file and a shrunk one", {"A.BIN", "B.BIN"},
           {{a, edited(a, 10, 'v') + pattern_bytes(100, 64)},
            {b, edited(b, 520, 'u').substr(0, 600)}},
           "ALL"),
  };
}

}  // namespace talvo_test
