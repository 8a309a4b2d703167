#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "tests/support/fault_sweep.h"
#include "tests/support/harness.h"

namespace {

using talvo_test::marks;
using talvo_test::processing;
using talvo_test::sealed;

namespace fs = std::filesystem;
using talvo_test::banner;
using talvo_test::Files;
using talvo_test::files_in;
using talvo_test::pattern_bytes;
using talvo_test::RunResult;
using talvo_test::TempDir;
using talvo_test::TITLE02;

const std::string BANNER = banner(TITLE02);

// Registers name with the given contents through TALVO01, so the register
// and the check file are the real ones.
void register_file(const TempDir& dir, const std::string& name,
                   const std::string& old_bytes) {
  dir.write(name, old_bytes);
  RunResult run =
      talvo_test::run_program(talvo_test::talvo01(), dir.path(), {name});
  if (run.status != 0)
    throw std::runtime_error("TALVO01 " + name + " failed: " + run.err);
}

RunResult extract(const TempDir& dir, const std::string& argument) {
  return talvo_test::run_program(talvo_test::talvo02(), dir.path(), {argument});
}

std::size_t blocks_of(const std::string& bytes) {
  return (bytes.size() + 511) / 512;
}

std::string name_field(const std::string& name) {
  std::string field = name.substr(0, 11);
  field.resize(11, ' ');
  return field;
}

std::string result_line(const std::string& name, std::int64_t read,
                        std::int64_t written) {
  char line[128];
  if (read == 0) {
    std::snprintf(line, sizeof line,
                  "\r%s  %8" PRId64 "  ->  %8" PRId64 "  (emptied)",
                  name_field(name).c_str(), read, written);
  } else {
    double percent =
        static_cast<double>(written - read) * 100.0 / static_cast<double>(read);
    std::snprintf(line, sizeof line,
                  "\r%s  %8" PRId64 "  ->  %8" PRId64 "  (%6.2f%%)",
                  name_field(name).c_str(), read, written, percent);
  }
  return line;
}

std::string no_change_line(const std::string& name) {
  // Built by appending: g++ 12 at -O3 warns falsely on "\r" + std::string.
  std::string line = "\r";
  line += name_field(name);
  line += "  No change!";
  line.append(39, ' ');
  return line;
}

std::string header(unsigned kind, unsigned low, unsigned high) {
  return {static_cast<char>(kind), static_cast<char>(low),
          static_cast<char>(high)};
}

// One expected record: its header bytes as written out, and where its data
// (kinds 1 and 2 only, as long as the header says) starts in the new contents.
struct Record {
  std::string header;
  std::size_t offset = 0;
};

std::string change_file(const std::string& now,
                        const std::vector<Record>& records) {
  std::string out;
  for (const Record& r : records) {
    out += r.header;
    unsigned kind = static_cast<unsigned char>(r.header[0]);
    if (kind == 1 || kind == 2) {
      std::size_t length =
          static_cast<unsigned char>(r.header[1]) |
          static_cast<std::size_t>(static_cast<unsigned char>(r.header[2]))
              << 8;
      out += now.substr(r.offset, length);
    }
  }
  return out;
}

const std::string KEEP_FULL = header(3, 0x00, 0x02);
const std::string REPLACE_FULL = header(2, 0x00, 0x02);
const std::string APPEND_FULL = header(1, 0x00, 0x02);
const std::string END = header(9, 0x00, 0x00);

std::string changed_at(std::string bytes, std::size_t position) {
  bytes[position] = static_cast<char>(bytes[position] ^ 0x5A);
  return bytes;
}

struct ChangeCase {
  const char* what;
  std::string old_bytes;
  std::string new_bytes;
  std::vector<Record> records;
  std::size_t change_size;
};

std::vector<ChangeCase> change_cases() {
  const std::string p1300 = pattern_bytes(1300, 1);
  const std::string p1024 = pattern_bytes(1024, 2);
  const std::string p700 = pattern_bytes(700, 3);
  const std::string p2660 = pattern_bytes(5 * 512 + 100, 4);
  const std::string p1536 = pattern_bytes(1536, 5);
  const std::string grown = changed_at(p1300, 600) + pattern_bytes(512, 6);
  const std::string p600 = pattern_bytes(600, 7);
  return {
      {"1300 bytes, block 1 changed and 512 bytes appended",
       p1300,
       grown,
       {{KEEP_FULL},
        {REPLACE_FULL, 512},
        {REPLACE_FULL, 1024},
        {header(1, 0x14, 0x01), 1536}},
       1312},
      {"1300 bytes cut to 700, block 0 unchanged",
       p1300,
       p1300.substr(0, 700),
       {{KEEP_FULL}, {header(2, 0xBC, 0x00), 512}, {END}},
       197},
      {"empty file grown to 600 bytes",
       "",
       p600,
       {{APPEND_FULL, 0}, {header(1, 88, 0), 512}},
       606},
      {"1024 bytes and one byte more",
       p1024,
       p1024 + "x",
       {{KEEP_FULL}, {KEEP_FULL}, {header(1, 1, 0), 1024}},
       10},
      {"1300 bytes cut to 1200 inside the last block",
       p1300,
       p1300.substr(0, 1200),
       {{KEEP_FULL}, {KEEP_FULL}, {header(2, 176, 0), 1024}},
       185},
      {"1536 bytes cut to 1024, a whole block lost",
       p1536,
       p1536.substr(0, 1024),
       {{KEEP_FULL}, {KEEP_FULL}, {END}},
       9},
      {"a file that became empty", p700, "", {{END}}, 3},
      {"700 bytes grown to 800 inside the last block",
       p700,
       p700 + pattern_bytes(100, 8),
       {{KEEP_FULL}, {header(2, 0x20, 0x01), 512}},
       294},
      {"1024 bytes cut to 1000",
       p1024,
       p1024.substr(0, 1000),
       {{KEEP_FULL}, {header(2, 0xE8, 0x01), 512}},
       494},
      {"one byte changed in a middle block",
       p2660,
       changed_at(p2660, 2 * 512 + 17),
       {{KEEP_FULL},
        {KEEP_FULL},
        {REPLACE_FULL, 1024},
        {KEEP_FULL},
        {KEEP_FULL},
        {header(3, 100, 0)}},
       530},
  };
}

TEST(ExtractorChangeFile, RecordsByteForByte) {
  for (const ChangeCase& c : change_cases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    register_file(dir, "DATA.DBF", c.old_bytes);
    Files before = files_in(dir.path());
    dir.write("DATA.DBF", c.new_bytes);
    // A change file of an earlier run is replaced, not extended.
    dir.write("VESKOR00.CHG", "an earlier change file");

    RunResult run = extract(dir, "DATA.DBF");

    std::string expected = change_file(c.new_bytes, c.records);
    EXPECT_EQ(c.change_size, expected.size());
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(BANNER + processing("DATA.DBF", blocks_of(c.new_bytes)) +
                  result_line("DATA.DBF",
                              static_cast<std::int64_t>(c.new_bytes.size()),
                              static_cast<std::int64_t>(expected.size())) +
                  "\n",
              run.out);
    Files after = before;
    after["DATA.DBF"] = c.new_bytes;
    // The records are those of the plain format, inside the seal.
    after["VESKOR00.CHG"] = sealed(expected, c.new_bytes, &c.old_bytes);
    // What it makes, for the next change file made from this snapshot.
    after["VESKOR00.RES"] =
        talvo_test::results_file_of(c.old_bytes, {c.new_bytes});
    EXPECT_EQ(after, files_in(dir.path()));
  }
}

struct ResultCase {
  const char* what;
  std::string old_bytes;
  std::string new_bytes;
  std::string tail;  // processing line's marks, result line
};

TEST(ExtractorResultLine, ByteForByte) {
  const std::string p1024 = pattern_bytes(1024, 11);
  const ResultCase cases[] = {
      {"second of two blocks changed", p1024, changed_at(p1024, 700),
       "\b|\b/\rDATA.DBF         1024  ->       518  (-49.41%)"},
      {"both blocks changed", p1024, changed_at(changed_at(p1024, 3), 700),
       "\b|\b/\rDATA.DBF         1024  ->      1030  (  0.59%)"},
      {"nothing changed", p1024, p1024,
       "\b|\b/\rDATA.DBF     No change!                                      "
       " "},
      {"emptied", pattern_bytes(700, 12), "",
       "\rDATA.DBF            0  ->         3  (emptied)"},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    register_file(dir, "DATA.DBF", c.old_bytes);
    dir.write("DATA.DBF", c.new_bytes);

    RunResult run = extract(dir, "DATA.DBF");

    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(BANNER + "\nProcessing file 'DATA.DBF' ...  " + c.tail + "\n",
              run.out);
  }
}

// The name field is the first 11 characters of the name, padded with blanks;
// the processing line shows the whole name.
TEST(ExtractorResultLine, NameFieldInSingleAndAllRuns) {
  struct NameCase {
    const char* name;
    const char* field;
  };
  const NameCase names[] = {{"LONGNAME.DAT", "LONGNAME.DA"},
                            {"A.B", "A.B        "}};
  const std::string p1024 = pattern_bytes(1024, 13);
  for (const NameCase& n : names) {
    for (const char* argument : {"single", "ALL"}) {
      for (bool changed : {true, false}) {
        SCOPED_TRACE(std::string(n.name) + " " + argument +
                     (changed ? " changed" : " same"));
        TempDir dir;
        register_file(dir, n.name, p1024);
        if (changed) dir.write(n.name, changed_at(p1024, 1000));

        RunResult run =
            extract(dir, argument == std::string("ALL") ? "ALL" : n.name);

        std::string line = changed ? "    1024  ->       518  (-49.41%)"
                                   : "No change!" + std::string(39, ' ');
        EXPECT_EQ(0, run.status);
        EXPECT_EQ("", run.err);
        EXPECT_EQ(BANNER + "\nProcessing file '" + n.name + "' ...  \b|\b/\r" +
                      n.field + "  " + line + "\n",
                  run.out);
      }
    }
  }
}

TEST(ExtractorNoChange, ChangeFileIsDeleted) {
  const std::string contents[] = {"", pattern_bytes(1300, 21),
                                  pattern_bytes(1024, 22)};
  for (const std::string& bytes : contents) {
    for (bool earlier : {false, true}) {
      SCOPED_TRACE(std::to_string(bytes.size()) +
                   (earlier ? " bytes, earlier change file" : " bytes"));
      TempDir dir;
      register_file(dir, "DATA.DBF", bytes);
      Files before = files_in(dir.path());
      if (earlier) dir.write("VESKOR00.CHG", std::string("\x02\x01\x00Z", 4));

      RunResult run = extract(dir, "DATA.DBF");

      EXPECT_EQ(0, run.status);
      EXPECT_EQ("", run.err);
      EXPECT_EQ(BANNER + processing("DATA.DBF", blocks_of(bytes)) +
                    no_change_line("DATA.DBF") + "\n",
                run.out);
      EXPECT_EQ(before, files_in(dir.path()));
    }
  }
}

// Totals and the changed mark start afresh for every file of the run.
TEST(ExtractorAll, EachLineShowsItsOwnTotals) {
  TempDir dir;
  const std::string a = pattern_bytes(1024, 31);
  const std::string b = pattern_bytes(1536, 32);
  const std::string c = pattern_bytes(1024, 33);
  register_file(dir, "A.DAT", a);
  register_file(dir, "B.DAT", b);
  register_file(dir, "C.DAT", c);
  Files expected = files_in(dir.path());
  const std::string a_now = changed_at(a, 700);
  const std::string c_now = c + "y";
  dir.write("A.DAT", a_now);
  dir.write("C.DAT", c_now);

  RunResult run = extract(dir, "ALL");

  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  EXPECT_EQ(BANNER + processing("A.DAT", 2) +
                "\rA.DAT            1024  ->       518  (-49.41%)" +
                processing("B.DAT", 3) + no_change_line("B.DAT") +
                processing("C.DAT", 3) +
                "\rC.DAT            1025  ->        10  (-99.02%)" + "\n",
            run.out);
  expected["A.DAT"] = a_now;
  expected["C.DAT"] = c_now;
  expected["VESKOR00.CHG"] =
      sealed(change_file(a_now, {{KEEP_FULL}, {REPLACE_FULL, 512}}), a_now, &a);
  expected["VESKOR02.CHG"] = sealed(
      change_file(c_now, {{KEEP_FULL}, {KEEP_FULL}, {header(1, 1, 0), 1024}}),
      c_now, &c);
  expected["VESKOR00.RES"] = talvo_test::results_file_of(a, {a_now});
  expected["VESKOR02.RES"] = talvo_test::results_file_of(c, {c_now});
  EXPECT_EQ(expected, files_in(dir.path()));
}

TEST(ExtractorFailure, NameNotInRegister) {
  TempDir dir;
  register_file(dir, "DATA.DBF", pattern_bytes(700, 41));
  dir.write("OTHER.DAT", pattern_bytes(600, 42));
  dir.write("VESKOR00.CHG", "earlier");
  Files before = files_in(dir.path());

  RunResult run = extract(dir, "OTHER.DAT");

  EXPECT_EQ(2, run.status);
  EXPECT_EQ(BANNER + "\n", run.out);
  EXPECT_EQ(
      "\nError: 'OTHER.DAT' is not present in the Register."
      "\nHint : Add the file to the Register using TALVO01 program.",
      run.err);
  EXPECT_EQ(before, files_in(dir.path()));
}

// A second TALVO02 from the snapshot an earlier change file was made from
// warns after the result line, whether that change file is still there or
// not, and still writes the new one, whose seal names what the earlier ones
// make; after TALVO01 took the next snapshot, it does not.
TEST(ExtractorRound, ASecondChangeFileFromTheSameSnapshotIsWarnedOf) {
  TempDir dir;
  const std::string old_bytes = pattern_bytes(1300, 61);
  register_file(dir, "DATA.DBF", old_bytes);
  const std::string once = changed_at(old_bytes, 100);
  const std::string twice = changed_at(once, 900);
  const std::string thrice = changed_at(twice, 1250);
  const std::string after_snapshot = changed_at(thrice, 20);
  const std::string warning =
      "\nHint : A change file was made from this same snapshot of 'DATA.DBF' "
      "before; this one also fits a copy that took it. TALVO01 must follow "
      "every TALVO02.";
  struct Step {
    const char* title;
    std::string bytes;
    bool snapshot_first;  // TALVO01 before TALVO02
    bool moved_away;      // the earlier change file is taken away first
    std::string err;
    std::vector<std::string> earlier;  // the results the seal names
  };
  const Step steps[] = {
      {"first change file", once, false, false, "", {}},
      {"second from the same snapshot", twice, false, false, warning, {once}},
      {"third, the earlier change file moved away",
       thrice,
       false,
       true,
       warning,
       {once, twice}},
      {"after the next snapshot", after_snapshot, true, false, "", {}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.title);
    if (step.snapshot_first) {
      ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                           {"DATA.DBF"})
                       .status);
      EXPECT_FALSE(dir.exists("VESKOR00.RES")) << "a new list";
    }
    if (step.moved_away) fs::remove(dir / "VESKOR00.CHG");
    const std::string snapshot = dir.read("DATA.DBF");
    dir.write("DATA.DBF", step.bytes);
    RunResult run = extract(dir, "DATA.DBF");
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(step.err, run.err);
    EXPECT_EQ('\n', run.out.back());
    // The change file of this run is in place, whatever the warning said.
    const std::string& base = step.snapshot_first ? snapshot : old_bytes;
    std::vector<Record> records;
    for (std::size_t at = 0; at < step.bytes.size(); at += 512) {
      const std::size_t length =
          std::min<std::size_t>(512, step.bytes.size() - at);
      const bool same = base.compare(at, length, step.bytes, at, length) == 0;
      records.push_back(
          {header(same ? 3 : 2, static_cast<unsigned>(length & 0xFF),
                  static_cast<unsigned>(length >> 8)),
           at});
    }
    const std::string change = change_file(step.bytes, records);
    EXPECT_EQ(step.earlier.empty()
                  ? sealed(change, step.bytes, &base)
                  : talvo_test::sealed_after(change, step.bytes, base, false,
                                             step.earlier),
              dir.read("VESKOR00.CHG"));
    std::vector<std::string> results = step.earlier;
    results.push_back(step.bytes);
    EXPECT_EQ(talvo_test::results_file_of(base, results),
              dir.read("VESKOR00.RES"));
  }
}

