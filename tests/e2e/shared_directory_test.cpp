#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include "tests/support/fault_sweep.h"
#include "tests/support/harness.h"

// A directory that others can write: whatever they put under a name the
// programs use (a symbolic link to a file elsewhere, a FIFO, a device), no
// file outside the directory is read into a change file or written, nothing
// hangs, two runs at once lose nothing, and a file that changes while it is
// read gives no snapshot.
namespace {

namespace fs = std::filesystem;
using talvo_test::banner;
using talvo_test::Files;
using talvo_test::files_in;
using talvo_test::pattern_bytes;
using talvo_test::processing;
using talvo_test::register_bytes;
using talvo_test::RunResult;
using talvo_test::same_files;
using talvo_test::TempDir;

constexpr auto TIME_LIMIT = std::chrono::seconds(20);

// What lies under a name, without following a link: its kind, and a link's
// target.
std::string kind_of(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return "absent";
  if (S_ISLNK(status.st_mode))
    return "link to " + fs::read_symlink(path).string();
  if (S_ISFIFO(status.st_mode)) return "FIFO";
  if (S_ISCHR(status.st_mode))
    return "device " + std::to_string(major(status.st_rdev)) + "," +
           std::to_string(minor(status.st_rdev));
  if (S_ISDIR(status.st_mode)) return "directory";
  return "regular";
}

unsigned mode_of(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

constexpr char ACCESS_ACL[] = "system.posix_acl_access";

// The access ACL under a name, as the kernel gives it, without following a
// link; empty where there is none.
std::string acl_of(const fs::path& path) {
  char bytes[4096];
  ssize_t n = ::lgetxattr(path.c_str(), ACCESS_ACL, bytes, sizeof bytes);
  return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : "";
}

// An access ACL as the kernel takes it: a version, then per entry its tag,
// permissions and id, low byte first. Entries in the kernel's order.
struct AclEntry {
  unsigned tag;
  unsigned perm;
  unsigned id;
};
constexpr unsigned USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, MASK = 0x10,
                   OTHER = 0x20, NO_ID = 0xFFFFFFFF;
std::string acl_bytes(const std::vector<AclEntry>& entries) {
  std::string out = {2, 0, 0, 0};
  for (const AclEntry& e : entries)
    for (unsigned v :
         {e.tag & 0xFF, e.tag >> 8, e.perm & 0xFF, e.perm >> 8, e.id & 0xFF,
          (e.id >> 8) & 0xFF, (e.id >> 16) & 0xFF, e.id >> 24})
      out += static_cast<char>(v);
  return out;
}

std::string owner_of(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return "";
  return std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
}

// Every file directly in dir: its bytes (through a link, where it is one),
// its kind, owner, group, mode and access ACL, for comparing before and
// after a run with same_files.
Files snapshot(const fs::path& dir) {
  Files seen;
  Files bytes = files_in(dir);
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == talvo_test::LOCK_FILE && entry.is_regular_file()) continue;
    std::string& line = seen[name];
    line = kind_of(entry.path()) + ", owner " + owner_of(entry.path()) +
           ", mode " + std::to_string(mode_of(entry.path()));
    const std::string acl = acl_of(entry.path());
    if (!acl.empty()) line += ", ACL of " + std::to_string(acl.size());
    if (bytes.count(name) != 0) line += ", bytes " + bytes[name];
    if (!acl.empty()) line += ", ACL " + acl;
  }
  return seen;
}

// The test directory "side" inside a parent that holds a secret, owner-only
// file the programs must never read or write.
struct SharedSide {
  TempDir parent;
  fs::path dir;
  fs::path secret;

  SharedSide() : dir(parent / "side"), secret(parent / "SECRET.BIN") {
    fs::create_directory(dir);
    parent.write("SECRET.BIN", "secret bytes, owner only");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  }
  void write(const std::string& name, const std::string& bytes) const {
    std::FILE* file = std::fopen((dir / name).c_str(), "wb");
    ASSERT_NE(nullptr, file) << name;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
};

enum class Kind { link, fifo, null_device, zero_device, directory };

struct KindCase {
  Kind kind;
  const char* title;
};
constexpr KindCase KINDS[] = {{Kind::link, "a link to a file outside"},
                              {Kind::fifo, "a FIFO"},
                              {Kind::null_device, "a null device"},
                              {Kind::zero_device, "a zero device"},
                              {Kind::directory, "a directory"}};

// Puts the hostile thing under name, in place of what is there. Empty, or
// why it cannot be made here.
std::string plant(const SharedSide& side, const std::string& name, Kind kind) {
  const fs::path path = side.dir / name;
  std::error_code ignored;
  fs::remove(path, ignored);
  int made = 0;
  switch (kind) {
    case Kind::link:
      made = ::symlink(side.secret.c_str(), path.c_str());
      break;
    case Kind::fifo:
      made = ::mkfifo(path.c_str(), 0666);
      break;
    case Kind::null_device:
      made = ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3));
      break;
    case Kind::zero_device:
      made = ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 5));
      break;
    case Kind::directory:
      made = ::mkdir(path.c_str(), 0755);
      break;
  }
  return made == 0 ? "" : "cannot make it: " + std::string(strerror(errno));
}

const char* program_of(int number) {
  return number == 1   ? talvo_test::talvo01()
         : number == 2 ? talvo_test::talvo02()
                       : talvo_test::talvo03();
}

// DATA.BIN registered as VESKOR00, as each program finds it: TALVO01 with
// an earlier check file, TALVO02 with the file changed since its check
// file, TALVO03 with the old contents and a change file.
void set_up_for(const SharedSide& side, int program) {
  const std::string old_bytes = pattern_bytes(1300, 201);
  const std::string new_bytes = old_bytes.substr(0, 700) + "changed";
  TempDir scratch;
  scratch.write("DATA.BIN", old_bytes);
  talvo_test::run_program(talvo_test::talvo01(), scratch.path(), {"DATA.BIN"});
  scratch.write("DATA.BIN", new_bytes);
  talvo_test::run_program(talvo_test::talvo02(), scratch.path(), {"DATA.BIN"});
  side.write("VESKOR.REG", scratch.read("VESKOR.REG"));
  if (program == 1) {
    side.write("DATA.BIN", new_bytes);
    side.write("VESKOR00.CHK", "an earlier check file");
  } else if (program == 2) {
    side.write("DATA.BIN", new_bytes);
    side.write("VESKOR00.CHK", scratch.read("VESKOR00.CHK"));
    side.write("VESKOR00.SUM", scratch.read("VESKOR00.SUM"));
  } else {
    side.write("DATA.BIN", old_bytes);
    side.write("VESKOR00.CHG", scratch.read("VESKOR00.CHG"));
  }
}

std::string refused(const std::string& name) {
  return "\nError: '" + name + "' is not a regular file.";
}

struct PlaceCase {
  int program;
  const char* name;
  int status;
  std::string err;
  bool any_err;    // err is only a name the message holds
  bool temporary;  // a name the program clears and makes anew
};

// A file the run would write in place of another thing cannot take its
// place: the run stops before it starts the file, as for any file that
// cannot be created.
std::string cannot_create(const std::string& name) {
  return "\nError: Cannot create/open file '" + name + "'.\n";
}

std::vector<PlaceCase> place_cases() {
  const std::string register_refused =
      "\nError: 'VESKOR.REG' is not a regular file.\n";
  const std::string lock_refused =
      "\nError: 'VESKOR.LCK' is not a regular file.\n";
  return {
      {1, "VESKOR.LCK", 1, lock_refused, false, false},
      {2, "VESKOR.LCK", 1, lock_refused, false, false},
      {3, "VESKOR.LCK", 1, lock_refused, false, false},
      {1, "DATA.BIN", 2, refused("DATA.BIN"), false, false},
      {1, "VESKOR.REG", 1, register_refused, false, false},
      {1, "VESKOR00.CHK", 1, cannot_create("VESKOR00.CHK"), false, false},
      {1, ".VESKOR00.CHK", 0, "", false, true},
      {1, "VESKOR00.SUM", 1, cannot_create("VESKOR00.SUM"), false, false},
      {1, ".VESKOR00.SUM", 0, "", false, true},
      {1, ".VESKOR.REG", 0, "", false, true},
      {2, "DATA.BIN", 2, refused("DATA.BIN"), false, false},
      {2, "VESKOR.REG", 1, register_refused, false, false},
      {2, "VESKOR00.CHK", 2, refused("VESKOR00.CHK"), false, false},
      {2, "VESKOR00.CHG", 1, cannot_create("VESKOR00.CHG"), false, false},
      {2, "VESKOR00.SUM", 2, refused("VESKOR00.SUM"), false, false},
      {2, ".VESKOR00.CHG", 0, "", false, true},
      {2, "VESKOR00.RES", 2, refused("VESKOR00.RES"), false, false},
      {2, ".VESKOR00.RES", 0, "", false, true},
      {3, "DATA.BIN", 2, refused("DATA.BIN"), false, false},
      {3, "VESKOR.REG", 1, register_refused, false, false},
      {3, "VESKOR00.CHG", 2, refused("VESKOR00.CHG"), false, false},
      // An old file in the way is refused as any existing old file is.
      {3, "VESKOR00.OLD", 2, "VESKOR00.OLD", true, false},
      {3, "VESKOR00.NEW", 0, "", false, true},
  };
}

// Each hostile thing in each place, for each program: the run ends in time,
// the thing is refused by name (or, as a temporary, cleared and made anew),
// it stays as it was, and nothing outside the directory changes.
TEST(HostileSetUps, NothingOutsideIsReadOrWrittenAndNothingHangs) {
  for (const PlaceCase& place : place_cases()) {
    for (const KindCase& kind : KINDS) {
      SCOPED_TRACE("TALVO0" + std::to_string(place.program) + ", " +
                   kind.title + " as " + place.name);
      SharedSide side;
      set_up_for(side, place.program);
      const std::string why = plant(side, place.name, kind.kind);
      if (!why.empty()) {
        std::printf("skipped %s as %s: %s\n", kind.title, place.name,
                    why.c_str());
        continue;
      }
      const auto outside_before = snapshot(side.parent.path());
      const auto inside_before = snapshot(side.dir);
      const std::string planted = kind_of(side.dir / place.name);

      RunResult run = talvo_test::run_program_killed_after(
          program_of(place.program), side.dir, {"DATA.BIN"}, TIME_LIMIT);

      ASSERT_EQ(0, run.signal) << "did not end in time; stderr " << run.err;
      EXPECT_TRUE(same_files(outside_before, snapshot(side.parent.path())));
      // A directory is never removed: where the run needs its name for a
      // temporary, that file is refused.
      if (place.temporary && kind.kind == Kind::directory) {
        EXPECT_EQ(2, run.status);
        EXPECT_NE(std::string::npos,
                  run.err.find("\nError: '" + std::string(place.name) +
                               "' is not a regular file."))
            << run.err;
        EXPECT_EQ("directory", kind_of(side.dir / place.name));
        continue;
      }
      EXPECT_EQ(place.status, run.status);
      if (place.any_err)
        EXPECT_NE(std::string::npos, run.err.find(place.err)) << run.err;
      else
        EXPECT_EQ(place.err, run.err);
      EXPECT_TRUE(same_files(outside_before, snapshot(side.parent.path())));
      if (place.temporary) {
        EXPECT_EQ("regular", kind_of(side.dir / "DATA.BIN"));
        continue;
      }
      EXPECT_EQ(planted, kind_of(side.dir / place.name));
      // A refused file leaves the directory as it was.
      EXPECT_TRUE(same_files(inside_before, snapshot(side.dir)));
    }
  }
}

