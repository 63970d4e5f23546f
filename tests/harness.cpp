// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include "../tools/cannot_run.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

namespace xrows_test {

namespace {

constexpr int kOpenDescriptors = 16;
// nobody, on Debian and most other systems.
constexpr uid_t kUnprivilegedUser = 65534;

int give_away(const char *path, const struct stat * /*unused*/, int /*unused*/,
              struct FTW * /*unused*/) {
  return lchown(path, kUnprivilegedUser, kUnprivilegedUser);
}

int make_writable(const char *path, const struct stat *status, int type,
                  struct FTW * /*unused*/) {
  if (type == FTW_D || type == FTW_DNR) {
    chmod(path, status->st_mode | S_IRWXU);
  }
  return 0;
}

int remove_entry(const char *path, const struct stat * /*unused*/,
                 int /*unused*/, struct FTW * /*unused*/) {
  // What cannot be removed stays behind in the temporary directory; that is
  // no reason to fail the case.
  static_cast<void>(remove(path));
  return 0;
}

// The words as the argv or envp of a new program: pointers into them, then
// a null pointer.
std::vector<char *> null_terminated(std::vector<std::string> &words) {
  std::vector<char *> pointers(words.size() + 1, nullptr);
  std::transform(words.begin(), words.end(), pointers.begin(),
                 [](std::string &word) { return word.data(); });
  return pointers;
}

// The program starts by posix_spawn: unlike fork it does not copy the large
// address space of this suite, which made every run slow.
bool describe_descriptors(posix_spawn_file_actions_t &actions,
                          const std::string &dir, const Launch &launch, int out,
                          int err) {
  bool ok = posix_spawn_file_actions_init(&actions) == 0 &&
            posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()) == 0;
  // Standard input is /dev/null unless a case asks otherwise, so that a
  // program that read it would not wait on the terminal.
  if (launch.stdin_fd >= 0) {
    ok = ok && posix_spawn_file_actions_adddup2(&actions, launch.stdin_fd,
                                                STDIN_FILENO) == 0;
  } else {
    ok = ok && posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                                "/dev/null", O_RDONLY, 0) == 0;
  }
  const StandardOutput &console = launch.standard_output;
  switch (console.kind) {
  case StandardOutput::Kind::kPipe:
    ok = ok &&
         posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO) == 0;
    break;
  case StandardOutput::Kind::kFile:
    ok = ok && posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                                console.path.c_str(),
                                                console.flags, 0) == 0;
    break;
  case StandardOutput::Kind::kDescriptor:
    ok = ok && posix_spawn_file_actions_adddup2(&actions, console.fd,
                                                STDOUT_FILENO) == 0;
    break;
  case StandardOutput::Kind::kClosed:
    ok = ok && posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO) == 0;
    break;
  }
  ok =
      ok && posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO) == 0;
  const std::pair<bool, int> closings[] = {
      {launch.close_stdin, STDIN_FILENO}, {launch.close_stderr, STDERR_FILENO}};
  for (const auto &[wanted, fd] : closings) {
    if (wanted) {
      ok = ok && posix_spawn_file_actions_addclose(&actions, fd) == 0;
    }
  }
  return ok;
}

// Every signal back to its default action and none blocked, so that how the
// suite was started (from sh -c '... &', under trap '' PIPE) does not reach
// the program; a case that wants a signal ignored asks confine for it.
bool describe_attributes(posix_spawnattr_t &attributes, const Launch &launch) {
  sigset_t every;
  sigset_t none;
  sigfillset(&every);
  sigemptyset(&none);
  // A process group of its own, so that killing it takes whatever the
  // program was started under (strace, peak_rss) and started with it: a
  // tracee outlives a killed strace.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  flags |= launch.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  return posix_spawnattr_setsigdefault(&attributes, &every) == 0 &&
         posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
         posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
         posix_spawnattr_setflags(&attributes, flags) == 0;
}

