#include "common/platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace platform {

struct Stream {
  int fd = -1;
  bool in_use = false;
  bool text = false;
  bool failed = false;
  bool terminal = false;
  bool unbuffered = false;
  bool input = false;    // opened for reading: nothing held is ever written
  std::size_t held = 0;  // bytes in buffer: pending output, or input read ahead
  std::size_t next = 0;  // input: the next byte to hand out
  char buffer[4096];
};

namespace {

constexpr int STREAM_POOL = 8;
Stream stream_pool[STREAM_POOL];
Stream out_stream;
Stream err_stream;
bool console_ready = false;

void prepare_console() {
  if (console_ready) return;
  console_ready = true;
  // A console that goes away (a pipe closed early) must not end a run in the
  // middle of writing a file: its write simply fails, and that is ignored.
  ::signal(SIGPIPE, SIG_IGN);
  // A program started with standard input, output or error closed would
  // otherwise hand that descriptor to the first file it opens, and its
  // console texts would land in that file.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);
  }
  out_stream.fd = STDOUT_FILENO;
  out_stream.in_use = true;
  out_stream.terminal = isatty(STDOUT_FILENO) == 1;
  err_stream.fd = STDERR_FILENO;
  err_stream.in_use = true;
  err_stream.unbuffered = true;
}

