// SPDX-License-Identifier: MIT
// Starting the program, or one of this machine's tools, as a black box: how
// it is started (arguments, environment, standard descriptors, limits,
// signals, user), and exactly what it left on its standard output, its
// standard error and its exit status. Every case that runs the program
// needs it; a case that talks to the program while it runs uses Child.
#pragma once

#include "files.hpp"

#include <fcntl.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace xrows_test {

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

// Whether the program under test carries a sanitizer's runtime, which
// catches SIGBUS, SIGFPE and SIGSEGV to report them as faults, and makes
// every run cost several times what it does without: its symbols name the
// runtime's entry points.
bool program_is_sanitized();

// The words that start a program built for another machine, such as
// "qemu-s390x -L /usr/s390x-linux-gnu": XROWS_LAUNCHER from the environment,
// split at spaces. None for a program of this machine.
std::vector<std::string> launcher_words();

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
// the test's environment, the default action for every signal (but the C
// library's own two below SIGRTMIN, which its posix_spawn leaves ignored)
// and no signal blocked, however the suite itself was started.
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
  // run_as_unprivileged_user. That user runs a copy of the program in memory,
  // since the build tree may be out of its reach.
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

// The launch given with the standard descriptor fd (0, 1 or 2) closed.
Launch with_descriptor_closed(int fd, Launch launch = Launch{});

// The status and signal of a program that never ran, or whose end was not
// seen: no exit status and no signal, so that no check takes it for a run.
constexpr int kNotRun = -1;

struct Outcome {
  int status = kNotRun; // exit status, kNotRun when ended by a signal
  int signal = kNotRun; // 0 when it exited
  std::string out;
  std::string err; // or why the program could not be started
};

// Whether the run exited with status, having written out on standard output
// and nothing on standard error; a failure tells each of the three that
// differs.
::testing::AssertionResult ended_with(const Outcome &got, int status,
                                      const std::string &out);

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

// Runs the program as the unprivileged user when the suite runs as root, in
// dir as it is: it starts there before the user changes. When the helper
// that changes user cannot start the program there, the case is skipped
// with its reason: the caller returns when IsSkipped().
Outcome run_as_unprivileged_user(const std::string &dir, Launch launch);

// The same in a case's directory, handed over to that user first, so that
// permissions hold.
Outcome run_unprivileged(const TempDir &dir, Launch launch = Launch{});

// A launch of one of this machine's tools rather than the program.
Launch tool(const std::string &program, std::vector<std::string> args = {});

// Runs a tool the suite needs, in a fresh directory, to find out whether it
// can be started and does what the launch asks, exiting with status 0. One
// that cannot be started does not fail the case: its outcome has kNotRun
// for status and signal, and why in err.
Outcome probe_tool(const Launch &launch);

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

// The settings for the program alone that preload the short-writes library,
// from its copy in memory: every write cut to cap bytes (0 for none), and
// what it saw reported to the file report.
std::vector<std::string> short_writes_settings(const MemoryCopy &library,
                                               long long cap,
                                               const std::string &report);

// What the short-writes library saw in one run, from its report: the
// reads and writes it cut, the most bytes a write above 2 asked to move
// and the bytes the first read above 2 asked for. All -1 when there was
// no report.
struct PreloadReport {
  long long cut = -1;
  long long longest_write = -1;
  long long first_read = -1;
};

PreloadReport read_preload_report(const std::string &path);

} // namespace xrows_test
