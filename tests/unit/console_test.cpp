/*
 * Checks the exact bytes that the console functions write, along with the exit status. Since these
 * functions write to the process's own standard output and fatal ends the process, capture() runs
 * each body in a forked child and collects its output through one pipe and reported values through
 * another. The tests of shown() need no child, as it only returns text.
 */
#include "common/console.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/platform/platform.h"
#include "tests/support/harness.h"

namespace {

// The status also stays -1 when the pipes could not be made or a signal killed the child, so a
// test expecting 0 or 1 fails then.
struct Captured {
  int status = -1;  // exit status of the child, -1: it did not exit
  std::string out;  // its standard output (and error, when merged)
  std::vector<std::int16_t> states;  // what body reported back
};

// Runs body in a child whose standard output (and standard error too, when
// merge_error) goes to a pipe; the child ends through exit_process, which
// writes out what the platform layer still buffers. body may report values
// through report(), which travel back on a second pipe.
int report_fd = -1;
// Call it only inside a body run by capture(): elsewhere report_fd is -1, the write fails and the
// whole test process ends with 99. The value goes straight to the pipe, unbuffered, so it arrives
// even if the body ends the process.
void report(std::int16_t value) {
  if (::write(report_fd, &value, sizeof value) != sizeof value) std::_Exit(99);
}

template <typename Body>
Captured capture(Body body, bool merge_error = false) {
  int out[2];
  int values[2];
  Captured result;
  if (::pipe(out) != 0 || ::pipe(values) != 0) return result;
  // Nothing buffered by the test framework may be written twice.
  std::fflush(nullptr);
  // The child gets copies of all four pipe ends and must never return into the test framework,
  // which would then run on in two processes.
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    // Both streams then share one pipe, so their bytes arrive in the order in which they were
    // really written.
    if (merge_error) ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::close(values[0]);
    report_fd = values[1];
    body();
    platform::exit_process(0);
  }
  ::close(out[1]);
  ::close(values[1]);
  // Reading ends only when no write end is open, hence the two closes above. Output is drained to
  // its end before the values are looked at, so a body must report few values: a full second pipe
  // would block the child and this read with it.
  result.out = talvo_test::read_all(out[0]);
  std::string reported = talvo_test::read_all(values[0]);
  ::close(out[0]);
  ::close(values[0]);
  // Values travel as raw 16-bit integers; a trailing odd byte would be dropped. They are copied
  // out because the string's bytes need not be aligned for them.
  for (std::size_t i = 0; i + sizeof(std::int16_t) <= reported.size();
       i += sizeof(std::int16_t)) {
    std::int16_t value;
    std::memcpy(&value, reported.data() + i, sizeof value);
    result.states.push_back(value);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  return result;
}

TEST(SpinProgress, FiveStateCycleFromZero) {
  Captured c = capture([] {
    std::int16_t state = 0;
    for (int i = 0; i < 6; ++i) {
      state = spin_progress(state);
      report(state);
    }
  });
  EXPECT_EQ(0, c.status);
  // Each mark starts with a backspace to overwrite the one before. States 4 and 0 both draw the
  // upright bar, so it shows twice in a row where the cycle wraps.
  EXPECT_EQ("\b|\b/\b-\b\\\b|\b|", c.out);
  EXPECT_EQ((std::vector<std::int16_t>{1, 2, 3, 4, 0, 1}), c.states);
}

struct SpinCase {
  std::int16_t state;
  const char* out;
  std::int16_t next;
};

// States outside 0 to 4 draw nothing and come back unchanged, up to both ends of the 16-bit range.
constexpr SpinCase SPIN_CASES[] = {
    {0, "\b|", 1},  {1, "\b/", 2},      {2, "\b-", 3},
    {3, "\b\\", 4}, {4, "\b|", 0},      {5, "", 5},
    {-1, "", -1},   {32767, "", 32767}, {-32768, "", -32768},
};

TEST(SpinProgress, EachState) {
  for (const SpinCase& s : SPIN_CASES) {
    Captured c = capture([&] { report(spin_progress(s.state)); });
    EXPECT_EQ(0, c.status) << "state " << s.state;
    EXPECT_EQ(s.out, c.out) << "state " << s.state;
    EXPECT_EQ(std::vector<std::int16_t>{s.next}, c.states)
        << "state " << s.state;
  }
}

// Marks for many blocks at once are the marks drawn one by one, from every
// state, across the lengths where the drawing is cut into pieces.
TEST(SpinProgress, ManyAtOnceEqualsOneByOne) {
  // The counts lie around one cycle of five marks and around 320, which is 64 cycles. The state
  // must advance by the count modulo 5: from state 2, 4,099 marks lead to 4101 % 5 = 1.
  const std::size_t counts[] = {0, 1, 4, 5, 6, 319, 320, 321, 1000, 4099};
  for (std::int16_t start = 0; start < 5; ++start) {
    for (std::size_t count : counts) {
      SCOPED_TRACE("state " + std::to_string(start) + ", " +
                   std::to_string(count) + " marks");
      Captured one_by_one = capture([&] {
        std::int16_t state = start;
        for (std::size_t i = 0; i < count; ++i) state = spin_progress(state);
        report(state);
      });
      Captured at_once = capture([&] { report(spin_progress(start, count)); });
      // Each mark is two bytes. Without this line, two captures that both came out empty would
      // pass as equal.
      EXPECT_EQ(2 * count, one_by_one.out.size());
      EXPECT_EQ(one_by_one.out, at_once.out);
      EXPECT_EQ(one_by_one.states, at_once.states);
    }
  }
}

// Takes the title already cut to what should be shown. Nothing is padded or trimmed, so an empty
// title leaves a line of 17 blanks.
std::string expected_banner(const std::string& shown_title) {
  const std::string stars(79, '*');
  return "\n" + stars + "\n" + std::string(17, ' ') + shown_title +
         "\n        Orvandel Version 1.00 Beta" + "\n" + std::string(19, ' ') +
         "(c) 2026 The Orvandel developers" + "\n" + stars + "\n";
}

// The second text is what must appear of the first: at most 36 characters, leading blanks counted.
struct BannerCase {
  const char* name;
  const char* title;
  const char* shown;
};

constexpr BannerCase BANNER_CASES[] = {
    {"36 characters", "TALVO01 - Register & Create CHK File",
     "TALVO01 - Register & Create CHK File"},
    {"leading blanks kept", "     TALVO02 - Extract Changes",
     "     TALVO02 - Extract Changes"},
    {"longer than 36, cut", "TALVO01 - Register & Create CHK File and more",
     "TALVO01 - Register & Create CHK File"},
    {"empty", "", ""},
};

TEST(PrintBanner, Bytes) {
  for (const BannerCase& b : BANNER_CASES) {
    Captured c = capture([&] { print_banner(b.title); });
    EXPECT_EQ(0, c.status) << b.name;
    EXPECT_EQ(expected_banner(b.shown), c.out) << b.name;
  }
}

TEST(Console, StreamsKeepTheOrderOfWriting) {
  // Standard output is buffered into a pipe, but goes out before anything
  // written to standard error.
  Captured c = capture(
      [] {
        print_out("\nProcessing file '%s' ...  ", "A.TXT");
        // The backspace steps onto the second of the two blanks that end the message, so the mark
        // stands one blank away from the text.
        spin_progress(0);
        print_error("\nError: %s", "one");
        print_out("%s", "\n");
        print_error("\nHint : %s", "two");
      },
      true);
  EXPECT_EQ(0, c.status);
  EXPECT_EQ("\nProcessing file 'A.TXT' ...  \b|\nError: one\n\nHint : two",
            c.out);
}

TEST(Console, FatalWritesOutPendingOutputThenEndsWithStatusOne) {
  // fatal() ends the child itself, so the exit with status 0 at the end of capture() is not
  // reached. The pending text has no line feed, so it must be written out explicitly.
  Captured c = capture(
      [] {
        print_out("%s", "before");
        fatal("\nError: Cannot open file '%s'.\n", "X.TXT");
      },
      true);
  EXPECT_EQ(1, c.status);
  EXPECT_EQ("before\nError: Cannot open file 'X.TXT'.\n", c.out);
}

}  // namespace

