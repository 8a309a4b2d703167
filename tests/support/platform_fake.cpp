// The platform layer with faults on demand, for what real files cannot be
// made to do. Everything else is the real layer.
//
// TALVO_FAIL is a comma-separated list of OPERATION:N[:HOW]. OPERATION is one
// of the file operations below, counted on its own from the start of the
// process, or "any", which counts every file operation together; the N-th
// call then goes wrong as HOW says:
//   eio (the default), enospc, emfile  the call fails with that errno;
//   short   a write writes half of its bytes, a read returns at most 300
//           bytes (a read that is short is no failure); elsewhere as eio;
//   unsupported  link_no_replace answers that the file system has no
//           second names; elsewhere as eio;
//   kill    the process raises SIGKILL before the call;
//   stop    the process raises SIGSTOP before the call, and the call goes on
//           once it is continued (SIGCONT), as a run that another overtakes;
//   int, term, hup  the process raises SIGINT, SIGTERM or SIGHUP before the
//           call, then the call goes on for real;
//   append, rewrite  before the call, the file named by TALVO_ALTER gets
//           bytes added at its end, or its first byte changed (same size),
//           as another process would; then the call goes on;
//   save    before the call, TALVO_ALTER is saved as an editor saves it: a
//           new file "saved by an editor\n" is renamed over it; then the
//           call goes on;
//   backdate, regrow  the same as rewrite, or the file cut to nothing and
//           written again to its size with other bytes, and then its
//           modification time set back to what it was (touch -d, rsync -t);
//   cut     before the call, TALVO_ALTER's file is cut to half its size;
//   flip    a read gives what it read with its first byte changed, as a
//           writer through a shared mapping makes a file hold other bytes
//           without a change of its size or times; elsewhere as eio;
//   plant   before the call, the name of TALVO_PLANT=NAME=TARGET becomes a
//           symbolic link to TARGET, in one step, whatever was there; then
//           the call goes on.
// Example: TALVO_FAIL="close_stream:3,any:12:short".
//
// TALVO_RENAMEAT2=einval, enosys or eopnotsupp: renameat2 fails so, as on a
// file system or kernel without it, both with RENAME_NOREPLACE and with
// RENAME_EXCHANGE, and the real layer's other way is taken.
// TALVO_LINK=eperm, eopnotsupp or exdev: every link() fails so, as on a file
// system without hard links, under protected hard links, or across mounts.
// TALVO_UNLINK=after-link: the unlink() of a name that link() has just given
// a second name fails with EIO.
// TALVO_FCHMOD=enosys or eperm: every fchmod() fails so, as on a file system
// that keeps no modes (FUSE, FAT); eio: as a failing disk does.
// TALVO_FSETXATTR=eio or eopnotsupp: setting an access ACL on an open file
// fails so (other attributes are set); TALVO_XATTR=eopnotsupp: every
// extended attribute of an open file is refused so, as on a file system
// without them.
// TALVO_LOCK=enolck: the folder's lock is never had, as on a file system
// without locks (the run warns); unshared: every run is told it holds it, as
// on a network mount whose locks hold within one machine only (no warning).
//
// file_state and list_directory are file operations too; a fault makes them
// fail.
//
// TALVO_OPS_OUT=PATH: at exit the process writes there the name of every
// file operation it made, one a line, in order, so a test can sweep N over
// all of them; a call that went wrong has its HOW behind the name
// ("read_handle short"), written where the fault takes effect, so a test
// sees that it did. Console writes are not file operations.

// Before any header declares them, so that the real layer calls the fakes.
#define renameat2 fake_renameat2
#define link fake_link
#define unlink fake_unlink
#define fchmod fake_fchmod
#define fgetxattr fake_fgetxattr
#define fsetxattr fake_fsetxattr
#define fremovexattr fake_fremovexattr
#define flistxattr fake_flistxattr
extern "C" int fake_link(const char* from, const char* to) noexcept;
extern "C" int fake_unlink(const char* name) noexcept;
extern "C" int fake_fchmod(int fd, unsigned int mode) noexcept;
extern "C" long fake_fgetxattr(int fd, const char* name, void* value,
                               unsigned long size) noexcept;
