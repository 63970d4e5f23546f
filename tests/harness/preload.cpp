// SPDX-License-Identifier: MIT
#include "preload.hpp"

#include "common.hpp"

#include <fstream>

namespace xrows_test {

PreloadReport read_preload_report(const std::string &path) {
  PreloadReport report;
  std::ifstream in(path);
  if (!(in >> report.cut >> report.longest_write >> report.first_read)) {
    return {};
  }
  return report;
}

std::vector<std::string> short_writes_settings(const MemoryCopy &library,
                                               long long cap,
                                               const std::string &report) {
  // AddressSanitizer wants its runtime first among the preloads; this one
  // comes before it, and does nothing it would need to see.
  const std::string sanitizer = setting_or("ASAN_OPTIONS", "");
  return {"LD_PRELOAD=" + library.path(),
          "XROWS_WRITE_CAP=" + std::to_string(cap),
          "XROWS_PRELOAD_REPORT=" + report,
          "ASAN_OPTIONS=" + sanitizer + (sanitizer.empty() ? "" : ":") +
              "verify_asan_link_order=0"};
}

} // namespace xrows_test
