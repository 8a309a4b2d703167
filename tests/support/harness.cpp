/*
 * Runs the built programs as child processes and builds, independently of them, the files and
 * screen texts they are expected to deal in, so that tests can compare byte for byte. Every run
 * goes through run_until(), which forks, drains both output pipes and reaps the child;
 * run_unprivileged() and TestUsers::run() put setpriv in front and use the same path. The file
 * builders share the digests of 512-byte blocks. ExfatStick, TestUsers and SmallDisk take system
 * resources in the constructor, leave a reason in why_ when they cannot, and give back in the
 * destructor what they got. While TALVO_OPS_RECORD is set, a run changes the process environment,
 * so runs from several threads would mix their logs.
 */
#include "tests/support/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace talvo_test {

namespace {

// Bit by bit, so it shares nothing with the program's table-driven CRC.
std::uint16_t crc16_x25(const std::string& bytes, std::size_t from,
                        std::size_t count) {
  // Reflected form: the register starts as all ones, each byte enters at the low end, and the
  // result is inverted. A count of 0 gives 0xFFFF ^ 0xFFFF = 0. The range must lie within bytes,
  // since nothing here checks it.
  unsigned crc = 0xFFFF;
  for (std::size_t i = from; i < from + count; ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x8408 : crc >> 1;
  }
  return static_cast<std::uint16_t>(crc ^ 0xFFFF);
}

// Appends the lowest bytes of value, least significant first, whatever the byte order of the
// machine: 512 in 2 bytes becomes 00 02. Higher bits are dropped silently. bytes may be at most 8,
// as a shift by 64 is undefined.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The low half goes first, which is not the order of xxHash's own canonical form, so
// XXH128_canonicalFromHash cannot stand in for this.
void put_128(std::string& out, XXH128_hash_t hash) {
  put_le(out, hash.low64, 8);
  put_le(out, hash.high64, 8);
}

XXH128_hash_t hash128(const std::string& bytes) {
  return XXH3_128bits(bytes.data(), bytes.size());
}

// Eight bytes for each block, the last block hashed at its real length without padding. 1000 bytes
// make blocks of 512 and 488 and so 16 bytes of digests; empty data gives an empty string.
std::string block_digests_of(const std::string& data) {
  std::string entries;
  for (std::size_t at = 0; at < data.size(); at += 512)
    put_le(entries,
           XXH3_64bits(data.data() + at,
                       std::min<std::size_t>(512, data.size() - at)),
           8);
  return entries;
}

}  // namespace

// Four bytes for each block, in mixed order: the length low byte first, the CRC high byte first.
// For 600 bytes the lengths are 512 and 88, stored as 00 02 and 58 00. Empty data gives no
// records.
std::string check_file_of(const std::string& data) {
  std::string records;
  for (std::size_t at = 0; at < data.size(); at += 512) {
    std::size_t length = std::min<std::size_t>(512, data.size() - at);
    std::uint16_t crc = crc16_x25(data, at, length);
    records += static_cast<char>(length & 0xFF);
    records += static_cast<char>(length >> 8);
    records += static_cast<char>(crc >> 8);
    records += static_cast<char>(crc & 0xFF);
  }
  return records;
}

// A header of 64 bytes followed by the block digests. The header ties the two forms together: it
// holds a hash of the check file of the same data and one of the digests that follow.
std::string digest_file_of(const std::string& data) {
  std::string entries = block_digests_of(data);
  std::string header = "TALVOSUM";
  put_le(header, 1, 2);    // format version
  put_le(header, 512, 2);  // block size
  put_le(header, 0, 4);
  put_le(header, data.size(), 8);
  put_128(header, hash128(check_file_of(data)));
  put_128(header, hash128(entries));
  // Must come last in the header: it hashes the 56 bytes put there so far. The hash is computed
  // before put_le() appends, so it does not cover itself.
  put_le(header, XXH3_64bits(header.data(), header.size()), 8);
  return header + entries;
}

