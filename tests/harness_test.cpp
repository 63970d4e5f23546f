// SPDX-License-Identifier: MIT
// The harness itself, where a fault of its own would let a case pass that
// did not run.
#include "harness/binary.hpp"
#include "harness/common.hpp"
#include "harness/deadline.hpp"
#include "harness/expected.hpp"
#include "harness/files.hpp"
#include "harness/memory_copy.hpp"
#include "harness/preload.hpp"
#include "harness/proc.hpp"
#include "harness/room.hpp"
#include "harness/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace xrows_test {
namespace {

// A program that cannot be started is no run: its outcome has neither an
// exit status nor a signal, and finishing it waits for nothing, so that a
// child still running is not reaped in its place.
TEST(Harness, ProgramThatCannotStartIsNoRun) {
  TempDir dir;
  Child running(dir.path(), tool("sleep", {"1"}));
  Child missing(dir.path(), tool("xrows-test-no-such-program"),
                Child::IfMissing::kTell);
  const Outcome never = missing.finish();
  EXPECT_EQ(never.status, kNotRun);
  EXPECT_EQ(never.signal, kNotRun);
  EXPECT_NE(never.err.find("xrows-test-no-such-program"), std::string::npos)
      << never.err;
  const Outcome slept = running.finish();
  EXPECT_EQ(slept.status, 0);
  EXPECT_EQ(slept.signal, 0);
  EXPECT_EQ(probe_tool(tool("xrows-test-no-such-program")).status, kNotRun);
}

// A program that hangs with its standard output and error closed, and a
// child of its own in the background: given a second, the run must end in a
// fatal failure, with both killed.
void run_hanging_program(const std::string &dir) {
  Launch launch = tool("sh", {"-c", "sleep 60 & echo $! > child; wait"});
  launch.standard_output = output_closed();
  launch.close_stderr = true;
  launch.time_allowed = std::chrono::seconds(1);
  run(dir, launch);
}

// Whether the sleep with that process ID has ended: gone, or a zombie until
// its new parent reaps it. A process killed a moment ago may still be
// running its way out, so this waits for it a while.
bool sleep_ended(const std::string &pid) {
  Deadline deadline(kTimeAllowed);
  while (!deadline.passed()) {
    const ProcessStat stat = process_stat(std::stoi(pid));
    // Another program with the same number is not the sleep.
    if (!stat.found || stat.command != "sleep" || stat.state == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A run that outlives its time is killed with all it started, and fails
// the case fatally, so that nothing more is started in it.
TEST(Harness, RunOutOfTimeIsKilledAndFatal) {
  static TempDir dir;
  EXPECT_FATAL_FAILURE(run_hanging_program(dir.path()),
                       "did not end within 1 s");
  std::string child = read_file(dir / "child");
  child.erase(child.find_last_not_of('\n') + 1);
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(sleep_ended(child))
      << "the program's child " << child << " was left running";
}

// A program that had ended when finish() looked, its deadline past, ended
// in time: the test process may have been kept from running past the
// deadline, on a loaded machine, while the program ran on to its end. A
// finish() that begins at a deadline of 0 s, once the program has ended, stands
// for that return. Its exit status or signal and all it left in its pipes, more
// than one read takes and up to what both hold, are its outcome.
TEST(Harness, ProgramThatEndedByTheDeadlineHasEnded) {
  struct Ended {
    const char *what;
    std::string script;
    bool pipes_closed;
    Outcome expected;
  };
  // The run's pipes hold as much as a new one does; head writes whole pages,
  // which fill a pipe to the brim.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const Descriptor read_end(ends[0]);
  const Descriptor write_end(ends[1]);
  const int capacity = fcntl(read_end.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string head = "head -c " + std::to_string(capacity) + " /dev/zero";
  const std::string full(static_cast<std::size_t>(capacity), '\0');
  const std::string block(3 * 4096 + 1, ' ');
  const Ended kEnded[] = {
      {"output on both pipes",
       "printf out; printf err >&2; exit 3",
       false,
       {3, 0, "out", "err"}},
      {"more output than one read takes",
       "printf '%" + std::to_string(block.size()) + "s' ''",
       false,
       {0, 0, block, ""}},
      {"both pipes full",
       head + "; " + head + " >&2",
       false,
       {0, 0, full, full}},
      {"both pipes closed", "exit 4", true, {4, 0, "", ""}},
      {"ended by a signal", "kill -TERM $$", false, {kNotRun, SIGTERM, "", ""}},
  };
  for (const Ended &c : kEnded) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Launch launch = tool("sh", {"-c", c.script});
    launch.time_allowed = std::chrono::seconds(0);
    if (c.pipes_closed) {
      launch.standard_output = output_closed();
      launch.close_stderr = true;
    }
    Child child(dir.path(), launch);
    siginfo_t end{};
    ASSERT_EQ(waitid(P_PID, child.pid(), &end, WEXITED | WNOWAIT), 0);
    const Outcome got = child.finish();
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.signal, c.expected.signal);
    EXPECT_TRUE(same_bytes("standard output", got.out, c.expected.out));
    EXPECT_TRUE(same_bytes("standard error", got.err, c.expected.err));
  }
}

// A program that has ended but left a process of its own writing into its
// pipe without end has not ended, past its deadline: the run fails
// fatally rather than reading on.
void run_past_endless_writer(const std::string &dir) {
  Launch launch = tool("sh", {"-c", "yes &"});
  launch.time_allowed = std::chrono::seconds(0);
  Child child(dir, launch);
  siginfo_t end{};
  ASSERT_EQ(waitid(P_PID, child.pid(), &end, WEXITED | WNOWAIT), 0);
  child.finish();
}

TEST(Harness, EndlessWriterLeftBehindIsNoEnd) {
  static TempDir dir;
  EXPECT_FATAL_FAILURE(run_past_endless_writer(dir.path()),
                       "did not end within 0 s");
}

// A deadline does not count the time its process stood stopped: a run
// stopped as a whole with Ctrl-Z and continued with fg must get the verdict
// it would have had unstopped. A child of the case waits on a deadline of
// kAllowed while the case stops it for kStopped, longer; counted, the stop
// would end the wait as soon as the child runs again, where uncounted the
// wait goes on for most of kAllowed after it. The test process itself may
// be the first of a PID namespace, which no signal of its own namespace
// stops, hence the child.
TEST(Harness, DeadlineLeavesOutAStop) {
  constexpr std::chrono::seconds kAllowed{2};
  constexpr std::chrono::seconds kStopped{3};
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const auto started = std::chrono::steady_clock::now();
  // The waiter leads a process group of its own, whose parent is in
  // another group of the same session: a group left orphaned while one of
  // its processes is stopped gets SIGHUP and SIGCONT from the kernel, as
  // the test binary's own group may be when CTest runs it. It makes the
  // group before it tells that it waits, so the group is there before the
  // stop.
  const pid_t waiter = fork();
  if (waiter == 0) {
    if (setpgid(0, 0) != 0) {
      _exit(1);
    }
    Deadline deadline(kAllowed);
    const char set = 1;
    if (write(ready[1], &set, 1) != 1) {
      _exit(1);
    }
    while (!deadline.passed()) {
      std::this_thread::sleep_for(deadline.step());
    }
    _exit(0);
  }
  ASSERT_GT(waiter, 0);
  const Descriptor read_end(ready[0]);
  const Descriptor write_end(ready[1]);
  char set = 0;
  const bool waits = read(read_end.get(), &set, 1) == 1;
  int status = 0;
  const bool stopped = waits && kill(waiter, SIGSTOP) == 0 &&
                       waitpid(waiter, &status, WUNTRACED) == waiter &&
                       WIFSTOPPED(status);
  if (stopped) {
    std::this_thread::sleep_for(kStopped);
  }
  kill(waiter, SIGCONT);
  pid_t ended = -1;
  do {
    ended = waitpid(waiter, &status, 0);
  } while (ended < 0 && errno == EINTR);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(stopped) << "the waiting child could not be stopped";
  ASSERT_EQ(ended, waiter) << "waitpid: " << std::strerror(errno);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the waiting child did not end as it should: "
      << (WIFSIGNALED(status)
              ? "signal " + std::to_string(WTERMSIG(status))
              : "status " + std::to_string(WEXITSTATUS(status)));
  EXPECT_GE(waited, kStopped + kAllowed - std::chrono::seconds(1))
      << "the deadline counted the time its process was stopped";
}

// A setting without "=" would otherwise take the place of every inherited
// one: it fails the case, and the environment reaches the program whole.
// The setting inherited is the test binary's for the case alone, so that
// the cases after it, in the same process, do not inherit it.
void run_with_unnamed_setting(const std::string &dir) {
  struct Inherited {
    Inherited() { EXPECT_EQ(setenv("XROWS_TEST_INHERITED", "yes", 1), 0); }
    ~Inherited() { unsetenv("XROWS_TEST_INHERITED"); }
  } const inherited;
  Launch launch = tool("sh", {"-c", "test \"$XROWS_TEST_INHERITED\" = yes"});
  launch.extra_env = {"XROWS_TEST_NO_EQUALS"};
  EXPECT_EQ(run(dir, launch).status, 0) << "the environment was dropped";
}

TEST(Harness, SettingWithoutEqualsSignFails) {
  static TempDir dir;
  EXPECT_NONFATAL_FAILURE(run_with_unnamed_setting(dir.path()),
                          "has no '=': XROWS_TEST_NO_EQUALS");
}

// The program under test uses the block sizes the suite was built for, read
// from main.cpp, as the library that watches its calls sees them: the cases
// built around a block's end test one only while they are, and a program
// built from another main.cpp, given as XROWS_BINARY, may use others. A row
// of exactly the row block leaves in one write with its line feed, and one
// x more takes two, neither longer: so the longest write tells a smaller row
// block and a larger one alike.
TEST(Harness, BlockSizesAreThoseTheSuiteWasBuiltFor) {
  const std::vector<long long> edge_rows = {kRowBlock, kRowBlock + 1};
  const RoomFor room(rows(edge_rows).size());
  if (!room.held()) {
    return;
  }
  const MemoryCopy preload(short_writes_path());
  ASSERT_FALSE(preload.path().empty()) << preload.problem();
  TempDir dir;
  write_file(dir / kInput, input_for(edge_rows));
  Launch launch;
  launch.program_env = short_writes_settings(preload, 0, dir / "seen");
  ASSERT_EQ(run(dir.path(), launch).status, 0);
  const PreloadReport seen = read_preload_report(dir / "seen");
  ASSERT_NE(seen.cut, -1) << "the library made no report";
  // A program that reads or writes by syscall() rather than by the C
  // library's read and write goes past the library: then nothing can be
  // told of its blocks, nor can its writes be cut short.
  const auto check = [](long long seen_size, long long built_for,
                        const char *call, const char *name) {
    if (seen_size == 0) {
      ADD_FAILURE() << "no " << call << " went through the library: the "
                    << "program makes its " << call << "s past it";
    } else {
      EXPECT_EQ(seen_size, built_for)
          << "the program under test uses another " << name
          << " than the main.cpp the suite was built from";
    }
  };
  check(seen.first_read, static_cast<long long>(kReadBlock), "read",
        "kReadBlock");
  check(seen.longest_write, kRowBlock + 1, "write", "kRowBlock");
}

// One of the standard descriptors closed, as the test binary may have been
// started with it closed, and reopened as it was however the case ends.
class ClosedStandardDescriptor {
public:
  explicit ClosedStandardDescriptor(int fd)
      : fd_(fd), saved_(fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) {
    close(fd_);
  }
  ~ClosedStandardDescriptor() {
    dup2(saved_, fd_);
    close(saved_);
  }
  ClosedStandardDescriptor(const ClosedStandardDescriptor &) = delete;
  ClosedStandardDescriptor &
  operator=(const ClosedStandardDescriptor &) = delete;

private:
  int fd_;
  int saved_;
};

// A copy in memory made while a standard descriptor is closed still holds
// the program for what the case starts, which gets its standard descriptors
// anew. The run's outcome is looked at once the descriptor is back, so that
// a failure can be told on standard output.
TEST(Harness, MemoryCopyRunsWithAStandardDescriptorClosed) {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
    TempDir dir;
    write_file(dir / kInput, input_for({3}));
    std::string copied;
    Outcome got;
    {
      const ClosedStandardDescriptor closed(fd);
      const MemoryCopy copy(program_path());
      copied = copy.path().empty() ? copy.problem() : copy.path();
      Launch launch;
      launch.program = copy.path();
      if (!copy.path().empty()) {
        got = run(dir.path(), launch);
      }
    }
    EXPECT_TRUE(ended_with(got, 0, kDone)) << "the copy: " << copied;
    EXPECT_TRUE(file_holds(dir / kOutput, rows({3})));
  }
}

// A reservation of room is held for every user of the shared TMPDIR, as
// the unprivileged user finds: one that user's cases could not open, or
// found unlocked, would count as none for them, and both would take the
// same room. That user opens it from the rooms directory, which the run
// may have put where only root can reach.
TEST(Harness, ReservationIsHeldForOtherUsers) {
  const RoomFor room(2 * kMiB);
  if (!room.held()) {
    return;
  }
  const std::string::size_type slash = room.reservation().rfind('/');
  ASSERT_NE(slash, std::string::npos) << room.reservation();
  constexpr int kHeld = 3;
  Launch launch = tool("flock", {"--nonblock", "--conflict-exit-code",
                                 std::to_string(kHeld),
                                 room.reservation().substr(slash + 1), "true"});
  const Outcome got =
      run_as_unprivileged_user(room.reservation().substr(0, slash), launch);
  if (IsSkipped()) {
    return;
  }
  EXPECT_EQ(got.status, kHeld) << got.err;
}

// A chosen binary or library that cannot be used is refused by the test
// binary before any case runs, with one message that names the setting,
// rather than failing every case in words of its own. The test binary is
// started again here with each setting, and runs no case.
TEST(Harness, UnusableSettingIsRefusedUpFront) {
  TempDir dir;
  write_file(dir / "plain", "");
  ASSERT_EQ(chmod((dir / "plain").c_str(), 0644), 0);
  const std::string missing = dir / "missing";
  const struct {
    const char *name;
    std::string value;
    std::string said;
  } kRefused[] = {
      {"XROWS_BINARY", "xrows",
       "must be an absolute path, not xrows: the cases run in the build's "
       "tests directory, not where the command was typed"},
      {"XROWS_BINARY", missing,
       "is " + missing + ", which cannot be run: No such file or directory"},
      {"XROWS_BINARY", dir / "plain",
       "is " + dir / "plain" + ", which cannot be run: Permission denied"},
      {"XROWS_BINARY", dir.path(),
       "is " + dir.path() + ", which cannot be run: not a regular file"},
      {"XROWS_SHORT_WRITES", "short_writes.so",
       "must be an absolute path, not short_writes.so: the cases run in the "
       "build's tests directory, not where the command was typed"},
      {"XROWS_SHORT_WRITES", missing,
       "is " + missing + ", which cannot be read: No such file or directory"},
      {"XROWS_SHORT_WRITES", dir.path(),
       "is " + dir.path() + ", which cannot be read: not a regular file"},
  };
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (const auto &c : kRefused) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Launch launch = tool(self, {"--gtest_filter=-*"});
    launch.extra_env = {std::string(c.name) + "=" + c.value};
    const Outcome got = run(dir.path(), launch);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, std::string(c.name) + " " + c.said + "\n");
  }
}

// A comparison of bytes that fails tells the sizes and the first offset
// where they part, also where one is the start of the other, and not the
// bytes, which may be gigabytes.
TEST(Harness, SameBytesTellsSizesAndOffset) {
  EXPECT_TRUE(same_bytes("f", "abc", "abc"));
  for (const auto &[actual, said] :
       {std::pair<std::string, std::string>{
            "abXdef", "f holds 6 bytes where 6 are expected; they first "
                      "differ at offset 2"},
        {"abc", "f holds 3 bytes where 6 are expected; they first differ at "
                "offset 3"},
        {"abcdefgh", "f holds 8 bytes where 6 are expected; they first "
                     "differ at offset 6"}}) {
    SCOPED_TRACE(actual);
    const ::testing::AssertionResult result = same_bytes("f", actual, "abcdef");
    EXPECT_FALSE(result);
    EXPECT_STREQ(result.message(), said.c_str());
  }
}

} // namespace
} // namespace xrows_test
