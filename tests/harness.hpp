// SPDX-License-Identifier: MIT
// Runs the built program as a black box: each case gets a fresh directory,
// and a run gives back exactly what the program left on its standard output,
// its standard error and its exit status.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace xrows_test {

// The fixed names and messages, spelled out again here so that a change in
// the program shows up as a failing test.
inline const std::string kInput = "dataIn.txt";
inline const std::string kOutput = "dataOut.txt";
inline const std::string kDone =
    "Please check the file called 'dataOut.txt' for content.\n";
inline const std::string kCannotOpenInput = "Could not open input file\n";
inline const std::string kCannotOpenOutput = "Could not open output file\n";
inline const std::string kCannotReadInput = "Could not read input file\n";
inline const std::string kCannotWriteOutput = "Could not write output file\n";

// The longest row the program writes in one call, with its line feed.
constexpr long long kRowBlock = 1024LL * 1024;
// How much of the input the program reads in one call.
constexpr std::size_t kReadBlock = std::size_t{128} * 1024;

// The binary under test: XROWS_BINARY from the environment when set (to test
// an installed copy), otherwise the one this suite was built with.
std::string program_path();

// The library that cuts the program's writes short, to be preloaded into
// it: XROWS_SHORT_WRITES from the environment when set (one built for the
// same word size as XROWS_BINARY), otherwise the one built with this suite.
std::string short_writes_path();

// A fresh directory, removed with everything in it when the case ends.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const {
    return path_ + "/" + name;
  }

private:
  std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// A descriptor the case opened, closed however the case ends.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

  int get() const { return fd_; }
  // Closes it now, as a case may need to; the result is the close's.
  int close_now();

private:
  int fd_;
};

// How to start the program. By default it gets pipes for standard output and
// error, /dev/null for standard input, no arguments and the test's
// environment.
struct Launch {
  std::string program = program_path();
  std::vector<std::string> args;
  std::vector<std::string> extra_env; // NAME=value, replacing any NAME set

  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  std::string stdout_path;     // standard output opened on this file instead
  int stdout_flags = O_WRONLY; // how stdout_path is opened
  int stdout_fd = -1;          // standard output given this descriptor
  int stdin_fd = -1;           // standard input taken from this descriptor

  // Set in the child before the program starts; -1 leaves them as they are.
  long long stack_limit = -1;     // bytes
  long long file_size_limit = -1; // bytes; no core file is dumped then
  int umask = -1;
  // Run as an unprivileged user when the suite runs as root, so that
  // permissions hold; the case directory must be handed to that user.
  bool unprivileged = false;
  bool new_session = false; // the program leads a session of its own
  // Run under another program (strace, say); the program's path and args
  // follow these words.
  std::vector<std::string> wrapper;
};

struct Outcome {
  int status = -1; // exit status; -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  long max_rss_kib = 0;
};

// A started program, for cases that talk to it while it runs.
class Child {
public:
  Child(const std::string &dir, const Launch &launch);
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
};

Outcome run(const std::string &dir, const Launch &launch = Launch{});

// Gives the directory and everything in it to the user that
// Launch::unprivileged runs as, when the suite runs as root.
void hand_to_unprivileged_user(const TempDir &dir);

// The rows the program must write for these counts.
std::string rows(const std::vector<long long> &counts);

// An input of these counts, one per line.
std::string input_for(const std::vector<long long> &counts);

} // namespace xrows_test