extern "C" int fake_fsetxattr(int fd, const char* name, const void* value,
                              unsigned long size, int flags) noexcept;
extern "C" int fake_fremovexattr(int fd, const char* name) noexcept;
extern "C" long fake_flistxattr(int fd, char* list,
                                unsigned long size) noexcept;

#include <iterator>
#include <mutex>
#include <string_view>

#define open_stream real_open_stream
#define create_temporary real_create_temporary
#define close_stream real_close_stream
#define sync_stream real_sync_stream
#define release_stream real_release_stream
#define read_line real_read_line
#define write_text_v real_write_text_v
#define write_text real_write_text
#define read_handle real_read_handle
#define write_handle real_write_handle
#define rename_no_replace real_rename_no_replace
#define replace_file real_replace_file
#define remove_file real_remove_file
#define copy_owner_and_mode real_copy_owner_and_mode
#define link_no_replace real_link_no_replace
#define create_rebuilt real_create_rebuilt
#define write_handle_at real_write_handle_at
#define read_at real_read_at
#define read_all_at real_read_all_at
#define sync_file real_sync_file
#define sync_data real_sync_data
#define sync_handle real_sync_handle
#define file_state real_file_state
#define workers_for real_workers_for
#define lock_current_directory real_lock_current_directory
#define list_directory real_list_directory
#include "common/platform/platform_posix.cpp"  // the real layer, renamed
#undef open_stream
#undef create_temporary
#undef close_stream
#undef sync_stream
#undef release_stream
#undef read_line
#undef write_text_v
#undef write_text
#undef read_handle
#undef write_handle
#undef rename_no_replace
#undef replace_file
#undef remove_file
#undef copy_owner_and_mode
#undef link_no_replace
#undef create_rebuilt
#undef write_handle_at
#undef read_at
#undef read_all_at
#undef sync_file
#undef sync_data
#undef sync_handle
#undef file_state
#undef workers_for
#undef lock_current_directory
#undef list_directory
#undef renameat2
#undef link
#undef unlink
#undef fchmod
#undef fgetxattr
#undef fsetxattr
#undef fremovexattr
#undef flistxattr

// The C library's, under its own name again.
extern "C" int renameat2(int old_dir, const char* old_name, int new_dir,
                         const char* new_name, unsigned int flags) noexcept;

extern "C" int link(const char* from, const char* to) noexcept;

// The name link() last gave a second name, for TALVO_UNLINK.
thread_local char just_linked[256];

extern "C" int fake_link(const char* from, const char* to) noexcept {
  const char* how = std::getenv("TALVO_LINK");
  const int error = how == nullptr                        ? 0
                    : std::strcmp(how, "eperm") == 0      ? EPERM
                    : std::strcmp(how, "eopnotsupp") == 0 ? EOPNOTSUPP
                    : std::strcmp(how, "exdev") == 0      ? EXDEV
                                                          : 0;
  if (error != 0) {
    errno = error;
    return -1;
  }
  const int made = link(from, to);
  if (made == 0) std::snprintf(just_linked, sizeof just_linked, "%s", from);
  return made;
}

extern "C" int unlink(const char* name) noexcept;

extern "C" int fake_unlink(const char* name) noexcept {
  const char* how = std::getenv("TALVO_UNLINK");
  const bool after_link =
      just_linked[0] != '\0' && std::strcmp(name, just_linked) == 0;
  just_linked[0] = '\0';
  if (how != nullptr && std::strcmp(how, "after-link") == 0 && after_link) {
    errno = EIO;
    return -1;
  }
  return unlink(name);
}

extern "C" int fchmod(int fd, mode_t mode) noexcept;