const std::string EARLIER_MUST_NOT_TRAVEL =
    "\nHint : 'VESKOR00.CHG' is the change file of an earlier run: it must "
    "not travel.";

// A file or check file that does not open skips that file alone, and its
// change file from an earlier run stays as it was, named as one that must
// not travel; a directory under that name is no change file, and is not
// named. A missing check file says which program runs on which side, or,
// beside the digest file (which never travels), that it was lost here.
TEST(ExtractorFailure, FileOrCheckFileMissing) {
  struct MissingCase {
    std::vector<const char*> missing;
    const char* error;
  };
  const MissingCase cases[] = {
      {{"A.DAT"}, "\nError: Cannot open file 'A.DAT'."},
      {{"VESKOR00.CHK"},
       "\nError: Cannot open file 'VESKOR00.CHK'."
       "\nHint : 'VESKOR00.CHK' is the CHK file for 'A.DAT'."
       "\nHint : 'VESKOR00.SUM' is here, so this is the side where the file "
       "is changed and its check file was lost: copy 'A.DAT' whole to the "
       "other side, then take a new snapshot here with TALVO01."},
      {{"VESKOR00.CHK", "VESKOR00.SUM"},
       "\nError: Cannot open file 'VESKOR00.CHK'."
       "\nHint : 'VESKOR00.CHK' is the CHK file for 'A.DAT'."
       "\nHint : TALVO01 takes the snapshot on this side; on the side where "
       "the copy lives, TALVO03 is the program to run."},
  };
  for (const MissingCase& c : cases) {
    for (const char* argument : {"A.DAT", "ALL"}) {
      for (const char* under_its_name : {"", "a file", "a directory"}) {
        const bool earlier = std::string(under_its_name) == "a file";
        SCOPED_TRACE(std::string(c.missing.back()) + " missing, " + argument +
                     ", " + under_its_name + " under the change file's name");
        TempDir dir;
        const std::string b = pattern_bytes(1024, 52);
        register_file(dir, "A.DAT", pattern_bytes(800, 51));
        register_file(dir, "B.DAT", b);
        for (const char* missing : c.missing) fs::remove(dir / missing);
        if (earlier) dir.write("VESKOR00.CHG", "earlier change file");
        if (std::string(under_its_name) == "a directory")
          fs::create_directory(dir / "VESKOR00.CHG");
        dir.write("B.DAT", b + "z");
        Files expected = files_in(dir.path());

        RunResult run = extract(dir, argument);

        EXPECT_EQ(2, run.status);
        EXPECT_EQ(c.error + (earlier ? EARLIER_MUST_NOT_TRAVEL : ""), run.err);
        if (argument == std::string("ALL")) {
          EXPECT_EQ(BANNER + processing("B.DAT", 3) +
                        "\rB.DAT            1025  ->        10  (-99.02%)\n",
                    run.out);
          expected["VESKOR01.CHG"] = sealed(
              change_file(b + "z",
                          {{KEEP_FULL}, {KEEP_FULL}, {header(1, 1, 0), 1024}}),
              b + "z", &b);
          expected["VESKOR01.RES"] = talvo_test::results_file_of(b, {b + "z"});
        } else {
          EXPECT_EQ(BANNER + "\n", run.out);
        }
        EXPECT_EQ(expected, files_in(dir.path()));
      }
    }
  }
}

