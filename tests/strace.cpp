/*
 * Runs a program under strace and turns the log into a list of calls, each tied to the file it
 * worked on. traced() prepares the launch that writes the log, and read_trace() parses that log
 * once the run is over. The Trace methods then search the resulting list, which keeps the log's
 * order.
 */
#include "strace.hpp"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

namespace xrows_test {

namespace {

const char *const kStrace = "strace";

} // namespace

std::vector<Call> Trace::on(const std::string &name, File file) const {
  std::vector<Call> found;
  std::copy_if(
      calls.begin(), calls.end(), std::back_inserter(found),
      [&](const Call &call) { return call.name == name && call.file == file; });
  return found;
}

// The result is an index into calls, so comparing two results tells which call came first; -1
// means no match.
long Trace::first(const std::string &name, File file) const {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name == name && calls[i].file == file) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// Counts calls of that name on all files up to the k-th on this one. With reads on other, input,
// other, input, k = 2 gives 4. The result is 0 when there are fewer than k, or k is 0.
long Trace::ordinal(const std::string &name, File file, std::size_t k) const {
  long count = 0;
  std::size_t seen = 0;
  for (const Call &call : calls) {
    if (call.name != name) {
      continue;
    }
    ++count;
    if (call.file == file && ++seen == k) {
      return count;
    }
  }
  return 0;
}

bool strace_usable() {
  // The trial run happens once per process, and later calls reuse its answer.
  static const bool usable = [] {
    TempDir dir;
    Launch launch;
    launch.program = "true";
    launch.wrapper = {kStrace, "-o", "/dev/null"};
    return run(dir.path(), launch).status == 0;
  }();
  return usable;
}

Launch traced(const std::string &log,
              const std::vector<std::string> &more_options) {
  Launch launch;
  // With -s 0 strace leaves out the bytes moved but still prints paths in full, which read_trace()
  // needs.
  launch.wrapper = {
      kStrace, "-o", log,           "-qq", "-s",
      "0",     "-e", "signal=none", "-e",  "trace=openat,read,write,close"};
  launch.wrapper.insert(launch.wrapper.end(), more_options.begin(),
                        more_options.end());
  launch.wrapper.emplace_back("--");
  // LeakSanitizer cannot run under a tracer.
  launch.extra_env = {"ASAN_OPTIONS=detect_leaks=0"};
  return launch;
}

// Descriptors are reused (the loader reads libraries on 3 before the input
// gets it), so each call is put down to the file open on its descriptor at
// the time.
Trace read_trace(const std::string &log) {
  // Only digits match as the result, so a failed open is not recorded.
  static const std::regex kOpen(
      R"re(^openat\(AT_FDCWD, "([^"]*)", .*\) += (\d+))re");
  // The greedy middle part makes the third group the last argument, the size asked for.
  static const std::regex kTransfer(
      R"(^(read|write)\((\d+), .*, (\d+)\) += (-?\d+))");
  static const std::regex kClose(R"(^close\((\d+)\) += (-?\d+))");
  Trace trace;
  std::map<int, File> files = {{STDOUT_FILENO, File::kStdout}};
  std::istringstream lines(read_file(log));
  std::string line;
  std::smatch found;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, found, kOpen)) {
      const int fd = std::stoi(found[2]);
      File file = File::kOther;
      if (found[1] == kInput) {
        file = File::kInput;
        trace.input_fd = fd;
      } else if (found[1] == kOutput) {
        file = File::kOutput;
        trace.output_fd = fd;
      }
      files[fd] = file;
      trace.calls.push_back({"open", file, fd, 0, fd});
    } else if (std::regex_search(line, found, kClose)) {
      const int fd = std::stoi(found[1]);
      trace.calls.push_back({"close", files[fd], fd, 0, std::stoll(found[2])});
      // Dropped only after the close is recorded, which still needs the entry.
      files.erase(fd);
    } else if (std::regex_search(line, found, kTransfer)) {
      const int fd = std::stoi(found[2]);
      trace.calls.push_back({found[1], files[fd], fd, std::stoll(found[3]),
                             std::stoll(found[4])});
    }
  }
  return trace;
}

} // namespace xrows_test
