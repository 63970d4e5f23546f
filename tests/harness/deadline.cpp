// SPDX-License-Identifier: MIT
#include "deadline.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace xrows_test {

ssize_t read_by(int fd, char *bytes, std::size_t size,
                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Whether the deadline has passed is taken before the look, so that a
    // test binary stopped past it (Ctrl-Z, then fg) still looks once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const bool past = left.count() <= 0;
    // A FIFO that no writer has opened yet is not ready: poll waits for the
    // program to open it and write, or to close it.
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled =
        poll(&ready, 1, past ? 0 : static_cast<int>(left.count()));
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