namespace {
// The announcement of the version, the records, and CHG_END unless they end
// with it.
std::string sealed_body(char version, const std::string& records) {
  std::string body = "\x53";
  body += version;
  body += '\0';
  body += records;
  // The length is given because the bytes contain NULs, at which the constructor without a length
  // would stop.
  const std::string end("\x09\0\0", 3);
  // Below 6 bytes, the 3 of the announcement and the 3 of the end cannot both be there, so a
  // comparison would reach back into the announcement. Empty records therefore always get the end
  // appended.
  if (body.size() < 6 || body.compare(body.size() - 3, 3, end) != 0)
    body += end;
  return body;
}
}  // namespace

// The body followed by a seal of 80 bytes. The seal hashes the contents before and after as well
// as the body, and closes with a digest of its own first 72 bytes.
std::string sealed(const std::string& records, const std::string& new_contents,
                   const std::string* old_contents) {
  const std::string body = sealed_body(1, records);
  std::string seal = "SEAL";
  put_le(seal, 1, 2);
  put_le(seal, old_contents != nullptr ? 1 : 0, 2);
  put_le(seal, new_contents.size(), 8);
  put_128(seal, hash128(block_digests_of(new_contents)));
  if (old_contents != nullptr) {
    put_le(seal, old_contents->size(), 8);
    put_128(seal, hash128(block_digests_of(*old_contents)));
  } else {
    // Takes the place of the old size (8 bytes) and hash (16), so that the fields after it keep
    // their offsets. The flag written above tells this case from an old file that is really empty.
    seal.append(24, '\0');
  }
  put_128(seal, hash128(body));
  put_le(seal, XXH3_64bits(seal.data(), seal.size()), 8);
  return body + seal;
}

// Like sealed(), but as version 2 and with a list of earlier results between body and seal. The
// snapshot is always described, by the hash of its check records when by_records is set and of its
// block digests otherwise.
std::string sealed_after(const std::string& records,
                         const std::string& new_contents,
                         const std::string& snapshot, bool by_records,
                         const std::vector<std::string>& earlier) {
  const std::string body = sealed_body(2, records);
  std::string list;
  for (const std::string& result : earlier) {
    put_le(list, result.size(), 8);
    put_128(list, hash128(block_digests_of(result)));
  }
  // The hash of the body does not cover the list, so the list carries its own. Two earlier results
  // take 2 * 24 + 8 = 56 bytes; with none there is no list at all, not even a digest.
  if (!list.empty()) put_le(list, XXH3_64bits(list.data(), list.size()), 8);
  std::string seal = "SEAL";
  put_le(seal, 2, 2);
  // The low byte holds the flags, the high byte the number of earlier results: two results with
  // by_records give 0x0203, stored as 03 02. Only 16 bits are written, so more than 255 results
  // would lose the top of their count.
  put_le(seal, (by_records ? 3 : 1) | earlier.size() << 8, 2);
  put_le(seal, new_contents.size(), 8);
  put_128(seal, hash128(block_digests_of(new_contents)));
  put_le(seal, snapshot.size(), 8);
  put_128(seal, hash128(by_records ? check_file_of(snapshot)
                                   : block_digests_of(snapshot)));
  put_128(seal, hash128(body));
  put_le(seal, XXH3_64bits(seal.data(), seal.size()), 8);
  return body + list + seal;
}

std::string results_file_of(const std::string& snapshot,
                            const std::vector<std::string>& results) {
  return results_file_beside(check_file_of(snapshot), results);
}

// A header of 32 bytes, 24 bytes for each result in the order given, and a digest over everything
// before it: one result makes 64 bytes. The hash of the check file binds the results to the
// snapshot that check file describes.
std::string results_file_beside(const std::string& check_file,
                                const std::vector<std::string>& results) {
  std::string file = "TALVORES";
  put_le(file, 1, 2);
  put_le(file, results.size(), 2);
  put_le(file, 0, 4);
  put_128(file, hash128(check_file));
  for (const std::string& result : results) {
    put_le(file, result.size(), 8);
    put_128(file, hash128(block_digests_of(result)));
  }
  put_le(file, XXH3_64bits(file.data(), file.size()), 8);
  return file;
}

const char* talvo01() { return TALVO01_PATH; }
const char* talvo02() { return TALVO02_PATH; }
const char* talvo03() { return TALVO03_PATH; }

