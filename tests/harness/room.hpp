// SPDX-License-Identifier: MIT
// Room in TMPDIR, shared with the cases running beside this one and with
// other runs on the same TMPDIR. Only a case that writes more than 1 MiB
// there needs it: it holds a RoomFor its bytes first. The supervisor drops
// what a run's cases still held when it ends.
#pragma once

#include <string>

namespace xrows_test {

// Room in TMPDIR for a case that writes more there than the cases without
// one, held for the case's length. Cases running at once, in this run and
// in others on the same shared TMPDIR, share its free space: each one's
// check and reservation are one step under a lock on a directory there,
// against the others' live reservations, whichever user's. A reservation is
// a file its holder keeps locked, so that one whose holder died, even by
// SIGKILL, is no longer counted.
// Where the limit on file size is below its largest file, which is all of
// bytes unless told, the case is skipped first, as file_size_limit_allows
// says.
// Where the room is held by others, the case waits for them (up to
// kTimeForLongRuns); where it is not there even without them, the case is
// skipped with the reason, or fails fatally under CI=true, where every case
// must run. The caller returns when !held().
class RoomFor {
public:
  explicit RoomFor(unsigned long long bytes);
  RoomFor(unsigned long long bytes, unsigned long long largest_file);
  ~RoomFor();
  RoomFor(const RoomFor &) = delete;
  RoomFor &operator=(const RoomFor &) = delete;

  bool held() const { return held_; }
  // The file of the reservation, which its holder keeps locked; empty for
  // a case that needs no room.
  const std::string &reservation() const { return reservation_; }

private:
  std::string reservation_;
  int lock_ = -1; // the reservation, locked while it is open
  bool held_ = false;
};

// Whether the limit on file size of this process, which the programs a case
// starts inherit, lets a file grow to bytes. Where it does not, the case is
// skipped with the reason, or fails under CI=true; the caller returns when
// it is false.
bool file_size_limit_allows(unsigned long long bytes);

// Drops whatever reservations this run still has, as the test binary does
// when it ends: a case ended by a signal, its RoomFor never destroyed,
// leaves its reservation behind.
void drop_reservations_of_this_run();

} // namespace xrows_test
