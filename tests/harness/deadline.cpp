// SPDX-License-Identifier: MIT
#include "deadline.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace xrows_test {

namespace {

// The longest wait between two looks at a deadline: short enough that a
// stop inside one costs a run little of its time, long enough that the
// looks cost nothing.
constexpr std::chrono::milliseconds kStep{100};

// How many times this process has been continued after a stop. Counted
// from the first deadline on, in a handler that restarts the calls it
// interrupts where they can be restarted; the waits here take an early
// return as any other.
volatile std::sig_atomic_t continuations = 0;

extern "C" void count_continuation(int /*unused*/) {
  continuations = continuations + 1;
}

unsigned long continued() {
  static const bool counted = [] {
    struct sigaction action {};
    action.sa_handler = count_continuation;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGCONT, &action, nullptr) == 0;
  }();
  static_cast<void>(counted);
  return static_cast<unsigned long>(continuations);
}

} // namespace

Deadline::Deadline(std::chrono::milliseconds allowed)
    : allowed_(allowed), last_(std::chrono::steady_clock::now()),
      continued_(continued()) {}

void Deadline::look() {
  const auto now = std::chrono::steady_clock::now();
  const unsigned long continued_now = continued();
  if (continued_now == continued_) {
    counted_ += now - last_;
  }
  continued_ = continued_now;
  last_ = now;
}

bool Deadline::passed() {
  look();
  return counted_ >= allowed_;
}

std::chrono::milliseconds Deadline::left() {
  look();
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      allowed_ - counted_));
}

std::chrono::milliseconds Deadline::step() { return std::min(left(), kStep); }

ssize_t read_by(int fd, char *bytes, std::size_t size, Deadline &deadline) {
  for (;;) {
    // Whether the deadline has passed is taken before the look, so that the
    // look after the wait in which it passed still counts.
    const bool past = deadline.passed();
    const std::chrono::milliseconds wait = deadline.step();
    // A FIFO that no writer has opened yet is not ready: poll waits for the
    // program to open it and write, or to close it.
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled =
        poll(&ready, 1, past ? 0 : static_cast<int>(wait.count()));
    if (polled < 0 && errno != EINTR) {
      return -1;
    }
    if (polled > 0) {
      const ssize_t got = read(fd, bytes, size);
      if (got >= 0 || (errno != EAGAIN && errno != EINTR)) {
        return got;
      }
    }
    if (past) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

} // namespace xrows_test
