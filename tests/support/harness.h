#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// Runs the built programs in temporary directories and reads back everything
// they leave: exit status, both output streams and the directory's files.
namespace talvo_test {

// Paths of the built programs, passed in by the build.
const char* talvo01();
const char* talvo02();
const char* talvo03();

// Sets TALVO_WORKERS for the programs started while it lives: the faulty
// build then reads even small files with that many threads.
class Workers {
 public:
  explicit Workers(const char* count) { ::setenv("TALVO_WORKERS", count, 1); }
  ~Workers() { ::unsetenv("TALVO_WORKERS"); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  // Makes a new directory inside an existing one (a mount point, say).
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;   // the signal that ended the program, or 0
  std::string out;
  std::string err;
};

// Runs program in dir with the given arguments (not counting the program's
// own name), standard input from /dev/null.
RunResult run_program(const char* program, const std::filesystem::path& dir,
                      const std::vector<std::string>& args);

// The same, but the program gets SIGKILL once delay has passed, unless it
// has ended by then (signal says which happened); so do the processes it
// started, which stay in its process group.
RunResult run_program_killed_after(const char* program,
                                   const std::filesystem::path& dir,
                                   const std::vector<std::string>& args,
                                   std::chrono::microseconds delay);

// The same as an ordinary user (nobody, when the tests run as root), for whom
// file permissions count; dir must be writable for that user.
RunResult run_unprivileged(const char* program,
                           const std::filesystem::path& dir,
                           const std::vector<std::string>& args);

// An exFAT image mounted through FUSE, as many sticks are: no hard links, no
// RENAME_NOREPLACE, no owners or modes of its own. Needs root, /dev/fuse, a
// loop device and Debian's exfat-fuse and exfatprogs; ok() is false (and
// why() says why) where any of them is missing.
class ExfatStick {
 public:
  ExfatStick();
  ~ExfatStick();
  ExfatStick(const ExfatStick&) = delete;
  ExfatStick& operator=(const ExfatStick&) = delete;
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  // Runs command; out gets what it prints, where given.
  bool sh(const std::string& command, const std::string& why,
          std::string* out = nullptr);
  TempDir work_;
  std::string image_;
  std::filesystem::path mount_point_;
  std::string device_;
  bool mounted_ = false;
  std::string why_;
};

// Users of this machine made for one test with useradd, all in one group
// of their own made with groupadd, and removed with it at the end of its
// scope. Names begin with "talvot18" and carry the tag and the process id,
// so tests running at once never share one. ok() is false (why() says why)
// where they cannot be made: not root, no useradd, or a program they cannot
// run.
class TestUsers {
 public:
  TestUsers(const std::string& tag, int count);
  ~TestUsers();
  TestUsers(const TestUsers&) = delete;
  TestUsers& operator=(const TestUsers&) = delete;
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  unsigned uid(int i) const { return uids_[static_cast<std::size_t>(i)]; }
  unsigned gid() const { return gid_; }
  const std::string& name(int i) const {
    return names_[static_cast<std::size_t>(i)];
  }
  // Runs program in dir as user i, with the group as its only group.
  RunResult run(int i, const char* program, const std::filesystem::path& dir,
                const std::vector<std::string>& args) const;

