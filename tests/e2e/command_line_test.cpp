#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

// --help and --version alone answer and touch nothing; every other argument
// is a file name, and one that looks like an option or like ALL gets a hint.
namespace {

using talvo_test::banner;
using talvo_test::files_in;
using talvo_test::option_hint;
using talvo_test::RunResult;
using talvo_test::TempDir;
using Files = std::map<std::string, std::string>;

struct Program {
  const char* path;
  std::string name;  // TALVO01
  const std::string& title;
  // The message for a name that is neither file nor entry, and the hint
  // after it, which an option's hint takes the place of.
  std::string missing;
  std::string not_registered;
};

std::vector<Program> programs() {
  const std::string not_present =
      "\nError: '%' is not present in the Register.";
  return {
      {talvo_test::talvo01(), "TALVO01", talvo_test::TITLE01,
       "\nError: Cannot open file '%'.", ""},
      {talvo_test::talvo02(), "TALVO02", talvo_test::TITLE02, not_present,
       "\nHint : Add the file to the Register using TALVO01 program."},
      {talvo_test::talvo03(), "TALVO03", talvo_test::TITLE03, not_present,
       "\nHint : The Register comes from the side where TALVO01 registered "
       "the file: carry 'VESKOR.REG' here again from there (do not run "
       "TALVO01 on this side)."},
  };
}

std::string with_name(std::string text, const std::string& name) {
  for (std::size_t at = text.find('%'); at != std::string::npos;
       at = text.find('%', at + name.size()))
    text.replace(at, 1, name);
  return text;
}

// The message for the arguments behind the first; more counts those after
// the one named.
std::string not_taken(const std::string& first, int more = 0) {
  return "\nError: '" + first + "' " +
         (more == 0   ? std::string("is not taken")
          : more == 1 ? std::string("and the argument after it are not taken")
                      : "and the " + std::to_string(more) +
                            " arguments after it are not taken") +
         ": the programs take one name per run (use ALL, or a loop).";
}

enum class Answer { usage, version, file_name };

// The hint a file-name run gets for how its argument was taken.
enum class Taken { as_named, option, all_in_other_letters };

struct ArgumentCase {
  const char* title;
  std::vector<std::string> args;
  Answer answer;
  Taken taken;
};

const ArgumentCase ARGUMENT_CASES[] = {
    {"--help", {"--help"}, Answer::usage, Taken::as_named},
    {"--version", {"--version"}, Answer::version, Taken::as_named},
    {"an option that does not exist", {"-x"}, Answer::file_name, Taken::option},
    {"a short help option", {"-h"}, Answer::file_name, Taken::option},
    {"--help in other letters", {"--HELP"}, Answer::file_name, Taken::option},
    {"--help followed by more",
     {"--help", "ALL"},
     Answer::file_name,
     Taken::option},
    {"ALL in other letters",
     {"All"},
     Answer::file_name,
     Taken::all_in_other_letters},
    {"a plain name", {"DATA.BIN"}, Answer::file_name, Taken::as_named},
    {"a name and two more",
     {"DATA.BIN", "B.BIN", "C.BIN"},
     Answer::file_name,
     Taken::as_named},
    {"a name and three more",
     {"DATA.BIN", "B.BIN", "C.BIN", "D.BIN"},
     Answer::file_name,
     Taken::as_named},
};

// What the run says after the error for the first argument.
std::string taken_hint(const ArgumentCase& c, const Program& program) {
  switch (c.taken) {
    case Taken::option:
      return option_hint(c.args[0], program.name);
    case Taken::all_in_other_letters:
      return talvo_test::all_hint(c.args[0], program.name);
    case Taken::as_named:
      break;
  }
  return program.not_registered;
}

// In an empty folder: what each program prints for each argument. None
// leaves a file behind, not even the lock file.
TEST(CommandLine, HelpAndVersionAloneAnswerAndTheRestAreFileNames) {
  for (const ArgumentCase& c : ARGUMENT_CASES) {
    for (const Program& program : programs()) {
      SCOPED_TRACE(std::string(c.title) + ", " + program.name);
      TempDir dir;
      RunResult run = talvo_test::run_program(program.path, dir.path(), c.args);
      EXPECT_EQ(0, run.signal);
      // A name in an empty folder is a file skipped.
      EXPECT_EQ(c.answer == Answer::file_name ? 2 : 0, run.status);
      switch (c.answer) {
        case Answer::usage:
          EXPECT_EQ(
              0u, run.out.rfind("Usage: " + program.name + " NAME | ALL\n", 0))
              << run.out;
          EXPECT_NE(std::string::npos,
                    run.out.find("man " + program.name + ";"))
              << run.out;
          EXPECT_EQ('\n', run.out.back());
          EXPECT_EQ(std::string::npos, run.out.find('*')) << "a banner";
          EXPECT_EQ("", run.err);
          EXPECT_EQ(Files{}, files_in(dir.path()));
          break;
        case Answer::version:
          EXPECT_EQ(program.name + " (talvo) " TALVO_VERSION "\n", run.out);
          EXPECT_EQ("", run.err);
          EXPECT_EQ(Files{}, files_in(dir.path()));
          break;
        case Answer::file_name:
          EXPECT_EQ(banner(program.title) + "\n", run.out);
          EXPECT_EQ(
              (c.args.size() > 1
                   ? not_taken(c.args[1], static_cast<int>(c.args.size()) - 2)
                   : "") +
                  with_name(program.missing, c.args[0]) +
                  taken_hint(c, program),
              run.err);
          break;
      }
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
  }
}

// The answer comes before the register is opened: a register that no run
// could read does not stop it, and is left as it was.
TEST(CommandLine, HelpAndVersionReadNoRegister) {
  for (const char* argument : {"--help", "--version"}) {
    for (const Program& program : programs()) {
      SCOPED_TRACE(std::string(argument) + ", " + program.name);
      TempDir dir;
      std::filesystem::create_directory(dir / "VESKOR.REG");
      RunResult run =
          talvo_test::run_program(program.path, dir.path(), {argument});
      EXPECT_EQ(0, run.status);
      EXPECT_EQ("", run.err);
      EXPECT_TRUE(std::filesystem::is_directory(dir / "VESKOR.REG"));
      EXPECT_EQ(Files{}, files_in(dir.path()));
    }
  }
}

// The further arguments are named right after the argument checks, before
// the register is read: a register no run can read stops the run after.
TEST(CommandLine, FurtherArgumentsAreNamedBeforeTheRegisterIsRead) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    TempDir dir;
    std::filesystem::create_directory(dir / "VESKOR.REG");
    RunResult run =
        talvo_test::run_program(program.path, dir.path(), {"ALL", "MORE.TXT"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(banner(program.title), run.out);
    EXPECT_EQ(not_taken("MORE.TXT") +
                  "\nError: 'VESKOR.REG' is not a regular file.\n",
              run.err);
  }
}

// An answer that cannot be written is no answer: the run says so and fails.
TEST(CommandLine, HelpAndVersionThatCannotBeWrittenFail) {
  if (!std::filesystem::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full on this machine";
  for (const char* argument : {"--help", "--version"}) {
    for (const Program& program : programs()) {
      SCOPED_TRACE(std::string(argument) + ", " + program.name);
      TempDir dir;
      RunResult run = talvo_test::run_program(
          "/bin/sh", dir.path(),
          {"-c", "exec \"$0\" \"$1\" >/dev/full", program.path, argument});
      EXPECT_EQ(1, run.status);
      EXPECT_EQ("\nError: Cannot write to standard output.\n", run.err);
      EXPECT_EQ(Files{}, files_in(dir.path()));
    }
  }
}

// A file whose name begins with '-' is an ordinary file: registered, and no
// hint.
TEST(CommandLine, AFileNamedLikeAnOptionIsRegistered) {
  TempDir dir;
  dir.write("-x", "contents of -x");
  RunResult run =
      talvo_test::run_program(talvo_test::talvo01(), dir.path(), {"-x"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  EXPECT_EQ(talvo_test::register_bytes({{"-x", "VESKOR00"}}),
            dir.read("VESKOR.REG"));
  EXPECT_TRUE(dir.exists("VESKOR00.CHK"));
}

}  // namespace
