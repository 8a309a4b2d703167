#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"

// Odd arguments, registers and check files: each gets its message or its
// ordinary treatment, and no file is lost or written outside the directory.
namespace {

using talvo_test::banner;
using talvo_test::Files;
using talvo_test::files_in;
using talvo_test::option_hint;
using talvo_test::pattern_bytes;
using talvo_test::register_bytes;
using talvo_test::RunResult;
using talvo_test::TempDir;

const std::string NOT_PRESENT_HINT =
    "\nHint : Add the file to the Register using TALVO01 program.";

std::string not_present(const std::string& name) {
  return "\nError: '" + name + "' is not present in the Register." +
         NOT_PRESENT_HINT;
}

// TALVO03, where the copy lives, says where the register comes from.
std::string not_present03(const std::string& name) {
  return "\nError: '" + name + "' is not present in the Register." +
         "\nHint : The Register comes from the side where TALVO01 registered "
         "the file: carry 'VESKOR.REG' here again from there (do not run "
         "TALVO01 on this side).";
}

std::string not_here(const std::string& shown, const std::string& program) {
  return "\nError: '" + shown + "' is not a file of the current folder." +
         talvo_test::path_hint(program);
}

std::string no_name(const std::string& program) {
  return "\nError: This program accepts a 'file name' or 'ALL' as argument."
         "\nHint : See '" +
         program + " --help'.\n";
}

std::string too_long(const std::string& argument) {
  return "\nError: The argument '" + argument.substr(0, 31) +
         "...' is longer than 31 characters.\n";
}

// A directory where DATA.BIN is registered and has a change file, beside a
// file for each odd name; the parent directory holds a file of its own.
struct Side {
  TempDir parent;
  std::filesystem::path dir;
  Files before;

