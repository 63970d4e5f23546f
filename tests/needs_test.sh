#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# needs_test.sh SOURCE BUILD: each contributor's tool that checks what it needs
# (tools/needs.sh) stops at once when a program of its is missing, naming
# every one missing and its Debian package in one message. The tools run
# from a scratch tree that holds only the scripts, so that one that went
# past its check would fail otherwise, or make something there.
# shellcheck source-path=SCRIPTDIR source=script_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh" || exit 1
source=$1 build=$2
# In the build directory: TMPDIR may be mounted noexec, and the tools run
# from here.
work=$(mktemp -d -p "$build" needs-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/tools" "$tree/bench" "$tree/fuzz"
cp "$source/tools/needs.sh" "$source/tools/coverage" "$source/tools/test-arch" \
  "$source/tools/lint" "$source/tools/test-anywhere" "$source/tools/faults" \
  "$tree/tools/"
cp "$source/bench/run" "$tree/bench/"
cp "$source/fuzz/run" "$tree/fuzz/"

# Each row: the programs taken off PATH, the message the tool must stop
# with, and the tool's command line from the tree's root.
rows=(
  "gcovr|tools/coverage: needs gcovr (apt-get install gcovr)|tools/coverage"
  "i686-linux-gnu-g++|tools/test-arch: needs i686-linux-gnu-g++ (apt-get install g++-i686-linux-gnu)|tools/test-arch i686"
  "qemu-arm|tools/test-arch: needs qemu-arm (apt-get install qemu-user)|tools/test-arch armhf"
  "qemu-s390x s390x-linux-gnu-g++|tools/test-arch: needs s390x-linux-gnu-g++, qemu-s390x (apt-get install g++-s390x-linux-gnu qemu-user)|tools/test-arch s390x"
  "hyperfine|bench/run: needs hyperfine (apt-get install hyperfine)|bench/run --quick"
  "afl-fuzz afl-clang-fast++|fuzz/run: needs afl-fuzz, afl-clang-fast++ (apt-get install afl++)|fuzz/run 5"
  "shellcheck cppcheck|tools/lint: needs cppcheck, shellcheck (apt-get install cppcheck shellcheck)|tools/lint"
  "git|tools/faults: needs git (apt-get install git)|tools/faults --check"
  "ninja|tools/test-anywhere: needs ninja (apt-get install ninja-build)|tools/test-anywhere"
)
listing=$(cd "$tree" && find . | sort)
for row in "${rows[@]}"; do
  IFS='|' read -r taken want command <<<"$row"
  read -r -a words <<<"$command"
  if [[ ${words[0]} == tools/test-anywhere ]] && ((EUID != 0)); then
    echo "skipped: ${words[0]} checks for root before its programs"
    continue
  fi
  # Its run with strace out of reach is one of its own stages; there the
  # message names strace too.
  if [[ ${words[0]} == tools/test-anywhere ]] && ! command -v strace >/dev/null; then
    echo "skipped: ${words[0]} needs strace, which this PATH lacks"
    continue
  fi
  read -r -a names <<<"$taken"
  bin=$work/without-${names[0]}
  "$source/tools/path-without-strace" "$bin" "${names[@]}"
  status=0
  said=$(cd "$tree" && PATH=$bin "${words[@]}" 2>&1) || status=$?
  [[ $status == 1 && $said == "$want" ]] ||
    fail "$command without $taken: status $status, said: $said"
  now=$(cd "$tree" && find . | sort)
  [[ $now == "$listing" ]] || fail "$command without $taken made:" \
    "$(comm -13 <(echo "$listing") <(echo "$now"))"
  echo "$command without $taken: $said"
done
