// SPDX-License-Identifier: MIT
#include "strace.hpp"

#include "expected.hpp"
#include "files.hpp"
#include "run.hpp"

#include "../../tools/cannot_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

namespace xrows_test {

namespace {

const char *const kStrace = "strace";
// The 32-bit names of the same steps come after the 64-bit ones.
const char *const kTracedCalls =
    "trace=openat,read,write,close,newfstatat,ftruncate,statx,fstat64,"
    "fstatat64,ftruncate64";

// A 32-bit program makes other calls for the same steps.
std::string name_on_64_bits(const std::string &syscall) {
  static const std::map<std::string, std::string> kAliases = {
      {"statx", "newfstatat"},
      {"fstat64", "newfstatat"},
      {"fstatat64", "newfstatat"},
      {"ftruncate64", "ftruncate"}};
  const auto alias = kAliases.find(syscall);
  return alias != kAliases.end() ? alias->second : syscall;
}

// The k-th call of that name on file, counting from 1; calls.end() when
// there are fewer.
std::vector<Call>::const_iterator kth(const std::vector<Call> &calls,
                                      const std::string &name, File file,
                                      std::size_t k) {
  std::size_t seen = 0;
  return std::find_if(calls.begin(), calls.end(), [&](const Call &call) {
    return call.name == name && call.file == file && ++seen == k;
  });
}

} // namespace

std::vector<Call> Trace::on(const std::string &name, File file) const {
  std::vector<Call> found;
  std::copy_if(
      calls.begin(), calls.end(), std::back_inserter(found),
      [&](const Call &call) { return call.name == name && call.file == file; });
  return found;
}

long Trace::first(const std::string &name, File file) const {
  const auto found = kth(calls, name, file, 1);
  return found != calls.end() ? found - calls.begin() : -1;
}

long Trace::ordinal(const std::string &name, File file, std::size_t k) const {
  const auto found = kth(calls, name, file, k);
  if (found == calls.end()) {
    return 0;
  }
  return std::count_if(calls.begin(), found + 1, [&](const Call &call) {
    return call.syscall == found->syscall;
  });
}

bool Trace::succeeded(const std::string &name, File file) const {
  return std::any_of(calls.begin(), calls.end(), [&](const Call &call) {
    return call.name == name && call.file == file && call.result >= 0;
  });
}

std::string Trace::traced_name(const std::string &name, File file,
                               std::size_t k) const {
  const auto found = kth(calls, name, file, k);
  return found != calls.end() ? found->syscall : name;
}

// Asked once: whatever stops strace here stops it for every case.
std::string strace_problem() {
  static const std::string problem = [] {
    Launch traced_true = tool("true");
    traced_true.wrapper = {kStrace, "-o", "/dev/null"};
    const Outcome got = probe_tool(traced_true);
    std::string said = got.err;
    said.erase(said.find_last_not_of('\n') + 1);
    if (got.status == 0) {
      return std::string();
    }
    const std::string not_found = std::string(kConfineReason) + kConfineExec +
                                  kStrace + ": " + std::strerror(ENOENT);
    if (said == not_found) {
      return std::string("strace is not installed");
    }
    // Neither confine nor strace could be started, as at a limit on the
    // user's processes.
    if (got.status == kNotRun && got.signal == kNotRun) {
      return "the probe could not start strace: " + said;
    }
    return "strace cannot trace here: " + said;
  }();
  return problem;
}

Launch traced(const std::string &log,
              const std::vector<std::string> &more_options) {
  Launch launch;
  launch.wrapper = {kStrace, "-o", log,           "-qq", "-s",
                    "0",     "-e", "signal=none", "-e",  kTracedCalls};
  launch.wrapper.insert(launch.wrapper.end(), more_options.begin(),
                        more_options.end());
  launch.wrapper.emplace_back("--");
  // LeakSanitizer cannot run under a tracer.
  launch.extra_env = {"ASAN_OPTIONS=detect_leaks=0"};
  return launch;
}

// Descriptors are reused (the loader reads libraries on 3 before the input
// gets it), so each call is put down to the file open on its descriptor at
// the time. Every traced call is kept, failed ones too, so that positions
// count the way strace's injection counts them.
Trace read_trace(const std::string &log) {
  static const std::regex kCall(
      R"re(^(\w+)\((\d+|AT_FDCWD)(.*)\) += (-?\d+))re");
  static const std::regex kPath(R"re(^, "([^"]*)")re");
  static const std::regex kCount(R"re(, (\d+)$)re");
  const std::map<std::string, File> known = {{kInput, File::kInput},
                                             {kOutput, File::kOutput},
                                             {"/dev/null", File::kNullDevice}};
  Trace trace;
  std::map<int, File> files = {{STDOUT_FILENO, File::kStdout}};
  std::istringstream lines(read_file(log));
  std::string line;
  std::smatch found;
  std::smatch part;
  while (std::getline(lines, line)) {
    if (!std::regex_search(line, found, kCall)) {
      continue;
    }
    Call call;
    call.syscall = found[1];
    call.name = name_on_64_bits(call.syscall);
    call.fd = found[2] == "AT_FDCWD" ? AT_FDCWD : std::stoi(found[2]);
    call.result = std::stoll(found[4]);
    const std::string rest = found[3];
    call.arguments = rest;
    if (call.name == "openat") {
      if (std::regex_search(rest, part, kPath) && known.count(part[1]) > 0) {
        call.file = known.at(part[1]);
      }
      if (call.result >= 0) {
        call.fd = static_cast<int>(call.result);
        files[call.fd] = call.file;
        if (call.file == File::kInput) {
          trace.input_fd = call.fd;
        } else if (call.file == File::kOutput) {
          trace.output_fd = call.fd;
        }
      }
    } else if (call.fd == AT_FDCWD) {
      // A call on a path, such as a stat of dataOut.txt before it is opened.
      if (std::regex_search(rest, part, kPath) && known.count(part[1]) > 0) {
        call.file = known.at(part[1]);
      }
    } else {
      const auto open = files.find(call.fd);
      call.file = open != files.end() ? open->second : File::kOther;
      if (call.name == "close") {
        files.erase(call.fd);
      }
    }
    if ((call.name == "read" || call.name == "write") &&
        std::regex_search(rest, part, kCount)) {
      call.asked = std::stoll(part[1]);
    }
    trace.calls.push_back(call);
  }
  return trace;
}

} // namespace xrows_test
