// SPDX-License-Identifier: MIT
// Runs the built program as a black box: each case gets a fresh directory,
// and a run gives back exactly what the program left on its standard output,
// its standard error and its exit status.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace xrows_test {

// The fixed names and messages, spelled out again here so that a change in
// the program shows up as a failing test.
inline const std::string kInput = "dataIn.txt";
inline const std::string kOutput = "dataOut.txt";
inline const std::string kDone =
    "Please check the file called 'dataOut.txt' for content.\n";
inline const std::string kCannotOpenInput = "Could not open input file\n";
inline const std::string kCannotOpenOutput = "Could not open output file\n";
inline const std::string kCannotReadInput = "Could not read input file\n";
inline const std::string kCannotWriteOutput = "Could not write output file\n";

// The messages of a stop at a bad token, which is shown as given.
std::string not_whole_number(const std::string &shown, long long line);
std::string out_of_range(const std::string &shown, long long line);

// The block sizes of the program, which the cases about a block's end are
// built around; Harness.CopiedBlockSizesAreTheProgramsOwn fails when these
// copies are no longer the program's. The longest row the program writes in
// one call, with its line feed:
constexpr long long kRowBlock = 1024LL * 1024;
// How much of the input the program reads in one call.
constexpr std::size_t kReadBlock = std::size_t{128} * 1024;

// One row of each kind: empty, short, long but within one write (200,000
// x, which makes the program fill in more of its row block), and the two
// lengths on either side of the row block's end: kRowBlock, the longest
// that leaves in one call, and kRowBlock + 1, which takes two.
inline const std::vector<long long> kRowsOfEachKind = {
    3, 0, 200000, 5, kRowBlock, kRowBlock + 1, 7};

// How long one run of the program may take before it is killed and the case
// fails. The slowest correct run of an ordinary case took 0.3 s, natively,
// under the sanitizers and under qemu-user alike: the margin is wide, and a
// program that hangs still fails the whole suite within minutes.
constexpr std::chrono::seconds kTimeAllowed{10};
// The same for the few runs that take seconds: the longest row through a
// FIFO (3.3 s at most) or into a file (1 s), and 2^32 line feeds through a
// FIFO (4 s natively alone; beside the rest of the suite 16 s natively,
// 32 s under qemu-s390x, 40 s under qemu-arm, 66 s under the sanitizers).
// The allowance is over four times the slowest, for a machine of two cores
// running the suite's cases side by side.
constexpr std::chrono::seconds kTimeForLongRuns{300};

// The binary under test: XROWS_BINARY from the environment when set (to test
// an installed copy), otherwise the one this suite was built with.
std::string program_path();

// The library that cuts the program's writes short, to be preloaded into
// it: XROWS_SHORT_WRITES from the environment when set (one built for the
// same machine as XROWS_BINARY), otherwise the one built with this suite.
std::string short_writes_path();

// Why XROWS_BINARY or XROWS_SHORT_WRITES cannot be used, or empty when
// both can. A relative path is refused: under CTest the cases run in the
// build's tests directory, not where the command was typed.
std::string settings_problem();

// The words that start a program built for another machine, such as
// "qemu-s390x -L /usr/s390x-linux-gnu": XROWS_LAUNCHER from the environment,
// split at spaces. None for a program of this machine.
std::vector<std::string> launcher_words();

// What the short-writes library saw in one run, from its report: the
// writes it cut, the most bytes a write asked to move and the bytes the
// first read asked for, on descriptors above 2. All -1 when there was no
// report.
struct PreloadReport {
  long long cut = -1;
  long long longest_write = -1;
  long long first_read = -1;
};

PreloadReport read_preload_report(const std::string &path);

// The directory the test binary was given as TMPDIR, shared with other
// runs. The cases' own TMPDIR is a directory of this run's in it, which the
// test binary removes when it ends, however it is ended but by SIGKILL.
std::string shared_temporary_directory();

