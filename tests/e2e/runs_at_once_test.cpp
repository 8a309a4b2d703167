#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/support/fault_sweep.h"

// Two runs in one folder at once where the folder's lock fails them both (a
// file system without locks) or is granted to both (a network mount whose
// locks hold within one machine): the first is stopped just before its file
// takes its name, the second runs meanwhile and is killed at each of its file
// operations in turn, then the first goes on. Every file ends whole, old or
// new, and a run that did not give a file its new contents says so.
namespace {

namespace fs = std::filesystem;
using talvo_test::ExfatStick;
using talvo_test::Files;
using talvo_test::RunResult;
using talvo_test::TempDir;

// A program started in the background, its output going to files, stopped
// where its fault says, and waited for later.
class Started {
 public:
  Started(const fs::path& dir, const std::vector<std::string>& words) {
    const std::string out = (output_ / "out").string();
    const std::string err = (output_ / "err").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || o < 0 || e < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv;
      static char env[] = "/usr/bin/env";
      argv.push_back(env);
      for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      ::execv(env, argv.data());
      ::_exit(127);
    }
  }
  ~Started() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // true once the program has stopped itself; false where it ended first.
  bool stopped() {
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    if (WIFSTOPPED(status)) return true;
    ended_ = true;
    ended_status_ = status;
    return false;
  }

  // Lets it go on, and waits for its end.
  RunResult finish() {
    int status = ended_status_;
    // A later stop of its own is let go too.
    while (!ended_) {
      ::kill(pid_, SIGCONT);
      if (::waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status))
        ended_ = true;
    }
    RunResult result;
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = output_.read("out");
    result.err = output_.read("err");
    return result;
  }

 private:
  TempDir output_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int ended_status_ = 0;
};

const std::string OLD = talvo_test::pattern_bytes(40 * 1024 + 100, 71);

std::string new_bytes() {
  std::string bytes = OLD;
  bytes[700] = 'x';
  bytes[20000] = 'y';
  return bytes + talvo_test::pattern_bytes(3000, 72);
}

const char* faulty(int program) {
  return program == 2 ? talvo_test::faulty_talvo02()
                      : talvo_test::faulty_talvo03();
}

// The file operations of a run alone in the folder.
std::size_t operations_alone(int program, const fs::path& where,
                             const Files& before, const std::string& lock) {
  TempDir log_dir;
  TempDir dir(where);
  talvo_test::put_files(dir.path(), before);
  const std::string log = (log_dir / "operations").string();
  talvo_test::run_program("/usr/bin/env", dir.path(),
                          {"TALVO_LOCK=" + lock, "TALVO_OPS_OUT=" + log,
                           faulty(program), "DATA.BIN"});
  std::istringstream lines(log_dir.read("operations"));
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  return count;
}

