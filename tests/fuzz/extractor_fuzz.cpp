// TALVO02's per-file operation on any file contents and any (damaged) check
// file. Input: a 16-bit length (low byte first), that many bytes of check
// file, and the file's contents as the rest. A change file of an earlier run
// is always present.
//
// After every input: the change file is exactly the one the blocks and the
// stored signatures call for, or, when nothing changed, there is none; the
// file and its check file are untouched, and no temporary is left.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "common/entry.h"
#include "common/register.h"
#include "extractor/extract_changes.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/platform_fuzz.h"

namespace {

constexpr char NAME[] = "REPORT.DAT";
constexpr char CHECK_FILE[] = "VESKOR07.CHK";
constexpr char CHANGE_FILE[] = "VESKOR07.CHG";
constexpr char RESULTS_FILE[] = "VESKOR07.RES";
constexpr std::size_t BLOCK = 512;

// CRC-16/X-25, bit by bit.
unsigned crc_x25(const char* bytes, std::size_t size) {
  unsigned crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x8408 : crc >> 1;
  }
  return crc ^ 0xFFFF;
}

void put_header(std::string& out, char kind, std::size_t length) {
  out += kind;
  out += static_cast<char>(length & 0xFF);
  out += static_cast<char>(length >> 8);
}

// The change file the contents and the check file call for; empty when no
// block changed.
std::string expected_changes(const std::string& contents,
                             const std::string& check) {
  std::string out;
  bool changed = false;
  std::size_t record = 0;
  for (std::size_t at = 0; at < contents.size(); at += BLOCK, record += 4) {
    std::size_t length = std::min(BLOCK, contents.size() - at);
    const char* block = contents.data() + at;
    if (record >= check.size()) {
      put_header(out, 1, length);
      out.append(block, length);
      changed = true;
      continue;
    }
    bool same = false;
    if (check.size() - record >= 4) {
      unsigned crc = crc_x25(block, length);
      auto byte = [&](std::size_t i) {
        return static_cast<unsigned>(
            static_cast<unsigned char>(check[record + i]));
      };
      same = (byte(0) | byte(1) << 8) == length && byte(2) == crc >> 8 &&
             byte(3) == (crc & 0xFF);
    }
    if (same) {
      put_header(out, 3, length);
    } else {
      put_header(out, 2, length);
      out.append(block, length);
      changed = true;
    }
  }
  if (record < check.size()) {
    put_header(out, 9, 0);
    changed = true;
  }
  return changed ? out : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string check;
  std::string contents;
  fuzz_support::split_input(data, size, check, contents);

  fuzz_support::start_input();
  std::strcpy(register_table[0].file_name, "DATA.DBF");
  std::strcpy(register_table[0].check_name, "VESKOR00");
  std::strcpy(register_table[1].file_name, NAME);
  std::strcpy(register_table[1].check_name, "VESKOR07");
  std::strcpy(register_table[2].file_name, END_MARK);
  fuzz_support::write_file(NAME, contents);
  fuzz_support::write_file(CHECK_FILE, check);
  const std::string earlier = "changes of an earlier run";
  fuzz_support::write_file(CHANGE_FILE, earlier);

  char name[32];
  std::strcpy(name, NAME);
  try {
    Entry entry;
    if (ready_typed_entry(name, nullptr, entry) != EntryReady::ready)
      fuzz_support::fail("the registered file's entry was refused");
    // Nothing here can fail to read or write: every end is a fault.
    if (extract_changes(entry) == Stop::Kind::fault)
      fuzz_support::fail("the comparison ended the run");
    if (!place_change_files())
      fuzz_support::fail("the change file could not take its name");
  } catch (const platform_fuzz::ProcessExit&) {
    // Nothing here can fail to read or write: every end is a fault.
    fuzz_support::fail("the comparison ended the run");
  }
  if (platform_fuzz::open_streams() != 0)
    fuzz_support::fail("a file is still open after the comparison");

  std::map<std::string, std::string> expected = {{NAME, contents},
                                                 {CHECK_FILE, check}};
  std::string changes = expected_changes(contents, check);
  std::map<std::string, std::string> left = fuzz_support::files();
  if (left.count(CHANGE_FILE) != 0 && changes.empty())
    fuzz_support::fail("a change file is left although nothing changed");
  // The records lie in the sealed frame: the announcement before them,
  // CHG_END after them (written in any case) and the 80-byte seal, of
  // version 2 where the check file's records name the snapshot, 1 where they
  // describe no contents. Beside it, the results file.
  if (!changes.empty()) {
    const std::string& got = left[CHANGE_FILE];
    const char version = got.size() > 1 ? got[1] : '\0';
    if (version != 1 && version != 2)
      fuzz_support::fail("the change file's announcement is of no version");
    std::string framed = std::string("\x53") + version + '\0' + changes;
    // Without a CHG_END of its own (the check file has no record left
    // over), the frame adds one.
    const std::size_t blocks = (contents.size() + BLOCK - 1) / BLOCK;
    if (check.size() <= 4 * blocks) framed += std::string("\x09\x00\x00", 3);
    if (got.size() != framed.size() + 80 ||
        got.compare(0, framed.size(), framed) != 0 ||
        got.compare(framed.size(), 4, "SEAL") != 0)
      fuzz_support::fail("the change file is not the one expected");
    expected[CHANGE_FILE] = got;
    const std::string& results = left[RESULTS_FILE];
    if (results.compare(0, 8, "TALVORES") != 0)
      fuzz_support::fail("no results file beside the change file");
    expected[RESULTS_FILE] = results;
  }
  if (left != expected)
    fuzz_support::fail("the files left are not the ones expected");
  return 0;
}
