// SPDX-License-Identifier: MIT
// The program as a process: its standard descriptors, arguments and
// environment, a live FIFO for input, and rows far larger than memory.
#include "harness/binary.hpp"
#include "harness/common.hpp"
#include "harness/deadline.hpp"
#include "harness/expected.hpp"
#include "harness/fifo.hpp"
#include "harness/files.hpp"
#include "harness/memory_copy.hpp"
#include "harness/mounts.hpp"
#include "harness/preload.hpp"
#include "harness/proc.hpp"
#include "harness/room.hpp"
#include "harness/run.hpp"
#include "harness/waiting.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace xrows_test {
namespace {

const std::string kSample = "3 0 -2 5\n";
const std::string kSampleRows = rows({3, 0, 0, 5});

struct ClosedCase {
  const char *name;
  bool close_stdin;
  bool close_stdout;
  bool close_stderr;
  std::string input;
  std::string output;
  std::string out;
  int status;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ClosedCase &c, std::ostream *os) { *os << c.name; }

// With standard descriptors closed, a run still ends as it should:
// dataOut.txt holds exactly the rows, the message goes out when standard
// output is open, and one that cannot be written makes the status 1. These
// rows cannot tell whether the files took descriptors 0 to 2: each message
// here is written after dataOut.txt is closed, so on a descriptor 1 that a
// file took it fails just as on the /dev/null put there for reading. That
// the files keep off them is shown by
// Process.ClosedStandardDescriptorsHoldNullDevice below, and that a message
// written while dataOut.txt is open stays out of it by
// Faults.ClosedConsoleKeepsMessageOutOfOutput.
const std::vector<ClosedCase> kClosedCases = {
    {"StdinClosed", true, false, false, kSample, kSampleRows, kDone, 0},
    {"StderrClosed", false, false, true, kSample, kSampleRows, kDone, 0},
    {"StdoutClosed", false, true, false, kSample, kSampleRows, "", 1},
    {"AllClosed", true, true, true, kSample, kSampleRows, "", 1},
    {"AllClosedBadToken", true, true, true, "4 bad", rows({4}), "", 1},
    {"StdinAndStdoutClosedBadToken", true, true, false, "4 bad", rows({4}), "",
     1},
    {"StdinClosedBadToken", true, false, false, "4 bad", rows({4}),
     not_whole_number("bad", 1), 1},
};

class ClosedDescriptors : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptors, KeepFilesApartFromConsole) {
  const ClosedCase &c = GetParam();
  TempDir dir;
  write_file(dir / kInput, c.input);
  Launch launch;
  launch.close_stdin = c.close_stdin;
  if (c.close_stdout) {
    launch.standard_output = output_closed();
  }
  launch.close_stderr = c.close_stderr;
  const Outcome got = run(dir.path(), launch);
  EXPECT_TRUE(ended_with(got, c.status, c.out));
  EXPECT_TRUE(file_holds(dir / kOutput, c.output));
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedDescriptors,
                         ::testing::ValuesIn(kClosedCases),
                         [](const auto &info) { return info.param.name; });

TEST(Process, MessageToFullDeviceFails) {
  for (const std::string &input : {kSample, std::string("1 ?")}) {
    SCOPED_TRACE(input);
    TempDir dir;
    write_file(dir / kInput, input);
    Launch launch;
    launch.standard_output = output_to_file("/dev/full");
    const Outcome got = run(dir.path(), launch);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(
        file_holds(dir / kOutput, input == kSample ? kSampleRows : rows({1})));
  }
}

// A way a user may start the program, with what it is given beyond the
// default.
struct InvocationCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> extra_env;
};

void PrintTo(const InvocationCase &c, std::ostream *os) { *os << c.name; }

// The longest argument Linux passes to a program: MAX_ARG_STRLEN, 32 pages,
// with its NUL.
constexpr std::size_t kLongestArgument = 131071;

std::vector<std::string> numbered_words(int count) {
  std::vector<std::string> words;
  for (int i = 1; i <= count; ++i) {
    words.push_back(std::to_string(i));
  }
  return words;
}

// The options a user may try, words that look like file names or numbers,
// and what the kernel lets through at its limits.
const std::vector<InvocationCase> kInvocations = {
    {"Version", {"--version"}, {}},
    {"Help", {"--help"}, {}},
    {"ShortHelp", {"-h"}, {}},
    {"ShortVersion", {"-V"}, {}},
    {"Verbose", {"-v"}, {}},
    {"Dash", {"-"}, {}},
    {"DoubleDash", {"--"}, {}},
    {"Empty", {""}, {}},
    {"NotUtf8", {"\xff\xfe\xc0\xaf\x80"}, {}},
    {"LongestArgument", {std::string(kLongestArgument, 'a')}, {}},
    {"ThousandArguments", numbered_words(1000), {}},
    {"OptionAndFileNames", {"-v", "other.txt", "dataOut.txt"}, {}},
    {"EmptyAndDashes", {"", "--", "-"}, {}},
    {"Environment",
     {},
     {"LC_ALL=de_DE.UTF-8", "LANG=tr_TR.UTF-8", "LC_NUMERIC=fr_FR",
      "POSIXLY_CORRECT=1", "XROWS_INPUT=other.txt"}},
};

class Invocation : public ::testing::TestWithParam<InvocationCase> {};

// Arguments and the environment change nothing: an old dataOut.txt is
// emptied and gets the rows of dataIn.txt, and other.txt, which some of
// them name, is left alone.
TEST_P(Invocation, IsIgnored) {
  const InvocationCase &c = GetParam();
  TempDir dir;
  write_file(dir / kInput, kSample);
  write_file(dir / "other.txt", "9\n");
  place_output(dir, Start::kOldOutput, earlier_output(kSampleRows.size()));
  Launch launch;
  launch.args = c.args;
  launch.extra_env = c.extra_env;
  const std::string problem = arguments_problem(launch);
  if (!problem.empty()) {
    GTEST_SKIP() << problem;
  }
  const Outcome got = run(dir.path(), launch);
  EXPECT_TRUE(ended_with(got, 0, kDone));
  EXPECT_TRUE(file_holds(dir / kOutput, kSampleRows));
  EXPECT_TRUE(file_holds(dir / "other.txt", "9\n"));
}

INSTANTIATE_TEST_SUITE_P(Table, Invocation, ::testing::ValuesIn(kInvocations),
                         [](const auto &info) { return info.param.name; });

// Whatever waits on standard input is still there after the run.
TEST(Process, LeavesStandardInputUnread) {
  TempDir dir;
  write_file(dir / kInput, kSample);
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  const std::string waiting = "42\n";
  ASSERT_EQ(write(pipe_ends[1], waiting.data(), waiting.size()),
            static_cast<ssize_t>(waiting.size()));
  close(pipe_ends[1]);
  Launch launch;
  launch.stdin_fd = pipe_ends[0];
  const Outcome got = run(dir.path(), launch);
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(file_holds(dir / kOutput, kSampleRows));
  char left[16];
  EXPECT_EQ(read(pipe_ends[0], left, sizeof left),
            static_cast<ssize_t>(waiting.size()));
  close(pipe_ends[0]);
}

// A closed standard descriptor is given /dev/null before the files are
// opened, so that neither file takes its number. Seen in /proc while the
// program waits for more input from a FIFO.
TEST(Process, ClosedStandardDescriptorsHoldNullDevice) {
  for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed));
    TempDir dir;
    FedProgram fed(dir, with_descriptor_closed(closed));
    ASSERT_TRUE(fed.ready());
    ASSERT_EQ(fed.send({{"2\n"}}), Fed::kAll);
    // With its row written, the program has both files open.
    EXPECT_TRUE(wait_for_content(dir / kOutput, "xx\n"));
    const std::string link =
        "/proc/" + std::to_string(fed.pid()) + "/fd/" + std::to_string(closed);
    std::error_code unreadable;
    EXPECT_EQ(std::filesystem::read_symlink(link, unreadable).string(),
              "/dev/null")
        << unreadable.message();
    // The final message cannot be written to /dev/null opened for reading.
    EXPECT_EQ(fed.finish().status, closed == STDOUT_FILENO ? 1 : 0);
  }
}