  Side() : dir(parent / "side") {
    std::filesystem::create_directory(dir);
    TempDir scratch;
    scratch.write("DATA.BIN", pattern_bytes(1300, 101));
    RunResult first = talvo_test::run_program(talvo_test::talvo01(),
                                              scratch.path(), {"DATA.BIN"});
    if (first.status != 0) throw std::runtime_error(first.err);
    scratch.write("DATA.BIN", pattern_bytes(1300, 101) + "grown");
    RunResult second = talvo_test::run_program(talvo_test::talvo02(),
                                               scratch.path(), {"DATA.BIN"});
    if (second.status != 0) throw std::runtime_error(second.err);
    before = files_in(scratch.path());
    before["DATA.BIN"] = pattern_bytes(1300, 101);
    for (const char* name : {"-x", "A B.TXT", "D\xC3\x84TA.BIN"})
      before[name] = std::string("contents of ") + name;
    for (const auto& [name, bytes] : before) {
      std::ofstream file(dir / name, std::ios::binary);
      file << bytes;
    }
    std::ofstream outside(parent / "OUT.BIN", std::ios::binary);
    outside << "outside";
  }
};

struct ArgumentCase {
  const char* title;
  std::string argument;
  int status01;
  int status02;
  int status03;
  std::string err01;  // TALVO01
  std::string err02;  // TALVO02
  std::string err03;  // TALVO03
};

std::vector<ArgumentCase> argument_cases() {
  using talvo_test::SHORTER_NAME_HINT;
  const std::string BYTES_HINT =
      "\nHint : The 12 are bytes: '\xC3\x9C"
      "bersicht.md' takes 13, as each letter beyond ASCII takes more than "
      "one.";
  const std::string c31(31, 'N');
  const std::string c32(32, 'N');
  const std::string c200(200, 'N');
  const std::string long_path = "/" + c200.substr(0, 30) + "...";
  return {
      // An empty name (a shell variable left unset) names nothing, as no
      // argument does: the register's blank slots behind its end mark would
      // otherwise take it, and TALVO03 said "No change", status 0.
      {"empty argument", "", 1, 1, 1, no_name("TALVO01"), no_name("TALVO02"),
       no_name("TALVO03")},
      // No register holds a name longer than 12 bytes: each says what to
      // do instead of adding it or carrying the register.
      {"13 characters", "ABCDEFGHI.TXT", 2, 2, 2,
       "\nError: 'ABCDEFGHI.TXT' is longer than 12 characters and cannot be "
       "registered." +
           SHORTER_NAME_HINT,
       not_present("ABCDEFGHI.TXT") + SHORTER_NAME_HINT,
       not_present03("ABCDEFGHI.TXT") + SHORTER_NAME_HINT},
      {"12 letters in 13 bytes",
       "\xC3\x9C"
       "bersicht.md",
       2, 2, 2,
       "\nError: '\xC3\x9C"
       "bersicht.md' is longer than 12 characters and "
       "cannot be registered." +
           BYTES_HINT + SHORTER_NAME_HINT,
       not_present("\xC3\x9C"
                   "bersicht.md") +
           BYTES_HINT + SHORTER_NAME_HINT,
       not_present03("\xC3\x9C"
                     "bersicht.md") +
           BYTES_HINT + SHORTER_NAME_HINT},
      {"31 characters", c31, 2, 2, 2,
       "\nError: '" + c31 +
           "' is longer than 12 characters and cannot be "
           "registered." +
           SHORTER_NAME_HINT,
       not_present(c31) + SHORTER_NAME_HINT,
       not_present03(c31) + SHORTER_NAME_HINT},
      {"32 characters", c32, 1, 1, 1, too_long(c32), too_long(c32),
       too_long(c32)},
      {"200 characters", c200, 1, 1, 1, too_long(c200), too_long(c200),
       too_long(c200)},
      {"parent directory", "..", 2, 2, 2,
       "\nError: '..' is not a regular file.", not_present(".."),
       not_present03("..")},
      // Refused as typed by all three, also where it is too long to take.
      {"a file in the parent directory", "../OUT.BIN", 2, 2, 2,
       not_here("../OUT.BIN", "TALVO01"), not_here("../OUT.BIN", "TALVO02"),
       not_here("../OUT.BIN", "TALVO03")},
      {"a long full path", "/" + c200, 2, 2, 2, not_here(long_path, "TALVO01"),
       not_here(long_path, "TALVO02"), not_here(long_path, "TALVO03")},
      {"leading hyphen", "-x", 0, 2, 2, "", not_present("-x"),
       not_present03("-x")},
      // No such file: taken for an option, whose hint answers alone.
      {"a long option", "--verbose-output", 2, 2, 2,
       "\nError: '--verbose-output' is longer than 12 characters and cannot "
       "be registered." +
           option_hint("--verbose-output", "TALVO01"),
       "\nError: '--verbose-output' is not present in the Register." +
           option_hint("--verbose-output", "TALVO02"),
       "\nError: '--verbose-output' is not present in the Register." +
           option_hint("--verbose-output", "TALVO03")},
      {"blank inside", "A B.TXT", 0, 2, 2, "", not_present("A B.TXT"),
       not_present03("A B.TXT")},
      {"non-ASCII bytes", "D\xC3\x84TA.BIN", 0, 2, 2, "",
       not_present("D\xC3\x84TA.BIN"), not_present03("D\xC3\x84TA.BIN")},
  };
}

// TALVO01 registers what it can; TALVO02 and TALVO03 know only DATA.BIN.
// Every file outside the register stays, and so does the parent's file.
TEST(BadArguments, EachProgramGivesItsMessage) {
  for (const ArgumentCase& c : argument_cases()) {
    struct Program {
      const char* path;
      const std::string& title;
      const std::string& err;
      int status;
    };
    const Program programs[] = {
        {talvo_test::talvo01(), talvo_test::TITLE01, c.err01, c.status01},
        {talvo_test::talvo02(), talvo_test::TITLE02, c.err02, c.status02},
        {talvo_test::talvo03(), talvo_test::TITLE03, c.err03, c.status03},
    };
    for (const Program& program : programs) {
      SCOPED_TRACE(std::string(c.title) + ", " + program.title);
      Side side;
      RunResult run =
          talvo_test::run_program(program.path, side.dir, {c.argument});
      EXPECT_EQ(0, run.signal);
      EXPECT_EQ(program.status, run.status);
      EXPECT_EQ(program.err, run.err);
      // A name refused gets the banner alone, and the closing line feed
      // where the run went on.
      if (program.status == 0)
        EXPECT_EQ(0u, run.out.rfind(banner(program.title), 0));
      else
        EXPECT_EQ(banner(program.title) + (program.status == 2 ? "\n" : ""),
                  run.out);
      Files now = files_in(side.dir);
      for (const auto& [name, bytes] : side.before) {
        if (name == "VESKOR.REG" || name.find(".CHK") != std::string::npos)
          continue;
        EXPECT_EQ(bytes, now[name]) << name;
      }
      EXPECT_EQ((Files{{"OUT.BIN", "outside"}}), files_in(side.parent.path()));
    }
  }
}

// The register after TALVO01 ALL, for registers that are not as the program
// writes them.
TEST(BadRegisters, AreReadAsFixedFieldsAndSavedClean) {
  struct Case {
    const char* title;
    std::string reg;
    std::string saved;
    std::vector<std::string> checked;  // check files written
  };
  const std::string both =
      register_bytes({{"DATA.BIN", "VESKOR00"}, {"B.BIN", "VESKOR01"}});
  const Case cases[] = {
      {"NUL bytes pad a name",
       std::string(
           "DATA.BIN\0\0\0\0VESKOR00\r\nB.BIN       VESKOR01\r\nFFFFFFFF\r\n",
           52),
       both,
       {"VESKOR00.CHK", "VESKOR01.CHK"}},
      // A lone CR is no line end: the check-name field runs on, is cut to 8
      // and the rest of its line goes.
      {"CR without LF",
       "DATA.BIN    VESKOR00\rB.BIN       VESKOR01\r\nFFFFFFFF\r\n",
       register_bytes({{"DATA.BIN", "VESKOR00"}}),
       {"VESKOR00.CHK"}},
      {"overlong line",
       "DATA.BIN    VESKOR00" + std::string(300, 'X') +
           "\r\nB.BIN       VESKOR01\r\nFFFFFFFF\r\n",
       both,
       {"VESKOR00.CHK", "VESKOR01.CHK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    const std::string data = pattern_bytes(1300, 102);
    const std::string b = pattern_bytes(700, 103);
    dir.write("DATA.BIN", data);
    dir.write("B.BIN", b);
    dir.write("VESKOR.REG", c.reg);
    RunResult run =
        talvo_test::run_program(talvo_test::talvo01(), dir.path(), {"ALL"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    Files now = files_in(dir.path());
    EXPECT_EQ(c.saved, now["VESKOR.REG"]);
    EXPECT_EQ(data, now["DATA.BIN"]);
    EXPECT_EQ(b, now["B.BIN"]);
    for (const std::string& check : c.checked) {
      EXPECT_EQ(1u, now.count(check)) << check;
      // Each check file has its digest file beside it.
      EXPECT_EQ(1u, now.count(check.substr(0, 8) + ".SUM")) << check;
    }
    EXPECT_EQ(3 + 2 * c.checked.size(), now.size());
  }
}

// Two entries that share a check name would share their check and change
// files: one file's changes could be applied to the other. On the other side
// each file must end as it was or as it is now, never as the other one.
TEST(BadRegisters, SharedCheckNameNeverRebuildsOneFileFromTheOther) {
  const std::string reg =
      register_bytes({{"DATA.BIN", "VESKOR00"}, {"B.BIN", "VESKOR00"}});
  const std::string data = pattern_bytes(1300, 104);
  const std::string b = pattern_bytes(1300, 105);
  TempDir one;
  TempDir two;
  for (const TempDir* side : {&one, &two}) {
    side->write("DATA.BIN", data);
    side->write("B.BIN", b);
    side->write("VESKOR.REG", reg);
  }
  talvo_test::run_program(talvo_test::talvo01(), one.path(), {"ALL"});
  const std::string data_now = data.substr(0, 600) + "data changed";
  const std::string b_now = b.substr(0, 900) + "b changed";
  one.write("DATA.BIN", data_now);
  one.write("B.BIN", b_now);
  talvo_test::run_program(talvo_test::talvo02(), one.path(), {"ALL"});
  for (const auto& [name, bytes] : files_in(one.path()))
    if (name.find(".CHG") != std::string::npos) two.write(name, bytes);
  RunResult run =
      talvo_test::run_program(talvo_test::talvo03(), two.path(), {"ALL"});
  EXPECT_EQ(0, run.signal);
  const std::string data_two =
      two.exists("DATA.BIN") ? two.read("DATA.BIN") : "";
  const std::string b_two = two.exists("B.BIN") ? two.read("B.BIN") : "";
  EXPECT_TRUE(data_two == data || data_two == data_now)
      << "DATA.BIN is " << data_two.size() << " bytes: neither its old nor "
      << "its new contents";
  EXPECT_TRUE(b_two == b || b_two == b_now)
      << "B.BIN is " << b_two.size() << " bytes: neither its old nor its new "
      << "contents";
}

// A register line typed by hand may give a check name the tool set never
// gives, or register a file of the tool set's own names: the entry's working
// files would then be files of the user's, or another entry's. Every program
// refuses such an entry before it opens a file, and each file keeps its
// bytes.
TEST(BadRegisters, HandTypedLinesTouchNoFileOfTheUser) {
  struct Case {
    const char* title;
    std::vector<std::pair<std::string, std::string>> entries;
    Files files;
    std::string name;
    std::string err01;  // TALVO01 with the name
    std::string err;    // TALVO02 and TALVO03 with the name; every ALL run
    std::vector<std::string> kept;  // bytes unchanged by ALL runs too
  };
  auto check_name_refused = [](const std::string& name,
                               const std::string& check,
                               const std::string& line) {
    return "\nError: Register entry '" + name + "' with check name '" + check +
           "' is refused: check names are VESKOR and two digits.\nHint : A "
           "line of 'VESKOR.REG' is the file name, padded with blanks to 12 "
           "characters, then a check name no other line holds: '" +
           line + "'.";
  };
  const std::string user_report =
      check_name_refused("NOTES.TXT", "REPORT01", "NOTES.TXT   VESKOR00");
  const std::string eight_letters =
      check_name_refused("NOTES.TXT", "ABCDEFGH", "NOTES.TXT   VESKOR01");
  const std::string own_name =
      "\nError: Register entry 'VESKOR01.CHK' with check name 'VESKOR00' is "
      "refused: names that begin with VESKOR are kept for the tool set's own "
      "files.";
  const Case cases[] = {
      {"a user's name for a check name",
       {{"NOTES.TXT", "REPORT01"}},
       {{"NOTES.TXT", "notes"},
        {"REPORT01.CHK", "the user's checklist"},
        {"REPORT01.NEW", "the user's new report"},
        {"REPORT01.CHG", "the user's changes"},
        {"REPORT01.OLD", "the user's old report"},
        {"REPORT01.SUM", "the user's sums"}},
       "NOTES.TXT",
       user_report,
       user_report,
       {"NOTES.TXT", "REPORT01.CHK", "REPORT01.NEW", "REPORT01.CHG",
        "REPORT01.OLD", "REPORT01.SUM"}},
      {"eight letters beside a registered file of that name",
       {{"ABCDEFGH.CHK", "VESKOR00"}, {"NOTES.TXT", "ABCDEFGH"}},
       {{"ABCDEFGH.CHK", pattern_bytes(700, 110)},
        {"NOTES.TXT", "notes"},
        {"ABCDEFGH.CHG", "the user's changes"}},
       "NOTES.TXT",
       eight_letters,
       eight_letters,
       {"ABCDEFGH.CHK", "NOTES.TXT", "ABCDEFGH.CHG"}},
      // B.TXT's check file, registered as a file of its own.
      {"a working file's name registered",
       {{"VESKOR01.CHK", "VESKOR00"}, {"B.TXT", "VESKOR01"}},
       {{"VESKOR01.CHK", "B's check file"},
        {"B.TXT", "b"},
        {"VESKOR00.CHG", "changes"}},
       "VESKOR01.CHK",
       "\nError: 'VESKOR01.CHK' begins with VESKOR, kept for the tool set's "
       "own files, and cannot be registered.\nHint : 'VESKOR01.CHK' is the "
       "check file of 'B.TXT': give the name of that file, or ALL.",
       own_name,
       {"B.TXT", "VESKOR00.CHG"}},
  };
  const char* programs[] = {talvo_test::talvo01(), talvo_test::talvo02(),
                            talvo_test::talvo03()};
  const std::string* titles[] = {&talvo_test::TITLE01, &talvo_test::TITLE02,
                                 &talvo_test::TITLE03};
  for (const Case& c : cases) {
    for (int p = 0; p < 3; ++p) {
      SCOPED_TRACE(std::string(c.title) + ", TALVO0" + std::to_string(p + 1));
      TempDir dir;
      for (const auto& [name, bytes] : c.files) dir.write(name, bytes);
      dir.write("VESKOR.REG", register_bytes(c.entries));
      const Files before = files_in(dir.path());

      RunResult one =
          talvo_test::run_program(programs[p], dir.path(), {c.name});
      EXPECT_EQ(2, one.status);
      EXPECT_EQ(banner(*titles[p]) + "\n", one.out);
      EXPECT_EQ(p == 0 ? c.err01 : c.err, one.err);
      EXPECT_EQ(before, files_in(dir.path()));

      RunResult all = talvo_test::run_program(programs[p], dir.path(), {"ALL"});
      EXPECT_EQ(2, all.status);
      EXPECT_NE(std::string::npos, all.err.find(c.err)) << all.err;
      const Files after = files_in(dir.path());
      for (const std::string& name : c.kept)
        EXPECT_EQ(before.at(name), after.at(name)) << name;
      EXPECT_EQ(before.at("VESKOR.REG"), after.at("VESKOR.REG"));
    }
  }
}

// C1 controls (U+0080 to U+009F) drive terminals as C0 controls do, CSI
// (C2 9B, or the byte 9B alone) above all: a name that holds one is refused
// and shown escaped, while a letter whose bytes include 0x80 to 0x9F (U+00DC
// is C3 9C) is a letter, and prints as it is.
TEST(BadEntries, C1ControlsAreRefusedAndShownEscaped) {
  const std::string csi_name =
      "A\xC2\x9B"
      "2J";
  const std::string byte_name =
      "C\x9B"
      "2J";
  const std::string letter_name = "B\xC3\x9CRO.TXT";
  const std::string reg = register_bytes({{letter_name, "VESKOR00"},
                                          {csi_name, "VESKOR01"},
                                          {byte_name, "VESKOR02"}});
  const std::string refusals =
      "\nError: Register entry 'A\\302\\2332J' with check name 'VESKOR01' is "
      "refused: its names hold a control character."
      "\nError: Register entry 'C\\2332J' with check name 'VESKOR02' is "
      "refused: its names hold a control character.";
  auto raw_control = [](const std::string& text) {
    return text.find("\xC2\x9B") != std::string::npos ||
           text.find("\x9B") != std::string::npos;
  };
  TempDir office;
  TempDir home;
  const std::string old_bytes = pattern_bytes(1300, 111);
  const std::string new_bytes = old_bytes.substr(0, 600) + "changed";
  for (const TempDir* side : {&office, &home}) {
    side->write("VESKOR.REG", reg);
    side->write(letter_name, old_bytes);
    side->write(csi_name, "csi");
    side->write(byte_name, "byte");
  }
  // The road of the letter's file, beside the two refused entries.
  RunResult created =
      talvo_test::run_program(talvo_test::talvo01(), office.path(), {"ALL"});
  office.write(letter_name, new_bytes);
  RunResult extracted =
      talvo_test::run_program(talvo_test::talvo02(), office.path(), {"ALL"});
  home.write("VESKOR00.CHG", office.read("VESKOR00.CHG"));
  RunResult applied =
      talvo_test::run_program(talvo_test::talvo03(), home.path(), {"ALL"});
  for (const RunResult* run : {&created, &extracted, &applied}) {
    EXPECT_EQ(2, run->status);
    EXPECT_EQ(refusals, run->err);
    EXPECT_NE(std::string::npos,
              run->out.find("\nProcessing file '" + letter_name + "' ..."))
        << run->out;
    EXPECT_FALSE(raw_control(run->out + run->err));
  }
  EXPECT_EQ(new_bytes, home.read(letter_name));
  for (const TempDir* side : {&office, &home}) {
    EXPECT_EQ(reg, side->read("VESKOR.REG"));
    for (const char* name : {"VESKOR01.CHK", "VESKOR02.CHK", "VESKOR01.CHG",
                             "VESKOR02.CHG", "VESKOR01.OLD", "VESKOR02.OLD"})
      EXPECT_FALSE(side->exists(name)) << name;
  }

  // Typed on the command line: TALVO01 refuses the name itself, the others
  // the entry they find for it.
  RunResult typed =
      talvo_test::run_program(talvo_test::talvo01(), office.path(), {csi_name});
  EXPECT_EQ(2, typed.status);
  EXPECT_EQ(
      "\nError: 'A\\302\\2332J' holds a control character and cannot be "
      "registered.",
      typed.err);
  RunResult found = talvo_test::run_program(talvo_test::talvo02(),
                                            office.path(), {byte_name});
  EXPECT_EQ(2, found.status);
  EXPECT_EQ(refusals.substr(refusals.find("\nError", 1)), found.err);
  EXPECT_FALSE(raw_control(typed.out + typed.err + found.out + found.err));
}

// A damaged check file only makes more blocks count as changed: the change
// file still rebuilds the file exactly.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    ++count;
  return count;
}

// A register cut short anywhere (an empty one, one cut in any line or in
// its end line, as a full stick or a broken copy leaves it) is the register
// of the entries it holds whole: every program's ALL takes those, no empty
// name is handled or saved, and TALVO01 can still add a file.
TEST(BadRegisters, ACutRegisterHoldsTheEntriesItHasWhole) {
  const std::string whole =
      register_bytes({{"A.TXT", "VESKOR00"}, {"B.TXT", "VESKOR01"}});
  const char* names[] = {"A.TXT", "B.TXT"};
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const std::string cut = whole.substr(0, length);
    // An entry counts once its name and check name are there.
    const std::size_t entries = length >= 42 ? 2 : length >= 20 ? 1 : 0;
    SCOPED_TRACE("cut to " + std::to_string(length) + " bytes");
    std::string saved;
    for (std::size_t i = 0; i < entries; ++i)
      saved +=
          talvo_test::register_line(names[i], "VESKOR0" + std::to_string(i));
    saved += "FFFFFFFF\r\n";
    for (const char* program : {talvo_test::talvo01(), talvo_test::talvo02(),
                                talvo_test::talvo03()}) {
      TempDir dir;
      dir.write("VESKOR.REG", cut);
      dir.write("A.TXT", "a");
      dir.write("B.TXT", "b");
      RunResult run = talvo_test::run_program(program, dir.path(), {"ALL"});
      const std::string all = run.out + run.err;
      EXPECT_EQ(std::string::npos, all.find("Table maximum")) << program;
      EXPECT_EQ(std::string::npos, all.find("''")) << program << all;
      // Each entry is named once, by its processing line or its message.
      for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(i < entries ? 1u : 0u,
                  count_of(all, "'" + std::string(names[i]) + "'"))
            << program << ": " << all;
      if (program == talvo_test::talvo01()) {
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ(saved, dir.read("VESKOR.REG"));
      }
    }
    TempDir dir;
    dir.write("VESKOR.REG", cut);
    dir.write("NEW.TXT", "new");
    RunResult run =
        talvo_test::run_program(talvo_test::talvo01(), dir.path(), {"NEW.TXT"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(saved.substr(0, saved.size() - 10) +
                  talvo_test::register_line(
                      "NEW.TXT", "VESKOR0" + std::to_string(entries)) +
                  "FFFFFFFF\r\n",
              dir.read("VESKOR.REG"));
    if (HasFailure()) return;  // one cut shows it; the rest would echo it
  }
}

// An empty line typed into the register names no file: every program
// refuses it and serves the entries around it, and the register keeps every
// line, the empty one and the next one above all. Each run is held against
// the same run on the register without the empty line.
TEST(BadRegisters, AnEmptyLineIsRefusedAndKept) {
  const std::string a = pattern_bytes(1300, 120);
  const std::string b = pattern_bytes(700, 121);
  const std::string c_old = pattern_bytes(1600, 122);
  const std::string c_new = c_old.substr(0, 1000) + "changed tail";
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"A.TXT", "VESKOR00"}, {"B.TXT", "VESKOR01"}, {"C.TXT", "VESKOR02"}};
  const std::string clean = register_bytes(entries);
  const std::string upper = talvo_test::register_line("A.TXT", "VESKOR00") +
                            talvo_test::register_line("B.TXT", "VESKOR01");
  const std::string lower = clean.substr(upper.size());

  // What each program finds before its run: TALVO01 the files and the
  // register, TALVO02 C.TXT changed since, TALVO03 C.TXT's change file.
  TempDir one;
  Files fixtures[3];
  fixtures[0] = {{"A.TXT", a}, {"B.TXT", b}, {"C.TXT", c_old}};
  for (const auto& [name, bytes] : fixtures[0]) one.write(name, bytes);
  one.write("VESKOR.REG", clean);
  ASSERT_EQ(0,
            talvo_test::run_program(talvo_test::talvo01(), one.path(), {"ALL"})
                .status);
  one.write("C.TXT", c_new);
  fixtures[1] = files_in(one.path());
  ASSERT_EQ(0,
            talvo_test::run_program(talvo_test::talvo02(), one.path(), {"ALL"})
                .status);
  fixtures[2] = fixtures[0];
  fixtures[2]["VESKOR02.CHG"] = one.read("VESKOR02.CHG");
  for (Files& fixture : fixtures) fixture.erase("VESKOR.REG");

  const std::string refused =
      "\nError: Register entry '' with check name '' is refused: it names no "
      "file.\nHint : A line of 'VESKOR.REG' is the file name, padded with "
      "blanks to 12 characters, then its check name, as in 'A.TXT       "
      "VESKOR00'.";
  struct Case {
    const char* title;
    std::string empty_line;
    std::string saved_line;  // what TALVO01 writes for it
  };
  const Case cases[] = {
      {"CR LF", "\r\n", "\r\n"},
      // The register's line ends are CR LF: an empty line of LF alone is
      // saved as an empty line with them, as every other line is.
      {"LF alone", "\n", "\r\n"},
  };
  const char* programs[] = {talvo_test::talvo01(), talvo_test::talvo02(),
                            talvo_test::talvo03()};
  for (const Case& c : cases) {
    const std::string reg = upper + c.empty_line + lower;
    for (int p = 0; p < 3; ++p) {
      SCOPED_TRACE(std::string(c.title) + ", TALVO0" + std::to_string(p + 1));
      TempDir plain;
      TempDir empty;
      for (const auto& [name, bytes] : fixtures[p]) {
        plain.write(name, bytes);
        empty.write(name, bytes);
      }
      plain.write("VESKOR.REG", clean);
      empty.write("VESKOR.REG", reg);
      RunResult want =
          talvo_test::run_program(programs[p], plain.path(), {"ALL"});
      RunResult got =
          talvo_test::run_program(programs[p], empty.path(), {"ALL"});
      EXPECT_EQ(0, want.status) << want.err;
      EXPECT_EQ(2, got.status);
      EXPECT_EQ(want.out, got.out);
      EXPECT_EQ(want.err + refused, got.err);
      Files expected = files_in(plain.path());
      EXPECT_EQ(clean, expected["VESKOR.REG"]);
      // TALVO03 rebuilt C.TXT around the refused line.
      if (p == 2) {
        EXPECT_EQ(c_new, expected["C.TXT"]);
      }
      expected["VESKOR.REG"] = p == 0 ? upper + c.saved_line + lower : reg;
      EXPECT_TRUE(talvo_test::same_files(expected, files_in(empty.path())));
    }
  }
}

TEST(BadCheckFiles, CutRecordsStillRebuildTheFile) {
  for (std::size_t size : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(std::to_string(size) + "-byte check file");
    TempDir one;
    TempDir two;
    const std::string old_bytes = pattern_bytes(1300, 106);
    const std::string new_bytes = old_bytes.substr(0, 1100) + "tail";
    one.write("DATA.BIN", old_bytes);
    two.write("DATA.BIN", old_bytes);
    ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), one.path(),
                                         {"DATA.BIN"})
                     .status);
    one.write("VESKOR00.CHK", one.read("VESKOR00.CHK").substr(0, size));
    one.write("DATA.BIN", new_bytes);
    RunResult extract = talvo_test::run_program(talvo_test::talvo02(),
                                                one.path(), {"DATA.BIN"});
    EXPECT_EQ(0, extract.status);
    EXPECT_EQ(
        "\nHint : 'VESKOR00.SUM' does not belong to 'VESKOR00.CHK': the "
        "blocks of 'DATA.BIN' were compared by length and CRC alone. TALVO01 "
        "renews both.",
        extract.err);
    two.write("VESKOR.REG", one.read("VESKOR.REG"));
    two.write("VESKOR00.CHG", one.read("VESKOR00.CHG"));
    RunResult apply = talvo_test::run_program(talvo_test::talvo03(), two.path(),
                                              {"DATA.BIN"});
    EXPECT_EQ(0, apply.status);
    EXPECT_EQ("", apply.err);
    EXPECT_EQ(new_bytes, two.read("DATA.BIN"));
    EXPECT_EQ(old_bytes, two.read("VESKOR00.OLD"));
  }
}

}  // namespace