namespace {
// In one read: a byte-wise stream iterator takes seconds for a large file in
// an unoptimised build.
std::string read_whole(std::ifstream& file) {
  // A file that could not be opened or sought gives a size of -1, which becomes an empty string
  // here rather than a huge allocation. The final resize drops the tail if fewer bytes arrived
  // than the size promised.
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

std::filesystem::path make_directory(const std::filesystem::path& parent) {
  std::string pattern = (parent / "talvo-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X characters, so it needs a modifiable copy that
  // ends in NUL; the path returned is read back from that copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  return std::filesystem::path(buffer.data());
}
}  // namespace

TempDir::TempDir()
    : path_(make_directory(std::filesystem::temp_directory_path())) {}
TempDir::TempDir(const std::filesystem::path& parent)
    : path_(make_directory(parent)) {}

TempDir::~TempDir() {
  // A destructor must not throw, so both calls below report into an error code that nobody looks
  // at.
  std::error_code ignored;
  // Tests may take away permissions; give them back so everything goes.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream file(path_ / name, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + name);
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream file(path_ / name, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + name);
  return read_whole(file);
}

bool TempDir::exists(const std::string& name) const {
  // symlink_status() does not follow links, so a link whose target is gone still counts as
  // existing. A path that cannot be examined counts as absent.
  std::error_code ignored;
  return std::filesystem::exists(
      std::filesystem::symlink_status(path_ / name, ignored));
}

namespace {

// With TALVO_OPS_RECORD=DIR set, the operation log of every program run here
// (programs over the fault layer write one) is added to DIR/<test>.ops, each
// after a line naming the run, for tools/compare-operations.sh to compare
// two builds by. The run's own TALVO_OPS_OUT is read where it sets one; else
// the run is given one in DIR.
class OpsRecord {
 public:
  // Must be constructed before the fork, because the child learns of the log through the inherited
  // environment. The log is looked for first in a TALVO_OPS_OUT= word among the arguments, then in
  // the environment, and only then made here.
  OpsRecord(const char* program, const std::vector<std::string>& args) {
    const char* dir = std::getenv("TALVO_OPS_RECORD");
    if (dir == nullptr) return;
    dir_ = dir;
    name_ = short_name(program);
    for (const std::string& word : args) {
      // 14 is the length of "TALVO_OPS_OUT=". When a wrapper such as setpriv is the program being
      // started, the word holding "/TALVO0" gives the run its real name.
      if (word.rfind("TALVO_OPS_OUT=", 0) == 0) log_ = word.substr(14);
      if (word.find("/TALVO0") != std::string::npos) name_ = short_name(word);
    }
    if (log_.empty() && std::getenv("TALVO_OPS_OUT") != nullptr)
      log_ = std::getenv("TALVO_OPS_OUT");
    if (!log_.empty()) return;
    // Another user (run_unprivileged) writes it too.
    own_ = dir_ + "/.run-" + std::to_string(getpid());
    int fd = open(own_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The umask may have taken bits from the mode given to open(); fchmod() is not subject to
      // it.
      fchmod(fd, 0666);
      close(fd);
    }
    log_ = own_;
    setenv("TALVO_OPS_OUT", own_.c_str(), 1);
  }
  // Later runs get their own.
  ~OpsRecord() {
    if (!own_.empty()) unsetenv("TALVO_OPS_OUT");
  }
  // A copy's destructor would unset the variable while the first object's run still needs it.
  OpsRecord(const OpsRecord&) = delete;
  OpsRecord& operator=(const OpsRecord&) = delete;

  // Called once the child has been reaped, so that the log has its final contents. Appending lets
  // all runs of one test gather in one file, and the log made by the constructor is removed after
  // it has been copied.
  void finished() {
    if (dir_.empty()) return;
    const ::testing::TestInfo* test =
        ::testing::UnitTest::GetInstance()->current_test_info();
    std::string file = test == nullptr ? std::string("outside-tests")
                                       : std::string(test->test_suite_name()) +
                                             "." + test->name();
    // Names of parameterised and typed tests contain slashes, which would be taken for folders.
    for (char& c : file)
      if (c == '/') c = '_';
    // Counts over the whole process, not per test, so the numbers in one test's file need not
    // start at 1.
    static int runs = 0;
    std::ofstream out(dir_ + "/" + file + ".ops", std::ios::app);
    out << "== run " << ++runs << ": " << name_ << "\n";
    std::ifstream in(log_, std::ios::binary);
    std::string log = in ? read_whole(in) : std::string();
    out << (in ? log : std::string("(no log)\n"));
    if (!own_.empty()) std::remove(own_.c_str());
  }

 private:
  // The folder and the name: bin/TALVO01 or faults/TALVO01.
  static std::string short_name(const std::string& path) {
    std::filesystem::path p(path);
    return (p.parent_path().filename() / p.filename()).string();
  }

  // An empty dir_ means that nothing is recorded. own_ is set only when the constructor made the
  // log itself, and decides whether the file and the variable are taken away again.
  std::string dir_, name_, log_, own_;
};

// Runs program and gathers both streams until it ends; with a deadline, the
// program is killed when the deadline passes first.
RunResult run_until(const char* program, const std::filesystem::path& dir,
                    const std::vector<std::string>& args,
                    const std::chrono::steady_clock::time_point* deadline) {
  OpsRecord record(program, args);
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of the program; the copies that dup2() makes as descriptors
  // 1 and 2 do not inherit the flag and survive execv().
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must not change or go away before execv().
  // All of this is built before the fork, so the child has nothing to allocate.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string directory = dir.string();

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A group of its own, so that the deadline ends whatever it started too
    // (a shell's background program), which would hold the pipes open.
    if (deadline != nullptr) setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
        dup2(err_pipe[1], 2) < 0 || chdir(directory.c_str()) != 0)
      _exit(127);
    execv(program, argv.data());
    _exit(127);
  }
  // Set by parent and child alike, since either may run first: the group then exists before
  // kill(-pid) can be reached. If the child has already called execv(), this call fails and does
  // no harm.
  if (deadline != nullptr) setpgid(pid, pid);
  // The end of a pipe is seen only when every write end is closed, the parent's own included;
  // otherwise the loop below would never finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool killed = false;
  // Both pipes are served together, as a program blocked on a full error pipe would never close
  // its output. After a kill the loop goes on without a timeout, to collect what was written
  // before.
  while (open_count > 0) {
    timespec wait{};
    timespec* timeout = nullptr;
    if (deadline != nullptr && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(-pid, SIGKILL);
        killed = true;
      } else {
        // ppoll() wants seconds and the rest apart: 1.5 s left becomes 1 and 500000000. When the
        // time runs out, no descriptor is ready and the next round finds nothing left and kills.
        wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        timeout = &wait;
      }
    }
    int ready = ppoll(fds, 2, timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not only POLLIN: a closed pipe may report just POLLHUP, and the
      // read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[65536];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors and clears their revents, so the other stream can go
        // on alone in the same array.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exactly one of the two tells how the program ended: status is -1 after a signal, and signal is
  // 0 after an exit. Status 127 is also what the child gives when its set-up or execv() failed.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  record.finished();
  return result;
}
}  // namespace

// Has no time limit, and waits until nobody holds either pipe open, which includes background
// processes the program leaves behind.
RunResult run_program(const char* program, const std::filesystem::path& dir,
                      const std::vector<std::string>& args) {
  return run_until(program, dir, args, nullptr);
}

RunResult run_program_killed_after(const char* program,
                                   const std::filesystem::path& dir,
                                   const std::vector<std::string>& args,
                                   std::chrono::microseconds delay) {
  // The time starts before the fork, so the delay includes starting the program. A program that
  // finishes sooner returns its ordinary status, so a caller must look at signal to know whether
  // the kill came.
  auto deadline = std::chrono::steady_clock::now() + delay;
  return run_until(program, dir, args, &deadline);
}

RunResult run_unprivileged(const char* program,
                           const std::filesystem::path& dir,
                           const std::vector<std::string>& args) {
  // Without root the tests already run as an ordinary user, so the program is started directly. As
  // root, setpriv changes the ids and then executes the program in its own place, so status and
  // signal are the program's.
  if (geteuid() != 0) return run_program(program, dir, args);
  std::vector<std::string> words{"--reuid=65534", "--regid=65534",
                                 "--clear-groups", program};
  words.insert(words.end(), args.begin(), args.end());
  return run_program("/usr/bin/setpriv", dir, words);
}

std::string unprivileged_unavailable(const char* program) {
  // Without an argument every program prints its banner and stops.
  RunResult probe =
      run_unprivileged(program, std::filesystem::temp_directory_path(), {});
  // Judged by the start of the banner rather than the status, because it proves that the program
  // itself ran and not just setpriv.
  if (probe.out.rfind("\n*****", 0) == 0) return "";
  return std::string("cannot run ") + program +
         " as another user: " + probe.err;
}

namespace {
// Runs an account tool; useradd and groupadd may find the account files
// locked by another test's for a moment, and are asked again.
bool account_tool(const std::vector<std::string>& words) {
  // Fifty tries with 100 ms between them make about five seconds of sleeping at most. An error
  // that does not speak of a lock will not pass by waiting, so it ends the attempts at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    RunResult r =
        run_program(words[0].c_str(), "/", {words.begin() + 1, words.end()});
    if (r.status == 0) return true;
    if (r.err.find("lock") == std::string::npos) return false;
    ::usleep(100 * 1000);
  }
  return false;
}

bool id_of(const char* kind, const std::string& name, unsigned& id) {
  RunResult r = run_program("/usr/bin/id", "/", {kind, name});
  if (r.status != 0) return false;
  // std::stoul() stops at the newline that id prints after the number. On failure id keeps the
  // value the caller gave it.
  id = static_cast<unsigned>(std::stoul(r.out));
  return true;
}
}  // namespace