// With a standard descriptor closed and no /dev/null to put in its place,
// the program stops with status 1 before opening either file, and says
// nothing, not even on a standard output that is open. /dev/null is made
// one that cannot be opened by binding a socket over it, in a mount
// namespace of the case's own, so that no tracer is needed.
TEST(Process, NoNullDeviceForClosedStandardDescriptor) {
  TempDir dir;
  write_file(dir / kInput, "1 2\n");
  for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    const MountedRun seen =
        run_with_private_mounts({}, [&]() -> std::vector<std::string> {
          // A short name for the socket, which must fit in sun_path.
          const std::string socket_name = "null.sock";
          const Descriptor listening(socket(AF_UNIX, SOCK_STREAM, 0));
          struct sockaddr_un address {};
          address.sun_family = AF_UNIX;
          socket_name.copy(address.sun_path, socket_name.size());
          // The turn before left its socket there, in the same directory.
          if (listening.get() < 0 || chdir(dir.path().c_str()) != 0 ||
              (unlink(socket_name.c_str()) != 0 && errno != ENOENT) ||
              bind(listening.get(),
                   reinterpret_cast<const struct sockaddr *>(&address),
                   sizeof address) != 0 ||
              mount(socket_name.c_str(), "/dev/null", nullptr, MS_BIND,
                    nullptr) != 0) {
            return {std::string("cannot bind a socket over /dev/null: ") +
                    std::strerror(errno)};
          }
          // The harness opens /dev/null for standard input, before it
          // closes a descriptor, unless it is given another.
          int ends[2];
          if (pipe2(ends, O_CLOEXEC) != 0) {
            return {std::string("pipe: ") + std::strerror(errno)};
          }
          const Descriptor reading(ends[0]);
          const Descriptor writing(ends[1]);
          Launch launch = with_descriptor_closed(closed);
          launch.stdin_fd = reading.get();
          const Outcome got = run(dir.path(), launch);
          return {"", std::to_string(got.status), got.out, got.err,
                  file_exists(dir / kOutput) ? "dataOut.txt made" : ""};
        });
    if (!seen.problem.empty()) {
      GTEST_SKIP() << seen.problem;
    }
    ASSERT_FALSE(seen.fields.empty());
    if (!seen.fields[0].empty()) {
      GTEST_SKIP() << seen.fields[0];
    }
    ASSERT_EQ(seen.fields.size(), 5U);
    EXPECT_EQ(seen.fields[1], "1");
    EXPECT_EQ(seen.fields[2], "");
    EXPECT_EQ(seen.fields[3], "");
    EXPECT_EQ(seen.fields[4], "");
  }
}

// Fed through a FIFO one number at a time, the program has each row in
// dataOut.txt before the next number is even sent. An old dataOut.txt is
// emptied when it is opened, before the first number comes, rather than at
// the end: while the program waits, the file holds exactly the rows so far.
TEST(Process, EachRowReachesFileBeforeNextNumber) {
  const std::vector<long long> counts = {3, 0, 200000, -1, 5};
  for (const Start start : kBothStarts) {
    SCOPED_TRACE(start_name(start));
    TempDir dir;
    place_output(dir, start, earlier_output(rows(counts).size()));
    FedProgram fed(dir, Launch{});
    ASSERT_TRUE(fed.ready());
    ASSERT_TRUE(wait_for_content(dir / kOutput, ""))
        << "not empty before the first number";
    std::vector<long long> sent;
    for (const long long count : counts) {
      ASSERT_EQ(fed.send({{std::to_string(count) + "\n"}}), Fed::kAll);
      sent.push_back(count);
      EXPECT_TRUE(wait_for_content(dir / kOutput, rows(sent)))
          << "row for " << count << " not in the file";
    }
    const Outcome got = fed.finish();
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, kDone);
    EXPECT_TRUE(file_holds(dir / kOutput, rows(sent)));
  }
}

// Whether a blocked call is an openat: by this machine's number, which an
// emulator's openat for the program has too, or, on x86-64, by the number
// of a 32-bit x86 program's, which the kernel reports for it.
bool is_openat(const BlockedCall &call) {
#if defined(__x86_64__)
  constexpr long kOpenatOf32BitX86 = 295;
  if (call.number == kOpenatOf32BitX86) {
    return true;
  }
#endif
  return call.number == SYS_openat;
}

