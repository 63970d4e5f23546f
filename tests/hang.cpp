// SPDX-License-Identifier: MIT
// hang: opens dataIn.txt, as the program does, and then waits without end,
// for the test of a test binary that is ended in the middle of a case.
#include <fcntl.h>
#include <unistd.h>

int main() {
  if (open("dataIn.txt", O_RDONLY) < 0) {
    return 1;
  }
  for (;;) {
    pause();
  }
}