ExfatStick::ExfatStick() {
  if (::geteuid() != 0) {
    why_ = "mounting an exFAT image needs root";
    return;
  }
  // Opened for real and closed again, because the device node may exist where opening it is
  // refused.
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    why_ = "/dev/fuse cannot be opened";
    return;
  }
  ::close(fuse);
  image_ = (work_.path() / "stick.img").string();
  mount_point_ = work_.path() / "stick";
  std::filesystem::create_directory(mount_point_);
  // The steps run in order and stop at the first failure, whose reason sh() has put in why_. The
  // losetup step also fills device_, which tells the destructor that there is a loop device to
  // release.
  if (!sh("command -v mkfs.exfat && command -v mount.exfat-fuse",
          "exfat-fuse or exfatprogs is not installed") ||
      !sh("truncate -s 96M '" + image_ + "' && mkfs.exfat '" + image_ + "'",
          "mkfs.exfat failed") ||
      !sh("losetup -f --show '" + image_ + "'", "no loop device can be had",
          &device_))
    return;
  while (!device_.empty() && device_.back() == '\n') device_.pop_back();
  mounted_ =
      sh("mount.exfat-fuse '" + device_ + "' '" + mount_point_.string() + "'",
         "mount.exfat-fuse failed");
}

ExfatStick::~ExfatStick() {
  // Unmounted at once where nothing holds it, so that the loop device is
  // free to go.
  if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0)
    ::umount2(mount_point_.c_str(), MNT_DETACH);
  // The FUSE daemon may still hold the device for a moment.
  if (!device_.empty())
    sh("for try in 1 2 3 4 5 6 7 8 9 10; do losetup -d '" + device_ +
           "' 2>/dev/null && break; sleep 0.2; done",
       "");
}

