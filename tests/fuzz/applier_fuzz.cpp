// TALVO03's per-file operation on any old contents and any change file.
// Input: a 16-bit length (low byte first), that many bytes of old contents,
// and the change file as the rest.
//
// After every input: a refused or failed rebuild leaves the file exactly as
// it was and no old file; one that succeeds leaves the old contents in the
// old file and exactly the contents the change records describe in the file.
// The change file is never touched, and nothing else is left behind.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "applier/apply_changes.h"
#include "common/console.h"
#include "common/entry.h"
#include "common/register.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/platform_fuzz.h"

namespace {

constexpr char NAME[] = "DATA.DBF";
constexpr char CHANGE_FILE[] = "VESKOR00.CHG";
constexpr char OLD_FILE[] = "VESKOR00.OLD";

// What applying the change records to old must give; false when the change
// file is damaged or does not fit the old contents. An empty file, and bytes
// after the end record, are damage: the extractor writes neither.
bool expected_rebuild(const std::string& old, const std::string& change,
                      std::string& rebuilt) {
  std::size_t at = 0;
  std::size_t old_at = 0;
  rebuilt.clear();
  if (change.empty()) return false;
  while (at < change.size()) {
    if (change.size() - at < 3) return false;
    unsigned kind = static_cast<unsigned char>(change[at]);
    std::size_t length =
        static_cast<unsigned char>(change[at + 1]) |
        static_cast<std::size_t>(static_cast<unsigned char>(change[at + 2]))
            << 8;
    at += 3;
    if (kind == 9) return at == change.size();
    if (kind != 1 && kind != 2 && kind != 3) continue;
    if (length > 512) return false;
    if (kind == 3) {
      if (old.size() - old_at < length) return false;
      rebuilt.append(old, old_at, length);
      old_at += length;
      continue;
    }
    if (kind == 2) old_at += std::min(length, old.size() - old_at);
    if (change.size() - at < length) return false;
    rebuilt.append(change, at, length);
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string old;
  std::string change;
  fuzz_support::split_input(data, size, old, change);

  fuzz_support::start_input();
  std::strcpy(register_table[0].file_name, NAME);
  std::strcpy(register_table[0].check_name, "VESKOR00");
  std::strcpy(register_table[1].file_name, END_MARK);
  fuzz_support::write_file(NAME, old);
  fuzz_support::write_file(CHANGE_FILE, change);

  char name[32];
  std::strcpy(name, NAME);
  int status = 0;
  try {
    Entry entry;
    if (ready_typed_entry(name, nullptr, entry) != EntryReady::ready)
      fuzz_support::fail("the registered file's entry was refused");
    if (apply_changes(entry) == Stop::Kind::fault) {
      status = 1;  // the driver would end the run
    } else {
      if (!place_rebuilt_files())
        fuzz_support::fail("the rebuilt file could not take its name");
      if (platform_fuzz::open_streams() != 0)
        fuzz_support::fail("a file is still open after the rebuild");
      if (some_file_skipped()) status = 2;
    }
  } catch (const platform_fuzz::ProcessExit& exit) {
    status = exit.status;
  }

  std::string rebuilt;
  bool applies = expected_rebuild(old, change, rebuilt);
  // A sealed change file must also prove itself: a fuzzed one cannot, so
  // it is refused whether its records would apply or not; an announcement
  // of another version is a newer program's, refused too.
  const bool sealed = !change.empty() && change[0] == '\x53';
  if (sealed && status == 0)
    fuzz_support::fail("a sealed change file without a valid seal was applied");
  if (sealed) applies = false;
  std::map<std::string, std::string> left = fuzz_support::files();
  std::map<std::string, std::string> expected = {{CHANGE_FILE, change}};
  if (status == 0) {
    if (!applies) fuzz_support::fail("a damaged change file was applied");
    expected[NAME] = rebuilt;
    expected[OLD_FILE] = old;
    if (left.count(NAME) != 0 && left[NAME].size() != rebuilt.size())
      fuzz_support::fail("the rebuilt file has the wrong length");
  } else {
    if (status != 2) fuzz_support::fail("a refusal ended with a status not 2");
    if (applies) fuzz_support::fail("a sound change file was refused");
    expected[NAME] = old;
    if (left.count(OLD_FILE) != 0)
      fuzz_support::fail("the old file is left after a failed rebuild");
  }
  if (left != expected)
    fuzz_support::fail("the files left are not the ones expected");
  return 0;
}
