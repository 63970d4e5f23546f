# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the tests that check how the program is linked.
#
# link_line BUILD: builds the program in BUILD, where it is not built yet,
# and prints the command that linked it, as the build tool shows it when
# asked to be verbose. Every generator shows it that way; only the Makefile
# generators also keep it in a file.
link_line() {
  local shown line
  shown=$(cmake --build "$1" --target xrows --verbose) || return 1
  line=$(grep -E -- '(^|[[:space:]])-o xrows([[:space:]]|$)' <<<"$shown") || {
    echo "no command that links xrows in the build's output: $shown" >&2
    return 1
  }
  echo "$line"
}