extern "C" int fake_fchmod(int fd, unsigned int mode) noexcept {
  const char* how = std::getenv("TALVO_FCHMOD");
  const int error = how == nullptr                    ? 0
                    : std::strcmp(how, "enosys") == 0 ? ENOSYS
                    : std::strcmp(how, "eperm") == 0  ? EPERM
                    : std::strcmp(how, "eio") == 0    ? EIO
                                                      : 0;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return fchmod(fd, static_cast<mode_t>(mode));
}

extern "C" ssize_t fgetxattr(int fd, const char* name, void* value,
                             size_t size) noexcept;
extern "C" int fsetxattr(int fd, const char* name, const void* value,
                         size_t size, int flags) noexcept;
extern "C" int fremovexattr(int fd, const char* name) noexcept;
extern "C" ssize_t flistxattr(int fd, char* list, size_t size) noexcept;

// The errno that the variable names (eio, eopnotsupp), 0 for none.
int attribute_error(const char* variable) {
  const char* how = std::getenv(variable);
  return how == nullptr                        ? 0
         : std::strcmp(how, "eio") == 0        ? EIO
         : std::strcmp(how, "eopnotsupp") == 0 ? EOPNOTSUPP
                                               : 0;
}

// A call on an extended attribute of an open file that TALVO_XATTR refuses;
// true with errno set where it is.
bool attributes_refused() {
  const int error = attribute_error("TALVO_XATTR");
  if (error != 0) errno = error;
  return error != 0;
}

extern "C" long fake_fgetxattr(int fd, const char* name, void* value,
                               unsigned long size) noexcept {
  if (attributes_refused()) return -1;
  return ::fgetxattr(fd, name, value, size);
}

extern "C" int fake_fsetxattr(int fd, const char* name, const void* value,
                              unsigned long size, int flags) noexcept {
  if (attributes_refused()) return -1;
  const int error = attribute_error("TALVO_FSETXATTR");
  if (error != 0 && std::strcmp(name, "system.posix_acl_access") == 0) {
    errno = error;
    return -1;
  }
  return ::fsetxattr(fd, name, value, size, flags);
}

extern "C" int fake_fremovexattr(int fd, const char* name) noexcept {
  if (attributes_refused()) return -1;
  return ::fremovexattr(fd, name);
}

extern "C" long fake_flistxattr(int fd, char* list,
                                unsigned long size) noexcept {
  if (attributes_refused()) return -1;
  return ::flistxattr(fd, list, size);
}

extern "C" int fake_renameat2(int old_dir, const char* old_name, int new_dir,
                              const char* new_name,
                              unsigned int flags) noexcept {
  const char* how = std::getenv("TALVO_RENAMEAT2");
  const int error = how == nullptr                        ? 0
                    : std::strcmp(how, "einval") == 0     ? EINVAL
                    : std::strcmp(how, "enosys") == 0     ? ENOSYS
                    : std::strcmp(how, "eopnotsupp") == 0 ? EOPNOTSUPP
                                                          : 0;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return renameat2(old_dir, old_name, new_dir, new_name, flags);
}

