// SPDX-License-Identifier: MIT
// Faults the program can meet in the middle of its work, struck into single
// system calls by strace: interrupted writes and reads, an I/O error on the
// input, a full device, and failing cuts back, closes and steps of opening.
// (Short writes, which really move bytes, are made by a preloaded library
// instead: Process.ShortWritesAreCompleted.) A first traced run finds which
// system call to strike; a second run strikes it.
#include "harness/expected.hpp"
#include "harness/files.hpp"
#include "harness/room.hpp"
#include "harness/run.hpp"
#include "harness/strace.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace xrows_test {
namespace {

const std::vector<long long> &kRows = kRowsOfEachKind;

// Whether strace struck a call in the run it recorded in log.
::testing::AssertionResult injected(const std::string &log) {
  if (read_file(log).find("(INJECTED)") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "nothing was injected in " << log;
}

class Faults : public UnderStrace<> {
protected:
  // Room for the old output, which the shorter rows replace, and the traces,
  // in a case that starts from it; the case returns when it is not held.
  bool room_for_old_output() {
    room_.emplace(old_output_.size() + kMiB);
    return room_->held();
  }

  // Puts input in place, and dataOut.txt as start says. The old output is
  // longer than any rows of these cases, so that what is left of it shows.
  void begin(const std::string &input, Start start) {
    write_file(dir_ / kInput, input);
    place_output(dir_, start, old_output_);
  }

  // A plain traced run of input from start, to learn the program's calls.
  Trace dry_run(const std::string &input, Start start, int status = 0) {
    begin(input, start);
    Outcome got = run(dir_.path(), traced(dir_ / "dry.log"));
    EXPECT_EQ(got.status, status) << start_name(start);
    return read_trace(dir_ / "dry.log");
  }

  // Runs on input again from start with strace's inject options, such as
  // "write:error=ENOSPC:when=5". Given a file, strace counts only the calls
  // on it: a sanitized build's runtime makes reads of its own, a varying
  // number of them, which would otherwise move the program's calls.
  Outcome strike(const std::string &input, Start start,
                 const std::vector<std::string> &injections,
                 std::optional<std::string> only_on = std::nullopt) {
    begin(input, start);
    std::vector<std::string> options;
    if (only_on) {
      // strace names the file by the path with no links in it.
      options = {"-P", std::filesystem::canonical(dir_.path()).string() + "/" +
                           *only_on};
    }
    for (const std::string &injection : injections) {
      options.insert(options.end(), {"-e", "inject=" + injection});
    }
    Outcome got = run(dir_.path(), traced(dir_ / "strike.log", options));
    EXPECT_TRUE(injected(dir_ / "strike.log")) << "by " << injections.front();
    return got;
  }

  Outcome strike(const std::string &input, Start start,
                 const std::string &injection,
                 std::optional<std::string> only_on = std::nullopt) {
    return strike(input, start, std::vector<std::string>{injection},
                  std::move(only_on));
  }

  // Whether dataOut.txt holds exactly expected.
  ::testing::AssertionResult output_holds(const std::string &expected) {
    return file_holds(dir_ / kOutput, expected);
  }

  TempDir dir_;
  const std::string old_output_ = earlier_output(rows(kRows).size());
  std::optional<RoomFor> room_;
};

std::string when(long ordinal) { return ":when=" + std::to_string(ordinal); }

// Calls first to last, every step-th of them.
std::string when(long first, long last, long step) {
  return ":when=" + std::to_string(first) + ".." + std::to_string(last) + "+" +
         std::to_string(step);
}

// Interrupted calls are made again, so the rows come out whole. Only the
// program's own calls on its files are struck: a coverage build writes its
// counters too, and those writes are not the program's to retry.
TEST_F(Faults, InterruptedCallsAreRetried) {
  if (!room_for_old_output()) {
    return;
  }
  const std::string input = input_for(kRows);
  for (const Start start : kBothStarts) {
    SCOPED_TRACE(start_name(start));
    const Trace trace = dry_run(input, start);
    const auto writes =
        static_cast<long>(trace.on("write", File::kOutput).size());
    const auto reads = static_cast<long>(trace.on("read", File::kInput).size());
    ASSERT_GT(writes, 1);
    ASSERT_GT(reads, 1);
    // Every other call, or the first one again and again.
    const std::vector<std::pair<std::string, std::string>> injections = {
        {"write:error=EINTR" + when(1, writes, 2), kOutput},
        {"write:error=EINTR" + when(1, 10, 1), kOutput},
        {"read:error=EINTR" + when(1, reads, 2), kInput},
        {"read:error=EINTR" + when(1, 10, 1), kInput},
    };
    for (const auto &[injection, file] : injections) {
      SCOPED_TRACE(injection);
      const Outcome got = strike(input, start, injection, file);
      EXPECT_TRUE(ended_with(got, 0, kDone));
      EXPECT_TRUE(output_holds(rows(kRows)));
    }
  }
}

// The rows written in full within the first size bytes of text.
std::string whole_rows_of(const std::string &text, std::size_t size) {
  const std::size_t last_line_feed = text.rfind('\n', size - 1);
  return size == 0 || last_line_feed == std::string::npos
             ? std::string()
             : text.substr(0, last_line_feed + 1);
}

// How a write fails: the injection into the write, any other call that
// fails after it, and whether the file is then cut back to its whole rows.
struct WriteFailure {
  const char *name;
  const char *injected;
  bool cut_back_fails;
};

// A write that fails, or that moves nothing, stops the program at once:
// nothing after it is written, and the file is cut back to the rows written
// in full before it, even when the failing write is the second of a long
// row. Should the cutting back fail too, what was handed over stays, part of
// a row with it. All of this from a new dataOut.txt and from an old one.
TEST_F(Faults, FullDeviceStopsAtTheFailingWrite) {
  if (!room_for_old_output()) {
    return;
  }
  const std::string input = input_for(kRows);
  const std::string whole = rows(kRows);
  const WriteFailure failures[] = {
      {"ENOSPC", "error=ENOSPC", false},
      {"nothing written", "retval=0", false},
      {"ENOSPC, and the cut back fails", "error=ENOSPC", true}};
  for (const Start start : kBothStarts) {
    SCOPED_TRACE(start_name(start));
    const Trace trace = dry_run(input, start);
    const std::vector<Call> writes = trace.on("write", File::kOutput);
    ASSERT_GT(writes.size(), kRows.size()) << "long rows take several writes";
    // The cut back is the first emptying of a new file, the second of an
    // old one; a 32-bit program calls it ftruncate64.
    const long cut_back =
        static_cast<long>(trace.on("ftruncate", File::kOutput).size() + 1);
    for (const WriteFailure &failure : failures) {
      SCOPED_TRACE(failure.name);
      for (std::size_t k = 1; k <= writes.size(); ++k) {
        SCOPED_TRACE("on write " + std::to_string(k));
        std::vector<std::string> injections = {
            "write:" + std::string(failure.injected) +
            when(static_cast<long>(k))};
        if (failure.cut_back_fails) {
          injections.push_back("ftruncate,ftruncate64:error=EIO" +
                               when(cut_back));
        }
        const Outcome got = strike(input, start, injections, kOutput);
        const auto handed = static_cast<std::size_t>(std::accumulate(
            writes.begin(), writes.begin() + static_cast<long>(k - 1), 0LL,
            [](long long sum, const Call &call) { return sum + call.asked; }));
        EXPECT_TRUE(ended_with(got, 1, kCannotWriteOutput));
        EXPECT_TRUE(output_holds(failure.cut_back_fails
                                     ? whole.substr(0, handed)
                                     : whole_rows_of(whole, handed)));
      }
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
  EXPECT_TRUE(output_holds(""));
  EXPECT_TRUE(injected(dir_ / "strike.log"));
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
// in place of the message of a stop at a bad token too, a failing message
// makes the status 1 with nothing to say, and a failing close of the input
// changes nothing, after the end of the input or a stop alike. Every way the
// rows are whole, in a new dataOut.txt or an old one.
TEST_F(Faults, FailuresAfterTheLastRowLeaveRowsWhole) {
  if (!room_for_old_output()) {
    return;
  }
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
      {"closing the output after a bad token",
       "close",
       File::kOutput,
       "3 5 x",
       {3, 5},
       kCannotWriteOutput,
       1,
       1},
  };
  for (const Start start : kBothStarts) {
    SCOPED_TRACE(start_name(start));
    for (const LateFault &fault : faults) {
      SCOPED_TRACE(fault.name);
      const Trace trace = dry_run(fault.input, start, fault.status_unharmed);
      ASSERT_GT(trace.ordinal(fault.syscall, fault.file, 1), 0);
      // The console has no path for strace to count on: the message is
      // found among every write.
      std::optional<std::string> only_on;
      long ordinal = 1;
      if (fault.file == File::kStdout) {
        ordinal = trace.ordinal(fault.syscall, fault.file, 1);
      } else {
        only_on = fault.file == File::kInput ? kInput : kOutput;
      }
      for (const std::string error : {"EIO", "ENOSPC", "EDQUOT"}) {
        SCOPED_TRACE(error);
        const Outcome got = strike(
            fault.input, start,
            fault.syscall + (":error=" + error) + when(ordinal), only_on);
        EXPECT_TRUE(ended_with(got, fault.status, fault.out));
        EXPECT_TRUE(output_holds(rows(fault.rows)));
      }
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
// so it gets no row, and a bad token cut off there is not judged. The
// inputs' first block ends just so; whitespace rather than numbers fills it,
// since under a tracer every row costs a traced write.
TEST_F(Faults, ReadErrorKeepsOnlyRowsOfNumbersReadWhole) {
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
    SCOPED_TRACE(fault.name);
    std::string input = "1 2 3";
    input += std::string(kReadBlock - input.size() - fault.tail.size(), ' ');
    input += fault.tail;
    input += fault.rest;
    const Trace trace = dry_run(input, Start::kNoOutput, fault.status_unharmed);
    ASSERT_GE(trace.on("read", File::kInput).size(), fault.failing);
    const Outcome got = strike(
        input, Start::kNoOutput,
        "read:error=EIO" + when(static_cast<long>(fault.failing)), kInput);
    EXPECT_TRUE(ended_with(got, 1, kCannotReadInput));
    EXPECT_TRUE(output_holds(rows(fault.kept)));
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
  if (!room_for_old_output()) {
    return;
  }
  const std::vector<OpenFault> faults = {
      {"examining the input", "newfstatat", File::kInput, 1, kCannotOpenInput},
      {"examining the opened output", "newfstatat", File::kOutput, 2,
       kCannotOpenOutput},
      {"emptying the output", "ftruncate", File::kOutput, 1, kCannotOpenOutput},
  };
  for (const OpenFault &fault : faults) {
    SCOPED_TRACE(fault.name);
    const Trace trace = dry_run("1 2\n", Start::kOldOutput);
    const long ordinal = trace.ordinal(fault.syscall, fault.file, fault.which);
    ASSERT_GT(ordinal, 0);
    const Outcome got =
        strike("1 2\n", Start::kOldOutput,
               trace.traced_name(fault.syscall, fault.file, fault.which) +
                   ":error=EIO" + when(ordinal));
    EXPECT_TRUE(ended_with(got, 1, fault.out));
    EXPECT_TRUE(output_holds(old_output_)) << "the old output was changed";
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
  const Trace trace = dry_run(input, Start::kAsArranged, 1);
  const long ordinal = trace.ordinal("newfstatat", File::kOutput, 1);
  ASSERT_GT(ordinal, 0);
  ASSERT_FALSE(trace.succeeded("openat", File::kOutput));
  const Outcome got = strike(input, Start::kAsArranged,
                             trace.traced_name("newfstatat", File::kOutput, 1) +
                                 ":error=ENOENT" + when(ordinal));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, kCannotOpenOutput);
  EXPECT_TRUE(file_holds(dir_ / kInput, input));
}

// With a standard descriptor closed and no /dev/null to put in its place,
// the program cannot keep its files apart from the console: it stops with
// status 1 before opening either, and says nothing, not even on a standard
// output that is open.
TEST_F(Faults, NoNullDeviceForClosedStandardDescriptor) {
  write_file(dir_ / kInput, "1 2\n");
  for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    // The final message cannot be written to /dev/null opened for reading.
    ASSERT_EQ(run(dir_.path(),
                  with_descriptor_closed(closed, traced(dir_ / "dry.log")))
                  .status,
              closed == STDOUT_FILENO ? 1 : 0);
    ASSERT_EQ(std::remove((dir_ / kOutput).c_str()), 0);
    const long ordinal =
        read_trace(dir_ / "dry.log").ordinal("openat", File::kNullDevice, 1);
    ASSERT_GT(ordinal, 0);
    const Outcome got =
        run(dir_.path(),
            with_descriptor_closed(
                closed,
                traced(dir_ / "strike.log",
                       {"-e", "inject=openat:error=ENFILE" + when(ordinal)})));
    EXPECT_TRUE(ended_with(got, 1, ""));
    EXPECT_FALSE(file_exists(dir_ / kOutput));
    EXPECT_TRUE(injected(dir_ / "strike.log"));
  }
}

} // namespace
} // namespace xrows_test