// The words that start the confine helper with what the launch asks of the
// child. Every run starts through it, so that it dies with the test binary,
// and so does what it runs in turn, even where no PID namespace ends them.
std::vector<std::string> confinement(const Launch &launch) {
  std::vector<std::string> words = {XROWS_CONFINE};
  const auto add = [&words](const char *option, const std::string &value) {
    words.insert(words.end(), {option, value});
  };
  add("-p", std::to_string(getpid()));
  if (launch.stack_limit >= 0) {
    add("-s", std::to_string(launch.stack_limit));
  }
  if (launch.file_size_limit >= 0) {
    add("-f", std::to_string(launch.file_size_limit));
    add("-c", "0");
  }
  if (launch.core_limit >= 0) {
    add("-c", std::to_string(launch.core_limit));
  }
  if (launch.umask >= 0) {
    std::ostringstream octal;
    octal << std::oct << launch.umask;
    add("-m", octal.str());
  }
  for (const int signal : launch.ignored_signals) {
    add("-i", std::to_string(signal));
  }
  if (launch.unprivileged && geteuid() == 0) {
    add("-u", std::to_string(kUnprivilegedUser));
  }
  words.emplace_back("--");
  return words;
}

// The words that are settings NAME=value; a word without "=" fails the case
// and is left out.
std::vector<std::string> named_settings(const std::vector<std::string> &words) {
  std::vector<std::string> named;
  for (const std::string &word : words) {
    if (word.find('=') == std::string::npos) {
      ADD_FAILURE() << "a setting for the program has no '=': " << word;
    } else {
      named.push_back(word);
    }
  }
  return named;
}

// The whole command: confine, the wrapper, the launcher, the program and its
// arguments. Settings for the program alone go as -E options to the
// innermost of the launcher, the wrapper and confine.
std::vector<std::string> command_words(const Launch &launch,
                                       const std::string &program) {
  std::vector<std::string> settings;
  for (const std::string &setting : named_settings(launch.program_env)) {
    settings.insert(settings.end(), {"-E", setting});
  }
  std::vector<std::string> confine = confinement(launch);
  std::vector<std::string> wrapper = launch.wrapper;
  std::vector<std::string> emulator = launch.launcher;
  if (!emulator.empty()) {
    emulator.insert(emulator.end(), settings.begin(), settings.end());
  } else if (wrapper.empty()) {
    confine.insert(confine.end() - 1, settings.begin(), settings.end());
  } else if (!settings.empty()) {
    if (wrapper.back() != "--") {
      ADD_FAILURE() << "settings for the program alone need a wrapper whose "
                       "options end with --";
    } else {
      wrapper.insert(wrapper.end() - 1, settings.begin(), settings.end());
    }
  }
  std::vector<std::string> words = confine;
  words.insert(words.end(), wrapper.begin(), wrapper.end());
  words.insert(words.end(), emulator.begin(), emulator.end());
  words.push_back(program);
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  return words;
}

// The test's environment with the launch's settings in place of any of the
// same name.
std::vector<std::string> environment(const Launch &launch) {
  const std::vector<std::string> chosen = named_settings(launch.extra_env);
  std::vector<std::string> settings;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string_view setting(*entry);
    const auto overrides = [&setting](const std::string &word) {
      const std::size_t name_end = word.find('=') + 1;
      return setting.substr(0, name_end) == word.substr(0, name_end);
    };
    if (std::none_of(chosen.begin(), chosen.end(), overrides)) {
      settings.emplace_back(setting);
    }
  }
  settings.insert(settings.end(), chosen.begin(), chosen.end());
  return settings;
}

std::string stop_message(const std::string &shown, long long line,
                         const char *verdict) {
  return "Could not read input file: '" + shown + "' on line " +
         std::to_string(line) + " " + verdict + "\n";
}

std::string chosen_or(const char *name, const char *built) {
  const char *chosen = std::getenv(name);
  return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

// Where the test binary keeps the TMPDIR it was given, for what the cases
// share with other runs.
const char *const kSharedTemporary = "XROWS_TEST_SHARED_TMPDIR";

} // namespace

std::string not_whole_number(const std::string &shown, long long line) {
  return stop_message(shown, line, "is not a whole number");
}

std::string out_of_range(const std::string &shown, long long line) {
  return stop_message(shown, line, "is out of range");
}

StandardOutput output_to_file(const std::string &path, int flags) {
  StandardOutput console;
  console.kind = StandardOutput::Kind::kFile;
  console.path = path;
  console.flags = flags;
  return console;
}

StandardOutput output_to_descriptor(int fd) {
  StandardOutput console;
  console.kind = StandardOutput::Kind::kDescriptor;
  console.fd = fd;
  return console;
}

StandardOutput output_closed() {
  StandardOutput console;
  console.kind = StandardOutput::Kind::kClosed;
  return console;
}

std::string program_path() {
  return chosen_or("XROWS_BINARY", XROWS_BUILT_BINARY);
}

std::string short_writes_path() {
  return chosen_or("XROWS_SHORT_WRITES", XROWS_SHORT_WRITES_BUILT);
}