namespace platform {

namespace {

enum class Fault { none, error, short_count, unsupported, flip };

constexpr const char* OPERATIONS[] = {
    "open_stream",     "create_temporary", "close_stream",
    "sync_stream",     "read_line",        "write_text",
    "read_handle",     "write_handle",     "rename_no_replace",
    "replace_file",    "remove_file",      "copy_owner_and_mode",
    "link_no_replace", "create_rebuilt",   "write_handle_at",
    "read_at",         "sync_file",        "sync_data",
    "release_stream",  "sync_handle",      "read_all_at",
    "file_state",      "list_directory"};
constexpr std::size_t OPERATION_COUNT = std::size(OPERATIONS);

constexpr const char* HOWS[] = {
    "",       "eio",         "enospc", "short",   "int",   "term",
    "hup",    "unsupported", "append", "rewrite", "plant", "backdate",
    "regrow", "save",        "stop",   "cut",     "flip",  "emfile"};

constexpr std::size_t LOG_SIZE = 1 << 20;
unsigned char operation_log[LOG_SIZE];
unsigned char fault_log[LOG_SIZE];  // an index into HOWS
std::size_t operations_made = 0;
// This thread's latest call: its place in the log, and how it is to go
// wrong. Workers make calls of their own meanwhile.
thread_local std::size_t pending_call = 0;
thread_local unsigned char pending_how = 0;

// Logs that this thread's latest call went wrong as TALVO_FAIL asked.
void fired() {
  if (pending_call < LOG_SIZE) fault_log[pending_call] = pending_how;
}

unsigned char how_index(std::string_view how) {
  for (unsigned char i = 1; i < std::size(HOWS); ++i)
    if (how == HOWS[i]) return i;
  return 0;
}

// Written at exit, so even a run that ends through a fatal error tells how
// far it came.
void write_operation_log() {
  const char* path = std::getenv("TALVO_OPS_OUT");
  if (path == nullptr) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t logged = operations_made < LOG_SIZE ? operations_made : LOG_SIZE;
  for (std::size_t i = 0; i < logged; ++i) {
    const char* name = OPERATIONS[operation_log[i]];
    write_all(fd, name, std::strlen(name));
    if (fault_log[i] != 0) {
      write_all(fd, " ", 1);
      write_all(fd, HOWS[fault_log[i]], std::strlen(HOWS[fault_log[i]]));
    }
    write_all(fd, "\n", 1);
  }
  ::close(fd);
}
// Registered before main runs, so that it is the last exit hook: what a run
// does on its way out (the files it places) is logged too.
[[maybe_unused]] const int log_written_last = std::atexit(write_operation_log);

// What another process does to a file meanwhile: TALVO_ALTER's file grows,
// or keeps its size with other bytes, and may get its modification time
// back.
enum class Alteration { append, rewrite, backdate, regrow, cut };
void alter_file(Alteration how) {
  const char* name = std::getenv("TALVO_ALTER");
  if (name == nullptr) return;
  struct stat before;
  if (::stat(name, &before) != 0) return;
  int fd = ::open(
      name, O_RDWR | O_CLOEXEC | (how == Alteration::append ? O_APPEND : 0));
  if (fd < 0) return;
  if (how == Alteration::append) {
    write_all(fd, "appended", 8);
  } else if (how == Alteration::cut) {
    if (::ftruncate(fd, before.st_size / 2) != 0) {
      ::close(fd);
      return;
    }
  } else if (how == Alteration::regrow) {
    char bytes[4096];
    long long size = static_cast<long long>(before.st_size);
    if (::ftruncate(fd, 0) == 0) {
      for (long long done = 0; done < size;) {
        long long n = size - done < static_cast<long long>(sizeof bytes)
                          ? size - done
                          : static_cast<long long>(sizeof bytes);
        std::memset(bytes, static_cast<int>('R' + done % 7), sizeof bytes);
        if (!write_all(fd, bytes, static_cast<std::size_t>(n))) break;
        done += n;
      }
    }
  } else {
    unsigned char first = 0;
    if (::pread(fd, &first, 1, 0) == 1) {
      first = static_cast<unsigned char>(first ^ 0xFF);
      if (::pwrite(fd, &first, 1, 0) != 1) first = 0;
    }
  }
  if (how == Alteration::backdate || how == Alteration::regrow) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::futimens(fd, times);
  }
  ::close(fd);
}

// Writes TALVO_ALTER's file anew beside it and renames that over it, as an
// editor saves.
void save_as_editor() {
  const char* name = std::getenv("TALVO_ALTER");
  if (name == nullptr) return;
  char saved[300];
  std::snprintf(saved, sizeof saved, "%s.saved", name);
  int fd = ::open(saved, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, "saved by an editor\n", 19);
  ::close(fd);
  if (::rename(saved, name) != 0) ::unlink(saved);
}

// Puts a symbolic link in the place of TALVO_PLANT's name, as a hostile
// user of the directory would between two steps of a run.
void plant_link() {
  const char* wanted = std::getenv("TALVO_PLANT");
  if (wanted == nullptr) return;
  const char* equals = std::strchr(wanted, '=');
  if (equals == nullptr) return;
  char name[256];
  std::snprintf(name, sizeof name, "%.*s", static_cast<int>(equals - wanted),
                wanted);
  char planted[300];
  std::snprintf(planted, sizeof planted, "%s.planted", name);
  ::unlink(planted);
  if (::symlink(equals + 1, planted) == 0 && ::rename(planted, name) != 0)
    ::unlink(planted);
}

// Workers read at the same time: the counts and the log are shared.
std::mutex fault_lock;

// What happens to this call: counts it, and raises a signal where asked.
Fault fault_for(const char* operation) {
  std::lock_guard<std::mutex> hold(fault_lock);
  static long calls[OPERATION_COUNT] = {};
  std::size_t which = 0;
  while (std::strcmp(OPERATIONS[which], operation) != 0) ++which;
  long call = ++calls[which];
  if (operations_made < LOG_SIZE)
    operation_log[operations_made] = static_cast<unsigned char>(which);
  pending_call = operations_made;
  long any_call = static_cast<long>(++operations_made);
  pending_how = 0;

  const char* wanted = std::getenv("TALVO_FAIL");
  if (wanted == nullptr) return Fault::none;
  Fault fault = Fault::none;
  for (const char* item = wanted; *item != '\0';) {
    const char* end = std::strchr(item, ',');
    if (end == nullptr) end = item + std::strlen(item);
    const char* colon = static_cast<const char*>(
        std::memchr(item, ':', static_cast<std::size_t>(end - item)));
    if (colon != nullptr) {
      std::string_view name(item, static_cast<std::size_t>(colon - item));
      char* after_number = nullptr;
      long n = std::strtol(colon + 1, &after_number, 10);
      std::string_view how = "eio";
      if (after_number < end && *after_number == ':')
        how = std::string_view(
            after_number + 1, static_cast<std::size_t>(end - after_number - 1));
      bool hit =
          (name == operation && n == call) || (name == "any" && n == any_call);
      if (hit) {
        pending_how = how_index(how);
        if (how == "kill") ::raise(SIGKILL);
        if (how == "stop") {
          fired();
          ::raise(SIGSTOP);
        }
        if (how == "int" || how == "term" || how == "hup") fired();
        if (how == "int") ::raise(SIGINT);
        if (how == "term") ::raise(SIGTERM);
        if (how == "hup") ::raise(SIGHUP);
        if (how == "append") alter_file(Alteration::append);
        if (how == "rewrite") alter_file(Alteration::rewrite);
        if (how == "backdate") alter_file(Alteration::backdate);
        if (how == "regrow") alter_file(Alteration::regrow);
        if (how == "cut") alter_file(Alteration::cut);
        if (how == "plant") plant_link();
        if (how == "save") save_as_editor();
        if (how == "append" || how == "rewrite" || how == "backdate" ||
            how == "regrow" || how == "plant" || how == "save" || how == "cut")
          fired();
        if (how == "eio" || how == "short" || how == "unsupported") errno = EIO;
        if (how == "enospc") errno = ENOSPC;
        if (how == "emfile") errno = EMFILE;
        if (how == "eio" || how == "enospc" || how == "emfile")
          fault = Fault::error;
        if (how == "short" && fault == Fault::none) fault = Fault::short_count;
        if (how == "flip" && fault == Fault::none) {
          errno = EIO;
          fault = Fault::flip;
        }
        if (how == "unsupported" && fault == Fault::none)
          fault = std::string_view(operation) == "link_no_replace"
                      ? Fault::unsupported
                      : Fault::error;
      }
    }
    item = *end == ',' ? end + 1 : end;
  }
  return fault;
}

// What a read of n bytes gives where the file held another first byte.
void flip_first_byte(void* buffer, int n) {
  if (n <= 0) return;
  fired();
  auto* first = static_cast<unsigned char*>(buffer);
  *first = static_cast<unsigned char>(*first ^ 0xFF);
}

bool is_console(Stream* stream) {
  return stream == &out_stream || stream == &err_stream;
}

}  // namespace