namespace {

struct ShownCase {
  const char* name;
  const char* in;
  const char* shown;
};
// An escaped byte takes four characters, a backslash and three octal digits. 31 escapes make 124
// and fit, while 16 two-byte controls would need 128, so only 15 of them (120) are shown. Some
// literals are split because a hex escape takes in all the hex digits after it: "\x9B2J" would not
// end at 9B.
constexpr ShownCase SHOWN_CASES[] = {
    {"plain", "DATA.BIN", "DATA.BIN"},
    {"escape sequence", "A\033[2JB", "A\\033[2JB"},
    {"line feed and CR", "A\nB\r", "A\\012B\\015"},
    {"first and last control", "\001X\037", "\\001X\\037"},
    {"delete", "X\177", "X\\177"},
    {"blank and high bytes stay", "A B\xC3\xA9", "A B\xC3\xA9"},
    {"CSI in UTF-8",
     "A\xC2\x9B"
     "2J",
     "A\\302\\2332J"},
    {"first and last C1 in UTF-8", "\xC2\x80X\xC2\x9F",
     "\\302\\200X\\302\\237"},
    {"no-break space is no control",
     "A\xC2\xA0"
     "B",
     "A\xC2\xA0"
     "B"},
    {"a lone CSI byte",
     "A\x9B"
     "2J",
     "A\\2332J"},
    {"a lone 0x80 and 0x9F", "\x80X\x9F", "\\200X\\237"},
    // Continuation bytes 0x80 to 0x9F inside a letter belong to it.
    {"U+201B ends in 9B", "A\xE2\x80\x9B", "A\xE2\x80\x9B"},
    {"U+00DC ends in 9C", "B\xC3\x9CRO", "B\xC3\x9CRO"},
    {"a four-byte letter", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"Latin-1 letter alone", "CAF\xE9", "CAF\xE9"},
    {"a cut sequence leaves its 0x80 alone", "A\xE2\x80", "A\xE2\\200"},
    {"an overlong CSI is two bytes", "\xC0\x9B", "\xC0\\233"},
    {"a surrogate is no sequence", "\xED\xA0\x80", "\xED\xA0\\200"},
    {"cut at the room, never inside a control",
     "\xC2\x9B\xC2\x9B\xC2\x9B\xC2\x9B\xC2\x9B\xC2\x9B\xC2\x9B\xC2\x9B"
     "\xC2\x9B\xC2\x9B\xC2\x9B\xC2\x9B\xC2\x9B\xC2\x9B\xC2\x9B\xC2\x9B",
     "\\302\\233\\302\\233\\302\\233\\302\\233\\302\\233\\302\\233"
     "\\302\\233\\302\\233\\302\\233\\302\\233\\302\\233\\302\\233"
     "\\302\\233\\302\\233\\302\\233"},
    {"empty", "", ""},
    {"31 escapes fit",
     "\033\033\033\033\033\033\033\033\033\033\033"
     "\033\033\033\033\033\033\033\033\033\033\033"
     "\033\033\033\033\033\033\033\033\033",
     "\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033"
     "\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033\\033"
     "\\033\\033\\033\\033\\033"},
};

TEST(Shown, ControlCharactersShowAsOctalEscapes) {
  for (const ShownCase& c : SHOWN_CASES)
    EXPECT_STREQ(c.shown, shown(c.in).text) << c.name;
}

}  // namespace
