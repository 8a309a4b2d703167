// Preloaded into the real programs (LD_PRELOAD), it writes to the file named
// by TALVO_SYSCALL_LOG a line for each call that decides what reaches the
// disk and when, so a test can check the order of writes, syncs and renames:
//   open FD DEV:INO NAME         a file opened (or created), and its number
//   write DEV:INO                bytes written to a regular file
//   write-refused DEV:INO        a write to a regular file that its
//                                descriptor does not allow (EBADF)
//   sync-begin DEV:INO           fsync or fdatasync called; sync-end once it
//   sync-end DEV:INO             came back without an error
//   sync-all                     sync or syncfs came back
//   rename DEV:INO FROM TO       a rename or a second name that succeeded;
//   link DEV:INO FROM TO         DEV:INO is the file's
//   remove DEV:INO NAME          a name removed (unlink), the file's before
// Files are named by device and inode, so a second descriptor of a file, or
// the file under its new name, is the same file. With TALVO_SYSCALL_NO_LINKS
// set, every link fails with EPERM, as on a file system without second names;
// with TALVO_SYSCALL_FAIL=fchmod, every fchmod fails with EIO; with
// TALVO_SYSCALL_FAIL=pthread_create, no thread can be created (EAGAIN).

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using SyncFn = int (*)(int);
using RenameFn = int (*)(const char*, const char*);
using RenameatFn = int (*)(int, const char*, int, const char*);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned);
using LinkFn = int (*)(const char*, const char*);
using LinkatFn = int (*)(int, const char*, int, const char*, int);
using UnlinkFn = int (*)(const char*);
using UnlinkatFn = int (*)(int, const char*, int);

// The log's own descriptor, far above those the program gets, so that a
// program started with its standard streams closed numbers its files as it
// would without the log.
int log_fd() {
  static const int fd = [] {
    const char* path = std::getenv("TALVO_SYSCALL_LOG");
    if (path == nullptr) return -1;
    int low = real<OpenFn>("open")(
        path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (low < 0) return -1;
    int high = ::fcntl(low, F_DUPFD_CLOEXEC, 900);
    // Under a lower limit, the highest number it allows.
    struct rlimit limit;
    if (high < 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        limit.rlim_cur > 1)
      high =
          ::fcntl(low, F_DUPFD_CLOEXEC, static_cast<int>(limit.rlim_cur - 1));
    real<SyncFn>("close")(low);
    return high;
  }();
  return fd;
}

// One write per line: lines from several threads never mix.
[[gnu::format(printf, 1, 2)]] void note(const char* format, ...) {
  int fd = log_fd();
  if (fd < 0) return;
  char line[1200];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) > sizeof line - 2)
    length = static_cast<int>(sizeof line - 2);
  line[length++] = '\n';
  int saved = errno;
  real<WriteFn>("write")(fd, line, static_cast<size_t>(length));
  errno = saved;
}

struct Id {
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  bool regular = false;
};

Id id_of_fd(int fd) {
  struct stat status;
  Id id;
  if (::fstat(fd, &status) != 0) return id;
  return {static_cast<unsigned long long>(status.st_dev),
          static_cast<unsigned long long>(status.st_ino),
          S_ISREG(status.st_mode)};
}

Id id_at(int dir, const char* name) {
  struct stat status;
  Id id;
  if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return id;
  return {static_cast<unsigned long long>(status.st_dev),
          static_cast<unsigned long long>(status.st_ino),
          S_ISREG(status.st_mode)};
}

int noted_open(int fd, const char* name) {
  if (fd >= 0) {
    int saved = errno;
    Id id = id_of_fd(fd);
    note("open %d %llu:%llu %s", fd, id.dev, id.ino, name);
    errno = saved;
  }
  return fd;
}

ssize_t noted_write(int fd, ssize_t result) {
  if (result > 0) {
    int saved = errno;
    Id id = id_of_fd(fd);
    if (id.regular) note("write %llu:%llu", id.dev, id.ino);
    errno = saved;
  } else if (result < 0 && errno == EBADF) {
    Id id = id_of_fd(fd);
    if (id.regular) note("write-refused %llu:%llu", id.dev, id.ino);
    errno = EBADF;
  }
  return result;
}