// A link planted under a name the run uses, at each of the run's file
// operations in turn (so also between TALVO03 moving the file aside and
// writing it anew): the file outside is never read into a change file or
// written.
TEST(HostileSetUps, LinkPlantedAtEveryOperationReachesNothingOutside) {
  struct Target {
    talvo_test::Tool tool;
    int program;
    std::vector<std::string> names;
  };
  const Target targets[] = {
      {talvo_test::Tool::creator,
       1,
       {"VESKOR00.CHK", ".VESKOR00.CHK", ".VESKOR00.SUM"}},
      {talvo_test::Tool::extractor,
       2,
       {"DATA.BIN", "VESKOR00.SUM", "VESKOR00.CHG", ".VESKOR00.CHG"}},
      {talvo_test::Tool::applier,
       3,
       {"DATA.BIN", "VESKOR00.OLD", "VESKOR00.NEW"}},
  };
  for (const Target& target : targets) {
    SharedSide clean_side;
    set_up_for(clean_side, target.program);
    talvo_test::Scenario scenario{"",
                                  target.tool,
                                  files_in(clean_side.dir),
                                  {"DATA.BIN"},
                                  {{"DATA.BIN", "VESKOR00"}}};
    const talvo_test::CleanRun clean = talvo_test::clean_run(scenario);
    ASSERT_FALSE(clean.operations.empty());
    for (const std::string& name : target.names) {
      for (std::size_t n = 1; n <= clean.operations.size(); ++n) {
        SCOPED_TRACE("TALVO0" + std::to_string(target.program) + ", " + name +
                     " planted at operation " + std::to_string(n) + " (" +
                     clean.operations[n - 1] + ")");
        SharedSide side;
        talvo_test::put_files(side.dir, scenario.before);
        const auto outside_before = snapshot(side.parent.path());
        std::vector<std::string> words{
            "TALVO_FAIL=any:" + std::to_string(n) + ":plant",
            "TALVO_PLANT=" + name + "=" + side.secret.string(),
            talvo_test::faulty_program(target.tool), "DATA.BIN"};
        RunResult run = talvo_test::run_program_killed_after(
            "/usr/bin/env", side.dir, words, TIME_LIMIT);
        ASSERT_EQ(0, run.signal) << run.err;
        EXPECT_TRUE(same_files(outside_before, snapshot(side.parent.path())));
        const Files now = files_in(side.dir);
        for (const auto& [file, bytes] : now) {
          // A link still planted is the planter's; what the run wrote is not.
          if (kind_of(side.dir / file) != "regular") continue;
          EXPECT_EQ(std::string::npos, bytes.find("secret bytes"))
              << file << " holds the outside file";
        }
      }
    }
  }
}

// The faulty build's program of that number.
const char* faulty_program_of(int number) {
  return number == 1   ? talvo_test::faulty_talvo01()
         : number == 2 ? talvo_test::faulty_talvo02()
                       : talvo_test::faulty_talvo03();
}

// Runs the faulty build's program in dir with the settings (TALVO_FCHMOD=eio,
// ...) in its environment; as nobody where unprivileged.
RunResult run_faulty(const std::vector<std::string>& settings,
                     const char* program, const fs::path& dir,
                     const std::string& argument, bool unprivileged = false) {
  std::vector<std::string> words = settings;
  words.push_back(program);
  words.push_back(argument);
  return unprivileged ? talvo_test::run_unprivileged("/usr/bin/env", dir, words)
                      : talvo_test::run_program("/usr/bin/env", dir, words);
}

// Nobody may read the changes or the check of a file who may not read the
// file: they take its permission bits, with the owner's read and write. So
// too on a file system without ACLs.
TEST(WorkingFileModes, FollowTheFileTheyDescribe) {
  // A new file would get 0644.
  const mode_t saved = ::umask(022);
  struct ModeCase {
    unsigned file;
    unsigned working;
  };
  const ModeCase cases[] = {
      {0600, 0600}, {0640, 0640}, {0644, 0644}, {0444, 0644}, {0755, 0644}};
  for (bool acls : {true, false})
    for (const ModeCase& c : cases) {
      SCOPED_TRACE("file mode " + std::to_string(c.file) +
                   (acls ? "" : ", no ACLs"));
      auto run_one = [&](int program, const TempDir& dir) {
        if (acls)
          return talvo_test::run_program(program_of(program), dir.path(),
                                         {"DATA.BIN"});
        return run_faulty({"TALVO_XATTR=eopnotsupp"},
                          faulty_program_of(program), dir.path(), "DATA.BIN");
      };
      TempDir dir;
      const std::string bytes = pattern_bytes(1300, 211);
      dir.write("DATA.BIN", bytes);
      fs::permissions(dir / "DATA.BIN", static_cast<fs::perms>(c.file));
      // A wide earlier check file must not keep its bits either.
      dir.write("VESKOR00.CHK", "earlier");
      fs::permissions(dir / "VESKOR00.CHK", static_cast<fs::perms>(0666));
      dir.write("VESKOR.REG", register_bytes({{"DATA.BIN", "VESKOR00"}}));
      ASSERT_EQ(0, run_one(1, dir).status);
      EXPECT_EQ(c.working, mode_of(dir / "VESKOR00.CHK"));
      EXPECT_EQ(c.working, mode_of(dir / "VESKOR00.SUM"));
      fs::permissions(dir / "DATA.BIN", fs::perms::owner_write,
                      fs::perm_options::add);
      dir.write("DATA.BIN", bytes + "grown");
      fs::permissions(dir / "DATA.BIN", static_cast<fs::perms>(c.file));
      RunResult run = run_one(2, dir);
      ASSERT_EQ(0, run.status) << run.err;
      EXPECT_EQ(c.working, mode_of(dir / "VESKOR00.CHG"));
    }
  ::umask(saved);
}

// Makes, with the programs, the register and change file that take TOOL.BIN
// from old_bytes to new_bytes, and puts them in to.
void carry_change(const std::string& old_bytes, const std::string& new_bytes,
                  const TempDir& to) {
  TempDir office;
  office.write("TOOL.BIN", old_bytes);
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), office.path(),
                                       {"TOOL.BIN"})
                   .status);
  office.write("TOOL.BIN", new_bytes);
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo02(), office.path(),
                                       {"TOOL.BIN"})
                   .status);
  to.write("VESKOR.REG", office.read("VESKOR.REG"));
  to.write("VESKOR00.CHG", office.read("VESKOR00.CHG"));
}

// Root applies a change to another user's set-user-ID file: the rebuilt
// file keeps that owner, group and mode, so no one gains a set-user-ID file
// of root's with bytes from a change file.
TEST(WorkingFileModes, RebuiltFileKeepsAnotherUsersOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own another's file";
  TempDir two;
  const std::string old_bytes = pattern_bytes(1300, 221);
  const std::string new_bytes = old_bytes.substr(0, 900) + "changed";
  two.write("TOOL.BIN", old_bytes);
  carry_change(old_bytes, new_bytes, two);
  ASSERT_EQ(0, ::chown((two / "TOOL.BIN").c_str(), 65534, 65534));
  ASSERT_EQ(0, ::chmod((two / "TOOL.BIN").c_str(), 04755));

  RunResult run =
      talvo_test::run_program(talvo_test::talvo03(), two.path(), {"TOOL.BIN"});

  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ(new_bytes, two.read("TOOL.BIN"));
  struct stat status;
  ASSERT_EQ(0, ::lstat((two / "TOOL.BIN").c_str(), &status));
  EXPECT_EQ(65534u, status.st_uid);
  EXPECT_EQ(65534u, status.st_gid);
  EXPECT_EQ(04755u, status.st_mode & 07777);
}

// The group of a file that is none of the caller's: gid 1, where the system
// has it.
bool other_group_exists() { return ::getgrgid(1) != nullptr; }

// Check, digest and change files, and the register's new version, take the
// group of the file they describe (of the register they replace) with its
// bits; where the user who runs the program may not give that group, the
// group gets nothing, rather than the bits going to the user's own group.
TEST(WorkingFileModes, TakeTheFilesGroupOrGiveTheGroupNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files a group";
  if (!other_group_exists()) GTEST_SKIP() << "no group with id 1 here";
  struct Case {
    const char* who;
    bool other_user;
    unsigned group_after;  // of the working files and the register
    unsigned mode_after;
  };
  for (const Case& c : {Case{"root", false, 1, 0640},
                        Case{"a user outside the group", true, 65534, 0600}}) {
    SCOPED_TRACE(c.who);
    if (c.other_user) {
      const std::string unavailable =
          talvo_test::unprivileged_unavailable(talvo_test::talvo01());
      if (!unavailable.empty()) {
        std::printf("skipped %s: %s\n", c.who, unavailable.c_str());
        continue;
      }
    }
    const unsigned uid = c.other_user ? 65534 : 0;
    auto run = [&](const char* program, const TempDir& dir) {
      return c.other_user
                 ? talvo_test::run_unprivileged(program, dir.path(),
                                                {"DATA.BIN"})
                 : talvo_test::run_program(program, dir.path(), {"DATA.BIN"});
    };
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const std::string bytes = pattern_bytes(1300, 212);
    dir.write("DATA.BIN", bytes);
    dir.write("VESKOR.REG", register_bytes({{"DATA.BIN", "VESKOR00"}}));
    for (const char* name : {"DATA.BIN", "VESKOR.REG"}) {
      ASSERT_EQ(0, ::chown((dir / name).c_str(), uid, 1));
      ASSERT_EQ(0, ::chmod((dir / name).c_str(), 0640));
    }
    ASSERT_EQ(0, run(talvo_test::talvo01(), dir).status);
    ASSERT_EQ(0, ::chmod((dir / "DATA.BIN").c_str(), 0600));
    dir.write("DATA.BIN", bytes + "grown");
    ASSERT_EQ(0, ::chmod((dir / "DATA.BIN").c_str(), 0640));
    RunResult extracted = run(talvo_test::talvo02(), dir);
    ASSERT_EQ(0, extracted.status) << extracted.err;
    const std::string expected =
        std::to_string(uid) + ":" + std::to_string(c.group_after);
    for (const char* name :
         {"VESKOR.REG", "VESKOR00.CHK", "VESKOR00.SUM", "VESKOR00.CHG"}) {
      EXPECT_EQ(expected, owner_of(dir / name)) << name;
      EXPECT_EQ(c.mode_after, mode_of(dir / name)) << name;
    }
  }
}

// Sets an access ACL on the file; false where the file system takes none.
bool set_acl(const fs::path& path, const std::string& acl) {
  return ::setxattr(path.c_str(), ACCESS_ACL, acl.data(), acl.size(), 0) == 0;
}

