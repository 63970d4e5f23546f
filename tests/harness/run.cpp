// SPDX-License-Identifier: MIT
#include "run.hpp"

#include "../../tools/cannot_run.hpp"
#include "common.hpp"
#include "expected.hpp"
#include "memory_copy.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <numeric>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

namespace xrows_test {

namespace {

constexpr int kOpenDescriptors = 16;
// nobody, on Debian and most other systems.
constexpr uid_t kUnprivilegedUser = 65534;

// Why the last handing over of a directory stopped: the errno of the lchown
// that failed, for nftw does not keep it.
int hand_over_failure = 0;

int give_away(const char *path, const struct stat * /*unused*/, int /*unused*/,
              struct FTW * /*unused*/) {
  if (lchown(path, kUnprivilegedUser, kUnprivilegedUser) != 0) {
    hand_over_failure = errno;
    return -1;
  }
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

// Whether the run is made as the unprivileged user: asked for, and only
// root can change to that user.
bool changes_user(const Launch &launch) {
  return launch.unprivileged && geteuid() == 0;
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
  if (changes_user(launch)) {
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

// Where a program named without a slash is found on PATH, as posix_spawnp
// finds it; the name as it is where it is not found.
std::string on_path(const std::string &program) {
  if (program.find('/') != std::string::npos) {
    return program;
  }
  std::istringstream dirs(setting_or("PATH", "/usr/bin:/bin"));
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string found = (dir.empty() ? "." : dir) + "/" + program;
    if (access(found.c_str(), X_OK) == 0) {
      return found;
    }
  }
  return program;
}

// The program's standard output and error, read as they come.
class Pipes {
public:
  Pipes(int out, int err, Outcome &outcome)
      : watched_{{out, POLLIN, 0}, {err, POLLIN, 0}}, text_{&outcome.out,
                                                            &outcome.err} {}

  bool open() const { return open_ > 0; }
  std::size_t taken() const { return taken_; }

  // What the pipes still open can hold.
  std::size_t capacity() const {
    std::size_t bytes = 0;
    for (const struct pollfd &pipe : watched_) {
      const int size = pipe.fd < 0 ? 0 : fcntl(pipe.fd, F_GETPIPE_SZ);
      bytes += static_cast<std::size_t>(std::max(size, 0));
    }
    return bytes;
  }

  // Waits up to timeout for either pipe to have something, bytes or its
  // end, and takes it: 1 when something came, 0 when nothing did, -1 when
  // poll failed, which fails the case.
  int take(std::chrono::milliseconds timeout) {
    const int ready = poll(watched_, 2, static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      return -1;
    }
    if (ready <= 0) {
      return 0;
    }
    for (int i = 0; i < 2; ++i) {
      if (watched_[i].fd < 0 || watched_[i].revents == 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t got = read(watched_[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        text_[i]->append(chunk, static_cast<std::size_t>(got));
        taken_ += static_cast<std::size_t>(got);
      } else {
        watched_[i].fd = -1;
        --open_;
      }
    }
    return 1;
  }

private:
  struct pollfd watched_[2];
  std::string *text_[2];
  int open_ = 2;
  std::size_t taken_ = 0;
};

// Whether the program, its deadline past, had ended all the same, reaped
// with its status in status. This process may have been kept from running
// past the deadline, on a loaded machine, while the program ran on to its
// end: that end came in its time. Its pipes then hold
// what it left in them, a pipe's capacity at most: more, or a pipe that
// stays open, is another process of the run's, still writing or holding
// it, and the run has not ended.
bool ended_all_the_same(pid_t pid, Pipes &pipes, int &status) {
  siginfo_t end{};
  if (waitid(P_PID, pid, &end, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      end.si_pid != pid) {
    return false;
  }
  const std::size_t most = pipes.taken() + pipes.capacity();
  while (pipes.open() && pipes.taken() <= most) {
    if (pipes.take(std::chrono::milliseconds(0)) <= 0) {
      break;
    }
  }
  return !pipes.open() && waitpid(pid, &status, 0) == pid;
}

} // namespace

std::string arguments_problem(const Launch &launch) {
  // Linux keeps a quarter of the limit on stack size for a new program's
  // strings and their pointers, at most three quarters of 8 MiB and at
  // least 32 pages.
  const auto least = 32ULL * static_cast<unsigned long long>(getpagesize());
  const unsigned long long most = 6 * kMiB;
  struct rlimit stack {};
  if (getrlimit(RLIMIT_STACK, &stack) != 0) {
    return "";
  }
  const unsigned long long quarter =
      stack.rlim_cur == RLIM_INFINITY
          ? most
          : std::min<unsigned long long>(stack.rlim_cur / 4, most);
  const unsigned long long room = std::max(least, quarter);
  unsigned long long needed = 0;
  for (const auto &strings :
       {command_words(launch, launch.program), environment(launch)}) {
    needed = std::accumulate(strings.begin(), strings.end(), needed,
                             [](unsigned long long sum, const std::string &s) {
                               return sum + s.size() + 1 + sizeof(char *);
                             });
  }
  if (needed <= room) {
    return "";
  }
  return "the arguments and environment take " + std::to_string(needed) +
         " bytes, where the limit on stack size (ulimit -s) of " +
         std::to_string(stack.rlim_cur / 1024) + " KiB leaves " +
         std::to_string(room) + " for them";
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

Launch with_descriptor_closed(int fd, Launch launch) {
  launch.close_stdin = fd == STDIN_FILENO;
  if (fd == STDOUT_FILENO) {
    launch.standard_output = output_closed();
  }
  launch.close_stderr = fd == STDERR_FILENO;
  return launch;
}

Child::Child(const std::string &dir, const Launch &launch, IfMissing if_missing)
    : time_allowed_(launch.time_allowed), if_missing_(if_missing),
      user_changed_(changes_user(launch)) {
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
  if (user_changed_) {
    copy = std::make_unique<MemoryCopy>(on_path(program));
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
    int failed = posix_spawnp(&pid_, argv[0], &actions, &attributes,
                              argv.data(), envp.data());
    // At the limit on the user's processes (ulimit -u), the cases running
    // beside this one may hold them all for a moment: as a shell does, it
    // tries again while they end, for as long as a run is allowed.
    const auto deadline = std::chrono::steady_clock::now() + time_allowed_;
    for (auto pause = std::chrono::milliseconds(1);
         failed == EAGAIN && std::chrono::steady_clock::now() < deadline;
         pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
      std::this_thread::sleep_for(pause);
      failed = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(),
                            envp.data());
    }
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
  Pipes pipes(out_, err_, outcome);
  int status = 0;
  bool ended = false;
  Deadline deadline(time_allowed_);
  while (!ended) {
    if (deadline.passed()) {
      ended = ended_all_the_same(pid_, pipes, status);
      if (!ended) {
        // Fatal, so that a case that runs the program many times stops
        // here.
        [this] {
          FAIL() << "the program did not end within " << time_allowed_.count()
                 << " s and was killed";
        }();
      }
      break;
    }
    if (pipes.open()) {
      if (pipes.take(deadline.step()) < 0) {
        break;
      }
      continue;
    }
    // Both pipes may close long before the program ends, at once when it
    // was started with standard output and error closed: its end is waited
    // for within the same time.
    const pid_t reaped = waitpid(pid_, &status, WNOHANG);
    if (reaped < 0) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      break;
    }
    ended = reaped == pid_;
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
      outcome.err.rfind(std::string(kConfineReason) + kConfineExec, 0) == 0) {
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
  hand_over_failure = 0;
  if (geteuid() == 0 &&
      nftw(dir.path().c_str(), give_away, kOpenDescriptors, FTW_PHYS) != 0) {
    const std::string why = "cannot hand " + dir.path() + " over to the user " +
                            std::to_string(kUnprivilegedUser) + ": " +
                            std::strerror(hand_over_failure);
    // Root of a user namespace that does not map the user (EINVAL), or root
    // without the power to change owners (EPERM), cannot become the user
    // either.
    if (hand_over_failure == EINVAL || hand_over_failure == EPERM) {
      [&why] {
        GTEST_SKIP() << "the unprivileged user cannot be had here: " << why;
      }();
    } else {
      ADD_FAILURE() << why;
    }
    return {};
  }
  return run_as_unprivileged_user(dir.path(), std::move(launch));
}

Outcome run_as_unprivileged_user(const std::string &dir, Launch launch) {
  launch.unprivileged = true;
  Outcome got = run(dir, launch);
  if (got.status == kCannotRun && got.err.rfind(kConfineReason, 0) == 0) {
    [&got] {
      GTEST_SKIP() << "the unprivileged user cannot run the program here: "
                   << got.err;
    }();
  }
  return got;
}

Launch tool(const std::string &program, std::vector<std::string> args) {
  Launch launch;
  launch.program = program;
  launch.launcher.clear();
  launch.args = std::move(args);
  launch.under_test = false;
  return launch;
}

::testing::AssertionResult ended_with(const Outcome &got, int status,
                                      const std::string &out) {
  std::ostringstream differs;
  if (got.status != status) {
    differs << "; exit status " << status << " is expected, where it ";
    if (got.status != kNotRun) {
      differs << "exited with " << got.status;
    } else if (got.signal > 0) {
      differs << "was ended by signal " << got.signal;
    } else {
      differs << "never ran";
    }
  }
  if (got.out != out) {
    differs << "; standard output " << ::testing::PrintToString(got.out)
            << " where " << ::testing::PrintToString(out) << " is expected";
  }
  if (!got.err.empty()) {
    differs << "; standard error " << ::testing::PrintToString(got.err)
            << " where nothing is expected";
  }
  if (differs.str().empty()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << differs.str().substr(2);
}

Outcome probe_tool(const Launch &launch) {
  const TempDir dir;
  Child child(dir.path(), launch, Child::IfMissing::kTell);
  return child.finish();
}

} // namespace xrows_test