std::string settings_problem() {
  for (const char *name : {"XROWS_BINARY", "XROWS_SHORT_WRITES"}) {
    const std::string chosen = chosen_or(name, "");
    if (!chosen.empty() && chosen.front() != '/') {
      return std::string(name) + " must be an absolute path, not " + chosen +
             ": the cases run in the build's tests directory, not where the "
             "command was typed";
    }
  }
  return "";
}

std::vector<std::string> launcher_words() {
  std::istringstream chosen(chosen_or("XROWS_LAUNCHER", ""));
  return {std::istream_iterator<std::string>(chosen),
          std::istream_iterator<std::string>()};
}

std::string shared_temporary_directory() {
  return chosen_or(kSharedTemporary, chosen_or("TMPDIR", "/tmp").c_str());
}

std::string make_run_directory() {
  const std::string shared = chosen_or("TMPDIR", "/tmp");
  std::string run_dir = shared + "/xrows-run.XXXXXX";
  // Searchable by all, so that the unprivileged user reaches the cases'
  // directories in it, but not listable.
  if (mkdtemp(run_dir.data()) == nullptr ||
      chmod(run_dir.c_str(), S_IRWXU | S_IXGRP | S_IXOTH) != 0 ||
      setenv(kSharedTemporary, shared.c_str(), 1) != 0 ||
      setenv("TMPDIR", run_dir.c_str(), 1) != 0) {
    std::cerr << "xrows_tests: cannot make a directory in " << shared << ": "
              << std::strerror(errno) << "\n";
    return "";
  }
  return run_dir;
}

void remove_tree(const std::string &path) {
  nftw(path.c_str(), make_writable, kOpenDescriptors, FTW_PHYS);
  nftw(path.c_str(), remove_entry, kOpenDescriptors, FTW_DEPTH | FTW_PHYS);
}

