// Faults the program can meet in the middle of its work: interrupted and
// short writes, interrupted reads, an I/O error on the input, a full device
// and a failing close. A first traced run finds which system call to strike;
// a second run strikes it.
#include "strace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace xrows_test {
namespace {

// One row of each kind: empty, short, longer than a write block, and the
// sizes on either side of one.
const std::vector<long long> kRows = {3, 0, 200000, 5, 131072, 131073, 7};

class Faults : public ::testing::Test {
protected:
  void SetUp() override {
    if (!strace_usable()) {
      GTEST_SKIP() << "strace is not installed or cannot trace here";
    }
  }

  // A plain traced run of input, to learn the program's calls.
  Trace dry_run(const std::string &input) {
    write_file(dir_ / kInput, input);
    const Outcome got = run(dir_.path(), traced(dir_ / "dry.log"));
    EXPECT_EQ(got.status, 0);
    return read_trace(dir_ / "dry.log");
  }

  // Runs on input again with strace's inject option, e.g.
  // "write:error=ENOSPC:when=5".
  Outcome strike(const std::string &input, const std::string &injection) {
    write_file(dir_ / kInput, input);
    const Outcome got = run(dir_.path(), traced(dir_ / "strike.log",
                                                {"-e", "inject=" + injection}));
    EXPECT_NE(read_file(dir_ / "strike.log").find("(INJECTED)"),
              std::string::npos)
        << "nothing was injected by " << injection;
    return got;
  }

  std::string output() { return read_file(dir_ / kOutput); }