// Runs the two at once for every kill point of the second; what broke, one
// line each.
std::vector<std::string> two_runs(int program, const fs::path& where,
                                  const std::string& lock) {
  const Files before = talvo_test::folder_before_run(program, OLD, new_bytes());
  std::string change_file;
  {
    TempDir dir(where);
    talvo_test::put_files(dir.path(), before);
    EXPECT_EQ(0,
              talvo_test::run_program(faulty(program), dir.path(), {"DATA.BIN"})
                  .status);
    change_file = dir.read("VESKOR00.CHG");
  }
  const std::size_t count = operations_alone(program, where, before, lock);
  EXPECT_GT(count, 5u);
  std::vector<std::string> broken;
  // One past the last: the second run is not killed at all.
  for (std::size_t n = 1; n <= count + 1; ++n) {
    const std::string at = "kill at " + std::to_string(n) + ": ";
    TempDir dir(where);
    talvo_test::put_files(dir.path(), before);
    Started first(dir.path(),
                  {"TALVO_LOCK=" + lock,
                   // Without second names the file first moves to its old
                   // file.
                   "TALVO_FAIL=replace_file:1:stop,rename_no_replace:1:stop",
                   faulty(program), "DATA.BIN"});
    if (!first.stopped()) {
      broken.push_back(at + "the first run did not come to its rename");
      continue;
    }
    RunResult second = talvo_test::run_program(
        "/usr/bin/env", dir.path(),
        {"TALVO_LOCK=" + lock, "TALVO_FAIL=any:" + std::to_string(n) + ":kill",
         faulty(program), "DATA.BIN"});
    RunResult run = first.finish();
    const Files now = talvo_test::files_in(dir.path());
    auto file = [&](const char* name) {
      auto found = now.find(name);
      return found == now.end() ? std::string("(none)") : found->second;
    };
    // What the folder holds and what the runs said, for a line that breaks.
    std::string left;
    for (const auto& [name, bytes] : now)
      left += " " + name + "(" + std::to_string(bytes.size()) + ")";
    const std::string context =
        "; left:" + left + "; first ended " + std::to_string(run.status) + "/" +
        std::to_string(run.signal) + ", said: " + run.out + run.err +
        "; second said: " + second.err;
    const std::size_t broken_before = broken.size();
    if (run.status != 0 && run.status != 2)
      broken.push_back(at + "the first run ended with " +
                       std::to_string(run.status) + ": " + run.err);
    if (run.status == 2 && run.err.find("\nError: ") == std::string::npos)
      broken.push_back(at + "status 2 without an error");
    if (second.signal == 0 && second.status != 0 && second.status != 2)
      broken.push_back(at + "the second run ended with " +
                       std::to_string(second.status) + ": " + second.err);
    if (program == 2) {
      const std::string change = file("VESKOR00.CHG");
      if (change != "(none)" && change != change_file)
        broken.push_back(at + "a change file of " +
                         std::to_string(change.size()) + " bytes, not " +
                         std::to_string(change_file.size()));
      if (run.status == 0 && change != change_file)
        broken.push_back(at + "exit 0 without the change file");
      if (file("DATA.BIN") != new_bytes())
        broken.push_back(at + "DATA.BIN changed");
    } else {
      const std::string data = file("DATA.BIN");
      // Without second names a run killed between its two renames leaves
      // both contents whole under the names the next run tells of.
      const bool between_renames = data == "(none)" &&
                                   file("VESKOR00.OLD") == OLD &&
                                   file("VESKOR00.NEW") == new_bytes();
      if (data != OLD && data != new_bytes() && !between_renames)
        broken.push_back(at + "DATA.BIN holds " + std::to_string(data.size()) +
                         " bytes, neither old nor new");
      if (run.status == 0 && data != new_bytes())
        broken.push_back(at + "exit 0 without the new contents");
      if (file("VESKOR00.CHG") != before.at("VESKOR00.CHG"))
        broken.push_back(at + "the change file changed");
    }
    if (broken.size() > broken_before) broken.back() += context;
  }
  return broken;
}

struct LockCase {
  const char* lock;
  const char* title;
};
constexpr LockCase LOCK_CASES[] = {
    {"enolck", "no locks on the file system"},
    {"unshared", "locks that both runs are granted"}};

void expect_whole(const fs::path& where) {
  for (int program : {2, 3}) {
    for (const LockCase& c : LOCK_CASES) {
      SCOPED_TRACE("TALVO0" + std::to_string(program) + ", " + c.title);
      const std::vector<std::string> broken = two_runs(program, where, c.lock);
      std::string said;
      for (const std::string& line : broken) said += line + "\n";
      EXPECT_TRUE(broken.empty()) << said;
    }
  }
}

TEST(RunsAtOnceWithoutALock, EveryFileEndsWholeAndAnUnfinishedOneIsSaid) {
  expect_whole(fs::temp_directory_path());
}

TEST(RunsAtOnceWithoutALock, OnAnExfatStickEveryFileEndsWhole) {
  ExfatStick stick;
  if (!stick.ok()) GTEST_SKIP() << stick.why();
  expect_whole(stick.path());
}

}  // namespace
