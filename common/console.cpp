/*
 * Prints messages to standard output and standard error, escapes control characters in names, and
 * draws a spinning progress mark. On a terminal spin_progress keeps the newest mark in
 * pending_mark and draws it at most once per 40 ms; the message functions draw a held mark first,
 * so that it cannot land on later text. Elsewhere it writes a mark for each block at once. These
 * variables have no lock, so calls must not overlap between threads.
 */
#include "common/console.h"

#include <cstdarg>
#include <cstdio>

#include "common/platform/platform.h"

namespace {
char pending_mark = 0;  // a mark a terminal has not been shown yet

void draw_pending_mark() {
  if (pending_mark == 0) return;
  const char bytes[2] = {'\b', pending_mark};
  pending_mark = 0;
  platform::write_raw(platform::standard_output(), bytes, sizeof bytes);
}
}  // namespace

void print_out(const char* format, ...) {
  draw_pending_mark();
  std::va_list arguments;
  va_start(arguments, format);
  platform::write_text_v(platform::standard_output(), format, arguments);
  va_end(arguments);
}

void print_error(const char* format, ...) {
  draw_pending_mark();
  std::va_list arguments;
  va_start(arguments, format);
  platform::write_text_v(platform::standard_error(), format, arguments);
  va_end(arguments);
}

namespace {
bool file_skipped = false;
}  // namespace

void print_file_error(const char* format, ...) {
  file_skipped = true;
  draw_pending_mark();
  std::va_list arguments;
  va_start(arguments, format);
  platform::write_text_v(platform::standard_error(), format, arguments);
  va_end(arguments);
}

bool some_file_skipped() { return file_skipped; }

void forget_skipped_files() { file_skipped = false; }

void fatal(const char* format, ...) {
  draw_pending_mark();
  std::va_list arguments;
  va_start(arguments, format);
  platform::write_text_v(platform::standard_error(), format, arguments);
  va_end(arguments);
  platform::exit_process(1);
}

namespace {
bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text, or 0 where the byte
// there begins none (a stray continuation byte, an overlong or surrogate
// form, a sequence cut short).
std::size_t utf8_sequence_length(const unsigned char* text) {
  const unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(text[1]) ? 2 : 0;
  // Bounds of the second byte: A0 after E0 and 90 after F0 shut out overlong forms, 9F after ED
  // the surrogates, 8F after F4 values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  std::size_t length = 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The tests stop at the first misfit, so the name's final NUL, which is no continuation byte,
  // ends the reading.
  if (text[1] < low || text[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!continuation(text[i])) return 0;
  return length;
}
}  // namespace

NameCharacter name_character(const char* text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const unsigned char byte = bytes[0];
  if (byte < 0x20 || byte == 0x7F) return {1, true};
  const std::size_t length = utf8_sequence_length(bytes);
  if (length == 0) return {1, byte >= 0x80 && byte <= 0x9F};
  return {length, length == 2 && byte == 0xC2 && bytes[1] <= 0x9F};
}

ShownName shown(const char* name) {
  ShownName out{};
  std::size_t n = 0;
  for (const char* c = name; *c != '\0';) {
    const NameCharacter character = name_character(c);
    // Where the room ends, the name ends before a character, never inside.
    const std::size_t room =
        character.control ? 4 * character.length : character.length;
    // The >= keeps a byte for the NUL: of 125 bytes, an escape at n = 120 ends at 124 and fits,
    // one at n = 121 does not.
    if (n + room >= sizeof out.text) break;
    for (std::size_t i = 0; i < character.length; ++i, ++c) {
      // The cast keeps a byte such as 9B from being sign-extended into a longer octal number; with
      // the room checked above, snprintf writes and returns 4.
      if (character.control)
        n += static_cast<std::size_t>(
            std::snprintf(out.text + n, sizeof out.text - n, "\\%03o",
                          static_cast<unsigned char>(*c)));
      else
        out.text[n++] = *c;
    }
  }
  out.text[n] = '\0';
  return out;
}

namespace {
constexpr char STARS[] =
    "*******************************************************************"
    "************";
static_assert(sizeof STARS - 1 == 79);
}  // namespace

void print_banner(const char* title) {
  print_out("\n%s", STARS);
  print_out("\n                 %.36s", title);
  print_out("\n        Orvandel Version 1.00 Beta");
  print_out("\n                   (c) 2026 The Orvandel developers");
  print_out("\n%s\n", STARS);
}

namespace {
constexpr char MARKS[] = {'|', '/', '-', '\\', '|'};
constexpr std::size_t CYCLE = sizeof MARKS;
constexpr std::size_t CYCLES_AT_ONCE = 64;
constexpr long long TERMINAL_UPDATE_MS = 40;

// "\b" and a mark for every state, round and round, so that count marks from
// any state are one slice of it.
struct MarkRun {
  // One cycle more than the longest slice: start 4 plus 320 marks ends at 324, within the 325 held
  // here.
  char bytes[2 * CYCLE * (CYCLES_AT_ONCE + 1)];
};
constexpr MarkRun make_mark_run() {
  MarkRun run{};
  for (std::size_t i = 0; i < CYCLE * (CYCLES_AT_ONCE + 1); ++i) {
    run.bytes[2 * i] = '\b';
    run.bytes[2 * i + 1] = MARKS[i % CYCLE];
  }
  return run;
}
constexpr MarkRun MARK_RUN = make_mark_run();

// Set one interval back so that the first mark is drawn even if the clock reads 0.
long long last_terminal_update = -TERMINAL_UPDATE_MS;
}  // namespace

std::int16_t spin_progress(std::int16_t state) {
  return spin_progress(state, 1);
}

void draw_owed_marks(OwedMarks& marks) {
  marks.state = spin_progress(marks.state, marks.count);
  marks.count = 0;
}

// A state outside 0 to 4 comes back unchanged. From state 3, count 4 gives next (3 + 4) % 5 = 2,
// and the last mark is that of state 6 % 5 = 1, a slash.
std::int16_t spin_progress(std::int16_t state, std::size_t count) {
  if (state < 0 || state >= static_cast<std::int16_t>(CYCLE) || count == 0)
    return state;
  std::size_t start = static_cast<std::size_t>(state);
  std::int16_t next = static_cast<std::int16_t>((start + count) % CYCLE);
  platform::Stream* out = platform::standard_output();
  if (platform::is_terminal(out)) {
    pending_mark = MARKS[(start + count - 1) % CYCLE];
    long long now = platform::monotonic_ms();
    // Within the interval the mark stays held; a later call replaces it, or the next message draws
    // it.
    if (now - last_terminal_update >= TERMINAL_UPDATE_MS) {
      last_terminal_update = now;
      draw_pending_mark();
    }
    return next;
  }
  while (count > 0) {
    std::size_t marks = count < CYCLE * CYCLES_AT_ONCE ? count
                                                       : CYCLE * CYCLES_AT_ONCE;
    platform::write_raw(out, MARK_RUN.bytes + 2 * start, 2 * marks);
    // A full run of 320 marks is whole cycles, so start moves only after a shorter one.
    start = (start + marks) % CYCLE;
    count -= marks;
  }
  return next;
}
