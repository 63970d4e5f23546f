// SPDX-License-Identifier: MIT
// Loaded with LD_PRELOAD, makes every write to a descriptor above 2 move at
// most XROWS_WRITE_CAP bytes (default 1), the way a pipe, a socket or a
// signal can cut a write short. The bytes it does move are really written,
// which fault injection by a tracer cannot do.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

// The C library's own parameter names are reserved identifiers, so these
// cannot match them.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t write(int fd, const void *bytes, std::size_t size) {
  constexpr int kBase = 10;
  if (fd > STDERR_FILENO && size > 1) {
    const char *chosen = std::getenv("XROWS_WRITE_CAP");
    const long cap =
        chosen != nullptr ? std::strtol(chosen, nullptr, kBase) : 1;
    if (cap > 0 && size > static_cast<std::size_t>(cap)) {
      size = static_cast<std::size_t>(cap);
    }
  }
  return syscall(SYS_write, fd, bytes, size);
}