// Whether the process is seen as `seen` tells within kTimeAllowed, looked
// at every millisecond; false at once when it ends instead. `what` says
// what was looked for, for the failure.
template <typename Seen>
::testing::AssertionResult comes_to(pid_t pid, const std::string &what,
                                    Seen seen) {
  Deadline deadline(kTimeAllowed);
  for (;;) {
    const ProcessStat stat = process_stat(pid);
    if (!stat.found || stat.state == 'Z') {
      return ::testing::AssertionFailure()
             << "the process ended before it was seen " << what;
    }
    if (seen(stat)) {
      return ::testing::AssertionSuccess();
    }
    if (deadline.passed()) {
      return ::testing::AssertionFailure()
             << "the process is in state " << stat.state << ", not seen "
             << what << ", after " << kTimeAllowed.count() << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether the program comes to wait in its open of the file name, a FIFO
// whose other end is not open yet: asleep in openat on that name.
::testing::AssertionResult waits_in_open(pid_t pid, const std::string &name) {
  return comes_to(pid, "waiting to open " + name,
                  [pid, &name](const ProcessStat &stat) {
                    if (stat.state != 'S') {
                      return false;
                    }
                    const BlockedCall call = blocked_call(pid);
                    return call.blocked && is_openat(call) &&
                           string_at(pid, call.arguments[1]) == name;
                  });
}

// Which of the program's files is a FIFO whose other end the case opens
// late, and how dataOut.txt starts when it is a file: a FIFO that stands
// there is always an old dataOut.txt, which the program opens the second
// way.
struct LateEndCase {
  const char *name;
  bool input_fifo;
  bool output_fifo;
  Start output_start; // for a file
};

void PrintTo(const LateEndCase &c, std::ostream *os) { *os << c.name; }

const std::vector<LateEndCase> kLateEnds = {
    {"InputWriterNewOutput", true, false, Start::kNoOutput},
    {"InputWriterOldOutput", true, false, Start::kOldOutput},
    {"OutputReader", false, true, Start::kAsArranged},
    {"BothInTurn", true, true, Start::kAsArranged},
};

class LateFifoEnd : public ::testing::TestWithParam<LateEndCase> {};

// A FIFO's open waits for its other end, however late that comes: the case
// opens its end only once it has seen the program waiting in that open,
// and the run then gives the rows and the final message as from files.
TEST_P(LateFifoEnd, IsWaitedFor) {
  const LateEndCase &c = GetParam();
  TempDir dir;
  if (c.input_fifo) {
    ASSERT_EQ(mkfifo((dir / kInput).c_str(), 0600), 0);
  } else {
    write_file(dir / kInput, kSample);
  }
  if (c.output_fifo) {
    ASSERT_EQ(mkfifo((dir / kOutput).c_str(), 0600), 0);
  } else {
    place_output(dir, c.output_start, earlier_output(kSampleRows.size()));
  }
  Child child(dir.path(), Launch{});
  if (c.input_fifo) {
    ASSERT_TRUE(waits_in_open(child.pid(), kInput));
    Descriptor feed(open_fifo(dir / kInput, O_WRONLY));
    ASSERT_GE(feed.get(), 0);
    // The FIFO holds it all; closed, it ends the input.
    ASSERT_EQ(write(feed.get(), kSample.data(), kSample.size()),
              static_cast<ssize_t>(kSample.size()));
  }
  if (c.output_fifo) {
    const ::testing::AssertionResult waited =
        waits_in_open(child.pid(), kOutput);
    EXPECT_TRUE(waited);
    if (waited) {
      const Descriptor rows_read(open_fifo(dir / kOutput, O_RDONLY));
      ASSERT_GE(rows_read.get(), 0);
      std::string got;
      Deadline deadline(kTimeAllowed);
      char chunk[4096];
      for (;;) {
        const ssize_t read_now =
            read_by(rows_read.get(), chunk, sizeof chunk, deadline);
        ASSERT_GE(read_now, 0) << "no end of the rows in time";
        if (read_now == 0) {
          break;
        }
        got.append(chunk, static_cast<std::size_t>(read_now));
      }
      EXPECT_TRUE(same_bytes("the FIFO dataOut.txt", got, kSampleRows));
    }
  }
  const Outcome got = child.finish();
  EXPECT_TRUE(ended_with(got, 0, kDone));
  if (!c.output_fifo) {
    EXPECT_TRUE(file_holds(dir / kOutput, kSampleRows));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LateFifoEnd, ::testing::ValuesIn(kLateEnds),
                         [](const auto &info) { return info.param.name; });

// Reads what the program writes into a FIFO standing for dataOut.txt and
// checks it is rows of the given lengths, without keeping it.
bool drain_rows(int fd, const std::vector<unsigned long long> &lengths,
                std::string &problem) {
  std::vector<char> chunk(kMiB);
  const std::vector<char> xs(chunk.size(), 'x');
  std::size_t row = 0;
  unsigned long long in_row = 0;
  // The rows may take long in all, but each read waits no longer than a
  // short run may take.
  Deadline all(kTimeForLongRuns);
  for (;;) {
    Deadline each(
        std::min<std::chrono::milliseconds>(kTimeAllowed, all.left()));
    const ssize_t got = read_by(fd, chunk.data(), chunk.size(), each);
    if (got < 0) {
      problem = "no end of the rows in time";
      return false;
    }
    if (got == 0) {
      break;
    }
    // Whole runs of x are compared at once: byte by byte, a build with the
    // sanitizers took a minute for the longest row.
    const char *p = chunk.data();
    const char *const end = p + got;
    while (p < end) {
      if (row == lengths.size()) {
        problem = "bytes after the last row";
        return false;
      }
      const auto xs_due = static_cast<std::size_t>(std::min<unsigned long long>(
          lengths[row] - in_row, static_cast<unsigned long long>(end - p)));
      if (std::memcmp(p, xs.data(), xs_due) != 0) {
        problem = "row " + std::to_string(row) + " has a byte other than x";
        return false;
      }
      p += xs_due;
      in_row += xs_due;
      if (p == end) {
        break;
      }
      if (*p != '\n') {
        problem = "row " + std::to_string(row) + " too long";
        return false;
      }
      ++p;
      ++row;
      in_row = 0;
    }
  }
  if (row != lengths.size()) {
    problem = "only " + std::to_string(row) + " rows";
    return false;
  }
  return true;
}

// What dataOut.txt is for a measured run: a new file, a FIFO whose rows are
// drained and checked, or a link to /dev/null, so that TMPDIR need not hold
// many rows.
enum class Sink { kFile, kFifo, kNullDevice };

// A run to measure. dataIn.txt is a FIFO fed with the pieces, so that
// TMPDIR need not hold a large input; they are all sent before a FIFO for
// dataOut.txt is drained, so with one they must fit in the FIFO.
struct MeasuredCase {
  const char *name;
  std::vector<Piece> feed;
  Fed fed; // what becomes of the feed
  Sink sink;
  std::vector<unsigned long long> drained; // the rows through a FIFO
  int status;
  std::string out;
};

struct Measured {
  Outcome outcome;
  Fed fed = Fed::kAll;
  long peak_kib = 0;
};

// Runs the program through the small peak_rss helper, which measures its
// peak resident memory alone. With a FIFO for dataOut.txt, what comes
// through it is checked against the rows the case expects.
Measured run_measured(const TempDir &dir, const MeasuredCase &c,
                      std::string &problem) {
  const std::string report = dir / "peak.txt";
  Launch launch;
  launch.wrapper = {XROWS_PEAK_RSS, report};
  // Each run gets the time of the longest row, which takes seconds.
  launch.time_allowed = kTimeForLongRuns;
  Measured measured;
  {
    FedProgram fed(dir, launch);
    if (!fed.ready()) {
      problem = "the program did not open dataIn.txt";
    }
    measured.fed = fed.send(c.feed);
    fed.close_input();
    if (c.sink == Sink::kFifo) {
      const Descriptor rows_read(open_fifo(dir / kOutput, O_RDONLY));
      if (rows_read.get() < 0 ||
          !drain_rows(rows_read.get(), c.drained, problem)) {
        problem = "rows wrong: " + problem;
      }
    }
    measured.outcome = fed.finish();
  }
  measured.peak_kib = std::stol(read_file(report));
  return measured;
}

// Everything a run may grow past a one-row input: the row block, which a
// long row fills and one row leaves untouched, and 512 KiB for the rest:
// the read block, of which one row touches a page, and what a longer run
// touches of the C library and the stack. 4 KiB kept a row would grow by
// 3.9 GiB over 10^6 rows, a read block kept a read by 64 MiB over 64 MiB of
// input.
constexpr long kAllowedGrowthKib = kRowBlock / 1024 + 512;

// Under an emulator the peak is the emulator's, whose own memory varies by
// some hundreds of KiB between runs of one input (15,252 to 15,780 KiB for
// the one-row input under qemu-arm): it is allowed 1 MiB more, still far
// less than a token or a row held whole would take.
constexpr long kEmulatorVariationKib = 1024;

// The longest row, a digit run of megabytes that is judged after 11
// digits, 10^6 rows and an input of 64 MiB read to its end are streamed in
// the same memory as a one-row input, the first run: nothing the size of a
// row, a token, the input or the output is ever built, and nothing is kept
// per row or per read. All stays under 8 MiB.
TEST(Process, MemoryStaysConstant) {
  const std::vector<MeasuredCase> cases = {
      {"one row", {{"1\n"}}, Fed::kAll, Sink::kFile, {}, 0, kDone},
      {"the longest row",
       {{"2147483647 2\n"}},
       Fed::kAll,
       Sink::kFifo,
       {2147483647ULL, 2},
       0,
       kDone},
      {"8 MiB of digits",
       {{std::string(kMiB, '1'), 8}},
       Fed::kReaderLeft,
       Sink::kFile,
       {},
       1,
       out_of_range("11111111111111111111...", 1)},
      {"10^6 rows",
       {{input_for(std::vector<long long>(1000, 1)), 1000}},
       Fed::kAll,
       Sink::kNullDevice,
       {},
       0,
       kDone},
      {"64 MiB of zeros, then 7",
       {{std::string(kMiB, '0'), 64}, {"7\n"}},
       Fed::kAll,
       Sink::kNullDevice,
       {},
       0,
       kDone}};
  const bool emulated = !launcher_words().empty();
  const long allowed_growth_kib =
      kAllowedGrowthKib + (emulated ? kEmulatorVariationKib : 0);
  constexpr long kMostKib = 8L * 1024;
  long one_row_kib = 0;
  long most_kib = 0;
  for (const MeasuredCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.sink == Sink::kFifo) {
      ASSERT_EQ(mkfifo((dir / kOutput).c_str(), 0600), 0);
    } else if (c.sink == Sink::kNullDevice) {
      ASSERT_EQ(symlink("/dev/null", (dir / kOutput).c_str()), 0);
    }
    std::string problem;
    const Measured got = run_measured(dir, c, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(got.fed, c.fed);
    EXPECT_TRUE(ended_with(got.outcome, c.status, c.out));
    if (&c == &cases.front()) {
      ASSERT_EQ(got.outcome.status, 0) << "the one-row input failed";
      one_row_kib = got.peak_kib;
    }
    EXPECT_LT(got.peak_kib, one_row_kib + allowed_growth_kib);
    most_kib = std::max(most_kib, got.peak_kib);
  }
  if (emulated) {
    GTEST_SKIP() << "memory grows no more than allowed; the 8 MiB ceiling "
                    "is not checked, since under an emulator the peak is "
                    "the emulator's: at most "
                 << most_kib << " KiB";
  }
  EXPECT_LT(most_kib, kMostKib);
}

// A reader of dataOut.txt that leaves early makes the write fail with
// EPIPE: reported as any failed write, not a death by SIGPIPE.
TEST(Process, OutputReaderLeavingEarlyIsAFailedWrite) {
  TempDir dir;
  write_file(dir / kInput, "100000\n");
  ASSERT_EQ(mkfifo((dir / kOutput).c_str(), 0600), 0);
  Child child(dir.path(), Launch{});
  Descriptor reader(open_fifo(dir / kOutput, O_RDONLY));
  ASSERT_GE(reader.get(), 0);
  char first[4];
  Deadline deadline(kTimeAllowed);
  ASSERT_EQ(read_by(reader.get(), first, sizeof first, deadline), 4);
  reader.close_now();
  const Outcome got = child.finish();
  EXPECT_TRUE(ended_with(got, 1, kCannotWriteOutput));
}

// Standard output a pipe nobody reads: the message cannot be written, so
// the status is 1, but the rows are whole.
TEST(Process, ConsoleReaderGoneIsStatusOne) {
  TempDir dir;
  write_file(dir / kInput, kSample);
  int console[2];
  ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
  close(console[0]);
  Launch launch;
  launch.standard_output = output_to_descriptor(console[1]);
  const Outcome got = run(dir.path(), launch);
  close(console[1]);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(file_holds(dir / kOutput, kSampleRows));
}

// The least limit on file size of the cases that run into one. It leaves
// room for a coverage build's counters, which it writes at its exit into a
// file of their own.
constexpr long long kFileSizeLimit = 64LL * 1024;

bool has_core_file(const std::string &dir) {
  const std::filesystem::directory_iterator entries(dir);
  return std::any_of(begin(entries), end(entries), [](const auto &entry) {
    return entry.path().filename().string().rfind("core", 0) == 0;
  });
}

// SIGPIPE and SIGXFSZ are ignored from the start, before either file is
// opened: the message that one of them cannot be opened, written into a pipe
// whose reader has gone or appended to a file already at the limit on file
// size, fails with EPIPE or EFBIG like any write, and the status is 1 with
// nothing said, not a death by the signal.
TEST(Process, SignalsOfFailedWritesIgnoredBeforeFilesOpen) {
  for (const bool input_opens : {false, true}) {
    for (const bool console_pipe : {true, false}) {
      const std::string name =
          std::string(input_opens ? "dataOut.txt a directory"
                                  : "no dataIn.txt") +
          (console_pipe ? ", console a pipe with no reader"
                        : ", console a file at the limit on file size");
      SCOPED_TRACE(name);
      TempDir dir;
      if (input_opens) {
        write_file(dir / kInput, kSample);
        ASSERT_EQ(mkdir((dir / kOutput).c_str(), 0700), 0);
      }
      int ends[2] = {-1, -1};
      if (console_pipe) {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        close(ends[0]);
      }
      const Descriptor console(ends[1]);
      const std::string console_file = dir / "console.txt";
      Launch launch;
      if (console_pipe) {
        launch.standard_output = output_to_descriptor(console.get());
      } else {
        write_file(console_file, earlier_output(kFileSizeLimit));
        launch.standard_output =
            output_to_file(console_file, O_WRONLY | O_APPEND);
        launch.file_size_limit = kFileSizeLimit;
      }
      const Outcome got = run(dir.path(), launch);
      EXPECT_EQ(got.signal, 0);
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.err, "");
      if (!console_pipe) {
        EXPECT_TRUE(file_holds(console_file, earlier_output(kFileSizeLimit)));
      }
      EXPECT_FALSE(has_core_file(dir.path()));
    }
  }
}

// Where the limit on file size falls in the rows, each of its places: in
// the first row, inside a short row, at a row's end and on either side of
// it, inside a row that leaves in one write, and inside a row of several
// row blocks, in its first block, a later one, at a block's end and right
// before its line feed. None is less than kFileSizeLimit, which leaves a
// coverage build's counters their room.
struct LimitCase {
  const char *where;
  long long limit;
  std::vector<long long> counts;
  std::vector<long long> kept; // the rows that fit whole
  int status = 1;
};

// The rows of 3,000,000 x take three row blocks.
constexpr long long kRowOfBlocks = 3000000;

const std::vector<LimitCase> kLimitCases = {
    {"in the first row", kFileSizeLimit, {100000}, {}},
    {"in a row after empty rows", kFileSizeLimit, {0, 0, 100000}, {0, 0}},
    {"inside a short row", kFileSizeLimit, {65533, 3}, {65533}},
    {"right before a row's line feed", kFileSizeLimit, {60000, 5535}, {60000}},
    {"at a row's end", kFileSizeLimit, {65535, 4}, {65535}},
    {"at a row's end, before an empty row",
     kFileSizeLimit,
     {65535, 0},
     {65535}},
    {"at the last row's end", kFileSizeLimit, {65535}, {65535}, 0},
    {"a byte past a row's end", kFileSizeLimit, {65534, 5}, {65534}},
    {"inside a row within the row block", kFileSizeLimit, {3, 100000, 2}, {3}},
    {"inside a longer row within the row block",
     kFileSizeLimit,
     {1000, 200000},
     {1000}},
    {"right before the line feed of a row of the row block's length",
     4 + kRowBlock,
     {3, kRowBlock},
     {3}},
    {"in the first block of a row of several",
     kFileSizeLimit,
     {3, kRowOfBlocks},
     {3}},
    {"in a later block of a row of several",
     2 * kRowBlock,
     {3, kRowOfBlocks},
     {3}},
    {"at a block's end inside a row of several",
     4 + 2 * kRowBlock,
     {3, kRowOfBlocks},
     {3}},
    {"right before the line feed of a row of several",
     4 + kRowOfBlocks,
     {3, kRowOfBlocks},
     {3}},
};

// A row that crosses the limit on file size fails with EFBIG rather than
// ending the process by SIGXFSZ. The part of that row that got into the
// file is cut off again, however many writes of it went in whole, so the
// file holds exactly the rows before it, the line feeds of empty ones too,
// whether the run made dataOut.txt or found an old one and emptied it.
TEST(Process, FileSizeLimitIsAFailedWrite) {
  // The longest old dataOut.txt, a line longer than the largest limit; the
  // rows that replace it take no more.
  const RoomFor room(4 + kRowOfBlocks + kMiB);
  if (!room.held()) {
    return;
  }
  for (const Start start : kBothStarts) {
    SCOPED_TRACE(start_name(start));
    for (const LimitCase &c : kLimitCases) {
      SCOPED_TRACE(c.where);
      TempDir dir;
      write_file(dir / kInput, input_for(c.counts));
      place_output(dir, start,
                   earlier_output(static_cast<std::size_t>(c.limit)));
      Launch launch;
      launch.file_size_limit = c.limit;
      const Outcome got = run(dir.path(), launch);
      EXPECT_TRUE(ended_with(got, c.status,
                             c.status == 0 ? kDone : kCannotWriteOutput));
      EXPECT_TRUE(file_holds(dir / kOutput, rows(c.kept)));
      EXPECT_FALSE(has_core_file(dir.path()));
    }
  }
}

// Standard output a file the limit on file size falls in, opened for
// appending: the message gets in as far as it fits before the limit, and
// where it does not get in whole, the status is 1 with nothing else said.
// The rows, under the same limit, are whole in dataOut.txt. So it goes also
// when the message's writes are cut short, so that it goes out in pieces:
// where it fits, it is completed, and the status is 0.
TEST(Process, FileSizeLimitOnConsoleCutsTheMessage) {
  // How many bytes of the message fit.
  const std::vector<std::pair<const char *, std::size_t>> cases = {
      {"the limit right before the message", 0},
      {"the limit inside the message", 20},
      {"the limit right before its line feed", kDone.size() - 1},
      {"the limit right after it", kDone.size()}};
  // The most bytes a write of the message moves, by the short-writes
  // library; 0 for a run without it.
  const long long kPieces[] = {0, 1, 7};
  const MemoryCopy preload(short_writes_path());
  ASSERT_FALSE(preload.path().empty()) << preload.problem();
  for (const auto &[where, fits] : cases) {
    for (const long long piece : kPieces) {
      const std::string how = piece == 0
                                  ? "uncut"
                                  : "cut to " + std::to_string(piece) +
                                        (piece == 1 ? " byte" : " bytes");
      SCOPED_TRACE(std::string(where) + ", " + how);
      TempDir dir;
      write_file(dir / kInput, kSample);
      const std::string console_file = dir / "console.txt";
      const std::string filled =
          earlier_output(kFileSizeLimit)
              .substr(0, static_cast<std::size_t>(kFileSizeLimit) - fits);
      write_file(console_file, filled);
      Launch launch;
      launch.standard_output =
          output_to_file(console_file, O_WRONLY | O_APPEND);
      launch.file_size_limit = kFileSizeLimit;
      if (piece > 0) {
        launch.program_env = short_writes_settings(preload, 0, dir / "seen");
        launch.program_env.push_back("XROWS_STDOUT_CAP=" +
                                     std::to_string(piece));
      }
      const Outcome got = run(dir.path(), launch);
      EXPECT_TRUE(ended_with(got, fits == kDone.size() ? 0 : 1, ""));
      EXPECT_TRUE(file_holds(console_file, filled + kDone.substr(0, fits)));
      EXPECT_TRUE(file_holds(dir / kOutput, kSampleRows));
      EXPECT_FALSE(has_core_file(dir.path()));
      if (piece > 0) {
        EXPECT_GT(read_preload_report(dir / "seen").cut, 0)
            << "no write was cut";
      }
    }
  }
}

// Writes cut short move on from where they stopped, into a new dataOut.txt
// and into an old one. The library that cuts them says it did.
TEST(Process, ShortWritesAreCompleted) {
  const std::vector<std::pair<long long, std::vector<long long>>> cases = {
      {1, {3, 0, 12, 1}},
      {61, kRowsOfEachKind},
      {4096, kRowsOfEachKind},
      {100000, kRowsOfEachKind}};
  // An old dataOut.txt a line longer than the longest rows, which they
  // replace, and their input.
  const RoomFor room(rows(kRowsOfEachKind).size() + kMiB);
  if (!room.held()) {
    return;
  }
  const MemoryCopy preload(short_writes_path());
  ASSERT_FALSE(preload.path().empty()) << preload.problem();
  for (const Start start : kBothStarts) {
    SCOPED_TRACE(start_name(start));
    for (const auto &[cap, counts] : cases) {
      SCOPED_TRACE("cap " + std::to_string(cap));
      TempDir dir;
      write_file(dir / kInput, input_for(counts));
      place_output(dir, start, earlier_output(rows(counts).size()));
      Launch launch;
      // Preloaded into the program alone, not into an emulator, which may
      // be built for another machine; and from a copy, since the loader
      // splits the list of preloads at spaces and colons.
      launch.program_env = short_writes_settings(preload, cap, dir / "seen");
      const Outcome got = run(dir.path(), launch);
      EXPECT_TRUE(ended_with(got, 0, kDone));
      EXPECT_TRUE(file_holds(dir / kOutput, rows(counts)));
      EXPECT_GT(read_preload_report(dir / "seen").cut, 0) << "no write was cut";
    }
  }
}

// What the default action of a signal does to a running process, as the
// kernel gives it.
enum class Effect { kEnds, kEndsWithCore, kStops, kNone };

Effect default_effect(int number) {
  switch (number) {
  case SIGQUIT:
  case SIGILL:
  case SIGTRAP:
  case SIGABRT:
  case SIGBUS:
  case SIGFPE:
  case SIGSEGV:
  case SIGXCPU:
  case SIGSYS:
    return Effect::kEndsWithCore;
  case SIGTSTP:
  case SIGTTIN:
  case SIGTTOU:
    return Effect::kStops;
  case SIGCHLD:
  case SIGCONT:
  case SIGURG:
  case SIGWINCH:
    return Effect::kNone;
  default:
    return Effect::kEnds;
  }
}

// A signal, by its number, the name that names its row, and what its
// default action does.
struct SignalCase {
  int number;
  std::string name;
  Effect effect;
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

// The first of the signals below SIGRTMIN that the C library keeps for
// itself.
constexpr int kFirstLibrarySignal = 32;

// Every signal from 1 to SIGRTMAX that a process can catch: all but SIGKILL
// and SIGSTOP, which none can, and 32 and 33, below SIGRTMIN, which the C
// library keeps for itself. SIGPIPE and SIGXFSZ are left out too: the
// program ignores them itself, as
// Process.SignalsOfFailedWritesIgnoredBeforeFilesOpen shows.
std::vector<SignalCase> catchable_signals() {
  std::vector<SignalCase> all;
  for (int number = 1; number < kFirstLibrarySignal; ++number) {
    if (number == SIGKILL || number == SIGSTOP || number == SIGPIPE ||
        number == SIGXFSZ) {
      continue;
    }
    const char *abbreviation = sigabbrev_np(number);
    all.push_back({number,
                   abbreviation != nullptr ? std::string("SIG") + abbreviation
                                           : "SIGNAL" + std::to_string(number),
                   default_effect(number)});
  }
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
    const int above = number - SIGRTMIN;
    all.push_back(
        {number,
         above == 0 ? "SIGRTMIN" : "SIGRTMINplus" + std::to_string(above),
         Effect::kEnds});
  }
  return all;
}

// The bit of a signal in the masks of /proc/PID/status.
std::uint64_t signal_bit(int number) {
  return std::uint64_t{1} << (number - 1);
}

// The numbers of the signals in a mask, to compare masks by.
std::string signal_numbers(std::uint64_t mask) {
  std::string numbers;
  for (int number = 1; number <= 64; ++number) {
    if ((mask & signal_bit(number)) != 0) {
      numbers += (numbers.empty() ? "" : " ") + std::to_string(number);
    }
  }
  return numbers;
}

// Whether the process comes to the state given.
::testing::AssertionResult comes_to_state(pid_t pid, char state) {
  return comes_to(
      pid, std::string("in state ") + state,
      [state](const ProcessStat &stat) { return stat.state == state; });
}

// Whether a stop signal can stop the process. The kernel drops SIGTSTP,
// SIGTTIN and SIGTTOU for a process group that no parent in the same
// session could start again, as a group leading a session of its own is.
::testing::AssertionResult can_be_stopped(pid_t pid) {
  const ProcessStat program = process_stat(pid);
  const ProcessStat parent = process_stat(program.parent);
  if (!program.found || !parent.found) {
    return ::testing::AssertionFailure()
           << "the program or its parent is not in /proc";
  }
  if (program.session != parent.session || program.group == parent.group) {
    return ::testing::AssertionFailure()
           << "the program's process group is orphaned";
  }
  return ::testing::AssertionSuccess();
}

// Sends the signal; one whose effect is a stop must stop the process, which
// is then continued.
::testing::AssertionResult deliver(pid_t pid, int number, Effect effect) {
  if (effect == Effect::kStops) {
    const ::testing::AssertionResult stoppable = can_be_stopped(pid);
    if (!stoppable) {
      return stoppable;
    }
  }
  if (kill(pid, number) != 0) {
    return ::testing::AssertionFailure() << "kill: " << std::strerror(errno);
  }
  if (effect == Effect::kStops) {
    const ::testing::AssertionResult stopped = comes_to_state(pid, 'T');
    if (kill(pid, SIGCONT) != 0) {
      return ::testing::AssertionFailure()
             << "kill SIGCONT: " << std::strerror(errno);
    }
    return stopped;
  }
  return ::testing::AssertionSuccess();
}

// A signal, and whether the program starts with it ignored.
class StartingDisposition
    : public ::testing::TestWithParam<std::tuple<SignalCase, bool>> {};

// Signals other than those of a failed write keep the disposition the
// program was started with, as the kernel shows it while the program waits
// for more input. With the default action, each does what that action
// does: it ends the run at once, with no message and the rows so far in
// the file; it stops the program until SIGCONT, after which the run goes on
// to the end of its input; or it does nothing. Ignored from the start, as an
// interrupt is for a shell's background job, none changes the run.
TEST_P(StartingDisposition, IsKept) {
  const SignalCase &signal = std::get<0>(GetParam());
  const bool ignored = std::get<1>(GetParam());
  const Effect effect = ignored ? Effect::kNone : signal.effect;
  const bool emulated = !launcher_words().empty();
  if (emulated && effect == Effect::kEndsWithCore) {
    GTEST_SKIP() << "under an emulator, which may tell of " << signal.name
                 << " on standard error, as a core dump of its own";
  }
  TempDir dir;
  Launch launch;
  if (ignored) {
    launch.ignored_signals = {signal.number};
  }
  // No core file is wanted of the signals whose default action dumps one.
  launch.core_limit = 0;
  FedProgram fed(dir, launch);
  ASSERT_TRUE(fed.ready());
  ASSERT_EQ(fed.send({{"2\n"}}), Fed::kAll);
  // The row shows the program is running and waiting for more.
  ASSERT_TRUE(wait_for_content(dir / kOutput, "xx\n"));

  const SignalDispositions seen = signal_dispositions(fed.pid());
  ASSERT_TRUE(seen.found);
  const bool sanitized = program_is_sanitized();
  if (!emulated && !sanitized) {
    EXPECT_EQ(signal_numbers(seen.caught), "") << "signals given a handler";
  }
  // A signal that a sanitizer's runtime or an emulator catches shows their
  // handler, not the disposition the program keeps; every other one shows
  // what the program was started with, but for the two it ignores itself.
  // The C library's own signals are not the program's: its posix_spawn
  // starts every program with them ignored.
  std::uint64_t compared = ~seen.caught;
  for (int number = kFirstLibrarySignal; number < SIGRTMIN; ++number) {
    compared &= ~signal_bit(number);
  }
  const std::uint64_t started = ignored ? signal_bit(signal.number) : 0;
  const std::uint64_t kept =
      started | signal_bit(SIGPIPE) | signal_bit(SIGXFSZ);
  EXPECT_EQ(signal_numbers(seen.ignored & compared),
            signal_numbers(kept & compared))
      << "signals ignored";
  if (sanitized && (seen.caught & signal_bit(signal.number)) != 0) {
    GTEST_SKIP() << "the sanitizers' runtime catches " << signal.name
                 << " to report it as a fault";
  }

  ASSERT_TRUE(deliver(fed.pid(), signal.number, effect));
  // Whatever it did with the signal, the program then meets the end of its
  // input, rather than waiting for the harness's time limit. The 3 cannot
  // reach a program that the signal has ended.
  const Fed more = fed.send({{"3\n"}});
  const Outcome got = fed.finish();
  if (effect == Effect::kEnds || effect == Effect::kEndsWithCore) {
    EXPECT_EQ(got.signal, signal.number);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(file_holds(dir / kOutput, rows({2})));
  } else {
    EXPECT_EQ(more, Fed::kAll);
    EXPECT_TRUE(ended_with(got, 0, kDone));
    EXPECT_TRUE(file_holds(dir / kOutput, rows({2, 3})));
  }
  EXPECT_FALSE(has_core_file(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartingDisposition,
    ::testing::Combine(::testing::ValuesIn(catchable_signals()),
                       ::testing::Bool()),
    [](const auto &info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) ? "Ignored" : "Default");
    });

// The places where the program can wait, for a case to send a signal into.
enum class Place {
  kOpeningInput,    // dataIn.txt a FIFO that no writer has opened
  kOpeningOutput,   // dataOut.txt a FIFO that no reader has opened
  kReadingFifo,     // more input from a FIFO
  kReadingTerminal, // more input from a terminal
  kWritingRow,      // a row into a FIFO whose reader does not read
  kWritingLongRow,  // the same with a row of several row blocks
  kWritingMessage,  // the final message into a full pipe
};

struct PlaceCase {
  Place place;
  const char *name;
};

void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.name; }

const std::vector<PlaceCase> kPlaces = {
    {Place::kOpeningInput, "OpeningInput"},
    {Place::kOpeningOutput, "OpeningOutput"},
    {Place::kReadingFifo, "ReadingFifo"},
    {Place::kReadingTerminal, "ReadingTerminal"},
    {Place::kWritingRow, "WritingRow"},
    {Place::kWritingLongRow, "WritingLongRow"},
    {Place::kWritingMessage, "WritingMessage"},
};

// A row that fills the FIFO and then waits for its reader within one
// write; kRowOfBlocks is the one of several row blocks. A row of 3 comes
// before either, whole.
constexpr long long kRowThatWaits = 1000000;

// What a descriptor holds until its writers have all gone, up to the
// deadline a run has; false when the end does not come in that time.
bool read_to_end(int fd, std::string &got) {
  Deadline deadline(kTimeAllowed);
  char chunk[1 << 16];
  for (;;) {
    const ssize_t read_now = read_by(fd, chunk, sizeof chunk, deadline);
    if (read_now <= 0) {
      return read_now == 0;
    }
    got.append(chunk, static_cast<std::size_t>(read_now));
  }
}

// A run of the program brought to wait in one place: how the case sets it
// up, sees it waiting there, lets it go on, and what the run must then
// leave.
class WaitingRun {
public:
  WaitingRun(Place place, const Launch &launch) : place_(place) {
    switch (place_) {
    case Place::kOpeningInput:
      made_ = mkfifo((dir_ / kInput).c_str(), 0600) == 0;
      break;
    case Place::kOpeningOutput:
      write_file(dir_ / kInput, "2\n");
      made_ = mkfifo((dir_ / kOutput).c_str(), 0600) == 0;
      break;
    case Place::kReadingFifo:
      fed_ = std::make_unique<FedProgram>(dir_, launch);
      made_ = fed_->ready();
      return;
    case Place::kReadingTerminal:
      terminal_ = std::make_unique<Terminal>();
      made_ = terminal_->opened() &&
              symlink(terminal_->path.c_str(), (dir_ / kInput).c_str()) == 0;
      break;
    case Place::kWritingRow:
    case Place::kWritingLongRow:
      write_file(dir_ / kInput, input_for({3, long_row()}));
      made_ = mkfifo((dir_ / kOutput).c_str(), 0600) == 0;
      // Open before the program starts, and never read until it is let go
      // on.
      fifo_ = std::make_unique<Descriptor>(open_fifo(dir_ / kOutput, O_RDONLY));
      made_ = made_ && fifo_->get() >= 0;
      break;
    case Place::kWritingMessage:
      write_file(dir_ / kInput, "2\n");
      made_ = fill_console();
      break;
    }
    if (!made_) {
      return;
    }
    Launch started = launch;
    if (place_ == Place::kWritingMessage) {
      started.standard_output = output_to_descriptor(console_write_->get());
    }
    child_ = std::make_unique<Child>(dir_.path(), started);
    if (place_ == Place::kWritingMessage) {
      // The program's copy is then the pipe's only writer.
      console_write_->close_now();
    }
  }

  // Whether the place is set up and the program started; nothing else may
  // be asked otherwise.
  bool made() const { return made_; }
  pid_t pid() const { return fed_ ? fed_->pid() : child_->pid(); }
  const TempDir &dir() const { return dir_; }

  // Brings the program up to its wait: the first row written, where the
  // wait is for more input.
  ::testing::AssertionResult bring() {
    if (place_ == Place::kReadingFifo && fed_->send({{"2\n"}}) != Fed::kAll) {
      return ::testing::AssertionFailure() << "the 2 was not taken";
    }
    if (place_ == Place::kReadingTerminal && !terminal_->type("2\n")) {
      return ::testing::AssertionFailure() << "cannot type on the terminal";
    }
    if (place_ == Place::kReadingFifo || place_ == Place::kReadingTerminal) {
      return wait_for_content(dir_ / kOutput, rows({2}));
    }
    return ::testing::AssertionSuccess();
  }

  // Whether the program waits in its place.
  ::testing::AssertionResult waits() const {
    switch (place_) {
    case Place::kOpeningInput:
      return waits_in(pid(), WaitIn::kOpen, kInput);
    case Place::kOpeningOutput:
      return waits_in(pid(), WaitIn::kOpen, kOutput);
    case Place::kReadingFifo:
      return waits_in(pid(), WaitIn::kRead, canonical(kInput));
    case Place::kReadingTerminal:
      return waits_in(pid(), WaitIn::kRead, terminal_->path);
    case Place::kWritingRow:
    case Place::kWritingLongRow:
      return waits_in(pid(), WaitIn::kWrite, canonical(kOutput));
    case Place::kWritingMessage:
      break;
    }
    return waits_in(pid(), WaitIn::kWrite,
                    descriptor_target(getpid(), console_read_->get()));
  }

  // Lets the program go on from its wait, and checks that the run ends as
  // it would have without the signal.
  void go_on_and_check() {
    std::string problem;
    switch (place_) {
    case Place::kOpeningInput: {
      Descriptor feed(open_fifo(dir_ / kInput, O_WRONLY));
      ASSERT_GE(feed.get(), 0);
      ASSERT_EQ(write(feed.get(), "2\n", 2), 2);
      break;
    }
    case Place::kOpeningOutput: {
      const Descriptor reader(open_fifo(dir_ / kOutput, O_RDONLY));
      ASSERT_GE(reader.get(), 0);
      EXPECT_TRUE(drain_rows(reader.get(), {2}, problem)) << problem;
      break;
    }
    case Place::kReadingFifo:
      EXPECT_EQ(fed_->send({{"3\n"}}), Fed::kAll);
      EXPECT_TRUE(ended_with(fed_->finish(), 0, kDone));
      EXPECT_TRUE(file_holds(dir_ / kOutput, rows({2, 3})));
      return;
    case Place::kReadingTerminal:
      // Control-D at the start of a line ends the input.
      EXPECT_TRUE(terminal_->type("3\n\x04"));
      break;
    case Place::kWritingRow:
    case Place::kWritingLongRow:
      EXPECT_TRUE(drain_rows(fifo_->get(),
                             {3, static_cast<unsigned long long>(long_row())},
                             problem))
          << problem;
      break;
    case Place::kWritingMessage: {
      std::string got;
      EXPECT_TRUE(read_to_end(console_read_->get(), got));
      EXPECT_TRUE(same_bytes("standard output", got, filler_ + kDone));
      break;
    }
    }
    const Outcome got = child_->finish();
    const bool told_here = place_ != Place::kWritingMessage;
    EXPECT_TRUE(ended_with(got, 0, told_here ? kDone : ""));
    if (place_ == Place::kOpeningInput) {
      EXPECT_TRUE(file_holds(dir_ / kOutput, rows({2})));
    } else if (place_ == Place::kReadingTerminal) {
      EXPECT_TRUE(file_holds(dir_ / kOutput, rows({2, 3})));
    } else if (place_ == Place::kWritingMessage) {
      EXPECT_TRUE(file_holds(dir_ / kOutput, rows({2})));
    }
  }

  // Checks that the run has ended by the signal, at once, with nothing
  // said: the case has not let the program go on. Every row before the
  // one being written is whole in dataOut.txt; that one may be cut short.
  void check_ended_by(int number) {
    const Outcome got = fed_ ? fed_->finish() : child_->finish();
    EXPECT_EQ(got.signal, number);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    switch (place_) {
    case Place::kOpeningInput:
      EXPECT_FALSE(file_exists(dir_ / kOutput));
      break;
    case Place::kOpeningOutput:
      break;
    case Place::kReadingFifo:
    case Place::kReadingTerminal:
    case Place::kWritingMessage:
      EXPECT_TRUE(file_holds(dir_ / kOutput, rows({2})));
      break;
    case Place::kWritingRow:
    case Place::kWritingLongRow: {
      std::string got_rows;
      EXPECT_TRUE(read_to_end(fifo_->get(), got_rows));
      const std::string whole = rows({3});
      const std::size_t cut =
          got_rows.size() - std::min(got_rows.size(), whole.size());
      EXPECT_TRUE(same_bytes("the FIFO dataOut.txt", got_rows,
                             whole + std::string(cut, 'x')));
      EXPECT_LT(cut, static_cast<std::size_t>(long_row()));
      break;
    }
    }
  }

private:
  long long long_row() const {
    return place_ == Place::kWritingLongRow ? kRowOfBlocks : kRowThatWaits;
  }

  std::string canonical(const std::string &name) const {
    std::error_code unresolved;
    return std::filesystem::canonical(dir_ / name, unresolved).string();
  }

  // Standard output a pipe that the case has filled, so that the final
  // message waits for room; the case reads it only once it lets the
  // program go on.
  bool fill_console() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      return false;
    }
    console_read_ = std::make_unique<Descriptor>(ends[0]);
    console_write_ = std::make_unique<Descriptor>(ends[1]);
    const int fd = console_write_->get();
    // Filled without blocking, then made blocking again, as the program's
    // standard output would be.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      return false;
    }
    const std::string chunk(4096, 'f');
    for (;;) {
      const ssize_t put = write(fd, chunk.data(), chunk.size());
      if (put <= 0) {
        break;
      }
      filler_.append(chunk, 0, static_cast<std::size_t>(put));
    }
    return errno == EAGAIN && fcntl(fd, F_SETFL, flags) == 0;
  }

  Place place_;
  TempDir dir_;
  bool made_ = false;
  std::unique_ptr<Terminal> terminal_;
  std::unique_ptr<Descriptor> fifo_;
  std::unique_ptr<Descriptor> console_read_;
  std::unique_ptr<Descriptor> console_write_;
  std::string filler_;
  std::unique_ptr<FedProgram> fed_;
  std::unique_ptr<Child> child_;
};

