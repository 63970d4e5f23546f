// SPDX-License-Identifier: MIT
// The fuzzer's target: runs the program on dataIn.txt in the working
// directory and aborts when the rows it wrote, what it printed or its exit
// status differ from what the grammar's model (tests/harness/model.hpp)
// gives, so that afl-fuzz, which sees only crashes and hangs, takes a
// disagreement for a crash. It ends with status 0 when they agree, which
// is what `fuzz/run --replay` asks of each input.
//
// The program runs in this process: main.cpp is built into it with its
// main named xrows_main, and it alone is instrumented. afl-fuzz forks this
// process for each input, as it forked the program before; a child of our
// own, or an exec of the program as a separate file, would add a fork or
// an exec and the loader to every run. The coverage map holds main.cpp's
// edges and none of the model's or of the regular expression library's,
// which would otherwise draw the fuzzer to inputs that are new only to the
// model. For the same reason the judge itself is built by afl-clang-fast++
// without instrumentation, which leaves it the fork server's start.
//
// The program's writes are seen at the link: -Wl,--wrap=write sends each
// write call here, which makes the call and, while the program runs, looks
// at what it took. Bytes on standard output are its message, bytes on standard
// error a disagreement, bytes on any other descriptor rows. dataOut.txt can so
// stay a link to /dev/null, where a row of two gigabytes costs little, and
// nothing is stored: the model goes first, and the rows are compared with
// its rows as they are written.
//
// The model gives up at a row longer than kLongestRow, before building it;
// then the rows before it are compared byte for byte, that row by its
// length and its letters, and nothing after it, nor the message or the
// status. An input whose rows could take the model more memory than
// kModelBudget is not judged, only run.
#include "../tests/harness/expected.hpp"
#include "../tests/harness/model.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int xrows_main();

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" ssize_t __real_write(int fd, const void *bytes, std::size_t size);

namespace {

using xrows_test::Expected;
using xrows_test::kLongestRow;

// The most that the model's rows for an input may take before it is left
// unjudged.
constexpr std::size_t kModelBudget = std::size_t{256} << 20;

// The model's regular expressions recurse once for each byte of a token,
// which takes more than 100 bytes of stack a byte: a token of 1 MiB, the
// longest input afl-fuzz makes, needs more than 64 MiB. An input whose
// tokens are all short is modelled on the process's own stack; the others
// on a thread with this much, of which only the pages touched cost memory.
// A thread costs about a third of a fuzzing run.
constexpr std::size_t kShortToken = 4096;
constexpr std::size_t kModelStack = std::size_t{512} << 20;

// What the program gave, as far as it is held.
struct Seen {
  std::string out;            // standard output
  std::size_t err = 0;        // bytes written to standard error
  std::size_t rows = 0;       // bytes of rows written
  std::size_t first_diff = 0; // where the rows first differ, when they do
  bool rows_differ = false;
};

Seen seen;
const Expected *expected = nullptr;
// The wrap takes every write call linked in, the fuzzer's runtime's too,
// which tells afl-fuzz on a descriptor of its own that it has started
// before this process is forked for the input.
bool program_running = false;

bool gave_up(const Expected &verdict) {
  return verdict.longest_row > kLongestRow;
}

void differs_at(std::size_t offset) {
  seen.first_diff = offset;
  seen.rows_differ = true;
}

// Whether the bytes written at offset are those of want, placed at from,
// where the two overlap; the first that differs is kept when they are not.
bool matches(const char *bytes, std::size_t offset, std::size_t size,
             const char *want, std::size_t from, std::size_t want_size) {
  const std::size_t begin = std::max(offset, from);
  const std::size_t end = std::min(offset + size, from + want_size);
  if (begin >= end) {
    return true;
  }
  const char *got = bytes + (begin - offset);
  const char *wanted = want + (begin - from);
  const std::size_t n = end - begin;
  if (std::memcmp(got, wanted, n) == 0) {
    return true;
  }
  differs_at(begin + static_cast<std::size_t>(
                         std::mismatch(got, got + n, wanted).first - got));
  return false;
}

// Compares size bytes of rows, written at offset, with what the model
// says is there: its rows byte for byte and, when it gave up, a row of
// longest_row x and its line feed, and nothing of what comes after.
void compare_rows(const char *bytes, std::size_t size, std::size_t offset) {
  const std::string &rows = expected->output;
  if (!matches(bytes, offset, size, rows.data(), 0, rows.size())) {
    return;
  }
  const std::size_t end = offset + size;
  if (!gave_up(*expected)) {
    if (end > rows.size()) {
      differs_at(std::max(offset, rows.size()));
    }
    return;
  }
  // The row's bytes in this write are all x when each is the same as the
  // next and the first is an x: one pass over bytes that are in the cache,
  // which for a row of two gigabytes in 1 MiB writes halves the time that
  // a comparison with a block of x takes.
  const std::size_t row_end = rows.size() + expected->longest_row;
  const std::size_t begin = std::max(offset, rows.size());
  const std::size_t letters_end = std::min(end, row_end);
  if (begin < letters_end) {
    const char *first = bytes + (begin - offset);
    const char *last = bytes + (letters_end - offset);
    if (*first != 'x' ||
        std::memcmp(first, first + 1,
                    static_cast<std::size_t>(last - first - 1)) != 0) {
      differs_at(begin + static_cast<std::size_t>(
                             std::find_if(first, last,
                                          [](char c) { return c != 'x'; }) -
                             first));
      return;
    }
  }
  matches(bytes, offset, size, "\n", row_end, 1);
}

void take(int fd, const void *bytes, std::size_t size) {
  const auto *const taken = static_cast<const char *>(bytes);
  if (fd == STDOUT_FILENO) {
    seen.out.append(taken, size);
  } else if (fd == STDERR_FILENO) {
    seen.err += size;
  } else {
    if (expected != nullptr && !seen.rows_differ) {
      compare_rows(taken, size, seen.rows);
    }
    seen.rows += size;
  }
}

// Standard error is the judge's own: the program writes nothing there.
void tell(const std::string &what) {
  static_cast<void>(std::fprintf(stderr, "judge: %s\n", what.c_str()));
}

std::string read_input() {
  std::string input;
  const int fd = open(xrows_test::kInput.c_str(), O_RDONLY);
  if (fd < 0) {
    tell(xrows_test::kInput + ": " + std::strerror(errno));
    std::exit(2);
  }
  char block[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      tell(xrows_test::kInput + ": " + std::strerror(errno));
      std::exit(2);
    }
    if (got == 0) {
      break;
    }
    input.append(block, static_cast<std::size_t>(got));
  }
  close(fd);
  return input;
}

