// SPDX-License-Identifier: MIT
// hang: opens dataIn.txt, as the program does, and then waits without end,
// for the test of a test binary that is ended in the middle of a case.
#include <fcntl.h>
#include <unistd.h>

int main() {
  // Held open while it waits, as the program holds it while it works.
  const int input = open("dataIn.txt", O_RDONLY);
  if (input < 0) {
    return 1;
  }
  for (;;) {
    pause();
  }
}
