# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the tools that need programs and files beyond a plain build's,
# which check them all before any work: found missing half way, a program
# would cost the build or the suite run before it, and the shell would say
# only "command not found", not what to install.
#
# needs TOOL WHAT PACKAGE [WHAT PACKAGE...]: WHAT is a program looked for on
# PATH, or the absolute path of a file that must exist, such as a library;
# PACKAGE is the Debian package that gives it. When any is missing, one
# message from TOOL, the tool's path from the checkout's root, names every
# one that is and the packages that give them, in the form
#
#   bench/run: needs hyperfine (apt-get install hyperfine)
#
# and the tool exits with status 1.
needs() {
  local tool=$1
  shift
  if (($# == 0 || $# % 2 != 0)); then
    echo "$tool: needs takes pairs of WHAT and PACKAGE, not: $*" >&2
    exit 2
  fi
  local missing=() packages=() what package
  while (($# > 0)); do
    what=$1 package=$2
    shift 2
    if [[ $what == /* ]]; then
      [[ -e $what ]] && continue
    else
      command -v "$what" >/dev/null && continue
    fi
    missing+=("$what")
    [[ " ${packages[*]} " == *" $package "* ]] || packages+=("$package")
  done
  ((${#missing[@]} > 0)) || return 0
  local listed
  listed=$(printf ', %s' "${missing[@]}")
  echo "$tool: needs ${listed#, } (apt-get install ${packages[*]})" >&2
  exit 1
}
