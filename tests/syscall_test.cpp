// SPDX-License-Identifier: MIT
// How the program talks to the kernel: the steps in their order, one write
// per row with its line feed, long rows and the input in large blocks.
#include "harness/expected.hpp"
#include "harness/files.hpp"
#include "harness/room.hpp"
#include "harness/run.hpp"
#include "harness/strace.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace xrows_test {
namespace {

constexpr long long kLargeCall = 64LL * 1024;
// More than a case's input and trace take, beside its rows.
constexpr unsigned long long kTraceRoom = kMiB;

class Syscalls : public UnderStrace<> {
protected:
  // Runs the program on input under strace; it must succeed.
  Trace trace_run(const std::string &input) {
    write_file(dir_ / kInput, input);
    const Outcome got = run(dir_.path(), traced(dir_ / "trace.log"));
    EXPECT_TRUE(ended_with(got, 0, kDone));
    Trace trace = read_trace(dir_ / "trace.log");
    EXPECT_GE(trace.input_fd, 3);
    EXPECT_GE(trace.output_fd, 3);
    return trace;
  }

  TempDir dir_;
};

// Input opened, output opened, rows, input closed, output closed, message.
TEST_F(Syscalls, StepsInOrder) {
  const Trace trace = trace_run("3 0 5\n");
  const File in = File::kInput;
  const File out = File::kOutput;
  const long steps[] = {trace.first("openat", in),
                        trace.first("openat", out),
                        trace.first("read", in),
                        trace.first("write", out),
                        trace.first("close", in),
                        trace.first("close", out),
                        trace.first("write", File::kStdout)};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_GE(steps[i], 0) << "missing";
    if (i > 0) {
      EXPECT_LT(steps[i - 1], steps[i]) << "out of order";
    }
  }
  EXPECT_EQ(trace.on("write", File::kStdout).size(), 1U)
      << "message in one write";
  // A terminal given as either file must not become the controlling one.
  // Linux gives none to an open for writing alone, so only the trace can
  // tell of the output's flag.
  for (const File file : {in, out}) {
    const std::vector<Call> opens = trace.on("openat", file);
    ASSERT_EQ(opens.size(), 1U);
    EXPECT_NE(opens[0].arguments.find("O_NOCTTY"), std::string::npos)
        << opens[0].arguments;
  }
}

TEST_F(Syscalls, OneWritePerRowWithItsLineFeed) {
  std::mt19937 random(7);
  std::uniform_int_distribution<long long> length(0, 100000);
  std::vector<long long> lengths = {0, 100000, kRowBlock, kRowBlock - 1};
  while (lengths.size() < 1000) {
    lengths.push_back(length(random));
  }
  // The rows, 50 MB, and less than 1 MiB of input and trace.
  const RoomFor room(rows(lengths).size() + kTraceRoom, rows(lengths).size());
  if (!room.held()) {
    return;
  }
  const Trace trace = trace_run(input_for(lengths));
  const std::vector<Call> writes = trace.on("write", File::kOutput);
  ASSERT_EQ(writes.size(), lengths.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(writes[i].asked, lengths[i] + 1);
    EXPECT_EQ(writes[i].result, writes[i].asked);
  }
  EXPECT_TRUE(file_holds(dir_ / kOutput, rows(lengths)));
  for (const Call &call : trace.calls) {
    EXPECT_FALSE(call.name == "write" && call.asked == 0)
        << "empty write on " << call.fd;
  }
}

// A dataOut.txt this run creates is empty already and is not emptied again,
// which on ext4 would make its close write the file back; one that was there
// is emptied.
TEST_F(Syscalls, OnlyAnOldOutputIsEmptied) {
  const Trace fresh = trace_run("1 2\n");
  EXPECT_EQ(fresh.first("ftruncate", File::kOutput), -1);
  EXPECT_EQ(fresh.on("openat", File::kOutput).size(), 1U);
  write_file(dir_ / kOutput, "from an earlier run, longer than the rows\n");
  const Trace old = trace_run("1 2\n");
  EXPECT_GE(old.first("ftruncate", File::kOutput), 0);
  EXPECT_TRUE(file_holds(dir_ / kOutput, rows({1, 2})));
}

TEST_F(Syscalls, LongRowInLargeBlocks) {
  const long long length = 10000000;
  const RoomFor room(length + 1 + kTraceRoom, length + 1);
  if (!room.held()) {
    return;
  }
  const Trace trace = trace_run(std::to_string(length) + "\n");
  const std::vector<Call> writes = trace.on("write", File::kOutput);
  ASSERT_FALSE(writes.empty());
  long long total = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (i + 1 < writes.size()) {
      SCOPED_TRACE("write " + std::to_string(i));
      EXPECT_EQ(writes[i].asked, kRowBlock);
    }
    total += writes[i].result;
  }
  EXPECT_GE(writes.back().asked, 1);
  EXPECT_EQ(total, length + 1);
}

TEST_F(Syscalls, InputInLargeBlocks) {
  // Long runs of leading zeros make a large input of few rows, which keeps
  // the traced run short.
  std::string input;
  for (int i = 0; input.size() < 1000000; ++i) {
    input += std::string(999, '0') + std::to_string(i % 10) + "\n";
  }
  const RoomFor room(input.size() + kTraceRoom);
  if (!room.held()) {
    return;
  }
  const Trace trace = trace_run(input);
  const std::vector<Call> reads = trace.on("read", File::kInput);
  ASSERT_FALSE(reads.empty());
  long long total = 0;
  for (const Call &call : reads) {
    EXPECT_GE(call.asked, kLargeCall);
    total += call.result;
  }
  EXPECT_EQ(total, static_cast<long long>(input.size()));
  EXPECT_LE(static_cast<long long>(reads.size()),
            static_cast<long long>(input.size()) / kLargeCall + 2);
}

} // namespace
} // namespace xrows_test
