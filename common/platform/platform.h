#pragma once

#include <cstdarg>
#include <cstddef>

// The one door to the operating system. Everything above this layer opens,
// reads, writes, renames and removes files, and talks to the console, through
// these calls only.
namespace platform {

struct Stream;
struct Handle {
  int fd;  // the descriptor beneath a stream
};

// Opens a file by name. Modes: "r" and "w" are text (every line ends in CR LF
// on disk, and CR LF reads back as one line feed), "rb" and "wb" binary.
// "w" and "wb" create the file or empty it. Only a regular file opens: a
// symbolic link is not followed, and a directory, FIFO or device is refused
// before a byte moves (a FIFO without a writer does not hold the open up).
// nullptr: failed.
Stream* open_stream(const char* name, const char* mode);

// true when something of that name exists that is no regular file (a
// symbolic link, a directory, a FIFO, a device): what open_stream and
// create_temporary refuse.
bool is_special_file(const char* name);

// Why the latest call of this thread that failed did, as far as a run acts
// on it; read at once, as a later call may change it.
enum class Cause {
  other,
  no_room,     // the device or the user's quota is full
  no_handles,  // no more descriptors: too many open files
  name_taken,  // something this run may not remove stands under the name
  not_held,    // the temporary's name no longer holds the file this run wrote
  no_permission,  // this user may not write the file, or in its folder
};
Cause last_cause();

// Creates a new, empty file beside target, named "." + target: a name of
// the tool set's own (targets are its working files), so one left there by
// a run that was killed is removed (a symbolic link there too, never
// followed) while this run holds the folder's lock (directory_lock_held);
// without it, whatever stands there fails the call (Cause::name_taken), as
// it could be another run's file. O_EXCL refuses whatever takes its place
// meanwhile. Its name
// goes to temp_name; it is opened for writing in mode ("w" or "wb"). Its
// group, permission bits and access ACL are those of the open file like
// where given, with read and write for the owner added and execute and set-ID
// bits dropped; otherwise the group and bits of target where it exists.
// Where the group or the ACL cannot be given, the group gets no access. On a
// file system that keeps no modes it has none. Fails where target exists and is
// no regular file or cannot be written. nullptr: failed. Where made, it tells
// in *target_exists whether target was there, as file_exists would.
Stream* create_temporary(const char* target, const char* mode, char* temp_name,
                         std::size_t temp_name_size, Handle like = Handle{-1},
                         bool* target_exists = nullptr);

// Creates temp_name anew for binary writing, readable by the owner alone
// until its mode is set. The name must be one of the tool set's own: one
// left by a run that was killed is removed first, as by create_temporary.
// nullptr: failed.
Stream* create_rebuilt(const char* temp_name);

// Writes out what the stream still buffers and closes it; false when that,
// any earlier write through the stream, or the close failed.
bool close_stream(Stream* stream);

// Writes out what the stream buffers and waits until the file's contents are
// on stable storage; false on failure.
bool sync_stream(Stream* stream);

// Writes out what the stream buffers and frees it, keeping its file open:
// the descriptor goes to the caller, who syncs and closes it. fd -1, the
// file closed, where that or any earlier write through the stream failed.
Handle release_stream(Stream* stream);

Handle handle_of(Stream* stream);
// true once a read or write through the stream has failed.
bool stream_failed(Stream* stream);

// Reads at most size - 1 characters, stopping after a line feed, and ends
// them with NUL. false: nothing could be read (end of file or an error).
bool read_line(Stream* stream, char* buffer, int size);

// Formatted writing. Standard output and standard error: when the stream is a
// terminal the text shows before the call returns, and standard output is
// written out before anything goes to standard error.
[[gnu::format(printf, 2, 3)]] void write_text(Stream* stream,
                                              const char* format, ...);
[[gnu::format(printf, 2, 0)]] void write_text_v(Stream* stream,
                                                const char* format,
                                                std::va_list arguments);

// One unbuffered read of up to count bytes: the count read, 0 at the end of
// the file, negative on an error.
int read_handle(Handle handle, void* buffer, int count);
// Writes all count bytes: count, or fewer or negative when a write failed.
int write_handle(Handle handle, const void* buffer, int count);

// Starts writing count bytes of the open file from offset (count 0: all from
// offset on) to the disk, and returns; a later sync waits for less. Only a
// hint: nothing is reported.
void start_writeback(Handle handle, unsigned long long offset,
                     unsigned long long count);
// Makes the contents of the file of that name durable; false on failure.
bool sync_file(const char* name);
// Makes the open file durable, its bytes and what describes it; false on
// failure.
bool sync_handle(Handle handle);
// Makes the names in the current directory durable: the renames, second
// names and new files made in it so far. false on failure.
bool sync_current_directory();
// Makes the bytes written to the open file so far durable; false on failure.
bool sync_data(Handle handle);
// How many descriptors the process may hold open beside those its work
// opens and closes again: what it may have open at once less what a run
// needs beside them (the console, the lock file and one file's work), at
// most half of it.
unsigned handles_to_spare();
// A second handle of the same open file, which stays valid when the first
// is closed; fd -1 when none can be had.
Handle duplicate_handle(Handle handle);
void close_handle(Handle handle);

// Gives the file from the name to; fails and changes nothing when to exists
// already or from does not. Where the file system cannot refuse an existing
// name by itself (no RENAME_NOREPLACE, no hard links), to is looked for
// first and the rename follows: safe while the run holds the folder's lock.
// Where held is given, from must hold that open file, or nothing changes
// (Cause::not_held); it is checked before the rename and after it, and a
// file of another that took to is given its name back.
bool rename_no_replace(const char* from, const char* to,
                       Handle held = Handle{-1});
// Puts from in the place of to in one step, replacing to where it exists.
// Where to is a regular file and old_at_from is given, the two names swap
// instead and *old_at_from is set: from then holds to's old contents, for
// the caller to remove. Freeing them is most of what a rename over an
// existing file costs, and a removal done later can overlap others.
// Where held is given, from must hold that open file, or nothing changes
// (Cause::not_held): it is checked before, and where the names can swap
// (also when old_at_from is not given) after the swap too, which is taken
// back when to then holds another file. Without the swap a file put under
// from between the check and the rename could still take to.
bool replace_file(const char* from, const char* to, bool* old_at_from = nullptr,
                  Handle held = Handle{-1});
// Where held is given, name is removed only where it holds that open file.
// Where kept is given, it gets a handle of what the name held (fd -1 where
// none could be had): its contents are freed only once that is closed, not
// inside the removal. Freeing them is most of what a removal costs on a
// disk that discards freed blocks, and closes done later can overlap.
bool remove_file(const char* name, Handle held = Handle{-1},
                 Handle* kept = nullptr);
// true when something of that name exists (a broken symbolic link counts).
bool file_exists(const char* name);
// Gives to the owner, group, permission bits and access ACL of from, both
// open files, and its other extended attributes where this process may set
// them; where the owner cannot be given, the set-user-ID and set-group-ID
// bits are left out, and where the group or the ACL cannot, the group gets
// no access. A file system that keeps no owners or modes (FAT, exFAT) is no
// failure: the file has none.
bool copy_owner_and_mode(Handle from, Handle to);

// false where the current directory lets only the owner of a file, or of
// the directory, rename or remove its names (the sticky bit), and this
// process is neither: a name it gave the file could not be taken back.
bool may_replace(const char* name);

enum class LinkResult { made, refused, unsupported, no_room };
// Makes to a second name of the file from; refused (and nothing changes)
// when to exists already, from does not, or the folder may not be written;
// unsupported where the file system has no such names or will not make one
// here (FAT, exFAT, FUSE; protected hard links; another mount); no_room when
// the file system has no room for another name.
LinkResult link_no_replace(const char* from, const char* to);

// true when both names exist and are the same regular file, one file under
// two names.
bool same_file(const char* a, const char* b);
// true when this process may make and remove names in the current directory.
bool may_write_current_directory();
// Calls each with every name in the current directory but . and .., in the
// directory's order, while it returns true; false where the directory
// cannot be read.
bool list_directory(bool (*each)(const char* name, void* context),
                    void* context);

// The size of the open file; false when it cannot be told.
bool file_length(Handle handle, unsigned long long& length);
// One read of up to count bytes at offset, leaving the file position alone;
// as read_handle otherwise. Safe to call from several threads at once.
int read_at(Handle handle, void* buffer, int count, unsigned long long offset);
// Reads count bytes at offset as read_at does, as many reads as that takes;
// fewer only where the file ends. -1 when a read failed.
int read_all_at(Handle handle, void* buffer, int count,
                unsigned long long offset);
// How many threads should read a file of length bytes: 1 for a small one,
// else the processors this process may run on, at most max_workers.
unsigned workers_for(unsigned long long length, unsigned max_workers);

// A thread of this process, running body(argument); kept by the caller until
// it is joined. No virtual call starts or ends it, so nothing it does needs
// a free descriptor: a run may hold every one it is given.
struct Thread {
  unsigned long id = 0;
  void (*body)(void*) = nullptr;
  void* argument = nullptr;
};
// false: no thread could be had (the system's threads or memory used up),
// and the caller does the work itself.
bool start_thread(Thread& thread, void (*body)(void*), void* argument);
// Waits for a started thread to end.
void join_thread(Thread& thread);
// As start_thread, for a thread never joined: it lasts until the program
// ends, and thread must as long.
bool start_detached_thread(Thread& thread, void (*body)(void*), void* argument);

// Goes back to the first byte of the open file.
bool rewind_handle(Handle handle);
// Writes all count bytes at offset, leaving the file position alone; false
// when that fails.
bool write_handle_at(Handle handle, const void* buffer, int count,
                     unsigned long long offset);
// true when the open file has holes: fewer bytes of storage than its length.
bool has_holes(Handle handle);
// Makes the open file length bytes long; false when that fails.
bool set_length(Handle handle, unsigned long long length);

// What tells that an open file was changed: its size, device and inode, and
// the times of its last modification and of its last status change. The
// latter moves with every write and cannot be set back, as the former can
// (touch -d).
struct FileState {
  long long size = -1;
  unsigned long long inode = 0;
  long long modified_s = 0;
  long modified_ns = 0;
  unsigned long long device = 0;
  long long changed_s = 0;
  long changed_ns = 0;
};
// false: the state could not be had.
bool file_state(Handle handle, FileState& state);
// The same for what stands under name (a symbolic link is not followed).
bool name_state(const char* name, FileState& state);
// The same file, not changed between the two states.
bool same_file_state(const FileState& a, const FileState& b);

enum class DirectoryLock {
  held,          // this run holds the current directory until it ends
  busy,          // another run holds it
  not_writable,  // the lock file is there, but this user may not write it
  not_regular,   // something that is no regular file has the lock file's name
  too_wide,      // the lock file lets in users who may not write in the
                 // directory, and this user may not narrow its bits
  unsupported,   // no lock here: the lock file cannot be made, or the file
                 // system has no locks
};
// Takes the lock that one run at a time holds on the current directory: a
// write lock on the file lock_name there, which only those who may write it
// can hold (a reader's lock would need no more than read access). Its bits
// follow who may write in the directory: made 0600 where its owner alone
// may (and given to that owner where root makes it), 0660 with the
// directory's group where the group may, 0666 where all may. One there
// already with more bits is narrowed to those. With wait, waits while
// another run holds it, until it is free or a signal is noted
// (interrupted()); a run that removes the file meanwhile hands the lock on
// to the next file of that name. Held until the process ends or
// remove_lock_file_made_here.
DirectoryLock lock_current_directory(const char* lock_name, bool wait);
// The open lock file of lock_current_directory; fd -1 before it is open.
Handle directory_lock_file();
// true only once lock_current_directory has answered held: this run alone
// may then take a temporary it finds for one left by a run that was
// killed. False where no lock was asked for or granted (busy, unsupported,
// no lock file made yet): a temporary standing there may be another run's.
bool directory_lock_held();
// Where this run holds the lock and made its file, removes the file and
// gives the lock up: the run leaves the folder as it found it.
void remove_lock_file_made_here(const char* lock_name);

enum class FolderAccess { writable, no_permission, read_only_file_system };
// Whether this process may make and remove files in the current directory.
FolderAccess current_directory_access();

// true where others may put files in the current directory that the sticky
// bit keeps them from replacing once there, like /tmp: a directory that is
// sticky and writable by all. folder_owner: the directory's owner.
bool in_sticky_shared_folder(unsigned& folder_owner);
// The user id of the open file's owner; false when it cannot be told.
bool file_owner(Handle handle, unsigned& owner);
// The same for the file of that name, a symbolic link not followed.
bool owner_of_name(const char* name, unsigned& owner);
// The user id this process acts as.
unsigned running_user();
// The login name of user, or its number where it has none.
void user_name(unsigned user, char* out, std::size_t size);

// Puts the bytes on the stream as they are, with no formatting or line-end
// translation; shown at once on a terminal, like write_text.
void write_raw(Stream* stream, const char* bytes, std::size_t count);
bool is_terminal(Stream* stream);
// Milliseconds on a clock that never goes back.
long long monotonic_ms();
// The same clock in microseconds.
long long monotonic_us();
// The value of the environment variable name, or nullptr where it is unset.
const char* environment(const char* name);

// From here on SIGINT, SIGTERM and SIGHUP no longer end the process; they are
// noted, and interrupted() reports them, so that the run can clean up and
// fail in order.
void catch_interrupts();
bool interrupted();

Stream* standard_output();
Stream* standard_error();
// Writes out what standard output still holds; false when that or any
// earlier write to it failed (a full disk, a closed pipe).
bool flush_standard_output();

// Writes out standard output and ends the process.
[[noreturn]] void exit_process(int status);

}  // namespace platform
