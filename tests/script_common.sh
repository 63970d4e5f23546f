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
