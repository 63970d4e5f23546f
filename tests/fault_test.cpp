// SPDX-License-Identifier: MIT
// Faults the program can meet in the middle of its work: interrupted and
// short writes, interrupted reads, an I/O error on the input, a full device
// and a failing close. A first traced run finds which system call to strike;
// a second run strikes it.
#include "strace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace xrows_test {
namespace {

const std::vector<long long> &kRows = kRowsOfEachKind;

class Faults : public ::testing::Test {
protected:
  void SetUp() override {
    if (!strace_usable()) {
      GTEST_SKIP() << "strace is not installed or cannot trace here";
    }
  }

  // A plain traced run of input, to learn the program's calls.
  Trace dry_run(const std::string &input, int status = 0) {
    write_file(dir_ / kInput, input);
    Outcome got = run(dir_.path(), traced(dir_ / "dry.log"));
    EXPECT_EQ(got.status, status);
    return read_trace(dir_ / "dry.log");
  }

  // Runs on input again with strace's inject option, e.g.
  // "write:error=ENOSPC:when=5".
  Outcome strike(const std::string &input, const std::string &injection) {
    write_file(dir_ / kInput, input);
    Outcome got = run(dir_.path(), traced(dir_ / "strike.log",
                                          {"-e", "inject=" + injection}));
    EXPECT_NE(read_file(dir_ / "strike.log").find("(INJECTED)"),
              std::string::npos)
        << "nothing was injected by " << injection;
    return got;
  }

  std::string output() { return read_file(dir_ / kOutput); }