  TempDir dir_;
};

std::string input_for(const std::vector<long long> &counts) {
  std::string input;
  for (const long long count : counts) {
    input += std::to_string(count) + "\n";
  }
  return input;
}

std::string when(long ordinal, const std::string &step = "") {
  return ":when=" + std::to_string(ordinal) + step;
}

// Interrupted calls are made again, so the rows come out whole.
TEST_F(Faults, InterruptedCallsAreRetried) {
  const std::string input = input_for(kRows);
  const Trace trace = dry_run(input);
  const long first_write = trace.ordinal("write", File::kOutput, 1);
  const long first_read = trace.ordinal("read", File::kInput, 1);
  ASSERT_GT(first_write, 0);
  ASSERT_GT(first_read, 0);
  // Every other call from the first, or the first one again and again.
  const std::vector<std::string> injections = {
      "write:error=EINTR" + when(first_write, "+2"),
      "write:error=EINTR" +
          when(first_write, ".." + std::to_string(first_write + 9)),
      "read:error=EINTR" + when(first_read, "+2"),
      "read:error=EINTR" +
          when(first_read, ".." + std::to_string(first_read + 9)),
  };
  for (const std::string &injection : injections) {
    const Outcome got = strike(input, injection);
    EXPECT_EQ(got.status, 0) << injection;
    EXPECT_EQ(got.out, kDone) << injection;
    EXPECT_EQ(got.err, "") << injection;
    EXPECT_TRUE(output() == rows(kRows)) << injection;
  }
}

// Writes cut short move on from where they stopped. The trace shows the
// writes really were cut.
TEST_F(Faults, ShortWritesAreCompleted) {
  const std::vector<std::pair<long long, std::vector<long long>>> cases = {
      {1, {3, 0, 12, 1}}, {61, kRows}, {4096, kRows}, {100000, kRows}};
  for (const auto &[cap, counts] : cases) {
    TempDir dir;
    write_file(dir / kInput, input_for(counts));
    Launch launch = traced(dir / "trace.log");
    launch.extra_env = {std::string("LD_PRELOAD=") + XROWS_SHORT_WRITES,
                        "XROWS_WRITE_CAP=" + std::to_string(cap),
                        "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
    const Outcome got = run(dir.path(), launch);
    EXPECT_EQ(got.status, 0) << "cap " << cap;
    EXPECT_EQ(got.out, kDone) << "cap " << cap;
    EXPECT_EQ(got.err, "") << "cap " << cap;
    EXPECT_TRUE(read_file(dir / kOutput) == rows(counts)) << "cap " << cap;
    const std::vector<Call> writes =
        read_trace(dir / "trace.log").on("write", File::kOutput);
    const auto longest = std::max_element(
        writes.begin(), writes.end(),
        [](const Call &a, const Call &b) { return a.result < b.result; });
    ASSERT_NE(longest, writes.end());
    EXPECT_EQ(longest->result, cap) << "cap " << cap;
  }
}

// A write that fails stops the program at once: the bytes of the writes
// before it stay, nothing after it is written, and the status says so.
TEST_F(Faults, FullDeviceStopsAtTheFailingWrite) {
  const std::string input = input_for(kRows);
  const std::string whole = rows(kRows);
  const Trace trace = dry_run(input);
  const std::vector<Call> writes = trace.on("write", File::kOutput);
  ASSERT_GT(writes.size(), kRows.size()) << "long rows take several writes";
  for (std::size_t k = 1; k <= writes.size(); ++k) {
    const Outcome got =
        strike(input, "write:error=ENOSPC" +
                          when(trace.ordinal("write", File::kOutput, k)));
    const long long kept = std::accumulate(
        writes.begin(), writes.begin() + static_cast<long>(k - 1), 0LL,
        [](long long sum, const Call &call) { return sum + call.asked; });
    EXPECT_EQ(got.status, 1) << "write " << k;
    EXPECT_EQ(got.out, kCannotWriteOutput) << "write " << k;
    EXPECT_EQ(got.err, "") << "write " << k;
    EXPECT_TRUE(output() == whole.substr(0, static_cast<std::size_t>(kept)))
        << "write " << k;
  }
}

TEST_F(Faults, FailingCloseOfOutputIsReported) {
  const std::string input = input_for(kRows);
  const Trace trace = dry_run(input);
  const long close = trace.ordinal("close", File::kOutput, 1);
  ASSERT_GT(close, 0);
  for (const char *error : {"EIO", "ENOSPC", "EDQUOT"}) {
    const Outcome got =
        strike(input, "close:error=" + std::string(error) + when(close));
    EXPECT_EQ(got.status, 1) << error;
    EXPECT_EQ(got.out, kCannotWriteOutput) << error;
    EXPECT_TRUE(output() == rows(kRows)) << error;
  }
}

// The message itself failing leaves the rows whole but the status 1.
TEST_F(Faults, FailingMessageMakesStatusOne) {
  const std::string input = input_for(kRows);
  const Trace trace = dry_run(input);
  const long message = trace.ordinal("write", File::kStdout, 1);
  ASSERT_GT(message, 0);
  for (const char *error : {"EIO", "ENOSPC", "EPIPE"}) {
    const Outcome got =
        strike(input, "write:error=" + std::string(error) + when(message));
    EXPECT_EQ(got.status, 1) << error;
    EXPECT_EQ(got.out, "") << error;
    EXPECT_TRUE(output() == rows(kRows)) << error;
  }
}

struct ReadFault {
  const char *name;
  std::size_t failing_read; // counted over the reads of the input
  bool ends_with_newline;
};

// A read that fails ends the conversion with "Could not read input file".
// Only rows of numbers read to their end are written: a number whose digits
// run up to the end of what was read before the failure might have gone on,
// so it gets no row.
TEST_F(Faults, ReadErrorKeepsOnlyRowsOfNumbersReadWhole) {
  // Learn the program's read size, then build an input whose first block
  // ends in the middle of a number: "0000" then "0001" in the next block.
  const Trace probe = dry_run("1\n");
  const std::vector<Call> probe_reads = probe.on("read", File::kInput);
  ASSERT_FALSE(probe_reads.empty());
  const auto block = static_cast<std::size_t>(probe_reads.front().asked);
  // Whitespace rather than numbers fills the block: under a tracer every
  // row costs a traced write.
  std::string first_block = "1 2 3";
  first_block += std::string(block - first_block.size() - 4, ' ') + "0000";
  ASSERT_EQ(first_block.size(), block);
  const std::vector<long long> before = {1, 2, 3};
  const std::vector<long long> all = {1, 2, 3, 1, 2};

  const std::vector<ReadFault> faults = {
      {"first read", 1, true},
      {"read that splits a number", 2, true},
      {"read that would find the end", 3, true},
      {"read that would end the last number", 3, false},
  };
  for (const ReadFault &fault : faults) {
    const std::string input =
        first_block + "0001\n2" + (fault.ends_with_newline ? "\n" : "");
    const Trace trace = dry_run(input);
    const long ordinal =
        trace.ordinal("read", File::kInput, fault.failing_read);
    ASSERT_GT(ordinal, 0) << fault.name;
    const Outcome got = strike(input, "read:error=EIO" + when(ordinal));
    EXPECT_EQ(got.status, 1) << fault.name;
    EXPECT_EQ(got.out, kCannotReadInput) << fault.name;
    EXPECT_EQ(got.err, "") << fault.name;
    std::string expected;
    if (fault.failing_read == 2) {
      expected = rows(before);
    } else if (fault.failing_read == 3) {
      expected = fault.ends_with_newline ? rows(all) : rows({1, 2, 3, 1});
    }
    EXPECT_TRUE(output() == expected) << fault.name;
  }
}

} // namespace
} // namespace xrows_test
