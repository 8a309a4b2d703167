/*
 * Decides whether a file found under one of the folder's names may be used, and prints the refusal
 * where it may not. The ownership checks meet in planted_by, which compares a file's owner with
 * the running user and one trusted user: the owner of the file being worked on, or of the folder.
 * Callers with an open handle reach it through planted, the one for a standing temporary by name.
 * A refusal concerns one file, except for a file of the whole folder, where fatal ends the run.
 */
#include "common/folder_trust.h"

#include "common/console.h"
#include "common/platform/platform.h"

bool refuse_special_file(const char* name) {
  if (!platform::is_special_file(name)) return false;
  print_file_error("\nError: '%s' is not a regular file.", name);
  return true;
}

namespace {
// The owner of a working file (known where told), where it belongs to
// neither the user who runs the program nor the trusted one (the folder's
// owner, where of_folder) in a folder whose files others may have put there.
bool planted_by(bool told, unsigned user, bool of_folder, unsigned trusted,
                char (&owner)[64]) {
  unsigned folder_owner = 0;
  // Outside such a folder no owner is refused, and the buffer owner stays unset: callers may print
  // it only after true.
  if (!platform::in_sticky_shared_folder(folder_owner)) return false;
  if (of_folder) trusted = folder_owner;
  // A file whose owner cannot be told cannot be trusted either.
  if (told && (user == platform::running_user() || user == trusted))
    return false;
  platform::user_name(user, owner, sizeof owner);
  return true;
}
bool planted(platform::Handle working, bool of_folder, unsigned trusted,
             char (&owner)[64]) {
  unsigned user = 0;
  const bool told = platform::file_owner(working, user);
  return planted_by(told, user, of_folder, trusted, owner);
}
}  // namespace

void refuse_standing_temporary(const char* temp_name, const char* name) {
  unsigned user = 0;
  unsigned trusted = 0;
  char owner[64];
  const bool told = platform::owner_of_name(temp_name, user);
  // Where the owner of name cannot be told, only the running user's own temporary passes as not
  // planted.
  if (name != nullptr && !platform::owner_of_name(name, trusted))
    trusted = platform::running_user();
  // Tested before ownership, so a special file gets this message whoever owns it.
  if (platform::is_special_file(temp_name)) {
    print_file_error("\nError: '%s' is not a regular file.", temp_name);
    return;
  }
  // Unlike in planted, an owner that cannot be told is no ground here: the message below, that the
  // file exists, is given instead.
  if (told && planted_by(told, user, name == nullptr, trusted, owner)) {
    if (name != nullptr)
      print_file_error(
          "\nError: '%s' is refused: its owner '%s' is neither you nor the "
          "owner of '%s', and others may put files in this folder.",
          temp_name, shown(owner).text, shown(name).text);
    else
      print_file_error(
          "\nError: '%s' is refused: its owner '%s' is neither you nor the "
          "owner of this folder, and others may put files in it.",
          temp_name, shown(owner).text);
    return;
  }
  print_file_error("\nError: Cannot create file '%s': it exists already.",
                   temp_name);
  if (!platform::directory_lock_held())
    print_error(
        "\nHint : '%s' is a temporary of this tool set: another run may be "
        "writing it; remove it if none is.",
        temp_name);
}

bool refuse_planted_file(platform::Handle working, const char* working_name,
                         const char* name) {
  unsigned file_owner = 0;
  char owner[64];
  if (!platform::owner_of_name(name, file_owner) ||
      !planted(working, false, file_owner, owner))
    return false;
  print_file_error(
      "\nError: '%s' is refused: its owner '%s' is neither you nor the owner "
      "of '%s', and others may put files in this folder.",
      working_name, shown(owner).text, shown(name).text);
  return true;
}

void refuse_planted_folder_file(platform::Handle working,
                                const char* working_name) {
  char owner[64];
  // The 0 is never compared with an owner: planted_by first replaces it with the folder's owner.
  if (planted(working, true, 0, owner))
    fatal(
        "\nError: '%s' is refused: its owner '%s' is neither you nor the "
        "owner of this folder, and others may put files in it.\n",
        working_name, shown(owner).text);
}