TempDir::TempDir() {
  std::string pattern = chosen_or("TMPDIR", "/tmp") + "/xrows-test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() { remove_tree(path_); }

PreloadReport read_preload_report(const std::string &path) {
  PreloadReport report;
  std::ifstream in(path);
  if (!(in >> report.cut >> report.longest_write >> report.first_read)) {
    return {};
  }
  return report;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "cannot open " << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

bool file_exists(const std::string &path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

::testing::AssertionResult same_bytes(const std::string &what,
                                      const std::string &actual,
                                      const std::string &expected) {
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  const auto differ = std::mismatch(actual.begin(), actual.end(),
                                    expected.begin(), expected.end());
  return ::testing::AssertionFailure()
         << what << " holds " << actual.size() << " bytes where "
         << expected.size() << " are expected; they first differ at offset "
         << (differ.first - actual.begin());
}

::testing::AssertionResult file_holds(const std::string &path,
                                      const std::string &expected) {
  return same_bytes(path, read_file(path), expected);
}

const char *start_name(Start start) {
  switch (start) {
  case Start::kNoOutput:
    return "new dataOut.txt";
  case Start::kOldOutput:
    return "old dataOut.txt";
  case Start::kAsArranged:
    break;
  }
  return "dataOut.txt as arranged";
}

void place_output(const TempDir &dir, Start start, const std::string &old) {
  if (start == Start::kOldOutput) {
    write_file(dir / kOutput, old);
  } else if (start == Start::kNoOutput && file_exists(dir / kOutput)) {
    EXPECT_EQ(std::remove((dir / kOutput).c_str()), 0) << dir / kOutput;
  }
}

Descriptor::~Descriptor() { close_now(); }

int Descriptor::close_now() {
  const int closed = fd_ >= 0 ? close(fd_) : 0;
  fd_ = -1;
  return closed;
}

int Descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Without MFD_CLOEXEC: the programs the case starts inherit the copy.
MemoryCopy::MemoryCopy(const std::string &original)
    : copy_(memfd_create("xrows-test-copy", 0)) {
  const Descriptor from(open(original.c_str(), O_RDONLY | O_CLOEXEC));
  if (from.get() < 0 || copy_.get() < 0) {
    problem_ = "cannot copy " + original + ": " + std::strerror(errno);
    return;
  }
  char chunk[1 << 16];
  for (;;) {
    const ssize_t got = read(from.get(), chunk, sizeof chunk);
    if (got == 0) {
      break;
    }
    if (got < 0 ||
        write(copy_.get(), chunk, static_cast<std::size_t>(got)) != got) {
      problem_ = "cannot copy " + original + ": " + std::strerror(errno);
      return;
    }
  }
  path_ = "/proc/self/fd/" + std::to_string(copy_.get());
}

Child::Child(const std::string &dir, const Launch &launch, IfMissing if_missing)
    : time_allowed_(launch.time_allowed), if_missing_(if_missing),
      user_changed_(launch.unprivileged && geteuid() == 0) {
  if (launch.under_test && ::testing::Test::HasFatalFailure()) {
    spawn_problem_ = "not started: the case has already failed fatally";
    ADD_FAILURE() << spawn_problem_;
    return;
  }
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    spawn_problem_ = std::string("pipe: ") + std::strerror(errno);
    ADD_FAILURE() << spawn_problem_;
    return;
  }
  out_ = out[0];
  err_ = err[0];

  // Kept open until the program has started, which inherits it.
  std::unique_ptr<MemoryCopy> copy;
  std::string program = launch.program;
  if (launch.unprivileged && geteuid() == 0) {
    copy = std::make_unique<MemoryCopy>(program);
    program = copy->path();
  }
  std::vector<std::string> words = command_words(launch, program);
  std::vector<char *> argv = null_terminated(words);
  std::vector<std::string> settings = environment(launch);
  std::vector<char *> envp = null_terminated(settings);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  bool not_started = false;
  if (!describe_descriptors(actions, dir, launch, out[1], err[1]) ||
      !describe_attributes(attributes, launch)) {
    spawn_problem_ = "cannot set up the descriptors";
  } else if (copy && program.empty()) {
    spawn_problem_ = copy->problem();
  } else {
    const int failed = posix_spawnp(&pid_, argv[0], &actions, &attributes,
                                    argv.data(), envp.data());
    if (failed != 0) {
      pid_ = -1;
      // Not found, or not runnable (a directory of PATH out of reach
      // gives EACCES).
      not_started = true;
      spawn_problem_ =
          std::string("spawn ") + argv[0] + ": " + std::strerror(failed);
    }
  }
  if (!spawn_problem_.empty() &&
      !(not_started && if_missing == IfMissing::kTell)) {
    ADD_FAILURE() << spawn_problem_;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  close(err[1]);
}

Child::~Child() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) {
    close(out_);
  }
  if (err_ >= 0) {
    close(err_);
  }
}

Outcome Child::finish() {
  Outcome outcome;
  // A program that never started has nothing to wait for: waiting on pid -1
  // would reap any child at all.
  if (pid_ <= 0) {
    outcome.err = spawn_problem_;
    return outcome;
  }
  struct pollfd watched[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string *text[2] = {&outcome.out, &outcome.err};
  int open_pipes = 2;
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + time_allowed_;
  // Both pipes may close long before the program ends, at once when it
  // was started with standard output and error closed: its end is waited
  // for within the same time.
  while (open_pipes > 0 || !ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Fatal, so that a case that runs the program many times stops here.
      [this] {
        FAIL() << "the program did not end within " << time_allowed_.count()
               << " s and was killed";
      }();
      break;
    }
    if (open_pipes == 0) {
      const pid_t reaped = waitpid(pid_, &status, WNOHANG);
      ended = reaped == pid_;
      if (reaped < 0) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
        break;
      }
      if (!ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    const int ready = poll(watched, 2, static_cast<int>(left.count()));
    if (ready == 0) {
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t got = read(watched[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        text[i]->append(chunk, static_cast<std::size_t>(got));
      } else {
        watched[i].fd = -1;
        --open_pipes;
      }
    }
  }
  if (!ended) {
    kill(-pid_, SIGKILL);
    ended = waitpid(pid_, &status, 0) == pid_;
  }
  if (ended) {
    pid_ = -1;
    if (WIFEXITED(status)) {
      outcome.status = WEXITSTATUS(status);
      outcome.signal = 0;
    } else if (WIFSIGNALED(status)) {
      outcome.signal = WTERMSIG(status);
    }
  }
  // A program that confine could not start never ran, as one that
  // posix_spawn could not start; unless confine had changed the user first,
  // when run_unprivileged finds out from the status.
  if (outcome.status == kCannotRun && !user_changed_ &&
      outcome.err.rfind("confine: exec ", 0) == 0) {
    if (if_missing_ == IfMissing::kFail) {
      ADD_FAILURE() << outcome.err;
    }
    outcome.status = kNotRun;
    outcome.signal = kNotRun;
  }
  return outcome;
}

Outcome run(const std::string &dir, const Launch &launch) {
  Child child(dir, launch);
  return child.finish();
}

Outcome run_unprivileged(const TempDir &dir, Launch launch) {
  if (geteuid() == 0 &&
      nftw(dir.path().c_str(), give_away, kOpenDescriptors, FTW_PHYS) != 0) {
    ADD_FAILURE() << "cannot hand " << dir.path() << " over";
    return {};
  }
  launch.unprivileged = true;
  Outcome got = run(dir.path(), launch);
  if (got.status == kCannotRun && got.err.rfind("confine", 0) == 0) {
    [&got] {
      GTEST_SKIP() << "the unprivileged user cannot run the program here: "
                   << got.err;
    }();
  }
  return got;
}

int open_fifo(const std::string &path, int access) {
  const int flags = access | O_NONBLOCK | O_CLOEXEC;
  const auto deadline = std::chrono::steady_clock::now() + kTimeAllowed;
  for (;;) {
    const int fd = open(path.c_str(), flags);
    // A writer's open fails with ENXIO until there is a reader.
    if (fd >= 0 || errno != ENXIO ||
        std::chrono::steady_clock::now() >= deadline) {
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ssize_t read_by(int fd, char *bytes, std::size_t size,
                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // A FIFO that no writer has opened yet is not ready: poll waits for the
    // program to open it and write, or to close it.
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) {
      return -1;
    }
    if (polled > 0) {
      const ssize_t got = read(fd, bytes, size);
      if (got >= 0 || (errno != EAGAIN && errno != EINTR)) {
        return got;
      }
    }
  }
}

std::vector<std::string> short_writes_settings(const MemoryCopy &library,
                                               long long cap,
                                               const std::string &report) {
  // AddressSanitizer wants its runtime first among the preloads; this one
  // comes before it, and does nothing it would need to see.
  const std::string sanitizer = chosen_or("ASAN_OPTIONS", "");
  return {"LD_PRELOAD=" + library.path(),
          "XROWS_WRITE_CAP=" + std::to_string(cap),
          "XROWS_PRELOAD_REPORT=" + report,
          "ASAN_OPTIONS=" + sanitizer + (sanitizer.empty() ? "" : ":") +
              "verify_asan_link_order=0"};
}

std::string earlier_output(std::size_t size) {
  constexpr std::size_t kLine = 64;
  std::string lines;
  lines.reserve(size + kLine);
  while (lines.size() <= size) {
    lines += std::string(kLine - 1, 'o') + "\n";
  }
  return lines;
}

namespace {

constexpr unsigned long long kMiB = 1ULL << 20;
// A case that writes more than this into TMPDIR holds room there.
// Measured, each of the cases below it writes at most 400 KiB.
constexpr unsigned long long kWithoutRoom = kMiB;
// Kept free beyond the reservations, for the cases without one that run
// beside them: CTest runs eight at a time, and few of them write more than
// a few KiB.
constexpr unsigned long long kKeptFree = 2 * kMiB;
// How often a case whose room others hold looks again.
constexpr std::chrono::milliseconds kRoomPoll{50};

// Whether the suite runs in continuous integration, where a case that
// cannot run for want of room is a failure rather than a skip.
bool in_ci() { return chosen_or("CI", "") == "true"; }

// The bytes reserved in the rooms directory by holders that still run, each
// file named by its bytes; the files of holders that have died go.
unsigned long long reserved_by_others(const std::string &rooms) {
  unsigned long long reserved = 0;
  std::error_code unlisted;
  for (const auto &entry :
       std::filesystem::directory_iterator(rooms, unlisted)) {
    const std::string path = entry.path();
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
      continue;
    }
    if (flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      static_cast<void>(unlink(path.c_str()));
    } else {
      reserved += std::strtoull(entry.path().filename().c_str(), nullptr, 10);
    }
  }
  return reserved;
}

unsigned long long free_bytes(const std::string &dir) {
  struct statvfs space {};
  return statvfs(dir.c_str(), &space) == 0
             ? static_cast<unsigned long long>(space.f_bavail) * space.f_frsize
             : 0;
}

std::string in_mib(unsigned long long bytes) {
  return std::to_string(bytes / kMiB) + " MiB";
}

} // namespace

namespace {

// The directory of the reservations in the shared TMPDIR, for every user as
// TMPDIR itself often is. The first case to need it makes it and the last
// one to leave removes it, so it stays only behind a holder killed by
// SIGKILL, until the next case that takes room.
std::string rooms_directory() {
  return shared_temporary_directory() + "/xrows-test-rooms";
}

// A descriptor of the rooms directory, locked, or -1 with the reason in
// problem; made where it is missing, or was removed while this waited for
// the lock.
int lock_rooms(std::string &problem) {
  const std::string rooms = rooms_directory();
  for (;;) {
    if (mkdir(rooms.c_str(), 0) == 0) {
      chmod(rooms.c_str(), S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO);
    } else if (errno != EEXIST) {
      problem = "cannot make " + rooms + ": " + std::strerror(errno);
      return -1;
    }
    Descriptor all(open(rooms.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (all.get() < 0 && errno == ENOENT) {
      continue;
    }
    if (all.get() < 0 || flock(all.get(), LOCK_EX) != 0 ||
        fstat(all.get(), &status) != 0) {
      problem = "cannot lock " + rooms + ": " + std::strerror(errno);
      return -1;
    }
    if (status.st_nlink > 0) {
      return all.release();
    }
  }
}

} // namespace

RoomFor::RoomFor(unsigned long long bytes) {
  if (bytes <= kWithoutRoom) {
    held_ = true;
    return;
  }
  const std::string rooms = rooms_directory();
  const std::string cases_dir = chosen_or("TMPDIR", "/tmp");
  const auto deadline = std::chrono::steady_clock::now() + kTimeForLongRuns;
  std::string shortage;
  while (!held_ && shortage.empty()) {
    Descriptor all(lock_rooms(shortage));
    if (all.get() < 0) {
      break;
    }
    const unsigned long long reserved = reserved_by_others(rooms);
    const unsigned long long free = free_bytes(cases_dir);
    if (free >= reserved + bytes + kKeptFree) {
      reservation_ = rooms + "/" + std::to_string(bytes) + ".XXXXXX";
      lock_ = mkostemp(reservation_.data(), O_CLOEXEC);
      held_ = lock_ >= 0 && flock(lock_, LOCK_EX) == 0;
      if (!held_) {
        shortage =
            "cannot reserve room in " + rooms + ": " + std::strerror(errno);
      }
    } else if (reserved == 0 || free + reserved < bytes + kKeptFree ||
               std::chrono::steady_clock::now() >= deadline) {
      shortage = "needs " + in_mib(bytes) + " free in TMPDIR (" + cases_dir +
                 "), and " + in_mib(kKeptFree) +
                 " more for the cases beside it, where " + in_mib(free) +
                 " are free, " + in_mib(reserved) +
                 " of them reserved by cases running now";
      static_cast<void>(rmdir(rooms.c_str()));
    } else {
      // Released while it waits, for the others to end.
      all.close_now();
      std::this_thread::sleep_for(kRoomPoll);
    }
  }
  if (held_) {
    return;
  }
  if (in_ci()) {
    [&shortage] { FAIL() << shortage << " (CI=true: every case must run)"; }();
  } else {
    [&shortage] { GTEST_SKIP() << shortage; }();
  }
}

// Under the lock, so that no other case takes the directory as it goes;
// one that still holds room keeps it.
RoomFor::~RoomFor() {
  if (lock_ < 0) {
    return;
  }
  std::string problem;
  const Descriptor all(lock_rooms(problem));
  static_cast<void>(unlink(reservation_.c_str()));
  close(lock_);
  if (all.get() >= 0) {
    static_cast<void>(rmdir(rooms_directory().c_str()));
  }
}

namespace {

// Attaches a free loop device to the image, to clear itself at its last
// close, and gives a descriptor of it, or -1 with why in problem.
int attach_loop_device(const std::string &image, std::string &device_path,
                       std::string &problem) {
  const Descriptor control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.get() < 0) {
    problem = std::string("/dev/loop-control: ") + std::strerror(errno);
    return -1;
  }
  const Descriptor backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (backing.get() < 0) {
    problem = image + ": " + std::strerror(errno);
    return -1;
  }
  // Another process may take the free device first; then the next free one
  // is tried.
  constexpr int kAttempts = 10;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
      problem = std::string("no free loop device: ") + std::strerror(errno);
      return -1;
    }
    const std::string candidate = "/dev/loop" + std::to_string(number);
    Descriptor device(open(candidate.c_str(), O_RDWR | O_CLOEXEC));
    if (device.get() < 0) {
      problem = candidate + ": " + std::strerror(errno);
      return -1;
    }
    struct loop_config config {};
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
      device_path = candidate;
      return device.release();
    }
    if (errno != EBUSY) {
      problem = "cannot attach " + candidate + ": " + std::strerror(errno);
      return -1;
    }
  }
  problem = "every free loop device was taken by another process first";
  return -1;
}

// Why device nodes cannot be made and opened in dir, or "".
std::string device_nodes_problem(const std::string &dir) {
  if (geteuid() != 0) {
    return "making device nodes needs root";
  }
  struct statvfs mounted {};
  if (statvfs(dir.c_str(), &mounted) != 0) {
    return dir + ": " + std::strerror(errno);
  }
  // As systemd mounts /tmp: a node can be made there, but not opened.
  if ((mounted.f_flag & ST_NODEV) != 0) {
    return "the file system of " + dir +
           " is mounted nodev, where device nodes do not open";
  }
  return "";
}

// A loop device on the image, with a node of it under each of the names in
// dir; -1, with why in problem, where that cannot be done here.
int attach_for(const TempDir &dir, const std::string &image,
               const std::vector<std::string> &names, std::string &problem) {
  problem = device_nodes_problem(dir.path());
  if (!problem.empty()) {
    return -1;
  }
  std::string device_path;
  Descriptor device(attach_loop_device(image, device_path, problem));
  if (device.get() < 0) {
    problem = "no loop device can be attached here: " + problem;
    return -1;
  }
  struct stat status {};
  if (fstat(device.get(), &status) != 0) {
    problem = device_path + ": " + std::strerror(errno);
    return -1;
  }
  for (const std::string &name : names) {
    problem = make_device_node(dir / name, S_IFBLK, status.st_rdev);
    if (!problem.empty()) {
      return -1;
    }
  }
  return device.release();
}

// The child's namespaces and mounts, or why they cannot be made here. An
// ordinary user keeps its own ids in the user namespace, so that the
// program runs as that user there too.
std::string enter_private_mounts(const std::vector<std::string> &points) {
  const uid_t user = geteuid();
  const gid_t group = getegid();
  if (user == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string("no mount namespace of its own: ") +
             std::strerror(errno);
    }
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("mounting needs root, or a user namespace, which "
                         "an ordinary user cannot make here: ") +
             std::strerror(errno);
    }
    // The group map may be written only once setgroups is denied.
    const std::pair<const char *, std::string> maps[] = {
        {"/proc/self/setgroups", "deny"},
        {"/proc/self/uid_map",
         std::to_string(user) + " " + std::to_string(user) + " 1"},
        {"/proc/self/gid_map",
         std::to_string(group) + " " + std::to_string(group) + " 1"}};
    for (const auto &[file, line] : maps) {
      const Descriptor map(open(file, O_WRONLY | O_CLOEXEC));
      if (map.get() < 0 || write(map.get(), line.data(), line.size()) !=
                               static_cast<ssize_t>(line.size())) {
        return std::string("cannot map the user into its namespace: ") + file +
               ": " + std::strerror(errno);
      }
    }
  }
  // Where / is a shared mount, mounts made here would show in the
  // namespace the child came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the mounts private: ") +
           std::strerror(errno);
  }
  for (const std::string &point : points) {
    if (mount("xrows-test", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=1m,mode=0755") != 0) {
      return "cannot mount a tmpfs on " + point + ": " + std::strerror(errno);
    }
  }
  return "";
}

