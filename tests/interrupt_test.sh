#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# interrupt_test.sh TESTS HANG: runs the test binary TESTS against HANG, a
# program that hangs once dataIn.txt is open, and ends the test binary by
# SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGKILL, sent to its process ID, while
# a case waits on the program: one whose input is a FIFO, one that holds room
# in TMPDIR and, as root, one on a loop device, one with mounts of its own
# and, where a PID namespace can be had, one under strace. A case that skips
# here is left out, with its reason. Each time, within a few seconds, nothing
# of the run may be left: no process of HANG, no loop device on a file of the
# run, no mount of it in any process's view and, unless it was SIGKILL, no
# directory of the run and no reservation of room.
# shellcheck source-path=SCRIPTDIR source=script_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh" || exit 1
# HANG is a program of this machine, whatever the suite around this test is
# testing.
unset XROWS_LAUNCHER XROWS_SHORT_WRITES
tests=$1 hang=$(realpath "$2")
scratch=$(mktemp -d)
tested=""
# How /proc/*/mountinfo writes a path: with its spaces escaped.
mounted_path=${scratch// /\\040}

# The processes of HANG, by ID.
hanging() {
  local process
  # Those of another run of the same build, beside this one, work in other
  # directories than this test's.
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$hang" 2>/dev/null |
    cut -d / -f 3 | while read -r process; do
    [[ $(readlink "/proc/$process/cwd" 2>/dev/null) != "$scratch"/* ]] || echo "$process"
  done
}
# What the run left: processes of HANG, loop devices on files of the
# scratch directory, and mounts in it.
leftovers() {
  local process backing
  for process in $(hanging); do
    echo "process $process of $hang"
  done
  for backing in /sys/block/loop*/loop/backing_file; do
    [[ -r $backing && $(<"$backing") == "$scratch"/* ]] &&
      echo "${backing%/loop/backing_file} on $(<"$backing")"
  done
  grep -l -F -e "$mounted_path" /proc/[0-9]*/mountinfo 2>/dev/null |
    sed 's|^|mounts of the run in |' || true
}
# Undoes what a run left, for the next one and at the end.
clear_runs() {
  local process backing
  for process in $(hanging); do
    kill -KILL "$process" 2>/dev/null || true
  done
  until_true 5 no_hanging || true
  for backing in /sys/block/loop*/loop/backing_file; do
    if [[ -r $backing && $(<"$backing") == "$scratch"/* ]]; then
      backing=${backing%/loop/backing_file}
      losetup -d "/dev/${backing##*/}" || true
    fi
  done
  find "$scratch" -mindepth 1 -maxdepth 1 ! -name log -exec rm -rf {} +
}
cleanup() {
  [[ -z $tested ]] || kill -KILL "$tested" 2>/dev/null || true
  clear_runs
  rm -rf "$scratch"
}
trap cleanup EXIT

# until_true SECONDS COMMAND...: whether COMMAND succeeds within SECONDS.
until_true() {
  local tries=$(($1 * 10))
  shift
  until "$@"; do
    ((--tries > 0)) || return 1
    sleep 0.1
  done
}
# The program has dataIn.txt open.
program_waits() {
  local process
  for process in $(hanging); do
    [[ -z $(find "/proc/$process/fd" -lname '*/dataIn.txt' 2>/dev/null) ]] ||
      return 0
  done
  return 1
}
no_hanging() { [[ -z $(hanging) ]]; }
tested_ended() { ! kill -0 "$tested" 2>/dev/null; }
nothing_left() { [[ -z $(leftovers) ]]; }

# The program waits, or the test binary has ended without it.
waits_or_ended() { program_waits || tested_ended; }
# The reason the log gives for the case's skip.
skip_reason() {
  sed -n '/: Skipped$/,/^\[  SKIPPED \]/p' "$scratch/log" | sed '1d;$d'
}

cases=(Process.EachRowReachesFileBeforeNextNumber Process.ShortWritesAreCompleted)
if ((EUID == 0)); then
  cases+=(Table/RefusedOutput.IsRefused/OtherNodeOfBlockDevice)
  cases+=(Files.SameInodeNumberOnAnotherFileSystemIsAnotherFile)
  # A tracee outlives a strace killed by SIGKILL: only a PID namespace,
  # which the test binary makes where it can, ends it.
  if command -v strace >/dev/null &&
    unshare --pid --fork --mount-proc true 2>/dev/null; then
    cases+=(Syscalls.StepsInOrder)
  fi
fi
failures=0 tried=0
for case in "${cases[@]}"; do
  for signal in INT TERM HUP QUIT KILL; do
    what="SIG$signal in $case"
    # A job started with & would start with SIGINT and SIGQUIT ignored, and
    # one under nohup with SIGHUP.
    TMPDIR=$scratch XROWS_BINARY=$hang env --default-signal=INT,QUIT,HUP \
      "$tests" --gtest_filter="$case" >"$scratch/log" 2>&1 &
    tested=$!
    if ! until_true 20 waits_or_ended; then
      cat "$scratch/log"
      echo "$what: the case never came to wait on the program"
      exit 1
    fi
    if ! program_waits; then
      status=0
      wait "$tested" || status=$?
      tested=""
      # Device nodes do not open on a file system mounted nodev, nor can a
      # loop device or a mount be had without the power to make them.
      if ((status == 0)) && grep -q -F "[  SKIPPED ] $case" "$scratch/log"; then
        echo "$case skips here, and is left out:"
        skip_reason
        clear_runs
        continue 2
      fi
      cat "$scratch/log"
      echo "$what: the test binary ended with status $status before the" \
        "case came to wait on the program"
      exit 1
    fi
    kill "-$signal" "$tested"
    if ! until_true 20 tested_ended; then
      echo "$what: the test binary did not end"
      exit 1
    fi
    status=0
    { wait "$tested"; } 2>/dev/null || status=$?
    tested=""
    if ((status != 128 + $(kill -l "$signal"))); then
      echo "$what: the test binary ended with status $status, not by the signal"
      ((++failures))
    fi
    if ! until_true 5 nothing_left; then
      echo "$what left behind:"
      leftovers
      ((++failures))
    fi
    runs=$(find "$scratch" -mindepth 1 -maxdepth 1 ! -name log)
    if [[ $signal != KILL && -n $runs ]]; then
      echo "$what left its directory or its room: $runs"
      ((++failures))
    fi
    clear_runs
  done
  ((++tried))
done
((failures == 0)) || exit 1
echo "the test binary, ended by SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGKILL," \
  "left nothing in $tried cases"