// Runs the command in the work directory. out is filled even when the command fails; why_ is
// touched only then, and gets the shell's error text after the given reason.
bool ExfatStick::sh(const std::string& command, const std::string& why,
                    std::string* out) {
  RunResult run =
      run_program("/bin/sh", work_.path(),
                  {"-c", out != nullptr ? command : command + " >/dev/null"});
  if (out != nullptr) *out = run.out;
  if (run.status == 0) return true;
  why_ = why + ": " + run.err;
  return false;
}

// Needs a count of at least 1, because the closing probe runs as the first user. group_ and names_
// are filled as the accounts come into being, so that after an early return the destructor still
// removes what was made.
TestUsers::TestUsers(const std::string& tag, int count) {
  if (geteuid() != 0) {
    why_ = "needs root to make users";
    return;
  }
  const char* useradd = "/usr/sbin/useradd";
  const char* groupadd = "/usr/sbin/groupadd";
  if (::access(useradd, X_OK) != 0 || ::access(groupadd, X_OK) != 0) {
    why_ = "no useradd or groupadd here";
    return;
  }
  // The process id keeps test programs running side by side from asking for the same account
  // names.
  const std::string suffix = tag + std::to_string(::getpid());
  group_ = "talvot18g" + suffix;
  if (!account_tool({groupadd, group_})) {
    why_ = "groupadd " + group_ + " failed";
    // The group may have existed before and belong to someone else; with the name cleared, the
    // destructor leaves it alone.
    group_.clear();
    return;
  }
  struct group* g = ::getgrnam(group_.c_str());
  if (g == nullptr) {
    why_ = "group " + group_ + " not found after groupadd";
    return;
  }
  gid_ = static_cast<unsigned>(g->gr_gid);
  for (int i = 0; i < count; ++i) {
    const std::string name =
        "talvot18" + std::string(1, static_cast<char>('a' + i)) + suffix;
    // No home directory and no group of the user's own: all users share the new group as their
    // primary one.
    if (!account_tool({useradd, "-M", "-N", "-g", group_, "-s",
                       "/usr/sbin/nologin", name})) {
      why_ = "useradd " + name + " failed";
      return;
    }
    // Noted before the id is looked up, so that the user is deleted even if the lookup fails.
    names_.push_back(name);
    unsigned uid = 0;
    if (!id_of("-u", name, uid)) {
      why_ = "no id for " + name;
      return;
    }
    uids_.push_back(uid);
  }
  // The built programs must lie where these users may run them.
  RunResult probe =
      run(0, talvo01(), std::filesystem::temp_directory_path(), {});
  if (probe.out.rfind("\n*****", 0) != 0)
    why_ = std::string("cannot run ") + talvo01() + " as " + names_[0] + ": " +
           probe.err;
}

