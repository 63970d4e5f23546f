// SPDX-License-Identifier: MIT
// The program as a process: its standard descriptors, arguments and
// environment, a live FIFO for input, and rows far larger than memory.
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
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

// With standard descriptors closed, the files must not take their numbers:
// dataOut.txt holds exactly the rows, and a message that cannot be written
// makes the status 1.
const std::vector<ClosedCase> kClosedCases = {
    {"StdinClosed", true, false, false, kSample, kSampleRows, kDone, 0},
    {"StderrClosed", false, false, true, kSample, kSampleRows, kDone, 0},
    {"StdoutClosed", false, true, false, kSample, kSampleRows, "", 1},
    {"AllClosed", true, true, true, kSample, kSampleRows, "", 1},
    {"AllClosedBadToken", true, true, true, "4 bad", rows({4}), "", 1},
    {"StdinAndStdoutClosedBadToken", true, true, false, "4 bad", rows({4}), "",
     1},
    {"StdinClosedBadToken", true, false, false, "4 bad", rows({4}),
     "Could not read input file: 'bad' on line 1 is not a whole number\n", 1},
};

class ClosedDescriptors : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptors, KeepFilesApartFromConsole) {
  const ClosedCase &c = GetParam();
  TempDir dir;
  write_file(dir / kInput, c.input);
  Launch launch;
  launch.close_stdin = c.close_stdin;
  launch.close_stdout = c.close_stdout;
  launch.close_stderr = c.close_stderr;
  const Outcome got = run(dir.path(), launch);
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(read_file(dir / kOutput), c.output);
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedDescriptors,
                         ::testing::ValuesIn(kClosedCases),
                         [](const auto &info) { return info.param.name; });

TEST(Process, MessageToFullDeviceFails) {
  for (const std::string &input : {kSample, std::string("1 ?")}) {
    TempDir dir;
    write_file(dir / kInput, input);
    Launch launch;
    launch.stdout_path = "/dev/full";
    const Outcome got = run(dir.path(), launch);
    EXPECT_EQ(got.status, 1) << input;
    EXPECT_EQ(got.err, "") << input;
    EXPECT_EQ(read_file(dir / kOutput),
              input == kSample ? kSampleRows : rows({1}));
  }
}

TEST(Process, IgnoresArgumentsAndEnvironment) {
  const std::vector<Launch> launches = [] {
    std::vector<Launch> all(5);
    all[1].args = {"--help"};
    all[2].args = {"-v", "other.txt", "dataOut.txt"};
    all[3].args = {"", "--", "-"};
    all[4].extra_env = {"LC_ALL=de_DE.UTF-8", "LANG=tr_TR.UTF-8",
                        "LC_NUMERIC=fr_FR", "POSIXLY_CORRECT=1",
                        "XROWS_INPUT=other.txt"};
    return all;
  }();
  for (const Launch &launch : launches) {
    TempDir dir;
    write_file(dir / kInput, "1,5 +2 3\n");
    write_file(dir / "other.txt", "9\n");
    const Outcome got = run(dir.path(), launch);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out,
              "Could not read input file: ',5' on line 1 is not a whole "
              "number\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(read_file(dir / kOutput), rows({1}));
  }
}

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
  EXPECT_EQ(read_file(dir / kOutput), kSampleRows);
  char left[16];
  EXPECT_EQ(read(pipe_ends[0], left, sizeof left),
            static_cast<ssize_t>(waiting.size()));
  close(pipe_ends[0]);
}

bool wait_for_content(const std::string &path, const std::string &expected) {
  constexpr auto kPatience = std::chrono::seconds(20);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    // The program may not have created the file yet.
    if (file_exists(path) && read_file(path) == expected) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A closed standard descriptor is given /dev/null before the files are
// opened, so that neither file takes its number. Seen in /proc while the
// program waits for more input from a FIFO.
TEST(Process, ClosedStandardDescriptorsHoldNullDevice) {
  for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / kInput).c_str(), 0600), 0);
    Launch launch;
    launch.close_stdin = closed == STDIN_FILENO;
    launch.close_stdout = closed == STDOUT_FILENO;
    launch.close_stderr = closed == STDERR_FILENO;
    Child child(dir.path(), launch);
    Descriptor feed(open((dir / kInput).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(feed.get(), 0);
    ASSERT_EQ(write(feed.get(), "2\n", 2), 2);
    // With its row written, the program has both files open.
    EXPECT_TRUE(wait_for_content(dir / kOutput, "xx\n"));
    const std::string link = "/proc/" + std::to_string(child.pid()) + "/fd/" +
                             std::to_string(closed);
    std::error_code unreadable;
    EXPECT_EQ(std::filesystem::read_symlink(link, unreadable).string(),
              "/dev/null")
        << "descriptor " << closed << " " << unreadable.message();
    feed.close_now();
    EXPECT_NE(child.finish().status, kNotRun);
  }
}

