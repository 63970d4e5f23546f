// SPDX-License-Identifier: MIT
#include "common.hpp"

#include <unistd.h>

#include <cstdlib>

namespace xrows_test {

// Looks up settings in the environment, and gives a descriptor one owner, where -1 means nothing
// is left to close.
std::string setting_or(const char *name, const std::string &fallback) {
  const char *chosen = std::getenv(name);
  return chosen != nullptr && *chosen != '\0' ? chosen : fallback;
}

Descriptor::~Descriptor() { close_now(); }

int Descriptor::close_now() {
  const int closed = fd_ >= 0 ? close(fd_) : 0;
  // Forgotten even if close failed, so the destructor cannot close a number since reused.
  fd_ = -1;
  return closed;
}

int Descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

} // namespace xrows_test
