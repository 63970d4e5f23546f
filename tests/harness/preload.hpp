// SPDX-License-Identifier: MIT
// The short-writes library preloaded into the program: the settings that
// load it from its copy in memory and cut the program's writes, and what it
// reports it saw. A case about short writes, or about the sizes of the
// program's reads and writes without a tracer, needs it.
#pragma once

#include "memory_copy.hpp"

#include <string>
#include <vector>

namespace xrows_test {

// The settings for the program alone that preload the short-writes library,
// from its copy in memory: every write cut to cap bytes (0 for none), and
// what it saw reported to the file report.
std::vector<std::string> short_writes_settings(const MemoryCopy &library,
                                               long long cap,
                                               const std::string &report);

// What the short-writes library saw in one run, from its report: the
// reads and writes it cut, the most bytes a write above 2 asked to move
// and the bytes the first read above 2 asked for. All -1 when there was
// no report.
struct PreloadReport {
  long long cut = -1;
  long long longest_write = -1;
  long long first_read = -1;
};

PreloadReport read_preload_report(const std::string &path);

} // namespace xrows_test