// Users go first, because groupdel refuses to remove a group that is still some user's primary
// group.
TestUsers::~TestUsers() {
  for (const std::string& name : names_)
    account_tool({"/usr/sbin/userdel", name});
  if (!group_.empty()) account_tool({"/usr/sbin/groupdel", group_});
}

// The shared group replaces the supplementary groups too, so that nothing of root's membership
// affects what the program may open.
RunResult TestUsers::run(int i, const char* program,
                         const std::filesystem::path& dir,
                         const std::vector<std::string>& args) const {
  std::vector<std::string> words{"--reuid=" + std::to_string(uid(i)),
                                 "--regid=" + std::to_string(gid_),
                                 "--groups=" + std::to_string(gid_), program};
  words.insert(words.end(), args.begin(), args.end());
  return run_program("/usr/bin/setpriv", dir, words);
}

std::vector<std::string> syscall_log_environment(
    const std::filesystem::path& log, bool no_links) {
  // A sanitized program checks that its runtime is loaded first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Words of the form NAME=value. Options already in ASAN_OPTIONS are kept and joined with a
  // colon: "a=1" becomes "a=1:verify_asan_link_order=0", while an unset or empty one adds no
  // colon.
  std::vector<std::string> words{
      std::string("LD_PRELOAD=") + SYSCALL_LOG_PATH,
      "TALVO_SYSCALL_LOG=" + log.string(),
      std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
          (asan != nullptr && *asan != '\0' ? ":" : "") +
          "verify_asan_link_order=0"};
  if (no_links) words.push_back("TALVO_SYSCALL_NO_LINKS=1");
  return words;
}