// A file readable through one ACL entry only (another user; its group has
// nothing, the mask gives read): its check, digest and change files let the
// same users read them (the owner with read and write), and the file rebuilt
// by TALVO03 has the same owner, group, mode and ACL, and its other extended
// attributes, as cp -a would keep them.
TEST(WorkingFileModes, TheFilesAclIsKept) {
  const std::string acl = acl_bytes({{USER_OBJ, 4, NO_ID},
                                     {USER, 4, 65534},
                                     {GROUP_OBJ, 0, NO_ID},
                                     {MASK, 4, NO_ID},
                                     {OTHER, 0, NO_ID}});
  const std::string working_acl = acl_bytes({{USER_OBJ, 6, NO_ID},
                                             {USER, 4, 65534},
                                             {GROUP_OBJ, 0, NO_ID},
                                             {MASK, 4, NO_ID},
                                             {OTHER, 0, NO_ID}});
  const std::string old_bytes = pattern_bytes(1300, 213);
  const std::string new_bytes = old_bytes.substr(0, 900) + "changed";
  TempDir one;
  one.write("TOOL.BIN", old_bytes);
  if (!set_acl(one / "TOOL.BIN", acl))
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  ASSERT_EQ(0440u, mode_of(one / "TOOL.BIN"));
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), one.path(),
                                       {"TOOL.BIN"})
                   .status);
  ASSERT_EQ(0, ::chmod((one / "TOOL.BIN").c_str(), 0640));
  one.write("TOOL.BIN", new_bytes);
  ASSERT_TRUE(set_acl(one / "TOOL.BIN", acl));
  RunResult extracted =
      talvo_test::run_program(talvo_test::talvo02(), one.path(), {"TOOL.BIN"});
  ASSERT_EQ(0, extracted.status) << extracted.err;
  for (const char* name : {"VESKOR00.CHK", "VESKOR00.SUM", "VESKOR00.CHG"}) {
    EXPECT_EQ(working_acl, acl_of(one / name)) << name;
    EXPECT_EQ(0640u, mode_of(one / name)) << name;
    EXPECT_EQ(owner_of(one / "TOOL.BIN"), owner_of(one / name)) << name;
  }

  TempDir two;
  two.write("TOOL.BIN", old_bytes);
  two.write("VESKOR.REG", one.read("VESKOR.REG"));
  two.write("VESKOR00.CHG", one.read("VESKOR00.CHG"));
  ASSERT_TRUE(set_acl(two / "TOOL.BIN", acl));
  const bool labelled = ::setxattr((two / "TOOL.BIN").c_str(), "user.origin",
                                   "office", 6, 0) == 0;
  // A value and a list of names longer than the first size asked for.
  const std::string long_note(1500, 'n');
  const bool noted =
      labelled && ::setxattr((two / "TOOL.BIN").c_str(), "user.note",
                             long_note.data(), long_note.size(), 0) == 0;
  std::vector<std::string> tags;
  for (int i = 0; noted && i < 30; ++i) {
    std::string tag = "user.tag_of_a_rather_long_name_" + std::to_string(i);
    if (::setxattr((two / "TOOL.BIN").c_str(), tag.c_str(), "t", 1, 0) != 0)
      break;
    tags.push_back(tag);
  }
  const std::string before = snapshot(two.path())["TOOL.BIN"];

  RunResult run =
      talvo_test::run_program(talvo_test::talvo03(), two.path(), {"TOOL.BIN"});

  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ(new_bytes, two.read("TOOL.BIN"));
  std::string expected = before;
  expected.replace(expected.find(", bytes ") + 8, old_bytes.size(), new_bytes);
  EXPECT_EQ(expected, snapshot(two.path())["TOOL.BIN"]);
  EXPECT_EQ(acl, acl_of(two / "TOOL.BIN"));
  if (labelled) {
    char label[16] = {};
    EXPECT_EQ(6, ::getxattr((two / "TOOL.BIN").c_str(), "user.origin", label,
                            sizeof label));
    EXPECT_STREQ("office", label);
  }
  if (noted) {
    std::string note(long_note.size() + 1, '\0');
    EXPECT_EQ(static_cast<ssize_t>(long_note.size()),
              ::getxattr((two / "TOOL.BIN").c_str(), "user.note", note.data(),
                         note.size()));
    EXPECT_EQ(long_note, note.substr(0, long_note.size()));
  }
  for (const std::string& tag : tags) {
    char value[4] = {};
    EXPECT_EQ(1, ::getxattr((two / "TOOL.BIN").c_str(), tag.c_str(), value,
                            sizeof value))
        << tag;
  }
}

// A round on TOOL.BIN: TALVO01 on its old contents and TALVO02 on its new
// ones in the folder one, TALVO03 on the old contents in the folder two.
// ready(dir) gives the file its mode, ACL or owner before each program reads
// it; run(program, dir) runs program 1, 2 or 3. false where a run failed.
struct AccessRound {
  std::string old_bytes;
  std::string new_bytes;
  TempDir one;
  TempDir two;
  // The files made for TOOL.BIN, and the file rebuilt.
  std::vector<fs::path> made() const {
    return {one / "VESKOR00.CHK", one / "VESKOR00.SUM", one / "VESKOR00.CHG",
            two / "TOOL.BIN"};
  }
};
bool walk(AccessRound& round, const std::function<void(const TempDir&)>& ready,
          const std::function<RunResult(int, const TempDir&)>& run) {
  auto step = [&](int program, const TempDir& dir, const std::string& bytes) {
    dir.write("TOOL.BIN", bytes);
    ready(dir);
    RunResult r = run(program, dir);
    EXPECT_EQ(0, r.status) << "TALVO0" << program << ": " << r.err;
    return r.status == 0;
  };
  if (!step(1, round.one, round.old_bytes) ||
      !step(2, round.one, round.new_bytes))
    return false;
  round.two.write("VESKOR.REG", round.one.read("VESKOR.REG"));
  round.two.write("VESKOR00.CHG", round.one.read("VESKOR00.CHG"));
  if (!step(3, round.two, round.old_bytes)) return false;
  EXPECT_EQ(round.new_bytes, round.two.read("TOOL.BIN"));
  return true;
}

// true where a file here takes an access ACL; errno says why not.
bool acls_kept() {
  TempDir probe;
  probe.write("PROBE", "");
  return set_acl(probe / "PROBE", acl_bytes({{USER_OBJ, 6, NO_ID},
                                             {GROUP_OBJ, 4, NO_ID},
                                             {OTHER, 0, NO_ID}}));
}

// An ACL's execute bits, like the file's, stay off its check, digest and
// change files: only the owner gains read and write. The file rebuilt keeps
// the file's ACL as it was.
TEST(WorkingFileModes, TheAclsExecuteBitsStayOffTheWorkingFiles) {
  const std::string acl = acl_bytes({{USER_OBJ, 7, NO_ID},
                                     {USER, 5, 65534},
                                     {GROUP_OBJ, 1, NO_ID},
                                     {MASK, 5, NO_ID},
                                     {OTHER, 1, NO_ID}});
  const std::string working_acl = acl_bytes({{USER_OBJ, 6, NO_ID},
                                             {USER, 4, 65534},
                                             {GROUP_OBJ, 0, NO_ID},
                                             {MASK, 4, NO_ID},
                                             {OTHER, 0, NO_ID}});
  if (!acls_kept()) GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  AccessRound round{pattern_bytes(1300, 214), "changed", {}, {}};
  ASSERT_TRUE(walk(
      round,
      [&](const TempDir& dir) { EXPECT_TRUE(set_acl(dir / "TOOL.BIN", acl)); },
      [&](int program, const TempDir& dir) {
        return talvo_test::run_program(program_of(program), dir.path(),
                                       {"TOOL.BIN"});
      }));
  const std::vector<fs::path> made = round.made();
  for (std::size_t i = 0; i < made.size(); ++i) {
    const bool rebuilt = i + 1 == made.size();
    EXPECT_EQ(rebuilt ? acl : working_acl, acl_of(made[i])) << made[i];
    EXPECT_EQ(rebuilt ? 0751u : 0640u, mode_of(made[i])) << made[i];
  }
}

// A file with an ACL whose ACL cannot be given to the files made for it (a
// failing disk, a file system that refuses it): the working files, and the
// file TALVO03 rebuilds, give the group nothing and have no ACL, rather
// than group bits that would open them to the whole group.
TEST(WorkingFileModes, WhereTheAclCannotBeSetTheGroupGetsNothing) {
  const std::string acl = acl_bytes({{USER_OBJ, 6, NO_ID},
                                     {USER, 4, 65534},
                                     {GROUP_OBJ, 4, NO_ID},
                                     {MASK, 4, NO_ID},
                                     {OTHER, 0, NO_ID}});
  if (!acls_kept()) GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  for (const char* how : {"eio", "eopnotsupp"}) {
    SCOPED_TRACE(how);
    AccessRound round{pattern_bytes(1300, 215), "changed", {}, {}};
    ASSERT_TRUE(walk(
        round,
        [&](const TempDir& dir) {
          EXPECT_TRUE(set_acl(dir / "TOOL.BIN", acl));
        },
        [&](int program, const TempDir& dir) {
          return run_faulty({std::string("TALVO_FSETXATTR=") + how},
                            faulty_program_of(program), dir.path(), "TOOL.BIN");
        }));
    for (const fs::path& path : round.made()) {
      EXPECT_EQ("", acl_of(path)) << path;
      EXPECT_EQ(0600u, mode_of(path)) << path;
    }
  }
}

// A user outside a file's group (its own file, in group 1) cannot give that
// group to the files made for it: they then get neither the group's bits nor
// the file's ACL, which would give the group's rights to the user's own
// group; nor does the file TALVO03 rebuilds.
TEST(WorkingFileModes, WhereTheGroupCannotBeGivenNeitherIsTheAcl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files a group";
  if (!other_group_exists()) GTEST_SKIP() << "no group with id 1 here";
  const std::string unavailable =
      talvo_test::unprivileged_unavailable(talvo_test::talvo01());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const std::string acl = acl_bytes({{USER_OBJ, 6, NO_ID},
                                     {USER, 4, 0},
                                     {GROUP_OBJ, 4, NO_ID},
                                     {MASK, 4, NO_ID},
                                     {OTHER, 0, NO_ID}});
  if (!acls_kept()) GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  AccessRound round{pattern_bytes(1300, 216), "changed", {}, {}};
  ASSERT_TRUE(walk(
      round,
      [&](const TempDir& dir) {
        fs::permissions(dir.path(), fs::perms::all);
        EXPECT_EQ(0, ::chown((dir / "TOOL.BIN").c_str(), 65534, 1));
        EXPECT_TRUE(set_acl(dir / "TOOL.BIN", acl)) << std::strerror(errno);
      },
      [&](int program, const TempDir& dir) {
        return talvo_test::run_unprivileged(program_of(program), dir.path(),
                                            {"TOOL.BIN"});
      }));
  for (const fs::path& path : round.made()) {
    EXPECT_EQ("", acl_of(path)) << path;
    EXPECT_EQ(0600u, mode_of(path)) << path;
    EXPECT_EQ("65534:65534", owner_of(path)) << path;
  }
}