// Fed through a FIFO one number at a time, the program has each row in
// dataOut.txt before the next number is even sent.
TEST(Process, EachRowReachesFileBeforeNextNumber) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / kInput).c_str(), 0600), 0);
  Child child(dir.path(), Launch{});
  const int feed = open((dir / kInput).c_str(), O_WRONLY | O_CLOEXEC);
  // cppcheck-suppress resourceLeak ; nothing is open when the check fails
  ASSERT_GE(feed, 0);
  std::vector<long long> sent;
  for (const long long count : {3LL, 0LL, 200000LL, -1LL, 5LL}) {
    const std::string number = std::to_string(count) + "\n";
    ASSERT_EQ(write(feed, number.data(), number.size()),
              static_cast<ssize_t>(number.size()));
    sent.push_back(count);
    EXPECT_TRUE(wait_for_content(dir / kOutput, rows(sent)))
        << "row for " << count << " not in the file";
  }
  close(feed);
  const Outcome got = child.finish();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, kDone);
  EXPECT_EQ(read_file(dir / kOutput), rows(sent));
}

// Reads what the program writes into a FIFO standing for dataOut.txt and
// checks it is rows of the given lengths, without keeping it.
bool drain_rows(int fd, const std::vector<unsigned long long> &lengths,
                std::string &problem) {
  std::vector<char> chunk(1 << 20);
  std::size_t row = 0;
  unsigned long long in_row = 0;
  for (;;) {
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got <= 0) {
      break;
    }
    for (ssize_t i = 0; i < got; ++i) {
      const char byte = chunk[static_cast<std::size_t>(i)];
      if (row == lengths.size()) {
        problem = "bytes after the last row";
        return false;
      }
      if (in_row == lengths[row]) {
        if (byte != '\n') {
          problem = "row " + std::to_string(row) + " too long";
          return false;
        }
        ++row;
        in_row = 0;
      } else if (byte == 'x') {
        ++in_row;
      } else {
        problem = "row " + std::to_string(row) + " has a byte other than x";
        return false;
      }
    }
  }
  if (row != lengths.size()) {
    problem = "only " + std::to_string(row) + " rows";
    return false;
  }
  return true;
}

struct Measured {
  Outcome outcome;
  long peak_kib = 0;
};

// Runs the program through the small peak_rss helper, which measures its
// peak resident memory alone. With a FIFO for dataOut.txt, what comes
// through it is checked against rows of the given lengths.
Measured run_measured(const TempDir &dir,
                      const std::vector<unsigned long long> &lengths,
                      std::string &problem) {
  const std::string report = dir / "peak.txt";
  Launch launch;
  launch.wrapper = {XROWS_PEAK_RSS, report};
  Measured measured;
  {
    Child child(dir.path(), launch);
    struct stat status {};
    if (stat((dir / kOutput).c_str(), &status) == 0 &&
        S_ISFIFO(status.st_mode)) {
      const int fd = open((dir / kOutput).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || !drain_rows(fd, lengths, problem)) {
        problem = "rows wrong: " + problem;
      }
      if (fd >= 0) {
        close(fd);
      }
    }
    measured.outcome = child.finish();
  }
  measured.peak_kib = std::stol(read_file(report));
  return measured;
}

