# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced first by every script test: a failing command, an unset variable
# or a failing stage of a pipe ends the script, and the tools' messages and
# sorting, which some tests compare, are the same in every locale.
set -euo pipefail
export LC_ALL=C

# fail MESSAGE...: the test fails, saying why.
fail() {
  echo "$*"
  exit 1
}

# needs_room_for_builds: a test that configures and builds a tree of its own
# is skipped (77) where the limit on the user's processes (ulimit -u)
# leaves too few free for it. There, CMake's compile check, failing to
# fork, stops and kills every process of the user. Root is not held to the
# limit, nor is root of a user namespace that root made.
needs_room_for_builds() {
  # Room for the script tests CTest may run at once, each up to a few dozen.
  local -r needed=256
  local limit user inside outside count=0 status field real
  limit=$(ulimit -u)
  user=$(id -ru)
  read -r inside outside _ </proc/self/uid_map
  if [[ $limit == unlimited ]] || ((outside + user - inside == 0)); then
    return 0
  fi
  # The limit counts threads, by real user.
  for status in /proc/[0-9]*/task/[0-9]*/status; do
    while read -r field real _; do
      if [[ $field == Uid: ]]; then
        [[ $real != "$user" ]] || count=$((count + 1))
        break
      fi
    done 2>/dev/null <"$status" || true
  done
  if ((limit - count < needed)); then
    echo "skipped: the limit on processes (ulimit -u) is $limit, and user $user runs $count, which leaves fewer than the $needed kept for the configures and builds of the script tests"
    exit 77
  fi
}