// Makes this run's directory in TMPDIR, reachable by the unprivileged user,
// and points TMPDIR at it; empty, with the reason on standard error, when it
// cannot be made.
std::string make_run_directory();

// Removes a directory with everything in it, as far as it can.
void remove_tree(const std::string &path);

// A fresh directory, removed with everything in it when the case ends.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const {
    return path_ + "/" + name;
  }

private:
  std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// Whether actual, the bytes read from what, are expected. A failure names
// what, gives both sizes and the first offset where they differ, and never
// the bytes: a wrong program may write gigabytes.
::testing::AssertionResult same_bytes(const std::string &what,
                                      const std::string &actual,
                                      const std::string &expected);

// Whether the file at path holds exactly expected, told as same_bytes tells.
::testing::AssertionResult file_holds(const std::string &path,
                                      const std::string &expected);

// What stands at dataOut.txt when a run begins: nothing, which the program
// creates, an old file from an earlier run, which it opens another way and
// empties, or what the case has made there itself.
enum class Start { kNoOutput, kOldOutput, kAsArranged };

// Both ways the program finds dataOut.txt in an ordinary run.
inline constexpr Start kBothStarts[] = {Start::kNoOutput, Start::kOldOutput};

// "new dataOut.txt", "old dataOut.txt" or "dataOut.txt as arranged", to
// label a case's turn with.
const char *start_name(Start start);

// Puts dataOut.txt in dir as start says: removes any there for a new one,
// writes old there for an old one, and leaves it be as arranged.
void place_output(const TempDir &dir, Start start, const std::string &old);

// A descriptor the case opened, closed however the case ends.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

  int get() const { return fd_; }
  // Closes it now, as a case may need to; the result is the close's.
  int close_now();
  // Hands the descriptor over, to be closed by whoever takes it.
  int release();

private:
  int fd_;
};

// A copy of a file in memory, open on a descriptor that the programs the
// case starts inherit. They reach it as /proc/self/fd/N: a path with no
// space or colon in it, which any user can run and the dynamic loader can
// preload, wherever the original lies and whatever its mode.
class MemoryCopy {
public:
  explicit MemoryCopy(const std::string &original);
  MemoryCopy(const MemoryCopy &) = delete;
  MemoryCopy &operator=(const MemoryCopy &) = delete;

  // Empty when the copy could not be made; problem() then says why.
  const std::string &path() const { return path_; }
  const std::string &problem() const { return problem_; }

private:
  Descriptor copy_;
  std::string path_;
  std::string problem_;
};

// Where the program's standard output goes: a pipe whose bytes the outcome
// holds, a file opened for it, a descriptor of the case's, or nowhere.
struct StandardOutput {
  enum class Kind { kPipe, kFile, kDescriptor, kClosed };
  Kind kind = Kind::kPipe;
  std::string path; // for a file
  int flags = 0;    // how the file is opened
  int fd = -1;      // for a descriptor
};

StandardOutput output_to_file(const std::string &path, int flags = O_WRONLY);
StandardOutput output_to_descriptor(int fd);
StandardOutput output_closed();

// How to start the program. By default it gets a pipe for standard output
// and one for standard error, /dev/null for standard input, no arguments,
// the test's environment, the default action for every signal and no
// signal blocked, however the suite itself was started.
struct Launch {
  std::string program = program_path();
  // What starts the program; none for one of this machine's own tools.
  std::vector<std::string> launcher = launcher_words();
  std::vector<std::string> args;
  std::vector<std::string> extra_env; // NAME=value, replacing any NAME set
  // NAME=value for the program alone, not for what starts it: given as -E
  // options to the launcher when there is one (as qemu-user takes them),
  // else to the wrapper, before the "--" that ends its options (as strace
  // takes them), else to confine, which starts every run and puts them in
  // the environment of what it runs.
  std::vector<std::string> program_env;

