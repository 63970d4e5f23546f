// SPDX-License-Identifier: MIT
// Loaded with LD_PRELOAD, makes every write to a descriptor above 2 move at
// most XROWS_WRITE_CAP bytes (default 1; 0 for no cap), the way a pipe, a
// socket or a signal can cut a write short. The bytes it does move are
// really written, which fault injection by a tracer cannot do.
//
// It also tells what it saw, so that a case needs no tracer to know: when
// XROWS_PRELOAD_REPORT names a file, the program's exit writes there three
// numbers, the writes it cut, the most bytes a write above 2 asked to move,
// and the bytes the first read above 2 asked for.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

// What the program did so far; it has one thread.
struct Seen {
  unsigned long cut = 0;
  std::size_t longest_write = 0;
  std::size_t first_read = 0;
};

Seen seen;

long write_cap() {
  constexpr int kBase = 10;
  const char *chosen = std::getenv("XROWS_WRITE_CAP");
  return chosen != nullptr ? std::strtol(chosen, nullptr, kBase) : 1;
}

// Run when the program exits. Nothing can be reported of a report that
// fails: the case that asked for it then finds it missing.
[[gnu::destructor]] void report() {
  const char *path = std::getenv("XROWS_PRELOAD_REPORT");
  if (path == nullptr) {
    return;
  }
  char text[96];
  const int size = std::snprintf(text, sizeof text, "%lu %zu %zu\n", seen.cut,
                                 seen.longest_write, seen.first_read);
  const long fd = syscall(SYS_openat, AT_FDCWD, path,
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || size <= 0) {
    return;
  }
  if (syscall(SYS_write, fd, text, static_cast<std::size_t>(size)) != size) {
    syscall(SYS_unlinkat, AT_FDCWD, path, 0);
  }
  syscall(SYS_close, fd);
}

} // namespace

// The C library's own parameter names are reserved identifiers, so these
// cannot match them.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t write(int fd, const void *bytes, std::size_t size) {
  if (fd > STDERR_FILENO) {
    if (size > seen.longest_write) {
      seen.longest_write = size;
    }
    const long cap = write_cap();
    if (cap > 0 && size > static_cast<std::size_t>(cap)) {
      size = static_cast<std::size_t>(cap);
      ++seen.cut;
    }
  }
  return syscall(SYS_write, fd, bytes, size);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t read(int fd, void *bytes, std::size_t size) {
  if (fd > STDERR_FILENO && seen.first_read == 0) {
    seen.first_read = size;
  }
  return syscall(SYS_read, fd, bytes, size);
}
