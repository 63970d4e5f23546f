// The two files in every state they can be found in: missing, unreadable,
// a directory, the same file under two names, a device that refuses data.
#include "harness.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace xrows_test {
namespace {

const std::string kOldOutput = "rows from an earlier run\n";

struct FileCase {
  const char *name;
  std::function<void(const TempDir &)> arrange;
  std::string out;
  int status;
  // What dataOut.txt must hold afterwards; nullptr when it must not exist.
  const char *output;
  bool needs_unprivileged_user = false;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

void symlink_or_fail(const std::string &target, const std::string &link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

const std::vector<FileCase> kFileCases = {
    {"InputMissing", [](const TempDir &) {}, kCannotOpenInput, 1, nullptr},
    {"InputMissingOutputKept",
     [](const TempDir &dir) { write_file(dir / kOutput, kOldOutput); },
     kCannotOpenInput, 1, kOldOutput.c_str()},
    {"InputIsDirectory",
     [](const TempDir &dir) { mkdir((dir / kInput).c_str(), 0755); },
     kCannotOpenInput, 1, nullptr},
    {"InputIsDirectoryOutputKept",
     [](const TempDir &dir) {
       mkdir((dir / kInput).c_str(), 0755);
       write_file(dir / kOutput, kOldOutput);
     },
     kCannotOpenInput, 1, kOldOutput.c_str()},
    {"InputIsDanglingLink",
     [](const TempDir &dir) { symlink_or_fail("nowhere", dir / kInput); },
     kCannotOpenInput, 1, nullptr},
    {"InputUnreadable",
     [](const TempDir &dir) {
       write_file(dir / kInput, "1\n");
       write_file(dir / kOutput, kOldOutput);
       chmod((dir / kInput).c_str(), 0);
     },
     kCannotOpenInput, 1, kOldOutput.c_str(), true},
    // Reading a process's own memory at offset 0 fails with an I/O error,
    // which makes a read failure that needs no special device.
    {"InputReadFails",
     [](const TempDir &dir) {
       symlink_or_fail("/proc/self/mem", dir / kInput);
     },
     kCannotReadInput, 1, ""},
    {"OutputIsDirectory",
     [](const TempDir &dir) {
       write_file(dir / kInput, "1\n");
       mkdir((dir / kOutput).c_str(), 0755);
     },
     kCannotOpenOutput, 1, nullptr},
    {"OutputNotWritable",
     [](const TempDir &dir) {
       write_file(dir / kInput, "1\n");
       write_file(dir / kOutput, kOldOutput);
       chmod((dir / kOutput).c_str(), 0444);
     },
     kCannotOpenOutput, 1, kOldOutput.c_str(), true},
    {"OutputNotCreatable",
     [](const TempDir &dir) {
       write_file(dir / kInput, "1\n");
       chmod(dir.path().c_str(), 0555);
     },
     kCannotOpenOutput, 1, nullptr, true},
    {"OutputFullDeviceShortRow",
     [](const TempDir &dir) {
       write_file(dir / kInput, "3\n");
       symlink_or_fail("/dev/full", dir / kOutput);
     },
     kCannotWriteOutput, 1, nullptr},
    {"OutputFullDeviceLongRow",
     [](const TempDir &dir) {
       write_file(dir / kInput, "100000000\n");
       symlink_or_fail("/dev/full", dir / kOutput);
     },
     kCannotWriteOutput, 1, nullptr},
    // A full device outranks a bad token: what was read may not have been
    // kept.
    {"OutputFullDeviceThenBadToken",
     [](const TempDir &dir) {
       write_file(dir / kInput, "3 x\n");
       symlink_or_fail("/dev/full", dir / kOutput);
     },
     kCannotWriteOutput, 1, nullptr},
    {"OutputDiscarded",
     [](const TempDir &dir) {
       write_file(dir / kInput, "3 4\n");
       symlink_or_fail("/dev/null", dir / kOutput);
     },
     kDone, 0, nullptr},
};

class Files : public ::testing::TestWithParam<FileCase> {};

TEST_P(Files, ReportsAndLeavesOutput) {
  const FileCase &c = GetParam();
  if (c.needs_unprivileged_user && geteuid() == 0) {
    GTEST_SKIP() << "permissions do not hold for root";
  }
  TempDir dir;
  c.arrange(dir);
  const Outcome got = run(dir.path());
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, "");
  struct stat status {};
  const bool is_regular =
      stat((dir / kOutput).c_str(), &status) == 0 && S_ISREG(status.st_mode);
  if (c.output == nullptr) {
    EXPECT_FALSE(is_regular) << "dataOut.txt was created";
  } else {
    EXPECT_EQ(read_file(dir / kOutput), c.output);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Files, ::testing::ValuesIn(kFileCases),
                         [](const auto &info) { return info.param.name; });

// dataOut.txt that is dataIn.txt under another name must not be opened for
// writing: that would empty the input before it is read.
TEST(Files, RefusesOutputThatIsTheInput) {
  const std::string input = "1 2 3\n";
  const std::vector<
      std::pair<const char *, std::function<int(const TempDir &)>>>
      ways = {
          {"hard link",
           [](const TempDir &dir) {
             return link((dir / kInput).c_str(), (dir / kOutput).c_str());
           }},
          {"symbolic link",
           [](const TempDir &dir) {
             return symlink(kInput.c_str(), (dir / kOutput).c_str());
           }},
          {"link through a second link",
           [](const TempDir &dir) {
             return symlink("other.txt", (dir / kOutput).c_str()) |
                    symlink((dir / kInput).c_str(),
                            (dir / "other.txt").c_str());
           }},
      };
  for (const auto &[name, make] : ways) {
    TempDir dir;
    write_file(dir / kInput, input);
    ASSERT_EQ(make(dir), 0) << name;
    const Outcome got = run(dir.path());
    EXPECT_EQ(got.status, 1) << name;
    EXPECT_EQ(got.out, kCannotOpenOutput) << name;
    EXPECT_EQ(read_file(dir / kInput), input) << name;
  }
}

// A symbolic link to an ordinary file is followed: the file it names gets
// the rows.
TEST(Files, WritesThroughLinkToOtherFile) {
  TempDir dir;
  write_file(dir / kInput, "2 1\n");
  write_file(dir / "real.txt", kOldOutput);
  ASSERT_EQ(symlink("real.txt", (dir / kOutput).c_str()), 0);
  const Outcome got = run(dir.path());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, kDone);
  EXPECT_EQ(read_file(dir / "real.txt"), rows({2, 1}));
}

} // namespace
} // namespace xrows_test