// Remounts a tmpfs read-only for the scope, read-write again at its end.
class ReadOnly {
 public:
  explicit ReadOnly(const fs::path& mount_point) : path_(mount_point) {
    ok_ = mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                nullptr) == 0;
  }
  ~ReadOnly() {
    if (ok_) mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, nullptr);
  }
  ReadOnly(const ReadOnly&) = delete;
  ReadOnly& operator=(const ReadOnly&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

// Root passes every permission check, so a read-only file system stands in
// for a directory where nothing can be created: said before any file is
// read.
TEST(ExtractorFailure, ChangeFileCannotBeCreated) {
  for (const char* argument : {"ALL", "B.DAT"}) {
    SCOPED_TRACE(argument);
    talvo_test::SmallDisk disk(1 << 20);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    TempDir dir(disk.path());
    const std::string a = pattern_bytes(1024, 61);
    const std::string b = pattern_bytes(1024, 62);
    register_file(dir, "A.DAT", a);
    register_file(dir, "B.DAT", b);
    dir.write("A.DAT", changed_at(a, 5));
    dir.write("B.DAT", changed_at(b, 5));
    dir.write("VESKOR01.CHG", "earlier change file");
    Files before = files_in(dir.path());
    ReadOnly read_only(disk.path());
    if (!read_only.ok()) GTEST_SKIP() << "cannot remount the tmpfs read-only";

    RunResult run = extract(dir, argument);

    EXPECT_EQ(1, run.status);
    EXPECT_EQ(BANNER, run.out);
    EXPECT_EQ(
        "\nError: This run cannot write its files: the file system of this "
        "folder is mounted read-only.\n",
        run.err);
    EXPECT_EQ(before, files_in(dir.path()));
  }
}

// A read-only change file of an earlier run is refused as writing it in
// place would be, although the new one is written beside it and renamed.
TEST(ExtractorFailure, ReadOnlyChangeFileIsNotReplaced) {
  const std::string unavailable =
      talvo_test::unprivileged_unavailable(talvo_test::talvo02());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const std::string a = pattern_bytes(1024, 63);
  register_file(dir, "A.DAT", a);
  dir.write("A.DAT", changed_at(a, 5));
  dir.write("VESKOR00.CHG", "earlier change file");
  fs::permissions(dir / "VESKOR00.CHG", fs::perms::owner_read |
                                            fs::perms::group_read |
                                            fs::perms::others_read);
  Files before = files_in(dir.path());
  // Root's lock file is root's to write; the other user's run makes its own.
  fs::remove(dir / talvo_test::LOCK_FILE);

  RunResult run = talvo_test::run_unprivileged(talvo_test::talvo02(),
                                               dir.path(), {"A.DAT"});

  EXPECT_EQ(1, run.status);
  EXPECT_EQ(BANNER, run.out);
  EXPECT_EQ(
      "\nError: Cannot create/open file 'VESKOR00.CHG'.\nHint : There is no "
      "permission to write 'VESKOR00.CHG'.\n",
      run.err);
  EXPECT_EQ(before, files_in(dir.path()));
}

// The register, check, digest and change files are written beside their old
// ones and renamed over them: a file kept at 0600 keeps its working files at
// 0600 (the register its own mode, the others the file's), not the mode a
// new file gets.
TEST(ExtractorFailure, ReplacedWorkingFilesKeepTheirMode) {
  TempDir dir;
  const std::string a = pattern_bytes(1024, 64);
  register_file(dir, "A.DAT", a);
  dir.write("A.DAT", changed_at(a, 700));
  dir.write("VESKOR00.CHG", "earlier change file");
  // Bare LF, which a save turns into CR LF: so it shows the register was
  // written again.
  dir.write("VESKOR.REG", "A.DAT       VESKOR00\nFFFFFFFF\n");
  const char* names[] = {"A.DAT", "VESKOR.REG", "VESKOR00.CHK", "VESKOR00.SUM",
                         "VESKOR00.CHG"};
  for (const char* name : names)
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  const Files before = files_in(dir.path());

  // A new file would get 0644.
  const mode_t saved = ::umask(022);
  RunResult extracted = extract(dir, "A.DAT");
  RunResult registered =
      talvo_test::run_program(talvo_test::talvo01(), dir.path(), {"A.DAT"});
  ::umask(saved);

  ASSERT_EQ(0, extracted.status) << extracted.err;
  ASSERT_EQ(0, registered.status) << registered.err;
  for (const char* name : names) {
    if (std::string(name) != "A.DAT") {
      EXPECT_NE(before.at(name), dir.read(name)) << name << " was not replaced";
    }
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(dir / name).permissions())
        << name;
  }
}