 private:
  std::string group_;
  std::vector<std::string> names_;
  std::vector<unsigned> uids_;
  unsigned gid_ = 0;
  std::string why_;
};

// Empty when run_unprivileged can start program (its folders may be closed
// to other users); otherwise why not.
std::string unprivileged_unavailable(const char* program);

// The words that, put before a program on /usr/bin/env's command line, run
// it with tests/support/syscall_log.cpp preloaded, logging to log; with
// no_links every link fails as on a file system without second names.
std::vector<std::string> syscall_log_environment(
    const std::filesystem::path& log, bool no_links = false);

// One line of that log: kind "open", "write", "write-refused" (the
// descriptor allows no writing), "sync-begin", "sync-end", "sync-all",
// "rename", "link" or "remove"; file is DEV:INO.
struct SyscallEvent {
  std::string kind;
  std::string file;
  int fd = -1;       // open
  std::string name;  // open, remove; rename and link: the old name
  std::string to;    // rename and link: the new name
};
std::vector<SyscallEvent> read_syscall_log(const std::filesystem::path& log);
// DEV:INO of what is under path, as the log names it.
std::string file_id(const std::filesystem::path& path);

// A directory's files, name to bytes. A failed EXPECT_EQ prints each file's
// name, size and digest, and the bytes of short ones only: whole files of
// megabytes would drown the report.
struct Files : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
};
void PrintTo(const Files& files, std::ostream* out);

// Equal files, or in a few lines what differs: names missing or extra, and
// for each file that differs its sizes and the first offset that differs.
testing::AssertionResult same_files(const Files& expected, const Files& got);
// The same for the bytes of one file.
testing::AssertionResult same_bytes(const std::string& expected,
                                    const std::string& got);

// The file every run locks: made by the first run in a directory, empty;
// removed by the run that made it where that run leaves no register.
inline const std::string LOCK_FILE = "VESKOR.LCK";

// What a run says, once, where it cannot make or lock the lock file (a
// read-only or full file system), before it goes on without it.
inline const std::string NO_LOCK_WARNING =
    "\nWarning: No lock can be had on 'VESKOR.LCK'; a run started here "
    "meanwhile could undo what this one does.";

// The hint after a name that holds a folder, from program.
inline std::string path_hint(const std::string& program) {
  return "\nHint : The programs work on files of the current folder: change "
         "to the file's folder and name the file alone ('" +
         program + " NAME').";
}

// The hint after a name typed that begins with '-' and names no file, from
// program.
inline std::string option_hint(const std::string& argument,
                               const std::string& program) {
  return "\nHint : '" + argument +
         "' was taken as a file name: the programs take no options but "
         "--help and --version. See '" +
         program + " --help'.";
}

// The hint after a name typed that is ALL in other letters and names no
// file, from program.
inline std::string all_hint(const std::string& argument,
                            const std::string& program) {
  return "\nHint : '" + argument +
         "' was taken as a file name: for every registered file, type ALL or "
         "all ('" +
         program + " ALL').";
}

// The hint after a name longer than a register entry holds.
inline const std::string SHORTER_NAME_HINT =
    "\nHint : TALVO01 registers names of at most 12 characters: give the "
    "file a shorter name, on both sides, and register that one with TALVO01 "
    "where the file is changed.";

// Every regular file directly in dir but the lock file, which the tests of
// the lock look at by name.
Files files_in(const std::filesystem::path& dir);

// What a descriptor gives until its end or a failed read.
std::string read_all(int fd);

// Returns once a change made to any file from now on gives it another
// status-change time than path has: file times come from a clock that moves
// in steps of a few milliseconds.
void wait_past_change_time(const std::filesystem::path& path);

// Deterministic bytes for test files.
std::string pattern_bytes(std::size_t size, unsigned seed);

// The marks a run leaves for count blocks (TALVO03: records): a backspace
// and the marks bar, slash, hyphen, backslash, bar in turn, each drawn over
// the one before.
std::string marks(std::size_t count);
// A processing line and the marks of count blocks.
std::string processing(const std::string& name, std::size_t count = 0);

// The files a snapshot of data leaves beside the register, built here from
// their documented layout: the check file (a length and CRC-16/X-25 per
// 512-byte block) and the digest file (a header, then the XXH3-64 of every
// block).
std::string check_file_of(const std::string& data);
std::string digest_file_of(const std::string& data);

// The sealed change file around the records a reader of the plain format
// acts on: the announcement, the records, CHG_END unless they end with it,
// and the seal for the new contents. old_contents is the snapshot the
// digest file described, or null where there was none. The digest of whole
// contents is the XXH3-128 of their blocks' XXH3-64 digests.
std::string sealed(const std::string& records, const std::string& new_contents,
                   const std::string* old_contents);

// The same sealed at version 2: the snapshot named by the digest of its
// records as a check file holds them (by_records) or as the digest file
// names it, and the contents the change files made from it before make,
// oldest first.
std::string sealed_after(const std::string& records,
                         const std::string& new_contents,
                         const std::string& snapshot, bool by_records,
                         const std::vector<std::string>& earlier = {});

// The results file TALVO02 keeps beside the check file of a snapshot of
// snapshot: what each change file made from it makes, oldest first.
std::string results_file_of(const std::string& snapshot,
                            const std::vector<std::string>& results);
// The same beside a check file of these bytes, whatever they describe.
std::string results_file_beside(const std::string& check_file,
                                const std::vector<std::string>& results);

// A register line, "%-12s%8s" and CR LF.
std::string register_line(const std::string& name, const std::string& check);
// A whole register: a line per entry (name, check name), then the end mark.
std::string register_bytes(
    const std::vector<std::pair<std::string, std::string>>& entries);

// The banner each program prints first, byte for byte.
std::string banner(const std::string& title);
inline const std::string TITLE01 = "TALVO01 - Register & Create CHK File";
inline const std::string TITLE02 = "     TALVO02 - Extract Changes";
inline const std::string TITLE03 = "       TALVO03 - Apply Changes";

// A tmpfs of the given size, for running out of disk space. Needs root;
// ok() is false (with why() saying why) where it cannot be mounted.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace talvo_test