// A folder whose default ACL lets another user read what is made in it: the
// working files of a file only its owner may read, and the file TALVO03
// rebuilds, take the file's access, not the folder's.
TEST(WorkingFileModes, AFoldersDefaultAclStaysOffAPrivateFilesFiles) {
  const std::string default_acl = acl_bytes({{USER_OBJ, 7, NO_ID},
                                             {USER, 6, 65534},
                                             {GROUP_OBJ, 5, NO_ID},
                                             {MASK, 7, NO_ID},
                                             {OTHER, 5, NO_ID}});
  TempDir probe;
  if (::setxattr(probe.path().c_str(), "system.posix_acl_default",
                 default_acl.data(), default_acl.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  AccessRound round{pattern_bytes(1300, 217), "changed", {}, {}};
  ASSERT_TRUE(walk(
      round,
      [&](const TempDir& dir) {
        // The file made before the folder had its default.
        EXPECT_EQ(0, ::chmod((dir / "TOOL.BIN").c_str(), 0600));
        EXPECT_EQ(0, ::setxattr(dir.path().c_str(), "system.posix_acl_default",
                                default_acl.data(), default_acl.size(), 0));
      },
      [&](int program, const TempDir& dir) {
        return talvo_test::run_program(program_of(program), dir.path(),
                                       {"TOOL.BIN"});
      }));
  for (const fs::path& path : round.made()) {
    EXPECT_EQ("", acl_of(path)) << path;
    EXPECT_EQ(0600u, mode_of(path)) << path;
  }
}

// A member of a file's group applies a change to root's set-group-ID file
// in the team's folder: the rebuilt file is the member's, still in the
// team, without the set-group-ID bit that would give root's file's powers
// to the member's bytes.
TEST(WorkingFileModes, SetGroupIdGoesWhereTheOwnerCannotBeKept) {
  talvo_test::TestUsers users("g", 1);
  if (!users.ok()) GTEST_SKIP() << users.why();
  TempDir dir;
  const std::string old_bytes = pattern_bytes(1300, 228);
  const std::string new_bytes = old_bytes.substr(0, 900) + "changed";
  carry_change(old_bytes, new_bytes, dir);
  dir.write("TOOL.BIN", old_bytes);
  ASSERT_EQ(0, ::chown(dir.path().c_str(), 0, users.gid()));
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0775));
  ASSERT_EQ(0, ::chown((dir / "TOOL.BIN").c_str(), 0, users.gid()));
  ASSERT_EQ(0, ::chmod((dir / "TOOL.BIN").c_str(), 02775));

  RunResult run = users.run(0, talvo_test::talvo03(), dir.path(), {"TOOL.BIN"});

  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ(new_bytes, dir.read("TOOL.BIN"));
  EXPECT_EQ(std::to_string(users.uid(0)) + ":" + std::to_string(users.gid()),
            owner_of(dir / "TOOL.BIN"));
  EXPECT_EQ(0775u, mode_of(dir / "TOOL.BIN"));
}

// Where no mode can be set (FUSE, FAT), the files made for a file only its
// owner may read keep the mode they were made with: the owner's alone, as
// they are until their bits are set on any file system.
TEST(WorkingFileModes, APrivateFilesFilesArePrivateFromTheStart) {
  const mode_t saved = ::umask(022);
  AccessRound round{pattern_bytes(1300, 218), "changed", {}, {}};
  EXPECT_TRUE(walk(
      round,
      [&](const TempDir& dir) {
        EXPECT_EQ(0, ::chmod((dir / "TOOL.BIN").c_str(), 0600));
      },
      [&](int program, const TempDir& dir) {
        return run_faulty({"TALVO_FCHMOD=enosys"}, faulty_program_of(program),
                          dir.path(), "TOOL.BIN");
      }));
  for (const fs::path& path : round.made())
    EXPECT_EQ(0600u, mode_of(path)) << path;
  ::umask(saved);
}

// A mode that cannot be set for a failure of the disk (EIO, not a file
// system without modes) stops the run: the files made for the file would
// be open to whoever the mask lets in. Everything stays as it was.
TEST(WorkingFileModes, AModeThatCannotBeSetStopsTheRun) {
  const std::string cannot_create = "\nError: Cannot create/open file '";
  const struct {
    int program;
    std::string err;
  } cases[] = {
      {1, cannot_create + "VESKOR00.CHK'.\n"},
      {2, cannot_create + "VESKOR00.CHG'.\n"},
      {3,
       "\nError: 'VESKOR00.CHG' cannot be applied to 'DATA.BIN': its "
       "permissions cannot be kept. The file is left as it was.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("TALVO0" + std::to_string(c.program));
    SharedSide side;
    set_up_for(side, c.program);
    const Files before = snapshot(side.dir);
    RunResult run =
        run_faulty({"TALVO_FCHMOD=eio"}, faulty_program_of(c.program), side.dir,
                   "DATA.BIN");
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(c.err, run.err);
    EXPECT_TRUE(same_files(before, snapshot(side.dir)));
  }
}

// An ordinary user applies a change to root's set-user-ID, set-group-ID
// file in a folder the user may write: either the file is refused and stays
// as it was, or it is rebuilt as the user's own without the set-ID bits and
// without the group's access, root's group being none of the user's.
// Never does it keep them with bytes from the change file.
TEST(WorkingFileModes, SetIdBitsGoWhereTheOwnerCannotBeKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
  const std::string unavailable =
      talvo_test::unprivileged_unavailable(talvo_test::talvo03());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempDir two;
  const std::string old_bytes = pattern_bytes(1300, 225);
  const std::string new_bytes = old_bytes.substr(0, 900) + "changed";
  fs::permissions(two.path(), fs::perms::all);
  carry_change(old_bytes, new_bytes, two);
  two.write("TOOL.BIN", old_bytes);
  ASSERT_EQ(0, ::chmod((two / "TOOL.BIN").c_str(), 06755));

  RunResult run = talvo_test::run_unprivileged(talvo_test::talvo03(),
                                               two.path(), {"TOOL.BIN"});

  EXPECT_EQ(0, run.signal);
  struct stat status;
  ASSERT_EQ(0, ::lstat((two / "TOOL.BIN").c_str(), &status));
  const std::string now = two.read("TOOL.BIN");
  if (now == old_bytes) {
    EXPECT_NE("", run.err);
    EXPECT_EQ(0u, status.st_uid);
    EXPECT_EQ(06755u, status.st_mode & 07777);
  } else {
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(new_bytes, now);
    EXPECT_NE(0u, status.st_uid);
    // Nor does the user's group get what root's had.
    EXPECT_EQ(0705u, status.st_mode & 07777);
  }
}

// In a folder that everybody may write but where only the owner of a file
// may rename or remove its names (1777, like /tmp), an ordinary user's
// TALVO03 on root's file it may write could make the old file but neither
// replace the file nor remove the old file again: it is refused before
// anything is made, and a second run says the same.
TEST(WorkingFileModes, AnotherUsersFileInAStickyFolderIsRefusedUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
  const std::string unavailable =
      talvo_test::unprivileged_unavailable(talvo_test::talvo03());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempDir two;
  const std::string old_bytes = pattern_bytes(1300, 226);
  carry_change(old_bytes, old_bytes.substr(0, 900) + "changed", two);
  two.write("TOOL.BIN", old_bytes);
  fs::permissions(two / "TOOL.BIN", static_cast<fs::perms>(0666));
  fs::permissions(two.path(), static_cast<fs::perms>(01777));
  const Files before = files_in(two.path());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    RunResult run = talvo_test::run_unprivileged(talvo_test::talvo03(),
                                                 two.path(), {"TOOL.BIN"});
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(
        "\nError: 'VESKOR00.CHG' cannot be applied to 'TOOL.BIN': only its "
        "owner may replace it in this folder. The file is left as it was.",
        run.err);
    Files now = files_in(two.path());
    now.erase("VESKOR.LCK");
    EXPECT_EQ(before, now);
  }
}

// In a sticky folder another user has put files of their own under every
// temporary name the programs use, writable by all: the programs cannot
// remove them, and must not write into them. Each run refuses (saying so,
// its files as they were) or goes around them; their bytes stay.
TEST(Temporaries, AnotherUsersFilesUnderTheirNamesAreNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the planted files";
  const std::string unavailable =
      talvo_test::unprivileged_unavailable(talvo_test::talvo01());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const std::vector<std::string> planted = {
      ".VESKOR.REG",    ".VESKOR00.CHK",    ".VESKOR00.SUM",
      ".VESKOR00.CHG",  "VESKOR00.NEW",     ".TOOL.BIN",
      "VESKOR.REG.tmp", "VESKOR00.CHK.tmp", "TOOL.BIN.tmp"};
  const std::string old_bytes = pattern_bytes(1300, 227);
  const std::string new_bytes = old_bytes.substr(0, 900) + "changed";
  for (int program : {1, 2, 3}) {
    SCOPED_TRACE("TALVO0" + std::to_string(program));
    TempDir dir;
    dir.write("TOOL.BIN", old_bytes);
    if (program == 2) {
      ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                           {"TOOL.BIN"})
                       .status);
      dir.write("TOOL.BIN", new_bytes);
    }
    if (program == 3) carry_change(old_bytes, new_bytes, dir);
    fs::remove(dir / "VESKOR.LCK");
    for (const auto& [name, bytes] : files_in(dir.path()))
      ASSERT_EQ(0, ::chown((dir / name).c_str(), 65534, 65534)) << name;
    const Files before = files_in(dir.path());
    for (const std::string& name : planted) {
      dir.write(name, "another user's " + name);
      fs::permissions(dir / name, static_cast<fs::perms>(0666));
    }
    fs::permissions(dir.path(), static_cast<fs::perms>(01777));

    RunResult run = talvo_test::run_unprivileged(program_of(program),
                                                 dir.path(), {"TOOL.BIN"});

    Files now = files_in(dir.path());
    now.erase("VESKOR.LCK");
    for (const std::string& name : planted) {
      EXPECT_EQ("another user's " + name, now[name]) << name;
      struct stat status;
      ASSERT_EQ(0, ::lstat((dir / name).c_str(), &status)) << name;
      EXPECT_EQ(0u, status.st_uid) << name;
      now.erase(name);
    }
    if (run.status != 0) {
      EXPECT_NE(std::string::npos, run.err.find("\nError: ")) << run.err;
      EXPECT_EQ(before, now);
    }
  }
}