// A signal, whether the program starts with it ignored, and where it waits
// when the signal comes.
class SignalWhileWaiting
    : public ::testing::TestWithParam<std::tuple<SignalCase, bool, PlaceCase>> {
};

// A signal that lands while the program waits in an open, a read or a
// write does what it does anywhere else: with the default action it ends
// the run at once, with nothing said, or stops it until SIGCONT, after
// which it waits on; ignored, it changes nothing, and the run ends as it
// would have once the case lets it go on. While it waits the program
// blocks no signal, as it was started: none waits in the mask for a
// better moment. Every row before the one being written is whole when a
// signal ends the run; that one may be cut short.
TEST_P(SignalWhileWaiting, EndsOrChangesNothing) {
  const SignalCase &signal = std::get<0>(GetParam());
  const bool ignored = std::get<1>(GetParam());
  const PlaceCase &where = std::get<2>(GetParam());
  const Effect effect = ignored ? Effect::kNone : signal.effect;
  const bool emulated = !launcher_words().empty();
  if (emulated && effect == Effect::kEndsWithCore) {
    GTEST_SKIP() << "under an emulator, which may tell of " << signal.name
                 << " on standard error, as a core dump of its own";
  }
  // qemu-user catches an ignored signal itself, and about one time in forty
  // the open of a FIFO that it lands in then fails.
  if (emulated && ignored &&
      (where.place == Place::kOpeningInput ||
       where.place == Place::kOpeningOutput)) {
    GTEST_SKIP() << "under an emulator, which catches " << signal.name
                 << " itself, and may fail the open it lands in";
  }
  Launch launch;
  if (ignored) {
    launch.ignored_signals = {signal.number};
  }
  launch.core_limit = 0;
  WaitingRun waiting(where.place, launch);
  ASSERT_TRUE(waiting.made()) << "cannot set the place up";
  ASSERT_TRUE(waiting.bring());
  ASSERT_TRUE(waiting.waits());
  const BlockedSignals blocked = blocked_signals(waiting.pid());
  ASSERT_TRUE(blocked.found);
  EXPECT_EQ(signal_numbers(blocked.mask), "") << "signals blocked";
  ASSERT_TRUE(deliver(waiting.pid(), signal.number, effect));
  if (effect == Effect::kStops) {
    EXPECT_TRUE(waiting.waits()) << "after SIGCONT";
  }
  if (effect == Effect::kEnds || effect == Effect::kEndsWithCore) {
    waiting.check_ended_by(signal.number);
  } else {
    waiting.go_on_and_check();
  }
  EXPECT_FALSE(has_core_file(waiting.dir().path()));
}

