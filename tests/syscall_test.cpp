// SPDX-License-Identifier: MIT
// How the program talks to the kernel: the steps in their order, one write
// per row with its line feed, long rows and the input in large blocks.
#include "strace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace xrows_test {
namespace {

constexpr long long kLargeCall = 64LL * 1024;
// More than a case's input and trace take, beside its rows.
constexpr unsigned long long kTraceRoom = 1ULL << 20;

class Syscalls : public ::testing::Test {
protected:
  void SetUp() override {
    if (!strace_usable()) {
      GTEST_SKIP() << "strace is not installed or cannot trace here";
    }
  }

  // Runs the program on input under strace; it must succeed.
  Trace trace_run(const std::string &input) {
    write_file(dir_ / kInput, input);
    const Outcome got = run(dir_.path(), traced(dir_ / "trace.log"));
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, kDone);
    EXPECT_EQ(got.err, "");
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
    EXPECT_GE(steps[i], 0) << "step " << i << " missing";
    if (i > 0) {
      EXPECT_LT(steps[i - 1], steps[i]) << "step " << i << " out of order";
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
  const RoomFor room(rows(lengths).size() + kTraceRoom);
  if (!room.held()) {
    return;
  }
  const Trace trace = trace_run(input_for(lengths));
  const std::vector<Call> writes = trace.on("write", File::kOutput);
  ASSERT_EQ(writes.size(), lengths.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].asked, lengths[i] + 1) << "row " << i;
    EXPECT_EQ(writes[i].result, writes[i].asked) << "row " << i;
  }
  EXPECT_EQ(read_file(dir_ / kOutput), rows(lengths));
  for (const Call &call : trace.calls) {
    EXPECT_FALSE(call.name == "write" && call.asked == 0)
        << "empty write on " << call.fd;
  }
}

// What a refused dataOut.txt is one file with, and what must stand
// afterwards.
struct Scene {
  Launch launch;
  // The file that holds the input's bytes, which must stay as they were:
  // dataIn.txt, or the image behind a block device.
  std::string input = kInput;
  std::string input_bytes = "1 2\n";
  // A FIFO for both names, held open both ways by the case, so that no open
  // of the program waits; the input's bytes wait in it.
  std::unique_ptr<Descriptor> fifo;
  std::unique_ptr<BlockDeviceNodes> nodes;
  // Where standard output is dataOut.txt: what the shell left there, which
  // the message must follow.
  std::optional<std::string> shell_left;
};

struct Refusal {
  const char *name;
  // Sets the scene up in dir, failing the case where a step of it fails;
  // gives why it cannot be set up on this machine, or "".
  std::function<std::string(const TempDir &, Scene &)> arrange;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

const std::string kShellLeft = "an earlier run's rows\n";

// Standard output sent to dataOut.txt by the shell, opened with flags.
std::string console_on_output(const TempDir &dir, Scene &scene, int flags) {
  write_file(dir / kInput, scene.input_bytes);
  write_file(dir / kOutput, kShellLeft);
  scene.launch.standard_output = output_to_file(dir / kOutput, flags);
  scene.shell_left = (flags & O_APPEND) != 0 ? kShellLeft : "";
  return "";
}

// Where a step of the set-up that cannot fail here did: it fails the case.
std::string set_up(bool done, const char *step) {
  EXPECT_TRUE(done) << "cannot " << step << ": " << std::strerror(errno);
  return "";
}

// Every refusal of the manual page's FILES.
const std::vector<Refusal> kRefusals = {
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
    {"OneFifo",
     [](const TempDir &dir, Scene &scene) {
       if (mkfifo((dir / kInput).c_str(), 0600) != 0 ||
           symlink(kInput.c_str(), (dir / kOutput).c_str()) != 0) {
         return set_up(false, "make the FIFO");
       }
       scene.fifo = std::make_unique<Descriptor>(
           open((dir / kInput).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
       const std::string &bytes = scene.input_bytes;
       return set_up(write(scene.fifo->get(), bytes.data(), bytes.size()) ==
                         static_cast<ssize_t>(bytes.size()),
                     "fill the FIFO");
     }},
    {"StandardOutputTruncating",
     [](const TempDir &dir, Scene &scene) {
       return console_on_output(dir, scene, O_WRONLY | O_TRUNC);
     }},
    {"StandardOutputAppending",
     [](const TempDir &dir, Scene &scene) {
       return console_on_output(dir, scene, O_WRONLY | O_APPEND);
     }},
    {"OtherNodeOfBlockDevice",
     [](const TempDir &dir, Scene &scene) {
       scene.input = "image";
       scene.input_bytes += std::string(4096 - scene.input_bytes.size(), ' ');
       write_file(dir / scene.input, scene.input_bytes);
       scene.nodes = std::make_unique<BlockDeviceNodes>(dir, dir / "image");
       return scene.nodes->problem();
     }},
};

class RefusedOutput : public ::testing::TestWithParam<Refusal> {};

// A refused dataOut.txt is judged before it is opened: one watching the
// file sees no open of it for writing. (An open that creates the file only
// if it is new fails on it, opening nothing.) The input keeps its bytes, and
// where the shell sent standard output to dataOut.txt, the message follows
// what the shell left there.
TEST_P(RefusedOutput, IsNotOpenedForWriting) {
  if (!strace_usable()) {
    GTEST_SKIP() << "strace is not installed or cannot trace here";
  }
  TempDir dir;
  Scene scene;
  scene.launch = traced(dir / "trace.log");
  const std::string problem = GetParam().arrange(dir, scene);
  if (!problem.empty()) {
    GTEST_SKIP() << problem;
  }
  ASSERT_FALSE(HasFailure()) << "the scene could not be set up";
  const Outcome got = run(dir.path(), scene.launch);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "");
  const std::vector<Call> opens =
      read_trace(dir / "trace.log").on("openat", File::kOutput);
  for (const Call &open : opens) {
    const bool for_writing =
        open.arguments.find("O_WRONLY") != std::string::npos ||
        open.arguments.find("O_RDWR") != std::string::npos;
    EXPECT_FALSE(for_writing && open.result >= 0)
        << "dataOut.txt opened for writing:" << open.arguments;
  }
  if (scene.shell_left) {
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(read_file(dir / kOutput), *scene.shell_left + kCannotOpenOutput);
  } else {
    EXPECT_EQ(got.out, kCannotOpenOutput);
  }
  if (scene.fifo) {
    std::string left(scene.input_bytes.size() + 1, '\0');
    const ssize_t size = read(scene.fifo->get(), left.data(), left.size());
    left.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    EXPECT_EQ(left, scene.input_bytes) << "the FIFO was read or written";
  } else {
    EXPECT_TRUE(read_file(dir / scene.input) == scene.input_bytes)
        << "the input was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedOutput, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return info.param.name; });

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
  EXPECT_EQ(read_file(dir_ / kOutput), rows({1, 2}));
}

TEST_F(Syscalls, LongRowInLargeBlocks) {
  const long long length = 10000000;
  const RoomFor room(length + 1 + kTraceRoom);
  if (!room.held()) {
    return;
  }
  const Trace trace = trace_run(std::to_string(length) + "\n");
  const std::vector<Call> writes = trace.on("write", File::kOutput);
  ASSERT_FALSE(writes.empty());
  long long total = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (i + 1 < writes.size()) {
      EXPECT_EQ(writes[i].asked, kRowBlock) << "write " << i;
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
