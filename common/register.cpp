#include "common/register.h"

#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/folder_trust.h"
#include "common/platform/platform.h"
#include "common/replacement.h"

RegisterEntry register_table[REGISTER_SLOTS];

namespace {

// Whether a register stood when it was loaded: a save that fails leaves
// that one as it was, or else makes none.
bool register_stood = false;

// Copies at most the field's width, so a hand-made register never overflows.
template <std::size_t N>
void copy_field(char (&field)[N], const char* text) {
  std::size_t n = 0;
  for (; n < N - 1 && text[n] != '\0'; ++n) field[n] = text[n];
  field[n] = '\0';
}
}  // namespace

bool holds_end_mark(const RegisterEntry& entry) {
  return std::strncmp(entry.file_name, END_MARK, sizeof END_MARK - 1) == 0;
}

std::int16_t register_load() {
  platform::Stream* file = platform::open_stream(REGISTER_FILE, "r");
  register_stood = file != nullptr;
  if (file == nullptr) {
    // Only a missing register is an empty one: taking one that cannot be
    // read for empty would hand its check names out again. Before any file
    // is staged, so the run ends here.
    if (said_out_of_handles(REGISTER_FILE)) platform::exit_process(1);
    if (platform::is_special_file(REGISTER_FILE))
      fatal("\nError: '%s' is not a regular file.\n", REGISTER_FILE);
    if (platform::file_exists(REGISTER_FILE))
      fatal("\nError: Cannot read file '%s'.\n", REGISTER_FILE);
    copy_field(register_table[0].file_name, END_MARK);
    return 0;
  }
  refuse_planted_folder_file(platform::handle_of(file), REGISTER_FILE);
  std::int16_t i = 0;
  // Whether the line last read ended inside its name field.
  bool ended_early = false;
  // The fields are found by position: NAME_WIDTH characters of name, then
  // the check name with the line feed behind it.
  while (i < REGISTER_SLOTS) {
    // Cleared for every line: trim_right scans the whole field, and bytes
    // left by an earlier, longer line would stop it before the line end.
    char line[NAME_WIDTH + 1] = {};
    if (!platform::read_line(file, line, NAME_WIDTH + 1)) {
      // A last line that ends inside its name field is one cut short.
      if (ended_early) --i;
      break;
    }
    // A line that ends inside the name field (an empty one among them) has
    // no check name: reading on would take the next line's for it.
    ended_early = std::strchr(line, '\n') != nullptr;
    trim_right(line, NAME_WIDTH + 1);
    copy_field(register_table[i].file_name, line);
    if (holds_end_mark(register_table[i])) break;
    if (ended_early) {
      register_table[i].check_name[0] = '\0';
      ++i;
      continue;
    }
    char check[CHECK_NAME_WIDTH + 2] = {};
    if (!platform::read_line(file, check, CHECK_NAME_WIDTH + 2)) break;
    // A last line cut inside its check name is no entry either.
    if (std::strchr(check, '\n') == nullptr &&
        std::strlen(check) < CHECK_NAME_WIDTH)
      break;
    // A check-name field longer than 8 characters: keep its first 8 and skip
    // the rest of the line, so the next line is read from its start.
    // Cut before trimming, so that a blank or CR the cut brings to the end
    // goes as well: a saved register could not carry it back.
    if (std::strlen(check) == CHECK_NAME_WIDTH + 1 &&
        check[CHECK_NAME_WIDTH] != '\n') {
      check[CHECK_NAME_WIDTH] = '\0';
      char rest[64];
      while (platform::read_line(file, rest, sizeof rest) &&
             std::strchr(rest, '\n') == nullptr) {
      }
    }
    trim_right(check, CHECK_NAME_WIDTH + 1);
    copy_field(register_table[i].check_name, check);
    ++i;
  }
  // Where the file ends before its end mark, the mark stands after the last
  // complete entry: a register cut short holds the entries it has.
  if (i < REGISTER_SLOTS && !holds_end_mark(register_table[i])) {
    register_table[i] = RegisterEntry{};
    copy_field(register_table[i].file_name, END_MARK);
  }
  bool failed = platform::stream_failed(file);
  platform::close_stream(file);
  if (failed) fatal("\nError: Cannot read file '%s'.\n", REGISTER_FILE);
  return i;
}