  bool close_stdin = false;
  bool close_stderr = false;
  int stdin_fd = -1; // standard input taken from this descriptor
  StandardOutput standard_output;

  // Set in the child before the program starts; -1 leaves them as they are.
  long long stack_limit = -1;     // bytes
  long long file_size_limit = -1; // bytes; no core file is dumped then
  long long core_limit = -1;      // bytes
  int umask = -1;
  // Signals the program starts with ignored, as a shell's background job
  // starts with SIGINT ignored.
  std::vector<int> ignored_signals;
  // Run as an unprivileged user when the suite runs as root; set by
  // run_unprivileged. That user runs a copy of the program in memory, since
  // the build tree may be out of its reach.
  bool unprivileged = false;
  bool new_session = false; // the program leads a session of its own
  // Run under another program (strace, say); the program's path and args
  // follow these words.
  std::vector<std::string> wrapper;
  // Past this the program is killed, the case fails, and the program under
  // test is not started again in it.
  std::chrono::seconds time_allowed = kTimeAllowed;
  // Whether this is a run of the program under test, rather than of a tool
  // that sets up or undoes what a case needs.
  bool under_test = true;
};

// The status and signal of a program that never ran, or whose end was not
// seen: no exit status and no signal, so that no check takes it for a run.
constexpr int kNotRun = -1;

struct Outcome {
  int status = kNotRun; // exit status, kNotRun when ended by a signal
  int signal = kNotRun; // 0 when it exited
  std::string out;
  std::string err; // or why the program could not be started
};

// A started program, for cases that talk to it while it runs.
class Child {
public:
  // A program that cannot be started (not found, or not runnable) fails
  // the case, unless it is a probe for a tool, which then finds out from
  // the outcome. The program under test is not started in a case that has
  // failed fatally, as one whose run ran out of time has, so that it ends
  // soon; tools still are, so that what the case set up is undone.
  enum class IfMissing { kFail, kTell };

  Child(const std::string &dir, const Launch &launch,
        IfMissing if_missing = IfMissing::kFail);
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // Collects standard output and error until the program ends.
  Outcome finish();
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::chrono::seconds time_allowed_ = kTimeAllowed;
  IfMissing if_missing_;
  bool user_changed_;
  std::string spawn_problem_;
};

Outcome run(const std::string &dir, const Launch &launch = Launch{});

// Runs the program as the unprivileged user when the suite runs as root, so
// that permissions hold, after handing the directory to that user. When the
// helper that changes user cannot start the program there, the case is
// skipped with its reason: the caller returns when IsSkipped().
Outcome run_unprivileged(const TempDir &dir, Launch launch = Launch{});

// Opens the case's end of a FIFO that the program opens too, with the
// access mode given (O_RDONLY or O_WRONLY), non-blocking, so that no case
// waits without end on a program that exits early. An open for writing waits
// up to kTimeAllowed for the program to open its end for reading, and gives
// -1 when it does not; for reading, read_by waits for the program.
int open_fifo(const std::string &path, int access);

// Reads what has come on a descriptor, such as a FIFO from open_fifo, waiting
// for it no longer than until the deadline. 0 at the end, -1 on an error or
// when the deadline has passed.
ssize_t read_by(int fd, char *bytes, std::size_t size,
                std::chrono::steady_clock::time_point deadline);

// The settings for the program alone that preload the short-writes library,
// from its copy in memory: every write cut to cap bytes (0 for none), and
// what it saw reported to the file report.
std::vector<std::string> short_writes_settings(const MemoryCopy &library,
                                               long long cap,
                                               const std::string &report);

// What an earlier run left in dataOut.txt: lines of o, more than size bytes
// of them, so that any of it left behind after rows of that size shows.
std::string earlier_output(std::size_t size);