// One event for each line, the first word deciding which fields follow. Fields are split at white
// space, so the names in a log must contain none. A log that cannot be opened gives no events.
std::vector<SyscallEvent> read_syscall_log(const std::filesystem::path& log) {
  std::vector<SyscallEvent> events;
  std::ifstream file(log);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    SyscallEvent event;
    words >> event.kind;
    if (event.kind == "open")
      words >> event.fd >> event.file >> event.name;
    else if (event.kind == "rename" || event.kind == "link")
      words >> event.file >> event.name >> event.to;
    else if (event.kind == "remove")
      words >> event.file >> event.name;
    else
      words >> event.file;
    events.push_back(event);
  }
  return events;
}

// Device and inode number tell whether a name still stands for the same file or for a new one put
// in its place. lstat() identifies a link itself, not its target. Two missing paths both give "",
// so they compare equal.
std::string file_id(const std::filesystem::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(status.st_ino));
}

Files files_in(const std::filesystem::path& dir) {
  Files files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Subfolders are neither listed nor entered. The lock file is left out, so that comparisons do
    // not depend on it.
    if (!entry.is_regular_file() || entry.path().filename() == LOCK_FILE)
      continue;
    std::ifstream file(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = read_whole(file);
  }
  return files;
}

namespace {
// A short file as it is, with the bytes that would garble a report escaped;
// a longer one by its size and digest.
std::string shown(const std::string& bytes) {
  constexpr std::size_t SHOWN = 64;
  // Enough for the longest summary: 20 digits, 13 characters of text, 16 hex digits and the NUL
  // make 50.
  char text[64];
  if (bytes.size() > SHOWN) {
    std::snprintf(text, sizeof text, "%zu bytes, XXH3 %016llx", bytes.size(),
                  static_cast<unsigned long long>(
                      XXH3_64bits(bytes.data(), bytes.size())));
    return text;
  }
  std::string quoted = "\"";
  for (char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Backslash and quote are escaped along with the unprintable bytes, so that a \x0A in a report
    // can only mean that byte.
    if (u >= 0x20 && u < 0x7F && c != '\\' && c != '"') {
      quoted += c;
    } else {
      std::snprintf(text, sizeof text, "\\x%02X", u);
      quoted += text;
    }
  }
  return quoted + "\"";
}

// Up to 40 bytes of bytes from at on, escaped as shown() escapes them.
std::string excerpt(const std::string& bytes, std::size_t at) {
  // Must stay at or below the 64 of shown(), which would otherwise give a size and digest instead
  // of the bytes.
  constexpr std::size_t EXCERPT = 40;
  if (at >= bytes.size()) return "(the end)";
  std::string part = bytes.substr(at, EXCERPT);
  std::string text = shown(part);
  if (at + EXCERPT < bytes.size()) text += "...";
  return text;
}

std::string first_difference(const std::string& expected,
                             const std::string& got) {
  // Stops at the length of the shorter string when that one is the beginning of the other; its
  // excerpt then ends there. A difference at offset 1000 is reported as block 1, with excerpts
  // from 984 on.
  std::size_t at = 0;
  while (at < expected.size() && at < got.size() && expected[at] == got[at])
    ++at;
  // A few bytes before the difference too, for the field it lies in.
  const std::size_t from = at < 16 ? 0 : at - 16;
  return "expected " + std::to_string(expected.size()) + " bytes, got " +
         std::to_string(got.size()) + "; first difference at offset " +
         std::to_string(at) + " (block " + std::to_string(at / 512) +
         ")\n    expected from " + std::to_string(from) + ": " +
         excerpt(expected, from) + "\n    got from " + std::to_string(from) +
         ":      " + excerpt(got, from);
}
}  // namespace

void PrintTo(const Files& files, std::ostream* out) {
  *out << "{";
  const char* comma = "";
  for (const auto& [name, bytes] : files) {
    *out << comma << "\n      '" << name << "': " << shown(bytes);
    comma = ",";
  }
  *out << (files.empty() ? "}" : "\n    }");
}