Stream* open_stream(const char* name, const char* mode) {
  if (fault_for("open_stream") != Fault::none) {
    fired();
    return nullptr;
  }
  return real_open_stream(name, mode);
}

Stream* create_temporary(const char* target, const char* mode, char* temp_name,
                         std::size_t temp_name_size, Handle like,
                         bool* target_exists) {
  if (fault_for("create_temporary") != Fault::none) {
    fired();
    return nullptr;
  }
  return real_create_temporary(target, mode, temp_name, temp_name_size, like,
                               target_exists);
}

bool close_stream(Stream* stream) {
  if (stream == nullptr) return true;
  Fault fault = fault_for("close_stream");
  bool ok = real_close_stream(stream);
  if (fault == Fault::none) return ok;
  fired();
  return false;
}

Handle release_stream(Stream* stream) {
  Fault fault = fault_for("release_stream");
  Handle handle = real_release_stream(stream);
  if (fault == Fault::none || handle.fd < 0) return handle;
  fired();
  ::close(handle.fd);
  return Handle{-1};
}

bool sync_stream(Stream* stream) {
  if (fault_for("sync_stream") != Fault::none) {
    fired();
    return false;
  }
  return real_sync_stream(stream);
}

bool read_line(Stream* stream, char* buffer, int size) {
  if (fault_for("read_line") != Fault::none) {
    fired();
    stream->failed = true;
    if (size > 0) buffer[0] = '\0';
    return false;
  }
  return real_read_line(stream, buffer, size);
}