// The signals that end a run from a terminal or a session's end (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) and the one that stops it (SIGTSTP), each
// with the default action and ignored, at every place: each row takes a
// few milliseconds, so the whole of that domain is waiting.
std::vector<SignalCase> signals_while_waiting() {
  const std::vector<SignalCase> all = catchable_signals();
  std::vector<SignalCase> chosen;
  std::copy_if(all.begin(), all.end(), std::back_inserter(chosen),
               [](const SignalCase &signal) {
                 return signal.number == SIGINT || signal.number == SIGTERM ||
                        signal.number == SIGHUP || signal.number == SIGQUIT ||
                        signal.number == SIGTSTP;
               });
  return chosen;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignalWhileWaiting,
    ::testing::Combine(::testing::ValuesIn(signals_while_waiting()),
                       ::testing::Bool(), ::testing::ValuesIn(kPlaces)),
    [](const auto &info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) ? "Ignored" : "Default") + "While" +
             std::get<2>(info.param).name;
    });

// The program needs only the C library, of which the dynamic loader is a
// part: no C++ runtime, whose loading would double its start-up time. A
// 32-bit program needs GCC's libgcc_s too, for its 64-bit division. A
// sanitized build needs the sanitizers' runtimes, so there the case skips.
TEST(Process, NeedsOnlyTheCLibrary) {
  if (program_is_sanitized()) {
    GTEST_SKIP() << "a sanitized program needs the sanitizers' runtimes";
  }
  const TempDir dir;
  Child readelf(
      dir.path(),
      tool("readelf", {"--file-header", "--dynamic", "--wide", program_path()}),
      Child::IfMissing::kTell);
  const Outcome got = readelf.finish();
  if (got.status == kNotRun) {
    GTEST_SKIP() << "readelf (binutils) is not installed: " << got.err;
  }
  ASSERT_EQ(got.status, 0) << got.err;
  const bool narrow =
      got.out.find("Class:                             ELF32") !=
      std::string::npos;
  std::istringstream lines(got.out);
  std::string line;
  int libraries = 0;
  while (std::getline(lines, line)) {
    const std::size_t open = line.find("(NEEDED)");
    if (open == std::string::npos) {
      continue;
    }
    const std::size_t from = line.find('[', open);
    const std::size_t to = line.find(']', from);
    ASSERT_NE(to, std::string::npos) << line;
    const std::string library = line.substr(from + 1, to - from - 1);
    ++libraries;
    EXPECT_TRUE(library == "libc.so.6" || library.rfind("ld-linux", 0) == 0 ||
                (narrow && library == "libgcc_s.so.1"))
        << "the program needs " << library;
  }
  EXPECT_GT(libraries, 0) << "no library is named: " << got.out;
}

