// SPDX-License-Identifier: MIT
// FIFOs: the case's end of a FIFO that the program opens too, the program
// fed through a FIFO for dataIn.txt, and what it has written so far while it
// waits for more. A case that talks to the program while it runs needs it.
#pragma once

#include "common.hpp"
#include "deadline.hpp"
#include "files.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace xrows_test {

// Opens the case's end of a FIFO that the program opens too, with the
// access mode given (O_RDONLY or O_WRONLY), non-blocking, so that no case
// waits without end on a program that exits early. An open for writing waits
// up to kTimeAllowed for the program to open its end for reading, and gives
// -1 when it does not; for reading, read_by waits for the program.
int open_fifo(const std::string &path, int access);

// Whether the file at path comes to hold exactly expected within
// kTimeAllowed, as the program writes it; told as file_holds tells.
::testing::AssertionResult wait_for_content(const std::string &path,
                                            const std::string &expected);

// Bytes for a FIFO: each piece's bytes sent as many times as it says, in
// turn, so that gigabytes of input need no more memory than a piece.
struct Piece {
  std::string bytes;
  long long times = 1;
};

// Whether the program took all the bytes sent, or why not: it closed its
// end of the FIFO, or it did not take them in the time it may run (or the
// write failed otherwise).
enum class Fed { kAll, kReaderLeft, kNotTaken };

// The program started with a FIFO as dataIn.txt, and the case's end of it,
// opened for writing once the program has opened its own. The program then
// reads only what the case has sent, and waits for more.
class FedProgram {
public:
  FedProgram(const TempDir &dir, const Launch &launch);

  // False when the FIFO could not be made or the program did not open it.
  bool ready() const { return feed_.get() >= 0; }
  pid_t pid() const { return child_.pid(); }

  Fed send(const std::vector<Piece> &pieces);

  // Waits for the program to have read every byte sent so far, so that what
  // is sent next comes to it in a read of its own: kReaderLeft when it
  // closes its end first, kNotTaken when it has not read them in the time
  // it may run. Looked at every millisecond.
  Fed wait_taken();

  // The end of the input, which the program meets once it has read all.
  void close_input() { feed_.close_now(); }

  Outcome finish();

private:
  // The case's end is non-blocking, so that a program that stops reading
  // cannot hold the case up past the deadline.
  Fed send_once(const std::string &bytes, Deadline &deadline);

  bool made_;
  Child child_;
  Descriptor feed_;
  std::chrono::seconds time_allowed_;
};

} // namespace xrows_test
