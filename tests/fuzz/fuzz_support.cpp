/*
 * Gives each fuzz target a private directory as its current directory and puts it back to empty
 * before every input. Setup runs once, when the fuzzer initialises, and rewrites the arguments
 * before it changes directory. Each input is then cut in two or used whole, written out as files,
 * and the directory read back for comparison. All file access uses relative names, so it depends
 * on the current directory staying where setup put it.
 */
#include "tests/fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/console.h"
#include "common/register.h"
#include "tests/fuzz/platform_fuzz.h"

namespace fuzz_support {

namespace {

char work_directory[64];

void remove_all_files() {
  DIR* dir = ::opendir(".");
  if (dir == nullptr) fail("cannot list the working directory");
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 ||
        std::strcmp(entry->d_name, "..") == 0)
      continue;
    // unlink does not remove a directory, so rmdir takes over; it succeeds only on an empty one.
    if (::unlink(entry->d_name) != 0 && ::rmdir(entry->d_name) != 0)
      fail("cannot clear the working directory");
  }
  ::closedir(dir);
}

void leave_work_directory() {
  if (work_directory[0] == '\0') return;
  remove_all_files();
  if (::chdir("/") == 0) ::rmdir(work_directory);
}

}  // namespace

// The strings and pointers are static because argv goes on pointing into them after the return.
void enter_work_directory(int* argc, char*** argv) {
  static std::string start = std::filesystem::current_path().string() + "/";
  static std::vector<std::string> arguments;
  static std::vector<char*> pointers;
  bool artifact_prefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string argument = (*argv)[i];
    std::size_t value = 0;
    for (const char* flag :
         {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
          "-features_dir=", "-merge_control_file="}) {
      // Offset at which the path begins: "-dict=a.txt" gives 6, so with start "/w/" it becomes
      // "-dict=/w/a.txt". Zero means no such flag.
      if (argument.rfind(flag, 0) == 0) value = std::strlen(flag);
    }
    if (argument.rfind("-artifact_prefix=", 0) == 0) artifact_prefix = true;
    bool path = i > 0 && (value > 0 || argument[0] != '-');
    if (path && argument.size() > value && argument[value] != '/')
      argument.insert(value, start);
    arguments.push_back(argument);
  }
  if (!artifact_prefix) arguments.push_back("-artifact_prefix=" + start);
  // Taken only once the vector is complete, since growing it could move the strings and leave
  // pointers dangling.
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(arguments.size());
  *argv = pointers.data();

  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || base[0] == '\0') base = "/tmp";
  std::snprintf(work_directory, sizeof work_directory, "%s/talvo-fuzz-XXXXXX",
                base);
  if (::mkdtemp(work_directory) == nullptr || ::chdir(work_directory) != 0)
    fail("cannot make a working directory");
  // Registered only after chdir succeeded, because the cleanup empties whatever directory is
  // current. An abort in fail() skips it, so the directory then remains.
  std::atexit(leave_work_directory);
}

void start_input() {
  platform_fuzz::reset();
  forget_skipped_files();
  remove_all_files();
  std::memset(register_table, 0, sizeof register_table);
}

void write_file(const char* name, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot write an input file");
  // write may take fewer bytes than asked, so the rest is retried.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) fail("cannot write an input file");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::map<std::string, std::string> files() {
  std::map<std::string, std::string> found;
  DIR* dir = ::opendir(".");
  if (dir == nullptr) fail("cannot list the working directory");
  while (dirent* entry = ::readdir(dir)) {
    struct stat info;
    if (::stat(entry->d_name, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::string bytes;
    int fd = ::open(entry->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot read a file of the working directory");
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
      bytes.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    found[entry->d_name] = bytes;
  }
  ::closedir(dir);
  return found;
}

// Uses stdio directly, so the message shows even when the platform layer's streams go to
// /dev/null.
void fail(const char* what) {
  std::fprintf(stderr, "\nFUZZ CHECK FAILED: %s\n", what);
  std::abort();
}

void split_input(const std::uint8_t* data, std::size_t size, std::string& first,
                 std::string& rest) {
  std::size_t length = 0;
  if (size >= 2) length = data[0] | static_cast<std::size_t>(data[1]) << 8;
  std::size_t skip = size < 2 ? size : 2;
  data += skip;
  size -= skip;
  // Bytes FF FF 41 announce 65535 but leave one: first is "A", rest is empty.
  if (length > size) length = size;
  first.assign(reinterpret_cast<const char*>(data), length);
  rest.assign(reinterpret_cast<const char*>(data + length), size - length);
}

}  // namespace fuzz_support

// Every target works in the private directory from its start.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::enter_work_directory(argc, argv);
  return 0;
}