// The program needs little stack: its blocks are elsewhere.
TEST(Process, RunsOnSmallStack) {
  TempDir dir;
  write_file(dir / kInput, "3 200000 0\n" + std::string(300000, ' ') + "12 x");
  Launch launch;
  launch.stack_limit = 64LL * 1024;
  const Outcome got = run(dir.path(), launch);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, not_whole_number("x", 2));
  EXPECT_TRUE(file_holds(dir / kOutput, rows({3, 200000, 0, 12})));
}

// An input without end through a FIFO, read no further than its verdict
// needs, which then comes: endless letters, a token that is not a number,
// as far as it is shown; endless digits once the number is past the range,
// read as far as a bad token would be; endless rows once the first of them
// cannot be written, into a full device.
TEST(Process, EndlessInputIsReadNoFurtherThanItsVerdict) {
  struct Endless {
    const char *name;
    std::string piece;
    const char *output_link; // what dataOut.txt links to, if anything
    std::string out;
  };
  const Endless inputs[] = {
      {"letters", std::string(1 << 16, 'a'), nullptr,
       not_whole_number("aaaaaaaaaaaaaaaaaaaa...", 1)},
      {"digits", std::string(1 << 16, '1'), nullptr,
       out_of_range("11111111111111111111...", 1)},
      {"rows into a full device", input_for(std::vector<long long>(8192, 1)),
       "/dev/full", kCannotWriteOutput},
  };
  for (const Endless &endless : inputs) {
    SCOPED_TRACE(endless.name);
    TempDir dir;
    if (endless.output_link != nullptr) {
      ASSERT_EQ(symlink(endless.output_link, (dir / kOutput).c_str()), 0);
    }
    FedProgram fed(dir, Launch{});
    ASSERT_TRUE(fed.ready());
    // More than the program could read in the time it may run.
    EXPECT_EQ(fed.send({{endless.piece, 1LL << 40}}), Fed::kReaderLeft)
        << "the program went on reading";
    EXPECT_TRUE(ended_with(fed.finish(), 1, endless.out));
  }
}

// Line numbers count on past 32 bits: a token after 2^32 line feeds is on
// line 4294967297. The line feeds come through a FIFO, so that no disk
// holds them. The token makes the longest message there is at that line:
// longer than the 20 bytes shown, each of them shown as four, and not a
// number, whose verdict is the longer one. All 154 bytes must come out.
TEST(Process, LineNumbersCountPastThirtyTwoBits) {
  TempDir dir;
  Launch launch;
  launch.time_allowed = kTimeForLongRuns;
  FedProgram fed(dir, launch);
  ASSERT_TRUE(fed.ready());
  constexpr long long kLineFeeds = 1LL << 32;
  // One byte more than is shown, which "..." then stands for.
  const std::string token(21, '\x01');
  EXPECT_EQ(fed.send({{std::string(kMiB, '\n'),
                       kLineFeeds / static_cast<long long>(kMiB)},
                      {token}}),
            Fed::kAll);
  const Outcome got = fed.finish();
  EXPECT_TRUE(ended_with(got, 1,
                         "Could not read input file: '" + shown(token) +
                             "' on line 4294967297 is not a whole number\n"));
  EXPECT_TRUE(file_holds(dir / kOutput, ""));
}

} // namespace
} // namespace xrows_test