// Each field as its length in decimal and a line feed, then its bytes.
std::string packed(const std::vector<std::string> &fields) {
  std::string bytes;
  for (const std::string &field : fields) {
    bytes += std::to_string(field.size()) + "\n" + field;
  }
  return bytes;
}

// The fields of packed bytes; false when they end part way through one.
bool unpack(const std::string &bytes, std::vector<std::string> &fields) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) {
      return false;
    }
    const std::size_t size = std::stoul(bytes.substr(at, end - at));
    if (bytes.size() - (end + 1) < size) {
      return false;
    }
    fields.push_back(bytes.substr(end + 1, size));
    at = end + 1 + size;
  }
  return true;
}

// How many failures and other results the running case has recorded.
int results_recorded() {
  return ::testing::UnitTest::GetInstance()
      ->current_test_info()
      ->result()
      ->total_part_count();
}

// In the child: sets the mounts up, runs the steps and hands back, through
// fd, why the mounts cannot be made, whether the steps recorded a failure,
// and what they returned. It never returns into the test binary.
[[noreturn]] void
run_child(pid_t parent, int fd, const std::vector<std::string> &points,
          const std::function<std::vector<std::string>()> &steps) {
  // Ends with the test binary; one that ended already before this was set
  // left the child to another parent.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
    _exit(1);
  }
  std::vector<std::string> fields = {enter_private_mounts(points), ""};
  if (fields[0].empty()) {
    const int before = results_recorded();
    const std::vector<std::string> returned = steps();
    fields[1] = results_recorded() != before ? "failed" : "";
    fields.insert(fields.end(), returned.begin(), returned.end());
  }
  const std::string bytes = packed(fields);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (written <= 0 && errno != EINTR) {
      _exit(1);
    }
    sent += written > 0 ? static_cast<std::size_t>(written) : 0;
  }
  // Without the test binary's exit handlers, which would report on the
  // whole run a second time.
  _exit(0);
}

} // namespace

