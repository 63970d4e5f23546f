// SPDX-License-Identifier: MIT
// A copy of a file in memory that any user can run or preload: the program
// as the unprivileged user starts it, and the short-writes library.
#pragma once

#include "common.hpp"

#include <string>

namespace xrows_test {

// A copy of a file in memory, open on a descriptor that the programs the
// case starts inherit. They reach it as /proc/self/fd/N: a path with no
// space or colon in it, which any user can run and the dynamic loader can
// preload, wherever the original lies and whatever its mode.
class MemoryCopy {
public:
  explicit MemoryCopy(const std::string &original);
  MemoryCopy(const MemoryCopy &) = delete;
  MemoryCopy &operator=(const MemoryCopy &) = delete;

  // Empty when the copy could not be made; problem() then says why.
  const std::string &path() const { return path_; }
  const std::string &problem() const { return problem_; }

private:
  Descriptor copy_;
  std::string path_;
  std::string problem_;
};

} // namespace xrows_test