bool write_all(int fd, const char* data, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

void flush_output(Stream* s) {
  if (s->input || s->held == 0) return;
  if (!write_all(s->fd, s->buffer, s->held)) s->failed = true;
  s->held = 0;
}

void put_bytes(Stream* s, const char* data, std::size_t count) {
  while (count > 0) {
    if (s->held == sizeof s->buffer) flush_output(s);
    std::size_t room = sizeof s->buffer - s->held;
    std::size_t n = count < room ? count : room;
    std::memcpy(s->buffer + s->held, data, n);
    s->held += n;
    data += n;
    count -= n;
  }
}

// -1 at the end of the file, -2 on a read error.
int fill_input(Stream* s) {
  for (;;) {
    ssize_t n = ::read(s->fd, s->buffer, sizeof s->buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s->failed = true;
      return -2;
    }
    if (n == 0) return -1;
    s->held = static_cast<std::size_t>(n);
    s->next = 0;
    return 0;
  }
}

int peek_byte(Stream* s) {
  if (s->next == s->held) {
    int status = fill_input(s);
    if (status < 0) return status;
  }
  return static_cast<unsigned char>(s->buffer[s->next]);
}

int next_byte(Stream* s) {
  int c = peek_byte(s);
  if (c >= 0) ++s->next;
  return c;
}

Stream* take_stream(int fd, bool text) {
  for (Stream& s : stream_pool) {
    if (!s.in_use) {
      s = Stream{};
      s.in_use = true;
      s.fd = fd;
      s.text = text;
      return &s;
    }
  }
  ::close(fd);
  errno = EMFILE;
  return nullptr;
}

bool parse_mode(const char* mode, int* flags, bool* text) {
  if (std::strcmp(mode, "r") == 0 || std::strcmp(mode, "rb") == 0) {
    *flags = O_RDONLY;
  } else if (std::strcmp(mode, "w") == 0 || std::strcmp(mode, "wb") == 0) {
    *flags = O_WRONLY | O_CREAT | O_TRUNC;
  } else {
    return false;
  }
  *text = mode[1] != 'b';
  *flags |= O_CLOEXEC;
  return true;
}

// A file system that keeps no owners or modes says so when asked to set
// them (FUSE without them: ENOSYS; FAT, exFAT: EPERM or EOPNOTSUPP).
bool keeps_no_modes(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// The access ACL of a file, as the kernel keeps it: a 4-byte version, then
// entries of a 16-bit tag, 16-bit permissions and a 32-bit id, low byte
// first.
constexpr char ACCESS_ACL[] = "system.posix_acl_access";
constexpr std::size_t ACL_HEADER = 4;
constexpr std::size_t ACL_ENTRY = 8;
constexpr unsigned ACL_USER_OBJ = 0x01;
constexpr unsigned ACL_READ = 4, ACL_WRITE = 2, ACL_EXECUTE = 1;
// Room for any extended attribute's name list or value (the kernel's limit).
constexpr std::size_t ATTRIBUTE_ROOM = 65536;
// What most values and name lists fit in. The kernel makes and clears a
// buffer of the size asked for on every call, found or not: the whole room
// cost a small file's run more than its reads.
constexpr std::size_t ATTRIBUTE_FIRST_ASK = 1024;

// fgetxattr and flistxattr into room of ATTRIBUTE_ROOM bytes, asked for
// ATTRIBUTE_FIRST_ASK first and for the whole room only where that is short.
ssize_t get_attribute(int fd, const char* name, void* room) {
  ssize_t n = ::fgetxattr(fd, name, room, ATTRIBUTE_FIRST_ASK);
  if (n < 0 && errno == ERANGE) n = ::fgetxattr(fd, name, room, ATTRIBUTE_ROOM);
  return n;
}
ssize_t list_attributes(int fd, char* room) {
  ssize_t n = ::flistxattr(fd, room, ATTRIBUTE_FIRST_ASK);
  if (n < 0 && errno == ERANGE) n = ::flistxattr(fd, room, ATTRIBUTE_ROOM);
  return n;
}

// Gives fd the group gid where this process may; false where it may not,
// and fd is left in another group.
bool give_group(int fd, gid_t gid) {
  // Mostly it has that group already: a change for nothing would still
  // rewrite what describes the file.
  struct stat now;
  if (::fstat(fd, &now) == 0 && now.st_gid == gid) return true;
  return ::fchown(fd, static_cast<uid_t>(-1), gid) == 0;
}

// Takes from fd an access ACL it took from its folder's default, where it
// has one.
void drop_access_acl(int fd) {
  if (::fgetxattr(fd, ACCESS_ACL, nullptr, 0) < 0 &&
      (errno == ENODATA || errno == ENOTSUP))
    return;
  int removed = ::fremovexattr(fd, ACCESS_ACL);
  static_cast<void>(removed);
}

// Gives to what bits the access ACL of from, whose group to has: the same
// users and groups may then read it. For a working file (working) the owner
// gets read and write, and nobody execute, as with its bits. Where from has
// no ACL, one that to took from its folder's default goes. false: from has
// one and to could not take it.
bool copy_access_acl(int from, int to, bool working) {
  static unsigned char acl[ATTRIBUTE_ROOM];
  ssize_t length = get_attribute(from, ACCESS_ACL, acl);
  if (length < 0) {
    if (errno != ENODATA && errno != ENOTSUP) return false;
    drop_access_acl(to);
    return true;
  }
  std::size_t size = static_cast<std::size_t>(length);
  if (working) {
    for (std::size_t at = ACL_HEADER; at + ACL_ENTRY <= size; at += ACL_ENTRY) {
      unsigned tag = acl[at] | static_cast<unsigned>(acl[at + 1]) << 8;
      unsigned perm = acl[at + 2] | static_cast<unsigned>(acl[at + 3]) << 8;
      perm &= ~ACL_EXECUTE;
      if (tag == ACL_USER_OBJ) perm |= ACL_READ | ACL_WRITE;
      acl[at + 2] = static_cast<unsigned char>(perm & 0xFF);
      acl[at + 3] = static_cast<unsigned char>(perm >> 8);
    }
  }
  return ::fsetxattr(to, ACCESS_ACL, acl, size, 0) == 0;
}

// Gives to the extended attributes of from other than its access ACL, where
// this process may set them; the rest are left out.
void copy_other_attributes(int from, int to) {
  static char names[ATTRIBUTE_ROOM];
  static unsigned char value[ATTRIBUTE_ROOM];
  ssize_t listed = list_attributes(from, names);
  for (ssize_t at = 0; at < listed;
       at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const char* name = names + at;
    if (std::strcmp(name, ACCESS_ACL) == 0) continue;
    ssize_t length = get_attribute(from, name, value);
    if (length < 0) continue;
    int set = ::fsetxattr(to, name, value, static_cast<std::size_t>(length), 0);
    static_cast<void>(set);
  }
}

// Gives the new file fd the group of model and then bits, and the access
// ACL of model: those who may read model may read it, and nobody else.
// Where the group or the ACL cannot be given, the group has no access.
// false: the bits cannot be set.
bool give_access_of(int fd, const struct stat& model, int model_fd, mode_t bits,
                    bool working) {
  bool group_given = give_group(fd, model.st_gid);
  if (!group_given) bits &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
  if (::fchmod(fd, bits) != 0) return keeps_no_modes(errno);
  if (model_fd < 0) return true;
  if (group_given && copy_access_acl(model_fd, fd, working)) return true;
  if (!group_given) drop_access_acl(fd);
  return ::fchmod(fd, bits & ~static_cast<mode_t>(S_IRWXG)) == 0 ||
         keeps_no_modes(errno);
}

// link() tells that it will make no second name here: the file system has
// none, protected hard links forbid it, or the names lie on two mounts.
bool makes_no_links(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS ||
         error == EXDEV;
}

// Opens name only where it is a regular file: a symbolic link fails the
// open, and what opens is looked at through its descriptor, so nothing put
// under the name meanwhile can pass. Non-blocking, or a FIFO would hold the
// open up until a writer comes; -1: failed.
int open_regular(const char* name, int flags, mode_t permissions) {
  int fd;
  do {
    fd = ::open(name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat status;
  int file_flags = -1;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
    file_flags = ::fcntl(fd, F_GETFL);
  if (file_flags == -1 || ::fcntl(fd, F_SETFL, file_flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool lock_held = false;

// Creates the file name anew with open's flags: the name is the tool set's
// own, so what a killed run left there (a symbolic link too, never followed)
// is removed and the name made again, but only by the run that holds the
// folder's lock: without it, what stands there may be another run's
// temporary, still being written. O_EXCL refuses whatever takes its place
// meanwhile. What opens is a new regular file. -1: failed, errno EEXIST
// where something stays under the name.
int create_exclusive(const char* name, int flags, mode_t permissions) {
  for (bool removed = false;; removed = true) {
    int fd;
    do {
      fd = ::open(name, flags | O_CREAT | O_EXCL | O_NOFOLLOW, permissions);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST || removed || !lock_held) return fd;
    if (::unlink(name) != 0) {
      errno = EEXIST;
      return -1;
    }
  }
}

// The device and inode of an open file, which no other file can have while
// it is held open, nor it lose: looked at once for all the checks of a call.
struct HeldFile {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
};
HeldFile held_file(int fd) {
  struct stat held;
  if (::fstat(fd, &held) != 0) return HeldFile{};
  return HeldFile{true, held.st_dev, held.st_ino};
}

// true when name is the held file.
bool name_holds(const char* name, const HeldFile& held) {
  struct stat named;
  return held.known && ::lstat(name, &named) == 0 && S_ISREG(named.st_mode) &&
         named.st_dev == held.device && named.st_ino == held.inode;
}

}  // namespace

Stream* open_stream(const char* name, const char* mode) {
  prepare_console();
  int flags = 0;
  bool text = false;
  if (!parse_mode(mode, &flags, &text)) return nullptr;
  int fd = open_regular(name, flags, 0666);
  if (fd < 0) return nullptr;
  Stream* s = take_stream(fd, text);
  if (s != nullptr) s->input = (flags & O_ACCMODE) == O_RDONLY;
  return s;
}

bool is_special_file(const char* name) {
  struct stat status;
  return ::lstat(name, &status) == 0 && !S_ISREG(status.st_mode);
}

Stream* create_temporary(const char* target, const char* mode, char* temp_name,
                         std::size_t temp_name_size, Handle like,
                         bool* target_exists) {
  int flags = 0;
  bool text = false;
  if (!parse_mode(mode, &flags, &text) || (flags & O_WRONLY) == 0)
    return nullptr;
  flags = (flags & ~O_TRUNC) | O_EXCL;
  prepare_console();
  // Refuse where writing the file in place would be refused: a read-only
  // target stays, as it would with "w", and so does one that is no regular
  // file. The target is only ever replaced, never opened.
  struct stat existing {};
  const bool found = ::lstat(target, &existing) == 0;
  if (found && (!S_ISREG(existing.st_mode) || ::access(target, W_OK) != 0))
    return nullptr;
  mode_t bits = 0;
  struct stat model = existing;
  if (like.fd >= 0) {
    if (::fstat(like.fd, &model) != 0) return nullptr;
    bits = (model.st_mode & 0666) | 0600;
  } else if (found) {
    bits = existing.st_mode & 07777;
  }
  int length = std::snprintf(temp_name, temp_name_size, ".%s", target);
  if (length < 0 || static_cast<std::size_t>(length) >= temp_name_size)
    return nullptr;
  // Owner-only until the bits are set, so nobody can open it for reading
  // in between and read what it will hold.
  bool set_bits = like.fd >= 0 || found;
  int fd = create_exclusive(temp_name, flags, set_bits ? 0600 : 0666);
  if (fd < 0) return nullptr;
  // Set after creating, so the umask cannot take a bit away; the group too,
  // or the file's group bits would open it to the creator's group.
  if (set_bits && !give_access_of(fd, model, like.fd, bits, true)) {
    ::close(fd);
    ::unlink(temp_name);
    return nullptr;
  }
  Stream* s = take_stream(fd, text);
  if (s == nullptr) ::unlink(temp_name);
  if (s != nullptr && target_exists != nullptr) *target_exists = found;
  return s;
}

Stream* create_rebuilt(const char* temp_name) {
  prepare_console();
  int fd = create_exclusive(temp_name, O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  Stream* s = take_stream(fd, false);
  if (s == nullptr) ::unlink(temp_name);
  return s;
}

bool close_stream(Stream* stream) {
  if (stream == nullptr) return true;
  flush_output(stream);
  bool ok = !stream->failed;
  if (::close(stream->fd) != 0 && errno != EINTR) ok = false;
  stream->in_use = false;
  stream->fd = -1;
  return ok;
}

Handle release_stream(Stream* stream) {
  flush_output(stream);
  Handle handle{stream->fd};
  if (stream->failed) {
    ::close(stream->fd);
    handle.fd = -1;
  }
  stream->in_use = false;
  stream->fd = -1;
  return handle;
}

bool sync_stream(Stream* stream) {
  flush_output(stream);
  if (stream->failed) return false;
  int status;
  do {
    status = ::fsync(stream->fd);
  } while (status != 0 && errno == EINTR);
  return status == 0;
}

void start_writeback(Handle handle, unsigned long long offset,
                     unsigned long long count) {
  ::sync_file_range(handle.fd, static_cast<off_t>(offset),
                    static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
}

namespace {
// Syncs again where a signal cut the call short.
bool sync_retried(int (*sync)(int), int fd) {
  int status;
  do {
    status = sync(fd);
  } while (status != 0 && errno == EINTR);
  return status == 0;
}
}  // namespace

bool sync_file(const char* name) {
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool ok = sync_retried(::fsync, fd);
  ::close(fd);
  return ok;
}

bool sync_handle(Handle handle) { return sync_retried(::fsync, handle.fd); }

bool sync_current_directory() { return sync_file("."); }

bool sync_data(Handle handle) { return sync_retried(::fdatasync, handle.fd); }

unsigned handles_to_spare() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  constexpr rlim_t MOST = 1U << 20;
  // Standard input, output and error, the lock file, a file with its check,
  // digest and change files and their temporaries, and the odd one a call
  // opens for a moment (the folder, to sync it).
  constexpr rlim_t RUN_NEEDS = 12;
  const rlim_t limit_now = limit.rlim_cur < MOST ? limit.rlim_cur : MOST;
  const rlim_t beside = limit_now > RUN_NEEDS ? limit_now - RUN_NEEDS : 0;
  return static_cast<unsigned>(beside < limit_now / 2 ? beside : limit_now / 2);
}

Handle duplicate_handle(Handle handle) {
  return Handle{::fcntl(handle.fd, F_DUPFD_CLOEXEC, 0)};
}

void close_handle(Handle handle) {
  if (handle.fd >= 0) ::close(handle.fd);
}

Handle handle_of(Stream* stream) { return Handle{stream->fd}; }

bool stream_failed(Stream* stream) { return stream->failed; }

bool read_line(Stream* stream, char* buffer, int size) {
  if (size <= 0) return false;
  int count = 0;
  while (count < size - 1) {
    int c = next_byte(stream);
    if (c == -2) {
      buffer[count] = '\0';
      return false;
    }
    if (c == -1) break;
    if (stream->text && c == '\r' && peek_byte(stream) == '\n')
      c = next_byte(stream);
    buffer[count++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[count] = '\0';
  return count > 0;
}

void write_text_v(Stream* stream, const char* format, std::va_list arguments) {
  prepare_console();
  char text[2048];
  int length = std::vsnprintf(text, sizeof text, format, arguments);
  if (length < 0) return;
  std::size_t count = static_cast<std::size_t>(length);
  if (count >= sizeof text) count = sizeof text - 1;
  if (stream == &err_stream) flush_output(&out_stream);
  if (stream->text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (text[i] != '\n') continue;
      put_bytes(stream, text + start, i - start);
      put_bytes(stream, "\r\n", 2);
      start = i + 1;
    }
    put_bytes(stream, text + start, count - start);
  } else {
    put_bytes(stream, text, count);
  }
  if (stream->terminal || stream->unbuffered) flush_output(stream);
}

void write_text(Stream* stream, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  write_text_v(stream, format, arguments);
  va_end(arguments);
}

int read_handle(Handle handle, void* buffer, int count) {
  for (;;) {
    ssize_t n = ::read(handle.fd, buffer, static_cast<std::size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

int write_handle(Handle handle, const void* buffer, int count) {
  const char* data = static_cast<const char*>(buffer);
  int done = 0;
  while (done < count) {
    ssize_t n =
        ::write(handle.fd, data + done, static_cast<std::size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

namespace {
bool rename_no_replace_unchecked(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // The file system cannot refuse an existing name by itself: a hard link
  // can, since link() never replaces.
  if (::link(from, to) == 0) {
    if (::unlink(from) == 0) return true;
    ::unlink(to);
    return false;
  }
  if (!makes_no_links(errno)) return false;
  // Nor that: the name is looked for, then taken. No run of ours comes in
  // between while this one holds the folder's lock.
  struct stat status;
  if (::lstat(to, &status) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return ::rename(from, to) == 0;
}

// A name that no longer holds this run's temporary fails its call with
// ESTALE, and this tells it from the ESTALE of a network file system.
thread_local bool not_held_seen = false;
bool fail_not_held() {
  not_held_seen = true;
  errno = ESTALE;
  return false;
}
}  // namespace

bool rename_no_replace(const char* from, const char* to, Handle held) {
  not_held_seen = false;
  const HeldFile file = held.fd >= 0 ? held_file(held.fd) : HeldFile{};
  if (held.fd >= 0 && !name_holds(from, file)) return fail_not_held();
  if (!rename_no_replace_unchecked(from, to)) return false;
  if (held.fd < 0 || name_holds(to, file)) return true;
  // Another's file came under from between the check and the rename: it
  // goes back, where that name is still free.
  rename_no_replace_unchecked(to, from);
  return fail_not_held();
}

bool replace_file(const char* from, const char* to, bool* old_at_from,
                  Handle held) {
  if (old_at_from != nullptr) *old_at_from = false;
  not_held_seen = false;
  const HeldFile file = held.fd >= 0 ? held_file(held.fd) : HeldFile{};
  if (held.fd >= 0 && !name_holds(from, file)) return fail_not_held();
  struct stat status;
  if ((old_at_from != nullptr || held.fd >= 0) && ::lstat(to, &status) == 0 &&
      S_ISREG(status.st_mode)) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
      if (held.fd >= 0 && !name_holds(to, file)) {
        // What took to is not this run's: the names swap back.
        ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
        return fail_not_held();
      }
      if (old_at_from != nullptr) {
        *old_at_from = true;
      } else {
        const int removed = ::unlink(from);
        static_cast<void>(removed);
      }
      return true;
    }
    // A file system that cannot swap still renames.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  }
  return ::rename(from, to) == 0;
}

bool remove_file(const char* name, Handle held, Handle* kept) {
  not_held_seen = false;
  if (kept != nullptr) kept->fd = -1;
  if (held.fd >= 0 && !name_holds(name, held_file(held.fd)))
    return fail_not_held();
  // A path handle needs no read access and keeps the file's inode, and so
  // its blocks, until it is closed.
  if (kept != nullptr) kept->fd = ::open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (::unlink(name) == 0) return true;
  if (kept != nullptr && kept->fd >= 0) {
    const int error = errno;
    ::close(kept->fd);
    kept->fd = -1;
    errno = error;
  }
  return false;
}

Cause last_cause() {
  switch (errno) {
    case ENOSPC:
    case EDQUOT:
      return Cause::no_room;
    case EMFILE:
    case ENFILE:
      return Cause::no_handles;
    case EEXIST:
    case ENOTEMPTY:
      return Cause::name_taken;
    case ESTALE:
      return not_held_seen ? Cause::not_held : Cause::other;
    case EACCES:
      return Cause::no_permission;
    default:
      return Cause::other;
  }
}

bool file_exists(const char* name) {
  struct stat status;
  return ::lstat(name, &status) == 0;
}

bool copy_owner_and_mode(Handle from, Handle to) {
  struct stat source;
  if (::fstat(from.fd, &source) != 0) return false;
  mode_t mode = source.st_mode & 07777;
  // A file that cannot keep its owner must not keep powers given to that
  // owner or group; the group alone may still be ours to give.
  if (::fchown(to.fd, source.st_uid, source.st_gid) != 0)
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (!give_access_of(to.fd, source, from.fd, mode, false)) return false;
  copy_other_attributes(from.fd, to.fd);
  return true;
}

bool may_replace(const char* name) {
  struct stat folder;
  struct stat file;
  // Where either cannot be looked at, the calls that follow tell.
  if (::stat(".", &folder) != 0 || ::lstat(name, &file) != 0) return true;
  if ((folder.st_mode & S_ISVTX) == 0) return true;
  const uid_t self = ::geteuid();
  return self == 0 || self == file.st_uid || self == folder.st_uid;
}

LinkResult link_no_replace(const char* from, const char* to) {
  if (::link(from, to) == 0) return LinkResult::made;
  if (makes_no_links(errno)) return LinkResult::unsupported;
  if (errno == ENOSPC || errno == EDQUOT || errno == EMLINK)
    return LinkResult::no_room;
  return LinkResult::refused;
}

bool same_file(const char* a, const char* b) {
  struct stat first;
  struct stat second;
  return ::lstat(a, &first) == 0 && ::lstat(b, &second) == 0 &&
         S_ISREG(first.st_mode) && S_ISREG(second.st_mode) &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool may_write_current_directory() { return ::access(".", W_OK | X_OK) == 0; }

bool list_directory(bool (*each)(const char* name, void* context),
                    void* context) {
  DIR* directory = ::opendir(".");
  if (directory == nullptr) return false;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 ||
        std::strcmp(entry->d_name, "..") == 0)
      continue;
    if (!each(entry->d_name, context)) break;
  }
  const bool read = errno == 0;
  ::closedir(directory);
  return read;
}

bool file_length(Handle handle, unsigned long long& length) {
  struct stat status;
  if (::fstat(handle.fd, &status) != 0) return false;
  length = static_cast<unsigned long long>(status.st_size);
  return true;
}

int read_at(Handle handle, void* buffer, int count, unsigned long long offset) {
  for (;;) {
    ssize_t n = ::pread(handle.fd, buffer, static_cast<std::size_t>(count),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

int read_all_at(Handle handle, void* buffer, int count,
                unsigned long long offset) {
  char* into = static_cast<char*>(buffer);
  int done = 0;
  while (done < count) {
    int n = read_at(handle, into + done, count - done,
                    offset + static_cast<unsigned long long>(done));
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

namespace {
void* run_thread(void* thread) {
  Thread& started = *static_cast<Thread*>(thread);
  started.body(started.argument);
  return nullptr;
}

bool start_thread_as(Thread& thread, void (*body)(void*), void* argument,
                     bool detached) {
  static_assert(sizeof(pthread_t) <= sizeof thread.id);
  thread.body = body;
  thread.argument = argument;
  pthread_t id;
  if (::pthread_create(&id, nullptr, run_thread, &thread) != 0) return false;
  thread.id = static_cast<unsigned long>(id);
  if (detached) ::pthread_detach(id);
  return true;
}
}  // namespace

bool start_thread(Thread& thread, void (*body)(void*), void* argument) {
  return start_thread_as(thread, body, argument, false);
}

void join_thread(Thread& thread) {
  ::pthread_join(static_cast<pthread_t>(thread.id), nullptr);
}

bool start_detached_thread(Thread& thread, void (*body)(void*),
                           void* argument) {
  return start_thread_as(thread, body, argument, true);
}

unsigned workers_for(unsigned long long length, unsigned max_workers) {
  // Below this a thread's start costs more than its share saves.
  constexpr unsigned long long PARALLEL_FROM = 4ULL << 20;
  if (length < PARALLEL_FROM) return 1;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  long count = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                   ? CPU_COUNT(&allowed)
                   : ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 1) count = 1;
  return static_cast<unsigned>(count) < max_workers
             ? static_cast<unsigned>(count)
             : max_workers;
}

bool rewind_handle(Handle handle) {
  return ::lseek(handle.fd, 0, SEEK_SET) == 0;
}

bool write_handle_at(Handle handle, const void* buffer, int count,
                     unsigned long long offset) {
  const char* data = static_cast<const char*>(buffer);
  int done = 0;
  while (done < count) {
    ssize_t n =
        ::pwrite(handle.fd, data + done, static_cast<std::size_t>(count - done),
                 static_cast<off_t>(offset) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<int>(n);
  }
  return true;
}

bool has_holes(Handle handle) {
  struct stat status;
  return ::fstat(handle.fd, &status) == 0 && S_ISREG(status.st_mode) &&
         static_cast<unsigned long long>(status.st_blocks) * 512 <
             static_cast<unsigned long long>(status.st_size);
}

bool set_length(Handle handle, unsigned long long length) {
  for (;;) {
    if (::ftruncate(handle.fd, static_cast<off_t>(length)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

namespace {
void state_of(const struct stat& status, FileState& state) {
  state.size = static_cast<long long>(status.st_size);
  state.modified_s = static_cast<long long>(status.st_mtim.tv_sec);
  state.modified_ns = status.st_mtim.tv_nsec;
  state.device = static_cast<unsigned long long>(status.st_dev);
  state.inode = static_cast<unsigned long long>(status.st_ino);
  state.changed_s = static_cast<long long>(status.st_ctim.tv_sec);
  state.changed_ns = status.st_ctim.tv_nsec;
}
}  // namespace

bool file_state(Handle handle, FileState& state) {
  struct stat status;
  if (::fstat(handle.fd, &status) != 0) return false;
  state_of(status, state);
  return true;
}

bool name_state(const char* name, FileState& state) {
  struct stat status;
  if (::lstat(name, &status) != 0) return false;
  state_of(status, state);
  return true;
}

bool same_file_state(const FileState& a, const FileState& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_s == b.modified_s && a.modified_ns == b.modified_ns &&
         a.changed_s == b.changed_s && a.changed_ns == b.changed_ns;
}

void write_raw(Stream* stream, const char* bytes, std::size_t count) {
  prepare_console();
  if (stream == &err_stream) flush_output(&out_stream);
  put_bytes(stream, bytes, count);
  if (stream->terminal || stream->unbuffered) flush_output(stream);
}

bool is_terminal(Stream* stream) {
  prepare_console();
  return stream->terminal;
}

long long monotonic_ms() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long monotonic_us() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

const char* environment(const char* name) { return std::getenv(name); }

namespace {
volatile sig_atomic_t interrupt_seen = 0;
extern "C" void note_interrupt(int) { interrupt_seen = 1; }
}  // namespace

void catch_interrupts() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  static constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP};
  for (int signal_number : CAUGHT) {
    // A signal ignored by whoever started us stays ignored, as nohup expects.
    struct sigaction previous;
    if (::sigaction(signal_number, nullptr, &previous) == 0 &&
        previous.sa_handler == SIG_IGN)
      continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

bool interrupted() { return interrupt_seen != 0; }

namespace {
int directory_lock = -1;
bool lock_made_here = false;  // this run made the lock file it has open
bool lock_narrowed = false;   // its bits let readers in before this run

// Everyone who may write in the folder must be able to take turns, and
// nobody else may open the file: a reader's lock would hold every run up.
mode_t lock_bits(const struct stat& folder) {
  if ((folder.st_mode & S_IWOTH) != 0) return 0666;
  if ((folder.st_mode & S_IWGRP) != 0) return 0660;
  return 0600;
}

// Opens the lock file into directory_lock, making it where it is missing;
// false: refused says why.
bool open_lock_file(const char* lock_name, DirectoryLock& refused) {
  struct stat folder;
  if (::stat(".", &folder) != 0) {
    refused = DirectoryLock::unsupported;
    return false;
  }
  const mode_t rule = lock_bits(folder);
  lock_narrowed = false;
  int fd = open_regular(lock_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  lock_made_here = fd >= 0;
  if (fd >= 0) {
    // Root's file would shut out the folder's owner; where it cannot be
    // given, root alone keeps it.
    if (::geteuid() == 0 && folder.st_uid != 0) {
      int given = ::fchown(fd, folder.st_uid, static_cast<gid_t>(-1));
      static_cast<void>(given);
    }
    mode_t bits = rule;
    if (bits == 0660 && !give_group(fd, folder.st_gid)) bits = 0600;
    // Set after creating, so the umask cannot take a bit away.
    ::fchmod(fd, bits);
  } else if (errno == EEXIST) {
    fd = open_regular(lock_name, O_RDWR | O_CLOEXEC, 0);
  }
  if (fd < 0) {
    if (is_special_file(lock_name))
      refused = DirectoryLock::not_regular;
    else if ((errno == EACCES || errno == EPERM) && file_exists(lock_name))
      refused = DirectoryLock::not_writable;
    else
      refused = DirectoryLock::unsupported;
    return false;
  }
  struct stat file;
  if (!lock_made_here && ::fstat(fd, &file) == 0 &&
      (file.st_mode & 07777 & ~rule) != 0) {
    if (::fchmod(fd, file.st_mode & 07777 & rule) != 0) {
      ::close(fd);
      refused = DirectoryLock::too_wide;
      return false;
    }
    lock_narrowed = true;
  }
  directory_lock = fd;
  return true;
}

// The open file still has the name: a run that removed it while this one
// waited made the lock on it worthless.
bool still_named(int fd, const char* name) {
  struct stat open_file;
  struct stat named;
  return ::fstat(fd, &open_file) == 0 && ::lstat(name, &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// A shared lock on the file: no run of ours takes one, so it is a reader's.
bool locked_by_reader(int fd) {
  struct flock probe;
  std::memset(&probe, 0, sizeof probe);
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  return ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_RDLCK;
}

void close_lock_file() {
  ::close(directory_lock);
  directory_lock = -1;
}
}  // namespace

DirectoryLock lock_current_directory(const char* lock_name, bool wait) {
  for (;;) {
    DirectoryLock refused = DirectoryLock::unsupported;
    if (directory_lock < 0 && !open_lock_file(lock_name, refused))
      return refused;
    struct flock whole;
    std::memset(&whole, 0, sizeof whole);
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(directory_lock, F_SETLK, &whole) == 0) {
      if (still_named(directory_lock, lock_name)) {
        lock_held = true;
        return DirectoryLock::held;
      }
      close_lock_file();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) return DirectoryLock::unsupported;
    // Whoever opened it while its bits let readers in may hold it for good:
    // a new file under the name leaves them behind.
    if (lock_narrowed && locked_by_reader(directory_lock)) {
      lock_narrowed = false;
      if (::unlink(lock_name) == 0) {
        close_lock_file();
        continue;
      }
    }
    if (!wait || interrupted()) return DirectoryLock::busy;
    // Polled rather than waited for in F_SETLKW, which a caught signal would
    // restart: an interrupt must end the wait.
    struct timespec pause = {0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

void remove_lock_file_made_here(const char* lock_name) {
  if (!lock_held || !lock_made_here) return;
  // Removed while held: a run waiting for it then finds the name gone, and
  // takes the lock of the file made next.
  ::unlink(lock_name);
  lock_held = false;
}

FolderAccess current_directory_access() {
  if (::faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0)
    return FolderAccess::writable;
  if (errno == EROFS) return FolderAccess::read_only_file_system;
  if (errno == EACCES || errno == EPERM) return FolderAccess::no_permission;
  // What else went wrong, the calls that follow tell.
  return FolderAccess::writable;
}

Handle directory_lock_file() { return Handle{directory_lock}; }

bool directory_lock_held() { return lock_held; }

bool in_sticky_shared_folder(unsigned& folder_owner) {
  struct stat folder;
  if (::stat(".", &folder) != 0) return false;
  folder_owner = static_cast<unsigned>(folder.st_uid);
  return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

bool file_owner(Handle handle, unsigned& owner) {
  struct stat status;
  if (::fstat(handle.fd, &status) != 0) return false;
  owner = static_cast<unsigned>(status.st_uid);
  return true;
}

bool owner_of_name(const char* name, unsigned& owner) {
  struct stat status;
  if (::lstat(name, &status) != 0) return false;
  owner = static_cast<unsigned>(status.st_uid);
  return true;
}

unsigned running_user() { return static_cast<unsigned>(::geteuid()); }

void user_name(unsigned user, char* out, std::size_t size) {
  static char entries[4096];
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(user), &entry, entries, sizeof entries,
                   &found) == 0 &&
      found != nullptr)
    std::snprintf(out, size, "%s", found->pw_name);
  else
    std::snprintf(out, size, "%u", user);
}

Stream* standard_output() {
  prepare_console();
  return &out_stream;
}

Stream* standard_error() {
  prepare_console();
  return &err_stream;
}

bool flush_standard_output() {
  prepare_console();
  flush_output(&out_stream);
  return !out_stream.failed;
}

void exit_process(int status) {
  prepare_console();
  flush_output(&out_stream);
  std::exit(status);
}

}  // namespace platform