std::string make_device_node(const std::string &path, mode_t type,
                             dev_t device) {
  const std::string dir = path.substr(0, path.rfind('/'));
  std::string problem = device_nodes_problem(dir);
  if (!problem.empty()) {
    return problem;
  }
  if (mknod(path.c_str(), type | 0600, device) != 0) {
    return "cannot make device nodes: " + std::string(std::strerror(errno));
  }
  // A security module may refuse the open where the mount does not.
  const Descriptor opened(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (opened.get() < 0 && errno == EACCES) {
    return "a device node made in " + dir +
           " does not open: " + std::strerror(errno);
  }
  return "";
}

BlockDeviceNodes::BlockDeviceNodes(const TempDir &dir, const std::string &image)
    : input_device_(attach_for(dir, image, {kInput, kOutput}, problem_)) {}

BlockDeviceNodes::BlockDeviceNodes(const TempDir &dir,
                                   const std::string &input_image,
                                   const std::string &output_image)
    : input_device_(attach_for(dir, input_image, {kInput}, problem_)),
      output_device_(problem_.empty()
                         ? attach_for(dir, output_image, {kOutput}, problem_)
                         : -1) {}

bool BlockDeviceNodes::sync() const {
  const std::initializer_list<const Descriptor *> devices = {&input_device_,
                                                             &output_device_};
  return std::all_of(devices.begin(), devices.end(), [](const auto *device) {
    return device->get() < 0 || fsync(device->get()) == 0;
  });
}

MountedRun
run_with_private_mounts(const std::vector<std::string> &points,
                        const std::function<std::vector<std::string>()> &steps,
                        std::chrono::seconds time_allowed) {
  MountedRun mounted;
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return mounted;
  }
  Descriptor from_child(channel[0]);
  Descriptor to_parent(channel[1]);
  // What the test binary has printed but not yet written out would be
  // written out again by the child. Should that fail, the cost is a line
  // printed twice.
  static_cast<void>(std::fflush(nullptr));
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    from_child.close_now();
    run_child(parent, to_parent.get(), points, steps);
  }
  to_parent.close_now();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return mounted;
  }
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + time_allowed;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read_by(from_child.get(), chunk, sizeof chunk, deadline)) > 0) {
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  // The child has nothing left to do once it has handed everything back, so
  // killing it never cuts its work short, and waiting for it ends at once.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::vector<std::string> fields;
  if (got < 0 || !unpack(bytes, fields) || fields.size() < 2) {
    ADD_FAILURE() << "the child with the private mounts handed back nothing "
                     "whole within "
                  << time_allowed.count() << " s";
    return mounted;
  }
  mounted.problem = fields[0];
  if (!fields[1].empty()) {
    ADD_FAILURE() << "a step in the child with the private mounts failed, "
                     "as printed above";
  }
  mounted.fields.assign(fields.begin() + 2, fields.end());
  return mounted;
}

Launch tool(const std::string &program, std::vector<std::string> args) {
  Launch launch;
  launch.program = program;
  launch.launcher.clear();
  launch.args = std::move(args);
  launch.under_test = false;
  return launch;
}

bool tool_runs(const Launch &launch) {
  const TempDir dir;
  Child child(dir.path(), launch, Child::IfMissing::kTell);
  return child.finish().status == 0;
}

std::string rows(const std::vector<long long> &counts) {
  std::string text;
  for (const long long count : counts) {
    text.append(count > 0 ? static_cast<std::size_t>(count) : 0, 'x');
    text.push_back('\n');
  }
  return text;
}

std::string input_for(const std::vector<long long> &counts) {
  std::string input;
  for (const long long count : counts) {
    input += std::to_string(count) + "\n";
  }
  return input;
}

} // namespace xrows_test