// What TALVO02 says after the result line of a file whose check file
// VESKORnn.CHK has no digest file beside it.
std::string no_digest_file_hint(const std::string& name, int slot) {
  char check_name[16];
  std::snprintf(check_name, sizeof check_name, "VESKOR%02d.SUM", slot);
  return "\nHint : '" + name + "' has no digest file '" + check_name +
         "': its blocks were compared by length and CRC alone, which can miss "
         "a changed block. TALVO01 renews the digest file.";
}

// Entries from a register made elsewhere must not reach outside the
// current directory: refused one by one, nothing touched, the run goes on.
TEST(ExtractorMended, RegisterEntryWithSlashIsRefused) {
  TempDir outer;
  fs::create_directory(outer / "work");
  fs::create_directory(outer / "work" / "SUB");
  const fs::path work = outer / "work";
  const std::string good = pattern_bytes(1024, 71);
  std::string good_check;
  {
    TempDir scratch;
    register_file(scratch, "GOOD.DAT", good);
    good_check = scratch.read("VESKOR00.CHK");
  }
  auto put = [](const fs::path& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  put(work / "VESKOR.REG",
      "SUB/DATA.DBFVESKOR00\r\n"
      "DATA.DBF    ../CHK01\r\n"
      "GOOD.DAT    VESKOR02\r\n"
      "FFFFFFFF\r\n");
  const std::string old_check(good_check.substr(0, 4));
  put(work / "SUB" / "DATA.DBF", pattern_bytes(700, 72));
  put(work / "DATA.DBF", pattern_bytes(700, 73));
  put(work / "VESKOR00.CHK", old_check);
  put(work / "VESKOR00.CHG", "earlier change file");
  put(outer / "CHK01.CHK", old_check);
  put(work / "VESKOR02.CHK", good_check);
  const std::string good_now = changed_at(good, 600);
  put(work / "GOOD.DAT", good_now);
  const Files work_before = files_in(work);
  const Files sub_before = files_in(work / "SUB");
  const Files outer_before = files_in(outer.path());

  const std::string refused0 =
      "\nError: Register entry 'SUB/DATA.DBF' with check name 'VESKOR00' is "
      "refused: its "
      "files must lie in the current directory.";
  const std::string refused1 =
      "\nError: Register entry 'DATA.DBF' with check name '../CHK01' is "
      "refused: its "
      "files must lie in the current directory.";
  {
    SCOPED_TRACE("single name");
    RunResult run =
        talvo_test::run_program(talvo_test::talvo02(), work, {"SUB/DATA.DBF"});
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(BANNER + "\n", run.out);
    // Refused as typed, before the register is asked.
    EXPECT_EQ("\nError: 'SUB/DATA.DBF' is not a file of the current folder." +
                  talvo_test::path_hint("TALVO02"),
              run.err);
    EXPECT_EQ(work_before, files_in(work));
  }
  {
    SCOPED_TRACE("ALL");
    RunResult run =
        talvo_test::run_program(talvo_test::talvo02(), work, {"ALL"});
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(BANNER + processing("GOOD.DAT", 2) +
                  "\rGOOD.DAT         1024  ->       518  (-49.41%)\n",
              run.out);
    EXPECT_EQ(refused0 + refused1 + no_digest_file_hint("GOOD.DAT", 2),
              run.err);
    Files work_after = work_before;
    // A check file without its digest file: the seal names the snapshot by
    // its records.
    work_after["VESKOR02.CHG"] = talvo_test::sealed_after(
        change_file(good_now, {{KEEP_FULL}, {REPLACE_FULL, 512}}), good_now,
        good, true);
    work_after["VESKOR02.RES"] = talvo_test::results_file_of(good, {good_now});
    EXPECT_EQ(work_after, files_in(work));
  }
  EXPECT_EQ(sub_before, files_in(work / "SUB"));
  EXPECT_EQ(outer_before, files_in(outer.path()));
}

// What a failed run says about the change file: the unfinished one is gone,
// and one of an earlier run, complete, is kept.
std::string failure_message(const std::string& what, bool earlier) {
  return "\nError: " + what +
         (earlier ? "; the change file 'VESKOR00.CHG' of an earlier run is "
                    "left as it was.\n"
                  : "; no change file 'VESKOR00.CHG' is left.\n");
}

// A directory under the registered name or the check file's is refused for
// that file, nothing touched, and an ALL run goes on with the next file.
TEST(ExtractorMended, DirectoryIsRefused) {
  for (const char* in_place_of : {"A.DAT", "VESKOR00.CHK"}) {
    for (const char* argument : {"A.DAT", "ALL"}) {
      SCOPED_TRACE(std::string(in_place_of) + ", " + argument);
      TempDir dir;
      register_file(dir, "A.DAT", pattern_bytes(1300, 81));
      const std::string b = pattern_bytes(1024, 82);
      register_file(dir, "B.DAT", b);
      dir.write("B.DAT", changed_at(b, 3));
      fs::remove(dir / in_place_of);
      fs::create_directory(dir / in_place_of);
      dir.write("VESKOR00.CHG", "earlier change file");
      Files expected = files_in(dir.path());
      // What B.DAT's own run leaves, in a directory without the directory.
      TempDir alone;
      for (const char* name : {"B.DAT", "VESKOR01.CHK", "VESKOR01.SUM"})
        alone.write(name, dir.read(name));
      alone.write("VESKOR.REG", dir.read("VESKOR.REG"));
      ASSERT_EQ(0, extract(alone, "B.DAT").status);

      RunResult run = extract(dir, argument);

      EXPECT_EQ(2, run.status);
      const bool all = std::string(argument) == "ALL";
      EXPECT_EQ(BANNER +
                    (all ? processing("B.DAT", 2) +
                               "\rB.DAT            1024  ->       518  "
                               "(-49.41%)"
                         : "") +
                    "\n",
                run.out);
      EXPECT_EQ("\nError: '" + std::string(in_place_of) +
                    "' is not a regular file." + EARLIER_MUST_NOT_TRAVEL,
                run.err);
      if (all) {
        expected["VESKOR01.CHG"] = alone.read("VESKOR01.CHG");
        expected["VESKOR01.RES"] = alone.read("VESKOR01.RES");
      }
      EXPECT_EQ(expected, files_in(dir.path()));
    }
  }
}

// A read of the registered file fails (the fault layer's third read; without
// a digest file only the check file is read before it, its bytes and its
// end): no partial change file remains, one of an earlier run stays, and an
// ALL run stops there.
TEST(ExtractorMended, FileReadFailure) {
  for (const char* argument : {"A.DAT", "ALL"}) {
    for (bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(argument) + (earlier ? ", earlier CHG" : ""));
      TempDir dir;
      register_file(dir, "A.DAT", pattern_bytes(1300, 81));
      const std::string b = pattern_bytes(1024, 82);
      register_file(dir, "B.DAT", b);
      dir.write("B.DAT", changed_at(b, 3));
      fs::remove(dir / "VESKOR00.SUM");
      if (earlier) dir.write("VESKOR00.CHG", "earlier change file");
      const Files expected = files_in(dir.path());

      RunResult run =
          talvo_test::run_with_fault(talvo_test::faulty_talvo02(), dir.path(),
                                     {argument}, "read_handle:3");

      EXPECT_EQ(1, run.status);
      EXPECT_EQ(BANNER + processing("A.DAT", 0), run.out);
      EXPECT_EQ(failure_message("Cannot read file 'A.DAT'", earlier), run.err);
      EXPECT_EQ(expected, files_in(dir.path()));
    }
  }
}