std::int16_t register_find(const char* name) {
  for (std::int16_t i = 0; i < REGISTER_SLOTS; ++i)
    if (std::strcmp(register_table[i].file_name, name) == 0) return i;
  return -1;
}

std::int16_t register_free_slot(const char* name) {
  std::int16_t i = 0;
  while (i < REGISTER_SLOTS && !holds_end_mark(register_table[i])) ++i;
  if (i == REGISTER_SLOTS)
    fatal("\nError: Table maximum reached. '%s' can not be added.\n", name);
  return i;
}

void new_check_name(char (&out)[CHECK_NAME_WIDTH + 1], std::int16_t slot) {
  // Slots run from 0 to 99: two digits.
  std::snprintf(out, sizeof out, "VESKOR%02u",
                static_cast<unsigned>(slot) % REGISTER_SLOTS);
}

std::int16_t register_add(const char* name) {
  std::int16_t i = register_free_slot(name);
  copy_field(register_table[i].file_name, name);
  new_check_name(register_table[i].check_name, i);
  if (i < REGISTER_SLOTS - 1)
    copy_field(register_table[i + 1].file_name, END_MARK);
  return i;
}

void register_take_back(std::int16_t slot) {
  copy_field(register_table[slot].file_name, END_MARK);
  register_table[slot].check_name[0] = '\0';
  if (slot < REGISTER_SLOTS - 1) register_table[slot + 1] = RegisterEntry{};
}

RegisterSave register_save() {
  Replacement file;
  if (!begin_replacement(file, REGISTER_FILE, "w")) {
    if (file.cause == platform::Cause::name_taken) {
      refuse_standing_temporary(file.temp_name, nullptr);
      if (register_stood)
        print_error("\nHint : '%s' is left as it was.", REGISTER_FILE);
      else
        print_error("\nHint : No '%s' is made.", REGISTER_FILE);
      return RegisterSave::refused;
    }
    const char* left = "";
    if (file.cause == platform::Cause::no_permission)
      left = register_stood ? "; it is left as it was" : "; none is made";
    print_error("\nError: Cannot open file '%s'%s%s.\n", REGISTER_FILE,
                cause_words(file.cause, REGISTER_FILE).text, left);
    return RegisterSave::failed;
  }
  for (RegisterEntry& entry : register_table) {
    if (holds_end_mark(entry)) break;
    // An empty line stays one: it is the user's, as it stood.
    if (entry.file_name[0] == '\0' && entry.check_name[0] == '\0') {
      platform::write_text(file.stream, "\n");
      continue;
    }
    pad_right(entry.file_name, sizeof entry.file_name);
    pad_right(entry.check_name, sizeof entry.check_name);
    platform::write_text(file.stream, "%-*s%*s\n", NAME_WIDTH, entry.file_name,
                         CHECK_NAME_WIDTH, entry.check_name);
  }
  platform::write_text(file.stream, "%s\n", END_MARK);
  // An interrupted run leaves the register as it found it.
  if (platform::interrupted()) {
    abandon_replacement(file);
    print_error("\nError: Interrupted.\n");
    return RegisterSave::failed;
  }
  if (commit_replacement(file, nullptr)) return RegisterSave::saved;
  if (file.cause == platform::Cause::not_held) {
    print_file_error(
        "\nError: '%s' is %s: its temporary '%s' was replaced by another run.",
        REGISTER_FILE, register_stood ? "left as it was" : "not made",
        file.temp_name);
    return RegisterSave::refused;
  }
  const char* left = register_stood ? "it is left as it was" : "none is made";
  if (const char* fault = machine_fault(file.cause))
    print_error("\nError: Cannot write file '%s': %s; %s.\n", REGISTER_FILE,
                fault, left);
  else
    print_error("\nError: Cannot write file '%s'; %s.\n", REGISTER_FILE, left);
  return RegisterSave::failed;
}

void trim_right(char* field, std::int16_t n) {
  for (int i = n - 1; i >= 0; --i) {
    char c = field[i];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\0') return;
    field[i] = '\0';
  }
}

void pad_right(char* field, std::int16_t n) {
  for (int i = n - 1; i >= 0 && field[i] == '\0'; --i) field[i] = ' ';
  field[n - 1] = '\0';
}