int noted_sync(const char* name, int fd) {
  Id id = id_of_fd(fd);
  note("sync-begin %llu:%llu", id.dev, id.ino);
  int result = real<SyncFn>(name)(fd);
  if (result == 0) note("sync-end %llu:%llu", id.dev, id.ino);
  return result;
}

int noted_rename(const char* what, const char* from, const char* to, int result,
                 const Id& id) {
  if (result == 0) {
    int saved = errno;
    note("%s %llu:%llu %s %s", what, id.dev, id.ino, from, to);
    errno = saved;
  }
  return result;
}

bool links_fail() { return std::getenv("TALVO_SYSCALL_NO_LINKS") != nullptr; }

mode_t mode_argument(int flags, va_list arguments) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
    return static_cast<mode_t>(va_arg(arguments, unsigned));
  return 0;
}

}  // namespace

extern "C" {

int open(const char* name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  log_fd();
  return noted_open(real<OpenFn>("open")(name, flags, mode), name);
}

int open64(const char* name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  log_fd();
  return noted_open(real<OpenFn>("open64")(name, flags, mode), name);
}

int openat(int dir, const char* name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  log_fd();
  return noted_open(real<OpenatFn>("openat")(dir, name, flags, mode), name);
}

int openat64(int dir, const char* name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  log_fd();
  return noted_open(real<OpenatFn>("openat64")(dir, name, flags, mode), name);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  return noted_write(fd, real<WriteFn>("write")(fd, buffer, count));
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return noted_write(fd, real<PwriteFn>("pwrite")(fd, buffer, count, offset));
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  return noted_write(fd, real<PwriteFn>("pwrite64")(fd, buffer, count, offset));
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  return noted_write(fd, real<WritevFn>("writev")(fd, pieces, count));
}

int fsync(int fd) { return noted_sync("fsync", fd); }
int fdatasync(int fd) { return noted_sync("fdatasync", fd); }

int syncfs(int fd) {
  int result = real<SyncFn>("syncfs")(fd);
  if (result == 0) note("sync-all");
  return result;
}

void sync() {
  real<void (*)()>("sync")();
  note("sync-all");
}

int rename(const char* from, const char* to) {
  Id id = id_at(AT_FDCWD, from);
  return noted_rename("rename", from, to, real<RenameFn>("rename")(from, to),
                      id);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  Id id = id_at(from_dir, from);
  return noted_rename("rename", from, to,
                      real<RenameatFn>("renameat")(from_dir, from, to_dir, to),
                      id);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned flags) {
  Id id = id_at(from_dir, from);
  return noted_rename(
      "rename", from, to,
      real<Renameat2Fn>("renameat2")(from_dir, from, to_dir, to, flags), id);
}

int link(const char* from, const char* to) {
  if (links_fail()) {
    errno = EPERM;
    return -1;
  }
  Id id = id_at(AT_FDCWD, from);
  return noted_rename("link", from, to, real<LinkFn>("link")(from, to), id);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to,
           int flags) {
  if (links_fail()) {
    errno = EPERM;
    return -1;
  }
  Id id = id_at(from_dir, from);
  return noted_rename(
      "link", from, to,
      real<LinkatFn>("linkat")(from_dir, from, to_dir, to, flags), id);
}

int unlink(const char* name) {
  Id id = id_at(AT_FDCWD, name);
  int result = real<UnlinkFn>("unlink")(name);
  if (result == 0) {
    int saved = errno;
    note("remove %llu:%llu %s", id.dev, id.ino, name);
    errno = saved;
  }
  return result;
}

int unlinkat(int dir, const char* name, int flags) {
  Id id = id_at(dir, name);
  int result = real<UnlinkatFn>("unlinkat")(dir, name, flags);
  if (result == 0) {
    int saved = errno;
    note("remove %llu:%llu %s", id.dev, id.ino, name);
    errno = saved;
  }
  return result;
}

int fchmod(int fd, mode_t mode) {
  const char* fail = std::getenv("TALVO_SYSCALL_FAIL");
  if (fail != nullptr && std::strcmp(fail, "fchmod") == 0) {
    errno = EIO;
    return -1;
  }
  return real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                   void* (*body)(void*), void* argument) {
  const char* fail = std::getenv("TALVO_SYSCALL_FAIL");
  if (fail != nullptr && std::strcmp(fail, "pthread_create") == 0)
    return EAGAIN;
  return real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                      void*)>("pthread_create")(thread, attributes, body,
                                                argument);
}

}  // extern "C"