// Room in TMPDIR for a case that writes more there than the cases without
// one, held for the case's length. Cases running at once, in this run and
// in others on the same shared TMPDIR, share its free space: each one's
// check and reservation are one step under a lock on a directory there,
// against the others' live reservations. A reservation is a file its holder
// keeps locked, so that one whose holder died, even by SIGKILL, is dropped.
// Where the room is held by others, the case waits for them (up to
// kTimeForLongRuns); where it is not there even without them, the case is
// skipped with the reason, or fails fatally under CI=true, where every case
// must run. The caller returns when !held().
class RoomFor {
public:
  explicit RoomFor(unsigned long long bytes);
  ~RoomFor();
  RoomFor(const RoomFor &) = delete;
  RoomFor &operator=(const RoomFor &) = delete;

  bool held() const { return held_; }

private:
  std::string reservation_;
  int lock_ = -1; // the reservation, locked while it is open
  bool held_ = false;
};

// Makes a device node of the type given (S_IFBLK or S_IFCHR) and number at
// path, and sees that it opens. Empty when it does, else why it cannot be
// made here: it needs root, and a file system not mounted nodev, on which
// the node is made but opening it gets EACCES.
std::string make_device_node(const std::string &path, mode_t type,
                             dev_t device);

// dataIn.txt and dataOut.txt in a case's directory as device nodes of loop
// devices on image files: two nodes of one device, or, given two images,
// dataIn.txt a node of the first one's device and dataOut.txt of the
// second one's. Each device is attached to clear itself when its last
// descriptor closes, and this holds one open: it is detached when the case
// ends, however the program behaved, and when the test binary is ended,
// once the case's processes that held it have ended with it (test_main.cpp
// says when they do).
class BlockDeviceNodes {
public:
  BlockDeviceNodes(const TempDir &dir, const std::string &image);
  BlockDeviceNodes(const TempDir &dir, const std::string &input_image,
                   const std::string &output_image);
  BlockDeviceNodes(const BlockDeviceNodes &) = delete;
  BlockDeviceNodes &operator=(const BlockDeviceNodes &) = delete;

  // Empty when the nodes are in place, else why they cannot be made here:
  // it needs root, a loop device and a file system where device nodes open.
  const std::string &problem() const { return problem_; }

  // Writes what the program wrote to the devices through to the images.
  // The program's close does not, as the descriptor held here is not the
  // device's last; false when it fails.
  bool sync() const;

private:
  std::string problem_;
  Descriptor input_device_;
  Descriptor output_device_{-1}; // none when both nodes are of one device
};

// What the steps run with private mounts gave back: empty, with the reason
// in problem, when the mounts cannot be made here.
struct MountedRun {
  std::string problem;
  std::vector<std::string> fields;
};

// Runs the steps in a child of the test process, in a mount namespace of
// its own with a small tmpfs mounted on each of the given directories. Root
// needs nothing more. An ordinary user gets the mount namespace inside a
// user namespace, where it keeps its own user and group; where the kernel
// gives an ordinary user none, problem says so. The programs the steps
// start share the mounts, nothing outside sees them, and they end with the
// child. What the steps return, such as a run's outcome and the files it
// left, comes back for the case to check: what the steps record in
// GoogleTest stays in the child, which prints it, and a failure among it
// fails the case. The child is killed when the test binary ends, or when
// it has not handed everything back within time_allowed, which covers a
// run of the program and as much again for the set-up around it.
MountedRun
run_with_private_mounts(const std::vector<std::string> &points,
                        const std::function<std::vector<std::string>()> &steps,
                        std::chrono::seconds time_allowed = 2 * kTimeAllowed);

// A launch of one of this machine's tools rather than the program.
Launch tool(const std::string &program, std::vector<std::string> args = {});

// Whether a tool the suite needs can be started, and does what the launch
// asks: exits with status 0.
bool tool_runs(const Launch &launch);

// The rows the program must write for these counts.
std::string rows(const std::vector<long long> &counts);

// An input of these counts, one per line.
std::string input_for(const std::vector<long long> &counts);

} // namespace xrows_test