// Reports every difference rather than the first: one pass over the expected files finds missing
// and changed ones, a second over the others finds those that should not be there.
testing::AssertionResult same_files(const Files& expected, const Files& got) {
  if (expected == got) return testing::AssertionSuccess();
  testing::AssertionResult failure = testing::AssertionFailure();
  for (const auto& [name, bytes] : expected) {
    auto found = got.find(name);
    if (found == got.end())
      failure << "\n  '" << name << "' missing (expected " << shown(bytes)
              << ")";
    else if (found->second != bytes)
      failure << "\n  '" << name
              << "' differs: " << first_difference(bytes, found->second);
  }
  for (const auto& [name, bytes] : got)
    if (expected.count(name) == 0)
      failure << "\n  '" << name << "' not expected (" << shown(bytes)
              << ")";
  return failure;
}

testing::AssertionResult same_bytes(const std::string& expected,
                                    const std::string& got) {
  if (expected == got) return testing::AssertionSuccess();
  return testing::AssertionFailure() << first_difference(expected, got);
}

std::string read_all(int fd) {
  std::string bytes;
  char chunk[4096];
  ssize_t n;
  // An interrupted read is repeated; the end of the data or any other error stops the loop, and
  // what was read so far is returned.
  while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) bytes.append(chunk, static_cast<std::size_t>(n));
  return bytes;
}

// File times advance in coarse steps, so two changes close together can carry the same change
// time. This waits until a new change beside path gets a different one, which makes a later change
// to path detectable by its time. Returns at once if path cannot be examined.
void wait_past_change_time(const std::filesystem::path& path) {
  struct stat of_path;
  if (::stat(path.c_str(), &of_path) != 0) return;
  const std::filesystem::path probe = path.string() + ".clock";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (;;) {
    struct stat now;
    // Setting the mode it already has still renews the probe's change time. The probe lies in the
    // same folder, so that its times normally come from the same file system as those of path.
    if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &now) != 0) break;
    if (now.st_ctim.tv_sec != of_path.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != of_path.st_ctim.tv_nsec)
      break;
  }
  ::close(fd);
  ::unlink(probe.c_str());
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform, and
// a shorter size gives the beginning of a longer one.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Each mark is a backspace and the next character of the cycle, so it overwrites the one before:
// three marks are \b| \b/ \b- without the spaces. The cycle both starts and ends with '|', so
// marks 5 and 6 look the same.
std::string marks(std::size_t count) {
  static constexpr char CYCLE[] = {'|', '/', '-', '\\', '|'};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += '\b';
    text += CYCLE[i % 5];
  }
  return text;
}

std::string processing(const std::string& name, std::size_t count) {
  return "\nProcessing file '" + name + "' ...  " + marks(count);
}

// Pads the name to 12 and the check name to 8 columns, which makes 22 bytes with the line end.
// Longer names are not cut, so they lengthen the line.
std::string register_line(const std::string& name, const std::string& check) {
  std::string line = name;
  if (line.size() < 12) line.append(12 - line.size(), ' ');
  if (check.size() < 8) line.append(8 - check.size(), ' ');
  return line + check + "\r\n";
}

// Lines keep the order given, and the closing line is written even when there are no entries,
// which then make a register of 10 bytes.
std::string register_bytes(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string bytes;
  for (const auto& [name, check] : entries) bytes += register_line(name, check);
  return bytes + "FFFFFFFF\r\n";
}

// Only the first 36 characters of the title are used. The newline and stars at the start are what
// the probes for other users look for.
std::string banner(const std::string& title) {
  const std::string stars(79, '*');
  return "\n" + stars + "\n                 " + title.substr(0, 36) +
         "\n        Orvandel Version 1.00 Beta" +
         "\n                   (c) 2026 The Orvandel developers" + "\n" +
         stars + "\n";
}

SmallDisk::SmallDisk(std::size_t bytes) {
  if (geteuid() != 0) {
    why_ = "a full disk needs a tmpfs mount, which needs root";
    return;
  }
  path_ = make_directory(std::filesystem::temp_directory_path());
  std::string options = "size=" + std::to_string(bytes);
  if (mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_ = "cannot mount a tmpfs: " + std::string(strerror(errno));
    // The empty directory goes at once, while path_ keeps its name; the destructor's remove_all()
    // then finds nothing, which is no error.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (path_.empty()) return;
  // Comes before the removal, so that remove_all() meets only the bare mount point. MNT_DETACH
  // lets the unmount succeed even while something still has a file open there.
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace talvo_test