// The longest row and a digit run of megabytes are streamed in the same
// memory as a one-row input: nothing the size of a row or a token is ever
// built.
TEST(Process, MemoryStaysConstant) {
  std::string problem;
  TempDir small_dir;
  write_file(small_dir / kInput, "1\n");
  const Measured small = run_measured(small_dir, {}, problem);
  ASSERT_EQ(small.outcome.status, 0);

  TempDir big_dir;
  write_file(big_dir / kInput, "2147483647 2\n");
  ASSERT_EQ(mkfifo((big_dir / kOutput).c_str(), 0600), 0);
  const Measured big = run_measured(big_dir, {2147483647ULL, 2}, problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(big.outcome.status, 0);
  EXPECT_EQ(big.outcome.out, kDone);
  EXPECT_EQ(big.outcome.err, "");

  TempDir digits_dir;
  write_file(digits_dir / kInput, std::string(8 << 20, '1'));
  const Measured digits = run_measured(digits_dir, {}, problem);
  EXPECT_EQ(digits.outcome.status, 1);
  EXPECT_EQ(digits.outcome.out, "Could not read input file: "
                                "'11111111111111111111...' on line 1 is out "
                                "of range\n");

  // The longest row uses the whole row block, which a one-row input
  // leaves untouched; nothing else may grow. All stays under 8 MiB.
  constexpr long kAllowedGrowthKib = kRowBlock / 1024 + 512;
  constexpr long kMostKib = 8L * 1024;
  EXPECT_LT(big.peak_kib, small.peak_kib + kAllowedGrowthKib);
  EXPECT_LT(digits.peak_kib, small.peak_kib + kAllowedGrowthKib);
  if (!launcher_words().empty()) {
    GTEST_SKIP() << "memory grows no more than allowed; the 8 MiB ceiling "
                    "is not checked, since under an emulator the peak is "
                    "the emulator's: "
                 << big.peak_kib << " KiB";
  }
  EXPECT_LT(big.peak_kib, kMostKib);
}

// A reader of dataOut.txt that leaves early makes the write fail with
// EPIPE: reported as any failed write, not a death by SIGPIPE.
TEST(Process, OutputReaderLeavingEarlyIsAFailedWrite) {
  TempDir dir;
  write_file(dir / kInput, "100000\n");
  ASSERT_EQ(mkfifo((dir / kOutput).c_str(), 0600), 0);
  Child child(dir.path(), Launch{});
  Descriptor reader(open((dir / kOutput).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  char first[4];
  EXPECT_EQ(read(reader.get(), first, sizeof first), 4);
  reader.close_now();
  const Outcome got = child.finish();
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, kCannotWriteOutput);
  EXPECT_EQ(got.err, "");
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
  launch.stdout_fd = console[1];
  const Outcome got = run(dir.path(), launch);
  close(console[1]);
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(read_file(dir / kOutput), kSampleRows);
}

bool has_core_file(const std::string &dir) {
  const std::filesystem::directory_iterator entries(dir);
  return std::any_of(begin(entries), end(entries), [](const auto &entry) {
    return entry.path().filename().string().rfind("core", 0) == 0;
  });
}

// A row that crosses the limit on file size fails with EFBIG rather than
// ending the process by SIGXFSZ. The part of that row that got into the
// file is cut off again, so the file holds exactly the rows before it.
TEST(Process, FileSizeLimitIsAFailedWrite) {
  constexpr long long kLimit = 2048;
  // The counts, and the rows that fit whole under the limit.
  const std::vector<std::pair<std::vector<long long>, std::vector<long long>>>
      cases = {{{3, 5000, 2}, {3}}, {{5000}, {}}, {{1000, 200000}, {1000}}};
  for (const auto &[counts, kept] : cases) {
    TempDir dir;
    write_file(dir / kInput, input_for(counts));
    Launch launch;
    launch.file_size_limit = kLimit;
    const Outcome got = run(dir.path(), launch);
    const std::string name = input_for(counts);
    EXPECT_EQ(got.signal, 0) << name;
    EXPECT_EQ(got.status, 1) << name;
    EXPECT_EQ(got.out, kCannotWriteOutput) << name;
    EXPECT_EQ(got.err, "") << name;
    EXPECT_EQ(read_file(dir / kOutput), rows(kept)) << name;
    EXPECT_FALSE(has_core_file(dir.path())) << name;
  }
}

// Signals other than those of a failed write keep their default action: an
// interrupt ends the run.
TEST(Process, InterruptEndsTheRun) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / kInput).c_str(), 0600), 0);
  Child child(dir.path(), Launch{});
  Descriptor feed(open((dir / kInput).c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(feed.get(), 0);
  ASSERT_EQ(write(feed.get(), "2\n", 2), 2);
  // The row shows the program is running and waiting for more.
  EXPECT_TRUE(wait_for_content(dir / kOutput, "xx\n"));
  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  // A program that ignored the interrupt now meets the end of its input and
  // finishes, rather than waiting for the harness's time limit.
  feed.close_now();
  const Outcome got = child.finish();
  EXPECT_EQ(got.signal, SIGINT);
  EXPECT_EQ(got.out, "");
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
  EXPECT_EQ(got.out,
            "Could not read input file: 'x' on line 2 is not a whole number\n");
  EXPECT_TRUE(read_file(dir / kOutput) == rows({3, 200000, 0, 12}));
}

// Endless digits through a FIFO: once the number is past the range, it is
// read no further than a bad token would be, and the verdict comes.
TEST(Process, EndlessDigitsGetTheirVerdict) {
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / kInput).c_str(), 0600), 0);
  Child child(dir.path(), Launch{});
  Descriptor feed(open((dir / kInput).c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(feed.get(), 0);
  ASSERT_EQ(fcntl(feed.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string digits(1 << 16, '1');
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool reader_left = false;
  while (!reader_left && std::chrono::steady_clock::now() < deadline) {
    if (write(feed.get(), digits.data(), digits.size()) < 0) {
      if (errno == EPIPE) {
        reader_left = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  feed.close_now();
  EXPECT_TRUE(reader_left) << "the program went on reading digits";
  const Outcome got = child.finish();
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "Could not read input file: '11111111111111111111...' on "
                     "line 1 is out of range\n");
}

} // namespace
} // namespace xrows_test