void write_text_v(Stream* stream, const char* format, std::va_list arguments) {
  if (is_console(stream)) return real_write_text_v(stream, format, arguments);
  Fault fault = fault_for("write_text");
  if (fault == Fault::none) return real_write_text_v(stream, format, arguments);
  fired();
  if (fault == Fault::short_count) {
    char text[2048];
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    if (length > 0) real_write_text(stream, "%.*s", length / 2, text);
  }
  stream->failed = true;
}

void write_text(Stream* stream, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  write_text_v(stream, format, arguments);
  va_end(arguments);
}

int read_handle(Handle handle, void* buffer, int count) {
  Fault fault = fault_for("read_handle");
  if (fault == Fault::error) {
    fired();
    return -1;
  }
  if (fault == Fault::short_count) {
    // Never 0 for a non-empty request: that would mean the end of the file.
    int shorter = count / 2 < 300 ? count / 2 : 300;
    if (shorter == 0) return real_read_handle(handle, buffer, count);
    fired();
    return real_read_handle(handle, buffer, shorter);
  }
  int n = real_read_handle(handle, buffer, count);
  if (fault == Fault::flip) flip_first_byte(buffer, n);
  return n;
}

int write_handle(Handle handle, const void* buffer, int count) {
  Fault fault = fault_for("write_handle");
  if (fault != Fault::none) fired();
  if (fault == Fault::error || fault == Fault::flip) return -1;
  if (fault == Fault::short_count) {
    int written =
        count / 2 > 0 ? real_write_handle(handle, buffer, count / 2) : 0;
    errno = ENOSPC;
    return written;
  }
  return real_write_handle(handle, buffer, count);
}

bool rename_no_replace(const char* from, const char* to, Handle held) {
  if (fault_for("rename_no_replace") == Fault::none)
    return real_rename_no_replace(from, to, held);
  fired();
  return false;
}

bool replace_file(const char* from, const char* to, bool* old_at_from,
                  Handle held) {
  if (old_at_from != nullptr) *old_at_from = false;
  if (fault_for("replace_file") == Fault::none)
    return real_replace_file(from, to, old_at_from, held);
  fired();
  return false;
}

bool remove_file(const char* name, Handle held, Handle* kept) {
  if (kept != nullptr) kept->fd = -1;
  if (fault_for("remove_file") == Fault::none)
    return real_remove_file(name, held, kept);
  fired();
  return false;
}

