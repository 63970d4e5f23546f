# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the tests that check what is installed, so that the list they
# check stands once, in README's table, where its reader looks.
#
# installed_files README: the paths in README's table of installed files,
# under the prefix, one a line, sorted.
installed_files() {
  awk -F'`' '/^\| Path under the prefix/ { inside = 1; next }
    inside && /^\|---/ { next }
    inside && /^\|/ { print $2; next }
    inside { exit }' "$1" | sort
}
