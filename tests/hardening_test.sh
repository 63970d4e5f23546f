#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# hardening_test.sh SOURCE BUILD: configures and builds the program as a
# user (CMAKE_BUILD_TYPE Release, as the release preset does) and as
# Debian's build helpers do (None), each with CXXFLAGS and LDFLAGS of a
# packager's, and None once more with those dpkg-buildflags gives, as
# CONTRIBUTING's Packaging says, and checks that the hardening flags are on
# the command lines before the packager's, which optimisation level is in
# effect (Release's own -O3 over the packager's, the packager's under None),
# and that the binary is hardened. The builds go under BUILD. Skipped (77)
# where hardening-check is missing.
# shellcheck source-path=SCRIPTDIR source=script_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh" || exit 1
needs_room_for_builds
source=$1 build_root=$2
# shellcheck source-path=SCRIPTDIR source=link_line.sh
. "$source/tests/link_line.sh"
if ! command -v hardening-check >/dev/null; then
  echo "hardening-check is not installed (Debian package devscripts)"
  exit 77
fi
work=$(mktemp -d -p "$build_root" hardening.XXXXXX)
trap 'rm -rf "$work"' EXIT

packager_cxxflags="-O2 -DXROWS_PACKAGER_CXXFLAG"
packager_ldflags="-Wl,-O1"
compile_flags=(-fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
  -fstack-clash-protection)
[[ $(uname -m) == x86_64 || $(uname -m) == i?86 ]] && compile_flags+=(-fcf-protection)

# in_order LINE WORD...: each word stands in LINE as a word of its own, in
# that order.
in_order() {
  local rest=" $1 " word
  shift
  for word in "$@"; do
    [[ $rest == *" $word "* ]] || return 1
    rest=${rest#*" $word "}
    rest=" $rest"
  done
}

# last_level LINE: the last -O option in LINE, the one the compiler obeys.
last_level() {
  local word level=""
  for word in $1; do
    [[ $word != -O* ]] || level=$word
  done
  echo "$level"
}

builds=(Release None)
if command -v dpkg-buildflags >/dev/null; then
  builds+=(dpkg-buildflags)
else
  echo "no build with dpkg-buildflags' flags: dpkg-buildflags is not installed" \
    "(Debian package dpkg-dev)"
fi
for name in "${builds[@]}"; do
  build=$work/$name type=$name level=-O2
  case $name in
  Release) level=-O3 ;;
  dpkg-buildflags)
    type=None
    # CMake reads no CPPFLAGS, so they go with the CXXFLAGS, as Debian's
    # build helpers pass them.
    packager_cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    packager_ldflags=$(dpkg-buildflags --get LDFLAGS)
    level=$(last_level "$packager_cxxflags")
    ;;
  esac
  CXXFLAGS=$packager_cxxflags LDFLAGS=$packager_ldflags \
    cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE="$type" \
    -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  link=$(link_line "$build")
  compile=$(grep '"command".*main\.cpp' "$build/compile_commands.json")
  # shellcheck disable=SC2086 # the packager's flags are words of their own
  in_order "$compile" "${compile_flags[@]}" $packager_cxxflags ||
    fail "$name: compile command lacks the flags in order: $compile"
  in_order "$compile" -fPIE || fail "$name: not compiled as PIE: $compile"
  [[ $(last_level "$compile") == "$level" ]] ||
    fail "$name: $(last_level "$compile") is in effect, not $level: $compile"
  # shellcheck disable=SC2086 # the packager's flags are words of their own
  in_order "$link" -Wl,-z,relro,-z,now $packager_ldflags ||
    fail "$name: link command lacks the flags in order: $link"
  [[ $link == *" -pie "* || $link == *"-pie" ]] || fail "$name: not linked as PIE: $link"
  bash "$source/tests/check_hardening.sh" "$build/xrows"
  echo "$name build hardened, compiled with $level in effect"
done