// A read of the check file fails (the fault layer's): in the block loop, or,
// for an empty file, at the final read that looks for lost blocks. Without a
// digest file, the check file is read once to its end before, for the seal,
// and the file itself first in the loop, where it has bytes.
TEST(ExtractorMended, CheckFileReadFailure) {
  const std::string contents[] = {pattern_bytes(1000, 91), ""};
  for (const std::string& bytes : contents) {
    SCOPED_TRACE(std::to_string(bytes.size()) + " bytes");
    TempDir dir;
    register_file(dir, "DATA.DBF", bytes);
    fs::remove(dir / "VESKOR00.SUM");
    dir.write("VESKOR00.CHG", "earlier change file");
    // The earlier change file is complete and stays.
    const Files expected = files_in(dir.path());

    RunResult run = talvo_test::run_with_fault(
        talvo_test::faulty_talvo02(), dir.path(), {"DATA.DBF"},
        bytes.empty() ? "read_handle:2" : "read_handle:4");

    EXPECT_EQ(1, run.status);
    EXPECT_EQ(BANNER + processing("DATA.DBF", bytes.empty() ? 0 : 1), run.out);
    EXPECT_EQ("\nError: 0 in reading CHK file.\n", run.err);
    EXPECT_EQ(expected, files_in(dir.path()));
  }
}