// In a sticky folder all may write, another user's file under one of the
// temporary names a run needs, alone: that file is refused with the
// planted-file message naming the owner (status 2), never with the end of
// the run, and every byte in the folder stays.
struct PlantedTemporaryCase {
  int program;
  const char* name;
  const char* err;
  std::size_t marks;  // drawn before the refusal
};
const PlantedTemporaryCase PLANTED_TEMPORARY_CASES[] = {
    {1, ".VESKOR00.CHK",
     "\nError: '.VESKOR00.CHK' is refused: its owner '4242' is neither you "
     "nor the owner of 'TOOL.BIN', and others may put files in this folder.",
     0},
    {1, ".VESKOR00.SUM",
     "\nError: '.VESKOR00.SUM' is refused: its owner '4242' is neither you "
     "nor the owner of 'TOOL.BIN', and others may put files in this folder.",
     0},
    {1, ".VESKOR.REG",
     "\nError: '.VESKOR.REG' is refused: its owner '4242' is neither you nor "
     "the owner of this folder, and others may put files in it.\nHint : "
     "'VESKOR.REG' is left as it was.",
     2},
    {2, ".VESKOR00.CHG",
     "\nError: '.VESKOR00.CHG' is refused: its owner '4242' is neither you "
     "nor the owner of 'TOOL.BIN', and others may put files in this folder.",
     0},
    {2, ".VESKOR00.RES",
     "\nError: '.VESKOR00.RES' is refused: its owner '4242' is neither you "
     "nor the owner of 'TOOL.BIN', and others may put files in this folder.",
     0},
    {3, "VESKOR00.NEW",
     "\nError: 'VESKOR00.NEW' is refused: its owner '4242' is neither you nor "
     "the owner of 'TOOL.BIN', and others may put files in this folder.\nHint "
     ": 'TOOL.BIN' is left as it was.",
     0},
};

TEST(Temporaries, AnotherUsersFileUnderOneNameRefusesThatFileAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the planted files";
  const std::string unavailable =
      talvo_test::unprivileged_unavailable(talvo_test::talvo01());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const std::string old_bytes = pattern_bytes(1300, 229);
  const std::string new_bytes = old_bytes.substr(0, 900) + "changed";
  for (const PlantedTemporaryCase& c : PLANTED_TEMPORARY_CASES) {
    SCOPED_TRACE(std::string("TALVO0") + std::to_string(c.program) + ", " +
                 c.name);
    TempDir dir;
    dir.write("TOOL.BIN", c.program == 3 ? old_bytes : new_bytes);
    if (c.program != 3) {
      ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                           {"TOOL.BIN"})
                       .status);
    }
    if (c.program == 2) dir.write("TOOL.BIN", old_bytes);
    if (c.program == 3) carry_change(old_bytes, new_bytes, dir);
    fs::remove(dir / "VESKOR.LCK");
    for (const auto& [name, bytes] : files_in(dir.path()))
      ASSERT_EQ(0, ::chown((dir / name).c_str(), 65534, 65534)) << name;
    dir.write(c.name, "another user's file");
    ASSERT_EQ(0, ::chown((dir / c.name).c_str(), 4242, 4242));
    fs::permissions(dir / c.name, static_cast<fs::perms>(0666));
    fs::permissions(dir.path(), static_cast<fs::perms>(01777));
    Files before = files_in(dir.path());

    RunResult run = talvo_test::run_unprivileged(program_of(c.program),
                                                 dir.path(), {"TOOL.BIN"});

    EXPECT_EQ(2, run.status);
    const std::string& title = c.program == 1   ? talvo_test::TITLE01
                               : c.program == 2 ? talvo_test::TITLE02
                                                : talvo_test::TITLE03;
    EXPECT_EQ(banner(title) +
                  (c.marks > 0 ? processing("TOOL.BIN", c.marks) : "") + "\n",
              run.out);
    EXPECT_EQ(c.err, run.err);
    Files now = files_in(dir.path());
    now.erase("VESKOR.LCK");
    EXPECT_TRUE(same_files(before, now));
  }
}

// Holds the lock a run takes on dir, as another run would, until it ends.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& dir)
      : fd_(::open((dir / talvo_test::LOCK_FILE).c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLK, &whole) == 0;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

// Two TALVO01 runs at once in one folder, on different files, many times,
// beside one of a name that is not there: both entries are registered, and
// each check file is its own file's. Also
// in a folder its user may write and enter but not read (0333), where the
// folder itself cannot be opened to lock it.
TEST(OneRunPerFolder, TwoRegistrationsAtOnceLoseNothing) {
  const std::string a = pattern_bytes(3000, 231);
  const std::string b = pattern_bytes(2000, 232);
  std::map<std::string, std::string> check_of;
  const std::vector<std::pair<std::string, std::string>> files = {{"A.BIN", a},
                                                                  {"B.BIN", b}};
  for (const auto& [name, bytes] : files) {
    TempDir alone;
    alone.write(name, bytes);
    talvo_test::run_program(talvo_test::talvo01(), alone.path(), {name});
    check_of[name] = alone.read("VESKOR00.CHK");
  }
  for (bool unreadable_folder : {false, true}) {
    const std::string unavailable =
        talvo_test::unprivileged_unavailable(talvo_test::talvo01());
    if (unreadable_folder && (::geteuid() != 0 || !unavailable.empty())) {
      std::printf("skipped the 0333 folder: %s\n",
                  ::geteuid() != 0 ? "needs root to run as another user"
                                   : unavailable.c_str());
      continue;
    }
    auto run = [&](const TempDir& dir, const std::string& name) {
      return unreadable_folder ? talvo_test::run_unprivileged(
                                     talvo_test::talvo01(), dir.path(), {name})
                               : talvo_test::run_program(talvo_test::talvo01(),
                                                         dir.path(), {name});
    };
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(std::string(unreadable_folder ? "0333 folder" : "folder") +
                   ", round " + std::to_string(round));
      TempDir dir;
      dir.write("A.BIN", a);
      dir.write("B.BIN", b);
      if (unreadable_folder)
        fs::permissions(dir.path(), static_cast<fs::perms>(0333));
      RunResult first;
      RunResult second;
      RunResult mistyped;
      std::thread other([&] { second = run(dir, "B.BIN"); });
      // A run that registers nothing removes the lock file it made: the
      // others must still take turns, on one lock file.
      std::thread third([&] { mistyped = run(dir, "MISSING.BIN"); });
      first = run(dir, "A.BIN");
      other.join();
      third.join();
      ASSERT_EQ(0, first.status) << first.err;
      ASSERT_EQ(0, second.status) << second.err;
      ASSERT_EQ(2, mistyped.status) << mistyped.err;
      EXPECT_TRUE(dir.exists(talvo_test::LOCK_FILE));
      const std::string reg = dir.read("VESKOR.REG");
      const bool a_first = reg.rfind("A.BIN", 0) == 0;
      const std::string a_check = a_first ? "VESKOR00" : "VESKOR01";
      const std::string b_check = a_first ? "VESKOR01" : "VESKOR00";
      EXPECT_EQ(a_first
                    ? register_bytes({{"A.BIN", a_check}, {"B.BIN", b_check}})
                    : register_bytes({{"B.BIN", b_check}, {"A.BIN", a_check}}),
                reg);
      EXPECT_EQ(check_of["A.BIN"], dir.read(a_check + ".CHK"));
      EXPECT_EQ(check_of["B.BIN"], dir.read(b_check + ".CHK"));
    }
  }
}

// A run that finds the folder taken says so once and goes on when the other
// run ends.
TEST(OneRunPerFolder, WaitsForTheOtherRunAndSaysSoOnce) {
  TempDir dir;
  dir.write("DATA.BIN", pattern_bytes(700, 241));
  HeldLock held(dir.path());
  ASSERT_TRUE(held.held());
  std::atomic<bool> ended{false};
  RunResult run;
  std::thread waiting([&] {
    run = talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                  {"DATA.BIN"});
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(ended) << "the run did not wait";
  EXPECT_FALSE(dir.exists("VESKOR.REG")) << "the run read on while waiting";
  held.release();
  waiting.join();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("\nWaiting for another run in this folder ...", run.err);
  EXPECT_TRUE(dir.exists("VESKOR00.CHK"));
}

// A run waiting for the folder can still be stopped: SIGTERM ends the wait
// with the interrupt message, and nothing was read or written.
TEST(OneRunPerFolder, AnInterruptEndsTheWait) {
  TempDir dir;
  dir.write("DATA.BIN", pattern_bytes(700, 242));
  HeldLock held(dir.path());
  ASSERT_TRUE(held.held());
  RunResult shell = talvo_test::run_program_killed_after(
      "/bin/sh", dir.path(),
      {"-c",
       "\"$0\" DATA.BIN 2>ERR.TXT & "
       "until grep -q Waiting ERR.TXT; do sleep 0.05; done; "
       "kill -TERM $!; wait $!",
       talvo_test::talvo01()},
      TIME_LIMIT);
  held.release();
  ASSERT_EQ(0, shell.signal)
      << "the wait went on for " << TIME_LIMIT.count() << " s after SIGTERM";
  EXPECT_EQ(1, shell.status);
  EXPECT_EQ(
      "\nWaiting for another run in this folder ...\nError: Interrupted.\n",
      dir.read("ERR.TXT"));
  EXPECT_FALSE(dir.exists("VESKOR.REG"));
  EXPECT_FALSE(dir.exists("VESKOR00.CHK"));
}

// What a user of the machine who may read the folder but not write it gets
// when they try to hold up its runs: the folder locked with flock, and the
// lock file opened for reading to put a shared lock on it.
struct ReaderAttempt {
  bool folder_locked = false;
  bool lock_file_opened = false;
};

// Runs as uid in dir: makes both attempts, reports them on a pipe, and holds
// what it got until release is closed.
class ReaderHoldingOn {
 public:
  ReaderHoldingOn(const fs::path& dir, unsigned uid) {
    int report[2];
    int release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      char got[2] = {0, 0};
      if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 &&
          ::setuid(uid) == 0 && ::chdir(dir.c_str()) == 0) {
        int folder = ::open(".", O_RDONLY | O_DIRECTORY);
        got[0] = folder >= 0 && ::flock(folder, LOCK_EX) == 0;
        int lock = ::open(talvo_test::LOCK_FILE.c_str(), O_RDONLY);
        struct flock shared {};
        shared.l_type = F_RDLCK;
        shared.l_whence = SEEK_SET;
        got[1] = lock >= 0 && ::fcntl(lock, F_SETLK, &shared) == 0;
      }
      if (::write(report[1], got, 2) != 2) ::_exit(1);
      char wait_for_end;
      while (::read(release[0], &wait_for_end, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    char got[2] = {0, 0};
    reported_ = ::read(report[0], got, 2) == 2;
    ::close(report[0]);
    attempt_.folder_locked = got[0] != 0;
    attempt_.lock_file_opened = got[1] != 0;
  }
  ~ReaderHoldingOn() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ReaderHoldingOn(const ReaderHoldingOn&) = delete;
  ReaderHoldingOn& operator=(const ReaderHoldingOn&) = delete;
  bool reported() const { return reported_; }
  const ReaderAttempt& attempt() const { return attempt_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool reported_ = false;
  ReaderAttempt attempt_;
};

// A user who may only read the folder cannot make its owner's runs wait:
// neither a lock on the folder nor on the lock file, which they cannot even
// open, holds them up.
TEST(OneRunPerFolder, AReaderCannotHoldTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  const std::string bytes = pattern_bytes(1300, 243);
  dir.write("DATA.BIN", bytes);
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                       {"DATA.BIN"})
                   .status);
  ReaderHoldingOn reader(dir.path(), 65534);
  ASSERT_TRUE(reader.reported()) << "the other user's process did not start";
  EXPECT_FALSE(reader.attempt().lock_file_opened);

  RunResult run = talvo_test::run_program_killed_after(
      talvo_test::talvo01(), dir.path(), {"DATA.BIN"}, TIME_LIMIT);

  EXPECT_EQ(0, run.signal) << "the run waited for the reader";
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
}

// The lock file: made by the first run, empty, with the bits of those who
// may write in the folder: its owner alone, also the folder's group where
// the group may write, everyone where all may; a later run and every program
// keep it as it is. One left from before with more bits than that is
// narrowed; one with fewer stays.
TEST(OneRunPerFolder, TheLockFileIsForThoseWhoMayWriteTheFolder) {
  struct Case {
    unsigned folder;
    unsigned left;  // the bits of a lock file left from before, or 0
    unsigned lock;
  };
  const Case cases[] = {
      {0755, 0, 0600},     {0700, 0, 0600},     {0775, 0, 0660},
      {02775, 0, 0660},    {0777, 0, 0666},     {01777, 0, 0666},
      {0755, 0644, 0600},  {0755, 0666, 0600},  {0775, 0666, 0660},
      {0775, 0640, 0640},  {01777, 0604, 0604}, {0755, 0400, 0400},
      {0755, 04766, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("folder mode " + std::to_string(c.folder) + ", left " +
                 std::to_string(c.left));
    TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), c.folder));
    dir.write("DATA.BIN", pattern_bytes(700, 244));
    if (c.left != 0) {
      dir.write(talvo_test::LOCK_FILE, "");
      ASSERT_EQ(0, ::chmod((dir / talvo_test::LOCK_FILE).c_str(), c.left));
    }
    for (int program : {1, 2, 3, 1}) {
      RunResult run = talvo_test::run_program(
          program_of(program), dir.path(), {program == 1 ? "DATA.BIN" : "ALL"});
      EXPECT_NE(-1, run.status);
      EXPECT_EQ("regular", kind_of(dir / talvo_test::LOCK_FILE));
      EXPECT_EQ(c.lock, mode_of(dir / talvo_test::LOCK_FILE));
      EXPECT_EQ("", dir.read(talvo_test::LOCK_FILE));
    }
  }
}