// How long the model's rows for input could be at most: each row comes
// from a run of digits of its own and is no longer than the run's value,
// nor than kLongestRow.
std::size_t rows_bound(const std::string &input) {
  std::size_t bound = 0;
  std::size_t value = 0;
  bool in_run = false;
  for (const char c : input) {
    if (c >= '0' && c <= '9') {
      value =
          std::min(value * 10 + static_cast<std::size_t>(c - '0'), kLongestRow);
      in_run = true;
    } else if (in_run) {
      bound += value + 1;
      value = 0;
      in_run = false;
    }
  }
  return in_run ? bound + value + 1 : bound;
}

struct ModelRun {
  const std::string *input;
  Expected verdict;
};

void *run_model(void *arg) {
  auto *run = static_cast<ModelRun *>(arg);
  run->verdict = xrows_test::model(*run->input);
  return nullptr;
}

bool has_long_token(const std::string &input) {
  std::size_t run = 0;
  for (const char c : input) {
    run = xrows_test::kWhitespace.find(c) == std::string::npos ? run + 1 : 0;
    if (run > kShortToken) {
      return true;
    }
  }
  return false;
}

Expected model_with_room(const std::string &input) {
  if (!has_long_token(input)) {
    return xrows_test::model(input);
  }
  ModelRun run{&input, {}};
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kModelStack) != 0 ||
      pthread_create(&thread, &attributes, run_model, &run) != 0 ||
      pthread_join(thread, nullptr) != 0) {
    tell("cannot start the model's thread");
    std::exit(2);
  }
  pthread_attr_destroy(&attributes);
  return run.verdict;
}

// A message as it reads, but for its bytes outside printable ASCII, such
// as its line feed, which are shown as \xHH.
std::string quoted(const std::string &text) {
  constexpr const char *kHex = "0123456789abcdef";
  std::string told = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= ' ' && byte < 0x7f) {
      told += c;
    } else {
      told += {'\\', 'x', kHex[byte / 16], kHex[byte % 16]};
    }
  }
  return told + "'";
}

// Tells each difference between what the program gave and the model's
// verdict on standard error; true when there is none.
bool agrees(int status, const Expected &verdict) {
  bool same = true;
  auto differ = [&same](const std::string &what) {
    tell(what);
    same = false;
  };
  if (seen.rows_differ) {
    differ("dataOut.txt differs from the model's rows at byte " +
           std::to_string(seen.first_diff));
  } else if (!gave_up(verdict) && seen.rows != verdict.output.size()) {
    differ("dataOut.txt holds " + std::to_string(seen.rows) +
           " bytes, the model's rows " + std::to_string(verdict.output.size()));
  } else if (gave_up(verdict) &&
             seen.rows <= verdict.output.size() + verdict.longest_row) {
    differ("dataOut.txt ends at byte " + std::to_string(seen.rows) +
           ", within the model's row of " +
           std::to_string(verdict.longest_row));
  }
  if (seen.err > 0) {
    differ(std::to_string(seen.err) + " bytes on standard error");
  }
  if (gave_up(verdict)) {
    return same;
  }
  if (seen.out != verdict.out) {
    differ("standard output " + quoted(seen.out) + ", the model's " +
           quoted(verdict.out));
  }
  if (status != verdict.status) {
    differ("status " + std::to_string(status) + ", the model's " +
           std::to_string(verdict.status));
  }
  return same;
}

} // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" ssize_t __wrap_write(int fd, const void *bytes, std::size_t size) {
  const ssize_t written = __real_write(fd, bytes, size);
  if (written > 0 && program_running) {
    take(fd, bytes, static_cast<std::size_t>(written));
  }
  return written;
}

int main() {
#ifdef __AFL_HAVE_MANUAL_CONTROL
  // Built by afl-clang-fast++, the judge starts afl-fuzz's fork server
  // itself, once the model's regular expressions and the locale they need
  // are built, rather than building them again in every run it forks.
  static_cast<void>(xrows_test::model("x"));
  __AFL_INIT();
#endif
  const std::string input = read_input();
  const bool judged = rows_bound(input) <= kModelBudget;
  Expected verdict;
  if (judged) {
    verdict = model_with_room(input);
    expected = &verdict;
  }
  program_running = true;
  const int status = xrows_main();
  program_running = false;
  if (judged && !agrees(status, verdict)) {
    std::abort();
  }
  return 0;
}
