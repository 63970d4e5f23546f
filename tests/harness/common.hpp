// SPDX-License-Identifier: MIT
// Small helpers that the other parts and the cases share: a descriptor
// closed however a case ends, and a setting taken from the environment.
#pragma once

#include <string>

namespace xrows_test {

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
  // Hands the descriptor over, to be closed by whoever takes it.
  int release();

private:
  int fd_;
};

// The value of an environment variable, or fallback where it is unset or
// empty.
std::string setting_or(const char *name, const std::string &fallback);

} // namespace xrows_test