// A user who cannot open the lock file for writing (one left from before for
// its owner alone) is told so, with its owner and the way out, and the run
// ends before it reads or writes anything.
TEST(OneRunPerFolder, AUserWhoCannotWriteTheLockFileIsToldSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the lock file";
  const std::string unavailable =
      talvo_test::unprivileged_unavailable(talvo_test::talvo01());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const std::string bytes = pattern_bytes(1300, 245);
  dir.write("DATA.BIN", bytes);
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                       {"DATA.BIN"})
                   .status);
  ASSERT_EQ(0, ::chmod((dir / talvo_test::LOCK_FILE).c_str(), 0600));
  const auto before = snapshot(dir.path());
  for (int program : {1, 2, 3}) {
    SCOPED_TRACE("TALVO0" + std::to_string(program));
    RunResult run = talvo_test::run_unprivileged(program_of(program),
                                                 dir.path(), {"DATA.BIN"});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(
        "\nError: Cannot open file 'VESKOR.LCK' for writing; every run in "
        "this folder must lock it.\nHint : Its owner 'root' may remove it "
        "while no run is going on; the next run makes it anew for all who "
        "may write in this folder.\n",
        run.err);
    EXPECT_TRUE(same_files(before, snapshot(dir.path())));
    EXPECT_EQ(0600u, mode_of(dir / talvo_test::LOCK_FILE));
  }
}

// A lock file left from before that any user may read (0644), which a
// reader holds a shared lock on: its owner's run narrows it, leaves the
// reader's lock behind with the old file and goes on at once; the reader
// cannot open the new one. Another user who may not narrow such a file is
// refused, with its owner named.
TEST(OneRunPerFolder, AReadersLockOnALockFileLeftFromBeforeHoldsNobodyUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string unavailable =
      talvo_test::unprivileged_unavailable(talvo_test::talvo01());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempDir dir;
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  const std::string bytes = pattern_bytes(1300, 246);
  dir.write("DATA.BIN", bytes);
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                       {"DATA.BIN"})
                   .status);
  ASSERT_EQ(0, ::chmod((dir / talvo_test::LOCK_FILE).c_str(), 0644));
  {
    ReaderHoldingOn reader(dir.path(), 65534);
    ASSERT_TRUE(reader.reported()) << "the other user's process did not start";
    ASSERT_TRUE(reader.attempt().lock_file_opened);

    RunResult run = talvo_test::run_program_killed_after(
        talvo_test::talvo01(), dir.path(), {"DATA.BIN"}, TIME_LIMIT);

    EXPECT_EQ(0, run.signal) << "the run waited for the reader";
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_EQ(talvo_test::check_file_of(bytes), dir.read("VESKOR00.CHK"));
    EXPECT_EQ(0600u, mode_of(dir / talvo_test::LOCK_FILE));
  }
  ReaderHoldingOn later(dir.path(), 65534);
  ASSERT_TRUE(later.reported()) << "the other user's process did not start";
  EXPECT_FALSE(later.attempt().lock_file_opened);

  // Root's file, open to all in a folder that only its group (the other
  // user's) may write: not the other user's to narrow.
  ASSERT_EQ(0, ::chown(dir.path().c_str(), 0, 65534));
  fs::permissions(dir.path(), static_cast<fs::perms>(0775));
  ASSERT_EQ(0, ::chmod((dir / talvo_test::LOCK_FILE).c_str(), 0666));
  const auto before = snapshot(dir.path());
  RunResult other = talvo_test::run_unprivileged(talvo_test::talvo02(),
                                                 dir.path(), {"DATA.BIN"});
  EXPECT_EQ(1, other.status);
  EXPECT_EQ(
      "\nError: 'VESKOR.LCK' is refused: users who may not write in this "
      "folder may open it and hold every run up, and only its owner may "
      "narrow its bits.\nHint : Its owner 'root' may remove it while no run "
      "is going on; the next run makes it anew for all who may write in this "
      "folder.\n",
      other.err);
  EXPECT_TRUE(same_files(before, snapshot(dir.path())));
  EXPECT_EQ(0666u, mode_of(dir / talvo_test::LOCK_FILE));
}

// Another process appends to the file or rewrites a byte of it (keeping its
// size) while TALVO01 or TALVO02 reads it, at the first read or after the
// first chunk, also where it puts the modification time back afterwards
// (touch -d, rsync --inplace -t), after a byte rewritten or after cutting the
// file and growing it again to its size, or cut shorter: the file is
// skipped, the previous check file or change file stays, and no more than
// the length at the opening is read; a reader that finds the file shorter
// than it was stops, and soon. Where the file's state cannot be had at the
// end, it may have changed: the same. An entry TALVO01 added for the file
// goes again.
TEST(FileChangedWhileRead, IsSkippedAndKeepsThePreviousFiles) {
  // Three chunks of the reader, so a change can come after bytes were read.
  const std::string bytes = pattern_bytes(3 * 128 * 1024 + 100, 251);
  struct Case {
    const char* how;
    const char* operation;
    bool threads = false;  // the file read by the workers (read_at)
    bool new_entry = false;  // TALVO01 adds the file to the register
  };
  const Case cases[] = {{"append", "read_handle:1"},
                        {"rewrite", "read_handle:1"},
                        {"append", "read_handle:2"},
                        {"rewrite", "read_handle:3"},
                        {"backdate", "read_handle:1"},
                        {"backdate", "read_handle:3"},
                        {"regrow", "read_handle:1"},
                        {"regrow", "read_handle:2"},
                        {"cut", "read_handle:2"},
                        {"append", "read_at:1", true},
                        {"append", "read_at:2", true},
                        {"rewrite", "read_at:3", true},
                        {"cut", "read_at:2", true},
                        {"eio", "file_state:2"},
                        {"eio", "file_state:2", true},
                        {"append", "read_handle:2", false, true},
                        {"eio", "file_state:2", false, true}};
  for (int program : {1, 2}) {
    for (const Case& c : cases) {
      if (c.new_entry && program != 1) continue;
      SCOPED_TRACE("TALVO0" + std::to_string(program) + ", " + c.how + " at " +
                   c.operation + (c.new_entry ? ", a new entry" : ""));
      TempDir dir;
      dir.write("DATA.BIN", bytes);
      dir.write("VESKOR.REG",
                register_bytes(
                    {{c.new_entry ? "OTHER.BIN" : "DATA.BIN", "VESKOR00"}}));
      const std::string check_file =
          c.new_entry ? "VESKOR01.CHK" : "VESKOR00.CHK";
      if (program == 1) {
        dir.write(check_file, "an earlier check file");
      } else {
        ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                             {"DATA.BIN"})
                         .status);
        std::string changed = bytes;
        changed[10] = static_cast<char>(changed[10] ^ 1);
        dir.write("DATA.BIN", changed);
        dir.write("VESKOR00.CHG", "an earlier change file");
        // Without a digest file only the check file is read before the file,
        // in two reads: its bytes, and its end.
        fs::remove(dir / "VESKOR00.SUM");
      }
      std::string operation = c.operation;
      if (program == 2 && operation.rfind("read_handle:", 0) == 0)
        operation = "read_handle:" +
                    std::to_string(std::stoi(operation.substr(12)) + 2);
      // Well in the past, so that any write shows in the modification time.
      struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(
          0, ::utimensat(AT_FDCWD, (dir / "DATA.BIN").c_str(), old_times, 0));
      talvo_test::wait_past_change_time(dir / "DATA.BIN");
      const Files before = files_in(dir.path());
      const auto described = snapshot(dir.path());
      std::vector<std::string> words{
          "TALVO_FAIL=" + operation + ":" + c.how, "TALVO_ALTER=DATA.BIN",
          c.threads ? "TALVO_WORKERS=4" : "TALVO_WORKERS=1",
          program == 1 ? talvo_test::faulty_talvo01()
                       : talvo_test::faulty_talvo02(),
          "DATA.BIN"};
      // A reader that waited for the bytes cut off would never end.
      RunResult run = talvo_test::run_program_killed_after(
          "/usr/bin/env", dir.path(), words, std::chrono::seconds(30));

      // Refused for this file alone.
      EXPECT_EQ(2, run.status);
      const std::size_t blocks = (bytes.size() + 511) / 512;
      const std::string title =
          program == 1 ? talvo_test::TITLE01 : talvo_test::TITLE02;
      // Every block of the length at the opening has its mark (of a file cut
      // shorter, fewer), no more.
      const std::string added =
          c.new_entry ? "\n'DATA.BIN' is added to the Register." : "";
      EXPECT_EQ(0u, run.out.rfind(
                        banner(title) + added + processing("DATA.BIN"), 0));
      if (std::string(c.how) != "cut") {
        EXPECT_NE(std::string::npos, run.out.find(talvo_test::marks(blocks)));
      }
      EXPECT_EQ(std::string::npos, run.out.find(talvo_test::marks(blocks + 1)));
      EXPECT_EQ(program == 1
                    ? "\nError: 'DATA.BIN' changed while it was read; '" +
                          check_file + "' is left as it was" +
                          (c.new_entry ? ", and 'DATA.BIN' is not added to "
                                         "the Register."
                                       : ".")
                    : "\nError: 'DATA.BIN' changed while it was read; the "
                      "change file 'VESKOR00.CHG' of an earlier run is left "
                      "as it was.\nHint : 'VESKOR00.CHG' is the change file "
                      "of an earlier run: it must not travel.",
                run.err);
      Files expected = before;
      expected["DATA.BIN"] = files_in(dir.path())["DATA.BIN"];
      const bool altered = std::string_view(c.how) != "eio";
      EXPECT_EQ(altered, before.at("DATA.BIN") != expected["DATA.BIN"])
          << "DATA.BIN changed while it was read, or not";
      EXPECT_TRUE(same_files(expected, files_in(dir.path())));
      // Owners, groups, modes and ACLs as they were, too.
      auto now = snapshot(dir.path());
      now["DATA.BIN"] = described.at("DATA.BIN");
      EXPECT_TRUE(same_files(described, now));
    }
  }
}