// The file and its check file fit on the disk, the change file does not: the
// run ends, no partial change file or temporary remains, and a change file of
// an earlier run stays. Small enough to fail only when the change file is
// written out at the end, and large enough to fail while the file is still
// being read.
TEST(ExtractorMended, ChangeFileWriteFailsOnFullDisk) {
  struct DiskCase {
    std::size_t disk;
    std::size_t file;
  };
  const DiskCase cases[] = {{64 * 1024, 40 * 1024}, {400 * 1024, 300 * 1024}};
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.file) + " bytes on a disk of " +
                 std::to_string(c.disk));
    talvo_test::SmallDisk disk(c.disk);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    TempDir dir(disk.path());
    register_file(dir, "DATA.DBF", pattern_bytes(c.file, 101));
    // Every block differs, so the change file is a little larger than the file.
    dir.write("DATA.DBF", pattern_bytes(c.file, 102));
    const bool earlier = c.file > 100 * 1024;
    if (earlier) dir.write("VESKOR00.CHG", "earlier change file");
    const Files expected = files_in(dir.path());

    RunResult run = extract(dir, "DATA.DBF");

    EXPECT_EQ(1, run.status);
    const std::string line = processing("DATA.DBF", 0);
    EXPECT_EQ(BANNER + line, run.out.substr(0, BANNER.size() + line.size()));
    // How many marks show depends on when the disk fills; never a result line.
    EXPECT_EQ(std::string::npos, run.out.find('\r'));
    EXPECT_EQ(
        failure_message("Cannot write the changes of 'DATA.DBF'", earlier),
        run.err);
    EXPECT_EQ(expected, files_in(dir.path()));
  }
}