DirectoryLock lock_current_directory(const char* lock_name, bool wait) {
  const char* how = std::getenv("TALVO_LOCK");
  DirectoryLock lock = real_lock_current_directory(lock_name, wait);
  if (how == nullptr || lock != DirectoryLock::held) return lock;
  // The lock goes again at once: another run gets it too.
  struct flock whole;
  std::memset(&whole, 0, sizeof whole);
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  ::fcntl(directory_lock, F_SETLK, &whole);
  if (std::strcmp(how, "unshared") == 0) return lock;
  lock_held = false;
  return DirectoryLock::unsupported;
}

bool copy_owner_and_mode(Handle from, Handle to) {
  if (fault_for("copy_owner_and_mode") == Fault::none)
    return real_copy_owner_and_mode(from, to);
  fired();
  return false;
}

LinkResult link_no_replace(const char* from, const char* to) {
  Fault fault = fault_for("link_no_replace");
  if (fault == Fault::none) return real_link_no_replace(from, to);
  fired();
  return fault == Fault::unsupported ? LinkResult::unsupported
                                     : LinkResult::refused;
}

Stream* create_rebuilt(const char* temp_name) {
  if (fault_for("create_rebuilt") == Fault::none)
    return real_create_rebuilt(temp_name);
  fired();
  return nullptr;
}

bool write_handle_at(Handle handle, const void* buffer, int count,
                     unsigned long long offset) {
  if (fault_for("write_handle_at") == Fault::none)
    return real_write_handle_at(handle, buffer, count, offset);
  fired();
  return false;
}

bool sync_file(const char* name) {
  if (fault_for("sync_file") == Fault::none) return real_sync_file(name);
  fired();
  return false;
}

bool sync_data(Handle handle) {
  if (fault_for("sync_data") == Fault::none) return real_sync_data(handle);
  fired();
  return false;
}

bool sync_handle(Handle handle) {
  if (fault_for("sync_handle") == Fault::none) return real_sync_handle(handle);
  fired();
  return false;
}

bool file_state(Handle handle, FileState& state) {
  if (fault_for("file_state") == Fault::none)
    return real_file_state(handle, state);
  fired();
  return false;
}

bool list_directory(bool (*each)(const char* name, void* context),
                    void* context) {
  if (fault_for("list_directory") == Fault::none)
    return real_list_directory(each, context);
  fired();
  return false;
}

namespace {
// A positioned read as the operation's fault says: failed, or at most 300
// bytes (a short read is no failure).
int faulty_read_at(const char* operation,
                   int (*real)(Handle, void*, int, unsigned long long),
                   Handle handle, void* buffer, int count,
                   unsigned long long offset) {
  Fault fault = fault_for(operation);
  if (fault == Fault::error) {
    fired();
    return -1;
  }
  if (fault == Fault::short_count) {
    int shorter = count / 2 < 300 ? count / 2 : 300;
    if (shorter == 0) return real(handle, buffer, count, offset);
    fired();
    return real(handle, buffer, shorter, offset);
  }
  int n = real(handle, buffer, count, offset);
  if (fault == Fault::flip) flip_first_byte(buffer, n);
  return n;
}
}  // namespace

int read_at(Handle handle, void* buffer, int count, unsigned long long offset) {
  return faulty_read_at("read_at", real_read_at, handle, buffer, count, offset);
}

int read_all_at(Handle handle, void* buffer, int count,
                unsigned long long offset) {
  return faulty_read_at("read_all_at", real_read_all_at, handle, buffer, count,
                        offset);
}

// TALVO_WORKERS=N: N threads for a file of any size, so that tests reach
// the threaded reading with small files.
unsigned workers_for(unsigned long long length, unsigned max_workers) {
  const char* wanted = std::getenv("TALVO_WORKERS");
  if (wanted == nullptr) return real_workers_for(length, max_workers);
  long n = std::strtol(wanted, nullptr, 10);
  if (n < 1) n = 1;
  return static_cast<unsigned>(n) < max_workers ? static_cast<unsigned>(n)
                                                : max_workers;
}

}  // namespace platform