// A register entry that names no file of this directory ("..", ".") is
// refused for itself; an ALL run goes on with the next entry.
TEST(BadEntries, ParentDirectoryEntryIsRefusedAndAllGoesOn) {
  for (int program : {1, 2, 3}) {
    for (const char* name : {"..", "."}) {
      SCOPED_TRACE("TALVO0" + std::to_string(program) + ", " + name);
      SharedSide side;
      set_up_for(side, program);
      const std::string reg =
          register_bytes({{name, "VESKOR01"}, {"DATA.BIN", "VESKOR00"}});
      side.write("VESKOR.REG", reg);
      if (program == 2) side.write("VESKOR01.CHK", "");
      if (program == 3) side.write("VESKOR01.CHG", "");
      const auto outside_before = snapshot(side.parent.path());

      RunResult run = talvo_test::run_program_killed_after(
          program_of(program), side.dir, {"ALL"}, TIME_LIMIT);

      EXPECT_EQ(2, run.status) << run.err;
      EXPECT_EQ(refused(name), run.err);
      EXPECT_NE(std::string::npos, run.out.find(processing("DATA.BIN")));
      EXPECT_TRUE(same_files(outside_before, snapshot(side.parent.path())));
      EXPECT_EQ(reg, files_in(side.dir)["VESKOR.REG"]);
    }
  }
}

// A register that travelled may hold names with control characters, which
// no user typed: each such entry is refused for itself, by name with the
// characters escaped, its files stay as they were, the ALL run goes on with
// the next entry, and no control character reaches the console.
TEST(BadEntries, ControlCharactersAreRefusedAndShownEscaped) {
  const std::string escape_name = "A\033[2JB";
  for (int program : {1, 2, 3}) {
    SCOPED_TRACE("TALVO0" + std::to_string(program));
    SharedSide side;
    set_up_for(side, program);
    const std::string reg = register_bytes({{escape_name, "VESKOR01"},
                                            {"C.BIN", "VESK\177R02"},
                                            {"DATA.BIN", "VESKOR00"}});
    side.write("VESKOR.REG", reg);
    side.write(escape_name, "escape's bytes");
    side.write("C.BIN", "C's bytes");
    for (const char* name :
         {"VESKOR01.CHK", "VESKOR01.CHG", "VESK\177R02.CHK", "VESK\177R02.CHG"})
      side.write(name, "not to be touched");
    const auto before = snapshot(side.dir);
    const std::string refusals =
        "\nError: Register entry 'A\\033[2JB' with check name 'VESKOR01' is "
        "refused: its names hold a control character."
        "\nError: Register entry 'C.BIN' with check name 'VESK\\177R02' is "
        "refused: its names hold a control character.";

    RunResult run = talvo_test::run_program_killed_after(
        program_of(program), side.dir, {"ALL"}, TIME_LIMIT);

    EXPECT_EQ(2, run.status) << run.err;
    EXPECT_EQ(refusals, run.err);
    EXPECT_NE(std::string::npos, run.out.find(processing("DATA.BIN")));
    EXPECT_EQ(std::string::npos, run.out.find('\033'));
    const auto after = snapshot(side.dir);
    for (const auto& [name, line] : before) {
      if (name.rfind("VESKOR00", 0) == 0 || name == "DATA.BIN" ||
          name == "VESKOR.REG")
        continue;
      EXPECT_EQ(line, after.at(name)) << name;
    }
    EXPECT_EQ(reg, files_in(side.dir)["VESKOR.REG"]);

    // Named on its own, the entry is refused the same way; TALVO01 refuses
    // the name before it looks it up.
    RunResult one = talvo_test::run_program_killed_after(
        program_of(program), side.dir, {escape_name}, TIME_LIMIT);
    EXPECT_EQ(2, one.status);
    EXPECT_EQ(program == 1 ? "\nError: 'A\\033[2JB' holds a control "
                             "character and cannot be registered."
                           : refusals.substr(0, refusals.find("\nError", 1)),
              one.err);
    EXPECT_EQ(std::string::npos, one.out.find('\033'));
  }
}

