// SPDX-License-Identifier: MIT
// The two files in every state they can be found in: missing, unreadable,
// a directory, the same file under two names, a device that refuses data.
#include "harness/common.hpp"
#include "harness/deadline.hpp"
#include "harness/devices.hpp"
#include "harness/expected.hpp"
#include "harness/fifo.hpp"
#include "harness/files.hpp"
#include "harness/mounts.hpp"
#include "harness/proc.hpp"
#include "harness/room.hpp"
#include "harness/run.hpp"
#include "harness/strace.hpp"
#include "harness/waiting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace xrows_test {
namespace {

const std::string kOldOutput = "rows from an earlier run\n";
constexpr off_t kThreeGiB = off_t{3} << 30;

struct FileCase {
  const char *name;
  std::function<void(const TempDir &)> arrange;
  std::string out;
  int status;
  // What dataOut.txt must hold afterwards; nullptr when it must be as it
  // was: missing, a directory, or a link to the same place.
  const char *output;
  bool needs_unprivileged_user = false;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

void symlink_or_fail(const std::string &target, const std::string &link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// A file of that size that takes no room: NUL bytes to whoever reads it.
// Beyond the limit on file size, the case is skipped instead.
void make_sparse(const std::string &path, off_t size) {
  if (!file_size_limit_allows(static_cast<unsigned long long>(size))) {
    return;
  }
  const Descriptor file(
      open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_GE(file.get(), 0) << path;
  ASSERT_EQ(ftruncate(file.get(), size), 0) << path;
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
    {"OutputDiscardedLargestRow",
     [](const TempDir &dir) {
       write_file(dir / kInput, "2147483647 1\n");
       symlink_or_fail("/dev/null", dir / kOutput);
     },
     kDone, 0, nullptr},
    // Reading and writing a character device are separate streams, so one
    // may stand for both files.
    {"BothOnNullDevice",
     [](const TempDir &dir) {
       symlink_or_fail("/dev/null", dir / kInput);
       symlink_or_fail("/dev/null", dir / kOutput);
     },
     kDone, 0, nullptr},
    // Files past what a 32-bit offset can tell, which cost no room.
    {"InputOfThreeGiB",
     [](const TempDir &dir) { make_sparse(dir / kInput, kThreeGiB); },
     not_whole_number(shown(std::string(21, '\0')), 1), 1, ""},
    {"OutputOfThreeGiBEmptied",
     [](const TempDir &dir) {
       write_file(dir / kInput, "2 1\n");
       make_sparse(dir / kOutput, kThreeGiB);
     },
     kDone, 0, "xx\nx\n"},
};

// What stands at a path, without following a link: "missing", "directory",
// "link to TARGET" or "other".
std::string node_at(const std::string &path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    return "missing";
  }
  if (S_ISDIR(status.st_mode)) {
    return "directory";
  }
  if (S_ISLNK(status.st_mode)) {
    std::vector<char> target(static_cast<std::size_t>(status.st_size) + 1);
    const ssize_t size = readlink(path.c_str(), target.data(), target.size());
    return "link to " +
           std::string(target.data(),
                       size > 0 ? static_cast<std::size_t>(size) : 0);
  }
  return "other";
}

class Files : public ::testing::TestWithParam<FileCase> {};

// Cases about permissions run as an unprivileged user when the suite runs
// as root, for whom permissions do not hold.
TEST_P(Files, ReportsAndLeavesOutput) {
  const FileCase &c = GetParam();
  TempDir dir;
  c.arrange(dir);
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  const std::string output_before = node_at(dir / kOutput);
  const Outcome got =
      c.needs_unprivileged_user ? run_unprivileged(dir) : run(dir.path());
  if (IsSkipped()) {
    return;
  }
  EXPECT_TRUE(ended_with(got, c.status, c.out));
  if (c.output == nullptr) {
    EXPECT_EQ(node_at(dir / kOutput), output_before);
  } else {
    EXPECT_TRUE(file_holds(dir / kOutput, c.output));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Files, ::testing::ValuesIn(kFileCases),
                         [](const auto &info) { return info.param.name; });

// A symbolic link to an ordinary file is followed: the file it names is
// emptied and gets the rows, and the link stays. Where that file is missing,
// it is made: Files.NewOutputModeFollowsUmask.
TEST(Files, WritesThroughLinkToOtherFile) {
  TempDir dir;
  write_file(dir / kInput, "2 1\n");
  write_file(dir / "real.txt", kOldOutput);
  symlink_or_fail("real.txt", dir / kOutput);
  const Outcome got = run(dir.path());
  EXPECT_TRUE(ended_with(got, 0, kDone));
  EXPECT_TRUE(file_holds(dir / "real.txt", rows({2, 1})));
  EXPECT_EQ(node_at(dir / kOutput), "link to real.txt");
}

// The path of name in dir.
std::string path_in(std::string dir, const std::string &name) {
  return dir.append("/").append(name);
}

// The inode number of what the path names, or 0 when nothing is there.
ino_t inode_of(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Two files on two file systems are two files, even with one inode number,
// as the first files on two fresh tmpfs mounts have. Neither a dataOut.txt
// that links to such a twin of dataIn.txt, nor standard output sent to a
// twin of an old dataOut.txt, is refused. The mounts are made in a child of
// the test process, which hands back what the run did there.
TEST(Files, SameInodeNumberOnAnotherFileSystemIsAnotherFile) {
  TempDir dir;
  const std::string here = dir / "here";
  const std::string there = dir / "there";
  ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(there.c_str(), 0755), 0);
  for (const bool console_there : {false, true}) {
    SCOPED_TRACE(console_there ? "standard output there"
                               : "dataOut.txt a link there");
    const std::string twin_there = there + "/twin.txt";
    const MountedRun seen = run_with_private_mounts(
        {here, there}, [&]() -> std::vector<std::string> {
          // The twins are made first on each file system.
          const std::string twin_here =
              path_in(here, console_there ? kOutput : kInput);
          write_file(twin_here, console_there ? kOldOutput : "2 1\n");
          write_file(twin_there, "");
          if (console_there) {
            write_file(path_in(here, kInput), "2 1\n");
          } else {
            symlink_or_fail(twin_there, path_in(here, kOutput));
          }
          if (inode_of(twin_here) != inode_of(twin_there)) {
            return {"the first files of two tmpfs mounts have inodes " +
                    std::to_string(inode_of(twin_here)) + " and " +
                    std::to_string(inode_of(twin_there)) +
                    " here, not one number"};
          }
          Launch launch;
          if (console_there) {
            launch.standard_output =
                output_to_file(twin_there, O_WRONLY | O_TRUNC);
          }
          const Outcome got = run(here, launch);
          // No reason to skip, then what the run did.
          return {"",
                  std::to_string(got.status),
                  got.out,
                  got.err,
                  read_file(path_in(here, kOutput)),
                  read_file(twin_there)};
        });
    if (!seen.problem.empty()) {
      GTEST_SKIP() << seen.problem;
    }
    ASSERT_FALSE(seen.fields.empty());
    if (!seen.fields[0].empty()) {
      GTEST_SKIP() << seen.fields[0];
    }
    ASSERT_EQ(seen.fields.size(), 6U);
    EXPECT_EQ(seen.fields[1], "0");
    EXPECT_EQ(seen.fields[2], console_there ? "" : kDone);
    EXPECT_EQ(seen.fields[3], "");
    EXPECT_TRUE(same_bytes(kOutput, seen.fields[4], rows({2, 1})));
    if (console_there) {
      EXPECT_TRUE(same_bytes(twin_there, seen.fields[5], kDone));
    }
  }
}

// A terminal for both names works as a conversation: numbers typed, rows
// shown. Opened with O_NOCTTY, it does not become the controlling terminal
// of the program, even when the program leads a session without one.
TEST(Files, TerminalForBothNames) {
  const Terminal terminal;
  ASSERT_TRUE(terminal.opened());
  TempDir dir;
  symlink_or_fail(terminal.path, dir / kInput);
  symlink_or_fail(terminal.path, dir / kOutput);
  Launch launch;
  launch.new_session = true;
  Child child(dir.path(), launch);
  ASSERT_TRUE(terminal.type("3\n"));
  ASSERT_EQ(terminal.shown("xxx\n"), "xxx\n");
  // While it waits for the next line: it has no controlling terminal.
  const ProcessStat stat = process_stat(child.pid());
  ASSERT_TRUE(stat.found);
  EXPECT_EQ(stat.terminal, 0) << "the terminal became the controlling one";
  // Control-D at the start of a line ends the input.
  ASSERT_TRUE(terminal.type("0 5\n\x04"));
  EXPECT_EQ(terminal.shown("\nxxxxx\n"), "\nxxxxx\n");
  const Outcome got = child.finish();
  EXPECT_TRUE(ended_with(got, 0, kDone));
}

// A terminal hands over a line at a time, and control-D a line without
// its line feed, so that the input arrives in reads of the lines typed: a
// token cut off at a read's end goes on in the next, and the line feeds of
// an earlier, longer line, which stay in the block past a shorter line's
// end, are not counted again.
TEST(Files, TerminalLinesAreOneInput) {
  struct Typed {
    std::string lines;
    std::vector<long long> counts;
    std::string out;
  };
  const Typed cases[] = {
      {"1\x04"
       "2\n",
       {12},
       kDone},
      {"-\x04"
       "5 +\x04"
       "3\n",
       {0, 3},
       kDone},
      {"1     \n"
       "\n"
       "abc\n",
       {1},
       not_whole_number("abc", 3)},
      {"4 ab\x04"
       "c 5\n",
       {4},
       not_whole_number("abc", 1)},
  };
  for (const Typed &typed : cases) {
    SCOPED_TRACE("typed '" + shown(typed.lines, typed.lines.size()) + "'");
    const Terminal terminal;
    ASSERT_TRUE(terminal.opened());
    // Control-D at the start of a line ends the input.
    ASSERT_TRUE(terminal.type(typed.lines + "\x04"));
    TempDir dir;
    symlink_or_fail(terminal.path, dir / kInput);
    const Outcome got = run(dir.path());
    EXPECT_TRUE(ended_with(got, typed.out == kDone ? 0 : 1, typed.out));
    EXPECT_TRUE(file_holds(dir / kOutput, rows(typed.counts)));
  }
}

// The first end of a terminal's input is final, also when it comes right
// after a number's digits: typed before the program starts, 5 and control-D
// deliver "5" without a line feed, a second control-D the end, and what
// follows it is never read.
TEST(Files, TerminalInputEndsAfterNumberRunningIntoIt) {
  const Terminal terminal;
  ASSERT_TRUE(terminal.opened());
  ASSERT_TRUE(terminal.type("5\x04\x04"
                            "3\n\x04"));
  TempDir dir;
  symlink_or_fail(terminal.path, dir / kInput);
  const Outcome got = run(dir.path());
  EXPECT_TRUE(ended_with(got, 0, kDone));
  EXPECT_TRUE(file_holds(dir / kOutput, rows({5})));
}

// A terminal hung up while the program waits to read from it makes that
// read fail with EIO, as a tracer's injected error does, but with none:
// the run stops with "Could not read input file", and only rows of
// numbers read whole are written. Digits that run up to the failure might
// have gone on, a sign might have been followed by digits, and a bad token
// cut off there is not judged.
TEST(Files, TerminalHungUpIsAReadError) {
  for (const std::string unfinished : {"12", "-", "ab"}) {
    SCOPED_TRACE("the read after '" + unfinished + "' fails");
    Terminal terminal;
    ASSERT_TRUE(terminal.opened());
    // Control-D hands over the line without a line feed.
    ASSERT_TRUE(terminal.type("3 " + unfinished + "\x04"));
    TempDir dir;
    symlink_or_fail(terminal.path, dir / kInput);
    Child child(dir.path(), Launch{});
    ASSERT_TRUE(wait_for_content(dir / kOutput, rows({3})));
    ASSERT_TRUE(waits_in(child.pid(), WaitIn::kRead, terminal.path));
    terminal.hang_up();
    const Outcome got = child.finish();
    EXPECT_TRUE(ended_with(got, 1, kCannotReadInput));
    EXPECT_TRUE(file_holds(dir / kOutput, rows({3})));
  }
}

// A check of what must stand once the program has ended: what landed
// where the rows or the message went, or what a FIFO still holds.
using Afterwards = std::function<::testing::AssertionResult()>;

Afterwards file_then_holds(const std::string &path, const std::string &want) {
  return [path, want] { return file_holds(path, want); };
}

// What a FIFO that the case holds open, non-blocking, then holds: exactly
// want, and no byte more.
Afterwards fifo_then_holds(const Descriptor &fifo, const std::string &want) {
  return [&fifo, want] {
    std::string there(want.size() + 1, '\0');
    const ssize_t got = read(fifo.get(), there.data(), there.size());
    there.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return same_bytes("the FIFO", there, want);
  };
}

// A scene of the manual page's FILES: what dataOut.txt is one file with,
// how the program starts in it, and what must stand afterwards.
struct Scene {
  Launch launch;
  // An accepted dataOut.txt gets the rows; a refused one ends the run with
  // status 1 and the message.
  int status = 0;
  // What the program prints on the case's pipe: nothing when standard
  // output goes elsewhere.
  std::string out = kDone;
  // The file that holds the input's bytes, which must stay as they were:
  // dataIn.txt, or the image behind a block device. None for a FIFO, or for
  // a dataIn.txt that standard output writes to, whose bytes are checked
  // afterwards with the rest.
  std::string input = kInput;
  std::string input_bytes = "1 2\n";
  std::vector<Afterwards> afterwards;
  // What the scene holds open for the run: a FIFO for both names, held
  // both ways by the case so that no open of the program waits, a
  // terminal, block device nodes.
  std::unique_ptr<Descriptor> fifo;
  std::unique_ptr<Terminal> terminal;
  std::unique_ptr<BlockDeviceNodes> nodes;
};

// The scene of a refusal, started as launch says.
Scene refusal(Launch launch = Launch{}) {
  Scene scene;
  scene.launch = std::move(launch);
  scene.status = 1;
  scene.out = kCannotOpenOutput;
  return scene;
}

struct SceneForm {
  const char *name;
  // Sets the scene up in dir, failing the case where a step of it fails;
  // gives why it cannot be set up on this machine, or "".
  std::function<std::string(const TempDir &, Scene &)> arrange;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SceneForm &form, std::ostream *os) { *os << form.name; }

// Sets the scene of form up in dir, runs the program there and checks what
// must stand afterwards. The case is skipped where the scene cannot be set
// up here, and stops where a step of it failed.
void play(const SceneForm &form, const TempDir &dir, Scene &scene) {
  const std::string problem = form.arrange(dir, scene);
  if (!problem.empty()) {
    GTEST_SKIP() << problem;
  }
  ASSERT_FALSE(::testing::Test::HasFailure())
      << "the scene could not be set up";
  const Outcome got = run(dir.path(), scene.launch);
  EXPECT_TRUE(ended_with(got, scene.status, scene.out));
  // What went to a device reaches its image only when written through.
  if (scene.nodes) {
    EXPECT_TRUE(scene.nodes->sync()) << "cannot sync the devices";
  }
  for (const Afterwards &check : scene.afterwards) {
    EXPECT_TRUE(check());
  }
  if (!scene.input.empty()) {
    EXPECT_TRUE(file_holds(dir / scene.input, scene.input_bytes))
        << "the input was changed";
  }
}

const std::string kShellLeft = "an earlier run's message\n";

// Standard output sent by the shell to the file name in dir, where an
// earlier run left kShellLeft, opened with flags: O_WRONLY | O_TRUNC for >,
// O_WRONLY | O_APPEND for >>. Gives what the shell left there.
std::string console_on(const TempDir &dir, Scene &scene,
                       const std::string &name, int flags) {
  write_file(dir / kInput, scene.input_bytes);
  write_file(dir / name, kShellLeft);
  scene.launch.standard_output = output_to_file(dir / name, flags);
  scene.out = "";
  return (flags & O_APPEND) != 0 ? kShellLeft : "";
}

// Sent to dataOut.txt itself, the message would overwrite rows, so the file
// is refused before it is emptied and before any row, and then holds what
// the shell left plus the message.
template <int kFlags>
std::string console_on_output(const TempDir &dir, Scene &scene) {
  scene.afterwards.push_back(
      file_then_holds(dir / kOutput, console_on(dir, scene, kOutput, kFlags) +
                                         kCannotOpenOutput));
  return "";
}

// Sent to any other file, as xrows > log.txt, it is an ordinary run beside
// an old dataOut.txt.
template <int kFlags>
std::string console_on_other_file(const TempDir &dir, Scene &scene) {
  const std::string shell_left = console_on(dir, scene, "log.txt", kFlags);
  write_file(dir / kOutput, kOldOutput);
  scene.afterwards.push_back(file_then_holds(dir / kOutput, rows({1, 2})));
  scene.afterwards.push_back(
      file_then_holds(dir / "log.txt", shell_left + kDone));
  return "";
}

// Sent to dataIn.txt, standard output is not the file dataOut.txt is, so an
// old dataOut.txt is accepted. With >> the message follows the numbers, once
// they are read; > empties dataIn.txt before the program starts, which then
// converts nothing, and the message is all the input then holds.
template <int kFlags>
std::string console_on_input(const TempDir &dir, Scene &scene) {
  const bool appending = (kFlags & O_APPEND) != 0;
  write_file(dir / kInput, scene.input_bytes);
  write_file(dir / kOutput, kOldOutput);
  scene.launch.standard_output = output_to_file(dir / kInput, kFlags);
  scene.out = "";
  scene.afterwards.push_back(
      file_then_holds(dir / kOutput, appending ? rows({1, 2}) : ""));
  scene.afterwards.push_back(file_then_holds(
      dir / kInput, (appending ? scene.input_bytes : "") + kDone));
  scene.input.clear();
  return "";
}

// An ordinary run beside an old dataOut.txt, which it empties and fills
// with the rows.
std::string beside_old_output(const TempDir &dir, Scene &scene) {
  write_file(dir / kInput, scene.input_bytes);
  write_file(dir / kOutput, kOldOutput);
  scene.afterwards.push_back(file_then_holds(dir / kOutput, rows({1, 2})));
  return "";
}

// Standard output on a new pseudo-terminal, which must show what is wanted.
void console_on_terminal(Scene &scene, const std::string &want) {
  scene.terminal = std::make_unique<Terminal>();
  const Terminal &terminal = *scene.terminal;
  EXPECT_TRUE(terminal.opened()) << "cannot open a pseudo-terminal";
  scene.launch.standard_output = output_to_descriptor(terminal.slave.get());
  scene.out = "";
  scene.afterwards.push_back([&terminal, want] {
    return same_bytes("the terminal", terminal.shown(want), want);
  });
}

// dataIn.txt and dataOut.txt as nodes of two loop devices, the first on an
// image of the input, the second on one of o. A device is not emptied:
// what is written overwrites its start, which must then be written.
std::string on_two_block_devices(const TempDir &dir, Scene &scene,
                                 const std::string &written) {
  constexpr std::size_t kImageSize = 4096;
  scene.input = "input.img";
  scene.input_bytes.resize(kImageSize, ' ');
  write_file(dir / scene.input, scene.input_bytes);
  const std::string old(kImageSize, 'o');
  write_file(dir / "output.img", old);
  scene.nodes = std::make_unique<BlockDeviceNodes>(dir, dir / scene.input,
                                                   dir / "output.img");
  scene.afterwards.push_back(file_then_holds(
      dir / "output.img", written + old.substr(written.size())));
  return scene.nodes->problem();
}

// Where a step of the set-up that cannot fail here did: it fails the case.
std::string set_up(bool done, const char *step) {
  EXPECT_TRUE(done) << "cannot " << step << ": " << std::strerror(errno);
  return "";
}

// Every refusal of the manual page's FILES. dataOut.txt that is dataIn.txt
// under another name, or two nodes of one block device, would empty the
// input before it is read or overwrite the numbers read through the other;
// one FIFO for both names would give the program its own rows back, or keep
// it waiting for an end its own write end holds off.
const std::vector<SceneForm> kRefusals = {
    {"HardLink",
     [](const TempDir &dir, Scene &scene) {
       write_file(dir / kInput, scene.input_bytes);
       return set_up(link((dir / kInput).c_str(), (dir / kOutput).c_str()) == 0,
                     "link");
     }},
    {"SymbolicLink",
     [](const TempDir &dir, Scene &scene) {
       write_file(dir / kInput, scene.input_bytes);
       return set_up(symlink(kInput.c_str(), (dir / kOutput).c_str()) == 0,
                     "link");
     }},
    {"ChainOfTwoLinks",
     [](const TempDir &dir, Scene &scene) {
       write_file(dir / kInput, scene.input_bytes);
       return set_up(symlink("other.txt", (dir / kOutput).c_str()) == 0 &&
                         symlink((dir / kInput).c_str(),
                                 (dir / "other.txt").c_str()) == 0,
                     "link");
     }},
    // Nothing is read from it, and nothing written.
    {"OneFifo",
     [](const TempDir &dir, Scene &scene) {
       if (mkfifo((dir / kInput).c_str(), 0600) != 0 ||
           symlink(kInput.c_str(), (dir / kOutput).c_str()) != 0) {
         return set_up(false, "make the FIFO");
       }
       scene.fifo = std::make_unique<Descriptor>(
           open((dir / kInput).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
       const std::string &bytes = scene.input_bytes;
       scene.input.clear();
       scene.afterwards.push_back(fifo_then_holds(*scene.fifo, bytes));
       return set_up(write(scene.fifo->get(), bytes.data(), bytes.size()) ==
                         static_cast<ssize_t>(bytes.size()),
                     "fill the FIFO");
     }},
    {"StandardOutputTruncating", console_on_output<O_WRONLY | O_TRUNC>},
    {"StandardOutputAppending", console_on_output<O_WRONLY | O_APPEND>},
    {"OtherNodeOfBlockDevice",
     [](const TempDir &dir, Scene &scene) {
       scene.input = "image";
       scene.input_bytes += std::string(4096 - scene.input_bytes.size(), ' ');
       write_file(dir / scene.input, scene.input_bytes);
       scene.nodes = std::make_unique<BlockDeviceNodes>(dir, dir / "image");
       return scene.nodes->problem();
     }},
};

class RefusedOutput : public ::testing::TestWithParam<SceneForm> {};

TEST_P(RefusedOutput, IsRefused) {
  const TempDir dir;
  Scene scene = refusal();
  play(GetParam(), dir, scene);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedOutput, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return info.param.name; });

class RefusedOutputUnderStrace
    : public UnderStrace<::testing::TestWithParam<SceneForm>> {};

// A refused dataOut.txt is judged before it is opened: one watching the
// file sees no open of it for writing. (An open that creates the file only
// if it is new fails on it, opening nothing.)
TEST_P(RefusedOutputUnderStrace, IsNotOpenedForWriting) {
  const TempDir dir;
  Scene scene = refusal(traced(dir / "trace.log"));
  play(GetParam(), dir, scene);
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  const std::vector<Call> opens =
      read_trace(dir / "trace.log").on("openat", File::kOutput);
  for (const Call &open : opens) {
    const bool for_writing =
        open.arguments.find("O_WRONLY") != std::string::npos ||
        open.arguments.find("O_RDWR") != std::string::npos;
    EXPECT_FALSE(for_writing && open.result >= 0)
        << "dataOut.txt opened for writing:" << open.arguments;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedOutputUnderStrace,
                         ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return info.param.name; });

// What FILES does not refuse, beside each refusal that comes close:
// standard output anywhere but the regular file dataOut.txt is (dataIn.txt,
// another file, /dev/null, a terminal, a pipe), or on dataOut.txt where that
// is not a regular file (a character device, a FIFO, a block device), two
// block devices, and two nodes of one character device. Both names as links
// to one character device are the Files table's BothOnNullDevice and
// Files.TerminalForBothNames.
const std::vector<SceneForm> kAcceptances = {
    {"StandardOutputTruncatingInput", console_on_input<O_WRONLY | O_TRUNC>},
    {"StandardOutputAppendingInput", console_on_input<O_WRONLY | O_APPEND>},
    {"StandardOutputTruncatingOtherFile",
     console_on_other_file<O_WRONLY | O_TRUNC>},
    {"StandardOutputAppendingOtherFile",
     console_on_other_file<O_WRONLY | O_APPEND>},
    {"StandardOutputNullDevice",
     [](const TempDir &dir, Scene &scene) {
       scene.launch.standard_output = output_to_file("/dev/null");
       scene.out = "";
       return beside_old_output(dir, scene);
     }},
    {"StandardOutputTerminal",
     [](const TempDir &dir, Scene &scene) {
       console_on_terminal(scene, kDone);
       return beside_old_output(dir, scene);
     }},
    // The case's own pipe, as in every scene that leaves standard output
    // as it is.
    {"StandardOutputPipe", beside_old_output},
    {"NullDeviceForOutputAndConsole",
     [](const TempDir &dir, Scene &scene) {
       write_file(dir / kInput, scene.input_bytes);
       symlink_or_fail("/dev/null", dir / kOutput);
       scene.launch.standard_output = output_to_file("/dev/null");
       scene.out = "";
       return std::string();
     }},
    {"TerminalForOutputAndConsole",
     [](const TempDir &dir, Scene &scene) {
       write_file(dir / kInput, scene.input_bytes);
       console_on_terminal(scene, rows({1, 2}) + kDone);
       symlink_or_fail(scene.terminal->path, dir / kOutput);
       return std::string();
     }},
    // Only a regular file is refused as the file standard output writes
    // to: a FIFO that both name takes the rows, then the message, in turn.
    // The case holds it open both ways, so that neither open waits.
    {"FifoForOutputAndConsole",
     [](const TempDir &dir, Scene &scene) {
       write_file(dir / kInput, scene.input_bytes);
       const std::string fifo = dir / "rows.fifo";
       if (mkfifo(fifo.c_str(), 0600) != 0 ||
           symlink("rows.fifo", (dir / kOutput).c_str()) != 0) {
         return set_up(false, "make the FIFO");
       }
       scene.fifo = std::make_unique<Descriptor>(
           open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
       scene.launch.standard_output = output_to_file(fifo);
       scene.out = "";
       scene.afterwards.push_back(
           fifo_then_holds(*scene.fifo, rows({1, 2}) + kDone));
       return set_up(scene.fifo->get() >= 0, "open the FIFO");
     }},
    {"TwoBlockDevices",
     [](const TempDir &dir, Scene &scene) {
       return on_two_block_devices(dir, scene, rows({1, 2}));
     }},
    // Standard output on dataOut.txt's device writes from the device's
    // start, over the first of the rows, which run on past the message.
    {"BlockDeviceForOutputAndConsole",
     [](const TempDir &dir, Scene &scene) {
       scene.input_bytes = "100 2\n";
       const std::string written = rows({100, 2});
       scene.launch.standard_output = output_to_file(dir / kOutput);
       scene.out = "";
       return on_two_block_devices(dir, scene,
                                   kDone + written.substr(kDone.size()));
     }},
    // The rule for two nodes of one block device is not the rule for a
    // character device: another node made of /dev/null's number is still
    // /dev/null.
    {"OtherNodeOfNullDevice",
     [](const TempDir &dir, Scene &scene) {
       symlink_or_fail("/dev/null", dir / kInput);
       scene.input_bytes = "";
       struct stat null {};
       EXPECT_EQ(stat("/dev/null", &null), 0) << std::strerror(errno);
       return make_device_node(dir / kOutput, S_IFCHR, null.st_rdev);
     }},
};

class AcceptedOutput : public ::testing::TestWithParam<SceneForm> {};

TEST_P(AcceptedOutput, GetsTheRows) {
  const TempDir dir;
  Scene scene;
  play(GetParam(), dir, scene);
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedOutput,
                         ::testing::ValuesIn(kAcceptances),
                         [](const auto &info) { return info.param.name; });
// Each way a new dataOut.txt comes to be made: where nothing has the name,
// and where a symbolic link, or a chain of two, leads to a missing file.
// The links stay as they were, and the file they lead to is made.
struct Creation {
  const char *name;
  std::vector<std::pair<std::string, std::string>> links; // name, target
  std::string made;
};

const std::vector<Creation> kCreations = {
    {"no dataOut.txt", {}, kOutput},
    {"dataOut.txt a link to a missing file",
     {{kOutput, "real.txt"}},
     "real.txt"},
    {"dataOut.txt a chain of two links to a missing file",
     {{kOutput, "chain.txt"}, {"chain.txt", "real.txt"}},
     "real.txt"},
};

// A new dataOut.txt is made readable and writable by all, less the umask,
// however it comes to be made: a link at the name sends the program another
// way to the file than a free name does, so each way runs under each umask.
// The masks take away others' bits, the group's, and the owner's too, all
// but the owner's read, which the case needs to see the rows.
TEST(Files, NewOutputModeFollowsUmask) {
  const std::vector<std::pair<mode_t, mode_t>> modes = {
      {0000, 0666}, {0002, 0664}, {0022, 0644},
      {0027, 0640}, {0077, 0600}, {0277, 0400}};
  for (const Creation &creation : kCreations) {
    SCOPED_TRACE(creation.name);
    for (const auto &[mask, mode] : modes) {
      std::ostringstream label;
      label << "umask " << std::oct << std::setfill('0') << std::setw(3)
            << mask;
      SCOPED_TRACE(label.str());
      TempDir dir;
      write_file(dir / kInput, "2 1\n");
      for (const auto &[name, target] : creation.links) {
        symlink_or_fail(target, dir / name);
      }
      Launch launch;
      launch.umask = static_cast<int>(mask);
      EXPECT_TRUE(ended_with(run(dir.path(), launch), 0, kDone));
      EXPECT_TRUE(file_holds(dir / creation.made, rows({2, 1})));
      for (const auto &[name, target] : creation.links) {
        EXPECT_EQ(node_at(dir / name), "link to " + target);
      }
      struct stat status {};
      ASSERT_EQ(lstat((dir / creation.made).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, mode)
          << "mode " << std::oct << (status.st_mode & 07777);
    }
  }
}

// The size of the file the longest row fills, with its line feed.
constexpr off_t kLargestRowSize = off_t{2147483648};

// Whether the file at path holds the longest row and nothing else, every
// byte of it: a program that seeks over part of the row leaves the right
// size but a hole, which reads as NUL bytes.
::testing::AssertionResult holds_largest_row(const std::string &path) {
  const Descriptor output(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (output.get() < 0 || fstat(output.get(), &status) != 0) {
    return ::testing::AssertionFailure()
           << "cannot open " << path << ": " << std::strerror(errno);
  }
  if (status.st_size != kLargestRowSize) {
    return ::testing::AssertionFailure()
           << path << " holds " << status.st_size << " bytes where "
           << kLargestRowSize << " are expected";
  }
  // A file system that cannot tell of holes reports none. The room the
  // file takes would show a hole too, but a file system that compresses
  // keeps these x in far less.
  const off_t hole = lseek(output.get(), 0, SEEK_HOLE);
  if (hole != kLargestRowSize) {
    return ::testing::AssertionFailure()
           << path << " has a hole in the row at " << hole;
  }
  // Compared a MiB at a time, so as not to hold 2 GiB in memory.
  std::string expected(kMiB, 'x');
  std::string chunk(kMiB, '\0');
  for (off_t offset = 0; offset < kLargestRowSize; offset += off_t{kMiB}) {
    if (offset + off_t{kMiB} == kLargestRowSize) {
      expected.back() = '\n';
    }
    if (pread(output.get(), chunk.data(), kMiB, offset) !=
            static_cast<ssize_t>(kMiB) ||
        chunk != expected) {
      return ::testing::AssertionFailure()
             << "the row in " << path << " differs within the MiB at "
             << offset;
    }
  }
  return ::testing::AssertionSuccess();
}

// The longest row fills a file past 2 GiB, which a build with 32-bit file
// offsets cannot write. A limit on file size that falls in a row after it
// cuts the file back to the end of the longest row, an offset past what 32
// bits count: a MiB past that end, the limit lets the next row's first
// block in and fails its second. The case needs room for one such file
// where its directory is; each run's file is removed before the next.
TEST(Files, LargestRowInRegularFile) {
  const RoomFor room((2ULL << 30) + 64 * kMiB);
  if (!room.held()) {
    return;
  }
  struct Turn {
    const char *name;
    const char *input;
    long long file_size_limit;
    int status;
    const std::string &out;
  };
  const Turn turns[] = {{"the longest row", "2147483647\n", -1, 0, kDone},
                        {"a row after it that crosses a limit",
                         "2147483647 2000000\n", kLargestRowSize + off_t{kMiB},
                         1, kCannotWriteOutput}};
  TempDir dir;
  for (const Turn &turn : turns) {
    SCOPED_TRACE(turn.name);
    write_file(dir / kInput, turn.input);
    Launch launch;
    launch.time_allowed = kTimeForLongRuns;
    launch.file_size_limit = turn.file_size_limit;
    EXPECT_TRUE(ended_with(run(dir.path(), launch), turn.status, turn.out));
    EXPECT_TRUE(holds_largest_row(dir / kOutput));
    EXPECT_EQ(std::remove((dir / kOutput).c_str()), 0);
  }
}

} // namespace
} // namespace xrows_test
