// SPDX-License-Identifier: MIT
#include "memory_copy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xrows_test {

namespace {

// The descriptor, moved above the standard ones where it is one of them;
// -1 where it cannot be moved.
int above_standard_descriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
  const int failed = errno;
  close(fd);
  errno = failed;
  return moved;
}

} // namespace

// Without MFD_CLOEXEC: the programs the case starts inherit the copy. Not
// on a standard descriptor, which they get anew: a copy made while one of
// them was closed would be /dev/null or a pipe to them.
MemoryCopy::MemoryCopy(const std::string &original)
    : copy_(above_standard_descriptors(memfd_create("xrows-test-copy", 0))) {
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

} // namespace xrows_test