// Gives the file the owner and group; for files the tests put in place as
// a user of the machine would have.
void give(const fs::path& path, unsigned uid, unsigned gid, unsigned mode) {
  ASSERT_EQ(0, ::chown(path.c_str(), uid, gid)) << path;
  ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

// The files of the tool set for DATA.BIN, made elsewhere with the programs:
// a register, the check and digest files of the old contents, and the
// change file that makes the new contents of them.
struct MadeFiles {
  std::string old_bytes;
  std::string new_bytes;
  Files files;  // VESKOR.REG, VESKOR00.CHK, .SUM, .CHG
};
MadeFiles made_files(unsigned seed, const std::string& tail) {
  MadeFiles made;
  made.old_bytes = pattern_bytes(1300, seed);
  made.new_bytes = made.old_bytes.substr(0, 700) + tail;
  TempDir office;
  office.write("DATA.BIN", made.old_bytes);
  talvo_test::run_program(talvo_test::talvo01(), office.path(), {"DATA.BIN"});
  office.write("DATA.BIN", made.new_bytes);
  talvo_test::run_program(talvo_test::talvo02(), office.path(), {"DATA.BIN"});
  made.files = files_in(office.path());
  made.files.erase("DATA.BIN");
  return made;
}

// In a sticky folder all may write (like /tmp), another user cannot touch
// alice's files, but can put files under the names hers would get before
// she has them. Each such file is refused, whoever runs the program, root
// included: a check, digest or change file for its file alone (status 2),
// the register or the lock file for the whole run (status 1). Nothing in
// the folder changes: bytes, owner, group, mode and ACL.
TEST(PlantedFiles, AreRefusedInAStickyFolderAllMayWrite) {
  talvo_test::TestUsers users("p", 2);
  if (!users.ok()) GTEST_SKIP() << users.why();
  const unsigned alice = users.uid(0);
  const unsigned bob = users.uid(1);
  const MadeFiles hers = made_files(261, "her change");
  const MadeFiles his = made_files(262, "his text first");
  struct Case {
    int program;
    const char* planted;
    std::vector<const char*> hers;  // of her files, beside DATA.BIN
    int status;
    bool of_folder;
    // The folder is root's, and so is the planted file: the folder's owner
    // is trusted with the folder's files, not with those of alice's file.
    bool folder_of_root = false;
  };
  const Case cases[] = {
      {3, "VESKOR00.CHG", {"VESKOR.REG"}, 2, false, true},
      {2, "VESKOR00.SUM", {"VESKOR.REG", "VESKOR00.CHK"}, 2, false, true},
      {3, "VESKOR00.CHG", {"VESKOR.REG"}, 2, false},
      {2, "VESKOR00.CHK", {"VESKOR.REG"}, 2, false},
      // Her change file of an earlier round is named as one not to carry.
      {2, "VESKOR00.CHK", {"VESKOR.REG", "VESKOR00.CHG"}, 2, false},
      {2, "VESKOR00.SUM", {"VESKOR.REG", "VESKOR00.CHK"}, 2, false},
      {1, "VESKOR.REG", {}, 1, true},
      {2, "VESKOR.REG", {}, 1, true},
      {3, "VESKOR.REG", {}, 1, true},
      {1, talvo_test::LOCK_FILE.c_str(), {}, 1, true},
      {3, talvo_test::LOCK_FILE.c_str(), {"VESKOR.REG"}, 1, true},
  };
  for (const Case& c : cases) {
    for (bool as_root : {false, true}) {
      if (as_root && c.folder_of_root) continue;
      SCOPED_TRACE(std::string("TALVO0") + std::to_string(c.program) + ", " +
                   c.planted + " planted" +
                   (c.folder_of_root ? " by the folder's owner" : "") +
                   ", run by " + (as_root ? "root" : "alice"));
      const unsigned planter = c.folder_of_root ? 0 : bob;
      TempDir dir;
      give(dir.path(), c.folder_of_root ? 0 : alice, users.gid(), 01777);
      dir.write("DATA.BIN", c.program == 3 ? hers.old_bytes : hers.new_bytes);
      give(dir / "DATA.BIN", alice, users.gid(), 0644);
      for (const char* name : c.hers) {
        dir.write(name, hers.files.at(name));
        give(dir / name, alice, users.gid(), 0644);
      }
      const std::string planted = c.planted;
      dir.write(planted, planted == talvo_test::LOCK_FILE
                             ? std::string()
                             : his.files.at(planted));
      give(dir / planted, planter, users.gid(), 0666);
      const auto before = snapshot(dir.path());

      const char* argument = c.program == 1 ? "DATA.BIN" : "ALL";
      RunResult run =
          as_root
              ? talvo_test::run_program_killed_after(
                    program_of(c.program), dir.path(), {argument}, TIME_LIMIT)
              : users.run(0, program_of(c.program), dir.path(), {argument});

      EXPECT_EQ(0, run.signal) << "the run waited for the planted lock";
      EXPECT_EQ(c.status, run.status);
      const std::string reason =
          "' is refused: its owner '" +
          (c.folder_of_root ? std::string("root") : users.name(1)) +
          "' is neither you nor the owner of " +
          (c.of_folder ? std::string("this folder, and others may put files "
                                     "in it.\n")
                       : std::string("'DATA.BIN', and others may put files in "
                                     "this folder."));
      const bool earlier =
          c.program == 2 &&
          std::find(c.hers.begin(), c.hers.end(),
                    std::string_view("VESKOR00.CHG")) != c.hers.end();
      EXPECT_EQ("\nError: '" + planted + reason +
                    (earlier ? "\nHint : 'VESKOR00.CHG' is the change file of "
                               "an earlier run: it must not travel."
                             : ""),
                run.err);
      EXPECT_TRUE(same_files(before, snapshot(dir.path())));
      EXPECT_EQ(std::to_string(planter) + ":" + std::to_string(users.gid()),
                owner_of(dir / planted));
    }
  }
}

// The same folder with her own files, and with files of the registered
// file's owner that another user runs the programs on: nothing is refused.
TEST(PlantedFiles, OwnFilesAndTheFileOwnersWorkInAStickyFolder) {
  talvo_test::TestUsers users("o", 2);
  if (!users.ok()) GTEST_SKIP() << users.why();
  const unsigned alice = users.uid(0);
  const MadeFiles hers = made_files(263, "her change");
  for (int runner : {0, 1}) {
    SCOPED_TRACE(runner == 0 ? "alice" : "bob, on alice's files");
    TempDir dir;
    give(dir.path(), alice, users.gid(), 01777);
    dir.write("DATA.BIN", hers.new_bytes);
    give(dir / "DATA.BIN", alice, users.gid(), 0666);
    for (const char* name : {"VESKOR.REG", "VESKOR00.CHK", "VESKOR00.SUM"}) {
      dir.write(name, hers.files.at(name));
      give(dir / name, alice, users.gid(), 0644);
    }
    RunResult extracted =
        users.run(runner, talvo_test::talvo02(), dir.path(), {"ALL"});
    EXPECT_EQ(0, extracted.status) << extracted.err;
    EXPECT_EQ(hers.files.at("VESKOR00.CHG"), dir.read("VESKOR00.CHG"));
  }
}

// A team's folder that only its members may write, sticky (1770): what a
// member made is the team's, not planted, and another member extracts from
// it.
TEST(PlantedFiles, ATeamsStickyFolderIsNoFolderAllMayWrite) {
  talvo_test::TestUsers users("s", 2);
  if (!users.ok()) GTEST_SKIP() << users.why();
  const unsigned alice = users.uid(0);
  const MadeFiles hers = made_files(264, "her change");
  TempDir dir;
  give(dir.path(), 0, users.gid(), 01770);
  dir.write("DATA.BIN", hers.new_bytes);
  give(dir / "DATA.BIN", alice, users.gid(), 0660);
  for (const char* name : {"VESKOR.REG", "VESKOR00.CHK", "VESKOR00.SUM"}) {
    dir.write(name, hers.files.at(name));
    give(dir / name, alice, users.gid(), 0660);
  }
  RunResult run = users.run(1, talvo_test::talvo02(), dir.path(), {"ALL"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  EXPECT_EQ(hers.files.at("VESKOR00.CHG"), dir.read("VESKOR00.CHG"));
}

// In her own sticky folder all may write, its owner may replace any file,
// and so may root: TALVO03 rebuilds another user's file there for either.
TEST(PlantedFiles, TheFoldersOwnerAndRootApplyToAnothersFileInIt) {
  talvo_test::TestUsers users("f", 2);
  if (!users.ok()) GTEST_SKIP() << users.why();
  const unsigned alice = users.uid(0);
  const MadeFiles hers = made_files(265, "her change");
  for (bool as_root : {false, true}) {
    SCOPED_TRACE(as_root ? "root" : "the folder's owner");
    TempDir dir;
    give(dir.path(), alice, users.gid(), 01777);
    dir.write("DATA.BIN", hers.old_bytes);
    give(dir / "DATA.BIN", users.uid(1), users.gid(), 0666);
    // The runner's own working files.
    for (const char* name : {"VESKOR.REG", "VESKOR00.CHG"}) {
      dir.write(name, hers.files.at(name));
      give(dir / name, as_root ? 0 : alice, users.gid(), 0644);
    }
    RunResult run =
        as_root ? talvo_test::run_program(talvo_test::talvo03(), dir.path(),
                                          {"DATA.BIN"})
                : users.run(0, talvo_test::talvo03(), dir.path(), {"DATA.BIN"});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(hers.new_bytes, dir.read("DATA.BIN"));
    EXPECT_EQ(hers.old_bytes, dir.read("VESKOR00.OLD"));
  }
}

// The file-creation mask of the tests' process, and so of the programs it
// starts, while it lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : before_(::umask(mask)) {}
  ~Umask() { ::umask(before_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t before_;
};

// A team's folder (group-writable, set-group-ID, not sticky, 2775): two of
// its members, whose files their group may write (umask 002), walk a round
// together, each running programs on the files the other made, and every
// file of the tool set stays the team's.
TEST(PlantedFiles, ATeamWalksARoundInItsGroupFolder) {
  talvo_test::TestUsers users("t", 2);
  if (!users.ok()) GTEST_SKIP() << users.why();
  Umask team_mask(002);
  const unsigned alice = users.uid(0);
  const unsigned team = users.gid();
  const std::string v1 = pattern_bytes(1300, 271);
  const std::string v2 = v1.substr(0, 600) + "bob's edit" + v1.substr(610);
  const std::string v3 = v2 + "alice's addition";
  TempDir office;
  TempDir home;
  for (const TempDir* dir : {&office, &home})
    give(dir->path(), alice, team, 02775);
  office.write("DATA.BIN", v1);
  give(office / "DATA.BIN", alice, team, 0664);
  auto step = [&](int who, const char* program, const TempDir& dir) {
    RunResult r = users.run(who, program, dir.path(), {"DATA.BIN"});
    EXPECT_EQ(0, r.status) << program << " as " << users.name(who) << ": "
                           << r.err;
  };
  step(0, talvo_test::talvo01(), office);
  home.write("DATA.BIN", v2);
  give(home / "DATA.BIN", alice, team, 0664);
  office.write("DATA.BIN", v2);
  step(1, talvo_test::talvo02(), office);
  step(1, talvo_test::talvo01(), office);
  office.write("DATA.BIN", v3);
  step(0, talvo_test::talvo02(), office);
  for (const char* name : {"VESKOR.REG", "VESKOR00.CHG"}) {
    home.write(name, office.read(name));
    give(home / name, alice, team, 0664);
  }
  step(1, talvo_test::talvo03(), home);

  EXPECT_EQ(v3, home.read("DATA.BIN"));
  EXPECT_EQ(v2, home.read("VESKOR00.OLD"));
  for (const TempDir* dir : {&office, &home}) {
    for (const auto& [name, line] : snapshot(dir->path())) {
      SCOPED_TRACE(name);
      struct stat status;
      ASSERT_EQ(0, ::lstat((dir->path() / name).c_str(), &status));
      EXPECT_EQ(team, status.st_gid);
      EXPECT_EQ(060u, status.st_mode & 060) << "the team may read and write";
      EXPECT_EQ("", acl_of(dir->path() / name));
    }
    struct stat lock;
    ASSERT_EQ(0, ::lstat((dir->path() / talvo_test::LOCK_FILE).c_str(), &lock));
    EXPECT_EQ(team, lock.st_gid);
    EXPECT_EQ(0660u, lock.st_mode & 07777);
  }
}

// Root's run in a sticky folder all may write (like /tmp) leaves a lock file
// every user may take turns on: another user's run after it goes on.
TEST(SharedFolder, RootsRunShutsNobodyOut) {
  talvo_test::TestUsers users("s", 1);
  if (!users.ok()) GTEST_SKIP() << users.why();
  TempDir dir;
  give(dir.path(), 0, 0, 01777);
  const std::string old_bytes = pattern_bytes(1300, 281);
  const std::string new_bytes = old_bytes.substr(0, 700) + "root's edit";
  dir.write("DATA.BIN", old_bytes);
  ASSERT_EQ(0, talvo_test::run_program(talvo_test::talvo01(), dir.path(),
                                       {"DATA.BIN"})
                   .status);
  EXPECT_EQ(0666u, mode_of(dir / talvo_test::LOCK_FILE));
  dir.write("DATA.BIN", new_bytes);

  RunResult run = users.run(0, talvo_test::talvo02(), dir.path(), {"ALL"});

  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  EXPECT_TRUE(dir.exists("VESKOR00.CHG"));
  EXPECT_EQ("0:0", owner_of(dir / talvo_test::LOCK_FILE));
}

// A run in a folder that holds no register, and makes none, leaves the
// folder as it found it: no lock file where there was none, and one left
// from before stays.
TEST(SharedFolder, NoRegisterNoLockFileLeft) {
  for (bool lock_before : {false, true}) {
    for (int program : {1, 2, 3}) {
      for (const char* argument : {"ALL", "MISSING.TXT", "-h"}) {
        SCOPED_TRACE("TALVO0" + std::to_string(program) + " " + argument +
                     (lock_before ? ", lock file from before" : ""));
        TempDir dir;
        if (lock_before) dir.write(talvo_test::LOCK_FILE, "");
        RunResult run = talvo_test::run_program(program_of(program), dir.path(),
                                                {argument});
        EXPECT_NE(-1, run.status);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.path()))
          left.push_back(entry.path().filename().string());
        EXPECT_EQ(lock_before ? std::vector<std::string>{talvo_test::LOCK_FILE}
                              : std::vector<std::string>{},
                  left);
      }
    }
  }
}

// A folder its user may not write: every program says so by name before it
// reads or announces anything (TALVO01 before "is added to the Register"),
// with status 1, and leaves every file as it was. A name with a folder in
// it is refused first: the way out is to change to the file's folder.
TEST(SharedFolder, AFolderThatMayNotBeWrittenIsNamedByEveryProgram) {
  const std::string unavailable =
      talvo_test::unprivileged_unavailable(talvo_test::talvo01());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const MadeFiles made = made_files(282, "an edit");
  struct Case {
    int program;
    const char* argument;
  };
  const Case cases[] = {{1, "NEW.BIN"},     {1, "DATA.BIN"}, {1, "ALL"},
                        {1, "../DATA.BIN"}, {2, "DATA.BIN"}, {2, "ALL"},
                        {2, "../DATA.BIN"}, {3, "DATA.BIN"}, {3, "ALL"},
                        {3, "../DATA.BIN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("TALVO0" + std::to_string(c.program) + " " + c.argument);
    TempDir dir;
    dir.write("DATA.BIN", c.program == 3 ? made.old_bytes : made.new_bytes);
    dir.write("NEW.BIN", "new");
    for (const auto& [name, bytes] : made.files) dir.write(name, bytes);
    const auto before = snapshot(dir.path());
    fs::permissions(dir.path(), static_cast<fs::perms>(0555));

    RunResult run = talvo_test::run_unprivileged(program_of(c.program),
                                                 dir.path(), {c.argument});
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));

    EXPECT_EQ(1, run.status);
    EXPECT_EQ(banner(c.program == 1   ? talvo_test::TITLE01
                     : c.program == 2 ? talvo_test::TITLE02
                                      : talvo_test::TITLE03),
              run.out);
    const std::string path_refused =
        std::string(c.argument).find('/') == std::string::npos
            ? ""
            : "\nError: '" + std::string(c.argument) +
                  "' is not a file of the current folder." +
                  talvo_test::path_hint("TALVO0" + std::to_string(c.program));
    EXPECT_EQ(path_refused +
                  "\nError: This run cannot write its files: there is no "
                  "permission to write in this folder.\n",
              run.err);
    EXPECT_TRUE(same_files(before, snapshot(dir.path())));
  }
}

// An interrupt that comes once the change file is in place: the result line
// stands, and the message names the file done, not a failure of it.
TEST(InterruptAfterAFile, NamesTheFileDoneAndKeepsItsChangeFile) {
  SharedSide side;
  set_up_for(side, 2);
  RunResult run =
      talvo_test::run_with_fault(talvo_test::faulty_talvo02(), side.dir,
                                 {"DATA.BIN"}, "replace_file:1:int");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("\nError: Interrupted after 'DATA.BIN'.\n", run.err);
  EXPECT_NE(std::string::npos, run.out.find("\rDATA.BIN    "));
  SharedSide clean;
  set_up_for(clean, 2);
  talvo_test::run_program(talvo_test::talvo02(), clean.dir, {"DATA.BIN"});
  EXPECT_EQ(files_in(clean.dir), files_in(side.dir));
}

}  // namespace
