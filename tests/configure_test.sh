#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# configure_test.sh SOURCE BUILD: the build works the usual way. Without
# GoogleTest a plain configure still builds and installs the program and
# says in one line that the tests are skipped; asked to require the tests,
# it fails instead. A linker that rejects --as-needed is not given it. The
# presets build and test in parallel. Scratch builds go under BUILD, whose
# file system runs programs, unlike a TMPDIR that may be mounted noexec.
# shellcheck source-path=SCRIPTDIR source=script_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh" || exit 1
needs_room_for_builds
source=$1 build=$2
# shellcheck source-path=SCRIPTDIR source=link_line.sh
. "$source/tests/link_line.sh"
work=$(mktemp -d -p "$build" configure.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Stands for a machine without GoogleTest.
no_gtest=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
said=$(cmake -S "$source" -B "$work/plain" "$no_gtest" 2>&1)
skipped=$(grep -c 'Tests skipped' <<<"$said" || true)
[[ $skipped == 1 ]] || fail "expected one line on skipped tests: $said"
grep 'Tests skipped' <<<"$said"
plain_link=$(link_line "$work/plain")
cmake --build "$work/plain" >/dev/null
DESTDIR=$work/root cmake --install "$work/plain" --prefix /usr >/dev/null
[[ -x $work/root/usr/bin/xrows ]] || fail "nothing installed"

if cmake -S "$source" -B "$work/required" "$no_gtest" \
  -DXROWS_REQUIRE_TESTS=ON >/dev/null 2>&1; then
  fail "configure passed without GoogleTest though the tests are required"
fi

# The answer check_linker_flag caches, set beforehand, stands for a linker
# that rejects the option.
cmake -S "$source" -B "$work/old-linker" "$no_gtest" \
  -DXROWS_LINKER_HAS_AS_NEEDED=OFF >/dev/null
old_link=$(link_line "$work/old-linker")
[[ $old_link != *--as-needed* ]] ||
  fail "--as-needed is passed to a linker that rejects it: $old_link"
[[ $plain_link == *--as-needed* ]] ||
  fail "--as-needed is not passed where the linker takes it: $plain_link"

cmake -DPRESETS="$source/CMakePresets.json" -P "$source/tests/check_presets.cmake"
echo "configure works the usual way"