  TempDir dir_;
};

std::string when(long ordinal) { return ":when=" + std::to_string(ordinal); }

// Calls first to last, every step-th of them.
std::string when(long first, long last, long step) {
  return ":when=" + std::to_string(first) + ".." + std::to_string(last) + "+" +
         std::to_string(step);
}

// Interrupted calls are made again, so the rows come out whole. Only the
// program's own calls are struck: past them, a coverage build writes its
// counters, and those writes are not the program's to retry.
TEST_F(Faults, InterruptedCallsAreRetried) {
  const std::string input = input_for(kRows);
  const Trace trace = dry_run(input);
  const long first_write = trace.ordinal("write", File::kOutput, 1);
  const long message = trace.ordinal("write", File::kStdout, 1);
  const long first_read = trace.ordinal("read", File::kInput, 1);
  const long last_read = trace.ordinal("read", File::kInput,
                                       trace.on("read", File::kInput).size());
  ASSERT_GT(first_write, 0);
  ASSERT_GT(message, first_write);
  ASSERT_GT(first_read, 0);
  ASSERT_GT(last_read, first_read);
  // Every other call, or the first one again and again.
  const std::vector<std::string> injections = {
      "write:error=EINTR" + when(first_write, message, 2),
      "write:error=EINTR" + when(first_write, first_write + 9, 1),
      "read:error=EINTR" + when(first_read, last_read, 2),
      "read:error=EINTR" + when(first_read, first_read + 9, 1),
  };
  for (const std::string &injection : injections) {
    const Outcome got = strike(input, injection);
    EXPECT_EQ(got.status, 0) << injection;
    EXPECT_EQ(got.out, kDone) << injection;
    EXPECT_EQ(got.err, "") << injection;
    EXPECT_TRUE(output() == rows(kRows)) << injection;
  }
}

// The rows written in full within the first size bytes of text.
std::string whole_rows_of(const std::string &text, std::size_t size) {
  const std::size_t last_line_feed = text.rfind('\n', size - 1);
  return size == 0 || last_line_feed == std::string::npos
             ? std::string()
             : text.substr(0, last_line_feed + 1);
}

// A write that fails, or that moves nothing, stops the program at once:
// nothing after it is written, and the file is cut back to the rows written
// in full before it, even when the failing write is the second of a long
// row.
TEST_F(Faults, FullDeviceStopsAtTheFailingWrite) {
  const std::string input = input_for(kRows);
  const std::string whole = rows(kRows);
  const Trace trace = dry_run(input);
  const std::vector<Call> writes = trace.on("write", File::kOutput);
  ASSERT_GT(writes.size(), kRows.size()) << "long rows take several writes";
  for (const std::string failure : {"error=ENOSPC", "retval=0"}) {
    for (std::size_t k = 1; k <= writes.size(); ++k) {
      const Outcome got =
          strike(input, "write:" + failure +
                            when(trace.ordinal("write", File::kOutput, k)));
      const long long handed = std::accumulate(
          writes.begin(), writes.begin() + static_cast<long>(k - 1), 0LL,
          [](long long sum, const Call &call) { return sum + call.asked; });
      EXPECT_EQ(got.status, 1) << failure << " on write " << k;
      EXPECT_EQ(got.out, kCannotWriteOutput) << failure << " on write " << k;
      EXPECT_EQ(got.err, "") << failure << " on write " << k;
      EXPECT_TRUE(output() ==
                  whole_rows_of(whole, static_cast<std::size_t>(handed)))
          << failure << " on write " << k;
    }
  }
}

// With descriptors 0, 1 and 2 closed, the two files must not take their
// numbers: when the first row cannot be written, the message meant for
// standard output must not land in dataOut.txt.
TEST_F(Faults, ClosedConsoleKeepsMessageOutOfOutput) {
  write_file(dir_ / kInput, "3\n");
  Launch launch = traced(dir_ / "strike.log",
                         {"-e", "inject=write:error=ENOSPC" + when(1)});
  launch.close_stdin = true;
  launch.standard_output = output_closed();
  launch.close_stderr = true;
  const Outcome got = run(dir_.path(), launch);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(output(), "");
  EXPECT_NE(read_file(dir_ / "strike.log").find("(INJECTED)"),
            std::string::npos);
}

struct LateFault {
  const char *name;
  const char *syscall;
  File file;
  std::string input;
  std::vector<long long> rows; // what the input gives
  std::string out;
  int status;
  int status_unharmed = 0; // of the run without the fault
};

// Failures after the last row: a failing close of the output is reported,
// a failing message makes the status 1 with nothing to say, and a failing
// close of the input changes nothing, after the end of the input or a stop
// at a bad token alike. Every way the rows are whole.
TEST_F(Faults, FailuresAfterTheLastRowLeaveRowsWhole) {
  const std::string input = input_for(kRows);
  const std::vector<LateFault> faults = {
      {"closing the output", "close", File::kOutput, input, kRows,
       kCannotWriteOutput, 1},
      {"writing the message", "write", File::kStdout, input, kRows, "", 1},
      {"closing the input", "close", File::kInput, input, kRows, kDone, 0},
      {"closing the input after a bad token",
       "close",
       File::kInput,
       "3 5 x",
       {3, 5},
       not_whole_number("x", 1),
       1,
       1},
  };
  for (const LateFault &fault : faults) {
    const Trace trace = dry_run(fault.input, fault.status_unharmed);
    const long ordinal = trace.ordinal(fault.syscall, fault.file, 1);
    ASSERT_GT(ordinal, 0) << fault.name;
    for (const std::string error : {"EIO", "ENOSPC", "EDQUOT"}) {
      const Outcome got = strike(
          fault.input, fault.syscall + (":error=" + error) + when(ordinal));
      EXPECT_EQ(got.status, fault.status) << fault.name << ", " << error;
      EXPECT_EQ(got.out, fault.out) << fault.name << ", " << error;
      EXPECT_EQ(got.err, "") << fault.name << ", " << error;
      EXPECT_TRUE(output() == rows(fault.rows)) << fault.name << ", " << error;
    }
  }
}

struct ReadFault {
  const char *name;
  std::string tail;    // what ends the first block of the input
  std::string rest;    // the rest of the input
  std::size_t failing; // which read of the input fails, counting from 1
  std::vector<long long> kept;
  int status_unharmed = 0; // of the run without the fault
};

// A read that fails ends the conversion with "Could not read input file".
// Only rows of numbers read to their end are written: a number whose digits
// run up to the end of what was read before the failure might have gone on,
// so it gets no row, and a bad token cut off there is not judged.
TEST_F(Faults, ReadErrorKeepsOnlyRowsOfNumbersReadWhole) {
  // Learn the program's read size, to build inputs whose first block ends
  // just so. Whitespace rather than numbers fills the block: under a tracer
  // every row costs a traced write.
  const Trace probe = dry_run("1\n");
  const std::vector<Call> probe_reads = probe.on("read", File::kInput);
  ASSERT_FALSE(probe_reads.empty());
  const auto block = static_cast<std::size_t>(probe_reads.front().asked);

  const std::vector<ReadFault> faults = {
      {"first read", "0000", "0001\n2\n", 1, {}},
      {"read that splits a number", "0000", "0001\n2\n", 2, {1, 2, 3}},
      {"read that would find the end", "0000", "0001\n2\n", 3, {1, 2, 3, 1, 2}},
      {"read that would end the last number",
       "0000",
       "0001\n2",
       3,
       {1, 2, 3, 1}},
      {"read after a sign", " -", "5\n", 2, {1, 2, 3}},
      {"read inside a bad token", " 4 ab", "c\n", 2, {1, 2, 3, 4}, 1},
  };
  for (const ReadFault &fault : faults) {
    std::string input = "1 2 3";
    input += std::string(block - input.size() - fault.tail.size(), ' ');
    input += fault.tail;
    ASSERT_EQ(input.size(), block);
    input += fault.rest;
    const Trace trace = dry_run(input, fault.status_unharmed);
    const long ordinal = trace.ordinal("read", File::kInput, fault.failing);
    ASSERT_GT(ordinal, 0) << fault.name;
    const Outcome got = strike(input, "read:error=EIO" + when(ordinal));
    EXPECT_EQ(got.status, 1) << fault.name;
    EXPECT_EQ(got.out, kCannotReadInput) << fault.name;
    EXPECT_EQ(got.err, "") << fault.name;
    EXPECT_TRUE(output() == rows(fault.kept)) << fault.name;
  }
}

struct OpenFault {
  const char *name;
  const char *syscall;
  File file;
  std::size_t which; // the call's place among those on file, from 1
  std::string out;
};

// Any step of opening the files that fails stops the program before a row
// is written, and an output that was not yet emptied keeps its content.
TEST_F(Faults, FailingStepsOfOpeningStopEarly) {
  const std::string old_output = "from an earlier run\n";
  const std::vector<OpenFault> faults = {
      {"examining the input", "newfstatat", File::kInput, 1, kCannotOpenInput},
      {"examining the opened output", "newfstatat", File::kOutput, 2,
       kCannotOpenOutput},
      {"emptying the output", "ftruncate", File::kOutput, 1, kCannotOpenOutput},
  };
  for (const OpenFault &fault : faults) {
    write_file(dir_ / kOutput, old_output);
    const Trace trace = dry_run("1 2\n");
    const long ordinal = trace.ordinal(fault.syscall, fault.file, fault.which);
    ASSERT_GT(ordinal, 0) << fault.name;
    write_file(dir_ / kOutput, old_output);
    const Outcome got = strike(
        "1 2\n", trace.traced_name(fault.syscall, fault.file, fault.which) +
                     ":error=EIO" + when(ordinal));
    EXPECT_EQ(got.status, 1) << fault.name;
    EXPECT_EQ(got.out, fault.out) << fault.name;
    EXPECT_EQ(got.err, "") << fault.name;
    EXPECT_EQ(output(), old_output) << fault.name;
  }
}

// dataOut.txt is judged by its name before it is opened, and judged again
// on what was opened: had the input been linked there in between, it is
// still refused, and the input kept. Failing the first look, as if nothing
// were there yet, stands for that.
TEST_F(Faults, OutputCheckedAgainOnceOpen) {
  const std::string input = "1 2\n";
  write_file(dir_ / kInput, input);
  ASSERT_EQ(link((dir_ / kInput).c_str(), (dir_ / kOutput).c_str()), 0);
  const Trace trace = dry_run(input, 1);
  const long ordinal = trace.ordinal("newfstatat", File::kOutput, 1);
  ASSERT_GT(ordinal, 0);
  ASSERT_FALSE(trace.succeeded("openat", File::kOutput));
  const Outcome got =
      strike(input, trace.traced_name("newfstatat", File::kOutput, 1) +
                        ":error=ENOENT" + when(ordinal));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, kCannotOpenOutput);
  EXPECT_EQ(read_file(dir_ / kInput), input);
}

// With standard output closed and no /dev/null to put in its place, the
// program cannot keep its files apart from the console: it stops with
// status 1 before opening either.
TEST_F(Faults, NoNullDeviceForClosedStdout) {
  write_file(dir_ / kInput, "1 2\n");
  Launch launch = traced(dir_ / "dry.log");
  launch.standard_output = output_closed();
  ASSERT_EQ(run(dir_.path(), launch).status, 1);
  ASSERT_EQ(std::remove((dir_ / kOutput).c_str()), 0);
  const long ordinal =
      read_trace(dir_ / "dry.log").ordinal("openat", File::kNullDevice, 1);
  ASSERT_GT(ordinal, 0);
  launch = traced(dir_ / "strike.log",
                  {"-e", "inject=openat:error=ENFILE" + when(ordinal)});
  launch.standard_output = output_closed();
  const Outcome got = run(dir_.path(), launch);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "");
  EXPECT_FALSE(file_exists(dir_ / kOutput));
  EXPECT_NE(read_file(dir_ / "strike.log").find("(INJECTED)"),
            std::string::npos);
}

} // namespace
} // namespace xrows_test