// A check file cut by 1 to 3 bytes: the cut record counts as a changed block,
// or, read after the last block, as a lost one.
TEST(ExtractorMended, CheckFileCutShort) {
  const std::string bytes = pattern_bytes(1300, 111);
  for (std::size_t cut = 1; cut <= 3; ++cut) {
    for (bool shrunk : {false, true}) {
      SCOPED_TRACE("cut by " + std::to_string(cut) +
                   (shrunk ? ", file cut to 1024" : ""));
      TempDir dir;
      register_file(dir, "DATA.DBF", bytes);
      const std::string check = dir.read("VESKOR00.CHK").substr(0, 12 - cut);
      dir.write("VESKOR00.CHK", check);
      const std::string now = shrunk ? bytes.substr(0, 1024) : bytes;
      dir.write("DATA.DBF", now);
      Files expected = files_in(dir.path());

      RunResult run = extract(dir, "DATA.DBF");

      const std::string change =
          shrunk
              ? change_file(now, {{KEEP_FULL}, {KEEP_FULL}, {END}})
              : change_file(
                    now,
                    {{KEEP_FULL}, {KEEP_FULL}, {header(2, 0x14, 0x01), 1024}});
      EXPECT_EQ(0, run.status);
      EXPECT_EQ(
          "\nHint : 'VESKOR00.SUM' does not belong to 'VESKOR00.CHK': the "
          "blocks of 'DATA.DBF' were compared by length and CRC alone. "
          "TALVO01 renews both.",
          run.err);
      EXPECT_EQ(
          BANNER + processing("DATA.DBF", blocks_of(now)) +
              result_line("DATA.DBF", static_cast<std::int64_t>(now.size()),
                          static_cast<std::int64_t>(change.size())) +
              "\n",
          run.out);
      // The digest file no longer matches the cut check file, whose records
      // describe no contents: the seal names no snapshot.
      expected["VESKOR00.CHG"] = sealed(change, now, nullptr);
      expected["VESKOR00.RES"] = talvo_test::results_file_beside(check, {now});
      EXPECT_EQ(expected, files_in(dir.path()));
    }
  }
}

