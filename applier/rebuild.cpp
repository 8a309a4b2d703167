/*
 * Ends a rebuild that cannot go on. The refusing functions record a verdict in the shared Rebuild
 * and return false up the call chain; give_up then turns that verdict into clean-up, message and
 * stop kind. A copy that changed during reading outranks every other verdict, since whatever was
 * found in it proves nothing.
 */
#include "applier/rebuild.h"

#include <cstdio>

bool changed_meanwhile(Rebuild& rebuild) {
  platform::FileState now;
  // The state is asked of the open handle, not the name; failing to get it counts as changed.
  rebuild.changed =
      !platform::file_state(platform::handle_of(rebuild.old_file), now) ||
      !platform::same_file_state(now, rebuild.started);
  return rebuild.changed;
}

bool refuse_other_contents(Rebuild& rebuild) {
  // On this way out no reason is set; rebuild.changed alone carries the verdict to give_up.
  if (changed_meanwhile(rebuild)) return false;
  // Built in the Rebuild's own array because give_up prints it after this call has returned. Of
  // its 96 bytes the fixed words take 36 and the terminator 1, so a name beyond 59 characters is
  // cut.
  std::snprintf(rebuild.reason, sizeof rebuild.reason,
                "it was made for other contents of '%s'", rebuild.entry.name);
  rebuild.other_contents = true;
  return refuse(rebuild, rebuild.reason);
}

bool refuse_rebuilt(Rebuild& rebuild, const char* reason, bool whole_copy) {
  if (changed_meanwhile(rebuild)) return false;
  rebuild.whole_copy = whole_copy;
  return refuse(rebuild, reason);
}

void let_go(Rebuild& rebuild) {
  draw_owed_marks(rebuild.marks);
  // Only while it is held open can its name be proven to be this run's.
  if (rebuild.new_file != nullptr)
    platform::remove_file(rebuild.entry.names.new_file,
                          platform::handle_of(rebuild.new_file));
  platform::close_stream(rebuild.new_file);
  platform::close_stream(rebuild.old_file);
  platform::close_stream(rebuild.change);
  // Cleared, as linked is below, so that a second call finds nothing to remove.
  rebuild.new_file = rebuild.old_file = rebuild.change = nullptr;
  if (rebuild.linked) platform::remove_file(rebuild.entry.names.old_file);
  rebuild.linked = false;
}

Stop::Kind give_up(Rebuild& rebuild) {
  // A fault said where it was found let go there of what it had to; the
  // rest is left to the exit, as it always has been.
  if (rebuild.stop.kind == Stop::Kind::fault && rebuild.stop.reason == nullptr)
    return Stop::Kind::fault;
  let_go(rebuild);
  const char* name = rebuild.entry.name;
  const char* change_file_name = rebuild.entry.names.change;
  // Must come before the test for a missing reason, which would otherwise return without a
  // message.
  if (rebuild.changed) {
    print_file_error(
        "\nError: '%s' cannot be applied to '%s': the file was changed while "
        "it was rebuilt. It keeps what it holds now.",
        change_file_name, name);
    return Stop::Kind::refused;
  }
  // Said where it was found.
  if (rebuild.stop.reason == nullptr) return rebuild.stop.kind;
  if (rebuild.stop.kind == Stop::Kind::fault) {
    print_error(
        "\nError: '%s' cannot be applied to '%s': %s. The file is left as it "
        "was.\n",
        change_file_name, name, rebuild.stop.reason);
    return Stop::Kind::fault;
  }
  print_file_error(
      "\nError: '%s' cannot be applied to '%s': %s. The file is left as it "
      "was.",
      change_file_name, name, rebuild.stop.reason);
  if (rebuild.other_contents)
    print_error(
        "\nHint : To bring '%s' in step again, copy the whole file from the "
        "other side and take a new snapshot there with TALVO01; or apply the "
        "change files of the rounds this copy missed, in their order.",
        name);
  if (rebuild.whole_copy)
    print_error(
        "\nHint : To bring '%s' in step again, copy the whole file from the "
        "other side and take a new snapshot there with TALVO01.",
        name);
  return Stop::Kind::refused;
}