// Runs of 256 blocks are compared against the stored records at once where
// the check file covers them: where it ends inside a run, on a record's
// boundary or inside a record, the run goes block by block, with the same
// records. A block changed in each run shows that nothing is skipped.
TEST(ExtractorMended, CheckFileEndingInsideARunOfBlocks) {
  const std::string bytes = pattern_bytes(700 * 512 + 100, 112);
  const std::string now = changed_at(
      changed_at(changed_at(bytes, 10 * 512), 300 * 512 + 7), 600 * 512 + 9);
  struct Case {
    const char* what;
    std::size_t records;  // whole stored records kept
    std::size_t extra;    // bytes of the next one
  };
  const Case cases[] = {{"every record", 701, 0},
                        {"the first run's records", 256, 0},
                        {"records into the second run", 300, 0},
                        {"records into the second run and a cut one", 299, 3},
                        {"no record", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    register_file(dir, "DATA.DBF", bytes);
    if (c.records < 701)
      dir.write("VESKOR00.CHK",
                dir.read("VESKOR00.CHK").substr(0, 4 * c.records + c.extra));
    dir.write("DATA.DBF", now);
    Files expected = files_in(dir.path());

    RunResult run = extract(dir, "DATA.DBF");

    std::vector<Record> records;
    for (std::size_t i = 0; i < 701; ++i) {
      const std::string full = i == 700 ? header(0, 100, 0) : KEEP_FULL;
      auto with_kind = [&](unsigned kind) {
        std::string h = full;
        h[0] = static_cast<char>(kind);
        return Record{h, i * 512};
      };
      const bool changed = i == 10 || i == 300 || i == 600;
      if (i < c.records)
        records.push_back(with_kind(changed ? 2 : 3));
      else if (i == c.records && c.extra > 0)
        records.push_back(with_kind(2));
      else
        records.push_back(with_kind(1));
    }
    const std::string change = change_file(now, records);
    EXPECT_EQ(0, run.status);
    // A cut check file no longer has its digest file.
    EXPECT_EQ(c.records < 701
                  ? "\nHint : 'VESKOR00.SUM' does not belong to "
                    "'VESKOR00.CHK': the blocks of 'DATA.DBF' were compared "
                    "by length and CRC alone. TALVO01 renews both."
                  : "",
              run.err);
    EXPECT_EQ(BANNER + processing("DATA.DBF", blocks_of(now)) +
                  result_line("DATA.DBF", static_cast<std::int64_t>(now.size()),
                              static_cast<std::int64_t>(change.size())) +
                  "\n",
              run.out);
    // Only the whole check file keeps its digest file; one cut between
    // records describes the blocks before the cut, and one cut inside a
    // record none.
    const std::string described = bytes.substr(0, c.records * 512);
    expected["VESKOR00.CHG"] =
        c.records == 701 ? sealed(change, now, &bytes)
        : c.extra == 0 ? talvo_test::sealed_after(change, now, described, true)
                       : sealed(change, now, nullptr);
    expected["VESKOR00.RES"] =
        talvo_test::results_file_beside(dir.read("VESKOR00.CHK"), {now});
    EXPECT_EQ(expected, files_in(dir.path()));
  }
}

}  // namespace
